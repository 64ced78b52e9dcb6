// JexCatalog: message texts by mnemonic from per-language catalog files, and errors as text.
#include "jexlink/messages/JexCatalog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "jexlink/core/JexConfig.h"
#include "jexlink/core/JexDataFile.h"
#include "jexlink/core/JexThread.h"
#include "jexlink/core/JexTrace.h"
#include "jexlink/core/JexTraceSwitch.h"
#include "jexlink/core/JexVBPrintF.h"
#include "platform/base/Ascii.h"
#include "platform/base/Files.h"

namespace {

constexpr const char* kSource = "JexCatalog";

// JEXCATALOG_TRACE, read once when the library loads: "f" file checks and
// unreadable files, "l" located and not located, "*" both.
constexpr int kTraceFiles = 1;
constexpr int kTraceLocate = 2;

constexpr JexTraceLetter kTraceLetters[] = {
    {'f', kTraceFiles},
    {'l', kTraceLocate},
    {'*', kTraceFiles | kTraceLocate},
};

const int trace_flags = JexReadTraceSwitch("JEXCATALOG_TRACE", kTraceLetters);

// A facility names a catalog file: it must not lead out of its directory.
bool SafeFacility(const std::string& facility) {
    // A ".." anywhere is refused first; then only letters, digits, '_', '$', '.' and '-' pass, so
    // '/' and '\' never reach a path. An empty facility passes, as for "PLAIN", which has no "::".
    if (facility.find("..") != std::string::npos) return false;
    for (const char c : facility) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '_' && c != '$' && c != '.' && c != '-') return false;
    }
    return true;
}

// The catalog file that `path` names, its last component matched whatever
// its case (a peer's code name arrives in upper case): `path` itself when it
// exists, else the first such name of its directory in byte order; empty
// when there is none.
std::string CatalogFile(const std::string& path) { return platform::FindNoCase(path); }

// Whether a file's mnemonic, upper-cased as JexString does it, is the
// stored one.
bool SameUpperCased(std::string_view field, std::string_view upper) {
    // The stored mnemonic is already upper-cased, so only the file's field needs folding:
    // "jexmsg::connfail" in a file matches a stored "JEXMSG::CONNFAIL".
    if (field.size() != upper.size()) return false;
    for (size_t i = 0; i < field.size(); ++i)
        if (platform::AsciiUpper(field[i]) != upper[i]) return false;
    return true;
}

JexString FromBuffer(const JexBuffer& buffer) {
    // A buffer that holds no data gives an empty string, so no copy is made from a null pointer.
    if (!buffer.Data()) return JexString("");
    return JexString::FromBytes(buffer.Data(), buffer.Length());
}

}  // namespace

JexCatalog::JexCatalog() { JexTrace trace(kSource, "JexCatalog()", __LINE__); }

JexCatalog::~JexCatalog() = default;

