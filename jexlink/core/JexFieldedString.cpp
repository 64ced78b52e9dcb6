// Text split into an ordered list of fields at one separator character.
#include "jexlink/core/JexFieldedString.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

JexFieldedString::JexFieldedString(char sep) : separator(sep) {}

JexFieldedString::JexFieldedString(const char* text, char sep) : separator(sep) { Parse(text); }

JexFieldedString::JexFieldedString(const JexString& text, char sep) : separator(sep) {
    Parse(text.Text());
}

JexFieldedString::JexFieldedString(const JexFieldedString& other) : separator(other.separator) {
    CopyFields(other);
}

JexFieldedString::JexFieldedString(JexFieldedString&& other) noexcept
    : count(other.count), separator(other.separator) {
    TakeFields(other);
}

JexFieldedString::~JexFieldedString() { Clear(); }

JexFieldedString& JexFieldedString::operator=(const JexFieldedString& other) {
    if (this == &other) return *this;
    // The fields this list holds already take the other's bytes into the
    // storage they have, so that a list assigned again and again (a path
    // brought up to date) allocates only for what it did not hold before.
    for (int i = other.count; i < count; ++i) {
        DeleteField(fields[i]);
        fields[i] = nullptr;
    }
    const int kept = std::min(count, other.count);
    count = kept;
    Grow(other.count);
    for (int i = 0; i < count && i < other.count; ++i) {
        const JexString* from = other.fields[i];
        if (i < kept && fields[i] && from && from->Data()) {
            static_cast<JexBufferBase&>(*fields[i]) = *from;  // all its bytes
            fields[i]->SetCaseSensitive(from->CaseSensitive());
            continue;
        }
        if (fields[i]) DeleteField(fields[i]);
        fields[i] = nullptr;
        if (!from) continue;
        JexString copy(*from);
        fields[i] = MakeField(copy);
    }
    return *this;
}

JexFieldedString& JexFieldedString::operator=(JexFieldedString&& other) noexcept {
    if (this == &other) return *this;
    Clear();
    count = other.count;
    TakeFields(other);
    return *this;
}

void JexFieldedString::TakeFields(JexFieldedString& other) {
    if (other.fields == other.inline_) {
        for (int i = 0; i < count; ++i) {
            inline_[i] = other.inline_[i];
            other.inline_[i] = nullptr;
        }
        fields = inline_;
    } else {
        fields = other.fields;
        capacity_ = other.capacity_;
    }
    // The other's own objects pass their contents to this list's, which
    // are all free.
    for (int i = 0; i < count; ++i) {
        for (int k = 0; k < kInline; ++k) {
            if (fields[i] != &other.own_[k]) continue;
            own_[k].Swap(other.own_[k]);
            own_[k].SetCaseSensitive(other.own_[k].CaseSensitive());
            other.own_[k].SetCaseSensitive(1);
            fields[i] = &own_[k];
        }
    }
    ownUsed_ = other.ownUsed_;
    other.ownUsed_ = 0;
    other.fields = nullptr;
    other.count = 0;
    other.capacity_ = 0;
}

JexString* JexFieldedString::NewField() {
    for (int k = 0; k < kInline; ++k) {
        if (ownUsed_ & (1u << k)) continue;
        ownUsed_ |= 1u << k;
        return &own_[k];
    }
    return new (std::nothrow) JexString();
}

JexString* JexFieldedString::MakeField(JexString& from) {
    JexString* field = NewField();
    if (!field) return nullptr;
    field->Swap(from);
    field->SetCaseSensitive(from.CaseSensitive());
    return field;
}

JexString* JexFieldedString::MakeField(const char* bytes, int n) {
    JexString* field = NewField();
    if (field) field->SetBytes(bytes, n);
    return field;
}

void JexFieldedString::DeleteField(JexString* field) {
    for (int k = 0; k < kInline; ++k) {
        if (field != &own_[k]) continue;
        own_[k].Free();
        own_[k].SetCaseSensitive(1);
        ownUsed_ &= ~(1u << k);
        return;
    }
    delete field;
}

void JexFieldedString::CopyFields(const JexFieldedString& other) {
    Grow(other.count);
    for (int i = 0; i < count && i < other.count; ++i)
        if (other.fields[i]) {
            JexString copy(*other.fields[i]);
            fields[i] = MakeField(copy);
        }
}

bool JexFieldedString::operator==(const JexFieldedString& other) const {
    if (count != other.count) return false;
    static const JexString kEmpty;
    for (int i = 0; i < count; ++i) {
        const JexString& a = fields[i] ? *fields[i] : kEmpty;
        const JexString& b = other.fields[i] ? *other.fields[i] : kEmpty;
        if (a.Compare(b) != 0) return false;
    }
    return true;
}

int JexFieldedString::Parse(const char* text) {
    if (!text || !*text) {
        Clear();
        return 0;
    }
    const int length = static_cast<int>(std::strlen(text));
    const char* const stop = text + length;
    int n = 1;
    for (const char* p = text; (p = static_cast<const char*>(std::memchr(p, separator, stop - p)));
         ++p)
        ++n;
    // A text inside one of this list's own fields is split before the old
    // fields go; any other after, so that its first fields take the list's
    // own objects rather than ones from the heap.
    const bool inside = Holds(text);
    if (!inside) Clear();
    JexString* few[kInline] = {};
    auto** made = n <= kInline ? few : new (std::nothrow) JexString*[static_cast<size_t>(n)]();
    if (!made) {
        Clear();
        return length;
    }
    const char* start = text;
    for (int i = 0; i < n; ++i) {
        const char* end =
            i == n - 1 ? stop
                       : static_cast<const char*>(std::memchr(start, separator, stop - start));
        made[i] = MakeField(start, static_cast<int>(end - start));
        start = end + 1;
    }
    if (inside) Clear();
    if (made == few) {
        for (int i = 0; i < n; ++i) inline_[i] = few[i];
        made = inline_;
    }
    fields = made;
    count = n;
    capacity_ = made == inline_ ? 0 : n;
    return length;
}

