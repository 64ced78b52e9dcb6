// The data file reader: the library's text data files as logical lines of fields.
#include "jexlink/core/JexDataFile.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "jexlink/core/JexPrivLock.h"
#include "jexlink/core/JexTrace.h"
#include "platform/base/Ascii.h"
#include "platform/base/Files.h"

#define JEX_TEXT_CLASS JexDataFile
const JexTextRow JexDataFile::kTextTable[] = JEX_TEXT_TABLE(JEXDATAFILE_TEXTS);
#undef JEX_TEXT_CLASS

namespace {

constexpr char kSource[] = "JexDataFile";

// Opens a data file for reading under the process-wide file lock, so that
// the open is serialised with every other open and close of the library.
// Only a regular file is read: a directory, a pipe or a device could block
// the reader or never end. Null with errno set on failure.
FILE* OpenForReading(const char* path, int privileged) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    JexPrivLock lock(privileged);
    return platform::OpenRegularFile(path);
}

// Bytes read from the stream at once.
constexpr size_t kChunk = 16 * 1024;

// Where the first "#" outside double quotes is in [from, to) of text (to
// when there is none). Lines without a "#" are passed over at once.
size_t CommentStart(const std::string& text, size_t from, size_t to) {
    bool inQuotes = false;
    size_t at = from;
    for (;;) {
        const auto* hash = static_cast<const char*>(std::memchr(text.data() + at, '#', to - at));
        if (!hash) return to;
        const size_t found = static_cast<size_t>(hash - text.data());
        for (; at < found; ++at)
            if (text[at] == '"') inQuotes = !inQuotes;
        if (!inQuotes) return found;
        ++at;
    }
}

// What a byte is to the field split.
enum ByteClass : unsigned char { kPlain = 0, kBlank = 1, kComma = 2, kQuote = 3 };

struct ByteClasses {
    ByteClass of[256] = {};
    ByteClasses() {
        for (int c = 0; c < 256; ++c)
            if (platform::IsAsciiSpace(c)) of[c] = kBlank;
        of[static_cast<unsigned char>(',')] = kComma;
        of[static_cast<unsigned char>('"')] = kQuote;
    }
};
const ByteClasses kClasses;

ByteClass ClassOf(char c) { return kClasses.of[static_cast<unsigned char>(c)]; }

}  // namespace

JexDataFile::JexDataFile(const char* path, int privileged)
    : JexException(kTextTable, "JexDataFile") {
    JexTrace trace(kSource, "JexDataFile(const char*,int)", __LINE__);
    Open(path, privileged);
}

JexDataFile::JexDataFile(const JexString& path, int privileged)
    : JexException(kTextTable, "JexDataFile") {
    JexTrace trace(kSource, "JexDataFile(const JexString&,int)", __LINE__);
    Open(path.Text(), privileged);
}

void JexDataFile::Open(const char* path, int privileged) {
    SetSuppress(1);
    stream = OpenForReading(path, privileged);
    if (stream) return;
    JexErrno cause(errno, "fopen()");
    Fail(OPENFAIL, JexExcArgs("JexPrivLock::fopen()", path ? path : ""), &cause);
}

JexDataFile::~JexDataFile() {
    JexTrace trace(kSource, "~JexDataFile()", __LINE__);
    if (stream) std::fclose(stream);
    stream = nullptr;
}

JexDataFile::LineRead JexDataFile::ReadPhysicalLine(size_t limit) {
    const size_t start = text_.size();
    bool any = false;
    bool nul = false;
    for (;;) {
        if (chunkAt_ == chunkEnd_) {
            if (!chunk_) chunk_ = std::make_unique_for_overwrite<char[]>(kChunk);
            chunkAt_ = 0;
            chunkEnd_ = std::fread(chunk_.get(), 1, kChunk, stream);
            if (chunkEnd_ == 0) return any ? LineRead::kLine : LineRead::kEnd;
        }
        any = true;
        const char* begin = chunk_.get() + chunkAt_;
        const size_t available = chunkEnd_ - chunkAt_;
        const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', available));
        const size_t take = newline ? static_cast<size_t>(newline - begin) : available;
        if (!nul) {
            // What comes before a NUL is kept; a byte that arrives with the
            // line already at its limit makes it too long.
            const auto* zero = static_cast<const char*>(std::memchr(begin, '\0', take));
            const size_t keep = zero ? static_cast<size_t>(zero - begin) : take;
            const size_t room = limit - (text_.size() - start);
            if (take > room && keep >= room) return LineRead::kTooLong;
            text_.append(begin, keep);
            nul = zero != nullptr;
        }
        chunkAt_ += take;
        if (newline) {
            ++chunkAt_;
            return LineRead::kLine;
        }
    }
}

