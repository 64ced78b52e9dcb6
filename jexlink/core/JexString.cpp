// Text strings with a case-sensitivity flag, and the case-folding compare.
#include "jexlink/core/JexString.h"

#include <cstring>
#include <utility>

#include "jexlink/core/JexWildcardMatch.h"
#include "platform/base/Ascii.h"

namespace {

// Folds A-Z and the bytes 193-218 to the byte plus 32; every other byte is itself.
struct FoldTable {
    unsigned char fold[256];
    FoldTable() {
        for (int i = 0; i < 256; ++i) fold[i] = static_cast<unsigned char>(i);
        for (int i = 65; i <= 90; ++i) fold[i] = static_cast<unsigned char>(i + 32);
        for (int i = 193; i <= 218; ++i) fold[i] = static_cast<unsigned char>(i + 32);
    }
};

const FoldTable kFold;

}  // namespace

// Null pointers compare as empty strings. The result is the difference of the folded bytes at the
// first place they differ. For example, "Abc" against "aBd" folds both to 97 and 98 and then
// compares 99 with 100, giving -1. The order follows the lower-cased form, so "_" (95) sorts
// before "A" (folded to 97).
int JexStrCaseCmp(const char* a, const char* b) {
    auto* x = reinterpret_cast<const unsigned char*>(a ? a : "");
    auto* y = reinterpret_cast<const unsigned char*>(b ? b : "");
    for (;; ++x, ++y) {
        const int d = kFold.fold[*x] - kFold.fold[*y];
        // Only byte 0 folds to 0, so when d is 0 and x has ended, y has ended too.
        if (d != 0 || *x == 0) return d;
    }
}

// Counts up to the first NUL rather than reading used_length, so the two can differ when zero
// bytes sit inside the used bytes.
int JexString::TextLength() const { return data ? static_cast<int>(std::strlen(data)) : 0; }

void JexString::SetText(const char* text, int n) {
    FitSmall(n);
    AssignBytes(text, n);
}

// A null pointer leaves the string unchanged, whereas operator= with null frees it.
void JexString::Assign(const char* text) {
    if (text) SetText(text, static_cast<int>(std::strlen(text)));
}

// Copies used_length bytes and the case flag, so bytes after an inner NUL are kept. Assignment
// from a JexString instead copies only up to TextLength and keeps this string's own flag.
JexString::JexString(const JexString& other)
    : JexBufferBase(), case_sensitive(other.case_sensitive) {
    if (other.data) SetText(other.data, other.used_length);
}

JexString JexString::FromBytes(const void* bytes, int n) {
    JexString s;
    // A negative count, or a null pointer with a positive count, yields a default-constructed
    // string.
    if (n >= 0 && (bytes || n == 0)) s.SetText(static_cast<const char*>(bytes), n);
    return s;
}

// A string whose data points at its own small_ buffer cannot just trade pointers, or it would
// point into the other object. So its inline bytes are moved across, and data is re-pointed
// afterwards at the receiving object's small_.
void JexString::Swap(JexString& other) noexcept {
    if (this == &other) return;
    // A string for which Lent() is true calls Own() first, so each side's pointer is classified
    // after that call.
    if (Lent()) (void)Own();
    if (other.Lent()) (void)other.Own();
    const bool mine = data == small_;
    const bool theirs = other.data == other.small_;
    std::swap(data, other.data);
    std::swap(allocated_length, other.allocated_length);
    std::swap(used_length, other.used_length);
    // When both are inline, the swapped pointers still point at the old owners' buffers until they
    // are reset at the end.
    if (mine && theirs) {
        std::swap(small_, other.small_);
    } else if (mine) {
        std::memcpy(other.small_, small_, sizeof small_);
    } else if (theirs) {
        std::memcpy(small_, other.small_, sizeof small_);
    }
    if (theirs) data = small_;
    if (mine) other.data = other.small_;
}

// Zeroes the leftover bytes but leaves used_length as it was. For example, RemoveSpace on "a b"
// with used_length 3 leaves "ab" and one zero byte, with used_length still 3.
void JexString::ClearTail(int from) {
    if (data && from < used_length)
        std::memset(data + from, 0, static_cast<size_t>(used_length - from));
}

JexString& JexString::operator=(const char* text) {
    if (!text) {
        Free();
        return *this;
    }
    SetText(text, static_cast<int>(std::strlen(text)));
    return *this;
}

JexString& JexString::operator=(const JexString& other) {
    if (this == &other) return *this;
    if (!other.data) {
        Free();
        return *this;
    }
    SetText(other.data, other.TextLength());
    return *this;
}

JexString& JexString::operator+=(const char* text) {
    if (!text) return *this;
    const int n = static_cast<int>(std::strlen(text));
    if (n > 0) FitSmall(n);
    AppendBytes(text, n);
    return *this;
}

// AppendBytes is called even when n is 0; the sizing call is made only for a non-empty tail.
JexString& JexString::operator+=(const JexString& other) {
    const int n = other.TextLength();
    if (n > 0) FitSmall(n);
    AppendBytes(other.Text(), n);
    return *this;
}

