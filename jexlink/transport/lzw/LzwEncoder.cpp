// The compressing side of LZW coding: a connection's messages coded as one continuous stream.
//
// Why the tables are laid out as they are. The codes must stay exactly the
// ones this encoder has always sent, and the step from byte to byte is the
// whole cost of coding.
//
// Where an entry lies in the dictionary's hash table changes the codes in
// one case only: a look-up that reaches the slot of the string of byte 0
// after byte 0 stops there as on an empty slot, and the new entry takes
// that slot. Once that string is made (two zero bytes in a row), every
// entry must lie where the encoder has always put it: the wire's table,
// whose home slot is the byte above the prefix, whose probe step is the
// byte's own, and whose slots tell their string by a tag of byte and probe
// number, so that a look-up reads one word per slot. Until then where an
// entry lies changes no code, and the spread table serves instead: its
// home slot is a hash of the string's bytes read from the input, so each
// look-up's address is known before the one before it ends, and a string
// found past its home slot moves there, so that the strings in use are
// found at the first read. At the switch the entries are entered into the
// wire's table in code order, which puts each where the wire's table would
// have had it from the start.
//
// A long repeated string still costs a look-up per byte; a shortcut per
// code, in pages so that its memory follows the codes in use, matches it
// 16 bytes at a time. The tables come zeroed from calloc, so pages never
// touched cost nothing; an ended encoder zeroes only the slots it wrote
// and leaves its tables to the next connection's.
#include "jexlink/transport/lzw/LzwEncoder.h"

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace {

// Secondary probe steps of the encoder's hash, one per byte value: odd (so
// a probe sequence visits every slot of the power-of-two table) and of
// alternating sign. Every eighth prime from 1013 on.
constexpr std::array<int, 256> MakeProbeSteps() {
    constexpr int kLimit = 24000;
    std::array<bool, kLimit> composite{};
    std::array<int, 256> steps{};
    int primeCount = 0;
    int filled = 0;
    for (int n = 2; n < kLimit && filled < 256; ++n) {
        if (composite[static_cast<size_t>(n)]) continue;
        for (int m = 2 * n; m < kLimit; m += n) composite[static_cast<size_t>(m)] = true;
        if (n < 1013) continue;
        if (primeCount++ % 8 != 0) continue;
        steps[static_cast<size_t>(filled)] = filled % 2 == 0 ? n : -n;
        ++filled;
    }
    return steps;
}

constexpr std::array<int, 256> kProbeStep = MakeProbeSteps();
static_assert(kProbeStep[0] == 1013 && kProbeStep[1] == -1061 && kProbeStep[2] == 1109 &&
              kProbeStep[3] == -1181 && kProbeStep[4] == 1231 && kProbeStep[255] != 0);

// The wire's table: the home slot of a string with last byte c names its
// prefix (the byte in the bits above the prefix's lowest nine), and its
// look-up steps by the byte's own kProbeStep.
inline int WireHome(int c, int prefix) { return c << 9 ^ prefix; }

// The spread table: the hash of a string, taken byte by byte from its
// first, whose top kSpreadBits bits are its home slot. A look-up then steps
// to the next slot.
constexpr int kSpreadBits = 17;
constexpr uint32_t SpreadHash(uint32_t hash, int c) {
    return (hash + static_cast<uint32_t>(c) + 0x100u) * 0x9E3779B1u;
}
// The low half of a spread slot: the string's prefix and last byte, and a
// bit that an empty slot does not have.
constexpr uint32_t SpreadKey(int prefix, int c) {
    return 1u << 24 | static_cast<uint32_t>(prefix) << 8 | static_cast<uint32_t>(c);
}

inline uint64_t Load64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Empties a table of `size` slots: the `count` slots listed in written, or
// (without a list) all of them.
template <typename Slot>
void EmptySlots(Slot* slots, size_t size, const uint32_t* written, size_t count) {
    if (!written) {
        std::memset(slots, 0, sizeof(Slot) * size);
        return;
    }
    for (size_t k = 0; k < count; ++k) slots[written[k]] = 0;
}

}  // namespace

LzwEncoder::LzwEncoder() = default;