JexFieldedString& JexDataFile::NextLine() {
    JexTrace trace(kSource, "NextLine()", __LINE__);
    fields.Clear();
    const int count = ReadLogicalLine();
    for (int i = 0; i < count; ++i) {
        const std::string_view field = FieldView(i);
        fields[i] = JexString::FromBytes(field.data(), static_cast<int>(field.size()));
    }
    return fields;
}

int JexDataFile::NextFields() {
    JexTrace trace(kSource, "NextFields()", __LINE__);
    return ReadLogicalLine();
}

int JexDataFile::ReadLogicalLine() {
    fieldCount = 0;
    spans_.clear();
    // A failed open, the end of the file or any other error: nothing more
    // is read until Rewind.
    if (Code() != OK || !stream) return 0;

    text_.clear();
    int32_t continuedFrom = 0;  // the physical line that asked for more
    for (;;) {
        const size_t lineStart = text_.size();
        const LineRead read = ReadPhysicalLine(static_cast<size_t>(kMaxLineLength) - lineStart);
        if (read == LineRead::kTooLong) {
            ExcSet(LINE_TOO_LONG, JexExcArgs("getting next line", physicalLines + 1,
                                             static_cast<int>(kMaxLineLength)));
            return 0;
        }
        if (read == LineRead::kEnd) {
            // A line still continued here has lost its end: say so rather
            // than deliver it in part or drop it silently.
            if (!text_.empty()) {
                ExcSet(CONTINUED_AT_EOF, JexExcArgs("getting next line", continuedFrom));
            } else {
                ExcSet(END_OF_FILE, JexExcArgs("getting next line"));
            }
            return 0;
        }
        ++physicalLines;
        // The line was read onto the end of the text: its comment goes, and
        // the white space around it (a carriage return before the newline
        // with it).
        size_t end = CommentStart(text_, lineStart, text_.size());
        size_t begin = lineStart;
        while (begin < end && platform::IsAsciiSpace(text_[begin])) ++begin;
        while (end > begin && platform::IsAsciiSpace(text_[end - 1])) --end;
        text_.resize(end);
        if (begin > lineStart) text_.erase(lineStart, begin - lineStart);
        if (!text_.empty() && text_.back() == '\\') {
            text_.pop_back();
            continuedFrom = physicalLines;
            continue;
        }
        // Only an empty text is skipped. A line of nothing but separators is
        // a logical line without fields: it counts, and a caller tells the
        // end of the file by the code, not by an empty field list.
        if (!text_.empty()) break;
    }
    SplitFields();
    ++logicalLines;
    return fieldCount;
}

std::string_view JexDataFile::FieldView(int i) const {
    if (i < 0 || static_cast<size_t>(i) >= spans_.size()) return {};
    return std::string_view(text_).substr(spans_[static_cast<size_t>(i)].first,
                                          spans_[static_cast<size_t>(i)].second);
}

void JexDataFile::SplitFields() {
    // Runs of blanks and commas separate fields; a double quote protects
    // what follows it up to the next one, and a field that begins and ends
    // with one loses both.
    const char* text = text_.data();
    const size_t n = text_.size();
    size_t i = 0;
    for (;;) {
        while (i < n && (ClassOf(text[i]) == kBlank || ClassOf(text[i]) == kComma)) ++i;
        if (i == n) return;
        const size_t start = i;
        while (i < n) {
            const ByteClass c = ClassOf(text[i]);
            if (c == kPlain) {
                ++i;
            } else if (c == kQuote) {
                // Nothing counts up to the closing quote.
                const auto* close =
                    static_cast<const char*>(std::memchr(text + i + 1, '"', n - i - 1));
                i = close ? static_cast<size_t>(close - text) + 1 : n;
            } else {
                break;
            }
        }
        size_t from = start;
        size_t length = i - start;
        if (length >= 2 && text[from] == '"' && text[i - 1] == '"') {
            ++from;
            length -= 2;
        }
        spans_.emplace_back(from, length);
        ++fieldCount;
    }
}

void JexDataFile::Rewind() {
    JexTrace trace(kSource, "Rewind()", __LINE__);
    if (!stream) return;
    std::rewind(stream);
    chunkAt_ = chunkEnd_ = 0;
    physicalLines = 0;
    logicalLines = 0;
    fieldCount = 0;
    fields.Clear();
    spans_.clear();
    ExcSet(OK, JexExcArgs(), nullptr);
}