JexString& JexString::operator+=(char c) {
    FitSmall(1);
    AppendBytes(&c, 1);
    return *this;
}

// Sets used_length back to the visible text, so a later append lands right after it. For example,
// bytes "ab\0c" with used_length 4 become used_length 2, and Append("x") then gives "abx". If the
// text runs past used_length, IndexError is reported and the length is kept.
void JexString::SyncLength() {
    if (!data) return;
    const int n = TextLength();
    if (n > used_length) {
        IndexError(n);
        return;
    }
    used_length = n;
}

JexString& JexString::Append(const char* text) {
    SyncLength();
    return *this += text;
}

JexString& JexString::Append(char c) {
    SyncLength();
    return *this += c;
}

int JexString::Compare(const JexString& other) const {
    // Case-sensitive comparison happens only when both strings have the flag set; otherwise the
    // folding compare is used.
    if (case_sensitive && other.case_sensitive) return std::strcmp(Text(), other.Text());
    return JexStrCaseCmp(Text(), other.Text());
}

int JexString::Compare(const char* text) const {
    if (!text) text = "";
    // Only this string's flag decides the kind of comparison.
    return case_sensitive ? std::strcmp(Text(), text) : JexStrCaseCmp(Text(), text);
}

int JexString::Find(const char* text) const {
    if (!data || !text) return -1;
    // An empty search text matches at offset 0.
    const char* at = std::strstr(data, text);
    return at ? static_cast<int>(at - data) : -1;
}

int JexString::FindChar(char c) const {
    // A zero char is rejected because strchr would otherwise find the terminator.
    if (!data || c == 0) return -1;
    const char* at = std::strchr(data, c);
    return at ? static_cast<int>(at - data) : -1;
}

int JexString::FindAny(const char* set) const {
    if (!data || !set) return -1;
    const char* at = std::strpbrk(data, set);
    return at ? static_cast<int>(at - data) : -1;
}

int JexString::FindLast(const char* text) const {
    if (!data || !text) return -1;
    const int length = TextLength();
    // An empty search text matches at the end.
    if (!*text) return length;
    // One backward scan from the last place the text can start.
    const auto n = std::strlen(text);
    // When the text is longer than the string, the start index is negative and the loop never
    // runs.
    for (int at = length - static_cast<int>(n); at >= 0; --at)
        if (data[at] == text[0] && std::memcmp(data + at, text, n) == 0) return at;
    return -1;
}

int JexString::FindLastChar(char c) const {
    if (!data || c == 0) return -1;
    const char* at = std::strrchr(data, c);
    return at ? static_cast<int>(at - data) : -1;
}

// Returns how many leading bytes agree, or -1 when the two strings are identical. For example,
// "abc" against "abd" gives 2, "ab" against "abc" gives 2, and "abc" against "abc" gives -1.
int JexString::MatchLength(const char* text) const {
    if (!text) return 0;
    const char* mine = Text();
    int n = 0;
    while (mine[n] && mine[n] == text[n]) ++n;
    return mine[n] == text[n] ? -1 : n;
}

void JexString::ToLower() {
    for (int i = 0, n = TextLength(); i < n; ++i) data[i] = platform::AsciiLower(data[i]);
}

void JexString::ToUpper() {
    for (int i = 0, n = TextLength(); i < n; ++i) data[i] = platform::AsciiUpper(data[i]);
}

// The copy constructor keeps the case flag, unlike the trimming and padding copies.
JexString JexString::LowerCopy() const {
    JexString copy(*this);
    copy.ToLower();
    return copy;
}

JexString JexString::UpperCopy() const {
    JexString copy(*this);
    copy.ToUpper();
    return copy;
}

void JexString::TrimTrailing() {
    if (!data) return;
    int n = TextLength();
    while (n > 0 && platform::IsAsciiSpace(data[n - 1])) --n;
    used_length = n;
    // Writing the terminator and used_length together keeps the two in step after the trim.
    data[n] = 0;
}

void JexString::TrimLeading() {
    if (!data) return;
    const int n = TextLength();
    int k = 0;
    while (k < n && platform::IsAsciiSpace(data[k])) ++k;
    // The same buffer is read and written here, so memmove is needed. For example, "  ab" has k =
    // 2 and becomes "ab" with used_length 2.
    std::memmove(data, data + k, static_cast<size_t>(n - k));
    used_length = n - k;
    data[used_length] = 0;
}

void JexString::Trim() {
    // Trimming the trailing spaces first means the leading pass shifts only the text that remains.
    TrimTrailing();
    TrimLeading();
}

namespace {

// A copy of the text only, with the case flag 1, as the copying operations return.
JexString FreshCopy(const JexString& s) { return s.Data() ? JexString(s.Text()) : JexString(); }

}  // namespace

JexString JexString::TrimCopy() const {
    JexString copy = FreshCopy(*this);
    copy.Trim();
    return copy;
}

JexString JexString::TrimLeadingCopy() const {
    JexString copy = FreshCopy(*this);
    copy.TrimLeading();
    return copy;
}