LzwEncoder::~LzwEncoder() {
    if (!hash_) return;
    ZeroWrittenSlots();
    LzwSparePool<Tables>::Of().Give(Tables{std::move(hash_), std::move(spread_)});
}

void LzwEncoder::ZeroWrittenSlots() {
    // With more slots written than were listed, the whole table is emptied.
    const uint32_t* listed = writtenCount_ <= kTrackedSlots ? written_.get() : nullptr;
    if (wire_) {
        EmptySlots(hash_.get(), kHashSlots, listed, writtenCount_);
    } else {
        EmptySlots(spread_.get(), kHashSlots, listed, writtenCount_);
    }
    writtenCount_ = 0;
}

void LzwEncoder::Track(int slot) {
    if (writtenCount_ < kTrackedSlots && written_)
        written_[writtenCount_] = static_cast<uint32_t>(slot);
    ++writtenCount_;
}

void LzwEncoder::ClearHash() {
    ZeroWrittenSlots();
    zeroSlot_ = -1;
    wire_ = false;
    // Every shortcut of the old dictionary is void.
    if (++generation_ == 0) {
        jumps_.Clear();
        generation_ = 1;
    }
}

bool LzwEncoder::Encode(const unsigned char* in, int n, JexBuffer& out) {
    if (n <= 0) {
        out.SetLength(0);
        return true;
    }
    // Every input byte gives at most one code of at most 16 bits, plus the
    // final flush and one reset code: 2n + 2 bytes always suffice (and 8
    // more for the writer's whole words).
    const int64_t room = 2 * static_cast<int64_t>(n) + 2;
    if (room > INT_MAX - 64) {
        out.Free();
        return false;
    }
    out.SetLength(0);
    if (!out.SetLengthForOverwrite(static_cast<int>(room) + 8)) return false;
    if (!hash_ && !MakeTables()) {
        out.Free();
        return false;
    }
    LzwBitWriter writer(reinterpret_cast<unsigned char*>(out.Data()));
    CodeMessage(in, n, writer);
    writer.Flush();

    const int length = static_cast<int>((writer.Total() + 7) / 8);
    out.SetLength(length);
    bytesIn_ += static_cast<uint64_t>(n);
    bytesOut_ += static_cast<uint64_t>(length);
    ratio_ = static_cast<float>(bytesIn_) / static_cast<float>(bytesOut_);
    return true;
}

bool LzwEncoder::MakeTables() {
    static_assert(kHashSlots == 1 << kSpreadBits && sizeof(Jump) == 24);
    // The tables (1.75 MiB) and the shortcuts (up to 1.5 MiB) are made for
    // the first message coded, so a connection that never sends data does
    // not pay for them; pages never touched cost nothing (the wire's slots
    // are touched only by data with a zero pair).
    if (!written_) written_.reset(new (std::nothrow) uint32_t[kTrackedSlots]);
    writtenCount_ = 0;
    wire_ = false;
    if (Tables spare; LzwSparePool<Tables>::Of().Take(spare)) {
        hash_ = std::move(spare.wire);
        spread_ = std::move(spare.spread);
        return true;
    }
    hash_.reset(static_cast<uint32_t*>(std::calloc(kHashSlots + kCodes, sizeof(uint32_t))));
    spread_.reset(static_cast<uint64_t*>(std::calloc(kHashSlots, sizeof(uint64_t))));
    if (hash_ && spread_) return true;
    hash_.reset();
    spread_.reset();
    return false;
}

inline void LzwEncoder::Emit(LzwBitWriter& writer, int code) {
    writer.Put(code, state_.width);
    state_.Widen();
}

