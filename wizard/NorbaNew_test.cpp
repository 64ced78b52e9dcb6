// Tests of NorbaNew: the form decoder, the answers file and its runs, and the page's HTTP checks.
#include <arpa/inet.h>
#include <brotli/encode.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/Program.h"
#include "platform/base/Posix.h"
#include "testing/support/ChildProcesses.h"
#include "testing/support/Wait.h"
#include "wizard/AnswersFile.h"
#include "wizard/FormDecoder.h"
#include "wizard/WizardLayout.h"
#include "wizard/WizardServer.h"
#include "wizard/WizardTestHost.h"

namespace wizard {
namespace {

[[maybe_unused]] const bool kFreshStatePerTest = wizard::testing::FreshStatePerTest();

using namespace wizard::testing;
using tavro::testing::ChildGuard;
using tavro::testing::RunChild;

// `text` with its first `from` replaced by `to`.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Golden text with the line that starts with `label` taken from `actual`,
// for runs under the real clock.
std::string WithDateOf(const std::string& golden, const std::string& actual,
                       const std::string& label) {
    auto line = [&](const std::string& text) {
        size_t at = text.find(label);
        return at == std::string::npos ? std::string() : text.substr(at, text.find('\r', at) - at);
    };
    return Replace(golden, line(golden), line(actual));
}

const std::map<std::string, std::string> kCompleteValues = {
    {"SOFTWARE\\ZM\\vantrix\\norba\\Name", "Ann Smith"},
    {"SOFTWARE\\ZM\\vantrix\\norba\\Company", "Acme Ltd"},
    {"SOFTWARE\\ZM\\vantrix\\norba\\Phone", "555 0100"},
    {"SOFTWARE\\ZM\\vantrix\\norba\\Email", "ann@acme.example.com"},
    {"SOFTWARE\\ZM\\vantrix\\norba\\MailServer", "mail.acme.example.com"},
    {"SOFTWARE\\ZM\\vantrix\\norba\\System Serial Number", "SN-42"},
    {"SOFTWARE\\ZM\\vantrix\\norba\\Notification", "Tazel"},
    {"SOFTWARE\\ZM\\vantrix\\TESK\\Email", "ops@acme.example.com"},
    {"SOFTWARE\\ZM\\vantrix\\PLOV\\Email", "plov@acme.example.com"},
    {"SOFTWARE\\Pelmar\\vantrix\\VRN\\CollectAtReboot", "YES"},
    {"SOFTWARE\\Pelmar\\vantrix\\VRN\\StartService", "YES"},
};

// --- Form decoder ---

TEST(FormDecoder, DecodesPairsWithinItsLimits) {
    auto decoded = DecodeForm("a=1&b=x+y%2C%e2%82%ac&&c=&d=%3D", 8, 16);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, (FormFields{{"a", "1"}, {"b", "x y,\xE2\x82\xAC"}, {"c", ""}, {"d", "="}}));
    EXPECT_TRUE(DecodeForm("", 8, 16)->empty());
    const char* bad[] = {"novalue", "a=%", "a=%4", "a=%zz", "a=1&b"};
    for (const char* body : bad) EXPECT_FALSE(DecodeForm(body, 8, 16)) << body;
    EXPECT_FALSE(DecodeForm("a=1&b=2&c=3", 2, 16)) << "too many fields";
    EXPECT_FALSE(DecodeForm("a=12345", 8, 4)) << "value too long";
    EXPECT_TRUE(DecodeForm("a=1234", 8, 4));
    EXPECT_FALSE(DecodeForm("abcde=1", 8, 4)) << "name too long";
}

// --- Answers file ---

TEST(AnswersFile, MalformedFilesNameTheLine) {
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"# comment\nTXT_UI_USER_NAME\n", "line 2: no '=' in the line"},
        {"NO_SUCH_CONTROL=1\n", "line 1: unknown control NO_SUCH_CONTROL"},
        {"BT_UI_SUBMIT=1\n", "line 1: unknown control BT_UI_SUBMIT"},
        {"Notification=2\n", "line 1: no option 2 in Notification"},
        {"OPTION_IP=01\n", "line 1: no option 01 in OPTION_IP"},
        {"CHECK_VRN_SSI=yes\n", "line 1: CHECK_VRN_SSI takes 1 or 0"},
        {"\r\nTXT_ADDRESS=" + std::string(kMaxFieldText + 1, 'a') + "\r\n",
         "line 2: the value is too long"},
        {"TXT_ADDRESS=M\xFCller\n", "line 1: not UTF-8"},
        {"TXT_TO=a@b.c\nOPTION_IP=0\n\nTXT_TO=d@e.f\n",
         "line 4: TXT_TO is given on line 1 already"},
        {"CHECK_VRN_SSI=1\r\nCHECK_VRN_SSI=1\r\n",
         "line 2: CHECK_VRN_SSI is given on line 1 already"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseAnswers(c.text, error)) << c.error;
        EXPECT_EQ(error, c.error);
    }
    std::string error;
    auto answers =
        ParseAnswers("  # note\r\n\r\nTXT_TO= a=b \r\nOPTION_IP=1\nCHECK_VRN_SSI=0", error);
    ASSERT_TRUE(answers) << error;
    ASSERT_EQ(answers->size(), 3u);
    EXPECT_EQ((*answers)[0].name, "TXT_TO");
    EXPECT_EQ((*answers)[0].value, " a=b ");
    EXPECT_EQ((*answers)[0].line, 3);
}

int RunText(const std::string& text, std::string& out, bool serviceObligation = false,
            std::string* why = nullptr) {
    std::string error;
    auto answers = ParseAnswers(text, error);
    EXPECT_TRUE(answers) << error;
    TestHost host;
    std::ostringstream printed;
    std::ostringstream errors;
    int status = RunAnswers(host, *answers, serviceObligation, printed, errors);
    out = printed.str();
    if (why) *why = errors.str();
    return status;
}