int JexCatalog::Lookup(const char* mnemonic) {
    JexTrace trace(kSource, "Lookup()", __LINE__);
    const char* given = mnemonic ? mnemonic : "";
    // The given text is compared byte for byte with the stored upper-cased mnemonic. Only an
    // all-upper-case repeat answers from the earlier result without reading any file, so it does
    // not see a catalog file that changed since then.
    if (std::strcmp(given, mnemonic_.Text()) == 0) return found_;

    // The mnemonic is stored and the result cleared before any search, so every return below
    // leaves Mnemonic(), Found() and Text() describing this lookup.
    mnemonic_ = given;
    mnemonic_.ToUpper();
    found_ = 0;
    text_ = "";

    // The facility is the text before the first "::", in the case it was given:
    // "en::JexMsg::CONNFAIL" gives "en", and "/etc::X" gives "/etc", which the check below
    // refuses.
    const char* colons = std::strstr(given, "::");
    const std::string facility = colons ? std::string(given, colons) : std::string();
    if (!SafeFacility(facility)) {
        if (trace_flags & kTraceLocate)
            std::fprintf(stderr, "<l> JexCatalog unable to locate mnemonic %s\n", given);
        return 0;
    }

    JexConfig config;
    JexFieldedString templates = config.Path("MSGPATH");
    // With no MSGPATH entries, the single default template is searched.
    if (templates.Count() == 0) templates[0] = kDefaultTemplate;
    // An unset LANG makes %L expand to nothing.
    const JexString language = std::getenv("LANG") ? std::getenv("LANG") : "";

    // Each template is substituted on its own, so that a comma in the
    // language cannot split one path into two.
    for (int i = 0; i < templates.Count(); ++i) {
        const JexString path = substitute(templates[i].Text(), facility.c_str(), language.Text());
        if (trace_flags & kTraceFiles)
            std::fprintf(stderr, "<f> JexCatalog checking for mnemonic %s\n\tin file %s\n", given,
                         path.Text());
        // When no name matches in any case, the substituted path is opened as it stands, so the
        // failure and its trace name that path.
        const std::string found = CatalogFile(path.Text());
        auto file = std::make_unique<JexDataFile>(found.empty() ? path.Text() : found.c_str(), 0);
        // A file that cannot be opened is skipped, and the next template is tried. The first
        // opened file that holds the mnemonic therefore wins.
        if (file->Code() != JexDataFile::OK) {
            if (trace_flags & kTraceFiles) {
                const JexString reason = file->Describe(1);
                std::fprintf(stderr, "      ...file not accessable, reason follows:\n%s\n",
                             reason.Text());
            }
            continue;
        }
        file->Rewind();
        // The fields are compared where the reader holds them: a line
        // that is not the one sought costs no copy.
        const std::string_view wanted(mnemonic_.Text());
        for (;;) {
            const int count = file->NextFields();
            // Any code other than OK ends the scan of this file, and the search moves on to the
            // next template.
            if (file->Code() != JexDataFile::OK) break;
            if (count == 0) continue;  // a line of separators
            if (!SameUpperCased(file->FieldView(0), wanted)) continue;

            if (trace_flags & kTraceLocate)
                std::fprintf(stderr, "<l> JexCatalog located mnemonic %s\n\tin the file %s\n",
                             given, path.Text());
            found_ = 1;
            // The text is cut to kMaxText bytes before escapes are expanded. A 5000-character
            // field keeps its first kMaxText characters, and a backslash the cut leaves last is
            // dropped by ExpandEscapes.
            char work[kMaxText + 1];
            const std::string_view text = file->FieldView(1);
            const size_t length = std::min(text.size(), sizeof work - 1);
            text.copy(work, length);  // a missing field is a view of no bytes at all
            work[length] = '\0';
            ExpandEscapes(work);
            text_ = work;
            return 1;
        }
    }
    if (trace_flags & kTraceLocate)
        std::fprintf(stderr, "<l> JexCatalog unable to locate mnemonic %s\n", given);
    found_ = 0;
    return 0;
}

JexString JexCatalog::Mnemonic() {
    JexTrace trace(kSource, "Mnemonic()", __LINE__);
    return mnemonic_;
}

JexString JexCatalog::Text() {
    JexTrace trace(kSource, "Text()", __LINE__);
    // After a failed lookup the text is empty, whatever text_ holds.
    return found_ ? text_ : JexString("");
}

JexString JexCatalog::Formatted(const JexBuffer9& args) {
    JexTrace trace(kSource, "Formatted(b9)", __LINE__);
    if (!found_) return JexString("");
    // Slot 0 of the buffers is never filled; arguments are copied from index 1, and a null
    // argument leaves its slot empty.
    JexBuffer buffers[kJexVBPrintFArgs];
    for (int i = 1; i < kJexVBPrintFArgs; ++i)
        if (const JexBuffer* arg = args[i]) buffers[i] = *arg;
    JexBuffer out;
    JexString formatted;
    // When formatting fails, kUnformattable takes the text's place, and the code prefix and
    // wrapping still apply. A text mixing "%1$s" with "%s" gives this.
    if (JexVBPrintF(out, text_.Text(), buffers) < 0)
        formatted = kUnformattable;
    else
        formatted = FromBuffer(out);

    JexString result;
    if (showCode_) {
        result = mnemonic_;
        result += ", ";
    }
    result += formatted;
    if (!result.Data()) result = "";
    // WrapAt(0) turns wrapping off; any other column goes to wordwrap.
    if (wrapColumn_ != 0) return wordwrap(result.Text(), wrapColumn_);
    return result;
}

