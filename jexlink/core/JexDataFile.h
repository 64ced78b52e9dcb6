// The data file reader: the library's text data files as logical lines of fields.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jexlink/core/JexException.h"
#include "jexlink/core/JexFieldedString.h"
#include "jexlink/core/JexString.h"

#define JEXDATAFILE_TEXTS(JEX_TEXT)                                        \
    JEX_TEXT(0, OK, "Operation successful")                                \
    JEX_TEXT(1, END_OF_FILE, "End of file")                                \
    JEX_TEXT(2, OPENFAIL, "Error opening file %1$s")                       \
    JEX_TEXT(3, CONTINUED_AT_EOF, "Line %1$d is continued at end of file") \
    JEX_TEXT(4, LINE_TOO_LONG, "Line %1$d is longer than %2$d bytes")

// Reads one of the library's text data files as a sequence of logical lines,
// each split into fields. The syntax every such file shares:
//   - "#" outside double quotes starts a comment that runs to the line end;
//   - white space around a line is dropped, and lines left empty (blank,
//     comment only) are skipped; a line of nothing but separators is a
//     logical line without fields;
//   - a line ending in a backslash is joined to the next one (the backslash
//     goes, the next line's leading white space too);
//   - fields are separated by runs of blanks, tabs and commas; double quotes
//     protect blanks, commas and "#", and a field in quotes loses them;
//   - lines may end in LF or CR LF, and may be of any length up to
//     kMaxLineLength bytes.
//
// Errors are only recorded (the suppress flag is set): after a failed open,
// at the end of the file and after any other error the code is not OK and
// NextLine gives no fields until Rewind. A line still continued at the end
// of the file is reported as CONTINUED_AT_EOF, not delivered in part.
//
//   JexDataFile file(path, 0);
//   for (;;) {
//       JexFieldedString& fields = file.NextLine();
//       if (file.Code() != JexDataFile::OK) break;  // END_OF_FILE, or why not
//       if (fields.Count() == 0) continue;          // a line of separators
//       ...
//   }
class JexDataFile : public JexException {
public:
    enum : int { JEXDATAFILE_TEXTS(JEX_TEXT_CODE) };
    static const JexTextRow kTextTable[];

    // The longest logical line read, in bytes.
    static constexpr int32_t kMaxLineLength = 16 * 1024 * 1024;

    // Opens the file through the process-wide file lock, passing the
    // privileged flag on. A failure records OPENFAIL with the path and the
    // system error as its cause.
    JexDataFile(const char* path, int privileged);
    JexDataFile(const JexString& path, int privileged);
    ~JexDataFile() override;

    // The next logical line's fields; the same object every time, empty at
    // the end of the file, after an error and for a line of separators.
    JexFieldedString& NextLine();
    // NextLine without copying the fields: the number of fields of the next
    // logical line (0 at the end of the file and after an error), each then
    // seen through FieldView until the next read. Once its buffers have
    // grown, a reader spends no allocation on a line: a caller that looks
    // through many lines for one pays for none of the others.
    int NextFields();
    // Field i of the line NextFields read; empty outside it.
    std::string_view FieldView(int i) const;
    // Back to the first line, with the counts at 0 and the code OK; nothing
    // happens when the file was never opened.
    void Rewind();

    // The fields of the line last delivered.
    const JexFieldedString& Fields() const { return fields; }
    int32_t PhysicalLines() const { return physicalLines; }
    int32_t LogicalLines() const { return logicalLines; }
    int32_t FieldCount() const { return fieldCount; }

private:
    enum class LineRead { kLine, kEnd, kTooLong };

    void Open(const char* path, int privileged);
    // One physical line without its newline onto the end of text_, at most
    // `limit` bytes kept; bytes after a NUL are dropped, as a C text would
    // end there. Read errors count as the end of the file.
    LineRead ReadPhysicalLine(size_t limit);
    // The next logical line into text_ and its field spans; their count.
    int ReadLogicalLine();
    // Splits text_ into the field spans.
    void SplitFields();

    int32_t physicalLines = 0;
    int32_t logicalLines = 0;
    int32_t fieldCount = 0;
    FILE* stream = nullptr;
    JexFieldedString fields{' '};
    // Kept from line to line: the bytes read from the stream and not yet
    // taken, the logical line and its fields (offset and length in text_).
    std::unique_ptr<char[]> chunk_;
    size_t chunkAt_ = 0;
    size_t chunkEnd_ = 0;
    std::string text_;
    std::vector<std::pair<size_t, size_t>> spans_;
};
