// JexFileStamp: what tells whether a file read before has changed since.
#pragma once

#include "platform/base/FileStamp.h"

// The library's name for the platform's stamp of a file
// (platform/base/FileStamp.h), which its caches keep beside an answer.
using JexFileStamp = platform::FileStamp;
