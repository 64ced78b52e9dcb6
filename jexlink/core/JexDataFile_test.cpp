// Tests of the data file reader: the line syntax over small fixture files, errors and rewinding.
#include "jexlink/core/JexDataFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "testing/support/TempDir.h"

namespace {

using Lines = std::vector<std::vector<std::string>>;

// Every logical line of a file, read up to the first code that is not OK.
Lines ReadAll(JexDataFile& file) {
    Lines lines;
    for (;;) {
        JexFieldedString& fields = file.NextLine();
        // The code, not the field count, marks the end: a line of separators comes back OK with
        // zero fields, so stopping at Count() == 0 would cut "only-separators" short after its
        // first line.
        if (file.Code() != JexDataFile::OK) {
            EXPECT_EQ(fields.Count(), 0);
            break;
        }
        // FieldCount is the count ReadLogicalLine returned, so it matches what NextLine copied
        // into the fields.
        EXPECT_EQ(fields.Count(), file.FieldCount());
        std::vector<std::string> line;
        for (int i = 0; i < fields.Count(); ++i) line.emplace_back(fields[i].Text());
        lines.push_back(line);
    }
    return lines;
}

// The same through NextFields and the field views.
Lines ReadAllViews(JexDataFile& file) {
    Lines lines;
    for (;;) {
        const int count = file.NextFields();
        if (file.Code() != JexDataFile::OK) {
            EXPECT_EQ(count, 0);
            // After a read that is not OK the spans are cleared, so index 0 is outside them and
            // FieldView gives an empty view.
            EXPECT_TRUE(file.FieldView(0).empty());
            break;
        }
        EXPECT_EQ(count, file.FieldCount());
        std::vector<std::string> line;
        // Each view points into the reader's line text, which the next NextFields overwrites, so
        // it is copied into a std::string here.
        for (int i = 0; i < count; ++i) line.emplace_back(file.FieldView(i));
        lines.push_back(line);
    }
    return lines;
}

// Each test writes its fixture files into its own temporary directory.
class JexDataFileTest : public ::testing::Test {
protected:
    // The bytes are written as given, NULs and carriage returns included.
    std::string Fixture(const std::string& name, const std::string& bytes) {
        const std::filesystem::path path = dir_.Path() / name;
        tavro::testing::WriteFile(path, bytes);
        return path.string();
    }

