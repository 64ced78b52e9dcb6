// Tests of JexModemLineDb over temporary line files: records, registration, access modes,
// attributes, lookup, update and removal.
#include "jexlink/modem/LineDbTestSupport.h"
#include "testing/support/FileSizeLimit.h"

namespace {

using namespace tavro::testing::line_db;

// Pins the bytes of one record that Register writes. The name is lowercased and padded to 16
// columns, and the pid is eight hex digits (0x3039 gives "00003039"). Then come the state and two
// modes at one digit each, the link counts at three and the speed at eight, right-aligned after
// single blanks. Eight empty texts follow, each written as "." and padded to 32, 16, 16, 8, 40,
// 40, 40 and 64 columns, and then a line end: 16 + 33 + 263 + 1 = 313 bytes.
TEST_F(LineDbTest, RegisteredRecordWithEmptyTextsIsGolden) {
    // Under a mask of 022 a plain create mode would lose the group write bit, so expecting 0660
    // below checks that the file gets its permissions whatever the process mask is.
    const mode_t mask = umask(022);
    {
        Db db;
        // The registering object owns the record until it ends, at the close of this block.
        Registered(db, "Line1", 0x3039);
        const std::string expected =
            std::string("line1           ") + " 00003039 0 0 0   0   0        0 " + "." +
            std::string(31, ' ') + " " + "." + std::string(15, ' ') + " " + "." +
            std::string(15, ' ') + " " + "." + std::string(7, ' ') + " " + "." +
            std::string(39, ' ') + " " + "." + std::string(39, ' ') + " " + "." +
            std::string(39, ' ') + " " + "." + std::string(63, ' ') + "\n";
        ASSERT_EQ(expected.size(), 313u);
        EXPECT_EQ(Bytes(), expected);
        EXPECT_EQ(tavro::testing::PermissionBits(files_.Lines()), 0660u);

        // Read back, every "." is an empty text again.
        Db reader;
        // A second object browses the same record while the first still owns it, and Find matches
        // the name as it is stored, lowercased.
        ASSERT_EQ(reader.Find("line1"), Db::OK);
        // Each text attribute from NODE to DESCRIPTION reads back empty, so the "." written for an
        // empty text never reaches a delivered value.
        for (int a = Db::NODE; a <= Db::DESCRIPTION; ++a)
            EXPECT_STREQ(Text(reader, a).Text(), "") << Db::attribute_name(a).Text();
        // The pid is hex on disk, but GetAttr gives the number: 0x3039 is 12345.
        int32_t pid = 0;
        EXPECT_EQ(reader.GetAttr(Db::LINE_PID, pid), Db::OK);
        EXPECT_EQ(pid, 0x3039);
    }
    // The mask goes back only after the block, so the record was blanked while the object ended
    // under 022 as well.
    umask(mask);
    // The registering object removed its record when it ended.
    EXPECT_EQ(Bytes(), RemovedLine());
}

// The path is fixed when an object is built. After the setting is emptied and an installation path
// planted, a new object falls back to data/jex_modem_lines.dat under that directory, while the
// first keeps the path it already had.
TEST_F(LineDbTest, PathComesFromTheSettingOrTheInstallationAtConstruction) {
    Db first;
    EXPECT_STREQ(first.Path().Text(), Path().c_str());
    ASSERT_TRUE(tavro::testing::WriteText(JexConfig::kGlobalParameters, "File.Modem.VLDB", ""));
    ASSERT_TRUE(tavro::testing::WriteInstallPath(files_.Dir().string()));
    Db second;
    EXPECT_STREQ(second.Path().Text(), (files_.Dir() / "data/jex_modem_lines.dat").c_str());
    EXPECT_STREQ(first.Path().Text(), Path().c_str());
}

// One registration over a fixture: result, error, access mode and file.
struct RegisterCase {
    // Label printed with each failed expectation of the case.
    const char* what;
    std::string fixture;
    std::string name;
    int32_t pid;
    // The current error expected after Register: code, location and format arguments, where an
    // empty value means OK.
    Error error;
    // The AccessMode expected afterwards, in the private numbering: 0 fresh, 2 registered, 4
    // failed.
    int mode;
    std::string file;  // afterwards, while the object lives
};

// The cases show how Register treats names, pids and the file. Names compare without case and are
// stored lowercased, and a blanked record is reused in place before anything is appended. A
// duplicate under any pid fails the object (mode 4) and leaves the file as it was. Bad arguments
// fail before the file is touched, so the object stays fresh and a missing file stays missing. A
// trailing fragment with no line end is cut away, but a short record ending in one is FORMATERROR
// with its record number.
TEST_F(LineDbTest, RegisterCases) {
    const std::string a = LineRecord(Row("alpha", 5));
    const std::string c = LineRecord(Row("gamma", 6));
    const std::string b = LineRecord(Row("beta", 7));
    const std::string sixteen = LineRecord(Row("abcdefghijklmnop", 7));
    // A record that does not parse (an over-long node) still blocks its first word.
    std::string unparsable = b;
    // Offset 49 is the first node column, and 33 bytes cover the 32-column node and the blank
    // after it. The fields therefore run together and the record no longer parses, yet its name
    // column still reads beta.
    unparsable.replace(49, 33, std::string(33, 'n'));
    // 312 bytes with no blank give no first word, so Register neither sees a duplicate nor reuses
    // the record, and appends after it.
    const std::string noBlanks = std::string(312, 'x') + "\n";
    const std::vector<RegisterCase> cases = {
        {"missing file is created", kMissing, "beta", 7, {}, 2, b},
        {"mixed case and a trailing blank", "", "BeTa ", 7, {}, 2, b},
        {"removed record is reused", a + RemovedLine() + c, "beta", 7, {}, 2, a + b + c},
        {"no removed record: appended", a + c, "beta", 7, {}, 2, a + c + b},
        {"sixteen characters fill the column", "", "ABCDEFGHIJKLMNOP", 7, {}, 2, sixteen},
        {"duplicate in another case and pid",
         a,
         "ALPHA",
         9,
         {Db::DUPLICATEENTRY, "Register()"},
         4,
         a},
        {"unparsable record keeps its name",
         unparsable,
         "beta",
         7,
         {Db::DUPLICATEENTRY, "Register()"},
         4,
         unparsable},
        {"a record without blanks is passed over", noBlanks, "beta", 7, {}, 2, noBlanks + b},
        {"seventeen characters",
         kMissing,
         "abcdefghijklmnopq",
         7,
         {Db::STRINGTOOLONG, "Register()", {IntArg(17), IntArg(16), "Line_Name"}},
         0,
         kMissing},
        {"empty name",
         a,
         "",
         7,
         {Db::STRINGTOOSHORT, "Register()", {IntArg(0), IntArg(1), "Line_Name"}},
         0,
         a},
        {"pid 0", a, "beta", 0, {Db::BADATTRVALUE, "Register()", {"PID"}}, 0, a},
        {"leading blank", a, " beta", 7, {Db::BADATTRVALUE, "Register()", {"Line_Name"}}, 0, a},
        {"blank inside", a, "be ta", 7, {Db::BADATTRVALUE, "Register()", {"Line_Name"}}, 0, a},
        {"only blanks", a, "   ", 7, {Db::BADATTRVALUE, "Register()", {"Line_Name"}}, 0, a},
        {"control character",
         a,
         "be\x01ta",
         7,
         {Db::BADATTRVALUE, "Register()", {"Line_Name"}},
         0,
         a},
        {"part of a record a killed writer left is cut off", a + "tail", "beta", 7, {}, 2, a + b},
        {"short last record with its line end",
         a + "tail\n",
         "beta",
         7,
         {Db::FORMATERROR, "Register() read()", {Path(), IntArg(2)}},
         4,
         a + "tail\n"},
    };
    // Each case starts from its own file contents and a new object; the object ends with the
    // iteration, after the file has been compared.
    for (const RegisterCase& t : cases) {
        Put(t.fixture);
        Db db;
        db.Register(t.name.c_str(), t.pid);
        ExpectError(db, t.error, t.what);
        EXPECT_EQ(db.AccessMode(), t.mode) << t.what;
        EXPECT_EQ(Bytes(), t.file) << t.what;
    }
}

// A registration whose write falls short (here at the file size limit, as
// on a full disk) takes its bytes off the file again: the file stays whole
// and the next registration works.
TEST_F(LineDbTest, WriteThatFallsShortIsCutBack) {
    const std::string a = LineRecord(Row("alpha", 5));
    Put(a);
    // The limit lets the file grow by only 27 bytes, so the second record's write stops partway
    // through its 313 bytes.
    tavro::testing::FileSizeLimit limit(a.size() + 27);
    ASSERT_TRUE(limit.Set());
    {
        Db db;
        // The short write is WRITEERROR, and the object ends with the block.
        EXPECT_EQ(db.Register("beta", 7), Db::WRITEERROR);
    }
    ASSERT_TRUE(limit.Restore());
    // With the limit lifted the file holds exactly the first record: the partial bytes were taken
    // off again, so no fragment is left in front of later records.
    EXPECT_EQ(Bytes(), a);
    Db db;
    // A new object then appends the whole record after the first.
    EXPECT_EQ(db.Register("beta", 7), Db::OK);
    EXPECT_EQ(Bytes(), a + LineRecord(Row("beta", 7)));
}

// Each row optionally runs a first operation to put a new object in a mode, then runs the second.
// A location names where the expected WRONGMODE is reported, and null marks an operation the mode
// still allows. A refused Neighbor is reported under "Find()".
TEST_F(LineDbTest, AccessModeTableRefusesWithWrongMode) {
    Put(LineRecord(Row("alpha")));
    using Op = std::function<int(Db&)>;
    const Op find = [](Db& db) { return db.Find("*"); };
    const Op neighbor = [](Db& db) { return db.Neighbor("alpha"); };
    const Op dump = [](Db& db) { return db.Dump("*", nullptr); };
    const Op update = [](Db& db) { return db.Update(); };
    const Op remove = [](Db& db) { return db.Remove(); };
    const Op reg = [](Db& db) { return db.Register("zeta", 3); };
    // Reserve for any line type "*", speed 0, idleOk 0 and an empty comma-separated skip list.
    const Op reserve = [](Db& db) { return db.Reserve("x", 0, "*", 0, JexFieldedString(',')); };
    ExpectAccessModes<Db>(
        {
            {"fresh update", nullptr, update, "Update()"},
            {"fresh remove", nullptr, remove, "Remove()"},
            {"reserving neighbor", reserve, neighbor, "Find()"},
            {"reserving dump", reserve, dump, "Dump()"},
            {"reserving update", reserve, update, "Update()"},
            {"reserving remove", reserve, remove, "Remove()"},
            {"reserving find", reserve, find, nullptr},
            {"registered neighbor", reg, neighbor, "Find()"},
            {"registered dump", reg, dump, "Dump()"},
            {"registered register", reg, reg, "Register()"},
            {"browsing update", find, update, "Update()"},
            {"browsing register", find, reg, "Register()"},
            {"browsing reserve", find, reserve, "Reserve()"},
        },
        [](Db& db) {
            // A registered object blanks its record so each row starts from the same file.
            if (db.AccessMode() == 2) db.Remove();
        });
}

// Unlike Register, Find does not create a missing file. The open fails with ENOENT kept as the
// cause, and the object turns to mode 4. From then on it refuses every operation with WRONGMODE,
// even a next-delivery Find, and the file stays missing.
TEST_F(LineDbTest, FailedOpenIsFinalAndCreatesNothing) {
    Put(kMissing);
    Db db;
    EXPECT_EQ(db.Find("*"), Db::OPENFAIL);
    ExpectError(db, {Db::OPENFAIL, "vldb_open()", {Path()}}, "find");
    ASSERT_NE(db.Cause(), nullptr);
    EXPECT_EQ(db.Cause()->Code(), ENOENT);
    EXPECT_EQ(db.AccessMode(), 4);
    EXPECT_EQ(Bytes(), kMissing);
    EXPECT_EQ(db.Find(nullptr), Db::WRONGMODE);
    EXPECT_EQ(db.Dump("*", nullptr), Db::WRONGMODE);
    EXPECT_EQ(db.Register("alpha", 1), Db::WRONGMODE);
    EXPECT_EQ(Bytes(), kMissing);
}

// Each case plants something other than a regular file at the database path, and Register must
// refuse it with OPENFAIL and the given errno as cause. A symbolic link gives ELOOP and its target
// keeps its text, a fifo gives EINVAL and a directory EISDIR.
TEST_F(LineDbTest, OnlyARegularFileIsOpenedNeverThroughALink) {
    const std::filesystem::path target = files_.Dir() / "target";
    tavro::testing::WriteFile(target, "keep");
    struct Case {
        const char* what;
        std::function<void()> plant;
        int error;
    };
    const std::vector<Case> cases = {
        {"link", [&] { std::filesystem::create_symlink(target, files_.Lines()); }, ELOOP},
        {"fifo", [&] { ASSERT_EQ(mkfifo(files_.Lines().c_str(), 0600), 0); }, EINVAL},
        {"directory", [&] { std::filesystem::create_directory(files_.Lines()); }, EISDIR},
    };
    for (const Case& t : cases) {
        // remove_all clears what the previous case planted, a directory included.
        std::filesystem::remove_all(files_.Lines());
        t.plant();
        Db db;
        EXPECT_EQ(db.Register("alpha", 1), Db::OPENFAIL) << t.what;
        ExpectError(db, {Db::OPENFAIL, "vldb_open()", {Path()}}, t.what);
        ASSERT_NE(db.Cause(), nullptr);
        EXPECT_EQ(db.Cause()->Code(), t.error) << t.what;
        EXPECT_EQ(tavro::testing::ReadFile(target), "keep") << t.what;
    }
    std::filesystem::remove_all(files_.Lines());
}

// The line is registered first and the file taken away afterwards. Update and Remove then fail
// with OPENFAIL without creating a file, and the object ends in mode 4.
TEST_F(LineDbTest, UpdateAndRemoveOnAMissingFileAreOpenFail) {
    for (bool update : {true, false}) {
        Put("");
        Db db;
        Registered(db, "alpha", 4);
        Put(kMissing);
        EXPECT_EQ(update ? db.Update() : db.Remove(), Db::OPENFAIL);
        ExpectError(db, {Db::OPENFAIL, "vldb_open()", {Path()}}, update ? "update" : "remove");
        EXPECT_EQ(db.AccessMode(), 4);
        EXPECT_EQ(Bytes(), kMissing);
    }
}

// Find sorts the matching records by name without regard to case, so "alpha" comes before "alpha2"
// whatever the file order. Patterns match without case, "*" matches any run and "?" or "%" one
// character. A fragment without a line end is skipped, while a short record ending in one fails
// the search with FORMATERROR at its record number, 5 here after four whole records.
TEST_F(LineDbTest, FindCases) {
    const std::string records = Records({Row("gamma"), Row("beta"), Row("alpha2"), Row("alpha")});
    struct Case {
        const char* what;
        std::string fixture;
        const char* pattern;
        std::vector<std::string> delivered;  // names in order
        Error error;                         // of the search
    };
    const std::vector<Case> cases = {
        {"all, sorted, a name before its extensions",
         records,
         "*",
         {"alpha", "alpha2", "beta", "gamma"},
         {}},
        {"names equal but for case, in the exchange sort's order",
         Records({Row("Beta"), Row("beta"), Row("alpha")}),
         "*",
         {"alpha", "beta", "Beta"},
         {}},
        {"upper-case pattern", records, "ALPHA*", {"alpha", "alpha2"}, {}},
        {"exact name", records, "alpha", {"alpha"}, {}},
        {"one-character wildcards", records, "g?m%a", {"gamma"}, {}},
        {"no match", records, "delta", {}, {Db::NOMATCH, "Find()"}},
        {"only removed records", RemovedLine() + RemovedLine(), "*", {}, {Db::NOMATCH, "Find()"}},
        {"empty file", "", "*", {}, {Db::NOMATCH, "Find()"}},
        {"part of a record a killed writer left is passed over",
         records + std::string(100, 'x'),
         "*",
         {"alpha", "alpha2", "beta", "gamma"},
         {}},
        {"short record with its line end",
         records + std::string(99, 'x') + "\n",
         "*",
         {},
         {Db::FORMATERROR, "Find() read()", {Path(), IntArg(5)}}},
    };
    for (const Case& t : cases) {
        Put(t.fixture);
        Db db;
        const int code = db.Find(t.pattern);
        EXPECT_EQ(code, t.error.code) << t.what;
        std::vector<std::string> names;
        // On success the first record is already delivered, and Find(nullptr) delivers the next
        // until it returns something else, which must be NOMORE.
        if (code == Db::OK) {
            do names.push_back(Text(db, Db::LINE_NAME).Text());
            while (db.Find(nullptr) == Db::OK);
            ExpectError(db, {Db::NOMORE, "Find()"}, t.what);
            // After NOMORE the deliveries start again at the first.
            EXPECT_EQ(db.Find(""), Db::OK) << t.what;
            EXPECT_EQ(Text(db, Db::LINE_NAME).Text(), t.delivered.front()) << t.what;
        } else {
            ExpectError(db, t.error, t.what);
        }
        EXPECT_EQ(names, t.delivered) << t.what;
        // Find only reads: the trailing fragment stays in the file, whereas Register cuts it off.
        EXPECT_EQ(Bytes(), t.fixture) << t.what;
    }
}

// With no list loaded, the first next-delivery already gives NOMORE, yet the object has entered
// browsing (mode 3).
TEST_F(LineDbTest, FindWithoutPatternOnAFreshObjectGivesNoMore) {
    Db db;
    EXPECT_EQ(db.Find(nullptr), Db::NOMORE);
    EXPECT_EQ(db.AccessMode(), 3);
}

// Each column is filled at or near its extreme to show that delivery reads every one. The pid
// 0xfffffffe comes back as the signed -2, and 999 and 99999999 fill the three link and eight speed
// columns. Texts come back as stored, upper case and the inner double blank included.
TEST_F(LineDbTest, DeliveryFillsEveryField) {
    LineRow r = Row("line7", 0xfffffffe);
    r.state = 4;
    r.allowed = 3;
    r.current = 2;
    r.links = 12;
    r.maxLinks = 999;
    r.speed = 99999999;
    r.node = "node";
    r.device = "/dev/Tty1";
    r.type = "pstn";
    r.commbox = "BOX";
    r.ltn = "l";
    r.rtn = "r";
    r.dtn = "d";
    r.description = "two words  and trailing";
    Put(LineRecord(r));
    Db db;
    ASSERT_EQ(db.Find("*"), Db::OK);
    const std::vector<std::pair<int, int32_t>> numbers = {
        {Db::LINE_PID, -2},           {Db::STATE, 4},
        {Db::ALLOWED_MODE, 3},        {Db::CURRENT_MODE, 2},
        {Db::CURRENT_LINK_COUNT, 12}, {Db::MAXIMUM_LINK_COUNT, 999},
        {Db::SPEED, 99999999}};
    for (const auto& [attribute, value] : numbers) {
        int32_t got = 0;
        EXPECT_EQ(db.GetAttr(attribute, got), Db::OK);
        EXPECT_EQ(got, value) << Db::attribute_name(attribute).Text();
    }
    const std::vector<std::pair<int, const char*>> texts = {
        {Db::NODE, "node"},      {Db::DEVICE, "/dev/Tty1"},
        {Db::LINE_TYPE, "pstn"}, {Db::COMMBOX, "BOX"},
        {Db::LTN, "l"},          {Db::RTN, "r"},
        {Db::DTN, "d"},          {Db::DESCRIPTION, "two words  and trailing"}};
    for (const auto& [attribute, value] : texts)
        EXPECT_STREQ(Text(db, attribute).Text(), value) << Db::attribute_name(attribute).Text();
}

// Records another writer may leave: none may be delivered, matched,
// rewritten or crash a scan; the whole record beside them still serves.
TEST_F(LineDbTest, MalformedRecordsArePassedOverByEveryScan) {
    std::string good = LineRecord(Row("good", 3));
    std::vector<std::string> bad;
    std::string longName = LineRecord(Row("good", 3));
    // Seventeen characters cover the name column and the blank after it, so no blank ends the
    // name.
    longName.replace(0, 17, "goodgoodgoodgoodg");  // 17 characters, no blank after
    bad.push_back(longName);
    std::string bigPid = LineRecord(Row("good", 3));
    // Ten bytes from offset 16 cover the blank before the pid, its eight digits and the blank
    // after, leaving a nine-digit pid directly against the state.
    bigPid.replace(16, 10, " 1ffffffff");  // nine hex digits: beyond 32 bits
    bad.push_back(bigPid);
    // Padded to 313 bytes, but only two fields are present.
    bad.push_back("good 3" + std::string(306, ' ') + "\n");  // fields missing
    bad.push_back("good" + std::string(308, '\0') + "\n");   // NUL bytes
    std::string nul = LineRecord(Row("good", 3));
    // Offset 40 lies in the speed columns, 40 to 47.
    nul[40] = '\0';  // a NUL inside the speed
    bad.push_back(nul);
    bad.push_back(std::string(312, 'g') + "\n");  // no blanks
    std::string letters = LineRecord(Row("good", 3));
    // Offset 26 is the state column.
    letters[26] = 'x';  // a state that is not a number
    bad.push_back(letters);
    std::string fixture;
    for (const std::string& b : bad) fixture += b;
    // Each bad record is a whole 313 bytes, so a scan meets it as a record, not as a trailing
    // fragment.
    ASSERT_EQ(fixture.size() % 313, 0u);
    fixture += good;
    Put(fixture);

    Db browse;
    // Only the last record is delivered, although several malformed ones carry the same name and
    // pid.
    ASSERT_EQ(browse.Find("*"), Db::OK);
    EXPECT_STREQ(Text(browse, Db::LINE_NAME).Text(), "good");
    EXPECT_EQ(browse.Find(nullptr), Db::NOMORE);
    // Remove of the delivered line blanks only the whole record.
    ASSERT_EQ(browse.Find(nullptr), Db::OK);
    // Browsing, Remove blanks the record last delivered, and the malformed records with the same
    // name and pid stay byte for byte.
    EXPECT_EQ(browse.Remove(), Db::OK);
    EXPECT_EQ(Bytes(), fixture.substr(0, fixture.size() - 313) + RemovedLine());
    // Nothing else is a line to remove.
    EXPECT_EQ(browse.Remove(), Db::ENTRYDELETED);
    EXPECT_EQ(Bytes(), fixture.substr(0, fixture.size() - 313) + RemovedLine());
}

// Neighbor delivers the next name in sorted order, compares without case and wraps from the last
// to the first. An absent name, a file with only the named line and a file of blanked records are
// all NOMATCH. In every case the object is left browsing (mode 3).
TEST_F(LineDbTest, NeighborCases) {
    const std::string three = Records({Row("gamma"), Row("alpha"), Row("beta")});
    struct Case {
        std::string fixture;
        const char* name;
        int code;
        const char* neighbor;
    };
    const std::vector<Case> cases = {
        {three, "alpha", Db::OK, "beta"},
        {three, "BETA", Db::OK, "gamma"},
        {three, "gamma", Db::OK, "alpha"},  // the last wraps to the first
        {three, "delta", Db::NOMATCH, nullptr},
        {LineRecord(Row("solo")), "solo", Db::NOMATCH, nullptr},
        {RemovedLine(), "solo", Db::NOMATCH, nullptr},
    };
    for (const Case& t : cases) {
        Put(t.fixture);
        Db db;
        EXPECT_EQ(db.Neighbor(t.name), t.code) << t.name;
        EXPECT_EQ(db.AccessMode(), 3);
        if (t.neighbor) {
            EXPECT_STREQ(Text(db, Db::LINE_NAME).Text(), t.neighbor) << t.name;
        } else if (t.fixture != RemovedLine()) {
            ExpectError(db, {Db::NOMATCH, "no matching line for neighbor check"}, t.name);
        }
    }
}

// Dump prints the records sorted by name and skips blanked ones. It shows the pid in decimal (0x7f
// as 127, 0x10 as 16) and a state or mode without a name as -unknown(n)-. A null pattern dumps
// every record.
TEST_F(LineDbTest, DumpIsGolden) {
    LineRow b = Row("beta", 0x10);
    b.state = 4;
    b.allowed = 3;
    b.current = 1;
    b.links = 1;
    b.maxLinks = 2;
    b.speed = 14400;
    b.node = "far";
    b.type = "pstn";
    b.commbox = "Box9";
    b.description = "the line";
    LineRow a = Row("alpha", 0x7f);
    a.state = 9;
    a.allowed = 7;
    Put(LineRecord(b) + RemovedLine() + LineRecord(a));
    char* text = nullptr;
    size_t size = 0;
    // open_memstream collects the output in memory; text and size hold the whole dump only after
    // fclose.
    FILE* out = open_memstream(&text, &size);
    Db db;
    EXPECT_EQ(db.Dump(nullptr, out), Db::OK);
    std::fclose(out);
    const std::string dump(text, size);
    std::free(text);
    EXPECT_EQ(dump,
              "Line Name:  alpha\n    PID: 127\n  State: -unknown(9)-\n  AMode: -unknown(7)-\n"
              "  CMode: Disabled\n  CLink: 0\n  MLink: 0\n  Speed: 0\n   Node: \n    Dev: \n"
              "  LType: \n   Cbox: \n    LTN: \n    RTN: \n    DTN: \n   Desc: \n\n"
              "Line Name:  beta\n    PID: 16\n  State: Online\n  AMode: Both\n  CMode: Originate\n"
              "  CLink: 1\n  MLink: 2\n  Speed: 14400\n   Node: far\n    Dev: \n  LType: pstn\n"
              "   Cbox: Box9\n    LTN: \n    RTN: \n    DTN: \n   Desc: the line\n\n");
    // A successful Dump leaves OK as the current error.
    EXPECT_EQ(db.Code(), Db::OK);

    Put(RemovedLine());
    out = open_memstream(&text, &size);
    Db none;
    // With no live record Dump returns NOMATCH and still writes its notice to the stream.
    EXPECT_EQ(none.Dump("", out), Db::NOMATCH);
    std::fclose(out);
    EXPECT_EQ(std::string(text, size), "\n  -- No matching entries found --\n");
    std::free(text);
}

// Values outside the named ones, negative included, print as -unknown(n)-. Attribute names are the
// enumerator spellings, and any number outside 0 to 15 gives Unknown.
TEST_F(LineDbTest, NamesOfStatesModesAndAttributes) {
    const std::vector<std::pair<int, const char*>> states = {
        {0, "Offline"}, {1, "Idle"}, {2, "Listening"},    {3, "Dialing"},
        {4, "Online"},  {5, "Term"}, {6, "-unknown(6)-"}, {-1, "-unknown(-1)-"}};
    for (const auto& [value, name] : states) EXPECT_STREQ(Db::state_name(value).Text(), name);
    const std::vector<std::pair<int, const char*>> modes = {
        {0, "Disabled"}, {1, "Originate"}, {2, "Answer"}, {3, "Both"}, {4, "-unknown(4)-"}};
    for (const auto& [value, name] : modes) EXPECT_STREQ(Db::mode_name(value).Text(), name);
    const std::vector<std::pair<int, const char*>> attributes = {
        {0, "LINE_NAME"},    {7, "SPEED"},    {12, "LTN"},
        {15, "DESCRIPTION"}, {16, "Unknown"}, {-1, "Unknown"}};
    for (const auto& [value, name] : attributes)
        EXPECT_STREQ(Db::attribute_name(value).Text(), name);
}

// State 4 is taken but kTerm (5) is refused although it has a name, and the current mode cannot be
// Both while the allowed mode can. Link counts stay within three digits and speed within 0 to
// 99999999. An object that has not registered gets WRONGMODE even for an out-of-range value such
// as -5, so the mode is checked before the value.
TEST_F(LineDbTest, IntegerAttributeCases) {
    struct Case {
        int attribute;
        int32_t value;
        bool registered;
        Error error;
    };
    const std::vector<Case> cases = {
        {Db::STATE, 4, true, {}},
        {Db::STATE, 5, true, {Db::BADATTRVALUE, "SetAttr(i)", {"State"}}},
        {Db::ALLOWED_MODE, 3, true, {}},
        {Db::CURRENT_MODE, 3, true, {Db::BADATTRVALUE, "SetAttr(i)", {"Current_Mode"}}},
        {Db::CURRENT_LINK_COUNT,
         1000,
         true,
         {Db::BADATTRVALUE, "SetAttr(i)", {"Current_Link_Count"}}},
        {Db::MAXIMUM_LINK_COUNT,
         -1,
         true,
         {Db::BADATTRVALUE, "SetAttr(i)", {"Maximum_Link_Count"}}},
        {Db::SPEED, -1, true, {Db::BADATTRVALUE, "SetAttr(i)", {"Speed"}}},
        {Db::SPEED, 0, true, {}},
        {Db::SPEED, 99999999, true, {}},
        {Db::SPEED, 100000000, true, {Db::BADATTRVALUE, "SetAttr(i)", {"Speed"}}},
        {Db::STATE, 4, false, {Db::WRONGMODE}},
        {Db::SPEED, -5, false, {Db::WRONGMODE}},
        {Db::LINE_NAME, 1, true, {Db::ATTRREADONLY}},
        {Db::LINE_PID, 1, true, {Db::ATTRREADONLY}},
        {Db::NODE, 1, true, {Db::ATTRNOTINT}},
        {16, 1, true, {Db::BADATTR, "SetAttr(i)", {IntArg(16)}}},
        {-1, 1, true, {Db::BADATTR, "SetAttr(i)", {IntArg(-1)}}},
    };
    Put("");
    for (const Case& t : cases) {
        const std::string what =
            std::string(Db::attribute_name(t.attribute).Text()) + "=" + std::to_string(t.value);
        Db db;
        // Each registered case reuses "line" under pid 2; the object of the previous case blanked
        // it when it ended, so the name is free again.
        if (t.registered) Registered(db, "line", 2);
        // -7 is a sentinel, so the check below shows whether a refused SetAttr kept the earlier
        // value.
        int32_t before = -7;
        db.GetAttr(t.attribute, before);
        EXPECT_EQ(db.SetAttr(t.attribute, t.value), t.error.code) << what;
        ExpectError(db, t.error, what);
        int32_t after = -7;
        db.GetAttr(t.attribute, after);
        // Success stores exactly the value given; any failure leaves what GetAttr read before.
        EXPECT_EQ(after, t.error.code == Db::OK ? t.value : before) << what;
    }
}

// Text attributes can be set on a fresh object, and trailing blanks are trimmed. Node and line
// type are lowercased, while commbox and description keep their case. Node needs 1 to 32
// characters and no blank, while device and ltn may be empty. A description may hold inner blanks.
// A tab, a line feed or a control character is refused, and a refused value leaves the field
// empty.
TEST_F(LineDbTest, TextAttributeCases) {
    struct Case {
        int attribute;
        std::string value;
        Error error;
        // Null means the value lowercased is expected; otherwise the exact text.
        const char* stored;
    };
    const std::string n33(33, 'n');
    const std::vector<Case> cases = {
        {Db::NODE, "Far.Node  ", {}, "far.node"},
        {Db::NODE, std::string(32, 'N'), {}, nullptr},
        {Db::NODE, n33, {Db::STRINGTOOLONG, "SetAttr(s)", {IntArg(33), IntArg(32), "node"}}, ""},
        {Db::NODE, "", {Db::STRINGTOOSHORT, "SetAttr(s)", {IntArg(0), IntArg(1), "node"}}, ""},
        {Db::NODE, "a b", {Db::BADATTRVALUE, "SetAttr(s)", {"node"}}, ""},
        {Db::NODE, "   ", {Db::BADATTRVALUE, "SetAttr(s)", {"node"}}, ""},
        {Db::DEVICE, "", {}, ""},
        {Db::DEVICE, "Dev\t1", {Db::BADATTRVALUE, "SetAttr(s)", {"device"}}, ""},
        {Db::LINE_TYPE, "PSTN", {}, "pstn"},
        {Db::COMMBOX, "MyBox ", {}, "MyBox"},
        {Db::COMMBOX,
         "123456789",
         {Db::STRINGTOOLONG, "SetAttr(s)", {IntArg(9), IntArg(8), "commbox"}},
         ""},
        {Db::LTN, "", {}, ""},
        {Db::DTN, "X\x01Y", {Db::BADATTRVALUE, "SetAttr(s)", {"dtn"}}, ""},
        {Db::DESCRIPTION, "Two Words  ", {}, "Two Words"},
        {Db::DESCRIPTION, "line\nfeed", {Db::BADATTRVALUE, "SetAttr(s)", {"description"}}, ""},
        {Db::DESCRIPTION,
         std::string(65, 'd'),
         {Db::STRINGTOOLONG, "SetAttr(s)", {IntArg(65), IntArg(64), "description"}},
         ""},
        {Db::LINE_NAME, "x", {Db::ATTRREADONLY}, ""},
        {Db::LINE_PID, "x", {Db::ATTRREADONLY}, ""},
        {Db::SPEED, "x", {Db::ATTRNOTSTRING}, ""},
        {16, "x", {Db::BADATTR, "SetAttr(s)", {IntArg(16)}}, ""},
    };
    for (const Case& t : cases) {
        Db db;
        EXPECT_EQ(db.SetAttr(t.attribute, t.value.c_str()), t.error.code) << t.value;
        ExpectError(db, t.error, t.value);
        // Only the text attributes, NODE to DESCRIPTION, are read back.
        if (t.attribute < Db::NODE || t.attribute > Db::DESCRIPTION) continue;
        std::string want = t.stored ? t.stored : "";
        // So 32 'N' must read back as 32 'n'.
        if (!t.stored) {
            want = t.value;
            for (char& ch : want)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        EXPECT_STREQ(Text(db, t.attribute).Text(), want.c_str()) << t.value;
    }
}

// GetAttr reports a mismatched type as ATTRNOTINT or ATTRNOTSTRING. It reports an unknown number
// as BADATTR, located at "GetAttr(s)" or "GetAttr(i)" by the overload called.
TEST_F(LineDbTest, GetAttrTypeErrors) {
    Db db;
    int32_t number = 0;
    JexString text;
    EXPECT_EQ(db.GetAttr(Db::NODE, number), Db::ATTRNOTINT);
    ExpectError(db, {Db::ATTRNOTINT}, "node as integer");
    EXPECT_EQ(db.GetAttr(Db::SPEED, text), Db::ATTRNOTSTRING);
    ExpectError(db, {Db::ATTRNOTSTRING}, "speed as text");
    EXPECT_EQ(db.GetAttr(16, text), Db::BADATTR);
    ExpectError(db, {Db::BADATTR, "GetAttr(s)", {IntArg(16)}}, "16");
    EXPECT_EQ(db.GetAttr(-1, number), Db::BADATTR);
    ExpectError(db, {Db::BADATTR, "GetAttr(i)", {IntArg(-1)}}, "-1");
    // The bad attribute's text names it.
    EXPECT_NE(std::string(db.FormattedText(0).Text()).find("Bad attribute (enum=-1) specified"),
              std::string::npos);
    // A text reads back as set.
    ASSERT_EQ(db.SetAttr(Db::NODE, "node"), Db::OK);
    JexString node;
    db.GetAttr(Db::NODE, node);
    EXPECT_STREQ(node.Text(), "node");
}

TEST_F(LineDbTest, UpdateRewritesTheOwnRecordOnly) {
    // The same name under another pid is never touched.
    const std::string other = LineRecord(Row("line", 99));
    Put(other);
    // This object sets texts while fresh, then fails to register "line", which pid 99 already
    // holds.
    Db db;
    ASSERT_EQ(db.SetAttr(Db::NODE, "Far"), Db::OK);
    ASSERT_EQ(db.SetAttr(Db::COMMBOX, "Cb"), Db::OK);
    // A registered name blocks it for every pid.
    EXPECT_EQ(db.Register("line", 5), Db::DUPLICATEENTRY);
    // The blanked slot after the other record takes owner's registration.
    Put(other + RemovedLine());
    Db owner;
    ASSERT_EQ(owner.SetAttr(Db::NODE, "Far"), Db::OK);
    ASSERT_EQ(owner.SetAttr(Db::COMMBOX, "Cb"), Db::OK);
    // Texts set before Register stay in the fields and are written with the record.
    Registered(owner, "line2", 5);
    ASSERT_EQ(owner.SetAttr(Db::STATE, Db::kOnline), Db::OK);
    ASSERT_EQ(owner.SetAttr(Db::ALLOWED_MODE, Db::kBoth), Db::OK);
    ASSERT_EQ(owner.SetAttr(Db::CURRENT_LINK_COUNT, 3), Db::OK);
    ASSERT_EQ(owner.SetAttr(Db::SPEED, 99999999), Db::OK);
    // Refused values change neither the object nor, through Update, the file.
    EXPECT_EQ(owner.SetAttr(Db::SPEED, 100000000), Db::BADATTRVALUE);
    EXPECT_EQ(owner.SetAttr(Db::NODE, "two words"), Db::BADATTRVALUE);
    // Update writes the last accepted values; the two refused ones changed nothing.
    EXPECT_EQ(owner.Update(), Db::OK);
    EXPECT_EQ(owner.Code(), Db::BADATTRVALUE);  // success leaves the current error
    // Current mode and maximum links keep their defaults, and the node is lowercase as SetAttr
    // stored it.
    LineRow want = Row("line2", 5);
    want.state = 4;
    want.allowed = 3;
    want.links = 3;
    want.speed = 99999999;
    want.node = "far";
    want.commbox = "Cb";
    EXPECT_EQ(FileState(files_.Lines()), other + LineRecord(want));

    // Another process removed it: Update finds no record, the file stays.
    Put(other + RemovedLine());
    // A record gone from under its owner is ENTRYDELETED, and the object stays registered (mode
    // 2); only failed file steps end it.
    EXPECT_EQ(owner.Update(), Db::ENTRYDELETED);
    ExpectError(owner, {Db::ENTRYDELETED, "Update()"}, "update after removal");
    EXPECT_EQ(owner.AccessMode(), 2);
    EXPECT_EQ(FileState(files_.Lines()), other + RemovedLine());
}

// Only a registered object blanks its record when it ends; a browsing object and a reserving one,
// whose result is not checked, leave the file as it was.
TEST_F(LineDbTest, DestructorRemovesOnlyARegisteredLine) {
    Put("");
    {
        Db owner;
        Registered(owner, "alpha", 5);
        {
            Db browser;
            ASSERT_EQ(browser.Find("*"), Db::OK);
            Db reserver;
            // Reserve here passes idleOk 1.
            reserver.Reserve("x", 0, "*", 1, JexFieldedString(','));
        }
        EXPECT_EQ(FileState(files_.Lines()), LineRecord(Row("alpha", 5)));
    }
    // The owner's end blanked its record.
    EXPECT_EQ(FileState(files_.Lines()), RemovedLine());
}

TEST_F(LineDbTest, RemoveTwiceGivesEntryDeletedAndTracesIt) {
    Put("");
    Db db;
    Registered(db, "alpha", 5);
    // The switch is read again after setenv so the new value applies, and the trace lines carry
    // that value in their prefix.
    setenv("JEXMODEMLINEDB_TRACE", "x", 1);
    Db::ReadTraceSwitch();
    testing::internal::CaptureStderr();
    EXPECT_EQ(db.Remove(), Db::OK);
    // The second Remove finds no record of its own: it returns ENTRYDELETED, traced as already
    // removed.
    EXPECT_EQ(db.Remove(), Db::ENTRYDELETED);
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(trace,
              "<vldb:x> Removing line 'alpha'\n    <:x> Line removed OK\n"
              "<vldb:x> Removing line 'alpha'\n    <:x> Line was already removed\n");
    ExpectError(db, {Db::ENTRYDELETED, "Remove()"}, "second remove");
    EXPECT_EQ(FileState(files_.Lines()), RemovedLine());
    // Clearing the variable and reading it again turns tracing off for the tests that follow.
    unsetenv("JEXMODEMLINEDB_TRACE");
    Db::ReadTraceSwitch();
}

}  // namespace
