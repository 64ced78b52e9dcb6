// Typed net messages of numbered items and their wire encoding.
#include "jexlink/core/JexNetMsg.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <utility>

#include "platform/base/DebugCheck.h"

namespace {

bool Present(const JexBuffer& item) { return item.Data() != nullptr; }

bool Printable(int c, int high) { return c >= 32 && c < high; }

// Writes an item's head (slot byte, 24-bit little-endian length) at p; the
// byte after it.
char* PutItemHead(char* p, int slot, int n) {
    const auto length = static_cast<uint32_t>(n);
    p[0] = static_cast<char>(slot);
    p[1] = static_cast<char>(length & 0xFF);
    p[2] = static_cast<char>((length >> 8) & 0xFF);
    p[3] = static_cast<char>((length >> 16) & 0xFF);
    return p + 4;
}

// Writes an item's head and bytes at p; the byte after them.
char* PutItem(char* p, int slot, const JexBuffer& item) {
    p = PutItemHead(p, slot, item.Length());
    if (item.Length() > 0) std::memcpy(p, item.Data(), static_cast<size_t>(item.Length()));
    return p + item.Length();
}

}  // namespace

JexNetMsg::JexNetMsg() = default;

JexNetMsg::JexNetMsg(int t) : type(t & 0xFF) {}

JexNetMsg::JexNetMsg(const JexNetMsg& other) : lost_(other.lost_) {
    for (int i = other.NextItem(-1); i < kItems; i = other.NextItem(i)) CopyItem(i, other.Item(i));
}

void JexNetMsg::CopyItem(int i, const JexBuffer& item) {
    JexBuffer& slot = Touch(i);
    slot = item;
    if (::Present(item) && !::Present(slot)) lost_ = true;
}

void JexNetMsg::SetItem(int i, const unsigned char* bytes, int n) {
    JexBuffer& item = Touch(i);
    // No zero-fill: the bytes are written over at once.
    if (!item.SetLengthForOverwrite(n)) {
        lost_ = true;
        return;
    }
    if (n > 0) std::memcpy(item.Data(), bytes, static_cast<size_t>(n));
}

bool JexNetMsg::SetText(int index, const char* text) {
    const size_t n = std::strlen(text);
    if (index < 0 || n > static_cast<size_t>(INT_MAX)) {
        lost_ = true;
        return false;
    }
    SetItem(index % kItems, reinterpret_cast<const unsigned char*>(text), static_cast<int>(n));
    return !lost_;
}

JexNetMsg& JexNetMsg::operator=(const JexNetMsg& other) {
    if (this == &other) return *this;
    lost_ = other.lost_;
    // Only slots noted on either side can differ; an absent source frees.
    for (int w = 0; w < kWords; ++w) {
        for (uint64_t bits = touched_[w] | other.touched_[w]; bits != 0; bits &= bits - 1) {
            const int i = w * 64 + std::countr_zero(bits);
            // A slot the other never noted and this one never made is empty on both sides.
            if (Item(i).Data() || other.Item(i).Data()) CopyItem(i, other.Item(i));
        }
        touched_[w] |= other.touched_[w];
    }
    return *this;
}

int JexNetMsg::NextTouched(int slot) const {
    for (int i = slot + 1; i < kItems; i = (i | 63) + 1) {
        const uint64_t bits = touched_[i >> 6] >> (i & 63);
        if (bits != 0) return i + std::countr_zero(bits);
    }
    return kItems;
}

int JexNetMsg::NextItem(int slot) const {
    for (int i = NextTouched(slot < -1 ? -1 : slot); i < kItems; i = NextTouched(i))
        if (::Present(Item(i))) return i;
    return kItems;
}

JexNetMsg::~JexNetMsg() {
    // The slots not noted hold no storage: once the noted ones are freed,
    // no item of a piece has anything to free, and the pieces go without
    // a walk of their items.
    FreeItems();
    for (uint32_t starts = pieceStarts_; starts != 0; starts &= starts - 1)
        std::free(groups_[std::countr_zero(starts)]);
}

const JexBuffer& JexNetMsg::Empty() {
    static const JexBuffer empty;
    return empty;
}

