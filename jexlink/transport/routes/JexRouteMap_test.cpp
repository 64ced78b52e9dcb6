// Tests of the route map: loading, lookup order and walks, appends that read back, failures,
// traces.
#include "jexlink/transport/routes/JexRouteMap.h"
#include "jexlink/core/JexEnvironment.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "jexlink/core/JexWildcardMatch.h"
#include "testing/support/SmallDisk.h"
#include "testing/support/TempDir.h"

namespace {

using tavro::testing::TempDir;

// Reads the file in binary mode, so tests can compare its bytes exactly, line endings included.
std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Joins pattern, formatted address, preference and flags with single spaces. An empty address or
// empty flags still leave their space, so a lone pattern shows as "sys  255 ".
std::string Show(const JexRouteEntry& e) {
    JexString address;
    e.address.Format(address);
    return std::string(e.pattern.Text().Text()) + " " + address.Text() + " " +
           std::to_string(e.preference) + " " + e.flags.Text();
}

// Every entry GetEntry hands out for the key, in order, until it stops.
std::vector<std::string> Walk(JexRouteMap& map, const char* key, int* last = nullptr) {
    std::vector<std::string> hits;
    JexFieldedString k(key, '/');
    JexRouteEntry e;
    // Rewinding first makes the walk start at the first entry, whatever calls the map had before.
    map.Rewind();
    int code;
    while ((code = map.GetEntry(k, e)) == 0) hits.push_back(Show(e));
    // last receives the code that ended the walk, which is NOENTRY once the matching entries run
    // out.
    if (last) *last = code;
    return hits;
}

// Builds an entry as a caller would hand it to AddEntry: the pattern and address go through Parse,
// and the preference is stored as given, with no turning of 0 into 255.
JexRouteEntry Entry(const char* pattern, const char* address, int preference, const char* flags) {
    JexRouteEntry e;
    e.pattern.Parse(pattern);
    e.address.Parse(address);
    e.preference = preference;
    e.flags = flags;
    return e;
}

// Each test has its own temporary directory; the map file sits one level down, in "data".
class JexRouteMapTest : public testing::Test {
protected:
    // Writes the map file's text and returns its path, overwriting whatever an earlier case left
    // there.
    std::filesystem::path Write(const std::string& text) {
        tavro::testing::WriteFile(path_, text);
        return path_;
    }
    JexString Name() const { return JexString(path_.c_str()); }