TEST(AnswersFile, CompleteFileWritesWhatThePagesWould) {
    WizardTree tree;
    InstallEverything(tree);
    std::string out;
    EXPECT_EQ(RunText(Golden("complete.answers"), out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(tree.Read("specific/tavro/config/NOTIFYCA.TXT"), Golden("NOTIFYCA.filled.TXT"));
    EXPECT_EQ(tree.Read("specific/tavro/config/PLOVNotify.TXT"), Golden("PLOVNotify.filled.TXT"));
    EXPECT_EQ(tree.Read("specific/tavro/config/PROFILE.TXT"), Golden("PROFILE.filled.TXT"));
    EXPECT_EQ(tree.Read("common/vrn/vrn_config.INI"), Golden("vrn_config.filled.INI"));
    EXPECT_EQ(WrittenValues(), kCompleteValues);
}

// The settings files and values as an answers run finds or leaves them.
std::string SettingsOf(const WizardTree& tree) {
    std::string settings;
    for (const char* file :
         {"specific/tavro/config/NOTIFYCA.TXT", "specific/tavro/config/PLOVNotify.TXT",
          "specific/tavro/config/PROFILE.TXT", "common/vrn/vrn_config.INI"}) {
        settings += std::string(file) + ":" +
                    (std::filesystem::exists(tree.Path(file)) ? tree.Read(file) : "-") + "\n";
    }
    for (const auto& [name, value] : WrittenValues()) settings += name + "=" + value + "\n";
    return settings;
}

// Every answer is tried before the first press: a check that fails on any
// page ends the run before any page has written its settings.
TEST(AnswersFile, FailedChecksEndTheRunBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::string text;
        const char* printed;
        const char* why;
    } cases[] = {
        {"blank mandatory field",
         Replace(Golden("complete.answers"), "USER_NAME=Ann Smith", "USER_NAME=   "),
         "Mandatory Field: Please enter the User Name\n", "page 1 stays after BT_UI_SUBMIT\n"},
        {"comma in a field", Replace(Golden("complete.answers"), "Acme Ltd", "Acme, Ltd"),
         "Information: Please do not include comma in company name\n",
         "line 3: TXT_UI_COMPANY_NAME does not pass its check\n"},
        {"bad address on page 2",
         Replace(Golden("complete.answers"), "TXT_TO=ops@acme.example.com", "TXT_TO=nobody"),
         "Information: Please provide a valid Email Address\n",
         "line 10: TXT_TO does not pass its check\n"},
        {"blank customer ID on page 5",
         Replace(Golden("complete.answers"), "ACCESS_ID=C-1", "ACCESS_ID= "),
         "Mandatory Field: Please enter a Customer ID\n", "page 5 stays after BT_VRN_CI_NEXT\n"},
        {"day of the month that is no number on page 7",
         Replace(Golden("complete.answers"), "DAY_MONTH=1", "DAY_MONTH=premier"),
         "Information: Please provide a valid number\n",
         "line 39: TXT_VRN_SSI_S_DAY_MONTH does not pass its check\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WizardTree tree;
        InstallEverything(tree);
        const std::string before = SettingsOf(tree);
        std::string out, why;
        EXPECT_EQ(RunText(c.text, out, false, &why), 2);
        EXPECT_EQ(out, c.printed);
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(SettingsOf(tree), before);
    }
}

// A run whose press of the launch button did not start the installation
// (its script missing, or not to be run) reaches page 9 with a status of
// its own, and says why.
TEST(AnswersFile, InstallationThatDidNotStartHasAStatusOfItsOwn) {
    struct Case {
        const char* name;
        const char* script;  // nullptr: none
        const char* printed;
    } cases[] = {
        {"no script", nullptr, "COMMON/BIN/TAVRO.BAT not found\n"},
        {"a script that may not be run", "#!/bin/sh\n", "COMMON/BIN/TAVRO.BAT: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WizardTree tree;
        if (c.script) tree.Write("common/bin/TAVRO.BAT", c.script);  // mode 0644
        std::string out, why;
        EXPECT_EQ(RunText("TXT_UI_USER_NAME=x\n", out, true, &why), 3);
        EXPECT_NE(out.find(c.printed), std::string::npos) << out;
        EXPECT_EQ(why,
                  "line 1: not used, as page 1 is not reached: the run starts on page 8\n"
                  "the service installation did not start\n");
    }
}

// Gives the tree an installation script `script` that may be run, and
// runs the wizard with its launch button pressed: its status.
int RunWithScript(WizardTree& tree, const std::string& script) {
    tree.Write("common/bin/TAVRO.BAT", script);
    std::filesystem::permissions(tree.Path("common/bin/TAVRO.BAT"),
                                 std::filesystem::perms::owner_all);
    std::string out;
    const int status = RunText("TXT_UI_USER_NAME=x\n", out, true);
    EXPECT_EQ(status, 0) << out;
    return status;
}

TEST(AnswersFile, ServiceObligationStartsTheScriptOnce) {
    WizardTree tree;
    RunWithScript(tree, "#!/bin/sh\nprintf '%s|' \"$@\" >> \"$(dirname \"$0\")/calls\"\n");
    // The script runs detached: once its call is written in full, a
    // moment more shows no second one.
    const std::string once = "SERVOB|INSTALL|";
    EXPECT_TRUE(tavro::testing::WaitFor(
        [&] { return tree.Read("common/bin/calls").size() >= once.size(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(tree.Read("common/bin/calls"), once);
}

// NorbaNew ignores a broken pipe; the script it starts takes one as any
// program does (the signal's default action, which ends it).
TEST(AnswersFile, ScriptTakesABrokenPipeAsAnyProgramDoes) {
    WizardTree tree;
    platform::IgnoreBrokenPipes();
    RunWithScript(tree,
                  "#!/bin/sh\ngrep '^SigIgn:' /proc/$$/status > \"$(dirname \"$0\")/ignored\"\n");
    std::string line;
    EXPECT_TRUE(tavro::testing::WaitFor([&] {
        line = tree.Read("common/bin/ignored");
        return !line.empty() && line.back() == '\n';
    }));
    ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
    const unsigned long long ignored = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << line;
}

// Page 1 answered so that its checks pass: five lines.
constexpr char kPageOneAnswers[] =
    "TXT_UI_USER_NAME=Ann Smith\nTXT_UI_COMPANY_NAME=Acme Ltd\nTXT_UI_PHONE_NUMBER=555 0100\n"
    "TXT_UI_EMAIL=ann@acme.example.com\nTXT_UI_SYSTEM_SERIAL_NUMBER=SN-42\n";

// Answers for a page the run does not reach are named on standard error,
// with what keeps the run from the page; the run goes on without them.
TEST(AnswersFile, AnswersForPagesTheRunDoesNotReachAreNamed) {
    const std::string kNotTesk =
        "not used, as page 2 is not reached: the Tesk component is not installed (no value "
        "INSTALLPATH in HKEY_LOCAL_MACHINE\\SOFTWARE\\ZM\\InstallState\\TESK)\n";
    const std::string kNotPlov =
        "not used, as page 3 is not reached: the Plov component is not installed (no value "
        "INSTALLPATH in HKEY_LOCAL_MACHINE\\SOFTWARE\\ZM\\InstallState\\PLOV)\n";
    const std::string kNotVrn =
        "is not reached: the Vrn component is not installed (no COMMON/VRN/vrn_config.INI below "
        "the Qim install path)\n";
    struct Case {
        const char* name;
        bool teskInstalled;  // the registry keeps it for the cases after
        bool serviceObligation;
        std::string text;
        int status;
        std::string why;
    } cases[] = {
        {"nothing installed", false, false,
         std::string(kPageOneAnswers) +
             "TXT_TO=ops@acme.example.com\nTXT_ADDRESS=1 Main Street\nOPTION_IP=0\n"
             "TXT_VRN_CI_CUSTOMER_ACCESS_ID=C-1\nCHECK_VRN_SSI=1\n",
         0,
         "line 6: " + kNotTesk +
             "lines 7, 8: not used, as page 4 is not reached: neither the Tesk nor the Plov "
             "component is installed\n"
             "line 9: not used, as page 5 " +
             kNotVrn + "line 10: not used, as page 7 " + kNotVrn},
        {"page 8 first", false, true, "TXT_UI_USER_NAME=x\n\nTXT_TO=a@b.c\n", 3,
         "line 1: not used, as page 1 is not reached: the run starts on page 8\n"
         "line 3: not used, as page 2 is not reached: the run starts on page 8\n"
         "the service installation did not start\n"},
        {"Tesk alone", true, false,
         std::string(kPageOneAnswers) + "TXT_TO=ops@acme.example.com\nTXT_PLOV_TO_EMAIL=p@q.r\n", 0,
         "line 7: " + kNotPlov},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WizardTree tree;
        if (c.teskInstalled) InstallTesk();
        std::string out, why;
        EXPECT_EQ(RunText(c.text, out, c.serviceObligation, &why), c.status) << why;
        EXPECT_EQ(why, c.why);
    }
}

// Without the Qim install path the settings files have no place: an
// answers run is refused before anything is written, page 1's registry
// values included, and says why.
TEST(NorbaNewProgram, AnswersRunWithoutAnInstallPathWritesNothing) {
    ChildGuard guard;
    TempDir dir;
    const std::string answers = (dir.Path() / "answers").string();
    WriteFile(answers, Golden("complete.answers"));
    const std::string why =
        "the Qim install path is not set (INSTALLPATH of "
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\ZM\\InstallState\\QIM is missing or empty): nothing "
        "is written\n";
    struct Case {
        const char* name;
        const char* installPath;  // nullptr: no value
        bool serviceObligation;
        const char* printed;
    } cases[] = {
        {"no install path", nullptr, false, "NorbaNew: TARGETDIR not found\n"},
        {"no install path, page 8 first", nullptr, true,
         "NorbaNew: TARGETDIR not found\nNorbaNew: COMMON/BIN/TAVRO.BAT not found\n"},
        {"an empty install path", "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.installPath) SetText(kQimKey, "INSTALLPATH", c.installPath);
        // An earlier run's answer, which a run that writes would replace.
        SetText(kNorbaKey, "Name", "Earlier Name");
        const auto before = WrittenValues();
        std::vector<std::string> argv = {NORBANEW, "--answers", answers};
        if (c.serviceObligation) argv.insert(argv.begin() + 1, "--service-obligation");
        const auto streams = tavro::testing::RunChildStreams(argv);
        EXPECT_EQ(streams.exitStatus, 2);
        EXPECT_EQ(streams.out, c.printed);
        EXPECT_EQ(streams.err, why);
        EXPECT_EQ(WrittenValues(), before);
    }
}

// A platform state directory that is refused (here one others may write
// to) is named with its reason, and the run says after it only that the
// state could not be opened: nothing is read, asked or written.
// The page without a Qim install path: its start-up box says only
// "TARGETDIR not found"; what that means follows on standard error, as the
// answers run says it.
TEST(NorbaNewProgram, PageWithoutAnInstallPathSaysWhatItMeans) {
    ChildGuard guard;
    const auto streams = tavro::testing::RunChildStreams({NORBANEW, "--idle", "1"});
    EXPECT_EQ(streams.exitStatus, 1);
    EXPECT_EQ(streams.out.rfind("NorbaNew: TARGETDIR not found\n", 0), 0u) << streams.out;
    EXPECT_EQ(streams.err,
              "NorbaNew: the Qim install path is not set (INSTALLPATH of "
              "HKEY_LOCAL_MACHINE\\SOFTWARE\\ZM\\InstallState\\QIM is missing or empty): the "
              "pages write no settings file until it is set (tavroctl set) and the wizard is "
              "started again\n");
}

TEST(NorbaNewProgram, RefusedPlatformStateIsAllItSays) {
    ChildGuard guard;
    TempDir dir;
    const std::string answers = (dir.Path() / "answers").string();
    WriteFile(answers, Golden("complete.answers"));
    const std::filesystem::path open = dir.Path() / "open-state";
    std::filesystem::create_directory(open);
    std::filesystem::permissions(open, std::filesystem::perms::all);
    const std::string refused =
        "Platform state directory " + open.string() +
        " refused: the group or others have access to it (it must be a directory of user " +
        std::to_string(geteuid()) +
        " with mode 0700; set TAVRO_PLATFORM_DIR to choose another)\n"
        "NorbaNew: the platform state could not be opened: nothing is written\n";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--answers", answers},
                                                 std::vector<std::string>{"--idle", "1"}}) {
        SCOPED_TRACE(args.front());
        std::vector<std::string> argv = {"/usr/bin/env", "TAVRO_PLATFORM_DIR=" + open.string(),
                                         NORBANEW};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto streams = tavro::testing::RunChildStreams(argv);
        EXPECT_EQ(streams.exitStatus, 2);
        EXPECT_EQ(streams.out, "");
        EXPECT_EQ(streams.err, refused);
        EXPECT_TRUE(std::filesystem::is_empty(open));
    }
}

// The program itself over a tree, under the real clock and host name.
TEST(NorbaNewProgram, AnswersRunAndMalformedFile) {
    ChildGuard guard;
    WizardTree tree;
    InstallEverything(tree);
    TempDir dir;
    std::string answers = (dir.Path() / "answers").string();
    WriteFile(answers, Golden("complete.answers"));
    auto result = RunChild({NORBANEW, "--answers", answers});
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    std::string profile = tree.Read("specific/tavro/config/PROFILE.TXT");
    EXPECT_EQ(profile, WithDateOf(Golden("PROFILE.filled.TXT"), profile, "Last Edit Date:"));
    std::string ini = tree.Read("common/vrn/vrn_config.INI");
    EXPECT_EQ(ini, WithDateOf(Golden("vrn_config.filled.INI"), ini, "InstallationTime="));
    EXPECT_EQ(tree.Read("specific/tavro/config/NOTIFYCA.TXT"), Golden("NOTIFYCA.filled.TXT"));
    EXPECT_EQ(WrittenValues(), kCompleteValues);

    WriteFile(answers, "TXT_UI_USER_NAME=a\nWHAT=1\n");
    result = RunChild({NORBANEW, "--answers", answers});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.output, "NorbaNew: " + answers + ": line 2: unknown control WHAT\n");
    result = RunChild({NORBANEW, "--answers", (dir.Path() / "missing").string()});
    EXPECT_EQ(result.exitStatus, 2);
    result = RunChild({NORBANEW, "--bogus"});
    EXPECT_EQ(result.exitStatus, 2);

    // No script to start the installation: page 9 reached, status 3.
    WriteFile(answers, Golden("complete.answers"));
    auto streams =
        tavro::testing::RunChildStreams({NORBANEW, "--service-obligation", "--answers", answers});
    EXPECT_EQ(streams.exitStatus, 3);
    EXPECT_EQ(streams.out, "NorbaNew: " + tree.Root() + "COMMON/BIN/TAVRO.BAT not found\n");
    EXPECT_EQ(
        streams.err,
        "lines 2, 3, 4, 5, 6, 7: not used, as page 1 is not reached: the run starts on page 8\n"
        "lines 9, 10: not used, as page 2 is not reached: the run starts on page 8\n"
        "lines 11, 12, 13: not used, as page 3 is not reached: the run starts on page 8\n"
        "lines 15, 16, 17, 18, 19, 20, 21, 22: not used, as page 4 is not reached: the run "
        "starts on page 8\n"
        "the service installation did not start\n");
}

// A run that writes the FTP password leaves the Vrn INI file readable by
// its owner alone, from the 0644 it had under the usual umask. The files it
// replaces keep their owner: run by root on a tree of another user, they
// stay that user's (where the test runs as root).
TEST(NorbaNewProgram, AnswersRunKeepsThePasswordPrivateAndFilesTheirOwner) {
    ChildGuard guard;
    WizardTree tree;
    InstallEverything(tree);
    tree.Write("specific/tavro/config/PROFILE.TXT", Golden("PROFILE.empty.TXT"));
    tree.Write("specific/tavro/config/NOTIFYCA.TXT", Golden("NOTIFYCA.empty.TXT"));
    tree.Write("specific/tavro/config/PLOVNotify.TXT", Golden("PLOVNotify.empty.TXT"));
    const std::pair<const char*, mode_t> kReplaced[] = {
        {"specific/tavro/config/PROFILE.TXT", 0644},
        {"specific/tavro/config/NOTIFYCA.TXT", 0644},
        {"specific/tavro/config/PLOVNotify.TXT", 0644},
        {"common/vrn/vrn_config.INI", 0600},
    };
    const bool asRoot = geteuid() == 0;
    constexpr uid_t kUser = 4242;
    constexpr gid_t kGroup = 4343;
    if (asRoot) {
        ASSERT_EQ(lchown(tree.Root().c_str(), kUser, kGroup), 0);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.Root()))
            ASSERT_EQ(lchown(entry.path().c_str(), kUser, kGroup), 0);
    }
    for (const auto& [file, mode] : kReplaced) ASSERT_EQ(chmod(tree.Path(file).c_str(), 0644), 0);
    TempDir dir;
    const std::string answers = (dir.Path() / "answers").string();
    WriteFile(answers, Golden("complete.answers"));
    const mode_t mask = umask(022);
    const auto result = RunChild({NORBANEW, "--answers", answers});
    umask(mask);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_NE(tree.Read("common/vrn/vrn_config.INI").find("LocalFTPPassword=p a ss\r\n"),
              std::string::npos);
    for (const auto& [file, mode] : kReplaced) {
        SCOPED_TRACE(file);
        struct stat status {};
        ASSERT_EQ(lstat(tree.Path(file).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode);
        EXPECT_EQ(status.st_uid, asRoot ? kUser : geteuid());
        EXPECT_EQ(status.st_gid, asRoot ? kGroup : getegid());
    }
}

// --- The page over HTTP ---

class PageServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.Start(0));
        client = std::make_unique<httplib::Client>("127.0.0.1", server.Port());
        client->set_connection_timeout(5, 0);
        client->set_read_timeout(5, 0);
    }
    std::string Self() const { return "127.0.0.1:" + std::to_string(server.Port()); }
    // `path` with the page's token in its address.
    std::string WithToken(const std::string& path) const {
        return path + "?token=" + server.Token();
    }
    httplib::Result Post(const std::string& body, httplib::Headers headers = {}) {
        return client->Post(WithToken("/event").c_str(), headers, body, WizardServer::kEventType);
    }

    WizardTree tree;
    ShownWizard wizard;
    WizardServer server{wizard.control};
    std::unique_ptr<httplib::Client> client;
};

