// Tests of the transport-class-2 frame: its codes, the frame vectors, the round trip, attributes
// and dumps.
#include "jexlink/modem/JexTp2Frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "testing/support/CapturedFile.h"

namespace {

using Frame = JexTp2Frame;

// Builds a buffer from hex text, two digits per byte, skipping spaces: "0F E0" gives the bytes
// 0x0F and 0xE0. Digits are expected in pairs, since each step consumes exactly two characters.
JexBuffer Hex(const char* text) {
    JexBuffer out;
    for (const char* c = text; *c;) {
        if (*c == ' ') {
            ++c;
            continue;
        }
        // Copies the two digits into their own string so that strtol stops after them. For
        // example, "E0" parses to 224 and is stored as one char.
        out += static_cast<char>(std::strtol(std::string(c, 2).c_str(), nullptr, 16));
        c += 2;
    }
    return out;
}

// Renders a buffer as upper-case hex pairs separated by single spaces, the same form Hex reads.
// Encoded bytes can then be compared as strings, and a mismatch prints readably.
std::string HexOf(const JexBuffer& buffer) {
    std::string out;
    // Four bytes hold a space, two digits and the terminating NUL.
    char piece[4];
    for (int i = 0; i < buffer.Length(); ++i) {
        // Only the first byte goes without a leading space. The unsigned char cast keeps a byte
        // such as 0xE0 printing as "E0" rather than as a sign-extended value.
        std::snprintf(piece, sizeof piece, i ? " %02X" : "%02X",
                      static_cast<unsigned char>(buffer.Data()[i]));
        out += piece;
    }
    return out;
}

// Copies the buffer's bytes, embedded NULs included, into a std::string for comparison. An empty
// buffer gives an empty string without Data() being read.
std::string Bytes(const JexBuffer& buffer) {
    return buffer.Length() ? std::string(buffer.Data(), static_cast<size_t>(buffer.Length())) : "";
}

// Each recorded code must map to both its symbolic name and its message text. A code with no row
// must fall back to the formatted "unknown value" message.
TEST(JexTp2Frame, TableRows) {
    struct Row {
        int code;
        const char* name;
        const char* text;
    } rows[] = {
        {0, "JexTp2Frame::OK", "Normal successful completion"},
        {1, "JexTp2Frame::ATTRNOTINT", "Attribute is not an integer"},
        {3, "JexTp2Frame::ATTRUNDEFINED", "Attribute is not defined"},
        {4, "JexTp2Frame::FAILURE", "Conversion failure"},
    };
    // A default-constructed frame is enough, because CodeName and Text look up only by the code
    // passed in.
    Frame frame;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(frame.CodeName(row.code).Text(), row.name);
        EXPECT_STREQ(frame.Text(row.code).Text(), row.text);
    }
    // There is no row 2: it is only ever returned, never recorded.
    EXPECT_STREQ(frame.Text(2).Text(), "Unknown JexTp2Frame exception value: 2");
    // Suppress is expected to answer 1 for this exception class.
    EXPECT_EQ(frame.Suppress(), 1);
}

// One integer attribute to read back: its id, the result GetAttr must return, and the value
// expected when that result is 0.
struct Int {
    int id;
    int result;
    int value;
};

// One text attribute to read back. The value is nullptr wherever the result is non-zero, because
// it is only read when the result is 0.
struct Text {
    int id;
    int result;
    const char* value;
};

// One vector: a frame built by `build` encodes to `wire` (no builder: the
// bytes are only decoded); decoding `wire` gives the status and, when it
// succeeded, the code, user data and fields listed.
struct Vector {
    const char* name;
    // Empty for decode-only vectors, whose wire bytes are never produced by encoding.
    std::function<void(Frame&)> build;
    const char* wire;
    // The Code() that decoding must leave: 0 for success, or the failure code, in which case only
    // `why` is checked.
    int status;
    const char* why;  // argument of a failed decoding
    // The frame code expected after a successful decode, which need not equal the one set by
    // `build`.
    int code;
    const char* user;
    std::vector<Int> ints;
    std::vector<Text> texts;
};

// ASSERT_EQ inside a void helper returns only from this helper, so a refused attribute fails the
// test while the caller goes on.
void SetAll(Frame& frame, int code, std::vector<std::pair<int, int>> ints) {
    frame.SetFrameCode(code);
    for (auto [id, value] : ints) ASSERT_EQ(frame.SetAttr(id, value), 0);
}

