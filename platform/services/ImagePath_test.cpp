// Tests of the image path: a program of any bytes through its quoted form, and the split of the
// paths earlier builds stored.
#include "platform/ImagePath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Words = std::vector<std::string>;

// Paths as earlier builds stored them, with no doubled quote, split as they
// always did; a doubled quote within a quoted word stands for one.
TEST(ImagePath, SplitsStoredPathsIntoTheirWords) {
    const struct {
        std::string path;
        Words words;
    } rows[] = {
        {"\"/opt/a b/vantrix/bin/TavroService\"", {"/opt/a b/vantrix/bin/TavroService"}},
        {"\"/p\" -x  y ", {"/p", "-x", "y"}},
        {"/p -x", {"/p", "-x"}},
        {"\"C:\\Program Files\\x\\\" -y", {"C:\\Program Files\\x\\", "-y"}},
        {"\"/p/it's $HOME `id`\"", {"/p/it's $HOME `id`"}},
        {"\"/p/\xc3\xbc\"", {"/p/\xc3\xbc"}},
        {"\"/p\" \"a b\"", {"/p", "a b"}},
        {"\"/p\"x", {"/p", "x"}},
        {"a\"b c", {"a\"b", "c"}},
        {"\"unclosed word", {"unclosed word"}},
        {"\"\"", {""}},
        {"   ", {}},
        {"", {}},
        {"\"/p/a\"\"b\" -x", {"/p/a\"b", "-x"}},
        {"\"/p/a\"\"\"", {"/p/a\""}},
        {"\"\"\"\"", {"\""}},
        {"\"/p/a\"\"", {"/p/a\""}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(platform::SplitImagePath(row.path), row.words);
    }
}

// A program of any bytes splits back into itself, with the arguments after
// it; one without a double quote is stored as earlier builds stored it.
TEST(ImagePath, QuotedProgramOfAnyBytesSplitsBackIntoItself) {
    const std::string programs[] = {"/opt/vantrix/bin/TavroService",
                                    "/p/a\"b/vantrix/bin/TavroService",
                                    "/p/a\\\"b",
                                    "/p/ends in a backslash\\",
                                    "/p/ends in a quote\"",
                                    "\"",
                                    "\"\"",
                                    " a  b ",
                                    "/p/$HOME $(id) `id` it's",
                                    "/p/\xc3\xbc\xe6\x97\xa5\xe6\x9c\xac",
                                    "/p/\x01\x7f\xff",
                                    "-x",
                                    ""};
    for (const std::string& program : programs) {
        SCOPED_TRACE(program);
        const std::string quoted = platform::QuotedImagePathWord(program);
        EXPECT_EQ(platform::SplitImagePath(quoted), Words{program});
        EXPECT_EQ(platform::SplitImagePath(quoted + " -x \"a b\""), (Words{program, "-x", "a b"}));
        if (program.find('"') == std::string::npos) {
            EXPECT_EQ(quoted, "\"" + program + "\"");
        }
    }
}

}  // namespace