JexBuffer& JexNetMsg::MakeGroup(int i, int wanted) {
    const int g = i / kGroupItems;
    if (spareGroups_ == 0) {
        // Never more than the groups left to make.
        const int n = std::min(std::max({wanted, groupsMade_, 1}), kGroups - groupsMade_);
        const size_t items = static_cast<size_t>(n) * kGroupItems;
        auto* piece = static_cast<JexBuffer*>(std::malloc(items * sizeof(JexBuffer)));
        if (piece) std::uninitialized_value_construct_n(piece, items);
        if (!piece) {
            std::fprintf(stderr, "--- JexNetMsg memory allocation failure: item %d\n", i);
            lost_ = true;
            spill_.Free();
            return spill_;
        }
        // Its first group is handed out now: the piece is freed through it.
        pieceStarts_ |= uint32_t{1} << g;
        spare_ = piece;
        spareGroups_ = n;
    }
    groups_[g] = spare_;
    spare_ += kGroupItems;
    --spareGroups_;
    ++groupsMade_;
    return groups_[g][i % kGroupItems];
}

void JexNetMsg::MakeRoomFor(const int* slots, int count) {
    uint32_t missing = 0;
    for (int k = 0; k < count; ++k) {
        if (slots[k] < 0) continue;
        const int g = (slots[k] % kItems) / kGroupItems;
        if (!groups_[g]) missing |= uint32_t{1} << g;
    }
    for (int left = std::popcount(missing); missing != 0 && !lost_; --left) {
        const int g = std::countr_zero(missing);
        missing &= missing - 1;
        (void)MakeGroup(g * kGroupItems, left);
    }
}

int JexNetMsg::GroupsToMake(const unsigned char* b, int n, int& first) const {
    uint32_t needed = 0;
    first = -1;
    for (int pos = 0; n - pos >= 4;) {
        const int length = b[pos + 1] | (b[pos + 2] << 8) | (b[pos + 3] << 16);
        if (length > n - pos - 4) break;
        const int g = b[pos] / kGroupItems;
        if (!groups_[g] && first < 0) first = b[pos];
        if (!groups_[g]) needed |= uint32_t{1} << g;
        pos += 4 + length;
    }
    return std::popcount(needed);
}

bool JexNetMsg::Owns(const JexBuffer* b) const {
    for (const JexBuffer* group : groups_)
        if (group && b >= group && b < group + kGroupItems) return true;
    return false;
}

bool JexNetMsg::EveryItemNoted() const {
    for (int g = 0; g < kGroups; ++g) {
        if (!groups_[g]) continue;
        for (int k = 0; k < kGroupItems; ++k) {
            const int i = g * kGroupItems + k;
            if (::Present(groups_[g][k]) && !(touched_[i >> 6] & (uint64_t{1} << (i & 63))))
                return false;
        }
    }
    return true;
}

void JexNetMsg::FreeItems() {
    ForEachNoted([this](int i) {
        if (JexBuffer* group = groups_[i / kGroupItems]) group[i % kGroupItems].Free();
    });
    for (uint64_t& word : touched_) word = 0;
    // Nothing holds the lent bytes any more (the spill buffer, which takes
    // an item's place when no group can be made, included).
    if (spill_.Lent()) spill_.Free();
    lent_.Free();
}

JexBuffer& JexNetMsg::IndexScratch(int index) {
    spill_.Free();
    spill_.IndexError(index);
    return spill_;
}

const JexBuffer& JexNetMsg::IndexEmpty(int index) {
    Empty().IndexError(index);
    return Empty();
}

int JexNetMsg::ReportLost() {
    std::fprintf(stderr, "--- JexNetMsg::Encode refused: an item found no memory\n");
    return kNoMemory;
}

void JexNetMsg::Type(int t) {
    if ((t & 0xFF) == kRawMark) {
        std::fprintf(stderr, "JexNetMsg::Type() can't use 'd' as JexNetMsg type\n");
        std::abort();
    }
    type = t & 0xFF;
}

int JexNetMsg::ItemCount() const {
    int n = 0;
    ForEachNoted([&](int i) { n += ::Present(Item(i)) ? 1 : 0; });
    return n;
}

