// The expanding side of LZW coding: a connection's messages decoded as one continuous stream.
#pragma once

#include <cstdint>
#include <memory>

#include "jexlink/core/JexBuffer.h"
#include "jexlink/transport/lzw/LzwBitIO.h"
#include "jexlink/transport/lzw/LzwTables.h"

// The expanding side. It follows the encoder's dictionary and widths across
// calls, so every message of a connection must pass through one decoder in
// order. Hostile input is detected, never trusted: a code beyond the
// dictionary, a first code that is not a byte, a prefix chain longer than
// any string the dictionary can hold, or an expansion beyond the output
// limit makes the call fail. The decoder's state is then not repaired. The
// dictionary's tables are made by the first call that needs them.
class LzwDecoder {
public:
    // The default output limit of one call.
    static constexpr int kDefaultOutputLimit = 64 << 20;

    enum class Result { kOk, kCorrupt, kNoMemory };

    explicit LzwDecoder(int outputLimit = kDefaultOutputLimit);
    ~LzwDecoder();
    LzwDecoder(const LzwDecoder&) = delete;
    LzwDecoder& operator=(const LzwDecoder&) = delete;

    // out becomes the bytes that the n bytes at in (which must not lie in
    // out) expand to; after a failure it holds what was expanded before it.
    Result Decode(const unsigned char* in, int n, JexBuffer& out);

private:
    // The longest string: one byte per dictionary code, and one more.
    static constexpr int kStackSize = 0x10000;

    // Strings up to this length (a multiple of 16) are written by
    // following prefix_ and suffix_, tables small enough to stay in the
    // cache.
    static constexpr int kShortString = 64;

    // A longer code's string, kept so that it is written 16 bytes at a
    // time: its length, its bytes past the longest multiple of 16 below its
    // length (`tail`); the bytes before those are the string of `anchor`,
    // whose length is that multiple.
    struct String {
        unsigned char tail[16];
        uint32_t length;
        uint16_t anchor;
    };

    static unsigned char WriteLongString(const LzwPages<String>& strings, const uint16_t* prefix,
                                         const unsigned char* suffix, int code, uint32_t length,
                                         unsigned char* at);

    // The call's output, written straight into the caller's buffer.
    class Output;
    // The dictionary's tables, read into locals once per call: the bytes
    // written (which may alias any memory) then do not make every step
    // read them again.
    struct View {
        unsigned char* stack;
        uint16_t* prefix;
        unsigned char* suffix;
    };

    // Expands the codes of the n > 0 bytes at in into output.
    Result DecodeCodes(const unsigned char* in, int n, Output& output);
    // Makes the dictionary's tables (or takes an ended decoder's); false
    // without memory.
    bool MakeTables();
    // The reset code at bit position p (after it): every prefix from zero.
    void ResetDictionary(bool callStart, int64_t p);
    // Writes code's string while the stream is regular; *length becomes
    // its length.
    Result ExpandRegular(const View& view, int code, Output& output, uint32_t* length);
    // Writes code's string by following its chain alone.
    Result ExpandIrregular(const View& view, int code, Output& output);
    // Enters the previous string and the current first byte as the next code.
    Result AddEntry(const View& view);
    // Writes the string of code (`length` bytes) at `at`, from its end
    // backwards, and returns its first byte. A long string's last 16-byte
    // piece may write up to 15 bytes of slack past it.
    unsigned char WriteString(const View& view, int code, uint32_t length, unsigned char* at) const;

    LzwCodeWidth state_;
    int outputLimit_;
    bool first_ = true;
    int previousCode_ = 0;
    // The length of the previous code's string (kept while the stream is
    // regular).
    uint32_t previousLength_ = 1;
    unsigned char lastFirstByte_ = 0;
    std::unique_ptr<unsigned char[]> stack_;
    LzwTable<uint16_t> prefix_;
    LzwTable<unsigned char> suffix_;
    // The longer strings of the codes, while every code so far came as an
    // encoder makes them. A stream that does what no encoder does (a reset as a call's first code,
    // a call starting with the next free code, the code past the last entry) is followed through
    // prefix_ and suffix_ alone.
    LzwPages<String> strings_;
    bool irregular_ = false;
    // The highest entry written into prefix_ and suffix_: an ended decoder
    // empties only what it used before its tables serve another one.
    int highestEntry_ = 0;

    // The tables an ended decoder leaves for the next one.
    struct Tables {
        std::unique_ptr<unsigned char[]> stack;
        LzwTable<uint16_t> prefix;
        LzwTable<unsigned char> suffix;
    };
};