bool JexFieldedString::Holds(const char* p) const {
    const auto at = reinterpret_cast<uintptr_t>(p);
    for (int i = 0; i < count; ++i) {
        const char* data = fields[i] ? fields[i]->Data() : nullptr;
        const auto start = reinterpret_cast<uintptr_t>(data);
        if (data && at >= start && at <= start + static_cast<uintptr_t>(fields[i]->Length()))
            return true;
    }
    return false;
}

void JexFieldedString::Clear() {
    for (int i = 0; i < count; ++i) {
        DeleteField(fields[i]);
        fields[i] = nullptr;  // an inline slot is used again
    }
    if (fields != inline_) delete[] fields;
    fields = nullptr;
    count = 0;
    capacity_ = 0;
}

void JexFieldedString::Grow(int n) {
    if (count >= n) return;
    if (n <= kInline && (!fields || fields == inline_)) {
        fields = inline_;  // its slots from count on are null
        count = n;
        return;
    }
    if (fields && fields != inline_ && n <= capacity_) {
        count = n;  // the slots from count on are null
        return;
    }
    // Twice the slots in use, at least n: a list grown by one field at a
    // time is copied a bounded number of times per field.
    const int wanted = count > (INT_MAX >> 1) ? n : std::max(n, 2 * count);
    auto** grown = new (std::nothrow) JexString*[static_cast<size_t>(wanted)]();
    if (!grown) return;
    for (int i = 0; i < count; ++i) grown[i] = fields[i];
    if (fields == inline_) {
        for (int i = 0; i < count; ++i) inline_[i] = nullptr;
    } else {
        delete[] fields;
    }
    fields = grown;
    capacity_ = wanted;
    count = n;
}

JexString& JexFieldedString::operator[](int index) {
    // The spill string gets no storage: its text is "" without any.
    spill_.Free();
    if (index < 0 || index == 0x7fffffff) {
        spill_.IndexError(index);
        return spill_;
    }
    Grow(index + 1);
    if (index >= count) return spill_;  // the list could not grow
    if (!fields[index]) fields[index] = MakeField("", 0);
    if (!fields[index]) return spill_;
    return *fields[index];
}

JexString JexFieldedString::Field(int index) { return (*this)[index]; }

JexString JexFieldedString::Field(int index) const {
    return index >= 0 && index < count && fields[index] ? *fields[index] : JexString();
}

JexString JexFieldedString::Remove(int index) {
    if (static_cast<unsigned>(index) >= static_cast<unsigned>(count)) return JexString();
    JexString removed = fields[index] ? JexString(*fields[index]) : JexString();
    DeleteField(fields[index]);
    for (int i = index; i + 1 < count; ++i) fields[i] = fields[i + 1];
    --count;
    fields[count] = nullptr;
    return removed;
}

JexString JexFieldedString::Text() const {
    JexString out("");
    TextInto(out);
    return out;
}

void JexFieldedString::TextInto(JexString& out) const {
    // A field (or its text) written over while it is read: joined apart.
    const bool isField = std::find(fields, fields + count, &out) != fields + count;
    if (isField || Holds(out.Data())) {
        JexString joined = Text();
        out = joined;
        return;
    }
    // Measured first, so that the text is written once, into storage of
    // its length.
    const int n = TextLength();
    out.FitSmall(n);
    if (out.Resize(n, false)) CopyText(out.Data());
}

void JexFieldedString::AppendText(JexString& out) const {
    for (int i = 0; i < count; ++i) {
        if (i > 0) out += separator;
        if (fields[i]) out += *fields[i];
    }
}

int JexFieldedString::TextLength() const {
    int n = 0;
    for (int i = 0; i < count; ++i)
        n += (i > 0 ? 1 : 0) + static_cast<int>(std::strlen(FieldText(i)));
    return n;
}

char* JexFieldedString::CopyText(char* out) const {
    for (int i = 0; i < count; ++i) {
        if (i > 0) *out++ = separator;
        const char* text = FieldText(i);
        const size_t length = std::strlen(text);
        std::memcpy(out, text, length);
        out += length;
    }
    return out;
}

bool JexFieldedString::WouldParseTo(const char* text, int n) const {
    // Parse gives no fields for an empty text, and one for each separator
    // and one more otherwise.
    if (n <= 0 || !text) return count == 0;
    int at = 0;
    for (int i = 0; i < count; ++i) {
        if (fields[i] && !fields[i]->CaseSensitive()) return false;
        if (i > 0 && (at >= n || text[at++] != separator)) return false;
        const char* field = FieldText(i);
        const size_t length = std::strlen(field);
        if (length > static_cast<size_t>(n - at) || std::memcmp(text + at, field, length) != 0 ||
            std::memchr(field, separator, length) != nullptr)
            return false;
        at += static_cast<int>(length);
    }
    return at == n && count > 0 && std::memchr(text, '\0', static_cast<size_t>(n)) == nullptr;
}