void JexNetMsg::Clear() {
    FreeItems();
    spill_.Free();
    type = 0;
    corrupt = 0;
    lost_ = false;
}

void JexNetMsg::Swap(JexNetMsg& other) noexcept {
    std::swap(corrupt, other.corrupt);
    std::swap(type, other.type);
    std::swap(lost_, other.lost_);
    spill_.Swap(other.spill_);
    // The bytes that items decoded in place lie in go with them.
    lent_.Swap(other.lent_);
    std::swap(touched_, other.touched_);
    std::swap(groups_, other.groups_);
    std::swap(pieceStarts_, other.pieceStarts_);
    std::swap(groupsMade_, other.groupsMade_);
    std::swap(spareGroups_, other.spareGroups_);
    std::swap(spare_, other.spare_);
}

int JexNetMsg::Encode(JexBuffer& out) const { return Encode(out, nullptr, 0); }

int JexNetMsg::Encode(JexBuffer& out, char* room, int size) const {
    TAVRO_DEBUG_CHECK(EveryItemNoted(),
                      "JexNetMsg: an item reference kept across Clear or Decode was given storage");
    if (lost_) {
        out.Free();
        return ReportLost();
    }
    // The output may be one of this message's own items.
    if (Owns(&out)) {
        JexBuffer encoded;
        const int result = Encode(encoded);
        out = encoded;
        return result;
    }

    // One pass over the slots finds the present items, the total and any
    // item too long to frame; the writing pass visits only those items.
    unsigned char present[kItems];
    int count = 0;
    int64_t total = 1;
    int oversized = -1;
    ForEachNoted([&](int i) {
        const JexBuffer& item = Item(i);
        if (!::Present(item)) return;
        present[count++] = static_cast<unsigned char>(i);
        const int n = item.Length();
        total += 4 + static_cast<int64_t>(n);
        if (n >= kItemLimit && oversized < 0) oversized = i;
    });

    if (type == kRawType && count == 1 && present[0] == kRawItem) {
        const JexBuffer& raw = Item(kRawItem);
        if (!out.SetLengthForOverwrite(1 + raw.Length())) return kNoMemory;
        out.Data()[0] = static_cast<char>(kRawMark);
        std::memcpy(out.Data() + 1, raw.Data(), static_cast<size_t>(raw.Length()));
        return kEncoded;
    }

    if (type == kRawMark) {
        std::fprintf(stderr,
                     "--- JexNetMsg::Encode refused: type 'd' cannot travel in the regular form\n");
        out.Free();
        return kRefused;
    }
    if (oversized >= 0) {
        std::fprintf(stderr,
                     "--- JexNetMsg::Encode refused: item %d has %d bytes, the limit is %d\n",
                     oversized, Item(oversized).Length(), kItemLimit - 1);
        out.Free();
        return kRefused;
    }
    if (total > 0x7fffffc0) {
        std::fprintf(stderr, "--- JexNetMsg::Encode refused: message of %lld bytes is too long\n",
                     static_cast<long long>(total));
        out.Free();
        return kRefused;
    }

    // In the caller's room when it holds the bytes and the NUL after them.
    const bool inRoom = room && total < size;
    if (!inRoom && !out.SetLengthForOverwrite(static_cast<int>(total))) return kNoMemory;
    char* const start = inRoom ? room : out.Data();
    char* p = start;
    *p++ = static_cast<char>(type);
    for (int k = 0; k < count; ++k) p = PutItem(p, present[k], Item(present[k]));
    if (inRoom) {
        *p = '\0';
        out.Borrow(start, static_cast<int>(total));
    }
    return kEncoded;
}

JexBuffer JexNetMsg::Encode() const {
    JexBuffer out;
    (void)Encode(out);  // a refusal leaves out without storage
    return out;
}

