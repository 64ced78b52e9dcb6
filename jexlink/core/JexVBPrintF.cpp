// printf-style formatting whose arguments are byte buffers.
#include "jexlink/core/JexVBPrintF.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/base/Ascii.h"

namespace {

constexpr int kCap = 1024;
// The most storage the scratch text of a thread keeps between calls.
constexpr size_t kScratchKept = 4096;
constexpr int kMaxConversions = 9;

enum class Mode { Unset, Sequential, Positional };

// Reads one template; Run gives false for a malformed one.
class Formatter {
public:
    // The text is made in `output`, emptied first (its storage is kept).
    Formatter(const char* format, const JexBuffer* arguments, std::string& output)
        : p(format), args(arguments), out(output) {
        out.clear();
    }

    bool Run() {
        while (*p && !malformed) {
            if (*p != '%') {
                // The plain text up to the next conversion goes in at once.
                const size_t run = std::strcspn(p, "%");
                out.append(p, run);
                p += run;
                continue;
            }
            if (p[1] == '%' && conversions < kMaxConversions) {
                out += '%';
                p += 2;
                continue;
            }
            if (conversions < kMaxConversions) {
                Conversion();
                continue;
            }
            // Past the ninth conversion the first "%" drops itself and keeps
            // the character behind it; later ones are copied unchanged.
            ++p;
            if (!pastLimit && *p) {
                out += *p++;
            } else if (pastLimit) {
                out += '%';
            }
            pastLimit = true;
        }
        return !malformed;
    }

private:
    // Records a malformed template; every caller then stops reading it.
    void Malformed() { malformed = true; }

    void SetMode(Mode m) {
        if (mode == Mode::Unset) mode = m;
        if (mode != m) Malformed();
    }

    const JexBuffer* Arg(int n) const {
        static const JexBuffer kEmpty;
        if (n < 1 || n > 9) {
            std::fprintf(stderr, "JexBuffer9 index error: offending index=%d\n", n);
            return &kEmpty;
        }
        return args ? &args[n] : &kEmpty;
    }

    // "N$" after a "*" in positional mode, or the next argument otherwise.
    int StarArgument() {
        if (platform::IsAsciiDigit(p[0]) && p[1] == '$') {
            if (mode != Mode::Positional) Malformed();
            const int n = p[0] - '0';
            p += 2;
            return n;
        }
        if (mode != Mode::Sequential) Malformed();
        return ++sequence;
    }

    // A width or precision: digits (saturating) or "*"; -1 when absent.
    int Number(bool* fromStar) {
        *fromStar = false;
        if (*p == '*') {
            ++p;
            *fromStar = true;
            return Arg(StarArgument())->GetLong();
        }
        if (!platform::IsAsciiDigit(*p)) return -1;
        int v = 0;
        while (platform::IsAsciiDigit(*p)) {
            if (v <= kCap) v = v * 10 + (*p - '0');
            ++p;
        }
        return v;
    }

    // "%s" and "%N$s", the conversions of nearly every template, take their
    // text at once; false for any other (or one of the other mode), which
    // Conversion reads in full.
    bool PlainText() {
        int argument;
        const char* next;
        if (p[1] == 's' && mode != Mode::Positional) {
            mode = Mode::Sequential;
            argument = ++sequence;
            next = p + 2;
        } else if (p[1] >= '1' && p[1] <= '9' && p[2] == '$' && p[3] == 's' &&
                   mode != Mode::Sequential) {
            mode = Mode::Positional;
            argument = p[1] - '0';
            next = p + 4;
        } else {
            return false;
        }
        ++conversions;
        const JexBuffer* arg = Arg(argument);
        out += arg->Data() ? arg->Data() : "<Null>";
        p = next;
        return true;
    }