    tavro::testing::TempDir dir_{"jexdatafile"};
};

// Each case is read twice: through NextLine, then after Rewind through NextFields. Both passes
// must give the same fields and the same end code.
TEST_F(JexDataFileTest, LineSyntax) {
    struct Case {
        const char* name;
        std::string bytes;
        Lines expected;
        int endCode;
    } cases[] = {
        {"empty", "", {}, JexDataFile::END_OF_FILE},
        {"only-comments", "# comment\n\n   \n\t# indented comment\n", {}, JexDataFile::END_OF_FILE},
        {"blanks-and-commas",
         "one  two,three\n",
         {{"one", "two", "three"}},
         JexDataFile::END_OF_FILE},
        {"double-comma", "a,,b\n", {{"a", "b"}}, JexDataFile::END_OF_FILE},
        // A line of separators is a line without fields; only an empty one is skipped.
        {"only-separators", ",,\n , \t\n\na\n,\n", {{}, {}, {"a"}, {}}, JexDataFile::END_OF_FILE},
        {"separators-continued", ", \\\n ,\nb\n", {{}, {"b"}}, JexDataFile::END_OF_FILE},
        {"tabs-and-runs", "\t a \t, ,b\t\n", {{"a", "b"}}, JexDataFile::END_OF_FILE},
        {"quoted-first",
         "\"two words\" third\n",
         {{"two words", "third"}},
         JexDataFile::END_OF_FILE},
        {"quoted-last",
         "KEY \"a message, with # in it\"\n",
         {{"KEY", "a message, with # in it"}},
         JexDataFile::END_OF_FILE},
        {"quoted-empty", "\"\" x\n", {{"", "x"}}, JexDataFile::END_OF_FILE},
        {"comment-after-quoted-hash",
         "\"a#b\" c # the rest\n",
         {{"a#b", "c"}},
         JexDataFile::END_OF_FILE},
        {"quote-inside-field", "ab\"c d\"e f\n", {{"ab\"c d\"e", "f"}}, JexDataFile::END_OF_FILE},
        {"unbalanced-quote", "a \"b c, d\n", {{"a", "\"b c, d"}}, JexDataFile::END_OF_FILE},
        {"lone-quote", "a \"\n", {{"a", "\""}}, JexDataFile::END_OF_FILE},
        {"continued",
         "first \\\n   second\nthird\\\nfourth\n",
         {{"first", "second"}, {"thirdfourth"}},
         JexDataFile::END_OF_FILE},
        {"continued-comment", "a \\ # why\n b\n", {{"a", "b"}}, JexDataFile::END_OF_FILE},
        {"continuation-ended-by-blank", "a \\\n\nb\n", {{"a"}, {"b"}}, JexDataFile::END_OF_FILE},
        {"crlf", "a b\r\nc\r\n", {{"a", "b"}, {"c"}}, JexDataFile::END_OF_FILE},
        {"crlf-continued", "x \\\r\n y\r\n# c\r\n", {{"x", "y"}}, JexDataFile::END_OF_FILE},
        {"no-final-newline", "a b", {{"a", "b"}}, JexDataFile::END_OF_FILE},
        {"nul-ends-the-line",
         std::string("a b\0c d\ne\n", 10),
         {{"a", "b"}, {"e"}},
         JexDataFile::END_OF_FILE},
        {"continued-at-end", "a\nb \\\n", {{"a"}}, JexDataFile::CONTINUED_AT_EOF},
        {"continued-at-end-no-newline", "a \\", {}, JexDataFile::CONTINUED_AT_EOF},
        {"lone-backslash-at-end", "a\n\\\n", {{"a"}}, JexDataFile::END_OF_FILE},
    };
    for (const Case& c : cases) {
        JexDataFile file(Fixture(c.name, c.bytes).c_str(), 0);
        ASSERT_EQ(file.Code(), JexDataFile::OK) << c.name;
        EXPECT_EQ(ReadAll(file), c.expected) << c.name;
        EXPECT_EQ(file.Code(), c.endCode) << c.name;
        // Lines without fields count, and a line lost to CONTINUED_AT_EOF does not. For
        // "only-separators", ",," and " , \t" (trimmed to ",") count, the empty line is skipped,
        // then "a" and "," count: 4 lines.
        EXPECT_EQ(file.LogicalLines(), static_cast<int32_t>(c.expected.size())) << c.name;
        // Rewind sets the code back to OK; without it the second pass would read nothing.
        file.Rewind();
        EXPECT_EQ(ReadAllViews(file), c.expected) << c.name;
        EXPECT_EQ(file.Code(), c.endCode) << c.name;
    }
}

// The reader takes 16384 bytes at a time. With the 5 bytes of " tail", a 65530-byte word puts the
// newline on the last byte of the fourth chunk (65535), 65531 puts it on the first byte of the
// fifth (65536), and 131067 puts it on the first byte of the ninth (131072).
TEST_F(JexDataFileTest, LongLinesAreNeverSplit) {
    // Also lines whose ends fall on either side of the reader's buffer.
    for (const size_t length : {size_t{1500}, size_t{1023}, size_t{100000}, size_t{65530},
                                size_t{65531}, size_t{65536}, size_t{131067}}) {
        const std::string word(length, 'w');
        JexDataFile file(Fixture("long", word + " tail\nnext\n").c_str(), 0);
        const Lines expected = {{word, "tail"}, {"next"}};
        EXPECT_EQ(ReadAll(file), expected) << length;
        // Two physical lines means that no chunk boundary split a line.
        EXPECT_EQ(file.PhysicalLines(), 2) << length;
    }
}

TEST_F(JexDataFileTest, LineBeyondTheLimitIsRefused) {
    const std::string atLimit(static_cast<size_t>(JexDataFile::kMaxLineLength), 'x');
    JexDataFile fits(Fixture("fits", atLimit + "\n").c_str(), 0);
    // The room check refuses only take > room, so a line of exactly kMaxLineLength bytes is kept
    // whole as one field.
    EXPECT_EQ(fits.NextLine()[0].Length(), JexDataFile::kMaxLineLength);
    EXPECT_EQ(fits.Code(), JexDataFile::OK);

    // Bytes after a NUL are dropped, and so never make a line too long.
    JexDataFile dropped(Fixture("dropped", std::string("a\0", 2) + atLimit + "x\nb\n").c_str(), 0);
    EXPECT_EQ(ReadAll(dropped), (Lines{{"a"}, {"b"}}));
    EXPECT_EQ(dropped.Code(), JexDataFile::END_OF_FILE);

    // The second physical line is one byte over the limit: take exceeds room while keep still
    // reaches it, so ReadPhysicalLine returns kTooLong. The reported line is physicalLines + 1 =
    // 2.
    JexDataFile tooLong(Fixture("too-long", "first\n" + atLimit + "x\nafter\n").c_str(), 0);
    EXPECT_EQ(tooLong.NextLine().Count(), 1);
    EXPECT_EQ(tooLong.NextLine().Count(), 0);
    EXPECT_EQ(tooLong.Code(), JexDataFile::LINE_TOO_LONG);
    EXPECT_EQ(tooLong.Args()[1].GetLong(), 2);  // the physical line
    // A code that is not OK makes ReadLogicalLine return at once, without reading.
    EXPECT_EQ(tooLong.NextLine().Count(), 0);   // nothing more until Rewind
    // Rewind also empties the chunk positions, so the partly taken chunk is dropped and reading
    // starts again at byte 0.
    tooLong.Rewind();
    EXPECT_STREQ(tooLong.NextLine()[0].Text(), "first");
}

TEST_F(JexDataFileTest, CountsAndRewind) {
    const std::string path = Fixture("counts", "# header\na b c\n\nd \\\ne\n");
    JexDataFile file(JexString(path.c_str()), 0);
    EXPECT_EQ(file.NextLine().Count(), 3);
    EXPECT_EQ(file.PhysicalLines(), 2);
    EXPECT_EQ(file.LogicalLines(), 1);
    EXPECT_EQ(file.NextLine().Count(), 2);
    EXPECT_EQ(file.PhysicalLines(), 5);
    EXPECT_EQ(file.LogicalLines(), 2);
    EXPECT_EQ(file.NextLine().Count(), 0);
    EXPECT_EQ(file.Code(), JexDataFile::END_OF_FILE);
    // After END_OF_FILE, further calls read nothing and leave the counts as they were.
    EXPECT_EQ(file.NextLine().Count(), 0);

    file.Rewind();
    EXPECT_EQ(file.Code(), JexDataFile::OK);
    EXPECT_EQ(file.PhysicalLines(), 0);
    EXPECT_EQ(file.LogicalLines(), 0);
    EXPECT_EQ(file.FieldCount(), 0);
    JexFieldedString& first = file.NextLine();
    ASSERT_EQ(first.Count(), 3);
    EXPECT_STREQ(first[0].Text(), "a");
    // NextLine returns the member that Fields() also exposes, not a copy.
    EXPECT_EQ(&first, &file.Fields());
    EXPECT_EQ(file.LogicalLines(), 1);
}

TEST_F(JexDataFileTest, RewindReadsAgainAfterContinuationAtEnd) {
    JexDataFile file(Fixture("cont", "a\nb \\\n").c_str(), 0);
    const Lines expected = {{"a"}};
    EXPECT_EQ(ReadAll(file), expected);
    EXPECT_EQ(file.Code(), JexDataFile::CONTINUED_AT_EOF);
    EXPECT_EQ(file.Args()[1].GetLong(), 2);
    file.Rewind();
    EXPECT_EQ(ReadAll(file), expected);
}

TEST_F(JexDataFileTest, OpenFailureIsRecordedWithPathAndCause) {
    const std::string missing = (dir_.Path() / "missing.dat").string();
    testing::internal::CaptureStderr();
    JexDataFile file(missing.c_str(), 1);
    JexFieldedString& fields = file.NextLine();
    file.Rewind();
    // The suppress flag makes the failure only recorded. Rewind on a file that never opened
    // returns at once, so OPENFAIL stays.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // only recorded
    EXPECT_EQ(file.Code(), JexDataFile::OPENFAIL);
    EXPECT_EQ(fields.Count(), 0);
    ASSERT_NE(file.Cause(), nullptr);
    EXPECT_EQ(file.Cause()->Code(), ENOENT);
    EXPECT_STREQ(file.Args()[0].Data(), "JexPrivLock::fopen()");
    // Describe(1) includes the qualified code name and the message with the path filled in.
    const JexString text = file.Describe(1);
    EXPECT_NE(std::string(text.Text()).find("JexDataFile::OPENFAIL, Error opening file " + missing),
              std::string::npos)
        << text.Text();
}

TEST_F(JexDataFileTest, OnlyRegularFilesAreOpened) {
    JexDataFile directory(dir_.Path().string().c_str(), 0);
    EXPECT_EQ(directory.Code(), JexDataFile::OPENFAIL);
    ASSERT_NE(directory.Cause(), nullptr);
    EXPECT_EQ(directory.Cause()->Code(), EISDIR);

    JexDataFile none(static_cast<const char*>(nullptr), 0);
    EXPECT_EQ(none.Code(), JexDataFile::OPENFAIL);

    // A pipe with no writer must not block the open.
    const std::string fifo = (dir_.Path() / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The open runs on another thread, so an open that blocks shows up as a timeout instead of
    // hanging the test.
    auto opened = std::async(std::launch::async, [&] {
        JexDataFile file(fifo.c_str(), 0);
        return file.Code();
    });
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Opening the write end unblocks a reader stuck in open. If no reader is waiting,
        // O_NONBLOCK makes this open fail, so its result is ignored.
        const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // let the reader go
        if (writer >= 0) close(writer);
        FAIL() << "opening a pipe blocked";
    }
    // A pipe is not a regular file, so it is refused without being read.
    EXPECT_EQ(opened.get(), JexDataFile::OPENFAIL);
}

TEST(JexDataFileTable, Rows) {
    struct Row {
        int code;
        const char* name;
        const char* text;
    } rows[] = {
        {JexDataFile::OK, "JexDataFile::OK", "Operation successful"},
        {JexDataFile::END_OF_FILE, "JexDataFile::END_OF_FILE", "End of file"},
        {JexDataFile::OPENFAIL, "JexDataFile::OPENFAIL", "Error opening file %1$s"},
        {JexDataFile::CONTINUED_AT_EOF, "JexDataFile::CONTINUED_AT_EOF",
         "Line %1$d is continued at end of file"},
        {JexDataFile::LINE_TOO_LONG, "JexDataFile::LINE_TOO_LONG",
         "Line %1$d is longer than %2$d bytes"},
    };
    // A failed open still carries the class's text table, which is all this test needs.
    JexDataFile file(static_cast<const char*>(nullptr), 0);
    // The codes are the numbers given in the JEXDATAFILE_TEXTS rows.
    EXPECT_EQ(rows[0].code, 0);
    EXPECT_EQ(rows[1].code, 1);
    EXPECT_EQ(rows[2].code, 2);
    for (const Row& row : rows) {
        EXPECT_STREQ(file.CodeName(row.code).Text(), row.name);
        EXPECT_STREQ(file.Text(row.code).Text(), row.text);
        // The name lookup must map back to the same code that CodeName produced.
        EXPECT_EQ(file.CodeFromName(row.name), row.code);
    }
}

}  // namespace
