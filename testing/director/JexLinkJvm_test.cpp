// Tests that load libJEXLinkAPI into a Java VM and submit parcels through sendJEXParcel.
//
// Each case runs the test director's ParcelProbe under -Xcheck:jni in a VM
// of its own, against a scripted "Jex_Sra" server on a thread of the test
// process; the probe records the outcome of each call in a file that the
// test reads back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jexlink/core/JexNetMsg.h"
#include "jexlink/sra/JexSra.h"
#include "jexlink/sra/JexSraProtocol.h"
#include "testing/support/ChildProcesses.h"
#include "testing/support/JavaVm.h"
#include "testing/support/RouteMap.h"
#include "testing/support/SraPeer.h"
#include "testing/support/TempDir.h"

namespace {

using tavro::testing::ChildGuard;
using tavro::testing::ChildResult;
using tavro::testing::ReadFile;
using tavro::testing::RunChild;
using tavro::testing::SraClientSetup;
using tavro::testing::SraPeer;
using tavro::testing::SraPeerRow;
using tavro::testing::TempDir;
using tavro::testing::WriteFile;
using namespace std::chrono_literals;

// Passed as the time bound to every RunChild call in this file, both in RunClass and in the
// two-submission case.
constexpr int kVmBoundMs = 90000;  // longest a VM may take for one case

// The probe's record: tag -> text, for the lines of one submission.
using Record = std::map<std::string, std::string>;

// Each test gets a fresh SraPeer, client setup and temp directory; a case that expects a
// connection calls peer_.Serve before the VM runs and peer_.Join after it, so the scripted server
// thread is always running while the probe submits.
class JexLinkJvm : public ::testing::Test {
protected:
    void SetUp() override {
        // SraClientSetup is built from the peer, so the peer must already be listening when the
        // setup is made.
        ASSERT_TRUE(peer_.Listening());
        setup_ = std::make_unique<SraClientSetup>(peer_);
        ASSERT_TRUE(setup_->Ok());
        record_ = dir_.Path() / "record.txt";
        // Set before any server thread runs; the VM inherits it.
        setenv("TAVRO_DIRECTOR_RECORD", record_.c_str(), 1);
        // The third argument 1 overwrites any earlier value, so, like the record path, this holds
        // for every VM started afterwards.
        setenv("ASAN_OPTIONS", tavro::testing::kJavaVmSanitizerOptions, 1);
    }

    // Runs a probe class with the arguments; its output.
    ChildResult RunClass(const char* jar, const char* mainClass,
                         const std::vector<std::string>& arguments) {
        // Every option goes before the class name because the launcher treats each leading
        // argument that begins with "-" as a VM option and the first other one as the class; the
        // probe arguments come after it and reach main.
        std::vector<std::string> argv = {
            TAVRO_JAVARUN,
            "-Xcheck:jni",
            std::string("-Djava.class.path=") + jar,
            std::string("-Djava.library.path=") + TAVRO_JEXLINKAPI_DIR,
            mainClass,
        };
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // An empty environment list is passed; the VM relies on what SetUp put in this process's
        // environment.
        ChildResult result = RunChild(argv, {}, kVmBoundMs);
        // The launcher returns 0 only when main ran and left no exception pending, 1 when the
        // class, main or its arguments fail or main throws, and 2 when the VM cannot start.
        EXPECT_EQ(result.exitStatus, 0) << result.output;
        // -Xcheck:jni reports every misuse of the interface.
        EXPECT_EQ(result.output.find("in native method"), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("FATAL"), std::string::npos) << result.output;
        return result;
    }

    // Runs the parcel probe; the record of its one submission.
    Record Probe(const std::vector<std::string>& arguments) {
        // The child's output is dropped here, but the expectations inside RunClass still mark the
        // test failed on a bad exit or a JNI complaint.
        RunClass(TAVRO_PARCEL_PROBE_JAR, "com.pelmar.vantrix.tavro.core.ParcelProbe", arguments);
        // An empty prefix matches every line, so a line such as "[0] call x" would land under the
        // tag "[0]"; single-submission probes write unprefixed lines.
        return Lines("");
    }

    // The record's lines with the prefix ("" or "[i] "), by tag.
    Record Lines(const std::string& prefix) {
        Record record;
        std::istringstream in(ReadFile(record_));
        for (std::string line; std::getline(in, line);) {
            // Used by the two-thread case: with prefix "[1] ", the line "[1] call sendJEXParcel 0"
            // becomes tag "call" with text "sendJEXParcel 0", and the "[0] " lines are skipped.
            if (!line.starts_with(prefix)) continue;
            line = line.substr(prefix.size());
            const auto space = line.find(' ');
            // A line with no space gives its whole text as tag and an empty value; a repeated tag
            // keeps the last line's text.
            record[line.substr(0, space)] =
                space == std::string::npos ? "" : line.substr(space + 1);
        }
        return record;
    }

