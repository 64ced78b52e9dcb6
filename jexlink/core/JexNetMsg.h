// Typed net messages of numbered items and their wire encoding.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <iosfwd>

#include "jexlink/core/JexBuffer.h"

// The unit that the library's transports and protocols exchange: a one-byte
// type and up to 256 numbered items, each a JexBuffer. An item is present
// when its buffer has storage, even with length 0.
//
// Wire form: the type byte, then per present item in slot order the slot
// byte, a 24-bit little-endian length and the bytes. A type-68 ('D') message
// whose only item is item 68 travels raw: 'd' followed by the item's bytes.
//
// The message notes every slot handed out for writing, so that walking the
// items visits only those slots: a message of few items costs next to
// nothing to clear, encode, walk or destroy, whatever its 256 slots. The
// slots are kept in groups of 8, each made when one of its slots is first
// handed out for writing, so that a message holds (and a thread's stack
// that holds one keeps) room for the few groups it uses, not for all 256
// slots; an item's place never moves while the message lives. Groups of 8
// rather than 16 halve what a record of a few items holds beside them (a
// DATA record, a handshake record whose items fall in four ranges of
// letters). Groups come from the heap several at a time: a decode takes
// those its record needs in one piece, and a message filled item by item
// takes as many more as it has made so far, so that a record of many
// groups costs a few allocations and holds at most twice the groups it
// uses. An item
// reference kept across Clear or a Decode must be asked for again before
// it is given storage (else the item would be left out of the wire form
// and never freed; debug and sanitizer builds end the process at Encode
// instead).
//
// When no memory can be had for an item, the message keeps that it lost
// one: Encode then refuses it (kNoMemory), a Decode leaves it corrupt, and
// Clear forgets it. Such a failure allocates nothing more on its way out.
class JexNetMsg {
public:
    static constexpr int kItems = 256;
    static constexpr int kRawType = 'D';
    static constexpr int kRawItem = 'D';
    static constexpr int kRawMark = 'd';
    // Items of this size or more cannot be framed in the regular form.
    static constexpr int kItemLimit = 1 << 24;

    JexNetMsg();
    explicit JexNetMsg(int type);
    // Copies every present item; the copy has type 0 and is not corrupt. An
    // item that could not be copied (or that the other lost) is lost.
    JexNetMsg(const JexNetMsg& other);
    ~JexNetMsg();
    // Replaces the items by copies of the other's; type and corrupt flag
    // stay. Lost items as for the copy.
    JexNetMsg& operator=(const JexNetMsg& other);

    // The item of slot index; a negative index is rejected as an index
    // error and yields a scratch buffer that is no item of the message.
    JexBuffer& operator[](int index) {
        return index >= 0 ? Touch(index % kItems) : IndexScratch(index);
    }
    const JexBuffer& operator[](int index) const {
        return index >= 0 ? Item(index % kItems) : IndexEmpty(index);
    }
    // Slot index becomes the bytes of text, present even when it is empty;
    // one that finds no memory is lost, and Encode refuses the message.
    // False when the message has lost an item.
    bool SetText(int index, const char* text);
    // Makes the groups of these slots that are not made yet, together in
    // one piece when none are spare: a record about to be filled item by
    // item costs one allocation for its slots instead of one per few
    // groups. No slot is touched. Negative slots are ignored; one that finds
    // no memory is noted as MakeGroup notes it.
    void MakeRoomFor(const int* slots, int count);
    void MakeRoomFor(std::initializer_list<int> slots) {
        MakeRoomFor(slots.begin(), static_cast<int>(slots.size()));
    }
    // Whether the item of slot index holds at least one byte.
    bool HoldsData(int index) const { return (*this)[index].HoldsData(); }
    // Whether the item of slot index is present, if only with no bytes.
    bool Present(int index) const { return (*this)[index].Data() != nullptr; }
    // The first present item after slot (-1 for the first of all), or kItems
    // when there is none: the walk of the present items in slot order.
    int NextItem(int slot) const;