// Every wire here is both checked by VectorsEncodeAndDecode and reused by
// HeaderDecodeAgreesWithTheWholeDecode. The decode-only vectors pin each failure reason: a short
// buffer, an LI at or beyond the buffer length, and a fixed part or parameter that runs past the
// header.
const Vector kVectors[] = {
    {"CR with references, class and options",
     [](Frame& f) {
         // The first byte 0F is 15, and the wire is 16 bytes, so LI counts the header bytes after
         // itself. The TSAPs were never set and the CR carries no reason, so all three read back
         // as result 3.
         SetAll(f, Frame::kCR, {{1, 1}, {2, 2}, {3, 2}, {4, 0}});
     },
     "0F E0 00 01 00 02 20 C0 07 C4 01 C6 01 87 00 00",
     0,
     nullptr,
     Frame::kCR,
     "",
     {{Frame::LI, 0, 15},
      {Frame::DST_REF, 0, 1},
      {Frame::SRC_REF, 0, 2},
      {Frame::CLASS, 0, 2},
      {Frame::OPTIONS, 0, 0},
      {Frame::REASON, 3, 0},
      {Frame::TPDU_SIZE, 0, 7},
      {Frame::VERSION, 0, 1},
      {Frame::ADD_OPTION, 0, 1},
      {Frame::PRIORITY, 0, 0}},
     {{Frame::CALLING_TSAP, 3, nullptr}, {Frame::CALLED_TSAP, 3, nullptr}}},
    {"CR whose calling TSAP was set empty",
     [](Frame& f) {
         SetAll(f, Frame::kCR, {{1, 1}, {2, 2}, {3, 2}, {4, 0}});
         // Setting the text empty encodes exactly like never setting it: the wire equals the first
         // vector's, and the TSAP still reads back as undefined.
         f.SetAttr(Frame::CALLING_TSAP, JexBuffer(""));
     },
     "0F E0 00 01 00 02 20 C0 07 C4 01 C6 01 87 00 00",
     0,
     nullptr,
     Frame::kCR,
     "",
     {},
     {{Frame::CALLING_TSAP, 3, nullptr}}},
    {"CR as a connection sends it",
     [](Frame& f) {
         // LI 1F is 31, so the header runs 32 bytes. The remaining 3 bytes of the 35-byte wire are
         // the user data "m/x".
         SetAll(f, Frame::kCR,
                {{1, 0}, {2, 0}, {3, 2}, {4, 1}, {135, 128}, {192, 13}, {196, 20}, {198, 0}});
         // On the wire this appears as a tag byte, a length byte 06, and the six characters.
         f.SetAttr(Frame::CALLING_TSAP, JexBuffer("l/ab/7"));
         // This value holds NUL bytes, which is why the comparison below builds its expected
         // string with an explicit length of 6.
         f.SetAttr(Frame::EXTRA_PARAMETER, Hex("00 25 80 00 25 80"));
         f.UserData() = JexBuffer("m/x");
     },
     "1F E0 00 00 00 00 21 C1 06 6C 2F 61 62 2F 37 89 06 00 25 80 00 25 80 C0 0D C4 14 C6 00 87 "
     "00 80 6D 2F 78",
     0,
     nullptr,
     Frame::kCR,
     "m/x",
     {{Frame::PRIORITY, 0, 128},
      {Frame::TPDU_SIZE, 0, 13},
      {Frame::VERSION, 0, 20},
      {Frame::ADD_OPTION, 0, 0},
      {Frame::OPTIONS, 0, 1}},
     {{Frame::CALLING_TSAP, 0, "l/ab/7"}, {Frame::EXTRA_PARAMETER, 0, "\x00\x25\x80\x00\x25\x80"}}},
    {"CC with the called TSAP",
     [](Frame& f) {
         // With the -99 values, the wire carries only the called TSAP parameter after the fixed
         // part. Decoding then reports TPDU_SIZE as 7 even though it was never on the wire.
         SetAll(f, Frame::kCC,
                {{1, 9}, {2, 8}, {3, 2}, {4, 1}, {192, -99}, {196, -99}, {198, -99}, {135, -99}});
         f.SetAttr(Frame::CALLED_TSAP, JexBuffer("Local Daemon"));
     },
     "14 D0 00 09 00 08 21 C2 0C 4C 6F 63 61 6C 20 44 61 65 6D 6F 6E",
     0,
     nullptr,
     Frame::kCC,
     "",
     {{Frame::DST_REF, 0, 9}, {Frame::TPDU_SIZE, 0, 7}},
     {{Frame::CALLED_TSAP, 0, "Local Daemon"}}},
    {"DR with an extended reason",
     [](Frame& f) {
         // LI 0B is 11 for this 12-byte wire. The extended reason follows its tag E0 as four
         // bytes, most significant first: 01 02 03 04. CLASS has no place in a DR and reads back
         // as result 3.
         SetAll(f, Frame::kDR, {{1, 3}, {2, 4}, {5, 128}, {224, 0x01020304}});
     },
     "0B 80 00 03 00 04 80 E0 01 02 03 04",
     0,
     nullptr,
     Frame::kDR,
     "",
     {{Frame::REASON, 0, 128}, {Frame::EXT_REASON, 0, 0x01020304}, {Frame::CLASS, 3, 0}},
     {}},
    {"fresh DR",
     [](Frame& f) {
         // The extended reason was never set, yet it is still encoded, as four zero bytes after
         // E0.
         SetAll(f, Frame::kDR, {{1, 3}, {2, 4}, {5, 1}});
     },
     "0B 80 00 03 00 04 01 E0 00 00 00 00",
     0,
     nullptr,
     Frame::kDR,
     "",
     {{Frame::EXT_REASON, 0, 0}},
     {}},
    {"DR without an extended reason",
     [](Frame& f) {
         // Unlike the fresh DR above, -99 drops the E0 block: LI shrinks to 6, and decoding
         // reports the extended reason as 0.
         SetAll(f, Frame::kDR, {{1, 3}, {2, 4}, {5, 1}, {224, -99}});
     },
     "06 80 00 03 00 04 01",
     0,
     nullptr,
     Frame::kDR,
     "",
     {{Frame::EXT_REASON, 0, 0}},
     {}},
    {"DC",
     [](Frame& f) {
         SetAll(f, Frame::kDC, {{1, 5}, {2, 6}});
     },
     "05 C0 00 05 00 06",
     0,
     nullptr,
     Frame::kDC,
     "",
     {{Frame::DST_REF, 0, 5}, {Frame::SRC_REF, 0, 6}},
     {}},
    {"DT with user data",
     [](Frame& f) {
         // 0x1234 goes out as the two bytes 12 34 and TPDU_NR as the single byte 05, after which
         // the user data "ab" follows the 5-byte header. SRC_REF has no place in a DT.
         SetAll(f, Frame::kDT, {{1, 0x1234}, {6, 5}});
         f.UserData() = JexBuffer("ab");
     },
     "04 F0 12 34 05 61 62",
     0,
     nullptr,
     Frame::kDT,
     "ab",
     {{Frame::DST_REF, 0, 0x1234}, {Frame::TPDU_NR, 0, 5}, {Frame::SRC_REF, 3, 0}},
     {}},
    {"ED",
     [](Frame& f) {
         SetAll(f, Frame::kED, {{1, 1}, {6, 2}});
     },
     "04 10 00 01 02",
     0,
     nullptr,
     Frame::kED,
     "",
     {{Frame::TPDU_NR, 0, 2}},
     {}},
    {"ER",
     [](Frame& f) {
         SetAll(f, Frame::kER, {{1, 7}, {7, 9}});
     },
     "04 70 00 07 09",
     0,
     nullptr,
     Frame::kER,
     "",
     {{Frame::CAUSE, 0, 9}},
     {}},
    {"unknown code: LI 0 and the user data",
     [](Frame& f) {
         // The unknown code is encoded as LI 0 followed by the user data alone. Decoding then
         // reports the byte after LI, 0x61, as the frame code, while the user data still starts at
         // that same byte.
         f.SetFrameCode(0x42);
         f.UserData() = JexBuffer("abcd");
     },
     "00 61 62 63 64",
     0,
     nullptr,
     0x61,
     "abcd",
     {{Frame::LI, 0, 0}, {Frame::DST_REF, 3, 0}},
     {}},
    {"4-byte buffer", nullptr, "04 F0 00 01", 4, "buffer too small", 0, "", {}, {}},
    {"DT without user data",
     nullptr,
     "04 F0 00 01 07",
     0,
     nullptr,
     Frame::kDT,
     "",
     {{Frame::DST_REF, 0, 1}, {Frame::TPDU_NR, 0, 7}},
     {}},
    {"LI beyond the buffer",
     nullptr,
     "09 F0 00 01 07",
     4,
     "buffer too small, part ii",
     0,
     "",
     {},
     {}},
    {"LI equal to the length",
     nullptr,
     "05 F0 00 01 07",
     4,
     "buffer too small, part ii",
     0,
     "",
     {},
     {}},
    {"unknown parameter stops the scan",
     nullptr,
     "0B E0 00 01 00 02 21 99 C1 02 61 62",
     0,
     nullptr,
     Frame::kCR,
     "",
     {{Frame::TPDU_SIZE, 0, 7}, {Frame::SRC_REF, 0, 2}},
     {{Frame::CALLING_TSAP, 3, nullptr}}},
    {"CR without parameters keeps the defaults",
     nullptr,
     "06 E0 00 01 00 02 21",
     0,
     nullptr,
     Frame::kCR,
     "",
     {{Frame::TPDU_SIZE, 0, 7},
      {Frame::VERSION, 0, 1},
      {Frame::ADD_OPTION, 0, 1},
      {Frame::REASON, 3, 0}},
     {}},
    {"calling TSAP runs past the header",
     nullptr,
     "0A E0 00 01 00 02 21 C1 05 61 62",
     4,
     "parameter runs past the header",
     0,
     "",
     {},
     {}},
    {"priority runs past the header into the user data",
     nullptr,
     "08 E0 00 01 00 02 21 87 00 01",
     4,
     "parameter runs past the header",
     0,
     "",
     {},
     {}},
    {"fixed part runs past the header",
     nullptr,
     "02 F0 00 01 07",
     4,
     "fixed part runs past the header",
     0,
     "",
     {},
     {}},
    {"extended reason accepted in a DT",
     nullptr,
     "09 F0 00 01 07 E0 FF FF FF FE 78",
     0,
     nullptr,
     Frame::kDT,
     "x",
     {{Frame::EXT_REASON, 0, -2}},
     {}},
};