TEST_F(PageServer, TokenHostAndOriginAreChecked) {
    httplib::Client c("127.0.0.1", server.Port());
    auto status = [&](const std::string& path, httplib::Headers headers) {
        auto res = c.Get(path.c_str(), headers);
        return res ? res->status : -1;
    };
    EXPECT_EQ(status("/", {}), 403);
    EXPECT_EQ(status("/?token=0123", {}), 403);
    EXPECT_EQ(status("/?token=" + server.Token(), {}), 200);
    EXPECT_EQ(status("/app.js", {}), 403);
    EXPECT_EQ(status(WithToken("/app.js"), {}), 200);
    EXPECT_EQ(status("/app.js?token=wrong", {}), 403);
    EXPECT_EQ(status("/?token=" + server.Token(),
                     {{"Host", "localhost:" + std::to_string(server.Port())}}),
              403);
    EXPECT_EQ(status("/?token=" + server.Token(), {{"Host", "evil.example.com"}}), 403);

    // A person who opens a refused address is told which to use.
    auto refused = c.Get("/?token=0123");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->get_header_value("Content-Type"), "text/html; charset=utf-8");
    const std::string use =
        "Use the address that NorbaNew printed when it started: it begins "
        "http://127.0.0.1:" +
        std::to_string(server.Port()) + "/?token= and carries the token";
    EXPECT_NE(refused->body.find(use), std::string::npos) << refused->body;
    EXPECT_EQ(refused->body.find(server.Token()), std::string::npos);

    auto page = c.Get(("/?token=" + server.Token()).c_str());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
              "default-src 'self'; frame-ancestors 'none'");
    EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
    EXPECT_NE(page->body.find("<legend>User Information</legend>"), std::string::npos);
    EXPECT_EQ(page->body.find("http"), std::string::npos) << "no external resource";

    auto post = [&](httplib::Headers headers) {
        auto res = client->Post(WithToken("/event").c_str(), headers,
                                "event=click&control=BT_UI_SUBMIT", WizardServer::kEventType);
        return res ? res->status : -1;
    };
    EXPECT_EQ(post({{"Origin", "http://evil.example.com"}}), 403);
    auto withoutToken = client->Post("/event", "event=close", WizardServer::kEventType);
    ASSERT_TRUE(withoutToken);
    EXPECT_EQ(withoutToken->status, 403);
    EXPECT_NE(withoutToken->body.find(use), std::string::npos) << "the page shows it";
    EXPECT_EQ(post({{"Origin", "http://" + Self()}}), 200);
    EXPECT_EQ(post({}), 200);
    auto get = c.Get(WithToken("/event").c_str());
    ASSERT_TRUE(get);
    EXPECT_NE(get->status, 200) << "events are posts";
}