    int Type() const { return type; }
    // Sets the type (low 8 bits). 'd' cannot be a type: it marks the raw
    // form on the wire. Asking for it is a programming error that aborts.
    void Type(int t);
    // 1 when the message was decoded from bytes that did not parse completely.
    int Corrupt() const { return corrupt; }

    int ItemCount() const;
    // Frees every item; type 0, not corrupt, no item lost.
    void Clear();
    // Exchanges everything with the other message (items, those decoded in
    // place with the bytes they lie in, type, flags) without copying an item.
    void Swap(JexNetMsg& other) noexcept;

    // Results of Encode.
    static constexpr int kEncoded = 0;
    static constexpr int kRefused = -1;
    static constexpr int kNoMemory = -2;

    // Writes the wire form into out; kEncoded. What cannot be framed (an
    // item of kItemLimit bytes or more, or a regular message of type 'd',
    // which would read back as raw) is refused: kRefused, with out left
    // without storage and the refusal reported on standard error. A message
    // that lost an item, or whose wire form finds no memory, gives
    // kNoMemory, out likewise without storage. Callers must not send out
    // after either.
    [[nodiscard]] int Encode(JexBuffer& out) const;
    // The same, written into the caller's `size` bytes at room when the
    // wire form and a NUL fit there: out is then lent those bytes (it holds
    // no storage of its own), which must outlive its use.
    [[nodiscard]] int Encode(JexBuffer& out, char* room, int size) const;
    // The wire form; a buffer without storage when refused.
    JexBuffer Encode() const;
    // Encode of this message with item as the item of slot (present, empty
    // when it has no storage), without copying the item's bytes: head gets
    // the bytes before them and tail those after, so that head, the item
    // and tail are the bytes Encode would write. Refusals as for Encode
    // (head and tail then left without storage).
    [[nodiscard]] int EncodeAround(int slot, const JexBuffer& item, JexBuffer& head,
                                   JexBuffer& tail) const;
    // Replaces the message by the one the bytes encode. Truncated or
    // trailing bytes leave the corrupt flag set and the complete items, and
    // so does an item that found no memory.
    void Decode(const JexBuffer& in);
    void Decode(const void* bytes, int n);
    // Decode of the bytes of frame, taking frame's storage: the items read
    // and write their bytes where they lie in it, with no storage of their
    // own until one grows or is given other bytes (see JexBuffer), so that
    // a record costs one allocation rather than one per item. frame is left
    // without storage; it may be an item of this message.
    void DecodeInPlace(JexBuffer& frame);
    // Decode of the bytes of lead followed by those of rest, where lead is
    // the type byte and the 4-byte head of the first item, or the raw mark
    // alone: that item takes rest's storage (cut to its own bytes, the
    // items after them decoded as usual) instead of a copy. Any other lead,
    // or an item longer than rest, decodes a joined copy. rest is left
    // without storage; either may be an item of this message.
    void DecodeTaking(const JexBuffer& lead, JexBuffer& rest);

    // Whether the message holds, where DecodeInPlace put them, bytes that
    // are its wire form: decoded from a frame in the regular form whose
    // items came in slot order, each once (not the DATA record of one item
    // that Encode writes raw), and whose items all still lie where the
    // decode left them. Such a message is passed on without encoding it.
    bool HoldsWireForm() const;
    // For a message that HoldsWireForm: calls write(bytes) with the bytes
    // the decode took, which are what Encode would write. Meanwhile the
    // bytes of its items are not ended by a NUL: nothing may read them.
    template <class Write>
    auto WriteWireForm(Write write) const {
        SetItemEnds(true);
        const auto result = write(static_cast<const JexBuffer&>(lent_));
        SetItemEnds(false);
        return result;
    }

    void Dump(FILE* out) const;
    void Dump(std::ostream& out) const;

private:
    // Writes over the byte before the head of each item but the first of
    // a message that HoldsWireForm its slot byte (slots) or a NUL.
    void SetItemEnds(bool slots) const;
    static constexpr int kWords = kItems / 64;
    static constexpr int kGroupItems = 8;
    static constexpr int kGroups = kItems / kGroupItems;