int JexNetMsg::EncodeAround(int slot, const JexBuffer& item, JexBuffer& head,
                            JexBuffer& tail) const {
    TAVRO_DEBUG_CHECK(EveryItemNoted(),
                      "JexNetMsg: an item reference kept across Clear or Decode was given storage");
    const auto refuse = [&](int result = kRefused) {
        head.Free();
        tail.Free();
        return result;
    };
    if (slot < 0 || slot >= kItems) {
        std::fprintf(stderr, "--- JexNetMsg::Encode refused: item %d is no slot\n", slot);
        return refuse();
    }
    if (lost_) return refuse(ReportLost());
    // The sizes of the two parts, and the first item too long to frame.
    int count = 1;
    int64_t beforeBytes = 5;  // the type byte and the head of the item
    int64_t afterBytes = 0;
    int oversized = item.Length() >= kItemLimit ? slot : -1;
    for (int i = NextItem(-1); i < kItems; i = NextItem(i)) {
        if (i == slot) continue;
        ++count;
        const int n = Item(i).Length();
        (i < slot ? beforeBytes : afterBytes) += 4 + static_cast<int64_t>(n);
        if (n >= kItemLimit && (oversized < 0 || i < oversized)) oversized = i;
    }
    // Written into buffers of their own when head or tail is an item of this
    // message, the item itself or each other; else straight into them, whose
    // storage is used again.
    const auto ours = [&](const JexBuffer& b) { return Owns(&b) || &b == &item; };
    const bool apart = ours(head) || ours(tail) || &head == &tail;
    JexBuffer ownHead;
    JexBuffer ownTail;
    JexBuffer& before = apart ? ownHead : head;
    JexBuffer& after = apart ? ownTail : tail;
    const auto done = [&] {
        if (apart) {
            head.Swap(ownHead);
            tail.Swap(ownTail);
        }
        return kEncoded;
    };
    if (type == kRawType && count == 1 && slot == kRawItem) {
        if (!before.SetLengthForOverwrite(1) || !after.SetLengthForOverwrite(0))
            return refuse(kNoMemory);
        before.Data()[0] = static_cast<char>(kRawMark);
        return done();
    }
    if (type == kRawMark) {
        std::fprintf(stderr,
                     "--- JexNetMsg::Encode refused: type 'd' cannot travel in the regular form\n");
        return refuse();
    }
    if (oversized >= 0) {
        std::fprintf(stderr,
                     "--- JexNetMsg::Encode refused: item %d has %d bytes, the limit is %d\n",
                     oversized, oversized == slot ? item.Length() : Item(oversized).Length(),
                     kItemLimit - 1);
        return refuse();
    }
    const int64_t total = beforeBytes + item.Length() + afterBytes;
    if (total > 0x7fffffc0) {
        std::fprintf(stderr, "--- JexNetMsg::Encode refused: message of %lld bytes is too long\n",
                     static_cast<long long>(total));
        return refuse();
    }
    if (!before.SetLengthForOverwrite(static_cast<int>(beforeBytes)) ||
        !after.SetLengthForOverwrite(static_cast<int>(afterBytes)))
        return refuse(kNoMemory);
    char* p = before.Data();
    char* q = after.Data();
    *p++ = static_cast<char>(type);
    for (int i = NextItem(-1); i < kItems; i = NextItem(i)) {
        if (i < slot) p = PutItem(p, i, Item(i));
        if (i > slot) q = PutItem(q, i, Item(i));
    }
    PutItemHead(p, slot, item.Length());
    return done();
}

void JexNetMsg::Decode(const JexBuffer& in) { Decode(in.Data(), in.Length()); }

void JexNetMsg::Decode(const void* bytes, int n) {
    // Bytes inside one of the items are copied before the items are freed.
    const auto at = reinterpret_cast<uintptr_t>(bytes);
    const auto lent = reinterpret_cast<uintptr_t>(lent_.Data());
    bool inside = lent_.Data() && at >= lent && at < lent + static_cast<uintptr_t>(lent_.Length());
    for (int i = NextItem(-1); i < kItems && !inside; i = NextItem(i)) {
        const auto start = reinterpret_cast<uintptr_t>(Item(i).Data());
        inside = at >= start && at < start + static_cast<uintptr_t>(Item(i).AllocatedLength());
    }
    type = 0;
    lost_ = false;
    if (!inside) {
        FreeItems();
        DecodeInto(bytes, n);
        return;
    }
    const JexBuffer copy(bytes, n > 0 ? n : 0);
    FreeItems();
    if (n > 0 && !copy.Data()) {
        lost_ = true;
        corrupt = 1;
        return;
    }
    DecodeInto(copy.Data(), n > 0 ? n : 0);
}