void LzwEncoder::CodeMessage(const unsigned char* in, int n, LzwBitWriter& out) {
    // The walk's state lives in locals: the step from byte to byte is the
    // whole cost of coding.
    LzwBitWriter writer = out;
    int prefix = in[0];                     // the code of the string matched so far
    uint32_t hash = SpreadHash(0, prefix);  // and the hash of its bytes
    // Shortcuts are looked for while strings are long: within a string of a
    // whole stretch or more, and at the start of the one after.
    int stretch = prefix;  // where the current stretch of kJumpBytes bytes began
    int steps = 0;         // the bytes walked since
    bool longStrings = true;
    bool longString = false;
    int i = 1;
    while (i < n) {
        if (steps == 0 && longStrings && n - i >= kJumpBytes) {
            const Reach reach = FollowJumps(in, n, i, prefix, hash);
            if (reach.at != i) {
                i = reach.at;
                prefix = stretch = reach.code;
                hash = reach.hash;
                longString = true;
                if (i >= n) break;
            }
        }
        // The walk pauses where a stretch is complete, to keep its shortcut.
        const int stop = n - i > kJumpBytes - steps ? i + kJumpBytes - steps : n;
        const int start = i;
        const Probe probe =
            wire_ ? WalkWire(in, &i, stop, &prefix) : WalkSpread(in, &i, stop, &prefix, &hash);
        if (probe.found) {
            steps += i - start;
            if (steps == kJumpBytes) {
                KeepJump(in, i, stretch, prefix, hash);
                steps = 0;
                stretch = prefix;
                longString = longStrings = true;
            }
            continue;
        }
        Emit(writer, prefix);
        const int c = in[i - 1];
        const int last = prefix;
        prefix = stretch = c;
        hash = SpreadHash(0, c);
        steps = 0;
        longStrings = longString;
        longString = false;
        if (state_.nextCode < LzwCodeWidth::kCodeLimit) {
            AddEntry(c, last, probe);
            continue;
        }
        // The dictionary is full. The check counts this call's input and
        // output so far.
        const uint64_t consumed = bytesIn_ + static_cast<uint64_t>(i);
        if (consumed >= nextCheck_ && RatioDropped(consumed, writer.Total())) {
            Emit(writer, LzwCodeWidth::kResetCode);
            ClearHash();
            state_.Restart(LzwCodeWidth::kFirstCode);
        }
    }
    Emit(writer, prefix);
    out = writer;
}

[[gnu::always_inline]] inline LzwEncoder::Probe LzwEncoder::WalkWire(const unsigned char* in,
                                                                     int* at, int stop,
                                                                     int* prefix) const {
    int i = *at;
    int code = *prefix;
    Probe probe;
    do {
        probe = Find(in[i++], code);
        if (!probe.found) break;
        code = probe.code;
    } while (i != stop);
    *at = i;
    *prefix = code;
    return probe;
}

[[gnu::always_inline]] inline LzwEncoder::Probe LzwEncoder::WalkSpread(const unsigned char* in,
                                                                       int* at, int stop,
                                                                       int* prefix,
                                                                       uint32_t* hash) {
    // Each look-up's slot comes from the input alone, so the next one is
    // read while this one's string is still being compared.
    uint64_t* slots = spread_.get();
    int i = *at;
    int code = *prefix;
    uint32_t h = *hash;
    Probe probe;
    do {
        const int c = in[i++];
        h = SpreadHash(h, c);
        const uint32_t key = SpreadKey(code, c);
        const int home = static_cast<int>(h >> (32 - kSpreadBits));
        int s = home;
        uint64_t slot = slots[s];
        if (static_cast<uint32_t>(slot) != key && slot != 0) {
            for (;;) {
                s = (s + 1) & (kHashSlots - 1);
                slot = slots[s];
                if (static_cast<uint32_t>(slot) == key || slot == 0) break;
            }
            if (slot != 0) {
                // Found past its home: the string takes its home slot, so
                // that the strings in use are found at the first read. The
                // entry there moves here and is still found, for no slot
                // between the two is empty and slots never empty again
                // until the dictionary does.
                slots[s] = slots[home];
                slots[home] = slot;
                s = home;
            }
        }
        probe = Probe{s, 0, static_cast<int>(slot >> 32), slot != 0};
        if (!probe.found) break;
        code = probe.code;
    } while (i != stop);
    *at = i;
    *prefix = code;
    *hash = h;
    return probe;
}

