// The LZW encoder's codes, written plainly: one open-addressed table in the
// wire's layout from the first byte on, each slot holding its whole string,
// no shortcuts. Slow and small, it is what the tests and the fuzz target
// hold the real encoder's codes against.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace tavro::testing {

class LzwPlainEncoder {
public:
    // The codes of one message; the dictionary carries over to the next.
    std::vector<unsigned char> Encode(const std::vector<unsigned char>& in) {
        std::vector<unsigned char> out;
        if (in.empty()) return out;
        Bits bits{&out};
        int prefix = in[0];
        for (size_t i = 1; i < in.size(); ++i) {
            const int c = in[i];
            bool found = false;
            const int slot = Find(c, prefix, &found);
            if (found) {
                prefix = table_[static_cast<size_t>(slot)].code;
                continue;
            }
            Emit(bits, prefix);
            if (nextCode_ < kCodeLimit) {
                Add(slot, c, prefix);
            } else if (const uint64_t consumed = bytesIn_ + i + 1; consumed >= nextCheck_) {
                // The dictionary is full: every 10000 bytes, a dropped
                // ratio empties it in-band.
                nextCheck_ = consumed + 10000;
                float ratio =
                    static_cast<float>(consumed) / static_cast<float>(bytesOut_ + bits.total / 8);
                if (ratio < ratio_) {
                    Emit(bits, kResetCode);
                    std::fill(table_.begin(), table_.end(), Slot{});
                    written_.clear();
                    zeroSlot_ = -1;
                    nextCode_ = kResetCode + 1;
                    width_ = 9;
                    ratio = 0;
                }
                ratio_ = ratio;
            }
            prefix = c;
        }
        Emit(bits, prefix);
        if (bits.count > 0) out.push_back(static_cast<unsigned char>(bits.pending));
        bytesIn_ += in.size();
        bytesOut_ += out.size();
        ratio_ = static_cast<float>(bytesIn_) / static_cast<float>(bytesOut_);
        return out;
    }

    // Back to a fresh encoder, emptying only the slots written since the
    // table was last emptied: one encoder serves many streams in turn
    // without clearing its whole table for each.
    void Reset() {
        for (const int slot : written_) table_[static_cast<size_t>(slot)] = Slot{};
        written_.clear();
        zeroSlot_ = -1;
        nextCode_ = kResetCode + 1;
        width_ = 9;
        bytesIn_ = 0;
        bytesOut_ = 0;
        nextCheck_ = 10000;
        ratio_ = 0;
    }

private:
    static constexpr int kSlots = 1 << 17;
    static constexpr int kResetCode = 256;
    static constexpr int kCodeLimit = 0xFFFF;

    struct Slot {
        int code;  // 0: empty (codes start past the reset code)
        int prefix;
        int c;
    };
    // Codes packed least significant bit first.
    struct Bits {
        std::vector<unsigned char>* out;
        uint32_t pending = 0;
        int count = 0;
        uint64_t total = 0;
    };

    // The probe step of byte c: every eighth prime from 1013 on, the odd
    // ones in that list negative.
    static int Step(int c) {
        static const std::array<int, 256> steps = [] {
            std::array<int, 256> s{};
            std::vector<bool> composite(24000);
            int primes = 0;
            int filled = 0;
            for (int n = 2; filled < 256; ++n) {
                if (composite[static_cast<size_t>(n)]) continue;
                for (int m = 2 * n; m < 24000; m += n) composite[static_cast<size_t>(m)] = true;
                if (n >= 1013 && primes++ % 8 == 0) {
                    s[static_cast<size_t>(filled)] = filled % 2 == 0 ? n : -n;
                    ++filled;
                }
            }
            return s;
        }();
        return steps[static_cast<size_t>(c)];
    }

    // The slot of the string of prefix and c, or where its look-up ended:
    // an empty slot, or that of byte 0 after byte 0, which any other
    // string's look-up treats as empty.
    int Find(int c, int prefix, bool* found) const {
        int h = c << 9 ^ prefix;
        for (;;) {
            const Slot& s = table_[static_cast<size_t>(h)];
            if (s.code != 0 && s.prefix == prefix && s.c == c) {
                *found = true;
                return h;
            }
            if (s.code == 0 || h == zeroSlot_) return h;
            h = (h + Step(c)) & (kSlots - 1);
        }
    }

    void Add(int slot, int c, int prefix) {
        if (c == 0 && prefix == 0) {
            zeroSlot_ = slot;
        } else if (slot == zeroSlot_) {
            zeroSlot_ = -1;
        }
        table_[static_cast<size_t>(slot)] = Slot{nextCode_++, prefix, c};
        written_.push_back(slot);
    }

    void Emit(Bits& bits, int code) {
        for (int b = 0; b < width_; ++b) {
            bits.pending |= static_cast<uint32_t>(code >> b & 1) << bits.count;
            if (++bits.count == 8) {
                bits.out->push_back(static_cast<unsigned char>(bits.pending));
                bits.pending = 0;
                bits.count = 0;
            }
        }
        bits.total += static_cast<uint64_t>(width_);
        // One bit more once the next code no longer fits.
        if (nextCode_ > (1 << width_) - 1 && width_ < 16) ++width_;
    }

    std::vector<Slot> table_ = std::vector<Slot>(kSlots);  // zeroed: all empty
    std::vector<int> written_;                             // slots filled since emptied
    int zeroSlot_ = -1;
    int nextCode_ = kResetCode + 1;
    int width_ = 9;
    uint64_t bytesIn_ = 0;
    uint64_t bytesOut_ = 0;
    uint64_t nextCheck_ = 10000;
    float ratio_ = 0;
};

}  // namespace tavro::testing
