// JexFileWatch: the process's watch over the files that answers are read from.
#pragma once

#include "platform/base/FileWatch.h"

// The library's name for the platform's watch (platform/base/FileWatch.h):
// the caches of the library ask it whether their files may have changed.
using JexFileWatch = platform::FileWatch;