// Each vector with a builder must encode to its wire, and every vector's wire must decode to the
// listed status, code, user data and fields.
TEST(JexTp2Frame, VectorsEncodeAndDecode) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.name);
        const JexBuffer wire = Hex(v.wire);
        if (v.build) {
            Frame built;
            v.build(built);
            // Converting the frame to a JexBuffer is what encodes it.
            const JexBuffer encoded = built;
            EXPECT_EQ(HexOf(encoded), HexOf(wire));
            EXPECT_EQ(built.Code(), Frame::OK);
            int li = -1;
            // The LI attribute after encoding must equal the first wire byte, read as unsigned.
            EXPECT_EQ(built.GetAttr(Frame::LI, li), 0);
            EXPECT_EQ(li, static_cast<unsigned char>(wire.Data()[0]));
        }
        Frame decoded;
        // Assigning a buffer decodes it, replacing whatever the frame held.
        decoded = wire;
        EXPECT_EQ(decoded.Code(), v.status);
        if (v.status != 0) {
            // On failure, the second argument of the exception carries the reason text, and no
            // fields are checked.
            EXPECT_STREQ(decoded.Args()[1].Data(), v.why);
            continue;
        }
        EXPECT_EQ(decoded.FrameCode(), v.code);
        EXPECT_EQ(Bytes(decoded.UserData()), v.user);
        for (const Int& field : v.ints) {
            SCOPED_TRACE(field.id);
            // A sentinel that no vector expects, so a value GetAttr failed to write cannot pass by
            // accident.
            int value = -12345;
            EXPECT_EQ(decoded.GetAttr(field.id, value), field.result);
            if (field.result == 0) {
                EXPECT_EQ(value, field.value);
            }
        }
        for (const Text& field : v.texts) {
            SCOPED_TRACE(field.id);
            JexBuffer value;
            EXPECT_EQ(decoded.GetAttr(field.id, value), field.result);
            if (field.result == 0) {
                const std::string expected =
                    field.id == Frame::EXTRA_PARAMETER ? std::string(field.value, 6) : field.value;
                EXPECT_EQ(Bytes(value), expected);
            }
        }
    }
}