    // A route map that leads to a port nobody listens on.
    void RouteToClosedPort() {
        // Rewrites the setup's route map so "srv/snode/jex_sra" leads to a port nobody listens on;
        // a later connection attempt then fails.
        ASSERT_TRUE(tavro::testing::WriteRouteToClosedPort(
            setup_->Path() / "data" / "jex_route_map.dat", "srv/snode/jex_sra"));
    }

    // Each "getX=value" sets what that getter returns and "access=" sets the access number; the
    // success case expects "acc-5" to reach the server as "ACC-5" and the body's newline to yield
    // "It burns" and "still" as separate messages.
    static std::vector<std::string> Parcel(const std::string& contact) {
        return {"getSubject=Printer on fire",
                "getBody=It burns\nstill",
                "getOSType=Linux 6",
                "getEntityType=Blade",
                "getSoftwareVer=2.2.1",
                "getContactInfo=" + contact,
                "access=acc-5"};
    }

    ChildGuard guard_;
    TempDir dir_{"jexlink-jvm"};
    SraPeer peer_;
    std::unique_ptr<SraClientSetup> setup_;
    std::filesystem::path record_;
};

// The probe's count of calls per getter: each one called exactly once, whether or not the
// submission goes ahead.
constexpr const char* kAllGettersOnce =
    "getSubject=1 getBody=1 getOSType=1 getEntityType=1 getSoftwareVer=1 getContactInfo=1";

TEST_F(JexLinkJvm, EmptyContactGivesMinusOneAndOpensNoConnection) {
    // The peer is served here although no connection is expected, so that Accepted can show
    // afterwards that none arrived.
    ASSERT_TRUE(peer_.Serve(SraPeerRow(), 3s));
    const Record record = Probe(Parcel(""));
    peer_.Join();
    EXPECT_FALSE(peer_.Accepted());
    EXPECT_EQ(record.at("call"), "sendJEXParcel thrown");
    EXPECT_EQ(record.at("returnCode"), "-1");
    EXPECT_EQ(record.at("exception"), "no contact address");
    EXPECT_EQ(record.at("getters"), kAllGettersOnce);
    // Nothing reached the adapter: no history record.
    EXPECT_FALSE(std::filesystem::exists(setup_->HistoryLog()));
}

TEST_F(JexLinkJvm, SuccessReturnsZeroAndTheServerGetsTheRequest) {
    SraPeerRow row;
    row.number = "SR-777";
    ASSERT_TRUE(peer_.Serve(row));
    const Record record = Probe(Parcel("me@site"));
    ASSERT_TRUE(peer_.Join());
    EXPECT_EQ(record.at("call"), "sendJEXParcel 0");
    // The probe sets m_returnCode to 12345 before the call; a successful submission does not touch
    // it.
    EXPECT_EQ(record.at("returnCode"), "12345");  // left alone
    EXPECT_EQ(record.at("exception"), "none");
    EXPECT_EQ(record.at("getters"), kAllGettersOnce);

    const auto& seen = peer_.Record();
    JexNetMsg connect;
    // The raw bytes of the first message the peer received are decoded to check the connect fields
    // one by one.
    connect.Decode(seen.connect.data(), static_cast<int>(seen.connect.size()));
    ASSERT_FALSE(connect.Corrupt());
    EXPECT_EQ(connect.Type(), kSraConnect);
    EXPECT_STREQ(JexSraText(connect[kSraItemKind]).Text(), "0");
    EXPECT_EQ(connect[kSraItemVersion].GetLong(), 20);
    EXPECT_EQ(connect[kSraItemNumeric].GetLong(), 2);
    EXPECT_STREQ(JexSraText(connect[kSraItemSubject]).Text(), "Printer on fire");
    EXPECT_STREQ(JexSraText(connect[kSraItemAccessNumber]).Text(), "ACC-5");
    EXPECT_STREQ(JexSraText(connect[kSraItemContact]).Text(), "me@site");
    // Explicit lengths are needed because these literals hold zero bytes, where the const char*
    // constructor would stop early; each length is a five-byte head plus the text, e.g. 5 + 7 for
    // "Linux 6".
    const std::vector<std::string> expected = {
        std::string("D\x6f\x07\x00\x00Linux 6", 12),
        std::string("D\x68\x05\x00\x00"
                    "Blade",
                    10),
        std::string("D\x73\x05\x00\x00"
                    "2.2.1",
                    10),
        "d",
        "dIt burns",
        "dstill",
        "d",
        "Z",
    };
    EXPECT_EQ(seen.messages, expected);

    // One history record of the submission, with its tags.
    const std::string log = ReadFile(setup_->HistoryLog());
    EXPECT_NE(log.find("Metric"), std::string::npos) << log;
    EXPECT_NE(log.find("Client/New Sevice Request"), std::string::npos) << log;
    EXPECT_NE(log.find("Connecting JexSra Server"), std::string::npos) << log;
    EXPECT_NE(log.find("SUCCESSFUL"), std::string::npos) << log;
    // find and rfind agree only when "Record-Type" occurs once or not at all; with "SUCCESSFUL"
    // found above, this means exactly one record.
    EXPECT_EQ(log.find("Record-Type"), log.rfind("Record-Type")) << log;
}

TEST_F(JexLinkJvm, ClosedPortGivesSixWithTheFailureChain) {
    RouteToClosedPort();
    const Record record = Probe(Parcel("me@site"));
    EXPECT_EQ(record.at("call"), "sendJEXParcel thrown");
    EXPECT_EQ(record.at("returnCode"), "6");
    const std::string& text = record.at("exception");
    EXPECT_TRUE(text.starts_with("--- ")) << text;
    EXPECT_NE(text.find("JexSra::PROBSUBFAIL, Problem submission failed"), std::string::npos)
        << text;
    EXPECT_NE(text.find("JexSra::CONNECTFAIL, Connection to server failed"), std::string::npos)
        << text;
    // The failure is in the history log too.
    const std::string log = ReadFile(setup_->HistoryLog());
    EXPECT_NE(log.find("JexSra::PROBSUBFAIL"), std::string::npos) << log;
}

// A limit of 5 bytes is below the size of the texts, so the submission is refused before any data
// message is sent.
TEST_F(JexLinkJvm, SizeLimitBelowTheTextGivesEight) {
    SraPeerRow row;
    row.connect = SraPeerRow::Connect::kAccept;
    row.limit = 5;
    ASSERT_TRUE(peer_.Serve(row));
    const Record record = Probe(Parcel("me@site"));
    ASSERT_TRUE(peer_.Join());
    EXPECT_EQ(record.at("returnCode"), "8");
    EXPECT_NE(record.at("exception").find("exceeds the size limit of 5 bytes"), std::string::npos)
        << record.at("exception");
    // No data message reaches the server once the size check fails.
    EXPECT_TRUE(peer_.Record().messages.empty());
}

TEST_F(JexLinkJvm, FailureReplyGivesSixWithTheServersError) {
    SraPeerRow row;
    row.reply = SraPeerRow::Reply::kFailure;
    // The server replies with a failure code; the expectations below look for both the adapter's
    // REMOTEFAIL and the server's own error in the exception text.
    row.failureCode = JexSra::NODATAERR;
    ASSERT_TRUE(peer_.Serve(row));
    const Record record = Probe(Parcel("me@site"));
    ASSERT_TRUE(peer_.Join());
    EXPECT_EQ(record.at("returnCode"), "6");
    const std::string& text = record.at("exception");
    EXPECT_NE(text.find("JexSra::REMOTEFAIL"), std::string::npos) << text;
    EXPECT_NE(text.find("JexSra::NODATAERR, Mandatory data not given"), std::string::npos) << text;
}

// Whatever bytes the server's error holds, Java gets them all: UTF-8 as
// it stands, a four-byte character whole, any other byte as its Latin-1
// character.
TEST_F(JexLinkJvm, ServerTextReachesJavaWithEveryCharacter) {
    SraPeerRow row;
    row.reply = SraPeerRow::Reply::kFailure;
    row.failureCode = JexSra::INVALIDSRQID;
    row.failureArgument = "\xff\xc3(x\xc3\xa9\xf0\x9f\x98\x80";
    ASSERT_TRUE(peer_.Serve(row));
    const Record record = Probe(Parcel("me@site"));
    ASSERT_TRUE(peer_.Join());
    EXPECT_EQ(record.at("returnCode"), "6");
    EXPECT_NE(record.at("exception")
                  .find("Invalid service request number "
                        "\xc3\xbf\xc3\x83(x\xc3\xa9\xf0\x9f\x98\x80"),
              std::string::npos)
        << record.at("exception");
}

// Null references from Java are never used: a null text counts as empty.
TEST_F(JexLinkJvm, NullTextsAndMissingGettersNeitherCrashNorWarn) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        bool submits;
    } cases[] = {
        {"every getter null", {}, false},
        {"null parcel", {"parcel=null"}, false},
        {"null contact, rest set", {"getSubject=s", "getBody=b", "access=a"}, false},
        {"throwing contact getter", {"getContactInfo=!throw"}, false},
        {"only a contact, null access number", {"getContactInfo=c@d"}, true},
        {"throwing getters but the contact",
         {"getOSType=!throw", "getBody=!throw", "getContactInfo=c@d", "access=a"},
         true},
        {"parcel without the other getters", {"parcel=contactonly", "getContactInfo=c@d"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removed before each case so that lines left by the previous case's VM cannot satisfy
        // this case's expectations.
        std::filesystem::remove(record_);
        // Only the cases that submit get a served peer; for the others a Join would have nothing
        // to wait for.
        if (c.submits) {
            ASSERT_TRUE(peer_.Serve(SraPeerRow()));
        }
        const Record record = Probe(c.arguments);
        if (c.submits) {
            ASSERT_TRUE(peer_.Join());
            EXPECT_EQ(record.at("call"), "sendJEXParcel 0");
            EXPECT_EQ(record.at("exception"), "none");
            // The peer saw the exchange through to its end, not just the connect.
            EXPECT_TRUE(peer_.Record().ended);
            continue;
        }
        EXPECT_EQ(record.at("returnCode"), "-1");
        EXPECT_EQ(record.at("exception"), "no contact address");
    }
}

// A director class without m_returnCode and without the exception class:
// the status is returned, nothing is thrown, nothing is left pending.
TEST_F(JexLinkJvm, MissingFieldAndExceptionClassLeaveTheStatus) {
    // The bare probe writes its outcome to its own output rather than to the record file, so the
    // text is searched there.
    ChildResult result = RunClass(TAVRO_PARCEL_PROBE_BARE_JAR,
                                  "com.pelmar.vantrix.tavro.core.BareParcelProbe", {"null"});
    EXPECT_NE(result.output.find("result -1\nexception none\ndone"), std::string::npos)
        << result.output;
    // With the route pointing at a closed port, the same call now fails with 6, still without a
    // thrown exception or a pending one.
    RouteToClosedPort();
    result = RunClass(TAVRO_PARCEL_PROBE_BARE_JAR, "com.pelmar.vantrix.tavro.core.BareParcelProbe",
                      {"c@d"});
    EXPECT_NE(result.output.find("result 6\nexception none\ndone"), std::string::npos)
        << result.output;
}

// Two submissions at once both succeed; the server takes them one by one.
TEST_F(JexLinkJvm, TwoSubmissionsAtOnceBothSucceed) {
    // The peer serves one connection per Serve, so the test serves the first, joins it and only
    // then serves the second while the VM is still running.
    SraPeerRow first;
    first.number = "SR-A";
    ASSERT_TRUE(peer_.Serve(first));
    ChildResult result;
    // The VM runs on its own thread because this thread must drive the peer while both submissions
    // are in progress.
    std::thread vm([&] {
        std::vector<std::string> arguments = Parcel("me@site");
        arguments.push_back("threads=2");
        // Parcel gives seven arguments and "threads=2" makes the eighth, hence indices 0 to 7.
        result = RunChild(
            {TAVRO_JAVARUN, "-Xcheck:jni",
             std::string("-Djava.class.path=") + TAVRO_PARCEL_PROBE_JAR,
             std::string("-Djava.library.path=") + TAVRO_JEXLINKAPI_DIR,
             "com.pelmar.vantrix.tavro.core.ParcelProbe", arguments[0], arguments[1], arguments[2],
             arguments[3], arguments[4], arguments[5], arguments[6], arguments[7]},
            {}, kVmBoundMs);
    });
    const bool firstServed = peer_.Join();
    SraPeerRow second;
    second.number = "SR-B";
    const bool secondStarted = peer_.Serve(second);
    const bool secondServed = peer_.Join();
    vm.join();
    // The results are checked only after vm.join: a failing ASSERT returns from the test, and a
    // std::thread that is still joinable when destroyed ends the process.
    ASSERT_TRUE(firstServed && secondStarted && secondServed);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_EQ(result.output.find("in native method"), std::string::npos) << result.output;
    for (const char* prefix : {"[0] ", "[1] "}) {
        const Record record = Lines(prefix);
        EXPECT_EQ(record.at("call"), "sendJEXParcel 0") << prefix;
        EXPECT_EQ(record.at("exception"), "none") << prefix;
    }
    const std::string log = ReadFile(setup_->HistoryLog());
    // Different positions for the first and last "Record-Type" mean at least two records, one per
    // submission; none or one would make them equal.
    EXPECT_NE(log.find("Record-Type"), log.rfind("Record-Type")) << log;  // two records
}

}  // namespace