TEST_F(PageServer, BadBodiesAreRefusedAndChangeNothing) {
    wizard.control.SetText("TXT_UI_USER_NAME", "kept");
    struct Case {
        std::string body;
        int status;
    } cases[] = {
        {"TXT_UI_USER_NAME=x&" + std::string(WizardServer::kMaxBody, 'a'), 413},
        {"TXT_UI_USER_NAME=x&event=explode", 400},
        {"TXT_UI_USER_NAME=x&event=click&control=NOPE", 400},
        {"TXT_UI_USER_NAME=x&event=click&control=BT_UI_SUBMIT&NOPE=1", 400},
        {"TXT_UI_USER_NAME=x&event=option&control=Notification&index=2", 400},
        {"TXT_UI_USER_NAME=x&event=check&value=yes", 400},
        {"TXT_UI_USER_NAME=%ff&event=leave&control=TXT_UI_USER_NAME", 400},
        {"TXT_UI_USER_NAME=%zz&event=leave&control=TXT_UI_USER_NAME", 400},
        {"TXT_UI_USER_NAME=" + std::string(kMaxFieldText + 1, 'a') + "&event=close", 400},
    };
    for (const Case& c : cases) {
        auto res = Post(c.body);
        ASSERT_TRUE(res) << c.body.substr(0, 60);
        EXPECT_EQ(res->status, c.status) << c.body.substr(0, 60);
        EXPECT_NE(res->body, "") << "the page shows why";
    }
    // The usual form type, which the page does not send.
    auto res = client->Post(WithToken("/event").c_str(), "TXT_UI_USER_NAME=x&event=close",
                            "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 415);
    res = Post("TXT_UI_USER_NAME=" + std::string(kMaxFieldText + 1, 'a') + "&event=close");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "The text of \"User Name\" is longer than 4096 bytes.\n");
    EXPECT_EQ(wizard.control.Text("TXT_UI_USER_NAME"), "kept");
    EXPECT_EQ(wizard.control.Page(), 1);
}

// A page server over `control` and a client of it that carries the page's
// token.
class EventClient {
public:
    explicit EventClient(UserControl1& control) : server_{control} {
        started_ = server_.Start(0);
        client_ = std::make_unique<httplib::Client>("127.0.0.1", server_.Port());
        client_->set_read_timeout(5, 0);
    }
    bool Started() const { return started_; }
    httplib::Result Post(const std::string& body) {
        return client_->Post(("/event?token=" + server_.Token()).c_str(), body,
                             WizardServer::kEventType);
    }
    // The status the post of `body` gets; -1 when no answer came.
    int Status(const std::string& body) {
        auto res = Post(body);
        return res ? res->status : -1;
    }

private:
    WizardServer server_;
    bool started_ = false;
    std::unique_ptr<httplib::Client> client_;
};

// Every page with each of its texts at the limit in two-byte characters,
// each byte escaped: the fullest event the page can send is taken whole.
TEST(PageChecks, EveryPageTakesItsTextsAtTheirLimits) {
    WizardTree tree;
    InstallTesk();
    InstallPlov();
    InstallVrn(tree);  // no options: every frame enabled
    ShownWizard wizard;
    UserControl1& control = wizard.control;
    std::string escaped;
    std::string full;
    for (size_t i = 0; i < kMaxFieldText / 2; ++i) {
        escaped += "%C3%A9";
        full += "\xC3\xA9";
    }
    for (int page = 1; page <= 7; ++page) {
        SCOPED_TRACE("page " + std::to_string(page));
        ASSERT_EQ(control.Page(), page);
        const PageLayout* layout = FindPage(page);
        std::string body = "event=close";
        std::vector<std::string> names;
        for (const LayoutItem& item : layout->items) {
            if (!TakesText(item.kind)) continue;
            names.push_back(item.name);
            body += "&" + names.back() + "=" + escaped;
        }
        EventClient events(control);
        ASSERT_TRUE(events.Started());
        auto res = events.Post(body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << res->body;
        for (const std::string& name : names) EXPECT_TRUE(control.Text(name) == full) << name;
        control.Click(layout->forward);
    }
}

TEST_F(PageServer, EventsRunTheHandlers) {
    auto res = Post("TXT_UI_COMPANY_NAME=Acme%2C+Inc&event=leave&control=TXT_UI_COMPANY_NAME");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body,
              "{\"page\":1,\"focus\":\"TXT_UI_COMPANY_NAME\",\"messages\":[{\"title\":"
              "\"Information\",\"text\":\"Please do not include comma in company name\"}]}");
    res = Post("TXT_UI_USER_NAME=&TXT_UI_COMPANY_NAME=Acme&event=click&control=BT_UI_SUBMIT");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body,
              "{\"page\":1,\"focus\":\"TXT_UI_USER_NAME\",\"messages\":[{\"title\":"
              "\"Mandatory Field\",\"text\":\"Please enter the User Name\"}]}");
    FillPageOne(wizard.control);
    res = Post("TXT_UI_COMPANY_NAME=Acme&event=click&control=BT_UI_SUBMIT");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "{\"page\":9,\"focus\":\"\",\"messages\":[]}");
    auto page = client->Get(WithToken("/").c_str());
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("Configuration Wizard Complete"), std::string::npos);
}

TEST_F(PageServer, EndsSoonAfterTheCloseOfTheLastPage) {
    auto waited =
        std::async(std::launch::async, [&] { return server.Wait(std::chrono::seconds(60)); });
    ASSERT_TRUE(Post("event=close"));
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "a close before page 9 is ignored";
    FillPageOne(wizard.control);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Post("event=click&control=BT_UI_SUBMIT"));
    ASSERT_TRUE(Post("event=close"));
    // Long before the idle time (60 s), however busy the machine.
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waited.get(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(PageServer, EndsAfterTheIdleTimeWithoutPageNine) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server.Wait(std::chrono::milliseconds(300)), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The listener is on 127.0.0.1 and ::1 only, as the kernel's tables show
// its sockets: no listening socket of its port on another address.
TEST_F(PageServer, NothingListensOnOtherAddresses) {
    auto listeners = [&](const char* path) {
        std::vector<std::string> locals;
        std::ifstream table(path);
        std::string line;
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            size_t colon = local.rfind(':');
            if (state == "0A" && colon != std::string::npos &&
                std::stoi(local.substr(colon + 1), nullptr, 16) == server.Port())
                locals.push_back(local.substr(0, colon));
        }
        return locals;
    };
    EXPECT_EQ(listeners("/proc/net/tcp"), std::vector<std::string>{"0100007F"});
    ASSERT_TRUE(server.ListensOnIpv6()) << "::1 is up on the test's loopback";
    EXPECT_EQ(listeners("/proc/net/tcp6"),
              std::vector<std::string>{"00000000000000000000000001000000"});
}

// A press whose page holds a field that fails its leave check is refused
// with the check's message and focus, and stores nothing, however the
// event comes; the press with the field mended goes on.
TEST(PageChecks, PressAfterAFailedFieldCheckIsRefusedAndStoresNothing) {
    struct Case {
        const char* name;
        int page;
        std::string text;
        std::string mended;
        const char* button;
        const char* answer;
    } cases[] = {
        {"comma in the company name", 1, "TXT_UI_COMPANY_NAME=Acme%2C+Ltd",
         "TXT_UI_COMPANY_NAME=Acme+Ltd", "BT_UI_SUBMIT",
         R"({"page":1,"focus":"TXT_UI_COMPANY_NAME","messages":[{"title":"Information",)"
         R"("text":"Please do not include comma in company name"}]})"},
        {"e-mail address without its form", 1, "TXT_UI_EMAIL=ann", "TXT_UI_EMAIL=ann%40acme.com",
         "BT_UI_SUBMIT",
         R"({"page":1,"focus":"TXT_UI_EMAIL","messages":[{"title":"Information",)"
         R"("text":"Please provide a valid Email Address"}]})"},
        {"comma in the customer", 4, "TXT_CUSTOMER=Acme%2C+Inc", "TXT_CUSTOMER=Acme+Inc",
         "BT_PROFILE_NEXT",
         R"({"page":4,"focus":"TXT_CUSTOMER","messages":[{"title":"Information",)"
         R"("text":"Please do not include comma"}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WizardTree tree;
        InstallPlov();
        ShownWizard wizard;
        FillPageOne(wizard.control);
        if (c.page == 4) {
            wizard.control.Click("BT_UI_SUBMIT");
            wizard.control.Click("BT_PLOV_NEXT");
        }
        ASSERT_EQ(wizard.control.Page(), c.page);
        const auto valuesBefore = WrittenValues();
        EventClient events(wizard.control);
        ASSERT_TRUE(events.Started());
        auto press = [&](const std::string& text) {
            return events.Post(text + "&event=click&control=" + std::string(c.button));
        };
        auto res = press(c.text);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 422);
        EXPECT_EQ(res->body, c.answer);
        EXPECT_EQ(wizard.control.Page(), c.page);
        EXPECT_EQ(WrittenValues(), valuesBefore);
        EXPECT_FALSE(std::filesystem::exists(tree.Path("specific/tavro/config/PROFILE.TXT")));
        res = press(c.mended);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_NE(wizard.control.Page(), c.page);
    }
}