// A header decoded alone has the fields and the failure of the whole
// decode, and points at the user data it left in the bytes.
TEST(JexTp2Frame, HeaderDecodeAgreesWithTheWholeDecode) {
    // Extra wires beside the vectors: an empty buffer, an LI of 1 with an unknown code, a plain
    // DT, an LI past the end, and a fixed part past the header.
    std::vector<JexBuffer> wires = {JexBuffer(), Hex("01 55 61 62 63 64"), Hex("04 F0 12 34 07"),
                                    Hex("09 F0 12 34 07 64"), Hex("02 F0 12 34 07 64")};
    for (const Vector& v : kVectors) wires.push_back(Hex(v.wire));
    JexBuffer large = Hex("04 F0 12 34 07 64");
    // Stretches the buffer to 65536 bytes, so a short header sits in front of a large block of
    // user data.
    large.SetLength(64 * 1024);
    wires.push_back(large);
    const int ints[] = {Frame::LI,        Frame::DST_REF,   Frame::SRC_REF, Frame::CLASS,
                        Frame::OPTIONS,   Frame::REASON,    Frame::TPDU_NR, Frame::CAUSE,
                        Frame::PRIORITY,  Frame::TPDU_SIZE, Frame::VERSION, Frame::ADD_OPTION,
                        Frame::EXT_REASON};
    const int texts[] = {Frame::CALLING_TSAP, Frame::CALLED_TSAP, Frame::EXTRA_PARAMETER};
    for (const JexBuffer& wire : wires) {
        SCOPED_TRACE(HexOf(wire).substr(0, 40));
        Frame whole;
        whole = wire;
        Frame header;
        // DecodeHeader returns the offset at which the user data begins, and leaves the user data
        // itself unread.
        const int at = header.DecodeHeader(wire);
        ASSERT_EQ(header.Code(), whole.Code());
        if (whole.Code() != 0) {
            // A failed header decode must return offset 0 and give the same reason as the whole
            // decode.
            EXPECT_EQ(at, 0);
            EXPECT_STREQ(header.Args()[1].Data(), whole.Args()[1].Data());
            continue;
        }
        EXPECT_EQ(header.FrameCode(), whole.FrameCode());
        for (int id : ints) {
            SCOPED_TRACE(id);
            // Both start at -1, so an attribute that neither decode writes still compares equal.
            int got = -1, expected = -1;
            EXPECT_EQ(header.GetAttr(id, got), whole.GetAttr(id, expected));
            EXPECT_EQ(got, expected);
        }
        for (int id : texts) {
            SCOPED_TRACE(id);
            JexBuffer got, expected;
            EXPECT_EQ(header.GetAttr(id, got), whole.GetAttr(id, expected));
            EXPECT_EQ(Bytes(got), Bytes(expected));
        }
        EXPECT_EQ(header.UserData().Length(), 0);
        // The offset must lie within the buffer, and the bytes from it onward must equal the whole
        // decode's user data. For "04 F0 12 34 07 64", the offset is 5 and the tail is "64".
        ASSERT_GT(at, 0);
        ASSERT_LE(at, wire.Length());
        EXPECT_EQ(Bytes(JexBuffer(JexBufferBase(wire.Data() + at, wire.Length() - at))),
                  Bytes(whole.UserData()));
    }
}

