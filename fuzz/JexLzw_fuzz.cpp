// Fuzz target: LZW expansion of hostile message sequences, and the compress/expand round trip.
//
// Reaches: the expander's code widths, resets, dictionary limits and every
// corrupt stream, state carried across messages and after a failure, the
// compressor's dictionary-full ratio checks, in-place calls, and the
// encoder's codes against those of the plain encoder and of an encoder that
// keeps nearly every entry's prefix apart (the path of entries far from
// their home slot). The expansion of hostile messages runs under
// AllocationBound; an input above 64 KiB (run.sh's large-input run, up to
// 16 MiB) is one compressed message expanded alone, up to the output limit
// (the expansion counts as produced).
// Cannot reach: a session's negotiation of the method (JexSession_fuzz).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/AllocationBound.h"
#include "jexlink/transport/lzw/JexLzw.h"
#include "jexlink/transport/lzw/LzwEncoder.h"
#include "testing/support/LzwPlainEncoder.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// Input: one byte of repeat count, then messages, each a 16-bit
// little-endian length and that many bytes (cut at the end of the input).
std::vector<JexBuffer> Messages(const uint8_t* data, size_t size) {
    std::vector<JexBuffer> messages;
    size_t at = 1;
    while (at + 2 <= size) {
        size_t n = data[at] | static_cast<size_t>(data[at + 1]) << 8;
        at += 2;
        if (n > size - at) n = size - at;
        messages.emplace_back(data + at, static_cast<int>(n));
        at += n;
    }
    return messages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (size > (1u << 16)) {
        // One frame's worth of compressed bytes, expanded as one message.
        if (size > (1u << 24) + 65536) return 0;
        fuzz_support::AllocationBound bound(size);
        JexLzw expander;
        expander.SetSuppress(1);
        JexBuffer out;
        const int code = expander.Decompress(JexBuffer(data + 1, static_cast<int>(size - 1)), out);
        Check(code == 0 || code == JexCompressionBase::CORRUPT ||
              code == JexCompressionBase::NOMEMORY);
        bound.Produced(static_cast<size_t>(out.Length()));
        return 0;
    }
    const int repeat = 1 + (data[0] & 15);
    const std::vector<JexBuffer> messages = Messages(data, size);

    // Every message as a compressed one, through one expander in order: any
    // result but a crash, also for the calls after a failure (whose state
    // is then not repaired). Its memory follows the bytes it is given and
    // those it expands them to; the encoders below hold tables of a fixed
    // size, megabytes together.
    {
        fuzz_support::AllocationBound bound(size);
        JexLzw expander;
        expander.SetSuppress(1);
        JexBuffer out;
        for (const JexBuffer& m : messages) {
            const int code = expander.Decompress(m, out);
            Check(code == 0 || code == JexCompressionBase::CORRUPT);
            Check(code == 0 || expander.Code() == code);
            // A stream cut by a bad code keeps what it expanded so far.
            bound.Produced(static_cast<size_t>(out.Length()));
        }
    }

    // The same messages through the plain encoder and through an encoder
    // whose entries from the first few probes on are far ones: the codes
    // are the usual ones.
    {
        LzwEncoder usual;
        LzwEncoder far;
        far.SetFarProbe(1u + (data[0] >> 4));
        // One reference encoder per process, reset for each input: a fresh
        // one would clear its whole table, most of a run's time.
        static auto& plain = *new tavro::testing::LzwPlainEncoder;
        plain.Reset();
        JexBuffer mine;
        JexBuffer theirs;
        for (const JexBuffer& m : messages) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(m.Data());
            Check(usual.Encode(bytes, m.Length(), mine) == far.Encode(bytes, m.Length(), theirs));
            Check(mine.Length() == theirs.Length());
            Check(mine.Length() == 0 ||
                  std::memcmp(mine.Data(), theirs.Data(), static_cast<size_t>(mine.Length())) == 0);
            const std::vector<unsigned char> expected =
                plain.Encode(std::vector<unsigned char>(bytes, bytes + m.Length()));
            Check(expected.size() == static_cast<size_t>(mine.Length()));
            Check(expected.empty() ||
                  std::memcmp(mine.Data(), expected.data(), expected.size()) == 0);
        }
    }

    // Every message, repeated, through one compressor and one expander; the
    // last one in place.
    JexLzwCompressor compressor;
    JexLzw expander;
    JexBuffer wire;
    JexBuffer back;
    for (size_t i = 0; i < messages.size(); ++i) {
        JexBuffer plain;
        for (int r = 0; r < repeat; ++r) plain += messages[i];
        if (i + 1 == messages.size()) {
            JexBuffer inPlace = plain;
            Check(compressor.Compress(inPlace, inPlace) == 0);
            Check(expander.Decompress(inPlace, inPlace) == 0);
            Check(inPlace == plain);
            continue;
        }
        Check(compressor.Compress(plain, wire) == 0);
        Check(wire.Length() <= 2 * plain.Length() + 2);
        Check(expander.Decompress(wire, back) == 0);
        Check(back.Length() == plain.Length());
        Check(plain.Length() == 0 ||
              std::memcmp(back.Data(), plain.Data(), static_cast<size_t>(plain.Length())) == 0);
    }
    Check(compressor.BytesIn() == expander.BytesOut());
    Check(compressor.BytesOut() == expander.BytesIn());
    return 0;
}
