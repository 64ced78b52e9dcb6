// The compressing side of LZW coding: a connection's messages coded as one continuous stream.
#pragma once

#include <cstdint>
#include <memory>

#include "jexlink/core/JexBuffer.h"
#include "jexlink/transport/lzw/LzwBitIO.h"
#include "jexlink/transport/lzw/LzwTables.h"

// The compressing side. Every call codes one message into its own run of
// codes (the last code is flushed, the last byte padded with zero bits),
// while the dictionary carries over from message to message. When the
// dictionary is full, the ratio is checked every 10000 input bytes; a ratio
// that has dropped since the last check resets the dictionary in-band. The
// dictionary's tables are made by the first call that codes a byte.
class LzwEncoder {
public:
    LzwEncoder();
    ~LzwEncoder();
    LzwEncoder(const LzwEncoder&) = delete;
    LzwEncoder& operator=(const LzwEncoder&) = delete;

    // out becomes the codes of the n bytes at in (which must not lie in
    // out). False when out cannot hold them (it is then left empty).
    bool Encode(const unsigned char* in, int n, JexBuffer& out);

    // Totals over the encoder's life, and the ratio that the next check
    // compares with (total in / total out after each call).
    uint64_t BytesIn() const { return bytesIn_; }
    uint64_t BytesOut() const { return bytesOut_; }
    float Ratio() const { return ratio_; }
    const LzwCodeWidth& CodeWidth() const { return state_; }

    // For tests, before the first message: the probe number from which a
    // slot of the wire's table keeps its prefix apart (1 to 255). Entries
    // are found, and coded, the same whatever it is; a low one sends every
    // entry that way.
    void SetFarProbe(uint32_t probe) { farProbe_ = probe < 1 ? 1 : probe > 255 ? 255 : probe; }

private:
    static constexpr int kHashSlots = 0x20000;
    static constexpr int kCodes = LzwCodeWidth::kCodeLimit + 1;
    static constexpr int kCheckInterval = 10000;
    static constexpr int kJumpBytes = 16;

    // A shortcut over the dictionary: the code reached from one code through
    // the kJumpBytes bytes that last followed it, and (while the spread
    // table holds) the hash of that code's string. Dictionary entries are
    // only ever added until a reset, so a path once walked stays valid; an
    // entry counts only when its generation is the encoder's.
    struct Jump {
        uint64_t bytes[2];
        uint32_t hash;
        uint16_t generation;
        uint16_t to;
    };

    // Where the look-up of a string (a prefix code and one more byte)
    // ended: the slot, and whether the string is in the dictionary (with
    // its code).
    struct Probe {
        int slot;
        uint32_t tag;  // in the wire's table: the slot's upper half for the string
        int code;
        bool found;
    };

    // Where a walk over shortcuts got to: the input position, the code and
    // the hash of its string.
    struct Reach {
        int at;
        int code;
        uint32_t hash;
    };

    // The tables of an ended encoder, kept for the next one.
    struct Tables {
        LzwTable<uint32_t> wire;
        LzwTable<uint64_t> spread;
    };

    // Makes the dictionary's tables for the first message; false without memory.
    bool MakeTables();
    // Codes the n > 0 bytes at in into writer.
    void CodeMessage(const unsigned char* in, int n, LzwBitWriter& writer);
    // Writes one code at the current width, then widens if need be.
    void Emit(LzwBitWriter& writer, int code);
    // Walks from *prefix over the bytes from in[*at] while the strings are
    // in the dictionary, up to stop. *prefix and *at follow the walk; the
    // probe is that of the last byte read. The spread table's walk also
    // carries the hash of the string.
    Probe WalkWire(const unsigned char* in, int* at, int stop, int* prefix) const;
    Probe WalkSpread(const unsigned char* in, int* at, int stop, int* prefix, uint32_t* hash);
    // Follows the shortcuts from code (whose string's hash is hash) over the
    // bytes from in[at].
    Reach FollowJumps(const unsigned char* in, int n, int at, int code, uint32_t hash) const;
    // Looks the string of prefix and byte c up in the wire's table.
    Probe Find(int c, int prefix) const;
    // Keeps the shortcut from code `from` through the kJumpBytes bytes
    // before in[at] to code `to`, whose string's hash is hash.
    void KeepJump(const unsigned char* in, int at, int from, int to, uint32_t hash);
    // Enters the string of prefix and byte c as the next code, in the
    // empty (or passed-over) slot where its look-up ended.
    void AddEntry(int c, int prefix, Probe probe);
    // Notes a slot written since the dictionary was last empty.
    void Track(int slot);
    // Moves every entry into the wire's table.
    void UseWireLayout();
    // With the dictionary full, every kCheckInterval bytes: whether the
    // ratio so far (with bitsOut of this call's codes) has dropped since
    // the last check, so that the dictionary must be reset.
    bool RatioDropped(uint64_t consumed, uint64_t bitsOut);
    void ClearHash();
    // Zeroes the slots written since the dictionary was last empty.
    void ZeroWrittenSlots();

    LzwCodeWidth state_;
    uint64_t nextCheck_ = kCheckInterval;
    uint64_t bytesIn_ = 0;
    uint64_t bytesOut_ = 0;
    float ratio_ = 0;
    // The dictionary lies in one of two open-addressed tables. Which one
    // holds changes no code as long as the string of byte 0 after byte 0
    // has not been made, for every entry is then found; from when it is
    // made until the dictionary is emptied, the wire's table holds.
    //
    // The wire's table (512 KiB) has 32-bit slots: a string's code in the
    // low 16 bits and above them its last byte and its probe number (the
    // number of steps from its home slot, plus one, at most farProbe_), so
    // that an empty slot is 0. The home slot names the prefix for a given
    // byte and the step depends on the byte alone: byte and probe number
    // name the prefix, and equal tags mean equal strings. After the
    // kHashSlots slots come the strings of the codes (256 KiB), one word
    // each (prefix << 8 | byte), written as entries are made and read only
    // for codes of the current dictionary.
    LzwTable<uint32_t> hash_;
    // The spread table (1 MiB) has 64-bit slots: a string's prefix and
    // last byte in the low half (never 0), its code in the high half. Its
    // home slot comes from a hash of the string's bytes, which the walk
    // reads from the input: a look-up does not wait for the one before it.
    // A string found past its home slot changes places with the entry
    // there.
    LzwTable<uint64_t> spread_;
    // Whether the wire's table holds the dictionary.
    bool wire_ = false;
    // A slot of the wire's table at farProbe_ steps or more names no single
    // prefix: its code's string tells it (almost never needed at 255: the
    // table is at most half full).
    uint32_t farProbe_ = 255;
    // The slot of the string of byte 0 after byte 0, or -1. Any other
    // string's look-up ends there as on an empty slot and may take its place
    // (how the encoder has always coded; the wire depends on it).
    int zeroSlot_ = -1;
    // The slots written since the dictionary was last empty, while they are
    // few (a short connection's): zeroing them alone empties the table, so
    // an ended encoder's table serves the next one without a memset.
    static constexpr size_t kTrackedSlots = 4096;
    std::unique_ptr<uint32_t[]> written_;
    size_t writtenCount_ = 0;  // beyond kTrackedSlots: the whole table must be zeroed
    // One shortcut per code, so that long strings are matched kJumpBytes
    // bytes at a time instead of one look-up per byte.
    LzwPages<Jump> jumps_;
    uint16_t generation_ = 1;
};