TEST(JexTp2Frame, DecodingResetsFieldsAndStatus) {
    Frame frame;
    // The TSAP claims 5 bytes but only 2 remain, so this decode fails.
    frame = Hex("0A E0 00 01 00 02 21 C1 05 61 62");
    EXPECT_EQ(frame.Code(), Frame::FAILURE);
    // A field set after the failure must not survive the next decode.
    frame.SetAttr(Frame::CALLED_TSAP, JexBuffer("left over"));
    // A successful decode must clear both the previous failure status and the leftover field.
    frame = Hex("04 F0 00 01 07");
    EXPECT_EQ(frame.Code(), Frame::OK);
    JexBuffer text;
    EXPECT_EQ(frame.GetAttr(Frame::CALLED_TSAP, text), Frame::ATTRUNDEFINED);
    // An empty buffer fails with "buffer too small" and resets the frame code to 0.
    frame = JexBuffer();
    EXPECT_EQ(frame.Code(), Frame::FAILURE);
    EXPECT_STREQ(frame.Args()[1].Data(), "buffer too small");
    EXPECT_EQ(frame.FrameCode(), 0);
}

TEST(JexTp2Frame, DecodesFromItsOwnUserData) {
    Frame inner;
    SetAll(inner, Frame::kCC, {{1, 7}, {2, 8}, {3, 2}, {4, 1}});
    inner.SetAttr(Frame::CALLED_TSAP, JexBuffer("Remote Daemon"));
    Frame frame;
    SetAll(frame, Frame::kDT, {{1, 1}, {6, 1}});
    // The DT's user data is an entire encoded CC frame.
    frame.UserData() = inner.Encode();
    // The frame decodes from a reference to its own member. The test pins that the source bytes
    // are still read correctly while the frame's fields are reset.
    frame = frame.UserData();
    EXPECT_EQ(frame.Code(), Frame::OK);
    EXPECT_EQ(frame.FrameCode(), Frame::kCC);
    JexBuffer called;
    EXPECT_EQ(frame.GetAttr(Frame::CALLED_TSAP, called), 0);
    EXPECT_TRUE(called == "Remote Daemon");
}