    // Slot i of the items, noted as one that may hold storage.
    JexBuffer& Touch(int i) {
        touched_[i >> 6] |= uint64_t{1} << (i & 63);
        JexBuffer* group = groups_[i / kGroupItems];
        return group ? group[i % kGroupItems] : MakeGroup(i);
    }
    // Slot i as it stands: an empty buffer that belongs to no message when
    // its group was never made.
    const JexBuffer& Item(int i) const {
        const JexBuffer* group = groups_[i / kGroupItems];
        return group ? group[i % kGroupItems] : Empty();
    }
    static const JexBuffer& Empty();
    // Makes the group of slot i and returns the slot; when no memory can be
    // had, the message notes the loss and (after a report) hands out its
    // spill buffer, which is no item. A group comes from the spare ones
    // when there are any, else from a new piece of max(wanted, groups made
    // so far, 1) groups, the rest of which become the spare ones.
    JexBuffer& MakeGroup(int i, int wanted = 0);
    // The groups not yet made that the items of the n encoded bytes at b
    // (after the type byte) fall in, as far as they parse; first becomes
    // the slot of the first item in one of them (-1 without any).
    int GroupsToMake(const unsigned char* b, int n, int& first) const;
    // Whether b is one of this message's items.
    bool Owns(const JexBuffer* b) const;
    // The next slot after slot that may hold storage, or kItems.
    int NextTouched(int slot) const;
    // Calls visit(slot) for every slot noted, in slot order: a walk of the
    // noted bits, one step an item.
    template <class Visit>
    void ForEachNoted(Visit visit) const {
        for (int w = 0; w < kWords; ++w)
            for (uint64_t bits = touched_[w]; bits != 0; bits &= bits - 1)
                visit(w * 64 + std::countr_zero(bits));
    }
    // Whether every item with storage has its slot noted (the contract of
    // the item references); checked by debug and sanitizer builds only.
    bool EveryItemNoted() const;
    // Frees every item; the noted slots are forgotten (the groups stay).
    void FreeItems();
    // The spill buffer, emptied, for a rejected index, after reporting it.
    JexBuffer& IndexScratch(int index);
    // An empty buffer for a rejected index, after reporting it.
    static const JexBuffer& IndexEmpty(int index);
    // Reports the refusal of a message that lost an item: kNoMemory.
    static int ReportLost();
    // Slot i becomes a copy of item (absent when item is); a copy that
    // finds no memory is lost.
    void CopyItem(int i, const JexBuffer& item);
    // Slot i becomes the n bytes (present even when n is 0), or is lost.
    void SetItem(int i, const unsigned char* bytes, int n);
    // Decodes into this message, which holds no items.
    void DecodeInto(const void* bytes, int n);
    // Decodes the items of n bytes (no type byte) into this message; true
    // when they parse completely.
    bool DecodeItems(const unsigned char* b, int n);

    int corrupt = 0;
    int type = 0;
    // An item found no memory since the last clearing (see MakeGroup).
    bool lost_ = false;
    // What a write to a lost item or a rejected index goes to: the
    // message's own, so that such a failure allocates nothing new.
    JexBuffer spill_;
    // The bytes DecodeInPlace decoded, which its items hold stretches of
    // (each followed by a NUL written over the head of the next item);
    // freed with the items.
    JexBuffer lent_;
    // Bit i set: slot i was handed out for writing since the last clearing,
    // so it may hold storage. Every item with storage has its bit set.
    uint64_t touched_[kWords] = {};
    // The groups of kGroupItems slots, null until one of their slots is
    // handed out for writing.
    JexBuffer* groups_[kGroups] = {};
    // Bit g set: groups_[g] is the first group of a piece from the heap
    // (the one freed); a piece's first group is handed out as it is made.
    uint32_t pieceStarts_ = 0;
    // Groups made (handed out), and those of the last piece not yet.
    int groupsMade_ = 0;
    int spareGroups_ = 0;
    JexBuffer* spare_ = nullptr;
};
