// Tests of the fielded strings: splitting, joining, growing and removing fields.
#include "jexlink/core/JexFieldedString.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "testing/support/AddressSpaceLimit.h"

namespace {

std::vector<std::string> Fields(JexFieldedString& f) {
    std::vector<std::string> out;
    for (int i = 0, n = f.Count(); i < n; ++i) out.emplace_back(f[i].Text());
    return out;
}

TEST(JexFieldedString, ParseAndJoinGiveTheTextBack) {
    struct Case {
        const char* text;
        std::vector<std::string> fields;
    } cases[] = {
        {"a::b", {"a", "", "b"}},
        {"", {}},
        {nullptr, {}},
        {":", {"", ""}},
        {":a", {"", "a"}},
        {"a:", {"a", ""}},
        {"one", {"one"}},
        {"T:host:9293", {"T", "host", "9293"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "null");
        JexFieldedString f(c.text, ':');
        EXPECT_EQ(Fields(f), c.fields);
        EXPECT_STREQ(f.Text().Text(), c.text ? c.text : "");
        // The text written in place: as long as Text(), nothing past it.
        std::string placed(f.TextLength() + 1, '#');
        EXPECT_EQ(f.CopyText(placed.data()), placed.data() + f.TextLength());
        EXPECT_EQ(placed, std::string(c.text ? c.text : "") + "#");
        EXPECT_EQ(f.Parse(c.text), c.text ? static_cast<int>(std::string(c.text).size()) : 0);
    }
}

TEST(JexFieldedString, IndexingPastTheEndGrowsTheList) {
    JexFieldedString f("a/b", '/');
    EXPECT_STREQ(f[5].Text(), "");
    EXPECT_EQ(f.Count(), 6);
    EXPECT_STREQ(f.Text().Text(), "a/b////");
    f[3] = "d";
    EXPECT_STREQ(f.Text().Text(), "a/b//d//");
    EXPECT_STREQ(f.Field(7).Text(), "");
    EXPECT_EQ(f.Count(), 8);
}

TEST(JexFieldedString, FieldTextReadsWithoutGrowing) {
    JexFieldedString f("a/b", '/');
    f.Grow(4);  // slots 2 and 3 never filled
    const JexFieldedString& list = f;
    const std::pair<int, const char*> cases[] = {{0, "a"}, {1, "b"}, {2, ""}, {3, ""},
                                                 {4, ""},  {99, ""}, {-1, ""}};
    for (const auto& [index, text] : cases) EXPECT_STREQ(list.FieldText(index), text) << index;
    EXPECT_EQ(f.Count(), 4);
}

// A list shared between threads is read through const: its fields copied
// (text and case flag) without a slot added or an index error.
TEST(JexFieldedString, ConstFieldCopiesWithoutGrowing) {
    JexFieldedString f("a/b", '/');
    f[1].SetCaseSensitive(0);
    f.Grow(4);  // slots 2 and 3 never filled
    const JexFieldedString& list = f;
    const std::pair<int, const char*> cases[] = {{0, "a"}, {1, "b"}, {2, ""}, {3, ""},
                                                 {4, ""},  {99, ""}, {-1, ""}};
    for (const auto& [index, text] : cases) {
        const JexString field = list.Field(index);
        EXPECT_STREQ(field.Text(), text) << index;
        EXPECT_EQ(field.CaseSensitive(), index == 1 ? 0 : 1) << index;
    }
    EXPECT_EQ(f.Count(), 4);
}

TEST(JexFieldedString, CopiesAndMovesKeepTheTargetsSeparator) {
    JexFieldedString source("a,B", ',');
    source[1].SetCaseSensitive(0);
    JexFieldedString copied(':');
    copied = source;
    JexFieldedString moved(':');
    moved = std::move(source);
    for (const JexFieldedString* f : {&copied, &moved}) {
        EXPECT_EQ(f->Separator(), ':');
        EXPECT_EQ(f->Count(), 2);
        EXPECT_STREQ(f->Text().Text(), "a:B");
        EXPECT_TRUE(*f == JexFieldedString("a:b", ':'));  // the case flag came along
    }
    EXPECT_EQ(source.Count(), 0);  // NOLINT(bugprone-use-after-move): left without fields
    JexFieldedString constructed(std::move(moved));
    EXPECT_EQ(constructed.Separator(), ':');
    EXPECT_STREQ(constructed.Text().Text(), "a:B");
}

TEST(JexFieldedString, AFieldStaysWhereItIsWhileTheListGrowsAndShrinks) {
    JexFieldedString f("a,b", ',');
    JexString& first = f[0];
    f[9] = "j";  // from few fields to many
    first = "A";
    EXPECT_STREQ(f.Text().Text(), "A,b,,,,,,,,j");
    EXPECT_STREQ(f.Remove(1).Text(), "b");
    EXPECT_STREQ(f[0].Text(), "A");
    f.Parse("x,y");  // and back to few
    JexString& x = f[0];
    f[2] = "z";
    x = "X";
    EXPECT_STREQ(f.Text().Text(), "X,y,z");
    JexFieldedString moved(std::move(f));
    EXPECT_STREQ(moved.Text().Text(), "X,y,z");
    f.Parse("p,q,r,s,t");  // NOLINT(bugprone-use-after-move): used again after Parse
    f[4].SetCaseSensitive(0);
    JexFieldedString taken(';');
    taken = std::move(f);
    EXPECT_STREQ(taken.Text().Text(), "p;q;r;s;t");
    EXPECT_TRUE(taken == JexFieldedString("p;q;r;s;T", ';'));
    EXPECT_STREQ(taken.Remove(0).Text(), "p");
    EXPECT_STREQ(taken.Text().Text(), "q;r;s;t");
}

TEST(JexFieldedString, RemoveShiftsLaterFields) {
    JexFieldedString f("x,y,z", ',');
    EXPECT_STREQ(f.Remove(0).Text(), "x");
    EXPECT_EQ(f.Count(), 2);
    EXPECT_STREQ(f.Text().Text(), "y,z");
    for (int bad : {2, 99, -1}) {
        EXPECT_STREQ(f.Remove(bad).Text(), "");
        EXPECT_EQ(f.Count(), 2);
    }
}

TEST(JexFieldedString, NegativeIndexTouchesNoField) {
    auto previous = JexBufferBase::SetIndexErrorHandler([](int) { return 0; });
    JexFieldedString f("a,b", ',');
    f[-1] = "lost";
    EXPECT_EQ(f.Count(), 2);
    EXPECT_STREQ(f.Text().Text(), "a,b");
    JexBufferBase::SetIndexErrorHandler(previous);
}

// With no memory to be had, on a thread that has touched nothing yet, a
// field the list cannot make and a negative index yield the list's empty
// spill string, which is no field: the failure allocates nothing of its
// own, and the process lives.
TEST(JexFieldedString, WithoutMemoryAFieldIsTheSpillString) {
    if (const char* why = tavro::testing::NoAddressSpaceLimit()) GTEST_SKIP() << why;
    const struct {
        const char* name;
        int index;
    } rows[] = {
        {"past the end", 3},
        {"a negative index", -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const int index = row.index;
        const auto end = tavro::testing::RunWithoutMemory([index](std::string&) {
            JexBufferBase::SetIndexErrorHandler([](int) { return 0; });
            JexFieldedString list('/');
            JexString& field = list[index];
            field = "lost";
            return list.Count() == 0 && *list[index].Text() == 0 ? 0 : 1;
        });
        EXPECT_EQ(end.exitCode, 0) << "signal " << end.signal;
    }
}

TEST(JexFieldedString, AssignmentCopiesFieldsNotSeparator) {
    JexFieldedString source("A;b", ';');
    source[0].SetCaseSensitive(0);
    JexFieldedString target("1/2/3/4", '/');
    target = source;
    EXPECT_EQ(target.Count(), 2);
    EXPECT_EQ(target.Separator(), '/');
    EXPECT_STREQ(target.Text().Text(), "A/b");
    EXPECT_EQ(target[0].CaseSensitive(), 0);
    const JexFieldedString& same = target;
    target = same;
    EXPECT_STREQ(target.Text().Text(), "A/b");
    const JexFieldedString copy(source);
    EXPECT_EQ(copy.Separator(), ';');
    EXPECT_STREQ(copy.Text().Text(), "A;b");
}

TEST(JexFieldedString, EqualityFollowsFieldCompare) {
    JexFieldedString a("node,X", ',');
    JexFieldedString b("node,x", ',');
    EXPECT_FALSE(a == b);
    b[1].SetCaseSensitive(0);
    EXPECT_TRUE(a == b);
    b[2];
    EXPECT_FALSE(a == b);
}

TEST(JexFieldedString, ParseOfItsOwnField) {
    JexFieldedString f("a-b|c", '|');
    f.SetSeparator('-');
    f.Parse(f[0]);
    EXPECT_EQ(Fields(f), (std::vector<std::string>{"a", "b"}));
}

// Parse over every kind of list it may hold already (none, one field, two
// inside the list, many from the heap; short texts and long ones), of texts
// from outside (short, long, of many fields, empty, huge, bytes above
// 127, the separator such a byte) and of texts inside its own fields (a
// whole field, the rest of one from its middle): the fields are the
// text's, and the list joins back to it.
TEST(JexFieldedString, ParseOverFieldsItHoldsAlready) {
    const auto split = [](const std::string& text, char sep) {
        std::vector<std::string> out;
        if (text.empty()) return out;
        size_t start = 0;
        for (size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + 1)
            out.push_back(text.substr(start, at - start));
        out.push_back(text.substr(start));
        return out;
    };
    std::string huge;
    for (int i = 0; i < 20000; ++i) huge += std::to_string(i) + (i % 3 ? "," : ",,");
    const std::string longField(300, 'L');
    const struct {
        const char* name;
        char sep;
        std::vector<std::string> before;  // texts the list holds first
        std::string text;                 // from outside, when own < 0
        int own;                          // the field of the list parsed, or -1
        int from;                         // where in that field its text starts
    } rows[] = {
        {"nothing, a short text", ',', {}, "a,b", -1, 0},
        {"one field, a long text", ',', {"x"}, longField + "," + longField, -1, 0},
        {"two fields, many", ',', {"x,y"}, "1,2,3,4,5,6,7,8,9", -1, 0},
        {"many fields, one", ',', {"1,2,3,4,5"}, "one", -1, 0},
        {"many long fields, empty", ',', {longField + "," + longField + ",z"}, "", -1, 0},
        {"two fields, huge", ',', {"x,y"}, huge, -1, 0},
        {"high bytes", ',', {"a"}, "\xc3\xa9,\xff\xfe,,\x80", -1, 0},
        {"a high byte as separator", '\xe9', {"a"}, "x\xe9y\xe9\xe9z", -1, 0},
        {"its own first field", '-', {"a-b|c", "|"}, "", 0, 0},
        {"its own middle field", '-', {"a|b-c-d|e", "|"}, "", 1, 0},
        {"its own last field, long", '-', {"x|" + longField + "-" + longField, "|"}, "", 1, 0},
        {"the middle of its own field", '-', {"a|bb-cc-dd|e", "|"}, "", 1, 3},
        {"its own field of many", '-', {"1|2|3|4|5-6-7", "|"}, "", 4, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        JexFieldedString f(row.sep);
        for (const std::string& text : row.before) {
            if (text == "|") {
                f.SetSeparator('|');
                continue;
            }
            f.SetSeparator(text.find('|') != std::string::npos ? '|' : row.sep);
            f.Parse(text.c_str());
        }
        std::string text = row.text;
        const char* from = text.c_str();
        if (row.own >= 0) {
            text = std::string(f.FieldText(row.own)).substr(static_cast<size_t>(row.from));
            from = f.FieldText(row.own) + row.from;
        }
        f.SetSeparator(row.sep);
        EXPECT_EQ(f.Parse(from), static_cast<int>(text.size()));
        EXPECT_EQ(Fields(f), split(text, row.sep));
        EXPECT_EQ(std::string(f.Text().Text()), text);
        // Parsed again from outside, over what it holds now.
        const std::string again = text + std::string(1, row.sep) + "tail";
        f.Parse(again.c_str());
        EXPECT_EQ(Fields(f), split(again, row.sep));
    }
}

// A list is not parsed again from a text that would give it back as it is:
// lists parsed, grown and changed field by field against texts that match,
// differ, hold a NUL or are empty.
TEST(JexFieldedString, WouldParseToOnlyWhatGivesTheSameFields) {
    const struct {
        const char* name;
        const char* parsed;  // the list's text first
        void (*change)(JexFieldedString&);
        std::string text;
        bool would;
    } rows[] = {
        {"the same text", "a,bb,c", nullptr, "a,bb,c", true},
        {"empty fields at both ends", ",x,", nullptr, ",x,", true},
        {"an empty list, an empty text", "", nullptr, "", true},
        {"an empty list, a text", "", nullptr, "a", false},
        {"a list, an empty text", "a", nullptr, "", false},
        {"one byte more", "a,b", nullptr, "a,bc", false},
        {"one field fewer", "a,b", nullptr, "a", false},
        {"another separator", "a,b", nullptr, "a;b", false},
        {"a NUL inside", "a,b", nullptr, std::string("a,b\0", 4), false},
        {"high bytes", "\xc3\xa9,\xff", nullptr, "\xc3\xa9,\xff", true},
        {"a slot grown empty", "a", [](JexFieldedString& f) { f.Grow(3); }, "a,,", true},
        {"a field that holds the separator", "a,b", [](JexFieldedString& f) { f[1] = "x,y"; },
         "a,x,y", false},
        {"a field without the case flag", "a,b",
         [](JexFieldedString& f) { f[0].SetCaseSensitive(0); }, "a,b", false},
        {"a field set to the same text", "a,b", [](JexFieldedString& f) { f[1] = "b"; }, "a,b",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        JexFieldedString f(row.parsed, ',');
        if (row.change) row.change(f);
        EXPECT_EQ(f.WouldParseTo(row.text.data(), static_cast<int>(row.text.size())), row.would);
        if (!row.would) continue;
        JexFieldedString again(',');
        again.Parse(row.text.c_str());
        EXPECT_EQ(Fields(f), Fields(again));
    }
}

// A field assigned from itself or from another field of the same list,
// with texts on both sides of what a string keeps inside itself; the list
// moved and copied after.
TEST(JexFieldedString, FieldsAssignedFromFieldsOfTheSameList) {
    const int n = JexString::kSmall;
    for (const int length : {0, 1, n - 1, n, n + 1, 5000}) {
        SCOPED_TRACE(length);
        const std::string text(static_cast<size_t>(length), 'v');
        const std::string tail = text.substr(length > 0 ? 1 : 0);
        JexFieldedString f(',');
        f[0] = text.c_str();
        f[1] = "w";
        f[2] = text.c_str();  // past the list's own field objects
        f[1] = f[0];
        f[0] = f[0];
        f[2] = f[2].Text() + (length > 0 ? 1 : 0);
        f[3] = f[1];
        const std::vector<std::string> want{text, text, tail, text};
        EXPECT_EQ(Fields(f), want);
        JexFieldedString moved(std::move(f));
        EXPECT_EQ(Fields(moved), want);
        const JexFieldedString copy(moved);
        JexFieldedString assigned(',');
        assigned = copy;
        EXPECT_EQ(Fields(assigned), want);
        EXPECT_EQ(Fields(moved), want);
    }
}

// The joined text written into a string that holds nothing, a shorter or
// a longer text, or is one of the list's own fields (inside the list and
// past its own objects), for texts on both sides of what a string keeps
// inside itself: the string ends as the text alone, its case flag kept.
TEST(JexFieldedString, TextIntoAStringOrOneOfItsOwnFields) {
    const int n = JexString::kSmall;
    const std::string longer(200, 'x');
    for (const int length : {0, 1, n - 2, n - 1, n, 100}) {
        const std::string half(static_cast<size_t>(length / 2), 'a');
        const std::string text =
            length == 0 ? "" : half + "/" + std::string(length - 1 - half.size(), 'b');
        for (const std::string& before : {std::string(), std::string("c"), longer}) {
            SCOPED_TRACE(std::to_string(length) + " over " + std::to_string(before.size()));
            const JexFieldedString f(text.c_str(), '/');
            JexString out(before.empty() ? nullptr : before.c_str(), 0);
            f.TextInto(out);
            EXPECT_STREQ(out.Text(), text.c_str());
            EXPECT_EQ(out.Length(), length);
            EXPECT_EQ(out.CaseSensitive(), 0);
        }
        for (const int own : {0, 1, 2}) {
            SCOPED_TRACE(std::to_string(length) + " into field " + std::to_string(own));
            JexFieldedString f('/');
            f[0] = half.c_str();
            f[1] = text.c_str();
            f[2] = longer.c_str();
            const std::string joined = half + "/" + text + "/" + longer;
            f.TextInto(f[own]);
            EXPECT_STREQ(f.FieldText(own), joined.c_str());
        }
    }
}

// Assignment into a list that holds fewer, as many or more fields than
// the source, of texts on both sides of what a string keeps inside
// itself: the target ends with the source's fields, their bytes (a NUL
// inside included) and case flags, and its own separator.
TEST(JexFieldedString, AssignmentOverFieldsItHoldsAlready) {
    const std::string longText(100, 'L');
    const std::string lists[] = {"",      "a", "a/b", "short/" + longText, "1/2/3/4/5/" + longText,
                                 longText};
    for (const std::string& from : lists) {
        for (const std::string& onto : lists) {
            SCOPED_TRACE(from + " onto " + onto);
            JexFieldedString source(from.c_str(), '/');
            if (source.Count() > 1) {
                JexString bytes = JexString::FromBytes("x\0y", 3);
                source[1].Swap(bytes);
                source[1].SetCaseSensitive(0);
            }
            JexFieldedString target(onto.c_str(), '/');
            target.SetSeparator(',');
            if (target.Count() > 0) target[0].SetCaseSensitive(0);
            target = source;
            EXPECT_EQ(target.Separator(), ',');
            ASSERT_EQ(target.Count(), source.Count());
            for (int i = 0; i < source.Count(); ++i) {
                EXPECT_EQ(std::string(target[i].Data(), static_cast<size_t>(target[i].Length())),
                          std::string(source[i].Data(), static_cast<size_t>(source[i].Length())));
                EXPECT_EQ(target[i].CaseSensitive(), source[i].CaseSensitive()) << i;
            }
            target[source.Count() + 1] = "more";
            EXPECT_EQ(target.Count(), source.Count() + 2);
        }
    }
}

}  // namespace