    TempDir dir_{"routemap"};
    std::filesystem::path path_ = dir_.Path() / "data" / "jex_route_map.dat";
};

TEST_F(JexRouteMapTest, LooksUpMatchingEntriesInOrder) {
    struct Case {
        const char* name;
        std::string map;
        const char* key;
        std::vector<std::string> hits;
    } const cases[] = {
        {"empty file", "", "sys/node/app", {}},
        {"comments and blank lines only", "# routes\n\n   \n\t# more\n", "sys/node/app", {}},
        {"fields lower-cased, flags upper-cased, 0 means 255",
         "Sys/Node/App\tT/Host/1234\t0\tf\t# comment\n",
         "sys/node/app",
         {"sys/node/app t/host/1234 255 F"}},
        {"a pattern alone", "sys\n", "sys/node/app", {"sys  255 "}},
        {"three parts first whatever the preferences",
         "sys t/a/1 1\n*/*/app t/b/1 200\n",
         "sys/node/app",
         {"*/*/app t/b/1 200 ", "sys t/a/1 1 "}},
        {"lower preference first",
         "a/b/c t/ten/1 10\na/b/c t/five/1 5\n",
         "a/b/c",
         {"a/b/c t/five/1 5 ", "a/b/c t/ten/1 10 "}},
        {"missing key fields match stars only",
         "sys/*/x t/a/1 1\nsys/**/* t/b/1 1\nsys t/c/1\n",
         "sys",
         {"sys/**/* t/b/1 1 ", "sys t/c/1 255 "}},
        {"upper-case key", "sys/node/app t/a/1 1\n", "SYS/Node/APP", {"sys/node/app t/a/1 1 "}},
        {"wildcards on the key's side",
         "sys/node/app t/a/1 1\nsys/other/app t/b/1 2\n",
         "sys/*/app",
         {"sys/node/app t/a/1 1 ", "sys/other/app t/b/1 2 "}},
        {"one-character wildcards", "s?s/n%de t/a/1 1\n", "sys/node/app", {"s?s/n%de t/a/1 1 "}},
        {"no match", "other/node/app t/a/1 1\nsys/node/x t/a/1 1\n", "sys/node/app", {}},
        {"a duplicate line loads twice",
         "a/b/c t/a/1 5\na/b/c t/a/1 5\n",
         "a/b/c",
         {"a/b/c t/a/1 5 ", "a/b/c t/a/1 5 "}},
        {"a # in a pattern starts the comment", "a#b/c t/a/1 5\n", "a", {}},
        {"parts after the third are ignored",
         "a/b/c/zzz t/four/1 9\na/b/c t/three/1 1\n",
         "a/b/c",
         {"a/b/c/zzz t/four/1 9 ", "a/b/c t/three/1 1 "}},
        {"CR LF lines", "a/b/c\tt/a/1\t7\tx\r\n", "a/b/c", {"a/b/c t/a/1 7 X"}},
        {"modem address",
         "a/b/c m/one.two:three/svc 3\n",
         "a/b/c",
         {"a/b/c m/one.two:three/svc 3 "}},
        {"a long line stays one line",
         "p/" + std::string(6000, 'x') + " t/long/1 1\n" + "p t/short/1 2\n",
         "p",
         {"p t/short/1 2 "}},
    };
    // The one file is rewritten for each case and a new map is built on it, so no case sees the
    // entries of the one before.
    for (const Case& c : cases) {
        Write(c.map);
        JexRouteMap map(Name());
        // With suppress set, a failure is only recorded in Code; UnloadedMapRaisesItsLookups shows
        // that without it a failing lookup ends the process.
        map.SetSuppress(1);
        ASSERT_EQ(map.Loaded(), 1) << c.name;
        EXPECT_EQ(map.Code(), 0) << c.name;
        int last = -1;
        EXPECT_EQ(Walk(map, c.key, &last), c.hits) << c.name;
        // A walk past the last hit leaves NOENTRY both as the return value and as the map's code.
        EXPECT_EQ(last, JexRouteMap::NOENTRY) << c.name;
        EXPECT_EQ(map.Code(), JexRouteMap::NOENTRY) << c.name;
    }
}

// Whether entry a may come before entry b (fields of a dump line) in lookup
// order: more pattern parts first, then lower preference, pattern, address.
bool NotAfter(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // A pattern's part count is 0 for an empty pattern and otherwise one more than its slashes, so
    // "a//b" has 3.
    const auto parts = [](const std::string& p) {
        return p.empty() ? 0L : 1 + std::count(p.begin(), p.end(), '/');
    };
    if (parts(a[0]) != parts(b[0])) return parts(a[0]) > parts(b[0]);
    // Preferences are compared as numbers, so "-4" comes before "10" even though it would not as
    // text.
    if (std::stoi(a[2]) != std::stoi(b[2])) return std::stoi(a[2]) < std::stoi(b[2]);
    if (a[0] != b[0]) return a[0] < b[0];
    // Ties on pattern are ordered by address; <= lets equal entries, such as those from duplicate
    // lines, follow each other.
    return a[1] <= b[1];
}

// The entries a look-up hands out, as a walk of every entry in lookup order
// (the map's dump, checked to be in that order) by the rule of the look-up:
// each of the first three pattern parts that is not empty matches the key's
// field either way.
std::vector<std::string> WalkOfEveryEntry(JexRouteMap& map, const std::string& key) {
    std::vector<std::string> wanted;
    JexFieldedString k(key.c_str(), '/');
    // The key's first three fields are lower-cased byte by byte, so "A/B/AB" is looked for as
    // "a/b/ab".
    for (int i = 0; i < 3; ++i) {
        std::string field = k[i].Text();
        for (char& c : field) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        wanted.push_back(field);
    }
    // The dump is written to a temporary file and read back line by line. A failure to make that
    // file comes back as a hit list that no walk could produce.
    FILE* out = std::tmpfile();
    if (!out) return {"no dump"};
    map.Dump(out);
    std::rewind(out);
    std::vector<std::string> hits;
    std::vector<std::string> previous;
    char line[512];
    while (std::fgets(line, sizeof line, out)) {
        std::string text(line);
        // Each dump line ends in a newline, which is dropped here; the 512-byte buffer exceeds the
        // length of these tests' dump lines.
        text.pop_back();
        std::vector<std::string> fields;
        // Splits on every tab and keeps empty fields, so a line with empty flags still gives four
        // fields, the last one empty.
        for (size_t at = 0;;) {
            const size_t tab = text.find('\t', at);
            fields.push_back(text.substr(at, tab == std::string::npos ? tab : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        // Each line must come no earlier than the one before it in lookup order; a line out of
        // order is reported as a failure, but the walk goes on.
        if (!previous.empty() && !NotAfter(previous, fields))
            ADD_FAILURE() << "out of lookup order: " << text;
        previous = fields;
        bool matches = true;
        size_t at = 0;
        // An empty pattern skips the loop and so matches any key; an empty part matches any field,
        // and parts after the third are not compared.
        for (int i = 0; i < 3 && matches && !fields[0].empty(); ++i) {
            const size_t slash = fields[0].find('/', at);
            const std::string part =
                fields[0].substr(at, slash == std::string::npos ? slash : slash - at);
            if (!part.empty())
                matches =
                    JexWildcardMatchEither(part.c_str(), wanted[static_cast<size_t>(i)].c_str());
            if (slash == std::string::npos) break;
            at = slash + 1;
        }
        // The hit is joined the way Show joins an entry, so the two lists compare as strings.
        if (matches)
            hits.push_back(fields[0] + " " + fields[1] + " " + fields[2] + " " + fields[3]);
    }
    std::fclose(out);
    return hits;
}

// Look-ups go through an index of the patterns' literal parts; they must
// hand out exactly what a walk of every entry would, in the same order, for
// patterns and keys of every shape: literal parts in any position,
// wildcards, empty parts, keys with wildcards or missing fields, and the
// entries a map appends (merged into the order it had).
TEST_F(JexRouteMapTest, LookUpsHandOutWhatAWalkOfEveryEntryWould) {
    // Parts of every shape the index must handle: empty, star, plain literals, literals with a
    // wildcard, and one-character wildcards.
    const char* const parts[] = {"", "*", "a", "b", "a*", "?", "%b", "ab"};
    // A fixed seed makes every run build the same file and keys.
    std::mt19937 random(64);
    const auto pick = [&](std::initializer_list<const char*> from) {
        return std::string(*(from.begin() + random() % from.size()));
    };
    // A pattern has 1 to 4 parts. A single empty part would make a line with no entry, so it
    // becomes "*".
    const auto pattern = [&] {
        std::string p = parts[random() % std::size(parts)];
        const size_t count = 1 + random() % 4;
        for (size_t i = 1; i < count; ++i)
            p += std::string("/") + parts[random() % std::size(parts)];
        return p.empty() ? std::string("*") : p;
    };
    std::string text;
    // 400 lines that reuse the addresses t/h0/1 to t/h36/1, with preferences 0 to 4 and flags that
    // are empty, R or L. Many entries therefore tie on preference, and some tie on pattern.
    for (int i = 0; i < 400; ++i)
        text += pattern() + "\tt/h" + std::to_string(i % 37) + "/1\t" +
                std::to_string(random() % 5) + "\t" + pick({"", "R", "L"}) + "\n";
    Write(text);
    // The fixed keys cover an empty key, an upper-case key and an empty middle field; the random
    // ones add wildcards and empty fields on the key's side.
    std::vector<std::string> keys = {"a/b/c", "a", "", "b/a/ab", "x/y/z", "A/B/AB", "a//b"};
    for (int i = 0; i < 150; ++i)
        keys.push_back(pick({"a", "b", "ab", "", "aa", "*", "a?"}) + "/" +
                       pick({"a", "b", "ab", "", "bb", "%"}) + "/" +
                       pick({"a", "ab", "b", "", "c"}));

    JexRouteMap fresh(Name());
    // The same file again: shared with the first where the process keeps it.
    JexRouteMap again(Name());
    // The grown map appends 20 entries with addresses the file lacks, so none is held already and
    // the count reaches 420.
    JexRouteMap grown(Name());
    grown.SetSuppress(1);
    for (int i = 0; i < 20; ++i) {
        const std::string added = pattern();
        ASSERT_EQ(grown.AddEntry(Entry(added.c_str(), ("t/n" + std::to_string(i) + "/2").c_str(),
                                       i % 6, i % 2 ? "R" : ""),
                                 JexString("")),
                  0)
            << added;
    }
    ASSERT_EQ(grown.Count(), 420);
    // Each map is checked against its own dump, so the appended entries must be merged into the
    // index and into the order just as a load would place them.
    for (JexRouteMap* map : {&fresh, &again, &grown}) {
        for (const std::string& key : keys) {
            SCOPED_TRACE(key);
            const std::vector<std::string> expected = WalkOfEveryEntry(*map, key);
            EXPECT_EQ(Walk(*map, key.c_str()), expected);
            // A walk resumed in the middle goes on where it stopped.
            if (expected.size() < 2) continue;
            // A walk resumed after two hits must give the second expected hit; with fewer than two
            // hits there is nothing to resume.
            map->Rewind();
            JexRouteEntry e;
            const JexFieldedString k(key.c_str(), '/');
            ASSERT_EQ(map->GetEntry(k, e), 0);
            ASSERT_EQ(map->GetEntry(k, e), 0);
            EXPECT_EQ(Show(e), expected[1]);
        }
    }
}

// An entry the table holds is found wherever the index files it: under a
// literal part in any position, or among the entries with none; adding it
// again writes nothing.
TEST_F(JexRouteMapTest, AnEntryTheTableHoldsIsFoundWhateverItsPattern) {
    // Patterns with no literal part, with literals only in later parts, and with an empty part, so
    // each is filed in a different place by the index.
    const char* const held[][2] = {
        {"*", "t/a/1"},     {"*/n/app", "t/b/1"},  {"*/*/app", "t/c/1"},
        {"sys/n", "t/d/1"}, {"?ys//app", "t/e/1"},
    };
    std::string text;
    for (const auto& [pattern, address] : held)
        text += std::string(pattern) + "\t" + address + "\t5\n";
    Write(text);
    JexRouteMap map(Name());
    // Adding each held entry again, with the file's preference 5, must find it and succeed without
    // writing; the file's bytes and the count stay the same.
    for (const auto& [pattern, address] : held)
        EXPECT_EQ(map.AddEntry(Entry(pattern, address, 5, ""), JexString("")), 0) << pattern;
    EXPECT_EQ(map.Count(), 5);
    EXPECT_EQ(ReadAll(path_), text);
}

// A miss also clears the entry passed in, leaving empty pattern, address and flags and a
// preference of 65535, so no stale fields stay in it. The message names the key as given.
TEST_F(JexRouteMapTest, MissResetsTheResultAndNamesTheKey) {
    Write("a/b/c t/a/1 5 F\n");
    JexRouteMap map(Name());
    JexRouteEntry e = Entry("x/y/z", "t/old/1", 3, "OLD");
    JexFieldedString key("q/r/s", '/');
    EXPECT_EQ(map.GetEntry(key, e), JexRouteMap::NOENTRY);
    EXPECT_EQ(Show(e), "  65535 ");
    EXPECT_STREQ(map.FormattedText(1).Text(),
                 "JexRouteMap::NOENTRY, Destination entry not found: q/r/s");
}

// Whatever the map's error was, a hit leaves it OK at the look-up alone:
// after a first hit, after a hit, after a miss, after another error.
TEST_F(JexRouteMapTest, AHitLeavesTheLookUpsOkWhateverCameBefore) {
    Write("a/b/c t/one/1 1\n");
    JexRouteMap map(Name());
    JexFieldedString hit("a/b/c", '/');
    JexFieldedString miss("q/r/s", '/');
    JexRouteEntry e;
    // Checks the look-up's state alone: code 0, no cause, and only the first argument set, naming
    // GetEntry.
    const auto okAlone = [&] {
        if (map.Code() != 0 || map.Cause() != nullptr) return false;
        const JexExcArgs& args = map.Args();
        if (!args[0].Data() ||
            std::string(args[0].Data(), args[0].Length()) != "JexRouteMap::GetEntry")
            return false;
        for (int i = 1; i < JexExcArgs::kCount; ++i)
            if (args[i].Data()) return false;
        return true;
    };
    // Each row runs something before the hit, from nothing at all to a state set by ExcSet; the
    // lambdas capture nothing, so they convert to the function pointer.
    const struct {
        const char* name;
        void (*before)(JexRouteMap&, JexFieldedString&, JexRouteEntry&);
    } rows[] = {
        {"a first hit", [](JexRouteMap&, JexFieldedString&, JexRouteEntry&) {}},
        {"a hit", [](JexRouteMap& m, JexFieldedString& k, JexRouteEntry& r) { m.GetEntry(k, r); }},
        {"a miss",
         [](JexRouteMap& m, JexFieldedString&, JexRouteEntry& r) {
             JexFieldedString other("q/r/s", '/');
             m.GetEntry(other, r);
         }},
        {"an OK of another place", [](JexRouteMap& m, JexFieldedString&,
                                      JexRouteEntry&) { m.ExcSet(0, JexExcArgs("elsewhere")); }},
        {"an OK with an argument more",
         [](JexRouteMap& m, JexFieldedString&, JexRouteEntry&) {
             m.ExcSet(0, JexExcArgs("JexRouteMap::GetEntry", "more"));
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Rewinding both before and after the row makes the hit come from the first entry,
        // whatever walk the row left.
        map.Rewind();
        row.before(map, hit, e);
        map.Rewind();
        ASSERT_EQ(map.GetEntry(hit, e), 0);
        EXPECT_TRUE(okAlone());
        // The miss after the hit shows that the map still reports misses and is not stuck at OK.
        EXPECT_EQ(map.GetEntry(miss, e), JexRouteMap::NOENTRY);
    }
}

TEST_F(JexRouteMapTest, WalkStaysAtTheEndUntilRewound) {
    // The key "a/b/c" matches both lines: first "a/b/c" for its three parts, then "a/b".
    Write("a/b/c t/one/1 1\na/b t/two/1 1\n");
    JexRouteMap map(Name());
    JexFieldedString key("a/b/c", '/');
    JexRouteEntry e;
    ASSERT_EQ(map.GetEntry(key, e), 0);
    EXPECT_EQ(Show(e), "a/b/c t/one/1 1 ");
    ASSERT_EQ(map.GetEntry(key, e), 0);
    EXPECT_EQ(Show(e), "a/b t/two/1 1 ");
    // Once past the last hit, further calls keep returning NOENTRY; only Rewind starts the walk
    // again.
    EXPECT_EQ(map.GetEntry(key, e), JexRouteMap::NOENTRY);
    EXPECT_EQ(map.GetEntry(key, e), JexRouteMap::NOENTRY);
    EXPECT_EQ(map.Rewind(), 0);
    ASSERT_EQ(map.GetEntry(key, e), 0);
    EXPECT_EQ(Show(e), "a/b/c t/one/1 1 ");
    EXPECT_EQ(map.Code(), 0);  // a hit clears the earlier miss
}

TEST_F(JexRouteMapTest, LearnedEntriesReadBackIdentically) {
    Write("# routes\nsys t/gw/1 10\n");
    JexRouteMap map(Name());
    // Upper-case fields are folded on append, and a preference of 0 is written as "-0" so it reads
    // back as 0, not 255.
    const JexRouteEntry learned[] = {
        Entry("SA/NX/*", "T/Neighbour/jex_nsd", 255, ""),
        Entry("sb/nx/app", "t/direct/99", 0, "fr"),  // a redirect route of preference 0
        Entry("sc/ny/app", "m/first.second:sub/svc", -4, "X"),
    };
    for (const JexRouteEntry& e : learned)
        EXPECT_EQ(map.AddEntry(e, JexString("B entry author=here, message author=there")), 0);

    // The line: fields, then the time of the append and the comment.
    const std::string file = ReadAll(path_);
    // The leading newline shows that the appended line starts after the file's last line; the
    // empty flags leave two tabs before the comment.
    const std::string head = "\nsa/nx/*\tt/neighbour/jex_nsd\t255\t\t# ";
    const std::string tail = " - B entry author=here, message author=there\n";
    const size_t at = file.find(head);
    ASSERT_NE(at, std::string::npos) << file;
    const size_t end = file.find(tail, at);
    ASSERT_NE(end, std::string::npos) << file;
    // The time of the append sits between "# " and " - ", ahead of the comment that was passed in.
    const std::string stamp = file.substr(at + head.size(), end - at - head.size());
    char weekday[4], month[4], zone[6];
    int day, year, hour, minute, second;
    // The stamp must parse as weekday, day, month, year, time and zone, eight fields in all; zone
    // has room for a sign and four digits.
    EXPECT_EQ(std::sscanf(stamp.c_str(), "%3s, %d %3s %d %d:%d:%d %5s", weekday, &day, month, &year,
                          &hour, &minute, &second, zone),
              8)
        << stamp;

    // The map that added them, and a fresh load of the file, agree.
    JexRouteMap reloaded(Name());
    for (JexRouteMap* m : {&map, &reloaded}) {
        EXPECT_EQ(Walk(*m, "sa/nx/app"),
                  (std::vector<std::string>{"sa/nx/* t/neighbour/jex_nsd 255 "}));
        EXPECT_EQ(Walk(*m, "sb/nx/app"), (std::vector<std::string>{"sb/nx/app t/direct/99 0 FR"}));
        EXPECT_EQ(Walk(*m, "sc/ny/app"),
                  (std::vector<std::string>{"sc/ny/app m/first.second:sub/svc -4 X"}));
        // One entry from the file plus the three appended.
        EXPECT_EQ(m->Count(), 4);
    }
}

// Gives the file the access and modification times of before.
void SetTimes(const std::filesystem::path& file, const struct stat& before) {
    // Puts back the access and modification times, so a change leaves the file with the times the
    // map last saw; flags 0 follow a link.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// A map of a file that has not changed for a while takes the entries of
// the last map read from it; every change of the file must still be seen
// by the next map, also one that keeps the file's size and times, in a small
// map and in one of thousands of entries.
TEST_F(JexRouteMapTest, AMapBuiltAgainSeesEveryChangeOfItsFile) {
    // change alters the file between two maps of it, and hit is what the second map must find
    // first for "sys".
    struct Case {
        const char* name;
        void (*change)(const std::filesystem::path& file, const std::string& rest);
        const char* hit;  // the entry for "sys" afterwards
    };
    const Case cases[] = {
        {"unchanged", [](const std::filesystem::path&, const std::string&) {}, "sys t/gw/1 10 "},
        {"rewritten in place, same size and times",
         [](const std::filesystem::path& file, const std::string& rest) {
             // The new first line has the same length as the old one, so with the times restored
             // the file's size and times both stay as they were.
             struct stat before {};
             ASSERT_EQ(::stat(file.c_str(), &before), 0);
             tavro::testing::WriteFile(file, "sys t/gw/2 10\n" + rest);
             SetTimes(file, before);
         },
         "sys t/gw/2 10 "},
        {"replaced by another file, same size and times",
         [](const std::filesystem::path& file, const std::string& rest) {
             struct stat before {};
             ASSERT_EQ(::stat(file.c_str(), &before), 0);
             // The new file is written beside the old one with the old times and then renamed over
             // it, so the path names another file of the same size and times.
             const std::filesystem::path other = file.string() + ".new";
             tavro::testing::WriteFile(other, "sys t/gw/3 10\n" + rest);
             SetTimes(other, before);
             std::filesystem::rename(other, file);
         },
         "sys t/gw/3 10 "},
        {"rewritten in place after a map taken by its stamp once another file moved the watch",
         [](const std::filesystem::path& file, const std::string& rest) {
             // A map of another file changes which file the process watches. The next map of this
             // file is built while the file is unchanged, and only then is the file rewritten with
             // its size and times kept.
             const std::filesystem::path other = file.string() + ".other";
             tavro::testing::WriteFile(other, "far t/gw/9 10\n");
             { JexRouteMap watched(JexString(other.c_str())); }
             tavro::testing::WriteFile(other, "far t/gw/8 10\n");
             {
                 JexRouteMap taken(JexString(file.c_str()));
                 ASSERT_EQ(Walk(taken, "sys"), (std::vector<std::string>{"sys t/gw/1 10 "}));
             }
             struct stat before {};
             ASSERT_EQ(::stat(file.c_str(), &before), 0);
             tavro::testing::WriteFile(file, "sys t/gw/4 10\n" + rest);
             SetTimes(file, before);
         },
         "sys t/gw/4 10 "},
        {"appended by another map",
         [](const std::filesystem::path& file, const std::string&) {
             // Another map's append changes the file; "sys t/gw/0 1" has preference 1, below 10,
             // so it becomes the first hit.
             JexRouteMap other(JexString(file.c_str()));
             ASSERT_EQ(other.AddEntry(Entry("sys", "t/gw/0", 1, ""), JexString("")), 0);
         },
         "sys t/gw/0 1 "},
    };
    // Entries that never match "sys", beyond the size of a small map.
    std::string many;
    // 5000 lines whose first part never matches "sys", so the large map's walk differs from the
    // small map's only in the line for "sys".
    for (int i = 0; i < 5000; ++i) many += "far" + std::to_string(i) + "/node t/gw/7 20\n";
    struct Size {
        const char* name;
        std::string rest;  // the lines after the one for "sys"
    };
    const Size sizes[] = {{"small map", ""}, {"large map", many}};
    std::vector<std::filesystem::path> files;
    for (const Size& size : sizes) {
        for (size_t i = 0; i < std::size(cases); ++i) {
            // One file per size and case, ten in all, so each case starts from a file that no map
            // has touched.
            files.push_back(dir_.Path() / (std::to_string(files.size()) + ".map"));
            tavro::testing::WriteFile(files.back(), "sys t/gw/1 10\n" + size.rest);
        }
    }
    // Only a file left alone for a while is kept (its times could miss a
    // change within their resolution).
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    // File i runs case i % 5 on size i / 5; the single wait above ages all ten files at once.
    for (size_t i = 0; i < files.size(); ++i) {
        const Case& c = cases[i % std::size(cases)];
        const Size& size = sizes[i / std::size(cases)];
        SCOPED_TRACE(std::string(size.name) + ", " + c.name);
        const JexString name(files[i].c_str());
        {
            // The first map is destroyed before the change, so only what the process kept of it
            // can carry over to the next map.
            JexRouteMap first(name);
            ASSERT_EQ(Walk(first, "sys"), (std::vector<std::string>{"sys t/gw/1 10 "}));
        }
        c.change(files[i], size.rest);
        JexRouteMap again(name);
        const std::vector<std::string> hits = Walk(again, "sys");
        ASSERT_FALSE(hits.empty());
        EXPECT_EQ(hits.front(), c.hit);
        EXPECT_TRUE(again.Loaded());
    }
}

// A file written just now may be kept too while the process watches it; the
// next map still sees it rewritten within the same tick, removed and made
// again.
TEST_F(JexRouteMapTest, AMapOfAFreshFileSeesItRewrittenRemovedAndMadeAgain) {
    const std::filesystem::path file = dir_.Path() / "fresh.map";
    const JexString name(file.c_str());
    tavro::testing::WriteFile(file, "sys t/gw/1 10\n");
    {
        JexRouteMap first(name);
        ASSERT_EQ(Walk(first, "sys"), (std::vector<std::string>{"sys t/gw/1 10 "}));
    }
    // The rewrite keeps the size, since only a digit changes, and the times are restored, so only
    // the content tells the two versions apart.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    tavro::testing::WriteFile(file, "sys t/gw/2 10\n");
    SetTimes(file, before);
    {
        JexRouteMap rewritten(name);
        EXPECT_EQ(Walk(rewritten, "sys"), (std::vector<std::string>{"sys t/gw/2 10 "}));
    }
    // After removal the map is not loaded; once the file is made again, it must be read anew and
    // not taken from the earlier map.
    std::filesystem::remove(file);
    {
        JexRouteMap removed(name);
        EXPECT_FALSE(removed.Loaded());
    }
    tavro::testing::WriteFile(file, "sys t/gw/3 10\n");
    JexRouteMap again(name);
    EXPECT_TRUE(again.Loaded());
    EXPECT_EQ(Walk(again, "sys"), (std::vector<std::string>{"sys t/gw/3 10 "}));
}

// The file's last line has no newline, so the append must start its own line on a new one;
// otherwise the two entries would run together on one line.
TEST_F(JexRouteMapTest, AppendAfterALastLineWithoutNewlineKeepsBothEntries) {
    Write("a/b/c t/h/1 1");
    JexRouteMap map(Name());
    ASSERT_EQ(map.AddEntry(Entry("d/e/f", "t/h/2", 2, ""), JexString("")), 0);
    JexRouteMap reloaded(Name());
    EXPECT_EQ(Walk(reloaded, "a/b/c"), (std::vector<std::string>{"a/b/c t/h/1 1 "}));
    EXPECT_EQ(Walk(reloaded, "d/e/f"), (std::vector<std::string>{"d/e/f t/h/2 2 "}));
}

// A full disk cuts an append short: no piece of its line stays to read as
// an entry of its own, and the next append, with room again, works.
TEST_F(JexRouteMapTest, AppendOnAFullDiskLeavesTheFileAsItWas) {
    // A 64 KiB file system holds the data directory; where one cannot be made, the test is skipped
    // with the reason.
    tavro::testing::SmallDisk disk(path_.parent_path(), 64 * 1024);
    if (!disk.Why().empty()) GTEST_SKIP() << disk.Why();
    // Old lines up to a few bytes short of the first page: the new line
    // runs past it, where the full disk has no room.
    std::string old;
    // Old lines are added until the file is within 64 bytes of 4096.
    for (int i = 0; old.size() < 4096 - 64; ++i) old += "old/" + std::to_string(i) + "/x t/h/1 1\n";
    // The padding comment line takes 4096 - 8 - size bytes, counting its "#" and newline, so the
    // file is exactly 4088 bytes. Any new line of more than 8 bytes therefore runs into a second
    // page.
    old += "#" + std::string(4096 - 8 - old.size() - 2, '-') + "\n";
    Write(old);
    JexRouteMap map(Name());
    ASSERT_TRUE(map.Loaded());
    // Fill takes the remaining space, so the append cannot get its second page.
    ASSERT_TRUE(disk.Fill());
    map.SetSuppress(1);
    EXPECT_EQ(map.AddEntry(Entry("new/n/a", "t/127.0.0.1/8080", 5, ""), JexString("learned")),
              JexRouteMap::WRITEFAIL);
    ASSERT_NE(map.Cause(), nullptr);
    EXPECT_EQ(map.Cause()->Code(), ENOSPC);
    const std::string after = ReadAll(path_);
    // The file must be byte for byte as before; on failure the message shows its tail.
    EXPECT_TRUE(after == old) << "the file ends in: " << after.substr(old.size() - 8);
    disk.Free();
    // A new map built after Free appends normally, and the reload finds only the second entry,
    // with no trace of the failed one.
    JexRouteMap again(Name());
    ASSERT_EQ(again.AddEntry(Entry("new/n/b", "t/127.0.0.1/8081", 5, ""), JexString("")), 0);
    JexRouteMap reloaded(Name());
    EXPECT_EQ(Walk(reloaded, "new/n/a"), std::vector<std::string>{});
    EXPECT_EQ(Walk(reloaded, "new/n/b"), (std::vector<std::string>{"new/n/b t/127.0.0.1/8081 5 "}));
}

TEST_F(JexRouteMapTest, AddingWhatTheTableHoldsWritesNothing) {
    Write("a/b/c t/a/1 5 F\n");
    JexRouteMap map(Name());
    // Pattern, address and flags differ from the file's line only in case, which is folded, so the
    // entry counts as held.
    EXPECT_EQ(map.AddEntry(Entry("A/B/C", "T/A/1", 5, "f"), JexString("")), 0);
    EXPECT_EQ(ReadAll(path_), "a/b/c t/a/1 5 F\n");
    EXPECT_EQ(map.Count(), 1);
}

TEST_F(JexRouteMapTest, AdditionSortsAgainAndRestartsTheWalk) {
    Write("a/b t/two/1 1\n");
    JexRouteMap map(Name());
    JexFieldedString key("a/b/c", '/');
    JexRouteEntry e;
    // After its only hit, the walk is at its end.
    ASSERT_EQ(map.GetEntry(key, e), 0);
    ASSERT_EQ(map.GetEntry(key, e), JexRouteMap::NOENTRY);
    // The added entry sorts before "a/b" by its three parts despite its preference of 9, and the
    // walk restarts, so the next call returns it.
    ASSERT_EQ(map.AddEntry(Entry("a/b/c", "t/one/1", 9, ""), JexString("R entry")), 0);
    ASSERT_EQ(map.GetEntry(key, e), 0);
    EXPECT_EQ(Show(e), "a/b/c t/one/1 9 ");
}

TEST_F(JexRouteMapTest, EntriesThatWouldNotReadBackAreRefused) {
    Write("sys t/gw/1 10\n");
    JexRouteMap map(Name());
    map.SetSuppress(1);
    // A space or newline in a field, a '#', a space in the flags, an empty pattern or address, and
    // a 2000-byte pattern would each read back differently or not at all.
    const JexRouteEntry refused[] = {
        Entry("a b/c", "t/h/1", 1, ""),
        Entry("a/b/c", "t/h\n/1", 1, ""),
        Entry("a#x/b/c", "t/h/1", 1, ""),
        Entry("a/b/c", "t/h/1", 1, "F G"),
        Entry("", "t/h/1", 1, ""),
        Entry("a/b/c", "", 1, ""),
        Entry(std::string(2000, 'p').c_str(), "t/h/1", 1, ""),
    };
    // Each is refused with WRITEFAIL, which also stays set as the code; nothing reaches the file
    // or the table.
    for (const JexRouteEntry& e : refused) {
        EXPECT_EQ(map.AddEntry(e, JexString("c")), JexRouteMap::WRITEFAIL) << Show(e);
        EXPECT_EQ(map.Code(), JexRouteMap::WRITEFAIL);
    }
    EXPECT_EQ(ReadAll(path_), "sys t/gw/1 10\n");
    EXPECT_EQ(map.Count(), 1);
}

TEST_F(JexRouteMapTest, CommentCannotAddAnEntry) {
    Write("");
    JexRouteMap map(Name());
    // The comment's newline must not start a line of its own, so the reloaded map holds only the
    // one entry.
    ASSERT_EQ(map.AddEntry(Entry("a/b/c", "t/h/1", 1, ""),
                           JexString("message author=x\nevil/node/app t/attacker/1 1")),
              0);
    JexRouteMap reloaded(Name());
    EXPECT_EQ(reloaded.Count(), 1);
    EXPECT_TRUE(Walk(reloaded, "evil/node/app").empty());
}

TEST_F(JexRouteMapTest, OneMapAppendsALimitedNumberOfLines) {
    Write("");
    JexRouteMap map(Name());
    map.SetSuppress(1);
    // The patterns are distinct, so each append is a new entry and is written.
    for (int i = 0; i < JexRouteMap::kMaxAppends; ++i) {
        const std::string pattern = "s" + std::to_string(i) + "/n/*";
        ASSERT_EQ(map.AddEntry(Entry(pattern.c_str(), "t/h/1", 1, ""), JexString("")), 0);
    }
    // One append past kMaxAppends is refused for this map, and the file holds exactly kMaxAppends
    // entries.
    EXPECT_EQ(map.AddEntry(Entry("one/too/many", "t/h/1", 1, ""), JexString("")),
              JexRouteMap::WRITEFAIL);
    JexRouteMap reloaded(Name());
    EXPECT_EQ(reloaded.Count(), JexRouteMap::kMaxAppends);
}

TEST_F(JexRouteMapTest, ConcurrentAppendersAddWholeLines) {
    Write("");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread uses its own map of the same file; the 300 extra bytes in each pattern make
        // long lines, so a torn or interleaved write would show in the count.
        threads.emplace_back([this, t] {
            JexRouteMap map(Name());
            map.SetSuppress(1);
            for (int i = 0; i < 50; ++i) {
                const std::string pattern = "t" + std::to_string(t) + "/n" + std::to_string(i) +
                                            "/" + std::string(300, 'x');
                map.AddEntry(Entry(pattern.c_str(), "t/h/1", i, ""), JexString("concurrent"));
            }
        });
    }
    for (std::thread& t : threads) t.join();
    JexRouteMap reloaded(Name());
    // 200 entries means no line was lost or split into extra ones; each thread's "n7" entry is
    // found exactly once.
    EXPECT_EQ(reloaded.Count(), 200);
    for (int t = 0; t < 4; ++t) {
        const std::string key = "t" + std::to_string(t) + "/n7/" + std::string(300, 'x');
        EXPECT_EQ(Walk(reloaded, key.c_str()).size(), 1u);
    }
}

// Maps of one file all read before any of them appends, as the gateways of
// concurrent first callers are, each add the same learned entry: the file
// holds it once, whatever the spelling of a line already there. An entry
// that differs in any field is still added.
TEST_F(JexRouteMapTest, MapsReadBeforeEachOthersAppendsAddAnEntryOnce) {
    Write("sys t/gw/1 10\nOLD/NODE/* T/10.0.0.9/JEX_NSD\n");
    constexpr int kMaps = 16;
    std::vector<std::unique_ptr<JexRouteMap>> maps;
    // All sixteen maps are built, and so have read the file, before any thread appends.
    for (int i = 0; i < kMaps; ++i) {
        maps.push_back(std::make_unique<JexRouteMap>(Name()));
        maps.back()->SetSuppress(1);
    }
    std::vector<std::thread> threads;
    for (auto& map : maps)
        threads.emplace_back([&map] {
            for (const char* pattern : {"cli/cnode/*", "old/node/*"}) {
                const char* address =
                    pattern[0] == 'c' ? "t/10.0.0.1/jex_nsd" : "t/10.0.0.9/jex_nsd";
                // Every add succeeds, whether it wrote the line or found the entry already there.
                EXPECT_EQ(map->AddEntry(Entry(pattern, address, 255, ""), JexString("B entry")), 0);
            }
        });
    for (std::thread& t : threads) t.join();
    const std::string text = ReadAll(path_);
    JexRouteMap reloaded(Name());
    // The two lines written first plus one learned line: the entry matching the existing line was
    // not added again, and the new one was written once.
    EXPECT_EQ(reloaded.Count(), 3) << text;
    EXPECT_EQ(Walk(reloaded, "cli/cnode/app"),
              (std::vector<std::string>{"cli/cnode/* t/10.0.0.1/jex_nsd 255 "}))
        << text;

    // Each differs from the learned entry in one field only (preference, flags, address or
    // pattern), so all four are new and the total becomes seven.
    const JexRouteEntry others[] = {
        Entry("cli/cnode/*", "t/10.0.0.1/jex_nsd", 5, ""),
        Entry("cli/cnode/*", "t/10.0.0.1/jex_nsd", 255, "F"),
        Entry("cli/cnode/*", "t/10.0.0.2/jex_nsd", 255, ""),
        Entry("cli/cnode/app", "t/10.0.0.1/jex_nsd", 255, ""),
    };
    for (const JexRouteEntry& e : others) EXPECT_EQ(maps[1]->AddEntry(e, JexString("")), 0);
    JexRouteMap again(Name());
    EXPECT_EQ(again.Count(), 3 + static_cast<int>(std::size(others))) << ReadAll(path_);
}

TEST_F(JexRouteMapTest, MissingFileLeavesAnUnloadedMapThatCreatesNothing) {
    JexRouteMap map(Name());  // the file was never written
    EXPECT_EQ(map.Loaded(), 0);
    EXPECT_EQ(map.Code(), JexRouteMap::OPENFAIL);
    // rfind at position 0 checks that the description begins with the open failure followed by its
    // ENOENT cause.
    EXPECT_EQ(std::string(map.Describe(1).Text())
                  .rfind("--- JexRouteMap::OPENFAIL, Route map database open failure: " +
                             path_.string() + "\n  - ENOENT, No such file or directory",
                         0),
              0u);

    // With suppress set, each call returns OPENFAIL instead of ending the process, and none of
    // them creates the file.
    map.SetSuppress(1);
    JexFieldedString key("a/b/c", '/');
    JexRouteEntry e;
    EXPECT_EQ(map.GetEntry(key, e), JexRouteMap::OPENFAIL);
    EXPECT_EQ(map.AddEntry(Entry("a/b/c", "t/h/1", 1, ""), JexString("")), JexRouteMap::OPENFAIL);
    EXPECT_EQ(map.Dump(stdout), JexRouteMap::OPENFAIL);
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(JexRouteMapTest, UnreadableFileIsALoadFailureNotAnEmptyMap) {
    std::filesystem::create_directories(path_);  // a directory opens, but cannot be read
    JexRouteMap map(Name());
    EXPECT_EQ(map.Loaded(), 0);
    // The open succeeds but reading fails, so the code is LOADFAIL rather than that of an empty
    // loaded map.
    EXPECT_EQ(map.Code(), JexRouteMap::LOADFAIL);
}

TEST_F(JexRouteMapTest, ConstructorFailuresNeverEndTheProcess) {
    // No handler and no suppress flag: the failure is only recorded.
    JexRouteMap missing(Name());
    std::filesystem::create_directories(path_);
    JexRouteMap unreadable(Name());
    EXPECT_EQ(missing.Code(), JexRouteMap::OPENFAIL);
    EXPECT_EQ(unreadable.Code(), JexRouteMap::LOADFAIL);
}

// Without suppress, a lookup on a map that failed to load prints the failure and exits with status
// 1; EXPECT_EXIT runs it in a child process.
TEST_F(JexRouteMapTest, UnloadedMapRaisesItsLookups) {
    EXPECT_EXIT(
        {
            JexRouteMap map(Name());
            JexFieldedString key("a/b/c", '/');
            JexRouteEntry e;
            map.GetEntry(key, e);
        },
        testing::ExitedWithCode(1), "JexRouteMap::OPENFAIL, Route map database open failure");
}

TEST_F(JexRouteMapTest, FileGoneBeforeAnAppendIsAnOpenFailure) {
    Write("a t/h/1 1\n");
    JexRouteMap map(Name());
    map.SetSuppress(1);
    // Its directory replaced by a plain file: not even root can append.
    std::filesystem::remove_all(path_.parent_path());
    tavro::testing::WriteFile(path_.parent_path(), "");
    // The append opens the file by its path again and fails; the table keeps its one entry, and
    // the refused entry is not added to it.
    EXPECT_EQ(map.AddEntry(Entry("b/c/d", "t/h/1", 1, ""), JexString("")), JexRouteMap::OPENFAIL);
    EXPECT_EQ(map.Count(), 1);
    EXPECT_EQ(Walk(map, "b/c/d").size(), 0u);
}

// An append never writes through a link planted in the map's place, and a
// map that others may write is narrowed to 0640 when it is appended to.
TEST_F(JexRouteMapTest, AppendRefusesALinkAndKeepsTheMapPrivate) {
    Write("a t/h/1 1\n");
    // The file is first made writable by everyone.
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
    {
        JexRouteMap map(Name());
        ASSERT_EQ(map.AddEntry(Entry("b/c/d", "t/h/2", 1, ""), JexString("")), 0);
    }
    // After the append the mode is 0640: owner read and write, group read.
    EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);

    // This map is loaded from the real file, and only afterwards is the path replaced by a
    // symbolic link to another file.
    JexRouteMap map(Name());
    map.SetSuppress(1);
    const std::filesystem::path victim = dir_.Path() / "victim";
    tavro::testing::WriteFile(victim, "kept\n");
    std::filesystem::remove(path_);
    std::filesystem::create_symlink(victim, path_);
    // The append fails to open rather than follow the link, and the linked file keeps its text.
    EXPECT_EQ(map.AddEntry(Entry("e/f/g", "t/h/3", 1, ""), JexString("")), JexRouteMap::OPENFAIL);
    EXPECT_EQ(ReadAll(victim), "kept\n");
}

TEST_F(JexRouteMapTest, DumpPrintsTheTableInLookupOrder) {
    // The lines are given out of order; the dump sorts them by part count and shows the flag
    // folded to "F".
    Write("sys t/c/1 1\nsys/node/app t/a/1 7 f\nsys/node t/b/1 2\n");
    JexRouteMap map(Name());
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(map.Dump(out), 0);
    // The table holds entries 0 to 2, so index 3 prints nothing and returns -1.
    EXPECT_EQ(map.PrintEntry(3, out), -1);
    std::rewind(out);
    // The buffer is zeroed, and the read fills at most all but its last byte.
    char buffer[256] = {};
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, out);
    std::fclose(out);
    EXPECT_EQ(std::string(buffer, n),
              "sys/node/app\tt/a/1\t7\tF\nsys/node\tt/b/1\t2\t\nsys\tt/c/1\t1\t\n");
}

TEST_F(JexRouteMapTest, TraceLettersReportOnStandardError) {
    Write("a/b/c t/a/1 5\n");
    // The trace letters are read when the map is built; the variable is removed right after, and
    // the map still traces.
    setenv("JEXROUTEMAP_TRACE", "rSe", 1);
    JexReadEnvironmentAgain();
    JexRouteMap map(Name());
    unsetenv("JEXROUTEMAP_TRACE");
    JexReadEnvironmentAgain();
    JexFieldedString key("a/b/c", '/');
    JexFieldedString other("x/y/z", '/');
    JexRouteEntry e;
    testing::internal::CaptureStderr();
    map.GetEntry(key, e);
    map.Rewind();
    map.GetEntry(other, e);
    // Each search lists every entry it checks, then either the entry found or, on a miss, the
    // failure described on its "---" line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "JexRouteMap::GetEntry: Searching for <a/b/c>\n    Checking:\ta/b/c\tt/a/1\t5\t\n"
              "JexRouteMap::GetEntry: Retrieved <a/b/c>:\na/b/c\tt/a/1\t5\t\n"
              "JexRouteMap::GetEntry: Searching for <x/y/z>\n    Checking:\ta/b/c\tt/a/1\t5\t\n"
              "JexRouteMap::GetEntry: Could not find <x/y/z>\n"
              "--- JexRouteMap::NOENTRY, Destination entry not found: x/y/z\n");
}

}  // namespace
