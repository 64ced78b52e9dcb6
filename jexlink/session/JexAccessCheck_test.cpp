// Tests of the access check of remote requests: rule files, the check sequence, the call-handling
// check and its skip, several access ids and nodes, and the traces.
#include "jexlink/session/JexAccessCheck.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "jexlink/core/JexUtilities.h"
#include "jexlink/session/JexSession.h"
#include "testing/support/FreshProcess.h"
#include "testing/support/JexConfigTestSupport.h"
#include "testing/support/SessionServer.h"
#include "testing/support/TempDir.h"

namespace {

using tavro::testing::WriteList;

// The defaults describe one caller. Brace initialisation in the test cases replaces the leading
// fields in order and keeps the rest.
struct Caller {
    const char* acids = "acme";
    const char* nodes = "north";
    const char* user = "tom";
    const char* application = "Jex_Sra";
    // Null means no option; Run turns it into an empty string.
    const char* option = nullptr;
};

// The result expected, with the user data and domain it should leave. Both default to empty, as
// for a result with no matching rule.
struct Outcome {
    int result;
    const char* userData = "";
    const char* domain = "";
};

// Each test has an installation of its own and leaves no setting, key path
// or trace switch behind for the next one in the same process.
class JexAccessCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(install_.Path().empty());
        ASSERT_TRUE(tavro::testing::CreateSettingsKeys());
        ASSERT_TRUE(tavro::testing::WriteInstallPath(install_.Path().string()));
        // Cleared so that no trace text enters the captured standard error of an ordinary test.
        unsetenv("JEXAUTHREMOTE_TRACE");
    }
    // Removes the sequence setting so that the next test sees the default. Also clears
    // JEXCRYPTO_PATH, which the session test sets.
    void TearDown() override {
        EXPECT_TRUE(tavro::testing::DeleteSetting(JexConfig::kGlobalParameters,
                                                  "Server.AccessCheckSequence"));
        unsetenv("JEXAUTHREMOTE_TRACE");
        unsetenv("JEXCRYPTO_PATH");
    }

    // Writes the rule file where check_file finds it under the installation directory by default.
    void Rules(const std::string& bytes) const {
        tavro::testing::WriteFile(install_.Path() / "data/jex_remote_auth.dat", bytes);
    }
    // The error code is taken and ignored, so removing a file that does not exist is no failure.
    void NoRules() const {
        std::error_code ignored;
        std::filesystem::remove(install_.Path() / "data/jex_remote_auth.dat", ignored);
    }
    static void Sequence(const std::vector<std::string>& names) {
        ASSERT_TRUE(WriteList(JexConfig::kGlobalParameters, "Server.AccessCheckSequence", names));
    }

    // Runs the check and compares its outcome; returns what it wrote to
    // standard error.
    static std::string Check(const Caller& c, const Outcome& expected) {
        ::testing::internal::CaptureStderr();
        // Uses the string constructor, so no session is needed. Standard error is captured around
        // construction because the whole check runs there.
        JexAccessCheck check(c.acids, c.nodes, c.user, c.application, c.option);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(check.Result(), expected.result)
            << JexAccessCheck::ResultName(check.Result()) << "\n"
            << err;
        // Permitted must be 1 exactly when the result is kAllowed.
        EXPECT_EQ(check.Permitted(), expected.result == JexAccessCheck::kAllowed ? 1 : 0);
        EXPECT_STREQ(check.UserData().Text(), expected.userData);
        EXPECT_STREQ(check.MatchingDomain().Text(), expected.domain);
        return err;
    }

    tavro::testing::TempDir install_{"jexaccess"};
};

constexpr int kAllowed = JexAccessCheck::kAllowed;
constexpr int kDisallowed = JexAccessCheck::kDisallowed;
constexpr int kNoMatch = JexAccessCheck::kNoMatch;