JexString JexCatalog::Formatted(JexException* error) {
    JexTrace trace(kSource, "Formatted(exc)", __LINE__);
    JexString result("");
    int position = 1;
    // Every link of the chain runs Lookup, so afterwards Mnemonic() and Found() describe the last
    // cause's code name. A null error gives an empty string.
    for (JexException* link = error; link; link = link->Cause(), ++position) {
        JexString name;
        link->CodeName(name);
        JexString line;
        if (Lookup(name.Text())) {
            line = Formatted(JexBuffer9(link->Args()));
        } else {
            // A code name missing from the catalog falls back to the exception's own text, which
            // begins "CODE, ". Without showCode, everything through ", " is removed, but only when
            // text follows: "NAMEONLY, " stays whole.
            line = link->FormattedText(1);
            if (!showCode_) {
                const int comma = line.FindChar(',');
                const int length = static_cast<int>(std::strlen(line.Text()));
                if (comma >= 0 && comma + 2 < length) line = JexString(line.Text() + comma + 2);
            }
        }
        // The first error of the chain is marked "--- ", and each cause after it "  - ".
        if (showCode_) result += position == 1 ? "--- " : "  - ";
        result += line;
        result += "\n";
    }
    return result;
}

void JexCatalog::ShowCode(int flag) {
    JexTrace trace(kSource, "ShowCode()", __LINE__);
    showCode_ = flag;
}

void JexCatalog::WrapAt(int column) {
    JexTrace trace(kSource, "WrapAt()", __LINE__);
    wrapColumn_ = column;
}

int JexCatalog::Found() {
    JexTrace trace(kSource, "Found()", __LINE__);
    return found_;
}

// %C becomes the facility and %L the language; any other character after '%' is kept together with
// the '%'. "%%C" stays "%%C", because the second '%' is taken as the code letter, and a '%' at the
// very end is copied as it is.
JexString JexCatalog::substitute(const char* templ, const char* facility, const char* language) {
    JexTrace trace(kSource, "substitute()", __LINE__);
    std::string out;
    bool percent = false;
    for (const char* c = templ ? templ : ""; *c; ++c) {
        if (percent) {
            if (*c == 'C')
                out += facility ? facility : "";
            else if (*c == 'L')
                out += language ? language : "";
            else {
                out += '%';
                out += *c;
            }
            percent = false;
            continue;
        }
        if (*c == '%' && c[1] != '\0') {
            percent = true;
            continue;
        }
        out += *c;
    }
    return JexString(out.c_str());
}

JexString JexCatalog::wordwrap(const char* text, int column) {
    JexTrace trace(kSource, "wordwrap()", __LINE__);
    const std::string in(text ? text : "");
    // The width is at least 4. A break may fall only at a blank beyond the first 75% of the
    // column, and that point is never below 3.
    const long width = column < 4 ? 4 : column;
    long reach = static_cast<long>(column) * 75 / 100;
    if (reach < 3) reach = 3;
    const long n = static_cast<long>(in.size());
    std::string out;
    long s = 0;
    const auto emit = [&](long from, long to) {  // characters from..to-1
        if (to > from) out.append(in, static_cast<size_t>(from), static_cast<size_t>(to - from));
    };
    for (long i = 0; i < n; ++i) {
        if (in[static_cast<size_t>(i)] == '\n') {
            emit(s, i + 1);
            s = i + 1;
        }
        // Once a line runs past the width, the search looks back from i for a blank past s +
        // reach. A blank found there becomes the line break; otherwise the line is cut hard after
        // i. For "abcdefghij" at column 4, i=5 finds no blank above 3, so the result is
        // "abcdef\nghij".
        if (i - s <= width) continue;
        long j = i;
        while (j > s + reach && in[static_cast<size_t>(j)] != ' ') --j;
        if (j > s + reach) {
            emit(s, j);
            out += '\n';
            s = j + 1;
        } else {
            emit(s, i + 1);
            out += '\n';
            s = i + 1;
        }
    }
    emit(s, n);
    return JexString(out.c_str());
}

void JexCatalog::ExpandEscapes(char* text) {
    // Expansion works in place: the write pointer never passes the read pointer, so the result
    // always fits in the input.
    if (!text) return;
    char* to = text;
    for (const char* from = text; *from; ++from) {
        if (*from != '\\') {
            *to++ = *from;
            continue;
        }
        ++from;
        switch (*from) {
            case '\0': *to = '\0'; return;  // a backslash at the very end goes
            case 'a': *to++ = '\a'; break;
            case 'b': *to++ = '\b'; break;
            case 'f': *to++ = '\f'; break;
            case 'n': *to++ = '\n'; break;
            case 'r': *to++ = '\r'; break;
            case 't': *to++ = '\t'; break;
            case 'v': *to++ = '\v'; break;
            default: *to++ = *from; break;  // quotes, "?", "\" and the rest stand for themselves
        }
    }
    *to = '\0';
}
