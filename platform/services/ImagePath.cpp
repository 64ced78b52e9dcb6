// The image path's quoted program and its split into words.
#include "platform/ImagePath.h"

#include <algorithm>

namespace platform {

// Doubles each double quote inside `program` and wraps the result in quotes. For example, a"b
// becomes "a""b", which SplitImagePath reads back as a"b.
std::string QuotedImagePathWord(std::string_view program) {
    std::string word = "\"";
    for (char c : program) {
        if (c == '"') word += '"';
        word += c;
    }
    return word + "\"";
}

// Words are separated by runs of spaces. A quoted word runs to a lone closing quote, with ""
// inside standing for one quote. An unquoted word runs to the next space and keeps any quotes in
// it.
std::vector<std::string> SplitImagePath(std::string_view path) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == ' ') ++i;
        if (i >= path.size()) break;
        std::string word;
        if (path[i] == '"') {
            for (++i; i < path.size(); ++i) {
                if (path[i] != '"') {
                    word += path[i];
                    continue;
                }
                // A quote not followed by another closes the word; at the end of the path an
                // unclosed word simply ends.
                if (i + 1 >= path.size() || path[i + 1] != '"') break;
                word += '"';
                ++i;
            }
            // Whatever follows a closing quote directly starts the next word, so "/p"x gives /p
            // and x.
            ++i;  // past the closing quote
        } else {
            const size_t end = std::min(path.find(' ', i), path.size());
            word = path.substr(i, end - i);
            i = end;
        }
        words.push_back(std::move(word));
    }
    return words;
}

}  // namespace platform
