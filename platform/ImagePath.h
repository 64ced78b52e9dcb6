// A service's image path: its program in double quotes, then its arguments, and the words it
// splits into.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The program in double quotes, each double quote within it doubled, so
// that a path of any bytes splits back into itself. A path without a double
// quote reads as it always did: every byte of it stands as it is.
std::string QuotedImagePathWord(std::string_view program);

// The words of an image path: separated by blanks; a word that starts with
// a double quote runs to the next lone double quote, two in a row standing
// for one; any other word runs to the next blank.
std::vector<std::string> SplitImagePath(std::string_view path);

}  // namespace platform