TEST_F(JexAccessCheckTest, RuleFileDecides) {
    // Two cases traced. 'acme,Beta' tries acme, which 'disallow acme' refuses, then Beta, which
    // 'allow Beta' allows with Beta kept as the domain. 'north,south' gives acme/north no match,
    // because the rule wants south, then acme/south allowed.
    struct Case {
        const char* name;
        const char* rules;
        Caller caller;
        Outcome expected;
    } cases[] = {
        {"allow", "allow acme north tom jex_sra * * * gold\n", {}, {kAllowed, "gold", "acme"}},
        {"first matching rule decides: disallow before allow",
         "disallow acme * * * * * * no\nallow * * * * * * * yes\n",
         {},
         {kDisallowed, "no", "acme"}},
        {"first matching rule decides: allow before disallow",
         "allow * * * * * * * yes\ndisallow acme * * * * * * no\n",
         {},
         {kAllowed, "yes", "acme"}},
        {"a line of separators is passed over, not the end of the rules",
         ", ,\ndisallow acme * * * * * * no\nallow * * * * * * * yes\n",
         {},
         {kDisallowed, "no", "acme"}},
        {"rules that do not match are passed over",
         "disallow other * * * * * * no\nallow acme * * * * * * yes\n",
         {},
         {kAllowed, "yes", "acme"}},
        {"keywords in any case", "ALLOW acme * * * * * * a\n", {}, {kAllowed, "a", "acme"}},
        {"keywords in mixed case", "DisAllow acme * * * * * * d\n", {}, {kDisallowed, "d", "acme"}},
        {"patterns and values compared in lower case",
         "allow ACME NoRth TOM JEX_SRA * * * \"Data Kept\"\n",
         {"AcMe", "NORTH", "Tom", "jex_sra"},
         {kAllowed, "Data Kept", "AcMe"}},
        {"wildcards", "allow ac* *th * jex_* * * * w\n", {}, {kAllowed, "w", "acme"}},
        {"wildcard that does not fit", "allow ac*x * * * * * * w\n", {}, {kNoMatch}},
        {"option pattern",
         "allow * * * * fast* * * opt\n",
         {"acme", "north", "tom", "Jex_Sra", "FASTER"},
         {kAllowed, "opt", "acme"}},
        {"a missing option pattern fits only no option",
         "allow * * * * \n",
         {"acme", "north", "tom", "Jex_Sra", "x"},
         {kNoMatch}},
        {"missing fields are empty: open dates, no user data",
         "allow * * * * *\n",
         {},
         {kAllowed, "", "acme"}},
        {"date window around now",
         "allow * * * * * \"1 jan 2000\" \"1 jan 2999\" in\n",
         {},
         {kAllowed, "in", "acme"}},
        {"until date in the past never matches",
         "allow * * * * * * \"1 jan 2000\" old\ndisallow * * * * * * * later\n",
         {},
         {kDisallowed, "later", "acme"}},
        {"from date in the future", "allow * * * * * \"1 jan 2999\" * soon\n", {}, {kNoMatch}},
        {"a date that does not parse never matches",
         "allow * * * * * \"no date\" * x\n",
         {},
         {kNoMatch}},
        {"no rule matches", "allow other * * * * * * x\n", {}, {kNoMatch}},
        {"an empty file", "", {}, {kNoMatch}},
        {"comments only", "# nobody\n", {}, {kNoMatch}},
        {"two access ids: the first disallowed, the second allowed",
         "disallow acme * * * * * * no\nallow Beta * * * * * * yes\n",
         {"acme,Beta"},
         {kAllowed, "yes", "Beta"}},
        {"two access ids: both disallowed gives the last answer",
         "disallow acme * * * * * * a\ndisallow beta * * * * * * b\n",
         {"acme,beta"},
         {kDisallowed, "b", "beta"}},
        {"two nodes: the second allowed",
         "allow * south * * * * * s\n",
         {"acme", "north,south"},
         {kAllowed, "s", "acme"}},
        {"no access id", "allow * * * * * * * x\n", {""}, {kNoMatch}},
        {"no node", "allow * * * * * * * x\n", {"acme", ""}, {kNoMatch}},
    };
    // Each case rewrites the rule file; the file cache notices the change before the check.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rules(c.rules);
        const std::string err = Check(c.caller, c.expected);
        // No case writes to standard error, because no trace switch is set and every keyword is
        // known.
        EXPECT_EQ(err, "");
    }
}