// A text the page does not show, or shows in a disabled frame, would
// escape the checks of its own page's presses: a post that sets it is
// refused and changes nothing.
TEST(PageChecks, TextsThePageDoesNotLetChangeAreRefused) {
    WizardTree tree;
    InstallVrn(tree);
    ShownWizard wizard;
    UserControl1& control = wizard.control;
    FillPageOne(control);
    // Each post to a server of its own, started with the control as it
    // stands: the control is driven between them.
    auto post = [&](const std::string& body) { return EventClient(control).Status(body); };
    // Page 1 does not show the customer of the profile page.
    EXPECT_EQ(post("TXT_CUSTOMER=Acme%2C+Inc&event=click&control=BT_UI_SUBMIT"), 400);
    EXPECT_EQ(post("TXT_CUSTOMER=Acme%2C+Inc&event=leave&control=TXT_UI_USER_NAME"), 400);
    EXPECT_EQ(post("event=leave&control=TXT_CUSTOMER"), 400);
    EXPECT_EQ(control.Text("TXT_CUSTOMER"), "");
    EXPECT_EQ(control.Page(), 1);

    // The transport page with FTP chosen for the data disables its e-mail
    // options: their texts may only come back as they stand.
    ASSERT_EQ(control.Click("BT_UI_SUBMIT").page, 5);
    control.SetText("TXT_VRN_CI_CUSTOMER_ACCESS_ID", "C-1");
    ASSERT_EQ(control.Click("BT_VRN_CI_NEXT").page, 6);
    control.OptionClick("OPT_VRN_TO_DBC", 1);
    ASSERT_FALSE(control.Enabled("FRAME_VRN_TO_DBC_EO"));
    const std::string server = control.Text("TXT_VRN_TO_DBC_EO_SERVER");
    EXPECT_EQ(
        post("TXT_VRN_TO_DBC_EO_SERVER=mail%0Aevil&event=option&control=OPT_VRN_TO_LC&index=2"),
        400);
    EXPECT_EQ(control.Text("TXT_VRN_TO_DBC_EO_SERVER"), server);
    EXPECT_FALSE(control.Option("OPT_VRN_TO_LC").has_value());
    EXPECT_EQ(post("TXT_VRN_TO_DBC_EO_SERVER=" + server +
                   "&TXT_VRN_TO_DBC_MAX_ARCHIVE=7&event=option&control=OPT_VRN_TO_LC&index=2"),
              200);
    EXPECT_EQ(control.Option("OPT_VRN_TO_LC"), 2);
    EXPECT_EQ(control.Text("TXT_VRN_TO_DBC_MAX_ARCHIVE"), "7");
}

// The options and check box as they stand, and the page.
std::string ChoicesOf(const UserControl1& control) {
    std::string state = "page " + std::to_string(control.Page());
    for (const auto& [group, indices] : UserControl1::OptionGroups()) {
        auto option = control.Option(group);
        state += " " + group + "=" + (option ? std::to_string(*option) : "-");
    }
    return state + (control.Checked() ? " checked" : " unchecked");
}

// An option, the check box or a button that the current page does not show,
// or shows in a disabled frame, would escape the checks of its own page's
// presses (the transport of page 6 picked on page 7 goes to the Vrn settings
// unchecked): a post of it is refused and changes nothing.
TEST(PageChecks, ControlsThePageDoesNotLetChangeAreRefused) {
    WizardTree tree;
    InstallVrn(tree);
    ShownWizard wizard;
    UserControl1& control = wizard.control;
    FillPageOne(control);
    auto post = [&](const std::string& body) { return EventClient(control).Status(body); };
    auto refused = [&](std::initializer_list<const char*> bodies) {
        const std::string before = ChoicesOf(control);
        for (const char* body : bodies) {
            EXPECT_EQ(post(body), 400) << body;
            EXPECT_EQ(ChoicesOf(control), before) << body;
        }
    };
    refused({"event=option&control=OPT_VRN_TO_DBC&index=0",
             "event=option&control=OPTION_IP&index=1", "event=option&control=NOPE&index=0",
             "event=option&control=OPTION_IP&index=", "event=check&value=1",
             "event=click&control=BT_TO_NEXT",
             // A control of another kind than the event's.
             "event=option&control=TXT_UI_USER_NAME&index=0",
             "event=option&control=BT_UI_SUBMIT&index=0", "event=click&control=TXT_UI_USER_NAME",
             "event=leave&control=BT_UI_SUBMIT"});

    ASSERT_EQ(control.Click("BT_UI_SUBMIT").page, 5);
    control.SetText("TXT_VRN_CI_CUSTOMER_ACCESS_ID", "C-1");
    ASSERT_EQ(control.Click("BT_VRN_CI_NEXT").page, 6);
    // Data back by FTP disables the e-mail options of the data.
    control.OptionClick("OPT_VRN_TO_DBC", 1);
    control.OptionClick("OPT_VRN_TO_DBC_EO", 3);
    control.OptionClick("OPT_VRN_TO_LC", 2);
    refused({"event=option&control=OPT_VRN_TO_DBC_EO&index=4",
             "event=option&control=OPT_VRN_TO_DBC&index=3", "event=check&value=1",
             "event=click&control=BT_VRN_TO_NEXT"});
    EXPECT_EQ(post("event=option&control=OPT_VRN_TO_DBC&index=2"), 200);
    EXPECT_EQ(control.Option("OPT_VRN_TO_DBC"), 2);

    ASSERT_EQ(control.Click("BT_TO_NEXT").page, 7);
    control.OptionClick("OPTION_STARTSERVICE", 1);
    refused({"event=option&control=OPT_VRN_TO_DBC&index=0",
             "event=option&control=OPT_VRN_TO_DBC_EO&index=4", "event=click&control=BT_TO_NEXT",
             "event=check&value=1"});
    // With the service started the scheduling frame, and its check box,
    // may change.
    EXPECT_EQ(post("event=option&control=OPTION_STARTSERVICE&index=0"), 200);
    EXPECT_EQ(post("event=check&value=1"), 200);
    EXPECT_TRUE(control.Checked());
}

// The tazel option that the control hides is not on the page: it cannot be
// picked.
TEST(PageChecks, HiddenOptionIsRefused) {
    WizardTree tree;
    InstallPlov();
    ShownWizard wizard;
    UserControl1& control = wizard.control;
    FillPageOne(control);
    control.Click("BT_UI_SUBMIT");
    ASSERT_EQ(control.Click("BT_PLOV_NEXT").page, 4);
    ASSERT_FALSE(control.Visible("Notification(0)"));
    EventClient events(control);
    ASSERT_TRUE(events.Started());
    auto post = [&](const char* body) { return events.Status(body); };
    const auto before = control.Option("Notification");
    EXPECT_EQ(post("event=option&control=Notification&index=0"), 400);
    EXPECT_EQ(control.Option("Notification"), before);
    EXPECT_EQ(post("event=option&control=Notification&index=3"), 200);
    EXPECT_EQ(control.Option("Notification"), 3);
}

// The element of `html` that has the autofocus mark: its id.
std::string Autofocused(const std::string& html) {
    size_t at = html.find(" autofocus");
    if (at == std::string::npos) return "";
    EXPECT_EQ(html.find(" autofocus", at + 1), std::string::npos) << "one element only";
    size_t id = html.rfind(" id=\"", at);
    size_t end = html.find('"', id + 5);
    return html.substr(id + 5, end - id - 5);
}

// A page opens with the focus on the element an event handed it to while
// the page lets it change, else on its first field the person may change,
// else on its forward button.
TEST(PageFocus, FirstFieldThePersonMayChange) {
    WizardTree tree;
    InstallVrn(tree);
    ShownWizard wizard;
    UserControl1& control = wizard.control;
    WizardServer server{control};
    EXPECT_EQ(Autofocused(server.RenderPage("")), "TXT_UI_USER_NAME");
    EXPECT_EQ(Autofocused(server.RenderPage("TXT_UI_EMAIL")), "TXT_UI_EMAIL");
    EXPECT_EQ(Autofocused(server.RenderPage("TXT_CUSTOMER")), "TXT_UI_USER_NAME")
        << "a field of another page";
    FillPageOne(control);
    ASSERT_EQ(control.Click("BT_UI_SUBMIT").page, 5);
    control.SetText("TXT_VRN_CI_CUSTOMER_ACCESS_ID", "C-1");
    ASSERT_EQ(control.Click("BT_VRN_CI_NEXT").page, 6);
    control.OptionClick("OPT_VRN_TO_DBC", 1);
    control.OptionClick("OPT_VRN_TO_LC", 0);
    EXPECT_EQ(Autofocused(server.RenderPage("")), "TXT_VRN_TO_DBC_MAX_ARCHIVE");
    EXPECT_EQ(Autofocused(server.RenderPage("OPT_VRN_TO_LC-0")), "OPT_VRN_TO_LC-0");
    EXPECT_EQ(Autofocused(server.RenderPage("OPT_VRN_TO_DBC_EO-4")), "TXT_VRN_TO_DBC_MAX_ARCHIVE")
        << "an option in a disabled frame";
    EXPECT_EQ(Autofocused(server.RenderPage("TXT_PTR_855")), "TXT_VRN_TO_DBC_MAX_ARCHIVE")
        << "a field in a disabled frame";
    const std::string html = server.RenderPage("");
    EXPECT_NE(html.find("<input type=\"password\" autocomplete=\"new-password\" "
                        "id=\"TXT_VRN_TO_LC_LFO_FTP_PASSWORD\""),
              std::string::npos);
    // Without the service the scheduling frame, and every text of page 7
    // with it, is disabled: the forward button has the focus.
    ASSERT_EQ(control.Click("BT_TO_NEXT").page, 7);
    control.OptionClick("OPTION_STARTSERVICE", 1);
    EXPECT_EQ(Autofocused(server.RenderPage("")), "BT_VRN_TO_NEXT");
    EXPECT_EQ(Autofocused(server.RenderPage("CHECK_VRN_SSI")), "BT_VRN_TO_NEXT");
    control.OptionClick("OPTION_STARTSERVICE", 0);
    EXPECT_EQ(Autofocused(server.RenderPage("CHECK_VRN_SSI")), "CHECK_VRN_SSI");
}