JexString JexString::TrimTrailingCopy() const {
    JexString copy = FreshCopy(*this);
    copy.TrimTrailing();
    return copy;
}

void JexString::RemoveSpace() {
    if (!data) return;
    int w = 0;
    for (int r = 0; data[r]; ++r)
        if (!platform::IsAsciiSpace(data[r])) data[w++] = data[r];
    data[w] = 0;
    ClearTail(w);
}

JexString JexString::RemoveSpaceCopy() const {
    JexString copy = FreshCopy(*this);
    copy.RemoveSpace();
    return copy;
}

void JexString::Collapse() {
    Trim();
    if (!data) return;
    int w = 0;
    for (int r = 0; data[r]; ++r) {
        if (!platform::IsAsciiSpace(data[r])) {
            data[w++] = data[r];
            continue;
        }
        // The check on w > 0 stops a leading space, and the earlier Trim means no trailing space
        // is left. The check against the last written byte turns each whitespace run into one
        // space, so "a \t b" becomes "a b".
        if (w > 0 && data[w - 1] != ' ') data[w++] = ' ';
    }
    data[w] = 0;
    ClearTail(w);
}

JexString JexString::CollapseCopy() const {
    JexString copy = FreshCopy(*this);
    copy.Collapse();
    return copy;
}

void JexString::Pad(int n, char fill) {
    // A negative width is reported through IndexError, and the string is left as it was.
    if (n < 0) {
        IndexError(n);
        return;
    }
    const int textEnd = TextLength();
    FitSmall(n);
    if (!Resize(n)) return;
    // The fill is written only from the old text end up to n, and nothing is filled if Resize
    // fails.
    if (n > textEnd) std::memset(data + textEnd, fill, static_cast<size_t>(n - textEnd));
}

JexString JexString::PadCopy(int n, char fill) const {
    JexString copy = FreshCopy(*this);
    copy.Pad(n, fill);
    return copy;
}

void JexString::RightJustify(int n, char fill) {
    if (n < 0) {
        IndexError(n);
        return;
    }
    SyncLength();
    const int t = used_length;
    // A longer text keeps its last n bytes, so "abcdef" with n 4 becomes "cdef".
    if (t > n) {
        std::memmove(data, data + t - n, static_cast<size_t>(n));
        used_length = n;
        data[n] = 0;
        return;
    }
    // A zero fill byte leaves a shorter text unchanged.
    if (t == n || fill == 0) return;
    FitSmall(n);
    if (!Resize(n)) return;
    // Shifts the text right and fills the front, so "ab" with n 5 and fill '*' becomes "***ab".
    std::memmove(data + n - t, data, static_cast<size_t>(t));
    std::memset(data, fill, static_cast<size_t>(n - t));
}

JexString JexString::RightJustifyCopy(int n, char fill) const {
    JexString copy = FreshCopy(*this);
    copy.RightJustify(n, fill);
    return copy;
}

JexString JexString::UpTo(const char* set) const {
    const char* t = Text();
    // Takes the prefix before the first byte found in set, so "key=val" with "=" gives "key". A
    // null set gives the whole text.
    return JexString::FromBytes(t, static_cast<int>(set ? std::strcspn(t, set) : std::strlen(t)));
}

JexString JexString::Span(const char* set) const {
    const char* t = Text();
    // Takes the leading run of bytes that are in set; a null set gives an empty string.
    return JexString::FromBytes(t, static_cast<int>(set ? std::strspn(t, set) : 0));
}

JexString JexString::Left(int n) const {
    const int len = TextLength();
    // n is clamped to the range 0 to the text length.
    return FromBytes(Text(), n <= 0 ? 0 : (n < len ? n : len));
}

JexString JexString::Right(int n) const {
    const int len = TextLength();
    const int k = n <= 0 ? 0 : (n < len ? n : len);
    // Takes the last k bytes, so "hello" with 3 gives "llo" and with 9 gives "hello".
    return FromBytes(Text() + len - k, k);
}

JexString operator+(const JexString& a, const JexString& b) {
    // The result takes the left operand's case flag.
    JexString result(a.Text(), a.CaseSensitive());
    result += b;
    return result;
}

JexString operator+(const JexString& a, const char* b) {
    JexString result(a.Text(), a.CaseSensitive());
    result += b;
    return result;
}

JexString operator+(const char* a, const JexString& b) {
    // With a plain char pointer on the left, the flag comes from the constructor's default.
    JexString result(a);
    result += b;
    return result;
}

int JexStringMatch(const JexString& pattern, const JexString& text) {
    return JexWildcardMatch(pattern.Text(), text.Text());
}

int JexStringMatch(const JexString& pattern, const char* text) {
    return JexWildcardMatch(pattern.Text(), text);
}

int JexStringMatch(const char* pattern, const JexString& text) {
    return JexWildcardMatch(pattern, text.Text());
}

JexString JexStringOrDefault(const JexString& value, const JexString& fallback) {
    // The fallback is returned whenever the value's text begins with the terminator.
    return *value.Text() ? value : fallback;
}
