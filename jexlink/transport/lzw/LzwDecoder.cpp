// The expanding side of LZW coding: a connection's messages decoded as one continuous stream.
#include "jexlink/transport/lzw/LzwDecoder.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

// Writes a long string: its pieces of 16 from the end, down to the short
// string they all start with; returns its first byte. Kept out of the
// decoding loop, which it would only crowd.
[[gnu::noinline]] unsigned char LzwDecoder::WriteLongString(const LzwPages<String>& strings,
                                                            const uint16_t* prefix,
                                                            const unsigned char* suffix, int code,
                                                            uint32_t length, unsigned char* at) {
    uint32_t start = (length - 1) & ~15u;
    std::memcpy(at + start, strings[code].tail, 16);
    code = strings[code].anchor;
    while (start > kShortString) {
        start -= 16;
        std::memcpy(at + start, strings[code].tail, 16);
        code = strings[code].anchor;
    }
    for (uint32_t k = start - 1; k > 0; --k) {
        at[k] = suffix[code];
        code = prefix[code];
    }
    at[0] = static_cast<unsigned char>(code);
    return static_cast<unsigned char>(code);
}

LzwDecoder::LzwDecoder(int outputLimit)
    : outputLimit_(outputLimit > 0 ? outputLimit : kDefaultOutputLimit) {}

LzwDecoder::~LzwDecoder() {
    if (!stack_ || !prefix_ || !suffix_) return;
    // Back to their first state: entries from the reset code on are zero
    // (the single bytes' are never written).
    if (highestEntry_ >= LzwCodeWidth::kResetCode) {
        const size_t from = LzwCodeWidth::kResetCode;
        const size_t count = static_cast<size_t>(highestEntry_) + 1 - from;
        std::memset(prefix_.get() + from, 0, count * sizeof(uint16_t));
        std::memset(suffix_.get() + from, 0, count);
    }
    Tables tables{std::move(stack_), std::move(prefix_), std::move(suffix_)};
    LzwSparePool<Tables>::Of().Give(std::move(tables));
}

// The output of one call goes straight into the buffer's storage, grown by
// doubling up to the limit; its used length is set once at the end. Strings
// are written 16 bytes at a time: the storage keeps 16 bytes of slack past
// them.
class LzwDecoder::Output {
public:
    Output(JexBuffer& buffer, int64_t limit) : buffer_(buffer), limit_(limit) {}

    // Room for count more bytes, or why there is none.
    [[gnu::always_inline]] Result Reserve(int64_t count) {
        if (used_ + count > limit_) return Result::kCorrupt;
        if (used_ + count + kSlack < buffer_.AllocatedLength()) return Result::kOk;
        return Grow(buffer_, used_ + count + kSlack, limit_ + kSlack);
    }
    unsigned char* At() const { return reinterpret_cast<unsigned char*>(buffer_.Data()) + used_; }
    void Advance(int64_t count) { used_ += count; }
    // Writes the stack's top depth bytes, the last pushed first.
    [[gnu::always_inline]] Result WriteStack(const unsigned char* stack, int depth) {
        if (Result r = Reserve(depth); r != Result::kOk) return r;
        unsigned char* at = At();
        for (int k = 0; k < depth; ++k) at[k] = stack[depth - 1 - k];
        used_ += depth;
        return Result::kOk;
    }
    // Sets the buffer's length to what was written.
    void Finish() {
        if (buffer_.Data()) buffer_.SetLength(static_cast<int>(used_));
    }

private:
    static constexpr int64_t kSlack = 16;
    // Storage of at least need bytes (and at most most), kept out of the
    // decoding loop, which it would only crowd.
    [[gnu::noinline]] static Result Grow(JexBuffer& buffer, int64_t need, int64_t most) {
        int64_t want = 2 * static_cast<int64_t>(buffer.AllocatedLength());
        if (want < need) want = need;
        if (want > most) want = most;
        if (want > INT_MAX - 64) want = INT_MAX - 64;
        if (want < need) return Result::kNoMemory;
        if (!buffer.Reallocate(static_cast<int>(want))) return Result::kNoMemory;
        return Result::kOk;
    }
    JexBuffer& buffer_;
    int64_t limit_;
    int64_t used_ = 0;
};