TEST_F(PageServer, StartUpMessagesShowOnTheFirstLoad) {
    server.ShowOnNextLoad(
        {{"TARGETDIR not found", kDefaultTitle}, {"HOSTNAME not found", kDefaultTitle}});
    auto page = client->Get(WithToken("/").c_str());
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("<div id=\"startup\" hidden><p data-title=\"NorbaNew\">TARGETDIR "
                              "not found</p><p data-title=\"NorbaNew\">HOSTNAME not found</p>"
                              "</div>"),
              std::string::npos)
        << page->body;
    page = client->Get(WithToken("/").c_str());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body.find("startup"), std::string::npos) << "shown once";
}

// --- The listener's bounds ---

constexpr uid_t kNobody = 65534;

std::string Exchange(int port, const std::string& request, int family = AF_INET);

// A connection to the page's port on 127.0.0.1, or on ::1 with `family`
// AF_INET6; -1 when it cannot be made.
int ConnectTo(int port, int family = AF_INET) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 to6{};
    to6.sin6_family = AF_INET6;
    to6.sin6_port = htons(static_cast<uint16_t>(port));
    to6.sin6_addr = in6addr_loopback;
    const int rc = family == AF_INET6 ? connect(fd, reinterpret_cast<sockaddr*>(&to6), sizeof to6)
                                      : connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (fd >= 0 && rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the server closed `fd` within `timeout`.
bool ClosedWithin(int fd, std::chrono::milliseconds timeout) {
    pollfd wait{fd, POLLIN, 0};
    char byte;
    return poll(&wait, 1, static_cast<int>(timeout.count())) == 1 &&
           recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// A process of user `uid` that holds `idle` connections to `port` that send
// nothing and `trickling` ones that send a byte of a request head every
// 200 ms, until the object's end kills it.
class ConnectionHolder {
public:
    ConnectionHolder(int port, uid_t uid, int idle, int trickling, int family = AF_INET) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) Hold(ready[1], port, uid, idle, trickling, family);
        close(ready[1]);
        pollfd wait{ready[0], POLLIN, 0};
        char word = 0;
        ready_ = pid_ > 0 && poll(&wait, 1, tavro::testing::kWaitMs) == 1 &&
                 read(ready[0], &word, 1) == 1 && word == 'R';
        close(ready[0]);
    }
    ~ConnectionHolder() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        ChildGuard::WaitChild(pid_, tavro::testing::kWaitMs);
    }
    bool Ready() const { return ready_; }

private:
    // The child: only calls that are safe after a fork.
    [[noreturn]] static void Hold(int ready, int port, uid_t uid, int idle, int trickling,
                                  int family) {
        if (uid != geteuid() && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
        int fds[256];
        int open = 0;
        for (; open < idle + trickling && open < 256; ++open) {
            fds[open] = ConnectTo(port, family);
            if (fds[open] < 0) _exit(125);
        }
        [[maybe_unused]] ssize_t n = write(ready, "R", 1);
        static const char kHead[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        for (size_t at = 0;; ++at) {
            poll(nullptr, 0, 200);
            for (int i = idle; i < open; ++i)
                send(fds[i], &kHead[at % (sizeof kHead - 1)], 1, MSG_NOSIGNAL);
        }
    }

    pid_t pid_ = -1;
    bool ready_ = false;
};

// Idle and trickling connections of another local user, or idle ones of the
// person's own, leave the person's request answered at once, under the
// bounds NorbaNew runs with.
TEST(PageListener, IdleOrTricklingConnectionsLeaveThePersonsRequestAnswered) {
    struct Case {
        const char* name;
        bool otherUser;
        int idle;
        int trickling;
    } cases[] = {
        {"another user's idle and trickling connections", true, 60, 16},
        {"the same user's idle connections", false, 60, 0},
    };
    ChildGuard guard;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherUser && geteuid() != 0) {
            std::cout << "skipped: " << c.name << " needs root to be another user\n";
            continue;
        }
        ShownWizard wizard;
        WizardServer server{wizard.control};
        ASSERT_TRUE(server.Start(0));
        ConnectionHolder holder(server.Port(), c.otherUser ? kNobody : geteuid(), c.idle,
                                c.trickling);
        ASSERT_TRUE(holder.Ready());
        auto start = std::chrono::steady_clock::now();
        httplib::Client person("127.0.0.1", server.Port());
        person.set_connection_timeout(5, 0);
        person.set_read_timeout(5, 0);
        auto res = person.Get(("/?token=" + server.Token()).c_str());
        auto took = std::chrono::steady_clock::now() - start;
        ::testing::Test::RecordProperty(
            c.otherUser ? "another_user_ms" : "same_user_ms",
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_LT(took, std::chrono::seconds(3));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
    }
}

// The bound NorbaNew runs with: a request that has not arrived whole within
// 2 s closes its connection, whether nothing comes or its bytes trickle.
TEST(PageListener, RequestHasATotalBoundHoweverItsBytesTrickle) {
    ShownWizard wizard;
    WizardServer server{wizard.control};
    ASSERT_TRUE(server.Start(0));
    auto start = std::chrono::steady_clock::now();
    int idle = ConnectTo(server.Port());
    int trickling = ConnectTo(server.Port());
    ASSERT_GE(idle, 0);
    ASSERT_GE(trickling, 0);
    const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: aaaaaaaaaaaaaaaa";
    bool closed = false;
    for (size_t at = 0; at < head.size() && !closed; ++at) {
        send(trickling, &head[at], 1, MSG_NOSIGNAL);
        closed = ClosedWithin(trickling, std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(closed);
    auto trickled = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(ClosedWithin(idle, std::chrono::seconds(2)));
    auto waited = std::chrono::steady_clock::now() - start;
    for (auto took : {trickled, waited}) {
        EXPECT_GT(took, std::chrono::milliseconds(1800));
        EXPECT_LT(took, std::chrono::milliseconds(8000));
    }
    close(idle);
    close(trickling);
}

// One answer on a kept connection: its head and the body its Content-Length
// gives, or what came before the server ended the connection (bounded).
std::string ReadAnswer(int fd) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(tavro::testing::kWaitMs);
    std::string answer;
    for (;;) {
        const size_t end = answer.find("\r\n\r\n");
        if (end != std::string::npos) {
            const size_t at = answer.find("Content-Length: ");
            const size_t length = at < end ? std::stoul(answer.substr(at + 16)) : 0;
            if (answer.size() >= end + 4 + length) return answer;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd wait{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) != 1) return answer;
        char chunk[4096];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return answer;
        answer.append(chunk, static_cast<size_t>(n));
    }
}

// A kept connection waits the request's bound for the next request, and a
// request that begins late in that wait has the whole bound to arrive: a
// browser's event whose body comes a moment after its head, past the end of
// the wait, is taken, not cut off as malformed.
TEST(PageListener, RequestBegunLateOnAKeptConnectionHasItsWholeBound) {
    PageBounds bounds;
    bounds.request = std::chrono::seconds(5);
    ShownWizard wizard;
    WizardServer server{wizard.control, bounds};
    ASSERT_TRUE(server.Start(0));
    const int fd = ConnectTo(server.Port());
    ASSERT_GE(fd, 0);
    const std::string host = "127.0.0.1:" + std::to_string(server.Port());
    const std::string get =
        "GET /app.css?token=" + server.Token() + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    ASSERT_EQ(send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    EXPECT_EQ(ReadAnswer(fd).substr(0, 12), "HTTP/1.1 200");
    const std::string body = "event=leave&control=TXT_UI_USER_NAME";
    const std::string head = "POST /event?token=" + server.Token() + " HTTP/1.1\r\nHost: " + host +
                             "\r\nContent-Type: " + WizardServer::kEventType +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_EQ(send(fd, body.data(), body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body.size()));
    const std::string answer = ReadAnswer(fd);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
    close(fd);
}

// Beyond the cap a connection is closed at once; within it, a user's
// further unfinished connection closes that user's oldest.
TEST(PageListener, CapsAndPlacesPerUser) {
    PageBounds bounds;
    bounds.request = std::chrono::seconds(30);
    bounds.connections = 3;
    bounds.unfinishedPerUser = 2;
    ShownWizard wizard;
    WizardServer server{wizard.control, bounds};
    ASSERT_TRUE(server.Start(0));
    int first = ConnectTo(server.Port());
    int second = ConnectTo(server.Port());
    EXPECT_FALSE(ClosedWithin(first, std::chrono::milliseconds(100)));
    int third = ConnectTo(server.Port());
    EXPECT_TRUE(ClosedWithin(first, std::chrono::seconds(2))) << "the oldest makes room";
    EXPECT_FALSE(ClosedWithin(second, std::chrono::milliseconds(100)));
    EXPECT_FALSE(ClosedWithin(third, std::chrono::milliseconds(100)));
    for (int fd : {first, second, third}) close(fd);

    bounds.unfinishedPerUser = 8;
    WizardServer capped{wizard.control, bounds};
    ASSERT_TRUE(capped.Start(0));
    int held[3];
    for (int& fd : held) fd = ConnectTo(capped.Port());
    EXPECT_FALSE(ClosedWithin(held[2], std::chrono::milliseconds(100)));
    int beyond = ConnectTo(capped.Port());
    EXPECT_TRUE(ClosedWithin(beyond, std::chrono::seconds(2))) << "beyond the cap";
    for (int fd : held) close(fd);
    close(beyond);
}

// Holds the first request whose head is in on its thread, before the
// listener takes it, until released (or a bound against a hang passes):
// what the scheduler may do to any request, made certain.
class HeadGate {
public:
    std::function<void()> Hook() {
        return [this] {
            std::unique_lock lock(mutex_);
            if (held_) return;
            held_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::milliseconds(tavro::testing::kWaitMs),
                              [this] { return released_; });
        };
    }
    bool WaitHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(tavro::testing::kWaitMs),
                                 [this] { return held_; });
    }
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
};