TEST_F(JexAccessCheckTest, UnknownKeywordIsReportedAndItsLineSkipped) {
    // The line with the unknown keyword is skipped, and the next line decides the result.
    Rules("Permit acme * * * * * * p\nallow acme * * * * * * a\n");
    const std::string err = Check({}, {kAllowed, "a", "acme"});
    // The keyword is shown lower-cased, as check_file compares it.
    EXPECT_EQ(err,
              "\xc2\xabrac\xc2\xbb Keyword not known in remote authorizations file\n"
              "      Offending keyword is 'permit'\n"
              "      Skipping this entry\n");
}

// The rules are kept between checks of one process: a file rewritten,
// replaced, removed or made again is seen by the next check.
TEST_F(JexAccessCheckTest, EachCheckSeesTheRuleFileAsItIsNow) {
    const std::filesystem::path file = install_.Path() / "data/jex_remote_auth.dat";
    // A second file beside the rule file, used to replace it by a rename.
    const std::filesystem::path spare = file.string() + ".new";
    struct Step {
        const char* what;
        std::function<void()> change;
        Outcome expected;
    } steps[] = {
        {"allowed", [&] { Rules("allow acme * * * * * * one\n"); }, {kAllowed, "one", "acme"}},
        {"unchanged", [] {}, {kAllowed, "one", "acme"}},
        {"rewritten in place, same size",
         [&] { Rules("allow acme * * * * * * two\n"); },
         {kAllowed, "two", "acme"}},
        {"replaced by a rename",
         [&] {
             // Written beside the file and then renamed over it, so the directory changes as well
             // as the file.
             tavro::testing::WriteFile(spare, "disallow acme * * * * * * no\n");
             std::filesystem::rename(spare, file);
         },
         {kDisallowed, "no", "acme"}},
        {"removed", [&] { NoRules(); }, {kNoMatch}},
        {"made again", [&] { Rules("allow * * * * * * * back\n"); }, {kAllowed, "back", "acme"}},
    };
    // Steps run in order, each one on the state the previous step left.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        Check({}, step.expected);
    }
}

TEST_F(JexAccessCheckTest, MissingFileMatchesNothing) {
    NoRules();
    Check({}, {kNoMatch});
    // With chs after the file, the missing file's no match lets the chs check run. That check
    // refuses because CheckCHS answers NOT_VENDOR.
    Sequence({"file", "chs"});
    Check({}, {kDisallowed});  // the next check of the sequence still runs
}

TEST_F(JexAccessCheckTest, SequenceNamesTheChecksInOrder) {
    struct Case {
        const char* name;
        // nullopt leaves the setting absent, since TearDown deleted it after the previous test.
        std::optional<std::vector<std::string>> sequence;
        const char* rules;
        Caller caller;
        Outcome expected;
    } cases[] = {
        {"no setting: the file alone",
         std::nullopt,
         "allow * * * * * * * f\n",
         {},
         {kAllowed, "f", "acme"}},
        {"names in any case",
         std::vector<std::string>{"FILE"},
         "allow * * * * * * * f\n",
         {},
         {kAllowed, "f", "acme"}},
        // The call-handling system is not reachable here: it always refuses.
        {"chs refuses", std::vector<std::string>{"chs"}, "", {}, {kDisallowed}},
        {"chs refusal ends the sequence",
         std::vector<std::string>{"chs", "file"},
         "allow * * * * * * * f\n",
         {},
         {kDisallowed}},
        {"file before chs",
         std::vector<std::string>{"file", "chs"},
         "allow * * * * * * * f\n",
         {},
         {kAllowed, "f", "acme"}},
        {"chs skipped with an option",
         std::vector<std::string>{"chs"},
         "",
         {"acme", "north", "tom", "Jex_Sra", "opt"},
         {kNoMatch}},
        {"chs skipped for every node after the first",
         std::vector<std::string>{"file", "chs"},
         "disallow * north * * * * * n\n",
         {"acme", "north,south"},
         // What the first pair's rule gave stays, but the last pair decides.
         {kNoMatch, "n", "acme"}},
        {"an empty element ends the sequence",
         std::vector<std::string>{"", "chs"},
         "",
         {},
         {kNoMatch}},
    };
    // Traced case 'file, chs' with north,south. For acme/north, the disallow rule matches, so the
    // pair is kDisallowed with data n and chs is not reached. For acme/south, no rule matches and
    // chs is skipped, so the result is kNoMatch. The last pair decides the result, and n stays as
    // the user data.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings written by one case remain for the next one unless it writes its own.
        if (c.sequence) Sequence(*c.sequence);
        Rules(c.rules);
        Check(c.caller, c.expected);
    }
}