bool LzwDecoder::MakeTables() {
    if (Tables spare; LzwSparePool<Tables>::Of().Take(spare)) {
        stack_ = std::move(spare.stack);
        prefix_ = std::move(spare.prefix);
        suffix_ = std::move(spare.suffix);
        return true;
    }
    // The dictionary is made for the first codes past the first byte, so a
    // connection that never receives data does not pay for it.
    stack_.reset(new (std::nothrow) unsigned char[kStackSize]);
    prefix_.reset(
        static_cast<uint16_t*>(std::calloc(LzwCodeWidth::kCodeLimit + 1, sizeof(uint16_t))));
    suffix_.reset(static_cast<unsigned char*>(std::calloc(LzwCodeWidth::kCodeLimit + 1, 1)));
    if (!stack_ || !prefix_ || !suffix_) {
        stack_.reset();
        prefix_.reset();
        suffix_.reset();
        return false;
    }
    for (int i = 0; i < 256; ++i) suffix_[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
    return true;
}

void LzwDecoder::ResetDictionary(bool callStart, int64_t p) {
    // Only the entries written so far can be other than zero (those of the
    // single bytes never are).
    if (highestEntry_ >= LzwCodeWidth::kResetCode)
        std::memset(
            prefix_.get() + LzwCodeWidth::kResetCode, 0,
            sizeof(uint16_t) * static_cast<size_t>(highestEntry_ + 1 - LzwCodeWidth::kResetCode));
    if (callStart) irregular_ = true;
    // A reset in the middle of a call is followed by one entry that the
    // encoder never made, so the count starts one lower.
    state_.Restart(p == LzwCodeWidth::kMinWidth ? LzwCodeWidth::kFirstCode
                                                : LzwCodeWidth::kResetCode);
}

[[gnu::always_inline]] inline unsigned char LzwDecoder::WriteString(const View& view, int code,
                                                                    uint32_t length,
                                                                    unsigned char* at) const {
    const uint16_t* prefix = view.prefix;
    const unsigned char* suffix = view.suffix;
    if (length > kShortString) return WriteLongString(strings_, prefix, suffix, code, length, at);
    for (uint32_t k = length - 1; k > 0; --k) {
        at[k] = suffix[code];
        code = prefix[code];
    }
    at[0] = static_cast<unsigned char>(code);
    return static_cast<unsigned char>(code);
}

[[gnu::always_inline]] inline LzwDecoder::Result LzwDecoder::ExpandRegular(const View& view,
                                                                           int code, Output& output,
                                                                           uint32_t* length) {
    // Every code names a string of this dictionary, or (the next free code)
    // the previous string and its own first byte.
    if (code == state_.nextCode) {
        if (Result r = output.Reserve(int64_t{previousLength_} + 1); r != Result::kOk) return r;
        unsigned char* at = output.At();
        WriteString(view, previousCode_, previousLength_, at);
        at[previousLength_] = lastFirstByte_;
        *length = previousLength_ + 1;
        output.Advance(*length);
        return Result::kOk;
    }
    // A short string is found by following its chain (into the stack, last
    // byte first); only a longer one needs its length.
    const uint16_t* prefix = view.prefix;
    const unsigned char* suffix = view.suffix;
    unsigned char* stack = view.stack;
    int from = code;
    int depth = 0;
    while (from > 255 && depth < kShortString) {
        stack[depth++] = suffix[from];
        from = prefix[from];
    }
    if (from <= 255) {
        lastFirstByte_ = static_cast<unsigned char>(from);
        stack[depth++] = lastFirstByte_;
        *length = static_cast<uint32_t>(depth);
        return output.WriteStack(stack, depth);
    }
    *length = strings_[code].length;
    if (Result r = output.Reserve(*length); r != Result::kOk) return r;
    lastFirstByte_ = WriteString(view, code, *length, output.At());
    output.Advance(*length);
    return Result::kOk;
}

[[gnu::always_inline]] inline LzwDecoder::Result LzwDecoder::ExpandIrregular(const View& view,
                                                                             int code,
                                                                             Output& output) {
    const uint16_t* prefix = view.prefix;
    const unsigned char* suffix = view.suffix;
    unsigned char* stack = view.stack;
    int depth = 0;
    if (code == state_.nextCode) {
        stack[depth++] = lastFirstByte_;
        code = previousCode_;
    }
    while (code > 255) {
        // Only a chain that loops back on itself runs out of stack.
        if (depth == kStackSize) return Result::kCorrupt;
        stack[depth++] = suffix[code];
        code = prefix[code];
    }
    if (depth == kStackSize) return Result::kCorrupt;
    lastFirstByte_ = suffix[code];
    stack[depth++] = lastFirstByte_;
    return output.WriteStack(stack, depth);
}

[[gnu::always_inline]] inline LzwDecoder::Result LzwDecoder::AddEntry(const View& view) {
    const int entry = state_.nextCode;
    if (entry > highestEntry_) highestEntry_ = entry;
    view.prefix[entry] = static_cast<uint16_t>(previousCode_);
    view.suffix[entry] = lastFirstByte_;
    const uint32_t entryLength = previousLength_ + 1u;
    if (!irregular_ && entryLength > kShortString) {
        // The previous string and one byte: a new tail after the previous
        // string, or the previous tail one longer.
        const uint32_t at = (entryLength - 1) & 15u;
        uint16_t anchor = static_cast<uint16_t>(previousCode_);
        unsigned char tail[16] = {};
        if (at != 0) {
            const String& from = strings_[previousCode_];
            std::memcpy(tail, from.tail, 16);
            anchor = from.anchor;
        }
        String* made = strings_.Make(entry);
        if (!made) return Result::kNoMemory;
        if (at != 0) std::memcpy(made->tail, tail, 16);
        made->tail[at] = lastFirstByte_;
        made->anchor = anchor;
        made->length = entryLength;
    }
    ++state_.nextCode;
    return Result::kOk;
}

[[gnu::always_inline]] inline LzwDecoder::Result LzwDecoder::DecodeCodes(const unsigned char* in,
                                                                         int n, Output& output) {
    const int64_t totalBits = 8 * static_cast<int64_t>(n);
    int64_t p = 0;
    if (first_) {
        first_ = false;
        const int code = LzwReadCode(in, n, p, state_.width);
        p += state_.width;
        // The stream's first code stands for a single byte.
        if (code > 255) return Result::kCorrupt;
        previousCode_ = code;
        lastFirstByte_ = static_cast<unsigned char>(code);
        if (Result r = output.WriteStack(&lastFirstByte_, 1); r != Result::kOk) return r;
    }
    if (!stack_ && !MakeTables()) return Result::kNoMemory;
    const View view{stack_.get(), prefix_.get(), suffix_.get()};
    for (;;) {
        state_.Widen();
        const int width = state_.width;
        if (totalBits - p < width) return Result::kOk;
        const int code = LzwReadCode(in, n, p, width);
        p += width;
        const bool callStart = p == width;
        if (code == LzwCodeWidth::kResetCode) {
            ResetDictionary(callStart, p);
            continue;
        }
        if (code > state_.nextCode) return Result::kCorrupt;
        if (code == state_.nextCode && (callStart || state_.nextCode >= LzwCodeWidth::kCodeLimit))
            irregular_ = true;

        uint32_t length = 0;
        const Result written = irregular_ ? ExpandIrregular(view, code, output)
                                          : ExpandRegular(view, code, output, &length);
        if (written != Result::kOk) return written;
        if (state_.nextCode < LzwCodeWidth::kCodeLimit && !callStart) {
            if (Result r = AddEntry(view); r != Result::kOk) return r;
        }
        previousCode_ = code;
        previousLength_ = length;
    }
}

LzwDecoder::Result LzwDecoder::Decode(const unsigned char* in, int n, JexBuffer& out) {
    out.SetLength(0);
    if (n <= 0) return Result::kOk;
    const int64_t guess = 4 * static_cast<int64_t>(n);
    if (!out.Reallocate(static_cast<int>(guess < outputLimit_ ? guess : outputLimit_)))
        return Result::kNoMemory;
    Output output(out, outputLimit_);
    const Result result = DecodeCodes(in, n, output);
    output.Finish();
    return result;
}
