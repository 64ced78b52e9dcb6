// Bit I/O of the LZW stream: the code widths both sides follow, and codes packed and read least
// significant bit first.
#pragma once

#include <cstdint>

// Code widths and the dictionary's code range, the same on both sides of a
// connection. Codes 0..255 are the single bytes, 256 resets the dictionary,
// 257 is the first dictionary code, and no code reaches 0xFFFF.
struct LzwCodeWidth {
    static constexpr int kMinWidth = 9;
    static constexpr int kMaxWidth = 16;
    static constexpr int kResetCode = 256;
    static constexpr int kFirstCode = 257;
    static constexpr int kCodeLimit = 0xFFFF;

    int width = kMinWidth;
    int maxCode = (1 << kMinWidth) - 1;
    int nextCode = kFirstCode;

    // One more bit once the next code no longer fits the current width.
    void Widen() {
        if (nextCode <= maxCode || width >= kMaxWidth) return;
        ++width;
        maxCode = (1 << width) - 1;
    }
    void Restart(int firstCode) {
        width = kMinWidth;
        maxCode = (1 << kMinWidth) - 1;
        nextCode = firstCode;
    }
};

// Packs codes least significant bit first, four bytes at a time. The
// output must have room for 8 bytes past the last code's bytes.
class LzwBitWriter {
public:
    explicit LzwBitWriter(unsigned char* out) : out_(out) {}
    void Put(int code, int width) {
        bits_ |= static_cast<uint64_t>(code) << count_;
        count_ += width;
        // The low word is stored every time, and kept once it is whole.
        Store32(static_cast<uint32_t>(bits_));
        const int whole = count_ >> 5;
        out_ += 4 * whole;
        bits_ >>= 32 * whole;
        count_ -= 32 * whole;
        total_ += static_cast<uint64_t>(width);
    }
    // The bits written so far.
    uint64_t Total() const { return total_; }
    // Writes the last bits, padded with zero bits to a whole byte.
    void Flush() {
        for (int k = 0; k < count_; k += 8) *out_++ = static_cast<unsigned char>(bits_ >> k);
    }

private:
    void Store32(uint32_t v) {
        out_[0] = static_cast<unsigned char>(v);
        out_[1] = static_cast<unsigned char>(v >> 8);
        out_[2] = static_cast<unsigned char>(v >> 16);
        out_[3] = static_cast<unsigned char>(v >> 24);
    }
    unsigned char* out_;
    uint64_t bits_ = 0;
    int count_ = 0;
    uint64_t total_ = 0;
};

// Reads the code of `width` bits at bit position p of the n bytes at in;
// bits past the end read as 0.
inline int LzwReadCode(const unsigned char* in, int64_t n, int64_t p, int width) {
    const int64_t byte = p >> 3;
    uint32_t bits = 0;
    if (byte + 3 <= n) {
        bits = static_cast<uint32_t>(in[byte]) | static_cast<uint32_t>(in[byte + 1]) << 8 |
               static_cast<uint32_t>(in[byte + 2]) << 16;
    } else {
        for (int64_t k = 0; k < 3 && byte + k < n; ++k)
            bits |= static_cast<uint32_t>(in[byte + k]) << (8 * k);
    }
    return static_cast<int>((bits >> (p & 7)) & ((1u << width) - 1));
}