// A request whose bytes came but whose connection was shut down before the
// listener took it (a newer connection of the user took its place, or the
// listener stopped) is not applied: its answer could not reach the browser,
// which may send it again.
TEST(PageListener, RequestShutDownBeforeItWasTakenIsNotApplied) {
    enum class Cause { kPlaceTaken, kStop };
    struct Case {
        const char* name;
        Cause cause;
    } cases[] = {
        {"a newer connection of the user takes its place", Cause::kPlaceTaken},
        {"the listener stops", Cause::kStop},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PageBounds bounds;
        bounds.request = std::chrono::seconds(30);
        bounds.unfinishedPerUser = 1;
        ShownWizard wizard;
        FillPageOne(wizard.control);
        HeadGate gate;
        WizardServer server{wizard.control, bounds};
        server.SetHeadHookForTest(gate.Hook());
        ASSERT_TRUE(server.Start(0));
        std::future<void> stopped;
        struct Released {
            HeadGate& gate;
            ~Released() { gate.Release(); }
        } released{gate};
        const platform::ScopedFd pressed(ConnectTo(server.Port()));
        ASSERT_TRUE(pressed);
        const std::string body = "event=click&control=BT_UI_SUBMIT";
        const std::string press = "POST /event?token=" + server.Token() +
                                  " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
                                  "\r\nContent-Type: " + WizardServer::kEventType +
                                  "\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\n\r\n" + body;
        ASSERT_EQ(send(pressed.Get(), press.data(), press.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(press.size()));
        ASSERT_TRUE(gate.WaitHeld());
        const platform::ScopedFd newer(c.cause == Cause::kPlaceTaken ? ConnectTo(server.Port())
                                                                     : -1);
        if (c.cause == Cause::kStop)
            stopped = std::async(std::launch::async, [&server] { server.Stop(); });
        EXPECT_TRUE(ClosedWithin(pressed.Get(), std::chrono::milliseconds(tavro::testing::kWaitMs)))
            << "shut down while its request waits to be taken";
        gate.Release();
        // Once every request's thread has ended.
        if (stopped.valid()) {
            ASSERT_EQ(stopped.wait_for(std::chrono::milliseconds(tavro::testing::kWaitMs)),
                      std::future_status::ready);
        } else {
            server.Stop();
        }
        EXPECT_EQ(wizard.control.Page(), 1) << "the press moved the wizard on, unanswered";
        EXPECT_EQ(ReadAnswer(pressed.Get()), "") << "an answer after the shutdown";
    }
}

// Connections over ::1 have their places per user as those over 127.0.0.1
// do: another user's connections there close none of the person's.
TEST(PageListener, PlacesPerUserOverIpv6) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
    PageBounds bounds;
    bounds.request = std::chrono::seconds(30);
    bounds.unfinishedPerUser = 2;
    ShownWizard wizard;
    WizardServer server{wizard.control, bounds};
    ASSERT_TRUE(server.Start(0));
    ASSERT_TRUE(server.ListensOnIpv6()) << "::1 is up on the test's loopback";
    ChildGuard guard;
    const int own = ConnectTo(server.Port(), AF_INET6);
    ASSERT_GE(own, 0);
    ConnectionHolder holder(server.Port(), kNobody, 3, 0, AF_INET6);
    ASSERT_TRUE(holder.Ready());
    // The person's request, accepted after the other user's connections.
    const std::string self = "[::1]:" + std::to_string(server.Port());
    const std::string answer =
        Exchange(server.Port(),
                 "GET /?token=" + server.Token() + " HTTP/1.1\r\nHost: " + self +
                     "\r\nConnection: close\r\n\r\n",
                 AF_INET6);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer.substr(0, 200);
    EXPECT_FALSE(ClosedWithin(own, std::chrono::milliseconds(300)))
        << "another user's connections took the person's place";
    close(own);
}

// A head that goes on and on closes its connection once it passes the
// request's size, long before its time is up.
TEST(PageListener, EndlessHeadClosesAtTheRequestSize) {
    PageBounds bounds;
    bounds.request = std::chrono::seconds(30);
    ShownWizard wizard;
    WizardServer server{wizard.control, bounds};
    ASSERT_TRUE(server.Start(0));
    int fd = ConnectTo(server.Port());
    ASSERT_GE(fd, 0);
    std::string lines = "GET / HTTP/1.1\r\n";
    while (lines.size() < 64 * 1024) lines += "X-More: header line of a head without end\r\n";
    auto start = std::chrono::steady_clock::now();
    // Four times the request's size, or until the server stops taking it.
    size_t sent = 0;
    while (sent < 4 * bounds.requestBytes &&
           std::chrono::steady_clock::now() < start + std::chrono::seconds(5)) {
        pollfd wait{fd, POLLOUT, 0};
        if (poll(&wait, 1, 100) != 1) continue;
        ssize_t n = send(fd, lines.data(), lines.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) break;
        if (n > 0) sent += static_cast<size_t>(n);
    }
    // Whatever the server answered, then the connection's end.
    bool ended = false;
    char answer[4096];
    auto deadline = start + std::chrono::seconds(10);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd wait{fd, POLLIN, 0};
        ended = poll(&wait, 1, 100) == 1 && recv(fd, answer, sizeof answer, MSG_DONTWAIT) <= 0;
    }
    EXPECT_TRUE(ended);
    close(fd);
}

// --- The token, frames and bodies ---

// The token travels in the page's address alone, and in those of its script,
// style sheet and events: a browser sends a cookie of 127.0.0.1 to every port
// of it, so a cookie would hand the token to whatever else listens there.
TEST_F(PageServer, TokenTravelsInTheAddressAlone) {
    auto page = client->Get(WithToken("/").c_str());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_FALSE(page->has_header("Set-Cookie"));
    EXPECT_NE(page->body.find("href=\"" + WithToken("/app.css") + "\""), std::string::npos);
    EXPECT_NE(page->body.find("src=\"" + WithToken("/app.js") + "\""), std::string::npos);
    for (const char* path : {"/app.js", "/app.css"}) {
        auto res = client->Get(WithToken(path).c_str());
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path;
        EXPECT_FALSE(res->has_header("Set-Cookie")) << path;
    }
    auto event = Post("event=close");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->status, 200);
    EXPECT_FALSE(event->has_header("Set-Cookie"));

    // The cookie an earlier NorbaNew set, with the token: it admits nothing.
    const httplib::Headers cookie = {{"Cookie", "norbanew_token=" + server.Token()}};
    for (const char* path : {"/", "/app.js", "/app.css"}) {
        auto res = client->Get(path, cookie);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 403) << path;
    }
    auto posted =
        client->Post("/event", cookie, "TXT_UI_USER_NAME=x&event=close", WizardServer::kEventType);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 403);
    EXPECT_EQ(wizard.control.Text("TXT_UI_USER_NAME"), "");
}

// No page of another origin (another port of 127.0.0.1 included) may show
// the wizard in a frame: every answer says so, refusals too.
TEST_F(PageServer, NoOtherPageMayFrameIt) {
    struct Case {
        const char* what;
        httplib::Result res;
    } cases[] = {
        {"page", client->Get(WithToken("/").c_str())},
        {"script", client->Get(WithToken("/app.js").c_str())},
        {"style sheet", client->Get(WithToken("/app.css").c_str())},
        {"event", Post("event=close")},
        {"refused event", Post("event=explode")},
        {"refused address", client->Get("/?token=0123")},
        {"path not served", client->Get(WithToken("/nothing").c_str())},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.res) << c.what;
        const std::string policy = c.res->get_header_value("Content-Security-Policy");
        EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << c.what;
        EXPECT_EQ(c.res->get_header_value("X-Frame-Options"), "DENY") << c.what;
    }
}