void JexNetMsg::DecodeInto(const void* bytes, int n) {
    corrupt = 1;
    if (!bytes || n <= 0) return;
    const auto* b = static_cast<const unsigned char*>(bytes);
    type = b[0];
    if (b[0] == kRawMark) {
        SetItem(kRawItem, b + 1, n - 1);
        type = kRawType;
        corrupt = lost_ ? 1 : 0;
        return;
    }
    if (DecodeItems(b + 1, n - 1) && !lost_) corrupt = 0;
}

void JexNetMsg::DecodeInPlace(JexBuffer& frame) {
    // Taken first: frame may be an item, whose bytes the clearing frees.
    JexBuffer bytes;
    bytes.Swap(frame);
    FreeItems();
    type = 0;
    lost_ = false;
    corrupt = 1;
    const int n = bytes.Length();
    if (!bytes.Data() || n <= 0) return;
    lent_.Swap(bytes);
    auto* b = reinterpret_cast<unsigned char*>(lent_.Data());
    type = b[0];
    if (b[0] == kRawMark) {
        Touch(kRawItem).Borrow(lent_.Data() + 1, n - 1);  // the NUL past the frame ends it
        type = kRawType;
        corrupt = lost_ ? 1 : 0;
        return;
    }
    // The groups the record needs come in one piece (the spare ones, too
    // few, are left unused).
    int first = -1;
    if (const int wanted = GroupsToMake(b + 1, n - 1, first); wanted > spareGroups_) {
        spareGroups_ = 0;
        (void)MakeGroup(first, wanted);
    }
    // Each item's bytes are ended by a NUL written over the first byte of
    // the next item's head, once that byte is read.
    int pos = 1;
    int slot = n - pos >= 4 ? b[pos] : 0;
    while (n - pos >= 4) {
        const int length = b[pos + 1] | (b[pos + 2] << 8) | (b[pos + 3] << 16);
        if (length > n - pos - 4) return;  // runs past the input
        const int next = pos + 4 + length;
        const int nextSlot = next < n ? b[next] : 0;
        b[next] = 0;
        Touch(slot).Borrow(lent_.Data() + pos + 4, length);
        pos = next;
        slot = nextSlot;
    }
    corrupt = pos == n && !lost_ ? 0 : 1;
}

bool JexNetMsg::DecodeItems(const unsigned char* b, int n) {
    int pos = 0;
    while (n - pos >= 4) {
        const int slot = b[pos];
        const int length = b[pos + 1] | (b[pos + 2] << 8) | (b[pos + 3] << 16);
        if (length > n - pos - 4) return false;  // runs past the input
        SetItem(slot, b + pos + 4, length);
        pos += 4 + length;
    }
    return pos == n;
}

void JexNetMsg::DecodeTaking(const JexBuffer& lead, JexBuffer& rest) {
    JexBuffer body;
    body.Swap(rest);
    unsigned char head[5] = {};
    const int n = lead.Length();
    if (n == 1 || n == 5) std::memcpy(head, lead.Data(), static_cast<size_t>(n));
    if (n == 1 && head[0] == kRawMark) {
        Clear();
        type = kRawType;
        if (!body.Data()) body.SetLength(0);
        Touch(kRawItem).Swap(body);
        if (lost_ || !::Present(Item(kRawItem))) corrupt = 1;
        return;
    }
    const int length = head[2] | (head[3] << 8) | (head[4] << 16);
    if (n == 5 && head[0] != kRawMark && length <= body.Length()) {
        Clear();
        type = head[0];
        corrupt = DecodeItems(reinterpret_cast<const unsigned char*>(body.Data()) + length,
                              body.Length() - length)
                      ? 0
                      : 1;
        // A later item of the same slot stands, as in Decode.
        JexBuffer& first = Touch(head[1]);
        if (!::Present(first)) {
            body.SetLength(length);
            first.Swap(body);
        }
        if (lost_) corrupt = 1;
        return;
    }
    JexBuffer joined(lead);
    joined += body;
    if (joined.Length() != lead.Length() + body.Length()) {
        // No memory for the joined bytes: nothing of them is decoded.
        Clear();
        lost_ = true;
        corrupt = 1;
        return;
    }
    Decode(joined);
}

