// Tests of the net messages: wire form, decoding of good and bad bytes, copies, dumps.
#include "jexlink/core/JexNetMsg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/DebugCheck.h"
#include "testing/support/AddressSpaceLimit.h"
#include "testing/support/CapturedFile.h"

namespace {

std::string Wire(const JexBuffer& b) {
    return b.Data() ? std::string(b.Data(), b.Length()) : std::string();
}

std::string Item(const JexNetMsg& m, int i) { return Wire(m[i]); }

JexBuffer Bytes(const std::string& s) { return JexBuffer(s.data(), static_cast<int>(s.size())); }

TEST(JexNetMsg, EncodesWireForm) {
    struct Case {
        const char* name;
        int type;
        std::vector<std::pair<int, std::string>> items;
        std::string wire;
    } cases[] = {
        {"empty", 7, {}, "\x07"},
        {"one item", 65, {{1, "xy"}}, std::string("A\x01\x02\x00\x00xy", 7)},
        {"present but empty", 65, {{1, ""}}, std::string("A\x01\x00\x00\x00", 5)},
        {"slot order",
         66,
         {{200, "b"}, {3, "a"}},
         std::string("B\x03\x01\x00\x00"
                     "a\xC8\x01\x00\x00"
                     "b",
                     11)},
        {"raw", 68, {{68, "payload"}}, "dpayload"},
        {"raw empty", 68, {{68, ""}}, "d"},
        {"raw needs type D", 69, {{68, "p"}}, std::string("E\x44\x01\x00\x00p", 6)},
        {"raw needs only item",
         68,
         {{68, "p"}, {1, ""}},
         std::string("D\x01\x00\x00\x00\x44\x01\x00\x00p", 10)},
        {"length bytes",
         1,
         {{0, std::string(0x010203, 'z')}},
         std::string("\x01\x00\x03\x02\x01", 5) + std::string(0x010203, 'z')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JexNetMsg m(c.type);
        for (const auto& [slot, bytes] : c.items) m[slot] = Bytes(bytes);
        EXPECT_EQ(Wire(m.Encode()), c.wire);
        JexBuffer out("stale");
        EXPECT_EQ(m.Encode(out), JexNetMsg::kEncoded);
        EXPECT_EQ(Wire(out), c.wire);
    }
}

TEST(JexNetMsg, DecodesGoodAndBadBytes) {
    struct Case {
        const char* name;
        std::string wire;
        int type;
        int corrupt;
        std::vector<std::pair<int, std::string>> items;
    } cases[] = {
        {"empty input", "", 0, 1, {}},
        {"type only", "\x07", 7, 0, {}},
        {"one item", std::string("A\x01\x02\x00\x00xy", 7), 65, 0, {{1, "xy"}}},
        {"empty item", std::string("A\x01\x00\x00\x00", 5), 65, 0, {{1, ""}}},
        {"raw", "dabc", 68, 0, {{68, "abc"}}},
        {"raw empty", "d", 68, 0, {{68, ""}}},
        {"item runs past end",
         std::string("\x07\x01\x05\x00\x00"
                     "a",
                     6),
         7,
         1,
         {}},
        {"trailing byte",
         std::string("\x07\x01\x01\x00\x00"
                     "a\x09",
                     7),
         7,
         1,
         {{1, "a"}}},
        {"three trailing bytes", std::string("\x07\x01\x00\x00", 4), 7, 1, {}},
        {"later item replaces",
         std::string("\x07\x01\x01\x00\x00"
                     "a\x01\x01\x00\x00"
                     "b",
                     11),
         7,
         0,
         {{1, "b"}}},
        {"huge claimed length",
         std::string("\x07\x01\xFF\xFF\xFF"
                     "abc",
                     8),
         7,
         1,
         {}},
        {"complete item before a bad one",
         std::string("\x07\x02\x01\x00\x00"
                     "a\x03\x09\x00\x00",
                     10),
         7,
         1,
         {{2, "a"}}},
    };
    for (const Case& c : cases) {
        for (const bool inPlace : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (inPlace ? ", in place" : ""));
            JexNetMsg m(9);
            m[5] = JexBuffer("old");
            JexBuffer frame = Bytes(c.wire);
            if (inPlace)
                m.DecodeInPlace(frame);
            else
                m.Decode(frame);
            EXPECT_EQ(m.Type(), c.type);
            EXPECT_EQ(m.Corrupt(), c.corrupt);
            EXPECT_EQ(m.ItemCount(), static_cast<int>(c.items.size()));
            for (const auto& [slot, bytes] : c.items) {
                EXPECT_EQ(Item(m, slot), bytes);
                // Every item ends in a NUL, wherever its bytes lie.
                EXPECT_EQ(m[slot].Data()[m[slot].Length()], '\0');
            }
            if (inPlace) {
                EXPECT_EQ(frame.Data(), nullptr);
            }
        }
    }
}

// A message decoded in place, its items lent stretches of the frame.
void InPlace(JexNetMsg& m, const std::string& wire) {
    JexBuffer frame = Bytes(wire);
    const char* storage = frame.Data();
    m.DecodeInPlace(frame);
    EXPECT_EQ(m.Corrupt(), 0);
    EXPECT_EQ(m[1].Data(), storage + 5);  // no storage of its own
}

TEST(JexNetMsg, AnItemDecodedInPlaceTakesStorageOfItsOwnOnceChanged) {
    // Items 1 and 2 lie side by side in the frame: a change of item 1 that
    // wrote past its bytes would show in item 2 (or to the sanitizers).
    const std::string wire(
        "E\x01\x02\x00\x00"
        "ab"
        "\x02\x03\x00\x00"
        "cde",
        14);
    const std::optional<std::string> absent;
    struct Case {
        const char* name;
        void (*change)(JexNetMsg& m);
        std::optional<std::string> first;  // item 1 afterwards
        std::string second;                // item 2 afterwards
    } cases[] = {
        {"appended to", [](JexNetMsg& m) { m[1] += JexBuffer("zz"); }, "abzz", "cde"},
        {"appended to from itself", [](JexNetMsg& m) { m[1] += m[1]; }, "abab", "cde"},
        {"a char appended", [](JexNetMsg& m) { m[1] += 'z'; }, "abz", "cde"},
        {"cut", [](JexNetMsg& m) { m[1].SetLength(1); }, "a", "cde"},
        {"grown", [](JexNetMsg& m) { m[1].SetLength(4); }, std::string("ab\0\0", 4), "cde"},
        {"given other bytes", [](JexNetMsg& m) { m[1] = JexBuffer("longer text"); }, "longer text",
         "cde"},
        {"given its neighbour's", [](JexNetMsg& m) { m[1] = m[2]; }, "cde", "cde"},
        {"kept in part", [](JexNetMsg& m) { m[1].Keep(1, 1); }, "b", "cde"},
        {"extracted from itself", [](JexNetMsg& m) { m[1].Extract(m[1], 0, 1); }, "a", "cde"},
        {"a short set", [](JexNetMsg& m) { m[1].SetShort(0x4241); }, "AB", "cde"},
        {"written where it lies", [](JexNetMsg& m) { m[1].Data()[0] = 'x'; }, "xb", "cde"},
        {"freed", [](JexNetMsg& m) { m[1].Free(); }, absent, "cde"},
        {"swapped with a buffer",
         [](JexNetMsg& m) {
             JexBuffer other("other");
             m[1].Swap(other);
             EXPECT_EQ(Wire(other), "ab");
         },
         "other", "cde"},
        {"swapped with its neighbour", [](JexNetMsg& m) { m[1].Swap(m[2]); }, "cde", "ab"},
        {"decoded again from its neighbour",
         [](JexNetMsg& m) { m.DecodeInPlace(m[2]); },  // 'c', then a short item head
         absent, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JexNetMsg m;
        InPlace(m, wire);
        c.change(m);
        EXPECT_EQ(m.Present(1), c.first.has_value());
        if (c.first) {
            EXPECT_EQ(Item(m, 1), *c.first);
            EXPECT_EQ(m[1].Data()[m[1].Length()], '\0');
        }
        EXPECT_EQ(Item(m, 2), c.second);
    }
}

TEST(JexNetMsg, WhatAnItemDecodedInPlaceGaveOutOutlivesTheMessage) {
    const std::string wire(
        "E\x01\x02\x00\x00"
        "ab"
        "\x02\x03\x00\x00"
        "cde",
        14);
    JexBuffer swapped;
    JexBuffer copied;
    {
        JexNetMsg m;
        InPlace(m, wire);
        swapped.Swap(m[1]);
        copied = m[2];
        EXPECT_FALSE(m[1].HoldsData());
        m.Clear();
    }
    {
        // Decoded again from the bytes of its frame (item 2's slot byte now
        // the NUL that ends item 1).
        JexNetMsg m;
        InPlace(m, wire);
        m.Decode(m[1].Data() - 5, 14);
        EXPECT_EQ(m.Corrupt(), 0);
        EXPECT_EQ(Item(m, 1), "ab");
        EXPECT_EQ(Item(m, 0), "cde");
    }
    EXPECT_EQ(Wire(swapped), "ab");
    EXPECT_EQ(Wire(copied), "cde");
    // A frame that is an item of the message, and the copy of a message.
    JexNetMsg m('E');
    m[1] = JexBuffer("ab");
    ASSERT_EQ(m.Encode(m[9]), JexNetMsg::kEncoded);
    m.DecodeInPlace(m[9]);
    EXPECT_EQ(m.Corrupt(), 0);
    EXPECT_EQ(m.ItemCount(), 1);
    EXPECT_EQ(Item(m, 1), "ab");
    const JexNetMsg copy(m);
    m.Clear();
    EXPECT_EQ(Item(copy, 1), "ab");
}

TEST(JexNetMsg, DecodeInPlaceTakesEmptyAndHugeFrames) {
    JexNetMsg m(7);
    JexBuffer none;
    m.DecodeInPlace(none);
    EXPECT_EQ(m.Corrupt(), 1);
    EXPECT_EQ(m.ItemCount(), 0);
    JexBuffer empty;
    empty.SetLength(0);
    m.DecodeInPlace(empty);
    EXPECT_EQ(m.Corrupt(), 1);
    // The largest item the wire form frames, and an empty one after it.
    const int big = JexNetMsg::kItemLimit - 1;
    JexBuffer frame;
    frame.SetLength(5 + big + 4);
    char* b = frame.Data();
    b[0] = 'E';
    b[1] = 1;
    b[2] = static_cast<char>(big & 0xFF);
    b[3] = static_cast<char>((big >> 8) & 0xFF);
    b[4] = static_cast<char>((big >> 16) & 0xFF);
    b[5 + big] = 2;
    m.DecodeInPlace(frame);
    EXPECT_EQ(m.Corrupt(), 0);
    EXPECT_EQ(m[1].Data(), b + 5);
    EXPECT_EQ(m[1].Length(), big);
    EXPECT_EQ(m[1].Data()[big], '\0');
    EXPECT_TRUE(m.Present(2));
    EXPECT_EQ(m[2].Length(), 0);
    EXPECT_EQ(Wire(m.Encode()).size(), static_cast<size_t>(5 + big + 4));
}

TEST(JexNetMsg, RoundTripKeepsEveryItem) {
    JexNetMsg m('Q');
    for (int i = 0; i < 256; i += 5)
        m[i] = Bytes(std::string(static_cast<size_t>(i), static_cast<char>(i)));
    JexNetMsg back;
    back.Decode(m.Encode());
    EXPECT_EQ(back.Corrupt(), 0);
    EXPECT_EQ(back.Type(), 'Q');
    EXPECT_EQ(back.ItemCount(), m.ItemCount());
    for (int i = 0; i < 256; ++i) EXPECT_TRUE(back[i] == m[i]) << i;
}

// A message keeps its first groups of slots inside itself and takes the
// others from the heap: records whose items fall in one, two, three and
// all groups decode the same every way, into a fresh message and into
// one that decoded another record before.
TEST(JexNetMsg, EveryDecodeKeepsItemsOfFewAndManyGroups) {
    const struct {
        const char* name;
        std::vector<int> slots;
    } rows[] = {
        {"one group", {68}},
        {"two groups", {1, 68}},
        {"three groups", {1, 68, 200}},
        {"all groups", {0, 9, 17, 30, 40, 55, 63, 64, 100, 128, 170, 201, 230, 255}},
    };
    const auto same = [](const JexNetMsg& m, const JexNetMsg& want) {
        if (m.Corrupt() != 0 || m.Type() != want.Type() || m.ItemCount() != want.ItemCount())
            return false;
        for (int i = 0; i < JexNetMsg::kItems; ++i)
            if (!(m[i] == want[i])) return false;
        return true;
    };
    JexNetMsg reused;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        JexNetMsg want('R');
        for (int slot : row.slots)
            want[slot] = Bytes(std::string(static_cast<size_t>(slot % 7), static_cast<char>(slot)));
        const JexBuffer wire = want.Encode();
        JexNetMsg decoded;
        decoded.Decode(wire);
        EXPECT_TRUE(same(decoded, want));
        JexBuffer frame(wire);
        JexNetMsg inPlace;
        inPlace.DecodeInPlace(frame);
        EXPECT_TRUE(same(inPlace, want));
        const JexNetMsg copy(inPlace);
        EXPECT_EQ(Wire(copy.Encode()).substr(1), Wire(wire).substr(1));
        JexBuffer lead(wire.Data(), 5);
        JexBuffer rest(wire.Data() + 5, wire.Length() - 5);
        JexNetMsg taken;
        taken.DecodeTaking(lead, rest);
        EXPECT_TRUE(same(taken, want));
        JexBuffer again(wire);
        reused.DecodeInPlace(again);
        EXPECT_TRUE(same(reused, want));
        reused[3] = JexBuffer("written");
        EXPECT_EQ(Item(reused, 3), "written");
    }
}

// Groups of slots come from the heap several at a time: a message filled
// item by item, one that decodes a record of new groups while it holds
// spare ones, one cut short inside a record, and messages swapped between
// those steps all keep every item where it was put (and, under the
// sanitizers, free each piece once).
TEST(JexNetMsg, GroupsTakenInPiecesKeepEveryItem) {
    const auto value = [](int slot, int round) {
        return std::string(static_cast<size_t>(1 + (slot + round) % 5), static_cast<char>(slot));
    };
    const auto fill = [&](JexNetMsg& m, const std::vector<int>& slots, int round) {
        for (int slot : slots) m[slot] = Bytes(value(slot, round));
    };
    const auto holds = [&](const JexNetMsg& m, const std::vector<int>& slots, int round) {
        if (m.ItemCount() != static_cast<int>(slots.size())) return false;
        for (int slot : slots)
            if (Item(m, slot) != value(slot, round)) return false;
        return true;
    };
    std::vector<int> all;
    for (int i = 0; i < JexNetMsg::kItems; ++i) all.push_back(i);
    std::vector<int> downward(all.rbegin(), all.rend());
    const struct {
        const char* name;
        std::vector<int> before;  // filled item by item first
        std::vector<int> record;  // then decoded in place
    } rows[] = {
        {"every slot upward, then a record of them all", all, all},
        {"every slot downward, then a small record", downward, {68}},
        {"three groups, then a record of five new ones", {1, 9, 17}, {40, 60, 100, 140, 250}},
        {"nothing, then a record of every other group", {}, {0, 16, 32, 48, 64, 80, 96, 240}},
        {"one group, then a record of it and four more", {68}, {65, 70, 120, 180, 200, 255}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        JexNetMsg m(1);
        fill(m, row.before, 0);
        EXPECT_TRUE(holds(m, row.before, 0));
        JexNetMsg want('R');
        fill(want, row.record, 1);
        JexBuffer frame = want.Encode();
        m.DecodeInPlace(frame);
        EXPECT_EQ(m.Corrupt(), 0);
        EXPECT_TRUE(holds(m, row.record, 1));
        {
            // Swapped with a message of pieces of its own, each of the two
            // makes more groups; that message then goes before this one
            // makes more.
            JexNetMsg other(2);
            fill(other, row.before, 2);
            m.Swap(other);
            EXPECT_TRUE(holds(other, row.record, 1));
            EXPECT_TRUE(holds(m, row.before, 2));
            other.Clear();
            fill(other, all, 4);
            EXPECT_TRUE(holds(other, all, 4));
        }
        // Filled again after a clearing: the groups made stay in use.
        m.Clear();
        fill(m, all, 3);
        EXPECT_TRUE(holds(m, all, 3));
        // A record cut inside its last item keeps those before it.
        JexBuffer cut = want.Encode();
        cut.SetLength(cut.Length() - 1);
        JexNetMsg shortOne;
        shortOne.DecodeInPlace(cut);
        EXPECT_EQ(shortOne.Corrupt(), 1);
        std::vector<int> kept(row.record.begin(), row.record.end() - 1);
        EXPECT_TRUE(holds(shortOne, kept, 1));
    }
}

// Room made for slots ahead of their items holds no item, and the items
// then written (in its groups or beyond them) are those of a message
// filled without it.
TEST(JexNetMsg, RoomMadeForSlotsHoldsNoItem) {
    std::vector<int> all;
    for (int i = 0; i < JexNetMsg::kItems; ++i) all.push_back(i);
    const struct {
        const char* name;
        std::vector<int> before;  // items filled first
        std::vector<int> room;    // then room made for these
        std::vector<int> after;   // then these filled
    } rows[] = {
        {"a handshake answer",
         {},
         {'t', 'h', 'P', 'z', 'r', 's', 'y', 'V', 'a'},
         {'t', 'h', 'P', 'z', 'r', 's', 'y', 'V', 'a', 'T', 'N', 'p', '/', '0'}},
        {"none", {1}, {}, {2, 200}},
        {"repeated, negative and wrapping slots", {}, {5, 5, -1, 256 + 9, 300, 9}, {9, 44, 5}},
        {"every slot, after some were made", {3, 100}, all, all},
        {"slots whose groups are made already", {3, 100}, {4, 101}, {4, 101, 3}},
    };
    const auto value = [](int slot) { return std::string(1 + slot % 3, static_cast<char>(slot)); };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        JexNetMsg m('A');
        JexNetMsg plain('A');
        for (int slot : row.before) m[slot] = plain[slot] = Bytes(value(slot));
        m.MakeRoomFor(row.room.data(), static_cast<int>(row.room.size()));
        EXPECT_EQ(m.ItemCount(), static_cast<int>(row.before.size()));
        EXPECT_TRUE(m.Encode() == plain.Encode());
        for (int slot : row.after) m[slot] = plain[slot] = Bytes(value(slot));
        EXPECT_EQ(m.ItemCount(), plain.ItemCount());
        EXPECT_TRUE(m.Encode() == plain.Encode());
        m.Clear();
        EXPECT_EQ(m.NextItem(-1), JexNetMsg::kItems);
    }
}

// A record decoded in place is passed on as the bytes it came in only when
// those are what Encode would write and its items are still where the
// decode left them; its items read the same during and after.
TEST(JexNetMsg, DecodedBytesArePassedOnOnlyAsEncodeWouldWriteThem) {
    const auto item = [](int slot, const std::string& bytes) {
        std::string head(4, '\0');
        head[0] = static_cast<char>(slot);
        head[1] = static_cast<char>(bytes.size() & 0xFF);
        head[2] = static_cast<char>((bytes.size() >> 8) & 0xFF);
        head[3] = static_cast<char>((bytes.size() >> 16) & 0xFF);
        return head + bytes;
    };
    const std::string huge(1 << 20, '\xfe');
    const struct {
        const char* name;
        std::string frame;
        bool passed;
        void (*change)(JexNetMsg&);  // made after the decode
    } rows[] = {
        {"items in slot order", "L" + item('V', "2.3") + item('t', "time") + item('z', "p"), true,
         nullptr},
        {"type alone", "F", true, nullptr},
        {"empty items, first and last slots", "Q" + item(0, "") + item(255, ""), true, nullptr},
        {"a huge item of high bytes", "Q" + item(1, huge) + item(2, "\xc3\xa9"), true, nullptr},
        {"a DATA record of more than its DATA item", "D" + item('D', "x") + item('E', "y"), true,
         nullptr},
        {"slots out of order", "L" + item('t', "a") + item('V', "b"), false, nullptr},
        {"a slot twice", "L" + item('t', "a") + item('t', "b"), false, nullptr},
        {"trailing bytes", "L" + item('t', "a") + "xy", false, nullptr},
        {"cut inside an item", ("L" + item('t', "abc")).substr(0, 7), false, nullptr},
        {"a DATA record of its DATA item alone", "D" + item('D', "x"), false, nullptr},
        {"an item given other bytes", "L" + item('t', "a") + item('z', "b"), false,
         [](JexNetMsg& m) { m['t'] = JexBuffer("other"); }},
        {"an item freed", "L" + item('t', "a") + item('z', "b"), false,
         [](JexNetMsg& m) { m['z'].Free(); }},
        {"an item added", "L" + item('t', "a") + item('z', "b"), false,
         [](JexNetMsg& m) { m['a'] = JexBuffer("new"); }},
        {"an item written in place", "L" + item('t', "a") + item('z', "b"), true,
         [](JexNetMsg& m) { m['t'].Data()[0] = 'w'; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        JexBuffer frame = Bytes(row.frame);
        JexNetMsg m;
        m.DecodeInPlace(frame);
        if (row.change) row.change(m);
        ASSERT_EQ(m.HoldsWireForm(), row.passed);
        if (!row.passed) continue;
        std::vector<std::string> items;
        for (int i = m.NextItem(-1); i < JexNetMsg::kItems; i = m.NextItem(i))
            items.push_back(Item(m, i));
        const std::string encoded = Wire(m.Encode());
        const std::string written = m.WriteWireForm([](const JexBuffer& b) { return Wire(b); });
        EXPECT_TRUE(written == encoded);
        // Its items read as before, each ended by its NUL again.
        size_t k = 0;
        for (int i = m.NextItem(-1); i < JexNetMsg::kItems; i = m.NextItem(i), ++k) {
            EXPECT_TRUE(Item(m, i) == items[k]) << i;
            EXPECT_EQ(m[i].Data()[m[i].Length()], '\0') << i;
        }
        EXPECT_TRUE(m.HoldsWireForm());
    }
}

TEST(JexNetMsg, EncodeRefusesWhatCannotBeFramed) {
    JexNetMsg big(1);
    big[2].SetLength(JexNetMsg::kItemLimit);
    JexBuffer out("stale");
    EXPECT_EQ(big.Encode(out), JexNetMsg::kRefused);
    EXPECT_EQ(out.Data(), nullptr);
    EXPECT_EQ(big.Encode(big[3]), JexNetMsg::kRefused);  // also into an own item
    big[3].Free();
    big[2].SetLength(JexNetMsg::kItemLimit - 1);
    EXPECT_EQ(big.Encode(out), JexNetMsg::kEncoded);
    EXPECT_EQ(out.Length(), 5 + JexNetMsg::kItemLimit - 1);

    JexNetMsg raw(68);  // the raw form has no length field
    raw[68].SetLength(JexNetMsg::kItemLimit + 10);
    EXPECT_EQ(raw.Encode().Length(), 1 + JexNetMsg::kItemLimit + 10);

    JexNetMsg typedD('d');  // would read back as a raw message
    typedD[1] = JexBuffer("x");
    EXPECT_EQ(typedD.Encode().Data(), nullptr);
    EXPECT_EQ(typedD.Encode(out), JexNetMsg::kRefused);
}

TEST(JexNetMsgDeathTest, TypeDIsRefused) {
    JexNetMsg m;
    EXPECT_DEATH(m.Type('d'), "JexNetMsg::Type\\(\\) can't use 'd' as JexNetMsg type");
}

// The contract of the item references: a reference kept across Clear or
// Decode and then given storage would be left out of the wire form.
TEST(JexNetMsgDeathTest, AnItemGivenStorageThroughAStaleReferenceStopsEncode) {
    if (!platform::kDebugChecks) GTEST_SKIP() << "a release build does not check";
    for (const bool decoded : {false, true}) {
        SCOPED_TRACE(decoded ? "across Decode" : "across Clear");
        JexNetMsg m('M');
        JexBuffer& stale = m[7];
        if (decoded)
            m.Decode(Bytes(std::string("M\x01\x01\0\0x", 6)));
        else
            m.Clear();
        stale = Bytes("lost");
        EXPECT_DEATH((void)m.Encode(), "broken contract: JexNetMsg: an item reference");
        JexBuffer head, tail;
        EXPECT_DEATH((void)m.EncodeAround(1, Bytes("x"), head, tail), "broken contract");
        // Asked for again, the item is noted and travels.
        m[7] = Bytes("kept");
        EXPECT_NE(Wire(m.Encode()).find("kept"), std::string::npos);
    }
}

TEST(JexNetMsg, TypeKeepsLowByte) {
    JexNetMsg m(0x141);
    EXPECT_EQ(m.Type(), 0x41);
    m.Type(0x1FF);
    EXPECT_EQ(m.Type(), 0xFF);
}

TEST(JexNetMsg, SlotsWrapAndNegativeIndexIsRejected) {
    static int seen;
    seen = 0;
    auto previous = JexBufferBase::SetIndexErrorHandler([](int index) {
        seen = index;
        return 0;
    });
    JexNetMsg m;
    m[256 + 3] = JexBuffer("w");
    EXPECT_EQ(Item(m, 3), "w");
    m[-1] = JexBuffer("lost");
    EXPECT_EQ(seen, -1);
    EXPECT_EQ(m.ItemCount(), 1);
    EXPECT_EQ(m[-5].Data(), nullptr);
    JexBufferBase::SetIndexErrorHandler(previous);
}

// With no memory to be had, on a thread that has touched nothing yet: a
// write to an item whose group cannot be made, to a negative index, and a
// decode of an item leave the message whole or plainly not: Encode says
// kNoMemory (never a wire form without the item), a decode is corrupt, and
// the failure path allocates nothing of its own, so the process lives.
TEST(JexNetMsg, WithoutMemoryAMessageLosesNoItemUnseen) {
    if (const char* why = tavro::testing::NoAddressSpaceLimit()) GTEST_SKIP() << why;
    static const char kEncoded[] = {'X', 5, 1, 0, 0, 'a'};
    const struct {
        const char* name;
        bool (*run)(JexNetMsg& m);
    } rows[] = {
        {"an item whose group cannot be made",
         [](JexNetMsg& m) {
             m[5] = JexBuffer("a");
             JexBuffer wire;
             return m.Encode(wire) == JexNetMsg::kNoMemory && !wire.Data() && m.ItemCount() == 0;
         }},
        {"a text item",
         [](JexNetMsg& m) {
             JexBuffer wire;
             return !m.SetText(5, "a") && m.Encode(wire) == JexNetMsg::kNoMemory && !wire.Data();
         }},
        {"a negative index",
         [](JexNetMsg& m) {
             m[-1] = JexBuffer("a");
             JexBuffer head;
             JexBuffer tail;
             return m.ItemCount() == 0 && m.EncodeAround(3, m[-2], head, tail) != 0 &&
                    !head.Data() && !tail.Data();
         }},
        {"a decode",
         [](JexNetMsg& m) {
             m.Decode(kEncoded, sizeof kEncoded);
             JexBuffer wire;
             return m.Corrupt() == 1 && m.Encode(wire) == JexNetMsg::kNoMemory;
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto end = tavro::testing::RunWithoutMemory([&](std::string&) {
            JexBufferBase::SetIndexErrorHandler([](int) { return 0; });
            JexNetMsg m('X');
            return row.run(m) ? 0 : 1;
        });
        EXPECT_EQ(end.exitCode, 0) << "signal " << end.signal;
    }
}

TEST(JexNetMsg, NextItemWalksThePresentItemsInSlotOrder) {
    const auto walk = [](const JexNetMsg& m) {
        std::vector<int> slots;
        for (int i = m.NextItem(-1); i < JexNetMsg::kItems; i = m.NextItem(i)) slots.push_back(i);
        return slots;
    };
    JexNetMsg m;
    EXPECT_EQ(walk(m), std::vector<int>{});
    for (int slot : {255, 64, 0, 63, 130}) m[slot] = JexBuffer("x");
    m[65].SetLength(0);  // present though empty
    (void)m[7];          // asked for, never given storage
    m[130].Free();       // given storage, then freed
    EXPECT_EQ(walk(m), (std::vector<int>{0, 63, 64, 65, 255}));
    EXPECT_EQ(m.NextItem(-5), 0);
    EXPECT_EQ(m.NextItem(65), 255);
    EXPECT_EQ(m.NextItem(255), JexNetMsg::kItems);
    EXPECT_EQ(m.NextItem(400), JexNetMsg::kItems);
    // Every way a message gets or loses items keeps the walk exact.
    m.Clear();
    EXPECT_EQ(walk(m), std::vector<int>{});
    m[9] = JexBuffer("again");
    EXPECT_EQ(walk(m), std::vector<int>{9});
    m.Decode(
        Bytes(std::string("E\x03\x01\x00\x00"
                          "a\xc8\x00\x00\x00",
                          10)));
    EXPECT_EQ(walk(m), (std::vector<int>{3, 200}));
    JexNetMsg assigned;
    assigned[1] = JexBuffer("gone");
    assigned = m;
    EXPECT_EQ(walk(assigned), (std::vector<int>{3, 200}));
    EXPECT_EQ(walk(JexNetMsg(m)), (std::vector<int>{3, 200}));
    JexBuffer rest = Bytes("payload");
    m.DecodeTaking(JexBuffer("d"), rest);
    EXPECT_EQ(walk(m), std::vector<int>{JexNetMsg::kRawItem});
}

TEST(JexNetMsg, AnItemIsPresentOrHoldsData) {
    JexNetMsg m;
    m[1] = JexBuffer("x");
    m[2].SetLength(0);  // present though empty
    m[3] = JexBuffer("gone");
    m[3].Free();
    m[4].SetLength(1);  // one byte, a NUL
    (void)m[5];         // asked for, never given storage
    const JexNetMsg& read = m;
    struct Case {
        int slot;
        bool present;
        bool holds;
    };
    for (const Case& c : {Case{1, true, true}, Case{2, true, false}, Case{3, false, false},
                          Case{4, true, true}, Case{5, false, false}, Case{6, false, false}}) {
        EXPECT_EQ(read.Present(c.slot), c.present) << c.slot;
        EXPECT_EQ(read.HoldsData(c.slot), c.holds) << c.slot;
    }
}

TEST(JexNetMsg, CopiesAndAssignment) {
    JexNetMsg source('S');
    source[1] = JexBuffer("one");
    source[2] = JexBuffer("");
    const JexNetMsg copy(source);
    EXPECT_EQ(copy.Type(), 0);
    EXPECT_EQ(copy.ItemCount(), 2);
    EXPECT_EQ(Item(copy, 1), "one");

    JexNetMsg target('T');
    target[9] = JexBuffer("gone");
    target = source;
    EXPECT_EQ(target.Type(), 'T');
    EXPECT_EQ(target.ItemCount(), 2);
    EXPECT_EQ(target[9].Data(), nullptr);
    const JexNetMsg& same = target;
    target = same;
    EXPECT_EQ(target.ItemCount(), 2);

    target.Clear();
    EXPECT_EQ(target.ItemCount(), 0);
    EXPECT_EQ(target.Type(), 0);
}

// A wire form that fits the caller's room with its NUL is written there
// and lent to out; any other takes storage of its own, the same bytes.
TEST(JexNetMsg, EncodeIntoRoomWhenTheBytesAndTheNulFit) {
    JexNetMsg m('A');
    m[1] = JexBuffer("xy");  // wire form: 1 + 4 + 2 = 7 bytes
    JexNetMsg raw(JexNetMsg::kRawType);
    raw[JexNetMsg::kRawItem] = JexBuffer("payload");
    struct Case {
        const char* name;
        const JexNetMsg* message;
        int size;
        bool inRoom;
    } cases[] = {
        {"the bytes and the NUL", &m, 8, true},
        {"no room for the NUL", &m, 7, false},
        {"no room", &m, 0, false},
        {"raw form", &raw, 64, false},
    };
    for (const Case& c : cases) {
        char room[64];
        std::memset(room, 'z', sizeof room);
        JexBuffer out("old");
        ASSERT_EQ(c.message->Encode(out, room, c.size), JexNetMsg::kEncoded) << c.name;
        EXPECT_EQ(Wire(out), Wire(c.message->Encode())) << c.name;
        EXPECT_EQ(out.Data() == room, c.inRoom) << c.name;
        EXPECT_EQ(out.Data()[out.Length()], '\0') << c.name;
        if (!c.inRoom) {
            EXPECT_EQ(room[0], 'z') << c.name;
        }
    }
}

// Each message takes the other's items, type and state, those decoded in
// place included, and both read and encode as the other did.
TEST(JexNetMsg, SwapExchangesEverything) {
    const std::string wire("E\x01\x03\x00\x00one", 8);
    struct Case {
        const char* name;
        void (*make)(JexNetMsg& m, const std::string& wire);
    } cases[] = {
        {"empty", [](JexNetMsg&, const std::string&) {}},
        {"items of its own",
         [](JexNetMsg& m, const std::string&) {
             m.Type('S');
             m[1] = JexBuffer("one");
             m[200] = JexBuffer("");
         }},
        {"decoded in place", [](JexNetMsg& m, const std::string& w) { InPlace(m, w); }},
        {"decoded in place over three groups",
         [](JexNetMsg& m, const std::string&) {
             InPlace(m, std::string("F\x01\x01\x00\x00"
                                    "a\x44\x01\x00\x00"
                                    "b\xc8\x01\x00\x00"
                                    "c",
                                    16));
             m[3] = JexBuffer("own");
         }},
        {"corrupt", [](JexNetMsg& m, const std::string& w) { m.Decode(Bytes(w.substr(0, 6))); }},
    };
    for (const Case& a : cases) {
        for (const Case& b : cases) {
            JexNetMsg left;
            JexNetMsg right;
            a.make(left, wire);
            b.make(right, wire);
            const std::string leftWire = Wire(left.Encode());
            const std::string rightWire = Wire(right.Encode());
            const int leftState[] = {left.Type(), left.Corrupt(), left.ItemCount()};
            const int rightState[] = {right.Type(), right.Corrupt(), right.ItemCount()};
            left.Swap(right);
            const int leftNow[] = {left.Type(), left.Corrupt(), left.ItemCount()};
            const int rightNow[] = {right.Type(), right.Corrupt(), right.ItemCount()};
            const std::string pair = std::string(a.name) + " / " + b.name;
            EXPECT_EQ(Wire(left.Encode()), rightWire) << pair;
            EXPECT_EQ(Wire(right.Encode()), leftWire) << pair;
            EXPECT_TRUE(std::equal(leftNow, leftNow + 3, rightState)) << pair;
            EXPECT_TRUE(std::equal(rightNow, rightNow + 3, leftState)) << pair;
        }
    }
}

TEST(JexNetMsg, EncodeAndDecodeThroughOwnItems) {
    const std::string wire(
        "E\x01\x02\x00\x00"
        "ab",
        7);
    // Every way the input of Decode can lie in the message's own items.
    struct Case {
        const char* name;
        void (*decode)(JexNetMsg& m);
    } cases[] = {
        {"buffer", [](JexNetMsg& m) { m.Decode(m[2]); }},
        {"pointer", [](JexNetMsg& m) { m.Decode(m[2].Data(), m[2].Length()); }},
        {"pointer into the middle",
         [](JexNetMsg& m) {
             m[7] = JexBuffer("xx");
             m[7] += m[2];
             m.Decode(m[7].Data() + 2, m[7].Length() - 2);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JexNetMsg m('E');
        m[1] = JexBuffer("ab");
        ASSERT_EQ(m.Encode(m[2]), JexNetMsg::kEncoded);
        EXPECT_EQ(Item(m, 2), wire);
        c.decode(m);
        EXPECT_EQ(m.Corrupt(), 0);
        EXPECT_EQ(m.Type(), 'E');
        EXPECT_EQ(m.ItemCount(), 1);
        EXPECT_EQ(Item(m, 1), "ab");
    }
}

// The same message, described once: type and items in any order.
struct Shape {
    const char* name;
    int type;
    std::vector<std::pair<int, std::string>> items;
};

JexNetMsg Build(const Shape& shape) {
    JexNetMsg m(shape.type);
    for (const auto& [slot, bytes] : shape.items) {
        m[slot] = Bytes(bytes);
        if (!m[slot].Data()) m[slot].SetLength(0);
    }
    return m;
}

bool SameMessage(const JexNetMsg& a, const JexNetMsg& b) {
    if (a.Type() != b.Type() || a.Corrupt() != b.Corrupt()) return false;
    for (int i = 0; i < JexNetMsg::kItems; ++i)
        if ((a[i].Data() == nullptr) != (b[i].Data() == nullptr) || Item(a, i) != Item(b, i))
            return false;
    return true;
}

const Shape kShapes[] = {
    {"data and crc", 'D', {{'D', std::string(70000, 'x')}, {'r', "\1\2\3\4"}}},
    {"raw", 'D', {{'D', "payload"}}},
    {"raw and empty", 'D', {{'D', ""}}},
    {"empty item before and after", 's', {{'A', ""}, {'D', "abc"}, {'M', "\7"}, {'r', "crc!"}}},
    {"item alone", 'k', {{'M', std::string("\0", 1)}}},
};

TEST(JexNetMsg, EncodeAroundWritesTheBytesOfEncodeWithoutTheItem) {
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.name);
        const JexNetMsg whole = Build(shape);
        for (const auto& [slot, bytes] : shape.items) {
            JexNetMsg without = Build(shape);
            without[slot].Free();
            const JexBuffer item = whole[slot];
            JexBuffer head("stale");
            JexBuffer tail("stale");
            ASSERT_EQ(without.EncodeAround(slot, item, head, tail), JexNetMsg::kEncoded);
            EXPECT_EQ(Wire(head) + Wire(item) + Wire(tail), Wire(whole.Encode()));
            // The item of the slot in the message does not count.
            without[slot] = JexBuffer("ignored");
            ASSERT_EQ(without.EncodeAround(slot, item, head, tail), JexNetMsg::kEncoded);
            EXPECT_EQ(Wire(head) + Wire(item) + Wire(tail), Wire(whole.Encode()));
        }
    }
    // An item without storage is an empty item.
    JexNetMsg m('D');
    m['r'] = JexBuffer("abcd");
    JexBuffer head;
    JexBuffer tail;
    ASSERT_EQ(m.EncodeAround('D', JexBuffer(), head, tail), JexNetMsg::kEncoded);
    EXPECT_EQ(Wire(head) + Wire(tail), std::string("DD\0\0\0r\4\0\0abcd", 13));
    // Into the message's own items.
    ASSERT_EQ(m.EncodeAround('D', JexBuffer("xy"), m['r'], m[1]), JexNetMsg::kEncoded);
    EXPECT_EQ(Item(m, 'r') + "xy" + Item(m, 1), std::string("DD\2\0\0xyr\4\0\0abcd", 15));
    // The item one of the message's own, and head and tail one buffer: that
    // buffer ends as the tail.
    JexNetMsg own('D');
    own['D'] = JexBuffer("xy");
    own['r'] = JexBuffer("abcd");
    ASSERT_EQ(own.EncodeAround('D', own['D'], head, tail), JexNetMsg::kEncoded);
    EXPECT_EQ(Wire(head) + "xy" + Wire(tail), std::string("DD\2\0\0xyr\4\0\0abcd", 15));
    ASSERT_EQ(own.EncodeAround('D', own['r'], head, tail), JexNetMsg::kEncoded);
    EXPECT_EQ(Wire(head) + "abcd" + Wire(tail), std::string("DD\4\0\0abcdr\4\0\0abcd", 17));
    JexBuffer both("stale");
    ASSERT_EQ(own.EncodeAround('D', own['D'], both, both), JexNetMsg::kEncoded);
    EXPECT_EQ(Wire(both), std::string("r\4\0\0abcd", 8));
}

TEST(JexNetMsg, EncodeAroundRefusesWhatEncodeRefuses) {
    JexNetMsg m(1);
    JexBuffer big;
    big.SetLength(JexNetMsg::kItemLimit);
    JexBuffer head("stale");
    JexBuffer tail("stale");
    EXPECT_EQ(m.EncodeAround(2, big, head, tail), JexNetMsg::kRefused);
    EXPECT_EQ(head.Data(), nullptr);
    EXPECT_EQ(tail.Data(), nullptr);
    big.SetLength(JexNetMsg::kItemLimit - 1);
    ASSERT_EQ(m.EncodeAround(2, big, head, tail), JexNetMsg::kEncoded);
    EXPECT_EQ(head.Length() + big.Length() + tail.Length(), 5 + JexNetMsg::kItemLimit - 1);
    JexNetMsg typedD('d');
    EXPECT_EQ(typedD.EncodeAround(1, JexBuffer("x"), head, tail), JexNetMsg::kRefused);
    EXPECT_EQ(m.EncodeAround(-1, JexBuffer("x"), head, tail), JexNetMsg::kRefused);
    EXPECT_EQ(m.EncodeAround(256, JexBuffer("x"), head, tail), JexNetMsg::kRefused);
}

TEST(JexNetMsg, DecodeTakingMatchesDecodeOfTheJoinedBytes) {
    std::vector<std::pair<std::string, std::string>> wires;
    for (const Shape& shape : kShapes) wires.emplace_back(shape.name, Wire(Build(shape).Encode()));
    // Bytes that Encode does not write: a later item of the first slot, a
    // truncated tail, trailing bytes, an item longer than the rest, short.
    wires.emplace_back("first slot again", std::string("DD\2\0\0abD\1\0\0c", 12));
    wires.emplace_back("truncated tail", std::string("DD\2\0\0abr\4\0\0ab", 12));
    wires.emplace_back("trailing", std::string("DD\2\0\0abr\0", 9));
    wires.emplace_back("too long", std::string("DD\11\0\0ab", 7));
    wires.emplace_back("short", std::string("DD\0", 3));
    wires.emplace_back("type only", "E");
    for (const auto& [name, wire] : wires) {
        SCOPED_TRACE(name);
        JexNetMsg expected;
        expected.Decode(Bytes(wire));
        // The gateway's split (raw mark alone, else five bytes), and others.
        for (size_t split : {size_t{0}, size_t{1}, size_t{3}, size_t{5}}) {
            if (split > wire.size()) continue;
            SCOPED_TRACE(split);
            JexBuffer lead = Bytes(wire.substr(0, split));
            JexBuffer rest = Bytes(wire.substr(split));
            JexNetMsg m(9);
            m[3] = JexBuffer("stale");
            m.DecodeTaking(lead, rest);
            EXPECT_TRUE(SameMessage(m, expected));
            EXPECT_EQ(rest.Data(), nullptr);
            // Lead and rest as items of the message itself.
            m.Clear();
            m[1] = Bytes(wire.substr(0, split));
            m[2] = Bytes(wire.substr(split));
            m.DecodeTaking(m[1], m[2]);
            EXPECT_TRUE(SameMessage(m, expected));
        }
    }
    // The first item takes the storage of rest.
    JexBuffer rest = Bytes(std::string("abcr\4\0\0crc!", 11));
    const char* storage = rest.Data();
    JexNetMsg m;
    m.DecodeTaking(Bytes(std::string("DD\3\0\0", 5)), rest);
    EXPECT_EQ(m[68].Data(), storage);
    EXPECT_EQ(Item(m, 68), "abc");
    EXPECT_EQ(Item(m, 'r'), "crc!");
}

std::string FileDump(const JexNetMsg& m) {
    return tavro::testing::CapturedFile([&](FILE* f) { m.Dump(f); });
}

TEST(JexNetMsg, DumpForms) {
    const std::string line = "  000000   78 79" + std::string(14 * 3, ' ') + "   xy\n";
    JexNetMsg m('A');
    m[1] = JexBuffer("xy");
    EXPECT_EQ(FileDump(m),
              "JexNetMsg Type = 65 (0x41 or 'A')\nItem index 1 (0x01) (2 bytes):\n" + line);
    std::ostringstream os;
    m.Dump(os);
    EXPECT_EQ(os.str(), "JexNetMsg Type = 65 ('A')\nItem index 1 (0x01) (2 bytes):\n" + line);

    JexNetMsg bad;
    bad.Decode(Bytes(std::string("\x7F\x41\x09", 3)));
    EXPECT_EQ(FileDump(bad),
              "JexNetMsg Type = 127 (0x7f)\n** This JexNetMsg was constructed from a corrupt "
              "JexBuffer **\n");
    std::ostringstream bos;
    bad.Dump(bos);
    EXPECT_EQ(bos.str(),
              "JexNetMsg Type = 127 ('\x7F')\n** This JexNetMsg was constructed from a corrupt "
              "JexBuffer **\n");
}

}  // namespace