    void Conversion() {
        if (PlainText()) return;
        const char* start = p++;
        ++conversions;
        int argument;
        if (platform::IsAsciiDigit(p[0]) && p[1] == '$') {
            SetMode(Mode::Positional);
            argument = p[0] - '0';
            if (argument == 0) Malformed();
            p += 2;
        } else {
            SetMode(Mode::Sequential);
            argument = 0;  // taken after any "*" width or precision
        }

        std::string flags;
        while (*p && std::strchr(" -+#0", *p)) flags += *p++;

        bool star;
        int width = Number(&star);
        if (width < 0 && star) {  // a negative "*" width means left-justify
            flags += '-';
            width = width == INT32_MIN ? kCap : -width;
        }
        int precision = -1;
        if (*p == '.') {
            ++p;
            precision = Number(&star);
            if (precision < 0 && !star) precision = 0;
        }
        if (width > kCap) width = kCap;
        if (precision > kCap) precision = kCap;

        bool shortValue = false;
        if (*p == 'h' || *p == 'l' || *p == 'L') shortValue = *p++ == 'h';

        if (!*p) Malformed();
        if (malformed) return;
        char letter = *p++;
        if (mode == Mode::Sequential) argument = ++sequence;
        const JexBuffer* arg = Arg(argument);

        switch (letter) {
            case 'D':
            case 'I':
            case 'O':
            case 'U': letter = platform::AsciiLower(letter); [[fallthrough]];
            case 'd':
            case 'i':
            case 'o':
            case 'u':
            case 'x':
            case 'X': {
                const int v = shortValue ? arg->GetShort() : arg->GetLong();
                const char* allowed =
                    (letter == 'd' || letter == 'i') ? " -+0" : (letter == 'u' ? "-0" : "-#0");
                Emit(Spec(flags, allowed, width, precision, shortValue ? "h" : "", letter), v);
                return;
            }
            case 'c': {
                const int v = shortValue ? arg->GetShort() : arg->GetLong();
                // A NUL would end the text for every reader: it writes nothing.
                if (static_cast<unsigned char>(v) == 0) return;
                Emit(Spec(flags, "-", width, -1, "", 'c'), v);
                return;
            }
            case 'p': {
                const auto v = static_cast<uint32_t>(shortValue ? arg->GetShort() : arg->GetLong());
                Emit(Spec(flags, "-", width, -1, "", 'p'),
                     reinterpret_cast<void*>(static_cast<uintptr_t>(v)));
                return;
            }
            case 'e':
            case 'E':
            case 'f':
            case 'g':
            case 'G':
                Emit(Spec(flags, " -+#0", width, precision, "", letter),
                     static_cast<double>(arg->GetLong()));
                return;
            case 's': {
                const char* text = arg->Data() ? arg->Data() : "<Null>";
                if (width < 0 && precision < 0 && arg->Data()) {
                    out += text;
                    return;
                }
                Emit(Spec(flags, "-", width, precision, "", 's'), text);
                return;
            }
            default:
                // Not a conversion this formatter knows: the letter is used
                // up and the conversion's text is kept as it stood.
                out.append(start, static_cast<size_t>(p - start));
                return;
        }
    }

    // The conversion as the C library will see it: only the flags allowed
    // for the letter, numbers already capped, and no "*".
    static std::string Spec(const std::string& flags, const char* allowed, int width, int precision,
                            const char* modifier, char letter) {
        std::string spec = "%";
        for (char f : flags)
            if (std::strchr(allowed, f) && spec.find(f) == std::string::npos) spec += f;
        if (width >= 0) spec += std::to_string(width);
        if (precision >= 0) spec += "." + std::to_string(precision);
        spec += modifier;
        spec += letter;
        return spec;
    }

    template <typename T>
    void Emit(const std::string& spec, T value) {
        // The conversion is built from checked parts by Spec above.
        const int n = std::snprintf(nullptr, 0, spec.c_str(), value);
        if (n <= 0) return;
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(n) + 1);
        std::snprintf(out.data() + at, static_cast<size_t>(n) + 1, spec.c_str(), value);
        out.resize(at + static_cast<size_t>(n));
    }

    const char* p;
    const JexBuffer* args;
    std::string& out;
    Mode mode = Mode::Unset;
    int conversions = 0;
    int sequence = 0;
    bool pastLimit = false;
    bool malformed = false;
};

}  // namespace

namespace {

// False, with out empty, when out cannot hold the text.
bool Put(JexBuffer& out, const std::string& text) {
    if (!out.SetLengthForOverwrite(static_cast<int>(text.size()))) {
        out.Free();
        return false;
    }
    if (!text.empty()) std::memcpy(out.Data(), text.data(), text.size());
    return true;
}

}  // namespace

int JexVBPrintF(JexBuffer& out, const char* format, const JexBuffer* args) {
    if (!format) format = "";
    // The template and the arguments may lie in out: everything is read
    // before out is written. The text is made in the thread's own scratch
    // string, whose storage stays for its next call: an error loaded into
    // every answer costs no allocation for it.
    thread_local std::string scratch;
    try {
        Formatter formatter(format, args, scratch);
        const bool formed = formatter.Run();
        if (!formed) scratch = std::string("Botched JexVBPrintF format: ") + format;
        // A text that finds no room fails the call rather than reading as empty.
        const bool put = Put(out, scratch);
        // A rare long text does not keep its storage on the thread.
        if (scratch.capacity() > kScratchKept) std::string().swap(scratch);
        return formed && put ? out.Length() : -1;
    } catch (const std::bad_alloc&) {  // no exception leaves the library
        std::string().swap(scratch);
        out.Free();
        return -1;
    }
}

JexString JexLiteralTemplate(const JexString& text) {
    std::string out;
    for (const char* c = text.Text(); *c; ++c) {
        out += *c;
        if (*c == '%') out += '%';
    }
    return JexString(out.c_str());
}