// An unknown name ends the check of its access-id/node pair only: the
// next pair is checked, and the name is reported once.
TEST_F(JexAccessCheckTest, UnknownDatabaseEndsThePairAndIsReportedOnce) {
    const std::string unknown = "\xc2\xabrac\xc2\xbb Database 'ldap' not known, check aborted\n";
    // With 'file, ldap', acme finds no rule and reaches ldap, which ends its pair. beta is then
    // allowed by the file before ldap comes up, and the name is printed once.
    Sequence({"file", "ldap"});
    Rules("allow beta * * * * * * b\n");
    EXPECT_EQ(Check({"acme,beta"}, {kAllowed, "b", "beta"}), unknown);
    // Four pairs, none allowed, each reaching ldap. There is still one report, since the flag
    // belongs to the check object.
    EXPECT_EQ(Check({"acme,gamma", "north,south"}, {kNoMatch}), unknown);

    // Names after the unknown one are not reached for that pair.
    Sequence({"Nis", "file"});
    EXPECT_EQ(Check({"beta"}, {kNoMatch}),
              "\xc2\xabrac\xc2\xbb Database 'nis' not known, check aborted\n");
}

// The trace switches are process-wide and only ever switched on: the test
// runs in a fresh copy of the program, leaving them off for the others.
TEST_F(JexAccessCheckTest, TracesScansMatchesAndSkips) {
    tavro::testing::InFreshProcess(
        [this] {
            // 'M' and 's' are expected to turn on the match and scan traces, as the output below
            // shows. 'x' adds nothing to it.
            setenv("JEXAUTHREMOTE_TRACE", "xMs", 1);
            Sequence({"file", "chs"});
            Rules("disallow other * * * * * * o\nallow ACME * * * * * * yes\n");
            // The caller's fields appear lower-cased, and each rule is printed as scanned until
            // the allow matches and is printed again as matched. chs is never reached because the
            // file allowed.
            const std::string err =
                Check({"ACME", "north", "tom", "Jex_Sra", "opt"}, {kAllowed, "yes", "ACME"});
            EXPECT_EQ(err,
                      "«rac» Remote Authorization Check in file for\n"
                      "\tDomain: <acme>\n"
                      "\t  Node: <north>\n"
                      "\t  User: <tom>\n"
                      "\t  Appl: <jex_sra>\n"
                      "\tOption: <opt>\n"
                      "«rac» Scanned: disallow other * * * * * * o\n"
                      "«rac» Scanned: allow ACME * * * * * * yes\n"
                      "«rac» Matched: allow ACME * * * * * * yes\n"
                      "«rac» Result of this file check: Allowed\n");

            // An empty rule file gives no match, and with an option set the chs step is skipped.
            // The skip trace prints the caller as given, not lower-cased.
            Rules("");
            const std::string skipped =
                Check({"acme", "north", "tom", "Jex_Sra", "opt"}, {kNoMatch});
            EXPECT_NE(skipped.find("«rac» Result of this file check: No Match\n"
                                   "«rac» Skipping CHS check for:\n"
                                   "\tDomain: <acme>\n"
                                   "\t  Node: <north>\n"
                                   "\t  User: <tom>\n"
                                   "\t  Appl: <Jex_Sra>\n"
                                   "\tOption: <opt>\n"),
                      std::string::npos)
                << skipped;

            // Default caller with no option, so chs runs and refuses.
            const std::string chs = Check({}, {kDisallowed});
            EXPECT_NE(chs.find("«rac» Remote Authorization Check in CHS for\n"
                               "\tDomain: <acme>\n"
                               "\t  Appl: <Jex_Sra>\n"),
                      std::string::npos)
                << chs;
            EXPECT_NE(chs.find("«rac» Result of this CHS check: Disallowed\n"), std::string::npos)
                << chs;

            // With the file gone, the trace reports it and chs still refuses.
            NoRules();
            EXPECT_NE(Check({}, {kDisallowed}).find("«rac» File not accessable\n"),
                      std::string::npos);
        },
        {install_.Path()});
}