LzwEncoder::Reach LzwEncoder::FollowJumps(const unsigned char* in, int n, int at, int code,
                                          uint32_t hash) const {
    while (n - at >= kJumpBytes) {
        const Jump* jump = jumps_.Find(code);
        if (!jump || jump->generation != generation_ || Load64(in + at) != jump->bytes[0] ||
            Load64(in + at + 8) != jump->bytes[1])
            break;
        code = jump->to;
        hash = jump->hash;
        at += kJumpBytes;
    }
    return {at, code, hash};
}

inline LzwEncoder::Probe LzwEncoder::Find(int c, int prefix) const {
    const uint32_t* slots = hash_.get();
    const int step = kProbeStep[static_cast<size_t>(c)];
    int h = WireHome(c, prefix);
    uint32_t tag = 1u << 8 | static_cast<uint32_t>(c);
    for (;;) {
        const uint32_t slot = slots[h];
        // A slot at farProbe_ steps or more is told by its code's string.
        if ((slot >> 16) == tag &&
            ((tag >> 8) < farProbe_ ||
             (slots[kHashSlots + (slot & 0xFFFF)] >> 8) == static_cast<uint32_t>(prefix)))
            return {h, tag, static_cast<int>(slot & 0xFFFF), true};
        if (slot == 0 || h == zeroSlot_) return {h, tag, 0, false};
        h = (h + step) & (kHashSlots - 1);
        if ((tag >> 8) < farProbe_) tag += 1u << 8;
    }
}

void LzwEncoder::KeepJump(const unsigned char* in, int at, int from, int to, uint32_t hash) {
    // A whole stretch walked: the code it began at leads here through the
    // bytes just read. (Without memory for it, a shortcut is simply not
    // kept.)
    if (Jump* jump = jumps_.Make(from)) {
        jump->bytes[0] = Load64(in + at - kJumpBytes);
        jump->bytes[1] = Load64(in + at - 8);
        jump->hash = hash;
        jump->to = static_cast<uint16_t>(to);
        jump->generation = generation_;
    }
}

void LzwEncoder::AddEntry(int c, int prefix, Probe probe) {
    if (c == 0 && prefix == 0) {
        // From here on the wire depends on where the entries lie.
        if (!wire_) {
            UseWireLayout();
            probe = Find(c, prefix);
        }
        zeroSlot_ = probe.slot;
    } else if (wire_ && probe.slot == zeroSlot_) {
        // Taking the place of the string of byte 0 after byte 0 drops that
        // entry, and with it every path from byte 0 through it.
        if (Jump* jump = jumps_.Find(0)) jump->generation = 0;
        zeroSlot_ = -1;
    }
    const int code = state_.nextCode++;
    hash_[kHashSlots + static_cast<size_t>(code)] =
        static_cast<uint32_t>(prefix) << 8 | static_cast<uint32_t>(c);
    if (!wire_) {
        Track(probe.slot);
        spread_[static_cast<size_t>(probe.slot)] =
            static_cast<uint64_t>(code) << 32 | SpreadKey(prefix, c);
        return;
    }
    uint32_t& slot = hash_[static_cast<size_t>(probe.slot)];
    if (slot == 0) Track(probe.slot);
    slot = probe.tag << 16 | static_cast<uint32_t>(code);
}

void LzwEncoder::UseWireLayout() {
    // Made one after the other into the empty wire's table, the entries lie
    // where they would had it held from the start: each takes the first
    // empty slot of its look-up, and none has been taken by another since.
    ZeroWrittenSlots();
    wire_ = true;
    for (int code = LzwCodeWidth::kFirstCode; code < state_.nextCode; ++code) {
        const uint32_t string = hash_[kHashSlots + static_cast<size_t>(code)];
        const Probe probe = Find(static_cast<int>(string & 0xFF), static_cast<int>(string >> 8));
        hash_[static_cast<size_t>(probe.slot)] = probe.tag << 16 | static_cast<uint32_t>(code);
        Track(probe.slot);
    }
}

bool LzwEncoder::RatioDropped(uint64_t consumed, uint64_t bitsOut) {
    nextCheck_ = consumed + kCheckInterval;
    const float ratio = static_cast<float>(consumed) / static_cast<float>(bytesOut_ + bitsOut / 8);
    const bool dropped = ratio < ratio_;
    ratio_ = dropped ? 0 : ratio;
    return dropped;
}