bool JexNetMsg::HoldsWireForm() const {
    const int n = lent_.Length();
    if (lost_ || corrupt || !lent_.Data() || n < 1) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(lent_.Data());
    if (b[0] == kRawMark || b[0] != type) return false;
    // Items in slot order, each at the next place of the bytes: the frame
    // had them in that order, each once, and none was given other bytes.
    int pos = 1;
    int count = 0;
    int last = -1;
    for (int w = 0; w < kWords; ++w) {
        for (uint64_t bits = touched_[w]; bits != 0; bits &= bits - 1) {
            const int i = w * 64 + std::countr_zero(bits);
            const JexBuffer* group = groups_[i / kGroupItems];
            const JexBuffer* item = group ? &group[i % kGroupItems] : nullptr;
            if (!item || !item->Data()) continue;
            if (n - pos < 4) return false;
            const int length = b[pos + 1] | (b[pos + 2] << 8) | (b[pos + 3] << 16);
            if (!item->Lent() || item->Data() != lent_.Data() + pos + 4 || item->Length() != length)
                return false;
            if (count++ == 0 && b[pos] != i) return false;  // the one slot byte left as it came
            pos += 4 + length;
            last = i;
        }
    }
    if (pos != n) return false;
    // Encode writes a DATA record of its DATA item alone in the raw form.
    return !(type == kRawType && count == 1 && last == kRawItem);
}

void JexNetMsg::SetItemEnds(bool slots) const {
    auto* b = reinterpret_cast<unsigned char*>(lent_.Data());
    if (!slots) {
        // The heads still say where each item ends.
        const int n = lent_.Length();
        for (int pos = 1; n - pos >= 4;) {
            pos += 4 + (b[pos + 1] | (b[pos + 2] << 8) | (b[pos + 3] << 16));
            if (pos < n) b[pos] = 0;
        }
        return;
    }
    // Each item but the first has its slot byte just before its head.
    for (int w = 0; w < kWords; ++w) {
        for (uint64_t bits = touched_[w]; bits != 0; bits &= bits - 1) {
            const int i = w * 64 + std::countr_zero(bits);
            const JexBuffer* group = groups_[i / kGroupItems];
            const char* data = group ? group[i % kGroupItems].Data() : nullptr;
            if (data && data - 4 > lent_.Data() + 1)
                b[data - 4 - lent_.Data()] = static_cast<unsigned char>(i);
        }
    }
}

void JexNetMsg::Dump(FILE* out) const {
    auto form = [](int c, char* text, size_t size) {
        if (Printable(c, 127))
            std::snprintf(text, size, "(0x%02x or '%c')", c, c);
        else
            std::snprintf(text, size, "(0x%02x)", c);
        return text;
    };
    char text[32];
    std::fprintf(out, "JexNetMsg Type = %d %s\n", type, form(type, text, sizeof text));
    if (corrupt)
        std::fprintf(out, "** This JexNetMsg was constructed from a corrupt JexBuffer **\n");
    for (int i = NextItem(-1); i < kItems; i = NextItem(i)) {
        std::fprintf(out, "Item index %d %s (%d bytes):\n", i, form(i, text, sizeof text),
                     Item(i).Length());
        Item(i).Dump(out);
    }
}

void JexNetMsg::Dump(std::ostream& out) const {
    auto form = [&out](int c) {
        char text[16];
        if (Printable(c, 128))
            std::snprintf(text, sizeof text, " ('%c'", c);
        else
            std::snprintf(text, sizeof text, " (0x%02x", c);
        out << text;
    };
    out << "JexNetMsg Type = " << type;
    form(type);
    out << ")\n";
    if (corrupt) out << "** This JexNetMsg was constructed from a corrupt JexBuffer **\n";
    for (int i = NextItem(-1); i < kItems; i = NextItem(i)) {
        out << "Item index " << i;
        form(i);
        out << ") (" << Item(i).Length() << " bytes):\n";
        Item(i).Print(out);
    }
}