// Sends `request` on a connection of its own (to ::1 with `family`
// AF_INET6) and reads the answer until the server ends the connection
// (bounded): what came back.
std::string Exchange(int port, const std::string& request, int family) {
    int fd = ConnectTo(port, family);
    if (fd < 0) return {};
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(tavro::testing::kWaitMs);
    auto left = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<int64_t>(ms.count(), 0));
    };
    // The server may answer and close before it has taken the whole body.
    for (size_t sent = 0; sent < request.size() && left() > 0;) {
        pollfd wait{fd, POLLOUT, 0};
        if (poll(&wait, 1, left()) != 1) break;
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string answer;
    char chunk[4096];
    for (;;) {
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, left()) != 1) break;
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        answer.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return answer;
}

// The head of an event post to `port` with `token`, without its end.
std::string EventHead(int port, const std::string& token) {
    return "POST /event?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: " + WizardServer::kEventType + "\r\n";
}

// The page on [::1] admits the Host [::1]:PORT with its own Origin as it
// admits 127.0.0.1:PORT; an Origin of the other address, another port, or
// another spelling of ::1 is refused.
TEST_F(PageServer, Ipv6LoopbackAdmitsItsOwnHostAndOrigin) {
    ASSERT_TRUE(server.ListensOnIpv6()) << "::1 is up on the test's loopback";
    const std::string port = std::to_string(server.Port());
    const std::string other = std::to_string(server.Port() == 65535 ? 1 : server.Port() + 1);
    struct Case {
        int family;  // where the request comes
        std::string host;
        std::string origin;  // "" for none
        const char* status;
    } cases[] = {
        {AF_INET6, "[::1]:" + port, "", "200"},
        {AF_INET6, "[::1]:" + port, "http://[::1]:" + port, "200"},
        {AF_INET, "127.0.0.1:" + port, "http://127.0.0.1:" + port, "200"},
        {AF_INET6, "[::1]:" + port, "http://127.0.0.1:" + port, "403"},
        {AF_INET, "127.0.0.1:" + port, "http://[::1]:" + port, "403"},
        {AF_INET6, "[::1]:" + port, "http://[::1]:" + other, "403"},
        {AF_INET6, "[::1]:" + other, "", "403"},
        {AF_INET6, "[::1]", "", "403"},
        {AF_INET6, "::1:" + port, "", "403"},
        {AF_INET6, "[0:0:0:0:0:0:0:1]:" + port, "", "403"},
        {AF_INET6, "localhost:" + port, "", "403"},
    };
    for (const Case& c : cases) {
        const std::string what = c.host + " " + c.origin;
        SCOPED_TRACE(what);
        const std::string origin = c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n";
        const std::string page =
            Exchange(server.Port(),
                     "GET /?token=" + server.Token() + " HTTP/1.1\r\nHost: " + c.host + "\r\n" +
                         origin + "Connection: close\r\n\r\n",
                     c.family);
        EXPECT_EQ(page.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << page.substr(0, 200);
    }
}

// `bytes` compressed in the form a Content-Encoding names.
std::string Compressed(const std::string& encoding, const std::string& bytes) {
    std::string out;
    if (encoding == "br") {
        size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
        out.resize(size);
        bool ok = BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                                        BROTLI_MODE_GENERIC, bytes.size(),
                                        reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                                        reinterpret_cast<uint8_t*>(out.data()));
        EXPECT_TRUE(ok);
        out.resize(size);
        return out;
    }
    z_stream zs{};
    // gzip: a gzip wrapper (window bits + 16); deflate: a zlib wrapper.
    EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, encoding == "gzip" ? 31 : 15, 8,
                           Z_DEFAULT_STRATEGY),
              Z_OK);
    out.resize(deflateBound(&zs, bytes.size()));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// A compressed event would be expanded by the HTTP library before any cap
// could count its bytes: it is refused before its body is read, and its
// connection closes. A body of a mebibyte's worth of empty fields, a valid
// event once expanded, comes to a kilobyte or two.
TEST_F(PageServer, CompressedEventsAreRefusedUnread) {
    const std::string event = "TXT_UI_USER_NAME=zipped&event=close" + std::string(1 << 20, '&');
    struct Case {
        const char* header;  // the Content-Encoding sent
        const char* form;    // the form the body is in
    } cases[] = {{"gzip", "gzip"},
                 {"deflate", "deflate"},
                 {"br", "br"},
                 {"x-unknown", "deflate"},
                 {"identity, gzip", "gzip"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        const std::string body = Compressed(c.form, event);
        ASSERT_LT(body.size(), 4096u);
        const std::string answer =
            Exchange(server.Port(),
                     EventHead(server.Port(), server.Token()) + "Content-Encoding: " + c.header +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 415") << answer.substr(0, 200);
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
        EXPECT_EQ(wizard.control.Text("TXT_UI_USER_NAME"), "");
    }
    // Identity is no encoding at all.
    const std::string plain = "TXT_UI_USER_NAME=%C3%A9t%C3%A9&event=close";
    const std::string answer = Exchange(
        server.Port(), EventHead(server.Port(), server.Token()) +
                           "Content-Encoding: identity\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(plain.size()) + "\r\n\r\n" + plain);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer.substr(0, 200);
    EXPECT_EQ(wizard.control.Text("TXT_UI_USER_NAME"), "\xC3\xA9t\xC3\xA9");
}

// `body` in chunks of `size` bytes, with the last chunk.
std::string Chunked(const std::string& body, size_t size) {
    std::string out;
    for (size_t at = 0; at < body.size(); at += size) {
        const std::string chunk = body.substr(at, size);
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", chunk.size());
        out += line + chunk + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// A body is held to the page's cap however it is framed: whole at the cap
// (texts of two-byte characters, each byte escaped), refused with 413 one
// byte beyond and far beyond, in chunks great or small. A refused body is
// not read to its end: its answer closes the connection, which the request
// did not ask for.
TEST_F(PageServer, BodiesAreHeldToTheCapChunkedOrNot) {
    std::string texts = "event=close&TXT_UI_USER_NAME=";
    for (size_t i = 0; i < kMaxFieldText / 2; ++i) texts += "%C3%A9";
    struct Case {
        size_t size;
        size_t chunk;  // 0: sent with its length
    } cases[] = {
        {WizardServer::kMaxBody, 0},
        {WizardServer::kMaxBody, 16 * 1024},
        {WizardServer::kMaxBody + 1, 0},
        {WizardServer::kMaxBody + 1, 16 * 1024},
        {WizardServer::kMaxBody + 1, 16},
        {189440, 0},
        {189440, 16 * 1024},
        {256 * 1024, 0},
        {256 * 1024, 16 * 1024},
        {1024 * 1024, 64 * 1024},
    };
    for (const Case& c : cases) {
        // Empty fields fill the body to its size.
        const std::string body = texts + std::string(c.size - texts.size(), '&');
        SCOPED_TRACE(std::to_string(c.size) + (c.chunk ? " in chunks of " + std::to_string(c.chunk)
                                                       : std::string(" with its length")));
        wizard.control.SetText("TXT_UI_USER_NAME", "");
        const bool fits = c.size <= WizardServer::kMaxBody;
        // A body that fits asks for the close: the answer would keep the
        // connection open otherwise.
        const std::string framing =
            (fits ? "Connection: close\r\n" : "") +
            (c.chunk ? "Transfer-Encoding: chunked\r\n\r\n" + Chunked(body, c.chunk)
                     : "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        const std::string answer =
            Exchange(server.Port(), EventHead(server.Port(), server.Token()) + framing);
        EXPECT_EQ(answer.substr(0, 12), fits ? "HTTP/1.1 200" : "HTTP/1.1 413")
            << answer.substr(0, 200);
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
        EXPECT_EQ(wizard.control.Text("TXT_UI_USER_NAME").size(), fits ? kMaxFieldText : 0u);
    }
}

// The page's answers leave at once on a kept connection: the head and the
// body of an answer go in two writes, and a socket that held the second
// until the first is acknowledged would wait out the browser's delayed
// acknowledgement (40 ms) on each request.
TEST_F(PageServer, AnswersAreSentWithoutDelay) {
    int fd = ConnectTo(server.Port());
    ASSERT_GE(fd, 0);
    const std::string request =
        "GET " + WithToken("/app.css") + " HTTP/1.1\r\nHost: " + Self() + "\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    pollfd wait{fd, POLLIN, 0};
    ASSERT_EQ(poll(&wait, 1, tavro::testing::kWaitMs), 1);
    sockaddr_in own{};
    socklen_t length = sizeof own;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length), 0);
    // The server's end of this connection, among this process's descriptors.
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int other = std::stoi(entry.path().filename().string());
        sockaddr_in local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        if (other == fd ||
            getsockname(other, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            getpeername(other, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != server.Port() ||
            peer.sin_port != own.sin_port)
            continue;
        int noDelay = 0;
        socklen_t size = sizeof noDelay;
        ASSERT_EQ(getsockopt(other, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
        EXPECT_NE(noDelay, 0);
        ++found;
    }
    EXPECT_EQ(found, 1);
    close(fd);
}

}  // namespace
}  // namespace wizard
