// Reading and writing the items of gateway records, with bounds on what a peer may send.
#pragma once

#include <cstdint>
#include <cstring>

#include "jexlink/core/JexBuffer.h"
#include "jexlink/core/JexException.h"
#include "jexlink/core/JexFieldedString.h"
#include "jexlink/core/JexNetMsg.h"
#include "jexlink/core/JexString.h"
#include "jexlink/core/JexTime.h"

namespace jex_gateway {

// The label of the errors of a gateway's answering handshake.
constexpr const char* kHandshakeLabel = "JexGateway::incoming_handshake";

// The arguments of a handshake error that gives none but its label, which
// is lent where it lies: setting one allocates nothing.
inline JexExcArgs HandshakeArgs() { return JexExcArgs(JexExcArgs::kStatic, kHandshakeLabel); }

// Longest name, list or address text taken from a peer ('A', 'T', 'N', 'S',
// 'n', 'y', 'z', 'V', 'a'). Lists are split into fields, each of which costs
// far more than its bytes, so a peer's text is refused before it is split.
constexpr int kMaxNameText = 1024;
// Longest path text ('P') and the most entries it may hold.
constexpr int kMaxPathText = 32768;
constexpr int kMaxPathEntries = 64;

inline JexString ItemText(const JexNetMsg& record, int item) {
    const JexBuffer& b = record[item];
    return JexString::FromBytes(b.Data(), b.Length());
}

// The item's bytes as C text, read where they lie (every buffer keeps a
// NUL past its bytes): the text of ItemText without a copy, for an item
// checked to hold no NUL.
inline const char* ItemChars(const JexNetMsg& record, int item) {
    const char* text = record[item].Data();
    return text ? text : "";
}

// A 16-bit item: empty 0, one byte that byte, else the first two, low first.
inline int ItemShort(const JexNetMsg& record, int item) {
    const JexBuffer& b = record[item];
    if (!b.Data() || b.Length() == 0) return 0;
    if (b.Length() == 1) return static_cast<unsigned char>(b.Data()[0]);
    return b.GetUShortAt(0);
}

// The item's storage for n bytes that its caller writes at once (null
// after an allocation failure). Storage that must grow is given up first,
// so that its old bytes are not copied: an item that lies in the bytes its
// record was decoded from (lent) takes fresh storage rather than a copy.
inline char* ItemForOverwrite(JexBuffer& item, int n) {
    if (n >= item.AllocatedLength()) item.Free();
    return item.SetLengthForOverwrite(n) ? item.Data() : nullptr;
}

// Sets an item as assigning it JexBuffer(text) does (the bytes of the text;
// no item when the text is empty), without making the buffer first.
inline void SetItemText(JexBuffer& item, const JexString& text) {
    const char* t = text.Text();
    const size_t n = std::strlen(t);
    if (n == 0) {
        item.Free();
        return;
    }
    if (char* at = ItemForOverwrite(item, static_cast<int>(n))) std::memcpy(at, t, n);
}
// Not for C texts: JexBuffer of an empty one is an item, of an empty string none.
void SetItemText(JexBuffer& item, const char* text) = delete;
// SetItemText of the text of a list (its fields joined), written in place.
inline void SetItemText(JexBuffer& item, const JexFieldedString& list) {
    const int n = list.TextLength();
    if (n == 0) {
        item.Free();
        return;
    }
    if (char* at = ItemForOverwrite(item, n)) list.CopyText(at);
}
// Sets an item to the bytes of a C text, present even when it is empty
// (as assigning it JexBuffer(text) does), written in its storage.
inline void SetItemChars(JexBuffer& item, const char* text) {
    const size_t n = std::strlen(text);
    if (char* at = ItemForOverwrite(item, static_cast<int>(n))) std::memcpy(at, text, n);
}
// An error argument becomes a C text as it is made of a string: the
// text's bytes, or no storage when the text is empty.
inline void SetArgText(JexBuffer& arg, const char* text) {
    const size_t n = std::strlen(text);
    if (n == 0) {
        arg.Free();
        return;
    }
    if (char* at = ItemForOverwrite(arg, static_cast<int>(n))) std::memcpy(at, text, n);
}
// Sets an item to the time now as SetItemText(item, JexFormatTime()) does,
// without a string for the text.
inline void SetItemTime(JexBuffer& item) {
    char text[kJexTimeText];
    const int n = JexFormatTime(text);
    if (char* at = ItemForOverwrite(item, n)) std::memcpy(at, text, static_cast<size_t>(n));
}
// Sets an item to a 16-bit value, low byte first, as JexBuffer::SetShort
// does. An item of two bytes already has them written where they lie, even
// in the bytes its record was decoded from: a record passed on with a new
// count costs nothing.
inline void SetItemShort(JexBuffer& item, int value) {
    if (item.Data() && item.Length() == 2) {
        item.Data()[0] = static_cast<char>(value & 0xFF);
        item.Data()[1] = static_cast<char>((value >> 8) & 0xFF);
        return;
    }
    if (char* at = ItemForOverwrite(item, 2)) {
        at[0] = static_cast<char>(value & 0xFF);
        at[1] = static_cast<char>((value >> 8) & 0xFF);
    }
}

// True when the item's text is no longer than limit and holds no NUL (a
// NUL would cut the text short wherever it is used as one).
inline bool TextWithin(const JexNetMsg& record, int item, int limit) {
    const JexBuffer& b = record[item];
    if (b.Length() > limit) return false;
    return b.Length() <= 0 ||
           std::memchr(b.Data(), '\0', static_cast<size_t>(b.Length())) == nullptr;
}

// True when the path text is within its bounds.
inline bool PathWithin(const JexNetMsg& record, int item) {
    if (!TextWithin(record, item, kMaxPathText)) return false;
    const JexBuffer& b = record[item];
    if (b.Length() <= 0) return true;
    const char* const end = b.Data() + b.Length();
    int entries = 1;
    for (const char* p = b.Data();
         (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))); ++p)
        if (++entries > kMaxPathEntries) return false;
    return true;
}

// True when the texts of an answer to CONNECT that are used are within
// their bounds.
inline bool ReplyWithin(const JexNetMsg& record) {
    for (int item : {'a', 'y', 'z', 'V', 's', 'T', 'N'})
        if (!TextWithin(record, item, kMaxNameText)) return false;
    return PathWithin(record, 'P');
}

}  // namespace jex_gateway