// The caller as an accepted session describes it: access ids, node, user
// and application from the client's start.
TEST_F(JexAccessCheckTest, SessionCallerIsChecked) {
    tavro::testing::TempDir keys{"jexaccess-keys"};
    tavro::testing::WriteFile(keys.Path() / "MD5-CLI-SRV", "shared secret\n");
    tavro::testing::WriteFile(keys.Path() / "MD5-OTHER-SRV", "other secret\n");
    // Points JEXCRYPTO_PATH at the key directory; TearDown unsets it.
    setenv("JEXCRYPTO_PATH", keys.Path().c_str(), 1);
    tavro::testing::SessionServer server;
    ASSERT_TRUE(server.Listening());
    const std::string routes = (install_.Path() / "route.map").string();
    // The route file leads the client's connect for srv on snode to the test server.
    tavro::testing::WriteFile(routes, server.RouteLine("srv", "snode", "Jex_Sra"));
    // The rule names the current user lower-cased, because check_file compares lower-cased values.
    // The name is quoted so that a blank in it stays within one field.
    const std::string user = JexGetUserName().LowerCopy().Text();
    Rules("disallow other * * * * * * no\nallow cli cnode \"" + user +
          "\" jex_sra * * * granted\n");

    int listened = -1, permitted = -1, nobody = -1;
    std::string domain, data;
    ASSERT_TRUE(server.Serve([&](JexSession& s) {
        s.SetAttr(JexSession::DST_NODE, "snode");
        s.SetAttr(JexSession::READ_TIMEOUT, 20);
        JexBuffer connectData;
        listened = s.Listen("Jex_Sra", "srv", connectData);
        if (listened != 0) return;
        // Built from the accepted session, whose source ids 'other,cli' and node cnode come from
        // the client's attributes. 'other' is disallowed and then cli is allowed, so the domain is
        // cli.
        JexAccessCheck check(&s, nullptr);
        permitted = check.Permitted();
        domain = check.MatchingDomain().Text();
        data = check.UserData().Text();
        // With no session every field is empty, and nothing is permitted.
        nobody = JexAccessCheck(nullptr, nullptr).Permitted();
        // Rejecting after the check makes the client's Connect end with REJECT, which the test
        // asserts.
        s.Reject(JexBuffer("checked"));
    }));
    JexSession c;
    c.SetSuppress(1);
    c.SetAttr(JexSession::SRC_ACID, "other,cli");
    c.SetAttr(JexSession::SRC_NODE, "cnode");
    c.SetAttr(JexSession::READ_TIMEOUT, 20);
    c.SetAttr(JexSession::ROUTE_MAP, routes.c_str());
    JexBuffer reply;
    // The client is expected to see REJECT because the server rejects after its check.
    EXPECT_EQ(c.Connect("Jex_Sra", "srv", "snode", JexBuffer("hello"), reply), JexSession::REJECT);
    ASSERT_TRUE(server.Join());
    EXPECT_EQ(listened, 0);
    EXPECT_EQ(permitted, 1);
    EXPECT_EQ(domain, "cli");
    EXPECT_EQ(data, "granted");
    EXPECT_EQ(nobody, 0);
}

// 0, 1 and 2 are the values of kDisallowed, kAllowed and kNoMatch; any other value is Unknown.
TEST(JexAccessCheck, ResultNames) {
    EXPECT_STREQ(JexAccessCheck::ResultName(0), "Disallowed");
    EXPECT_STREQ(JexAccessCheck::ResultName(1), "Allowed");
    EXPECT_STREQ(JexAccessCheck::ResultName(2), "No Match");
    EXPECT_STREQ(JexAccessCheck::ResultName(3), "Unknown");
    EXPECT_STREQ(JexAccessCheck::ResultName(-1), "Unknown");
}

}  // namespace