TEST(JexTp2Frame, HugeUserDataPassesWhole) {
    Frame frame;
    SetAll(frame, Frame::kDT, {{1, 2}, {6, 3}});
    std::string big(1 << 20, '\0');
    // Multiplying the index by 7 varies the byte pattern, so a truncated or shifted copy would not
    // compare equal.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    frame.UserData() = JexBuffer(big.data(), static_cast<int>(big.size()));
    const JexBuffer wire = frame;
    // The encoding is the 5-byte DT header plus all 1 << 20 bytes of user data.
    EXPECT_EQ(wire.Length(), 5 + (1 << 20));
    Frame back;
    back = wire;
    EXPECT_EQ(back.Code(), Frame::OK);
    EXPECT_EQ(Bytes(back.UserData()), big);
}

// A header longer than one LI byte can count must refuse to encode, and must give a reason naming
// what overflowed.
TEST(JexTp2Frame, HeaderThatOneByteCannotCountIsNotEncoded) {
    struct Case {
        const char* name;
        int calling;  // lengths of the two TSAPs
        int called;
        int status;
        const char* why;
    } cases[] = {
        {"header of 255 bytes", 247, 0, 0, nullptr},
        {"header of 256 bytes", 248, 0, Frame::FAILURE, "header longer than 255 bytes"},
        {"TSAP of 256 bytes", 256, 0, Frame::FAILURE, "parameter text longer than 255 bytes"},
        {"two TSAPs over 255 header bytes", 200, 100, Frame::FAILURE,
         "header longer than 255 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame;
        // The -99 values keep the other parameters off the wire, so the header length depends only
        // on the TSAP lengths.
        SetAll(frame, Frame::kCR,
               {{1, 1}, {2, 1}, {3, 2}, {4, 1}, {192, -99}, {196, -99}, {198, -99}, {135, -99}});
        frame.SetAttr(Frame::CALLING_TSAP,
                      JexBuffer(std::string(static_cast<size_t>(c.calling), 'a').c_str()));
        if (c.called)
            frame.SetAttr(Frame::CALLED_TSAP,
                          JexBuffer(std::string(static_cast<size_t>(c.called), 'b').c_str()));
        frame.UserData() = JexBuffer("data");
        const JexBuffer wire = frame;
        EXPECT_EQ(frame.Code(), c.status);
        if (c.status == 0) {
            // For 247 characters, 1 + 5 + 2 + 247 = 255, the largest count a byte holds. The case
            // with 248 reaches 256 and is refused.
            EXPECT_EQ(static_cast<unsigned char>(wire.Data()[0]), 1 + 5 + 2 + c.calling);
            Frame back;
            back = wire;
            EXPECT_EQ(back.Code(), Frame::OK);
            continue;
        }
        EXPECT_STREQ(frame.Args()[1].Data(), c.why);
        // A refused encoding yields an empty buffer, not a truncated frame.
        EXPECT_EQ(wire.Length(), 0);
    }
}

// Random fields of every frame type survive an encoding and a decoding,
// and the bytes of a decoded frame encode the same again.
TEST(JexTp2Frame, RoundTripOverRandomFields) {
    // A fixed seed makes every run draw the same frames, so a failure can be reproduced.
    std::mt19937 random(20261210);
    // Returns a value from 0 to n - 1 by taking the remainder.
    auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    // Returns between 0 and `longest` random bytes, NULs included, so empty texts and embedded
    // zeros are both exercised.
    auto text = [&](int longest) {
        std::string out(static_cast<size_t>(below(longest + 1)), '\0');
        for (char& c : out) c = static_cast<char>(below(256));
        return JexBuffer(out.data(), static_cast<int>(out.size()));
    };
    // Any 32-bit value but the one that means "not set".
    auto anyButAbsent = [&] {
        // The draw goes through uint32_t so that the whole 32-bit range, negatives included, is
        // covered.
        const int value = static_cast<int>(static_cast<uint32_t>(random()));
        return value == Frame::kAbsent ? 0 : value;
    };
    const int codes[] = {Frame::kCR, Frame::kCC, Frame::kDR, Frame::kDC,
                         Frame::kDT, Frame::kED, Frame::kER};
    for (int round = 0; round < 2000; ++round) {
        Frame frame;
        const int code = codes[below(7)];
        frame.SetFrameCode(code);
        // Every attribute is set, whatever the code. The switch below then picks the ones the
        // chosen frame type must carry back.
        const std::vector<std::pair<int, int>> values = {
            {Frame::DST_REF, below(65536)},  {Frame::SRC_REF, below(65536)},
            {Frame::CLASS, below(16)},       {Frame::OPTIONS, below(16)},
            {Frame::REASON, below(256)},     {Frame::TPDU_NR, below(256)},
            {Frame::CAUSE, below(256)},      {Frame::PRIORITY, below(65536)},
            {Frame::TPDU_SIZE, below(256)},  {Frame::VERSION, below(256)},
            {Frame::ADD_OPTION, below(256)}, {Frame::EXT_REASON, anyButAbsent()}};
        // The results are not checked here. Whichever attributes the code ignores are left out of
        // the comparison further down.
        for (auto [id, value] : values) frame.SetAttr(id, value);
        frame.SetAttr(Frame::CALLING_TSAP, text(40));
        frame.SetAttr(Frame::CALLED_TSAP, text(40));
        frame.SetAttr(Frame::EXTRA_PARAMETER, text(12));
        frame.UserData() = text(300);
        const JexBuffer wire = frame;
        ASSERT_EQ(frame.Code(), Frame::OK);

        Frame back;
        back = wire;
        ASSERT_EQ(back.Code(), Frame::OK) << HexOf(wire);
        EXPECT_EQ(back.FrameCode(), code);
        EXPECT_EQ(Bytes(back.UserData()), Bytes(frame.UserData()));
        std::vector<int> carried = {Frame::DST_REF};
        switch (code) {
            case Frame::kCR:
            case Frame::kCC:
                carried.insert(carried.end(),
                               {Frame::SRC_REF, Frame::CLASS, Frame::OPTIONS, Frame::PRIORITY,
                                Frame::TPDU_SIZE, Frame::VERSION, Frame::ADD_OPTION,
                                Frame::CALLING_TSAP, Frame::CALLED_TSAP, Frame::EXTRA_PARAMETER});
                break;
            case Frame::kDR:
                carried.insert(carried.end(), {Frame::SRC_REF, Frame::REASON, Frame::EXT_REASON});
                break;
            case Frame::kDC: carried.push_back(Frame::SRC_REF); break;
            case Frame::kDT:
            case Frame::kED: carried.push_back(Frame::TPDU_NR); break;
            default: carried.push_back(Frame::CAUSE); break;
        }
        for (int id : carried) {
            SCOPED_TRACE(id);
            int sent = 0, got = 1;
            // Integer ids answer 0 here. For a text id the integer read fails, and the attribute
            // is then compared as text, including an empty TSAP whose result is "undefined".
            if (frame.GetAttr(id, sent) == 0) {
                EXPECT_EQ(back.GetAttr(id, got), 0);
                EXPECT_EQ(got, sent);
                continue;
            }
            JexBuffer sentText, gotText;
            const int result = frame.GetAttr(id, sentText);
            EXPECT_EQ(back.GetAttr(id, gotText), result);
            EXPECT_EQ(Bytes(gotText), Bytes(sentText));
        }
        const JexBuffer again = back;
        // Re-encoding a decoded frame must reproduce the very same bytes.
        EXPECT_EQ(HexOf(again), HexOf(wire));
    }
}

// The reads every attribute table promises (an unknown number, the wrong
// kind) are in testing/AttributeTables_test.cpp.
TEST(JexTp2Frame, AttributesAnswerByTheirResultOnly) {
    Frame frame;
    int value = 0;
    JexBuffer text;
    struct Case {
        const char* name;
        // Each call returns the result code that must match `result`.
        std::function<int()> call;
        int result;
    } cases[] = {
        {"LI is read only", [&] { return frame.SetAttr(Frame::LI, 3); }, Frame::ATTRNOTINT},
        {"unknown integer", [&] { return frame.SetAttr(42, 3); }, Frame::ATTRNOTINT},
        {"text id as integer", [&] { return frame.SetAttr(Frame::CALLING_TSAP, 3); },
         Frame::ATTRNOTINT},
        {"integer id as text", [&] { return frame.SetAttr(Frame::PRIORITY, JexBuffer("x")); },
         Frame::kNotText},
        {"unset fixed field", [&] { return frame.GetAttr(Frame::CAUSE, value); },
         Frame::ATTRUNDEFINED},
        {"empty text", [&] { return frame.GetAttr(Frame::EXTRA_PARAMETER, text); },
         Frame::ATTRUNDEFINED},
        {"parameter set absent reads as it stands",
         [&] {
             // A parameter set to kAbsent is stored as that value and reads back unchanged, rather
             // than as undefined.
             frame.SetAttr(Frame::PRIORITY, Frame::kAbsent);
             return frame.GetAttr(Frame::PRIORITY, value) == 0 && value == Frame::kAbsent ? 0 : -1;
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.result);
        // Attribute errors show only in the return value. The frame's Code() stays OK after every
        // call, and all cases share one frame in order.
        EXPECT_EQ(frame.Code(), Frame::OK);
    }
}

TEST(JexTp2Frame, DumpOfEachFrameType) {
    JexBuffer user("xy");
    // The expected user-data part is captured from JexBuffer's own Dump, so these cases depend
    // only on the frame's layout around it.
    const std::string userDump =
        "  User Data:\n" + tavro::testing::CapturedFile([&](FILE* out) { user.Dump(out); });
    struct Case {
        const char* name;
        std::function<void(Frame&)> build;
        // Passed as Dump's second argument. The CC case sets it to 1, and its expected text ends
        // before any user-data dump.
        int headerOnly;
        std::string text;
    } cases[] = {
        {"CR",
         [&](Frame& f) {
             // Options set to 10 are printed as "a", which shows that the dump writes them in hex.
             SetAll(f, Frame::kCR, {{1, 1}, {2, 2}, {3, 2}, {4, 10}, {135, 128}});
             f.SetAttr(Frame::CALLING_TSAP, JexBuffer("l/ab/7"));
             f.UserData() = user;
         },
         0,
         "[CR frame]\n  LI: 23, DST-REF: 1, SRC-REF: 2, CLASS: 2, OPTIONS: a DATALEN: 2\n"
         "  Variable Items:\n    Calling TSAP ID: l/ab/7\n    Called TSAP ID:  \n"
         "    Version:         1\n    Add Option:      1\n    Priority:        128\n" +
             userDump},
        {"CC header only",
         [&](Frame& f) {
             SetAll(f, Frame::kCC, {{1, 2}, {2, 1}, {3, 2}, {4, 1}});
             f.SetAttr(Frame::CALLED_TSAP, JexBuffer("Local Daemon"));
             f.UserData() = user;
         },
         1,
         "[CC frame]\n  LI: 29, DST-REF: 2, SRC-REF: 1, CLASS: 2, OPTIONS: 1 DATALEN: 2\n"
         "  Variable Items:\n    Calling TSAP ID: \n    Called TSAP ID:  Local Daemon\n"
         "    Version:         1\n    Add Option:      1\n    Priority:        0\n"},
        {"DR",
         [&](Frame& f) {
             SetAll(f, Frame::kDR, {{1, 3}, {2, 4}, {5, 128}, {224, 8}});
         },
         0,
         "[DR frame]\n  LI: 11, DST-REF: 3, SRC-REF: 4, REASON: 128, EXT-REASON: 8 DATALEN: 0\n"},
        {"DC",
         [&](Frame& f) {
             SetAll(f, Frame::kDC, {{1, 5}, {2, 6}});
             f.UserData() = user;
         },
         0, "[DC frame]\n  LI: 5, DST-REF: 5, SRC-REF: 6\n"},
        {"DT",
         [&](Frame& f) {
             SetAll(f, Frame::kDT, {{1, 0x1234}, {6, 5}});
             f.UserData() = user;
         },
         0, "[DT frame]\n  LI: 4, DST-REF: 4660, TPDU-NR: 5 DATALEN: 2\n" + userDump},
        {"ED",
         [&](Frame& f) {
             SetAll(f, Frame::kED, {{1, 1}, {6, 2}});
         },
         0, "[ED frame]\n  LI: 4, DST-REF: 1, TPDU-NR: 2 DATALEN: 0\n"},
        {"ER",
         [&](Frame& f) {
             SetAll(f, Frame::kER, {{1, 7}, {7, 9}});
         },
         0, "[ER frame]\n  LI: 4, DST-REF: 7, CAUSE: 9\n"},
        {"unknown code, sign-extended", [&](Frame& f) { f.SetFrameCode(0xA5); }, 0,
         "This is an unknown frame type (code %xffffffa5)\n"},
        {"unknown code", [&](Frame& f) { f.SetFrameCode(0x42); }, 0,
         "This is an unknown frame type (code %x42)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame;
        c.build(frame);
        // Encode runs before each dump. The LI values in the expected texts match the encoded
        // header lengths, for example 5 for a DC, as in its vector.
        frame.Encode();
        EXPECT_EQ(tavro::testing::CapturedFile([&](FILE* out) { frame.Dump(out, c.headerOnly); }),
                  c.text);
    }
}

}  // namespace
