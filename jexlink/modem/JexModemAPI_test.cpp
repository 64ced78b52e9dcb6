// Tests of the modem connection through the fake modem daemon, in one process:
// connect, data, failures and the far side's ending.
#include "jexlink/modem/ModemApiTestSupport.h"

#include <functional>

#include "testing/support/ProcessStatus.h"

namespace {

using namespace tavro::testing::modem_api;

TEST_F(ModemApiTest, ConnectAndListenMeetAndCarryDataBothWays) {
    // Link comes from the fixture and leaves client_ connected to the listener held in server_.
    // The connecting end then reports gender 1 and the listening end gender 2.
    Link();
    JexModemAPI& server = server_->Api();
    EXPECT_EQ(client_->Gender(), 1);
    EXPECT_EQ(server.Gender(), 2);
    EXPECT_NE(client_->SrcRef(), 0);
    // The references cross over: the client's source reference is the server's destination
    // reference, and the reverse.
    EXPECT_EQ(client_->SrcRef(), server.DstRef());
    EXPECT_EQ(client_->DstRef(), server.SrcRef());
    EXPECT_EQ(client_->Code(), 0);

    // The CR as the daemon saw it.
    const auto seen = daemon_.Seen();
    // Asserted rather than expected, so that the seen[0] reads below never index an empty vector.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].code, JexTp2Frame::kCR);
    // The calling TSAP is "l/", then the client's combox name, then the process id. Client and
    // server run in this one process, so getpid() matches.
    EXPECT_EQ(seen[0].callingTsap, std::string("l/") + client_->ApiCombox()->Name().Text() + "/" +
                                       std::to_string(getpid()));
    EXPECT_EQ(seen[0].userData, kAddress);

    // The server record is Online with both references.
    JexModemServDb db;
    // GetAttr reads only make sense after Find has located the "app" record, so a failed Find
    // stops the test here.
    ASSERT_EQ(db.Find("app"), 0);
    int32_t state = 0, src = 0, dst = 0;
    db.GetAttr(JexModemServDb::STATE, state);
    db.GetAttr(JexModemServDb::SRC_REF_ID, src);
    db.GetAttr(JexModemServDb::DST_REF_ID, dst);
    EXPECT_EQ(state, JexModemServDb::kOnline);
    EXPECT_EQ(src, client_->SrcRef());
    EXPECT_EQ(dst, client_->DstRef());

    // The addresses of the server's confirmation.
    JexString text;
    EXPECT_EQ(client_->GetAttr(JexModemAPI::kDna, text), 0);
    EXPECT_STREQ(text.Text(), kAddress);
    EXPECT_EQ(server.GetAttr(JexModemAPI::kSna, text), 0);
    EXPECT_STREQ(text.Text(), "M/pots.support/app");

    // Byte i holds i*7 cut to a char, so the data varies and includes zero bytes; for example,
    // i=37 gives 259, stored as 3. With the empty and one-byte messages it covers both size edges.
    std::string big(60 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    for (const std::string& data : {std::string(), std::string("x"), big}) {
        // The same out buffer is sent each way and in is reused, so each round checks a fresh
        // delivery of identical bytes.
        JexBuffer out(JexBufferBase(data.data(), static_cast<int>(data.size())));
        ASSERT_EQ(client_->PutMsg(out, 0), 0);
        JexBuffer in;
        // Wait mode 1 with 10 seconds bounds the wait, so a lost message fails the test instead of
        // hanging it.
        ASSERT_EQ(server.GetMsg(in, 1, 10), 0);
        EXPECT_EQ(Bytes(in), data);
        ASSERT_EQ(server.PutMsg(out, 0), 0);
        ASSERT_EQ(client_->GetMsg(in, 1, 10), 0);
        EXPECT_EQ(Bytes(in), data);
    }

    EXPECT_EQ(client_->Disconnect(), 0);
    // The count of DR frames below, exactly one, confirms that the repeated call sent nothing.
    EXPECT_EQ(client_->Disconnect(), 0);  // already confirmed: nothing sent
    JexBuffer last;
    // The client's disconnect reaches the server as TERMINATED on its next read.
    EXPECT_EQ(server.GetMsg(last, 1, 10), JexModem::TERMINATED);
    EXPECT_EQ(server.Disconnect(), 0);
    // Ending both sides must remove the "app" record from the servers file, while the daemon's
    // line1 entry stays in the lines file.
    server_->Reset();
    client_.reset();
    // The server's record is gone; only the daemon's line stays.
    EXPECT_EQ(ReadFile(files_.Servers()).find("app"), std::string::npos);
    EXPECT_NE(ReadFile(files_.Lines()).find("line1"), std::string::npos);
    int drs = 0;
    for (const auto& s : daemon_.Seen())
        if (s.code == JexTp2Frame::kDR) {
            ++drs;
            // A client's disconnect carries reason 128 with extended reason 1;
            // GetMsgSkipsWhatIsNotData checks extended reason 8 for the server's.
            EXPECT_EQ(s.reason, 128);
            EXPECT_EQ(s.extReason, 1);
        }
    EXPECT_EQ(drs, 1);
}

// Sending 256 messages forces the TPDU number past 255, so it must wrap back to 1, never to 0.
TEST_F(ModemApiTest, TpduNumbersRunFrom1To255AndRoundAgain) {
    // The flood shares the fake daemon's one box with the server's
    // heartbeats: on a busy machine it holds them back for more than three
    // intervals of 1 s, and the client rightly ends the link. Heartbeats
    // are not what this test is about.
    ASSERT_TRUE(
        tavro::testing::WriteDword(JexConfig::kGlobalParameters, "Modem.HeartbeatInterval", 60));
    // A failed Link stops the test here, before the loop dereferences client_.
    ASSERT_NO_FATAL_FAILURE(Link());
    JexBuffer data(JexBufferBase("d"));
    const auto start = Clock::now();
    // On a failed send, the message reports the elapsed time, the heartbeat counts of both ends
    // and the client's error text, to tell a broken link from a slow machine.
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(client_->PutMsg(data, 0), 0)
            << "message " << i << " after " << SecondsSince(start) << " s ("
            << server_->Api().HeartbeatCount() << " heartbeats sent, " << client_->HeartbeatCount()
            << " received): " << client_->FormattedText(1).Text();
    std::vector<int> numbers;
    // Seen returns every frame so far, so numbers is cleared on each poll to keep earlier frames
    // from being counted twice.
    const bool all = WaitFor([&] {
        numbers.clear();
        for (const auto& s : daemon_.Seen())
            if (s.messageType == 'D') numbers.push_back(s.tpduNr);
        return numbers.size() >= 256;
    });
    ASSERT_TRUE(all) << numbers.size() << " of 256 data frames reached the daemon";
    std::vector<int> expected;
    // The expected numbers run 1, 2, …, 255, then 1 again: i=254 gives 255 and i=255 gives 1.
    for (int i = 0; i < 256; ++i) expected.push_back(i % 255 + 1);
    EXPECT_EQ(numbers, expected);
}

// Silence for three intervals of the setting (1 s) breaks the link; the
// other heartbeat tests take a short interval.
TEST_F(ModemApiTest, HeartbeatsAreSentEveryIntervalAndEchoed) {
    // A 300 ms period while interval lives, so that three echoes arrive quickly.
    const tavro::testing::ScopedBound interval(JexModemAPI::SetHeartbeatMs, 300);
    // With these starting numbers, the expectations below show beat numbers wrapping from 100 to 1
    // and echo numbers wrapping from 200 to 101.
    JexModemAPI::SetHeartbeatNumbers(199, 99);
    Link();
    // The first three beats and echoes are read only after at least three echoes exist, so the
    // slices below stay in range.
    ASSERT_TRUE(WaitFor([&] { return daemon_.Echoes().size() >= 3; }));
    const auto beats = daemon_.Beats();
    const auto echoes = daemon_.Echoes();
    EXPECT_EQ(std::vector<int>(beats.begin(), beats.begin() + 3), (std::vector<int>{99, 100, 1}));
    EXPECT_EQ(std::vector<int>(echoes.begin(), echoes.begin() + 3),
              (std::vector<int>{199, 200, 101}));
    std::vector<std::string> items;
    for (const auto& s : daemon_.Seen())
        if (s.messageType == 'H' && !s.fromOriginator) items.push_back(s.item);
    ASSERT_GE(items.size(), 2u);
    EXPECT_EQ(items[0], std::string("\0\0\0\0", 4));
    EXPECT_EQ(items[1], std::string("\1\0\0\0", 4));
    EXPECT_GE(client_->HeartbeatCount(), 2);
    // Heartbeats never reach the queue.
    JexBuffer in;
    // A one-second wait with heartbeats still flowing must end in TIMEOUT, which shows that no
    // heartbeat was queued as data.
    EXPECT_EQ(client_->GetMsg(in, 1, 1), JexModem::TIMEOUT);
}

// One row of the failure tables of Connect: the daemon's script, the code
// and location label, and a progress line that must be on standard error.
struct ConnectCase {
    // Shown by SCOPED_TRACE, so that a failed row can be found.
    const char* name;
    std::vector<FakeModemCall> script;
    int code;
    // Compared with Arg(client, 0). It is empty for the DR rows, whose reason appears in the
    // progress text instead.
    const char* label;
    const char* progress;
    // Connect's seconds, read in turn (empty: the real clock). A case that
    // waits out a silent answer stops the clock, so that a slow machine
    // cannot use the stage's one second up before the wait begins.
    std::vector<long long> clock = {};
    // How many of the test's two lines the daemon offers; only the row where both lines answer
    // "full" needs 2.
    int lines = 1;
    // Rows that wait out silence set 1, which keeps each Connect under the 8-second bound checked
    // in the loop.
    int responseWait = 3;  // Modem.CRResponseWait
};

// Local, Remote and Server each put one step into the slot for the first, second or third answer
// of a scripted call. The other slots keep their defaults and the two trailing flags stay false.
FakeModemCall Local(FakeModemStep s) { return {s, {}, {}, false, false}; }
FakeModemCall Remote(FakeModemStep s) { return {{}, s, {}, false, false}; }
FakeModemCall Server(FakeModemStep s) { return {{}, {}, s, false, false}; }
// A step that answers with a CC carrying the given TSAP text, so the check of who answered fails.
FakeModemStep Tsap(const char* tsap) { return {Kind::kWrongTsap, 0, 0, 0, tsap, {}}; }
// A step that answers with these three fixed bytes instead of a well-formed frame.
FakeModemStep Corrupt() { return {Kind::kCorrupt, 0, 0, 0, {}, std::string("\x05\xE0\x00", 3)}; }

TEST_F(ModemApiTest, EachFailureOfConnectGivesItsCodeAndLabel) {
    // The clock rows feed Connect fixed seconds. The readings 100 then 103 use up the default
    // 3-second response wait before the second answer, which gives "Out of time for 2nd CC". The
    // readings 100, 101, 101, 103 do the same after the second CC.
    const ConnectCase cases[] = {
        {"two lines full, then none",
         {Local(FakeModemStep::Dr(1, 2)), Local(FakeModemStep::Dr(1, 2))},
         JexModem::NO_LINE_AVAIL,
         "No qualified modem line",
         "  Daemon can't take us now, skipping...\n",
         {},
         2},
        {"first answer silent",
         {Local(FakeModemStep::Of(Kind::kSilence))},
         JexModem::NO_LINE_AVAIL,
         "No qualified modem line",
         "  Timeout waiting for response!\n",
         {},
         1,
         1},
        {"first answer too large",
         {Local(FakeModemStep::Of(Kind::kOversize))},
         JexModem::CORRUPT_DATA_FRAME,
         "Corrupted frame",
         "  Local response corrupt!\n"},
        {"first answer corrupt",
         {Local(Corrupt())},
         JexModem::CORRUPT_DATA_FRAME,
         "Corrupted frame",
         "  Local response corrupt!\n"},
        {"first DR not a skip",
         {Local(FakeModemStep::Dr(136, 0x42))},
         JexModem::CALL_ERROR,
         "Call timeout or failure",
         "  Error with this daemon!\n"},
        {"first CC from \"local daemon\"",
         {Local(Tsap("local daemon"))},
         JexModem::PROTOCOL_ERROR,
         "CC not from local daemon",
         "  Protocol absence in response!\n"},
        {"first answer a DC",
         {Local(FakeModemStep::Of(Kind::kOtherFrame))},
         JexModem::PROTOCOL_ERROR,
         "Only CC or DR is expected (1)",
         "  Protocol error in response!\n"},
        {"no time after the first CC",
         {},
         JexModem::TIMEOUT,
         "Out of time for 2nd CC",
         "  Timeout waiting for 2nd response!\n",
         {100, 103}},
        {"second answer silent",
         {Remote(FakeModemStep::Of(Kind::kSilence))},
         JexModem::TIMEOUT,
         "Read 2nd CC timeout",
         "  Read timeout waiting for 2nd response!\n",
         {100},
         1,
         1},
        {"second answer too large",
         {Remote(FakeModemStep::Of(Kind::kOversize))},
         JexModem::CORRUPT_DATA_FRAME,
         "Corrupted frame",
         "  Corrupt 2nd response!\n"},
        {"second answer corrupt",
         {Remote(Corrupt())},
         JexModem::CORRUPT_DATA_FRAME,
         "Corrupted frame",
         "  Corrupt 2nd response!\n"},
        {"second DR",
         {Remote(FakeModemStep::Dr(2, 4))},
         JexModem::SERVER_NOT_CONNECTED,
         "",
         "  Failed accessing remote daemon with {2,0x4}\n"
         "    [JexModem::SERVER_NOT_CONNECTED, Remote daemon can't run/connect to server]\n"},
        {"second CC not from the remote daemon",
         {Remote(Tsap("Local Daemon"))},
         JexModem::PROTOCOL_ERROR,
         "CC not from Remote Daemon",
         "  Content error in remote daemon response!\n"},
        {"second answer a DC",
         {Remote(FakeModemStep::Of(Kind::kOtherFrame))},
         JexModem::PROTOCOL_ERROR,
         "Only CC or DR is expected (2)",
         "  Protocol error in remote daemon response!\n"},
        {"no time after the second CC",
         {},
         JexModem::TIMEOUT,
         "Run out time for 3rd CC",
         "  No time left for server response!\n",
         {100, 101, 101, 103}},
        {"third answer silent",
         {Server(FakeModemStep::Of(Kind::kSilence))},
         JexModem::TIMEOUT,
         "Wait for 3rd CC timeout",
         "  Timeout waiting for server response!\n",
         {100},
         1,
         1},
        {"third answer too large",
         {Server(FakeModemStep::Of(Kind::kOversize))},
         JexModem::CORRUPT_DATA_FRAME,
         "3rd CC",
         "  Corrupt server response frame!\n"},
        {"third answer corrupt",
         {Server(Corrupt())},
         JexModem::CORRUPT_DATA_FRAME,
         "3rd CC",
         "  Corrupt server response frame!\n"},
        {"third DR",
         {Server(FakeModemStep::Dr(3, 8))},
         JexModem::SERVER_NOT_RIGHT,
         "",
         "  Failed accessing remote server with {3,0x8}\n"
         "    [JexModem::SERVER_NOT_RIGHT, Connecting to a wrong server]\n"},
        {"third answer a DC",
         {Server(FakeModemStep::Of(Kind::kOtherFrame))},
         JexModem::PROTOCOL_ERROR,
         "Only CC or DR is expected (3)",
         "  Protocol error on server response!\n"},
    };
    // Both lines run at 9600; each row takes only its first c.lines of them.
    std::vector<FakeModemDaemon::Line> lines = {{"line1", "pots", "", 9600},
                                                {"line2", "pots", "", 9600}};
    for (const ConnectCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh daemon for each row, so that one row's script and seen frames never reach the
        // next.
        FakeModemDaemon daemon(
            std::vector<FakeModemDaemon::Line>(lines.begin(), lines.begin() + c.lines));
        daemon.Script(c.script);
        ASSERT_TRUE(daemon.Start());
        // Written for every row, so a row that sets a 1-second wait does not pass it on to the
        // next.
        ASSERT_TRUE(tavro::testing::WriteDword(JexConfig::kGlobalParameters, "Modem.CRResponseWait",
                                               c.responseWait));
        JexModemAPI client;
        // The scripted clock exists only for rows that have readings, and it ends with the loop
        // iteration; other rows use the real clock.
        std::unique_ptr<ScriptedClock> clock;
        if (!c.clock.empty()) clock = std::make_unique<ScriptedClock>(c.clock);
        const auto start = Clock::now();
        ::testing::internal::CaptureStderr();
        const int code = client.Connect(kAddress, 0);
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Even the rows that wait out silence must finish well inside this bound.
        EXPECT_LT(SecondsSince(start), 8.0);
        EXPECT_EQ(code, c.code) << err;
        EXPECT_EQ(client.Code(), c.code);
        EXPECT_EQ(Arg(client, 0), c.label);
        EXPECT_NE(err.find(c.progress), std::string::npos) << err;
        // A failed Connect leaves the object with gender 0, neither client nor server.
        EXPECT_EQ(client.Gender(), 0);
        daemon.Stop();
    }
}

TEST_F(ModemApiTest, SkippedLinesAreReportedOnStandardError) {
    std::vector<FakeModemDaemon::Line> lines = {{"line1", "pots", "", 9600},
                                                {"line2", "pots", "", 9600}};
    FakeModemDaemon daemon(lines);
    daemon.Script({Local(FakeModemStep::Dr(1, 2)), Local(FakeModemStep::Dr(1, 2))});
    ASSERT_TRUE(daemon.Start());
    JexModemAPI client;
    ::testing::internal::CaptureStderr();
    // Both lines answer with DR(1, 2), which is a skip, so no line is left.
    EXPECT_EQ(client.Connect(kAddress, 0), JexModem::NO_LINE_AVAIL);
    // Each line tried prints an "Attached" line followed by its skip line, in line order, and
    // nothing else.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Attached to line line1 for connection to M/pots.support/app\n"
              "  Daemon can't take us now, skipping...\n"
              "Attached to line line2 for connection to M/pots.support/app\n"
              "  Daemon can't take us now, skipping...\n");
    // One call for each line, showing that the second line was tried after the first was skipped.
    EXPECT_EQ(daemon.Calls(), 2);
}

TEST_F(ModemApiTest, ProgressOfASuccessfulConnectByteForByte) {
    ASSERT_TRUE(daemon_.Start());
    Listener server;
    ASSERT_TRUE(server.Registered(files_));
    // The trace switch is taken from the environment when ReadSwitches runs, so it is set first.
    setenv("JEXMODEMAPI_TRACE", "r", 1);
    JexModemAPI::ReadSwitches();
    JexModemAPI client;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(client.Connect(kAddress, 0), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Unset and read again right after the capture, so later tests do not inherit the trace
    // output.
    unsetenv("JEXMODEMAPI_TRACE");
    JexModemAPI::ReadSwitches();
    // rfind from position 0 returns 0 only when the text starts with the "Attached" line.
    EXPECT_EQ(err.rfind("Attached to line line1 for connection to M/pots.support/app\n", 0), 0u)
        << err;
    // The three trace markers and the three progress lines must each appear once per stage of the
    // CR/CC exchange.
    for (const char* marker :
         {"\xABr\xBB Connect(): read 1st CC frame\n", "\xABr\xBB Connect(): read 2nd CC frame\n",
          "\xABr\xBB Connect(): read 3rd CC frame\n",
          "  Local modem line responding, waiting for remote connection\n",
          "  Remote side responding, waiting for remote server\n", "  Remote server responding\n"})
        EXPECT_NE(err.find(marker), std::string::npos) << marker;
    EXPECT_EQ(server.Result(), 0);
}

TEST_F(ModemApiTest, TheRequestedSpeedGoesIntoTheThroughputParameter) {
    ASSERT_TRUE(daemon_.Start());
    JexModemAPI client;
    // The result is ignored: "nobody" has no server, so only the speed parameter in the first CR
    // the daemon saw matters here.
    client.Connect("M/pots.support/nobody", 9600);
    const auto seen = daemon_.Seen();
    ASSERT_FALSE(seen.empty());
    // The extra parameter of the CR is compared byte for byte with the expected encoding of the
    // 9600 request.
    EXPECT_EQ(seen[0].extraParameter,
              std::string("\x00\x25\x80\x00\x25\x80\x00\x25\x80\x00\x25\x80", 12));
    // A faster line than any there is: none qualifies.
    JexModemAPI fast;
    // Both lines run at 9600, so a request for 19200 qualifies none of them.
    EXPECT_EQ(fast.Connect(kAddress, 19200), JexModem::NO_LINE_AVAIL);
}

TEST_F(ModemApiTest, ALineWhoseDaemonBoxIsNotAPlainNameIsSkipped) {
    // "bad.box" has a dot, so line1 is passed over without a word on standard error and line2
    // carries the call.
    std::vector<FakeModemDaemon::Line> lines = {{"line1", "pots", "bad.box", 9600},
                                                {"line2", "pots", "", 9600}};
    FakeModemDaemon daemon(lines);
    ASSERT_TRUE(daemon.Start());
    Listener server;
    ASSERT_TRUE(server.Registered(files_));
    JexModemAPI client;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(client.Connect(kAddress, 0), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("line1"), std::string::npos) << err;
    EXPECT_NE(err.find("Attached to line line2"), std::string::npos) << err;
    EXPECT_EQ(server.Result(), 0);
}

TEST_F(ModemApiTest, GetMsgSkipsWhatIsNotData) {
    Link();
    // Writing straight into the client's combox puts frames in front of GetMsg without going
    // through the daemon.
    JexIpc into(client_->ApiCombox()->Name().Text());
    // Builds a DT frame addressed to the client's source reference with TPDU number 1 around the
    // given user data.
    auto dt = [&](const JexBuffer& userData) {
        JexTp2Frame frame;
        frame.SetFrameCode(JexTp2Frame::kDT);
        frame.SetAttr(JexTp2Frame::DST_REF, client_->SrcRef());
        frame.SetAttr(JexTp2Frame::TPDU_NR, 1);
        frame.UserData() = userData;
        return frame.Encode();
    };
    JexNetMsg other('A');
    other[1] = JexBuffer(JexBufferBase("x"));
    JexNetMsg data('D');
    data['D'] = JexBuffer(JexBufferBase("the data"));
    JexTp2Frame cc;
    cc.SetFrameCode(JexTp2Frame::kCC);
    cc.SetAttr(JexTp2Frame::DST_REF, 1);
    cc.SetAttr(JexTp2Frame::SRC_REF, 1);
    cc.SetAttr(JexTp2Frame::CLASS, 2);
    cc.SetAttr(JexTp2Frame::OPTIONS, 1);
    // Six messages go in before the real data: a message that does not decode, a DT with no user
    // data, a DT with six raw bytes, a DT holding a message of type 'A', and a CC.
    ASSERT_EQ(into.PutMsg(JexBuffer(JexBufferBase("\x02\xF0", 2)), 0), 0);  // undecodable
    ASSERT_EQ(into.PutMsg(dt(JexBuffer()), 0), 0);                          // no user data
    ASSERT_EQ(into.PutMsg(dt(JexBuffer(JexBufferBase("\x41\x01\x09\x00\x00x", 6))), 0), 0);
    ASSERT_EQ(into.PutMsg(dt(other.Encode()), 0), 0);
    ASSERT_EQ(into.PutMsg(cc.Encode(), 0), 0);
    ASSERT_EQ(into.PutMsg(dt(data.Encode()), 0), 0);
    // GetMsg must pass over all five and return only "the data". Three of the five count as bad
    // frames; the other two are skipped without being counted.
    JexBuffer in;
    ASSERT_EQ(client_->GetMsg(in, 1, 10), 0);
    EXPECT_EQ(Bytes(in), "the data");
    EXPECT_EQ(client_->BadFrameCount(), 3);
    // The server's disconnect carries extended reason 8.
    EXPECT_EQ(server_->Api().Disconnect(), 0);
    // The server's disconnect ends the client's next read with TERMINATED.
    EXPECT_EQ(client_->GetMsg(in, 1, 10), JexModem::TERMINATED);
    bool serverDr = false;
    // The DR not from the originator is the server's. It must carry reason 128 and extended reason
    // 8.
    for (const auto& s : daemon_.Seen())
        if (s.code == JexTp2Frame::kDR && !s.fromOriginator) {
            serverDr = true;
            EXPECT_EQ(s.reason, 128);
            EXPECT_EQ(s.extReason, 8);
        }
    EXPECT_TRUE(serverDr);
}

TEST_F(ModemApiTest, AnOversizedMessageCountsAsOneBadFrameAndTheLinkStays) {
    Link();
    // Trace switch "t" turns on the listener's line checked below, which reports the running count
    // of bad frames.
    setenv("JEXMODEMAPI_TRACE", "t", 1);
    JexModemAPI::ReadSwitches();
    ::testing::internal::CaptureStderr();
    // The oversized message goes straight to the client's combox, ahead of the server's "after".
    SendOversize(client_->ApiCombox()->Name().Text());
    JexBuffer data(JexBufferBase("after"));
    ASSERT_EQ(server_->Api().PutMsg(data, 0), 0);
    JexBuffer in;
    // The read skips the oversized message and returns the next one, so one bad frame does not end
    // the link.
    EXPECT_EQ(client_->GetMsg(in, 1, 10), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Bytes(in), "after");
    EXPECT_EQ(client_->BadFrameCount(), 1);
    EXPECT_NE(err.find("commbox_listener_task: read a bad frame, count=1\n"), std::string::npos)
        << err;
    // The client can still send and disconnect normally after the bad frame.
    EXPECT_EQ(client_->PutMsg(data, 0), 0);
    EXPECT_EQ(client_->Disconnect(), 0);
}

TEST_F(ModemApiTest, AClosedDaemonBoxFailsTheSends) {
    // No heartbeat whose echo would fail first.
    ASSERT_TRUE(
        tavro::testing::WriteDword(JexConfig::kGlobalParameters, "Modem.HeartbeatInterval", 60));
    Link();
    // The box path is taken before closing, so the wait below can watch for it to disappear.
    const auto box = platform::StateSubdir("commbox") / daemon_.BoxName();
    daemon_.CloseBox();
    // Waiting until the box file is gone makes sure that the next send meets a closed box.
    ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(box); }));
    JexBuffer data(JexBufferBase("lost"));
    EXPECT_EQ(client_->PutMsg(data, 0), JexModem::IPC_WRITE_ERROR);
    // ExpectError checks the code and the location label; the last argument only names the check
    // in failure output.
    ExpectError(*client_, Error(JexModem::IPC_WRITE_ERROR, "PutMsg()"), "put");
    ASSERT_NE(client_->Cause(), nullptr);
    // The cause chain keeps the IPC layer's own code, SHUT, under the modem error.
    EXPECT_EQ(client_->Cause()->Code(), JexIpc::SHUT);
    // Disconnect fails the same way, since its DR cannot be sent either.
    EXPECT_EQ(client_->Disconnect(), JexModem::IPC_WRITE_ERROR);
    ExpectError(*client_, Error(JexModem::IPC_WRITE_ERROR, "Disconnect()"), "disconnect");
}

TEST_F(ModemApiTest, NoServerGivesServerNotDefined) {
    ASSERT_TRUE(daemon_.Start());
    JexModemAPI client;
    EXPECT_EQ(client.Connect("M/pots.support/nobody", 0), JexModem::SERVER_NOT_DEFINED);
}

TEST_F(ModemApiTest, ConnectRefusesBadCallsBeforeTouchingALine) {
    JexModemAPI client;
    // A null address is refused before anything else, with its own label.
    EXPECT_EQ(client.Connect(nullptr, 0), JexModem::MISSING_PARAMETER);
    ExpectError(client, Error(JexModem::MISSING_PARAMETER, "Dialed network address"), "null");
    // An address of another type, or an empty one, is a BAD_NET_ADDR. The lines file not existing
    // shows that no line was looked up.
    EXPECT_EQ(client.Connect("t/host/app", 0), JexModem::BAD_NET_ADDR);
    ExpectError(client, Error(JexModem::BAD_NET_ADDR, "invalid DNA"), "t");
    EXPECT_EQ(client.Connect("", 0), JexModem::BAD_NET_ADDR);
    EXPECT_FALSE(std::filesystem::exists(files_.Lines()));
    JexBuffer b;
    // Sending or receiving before any connection gives NO_CONNECTION.
    EXPECT_EQ(client.PutMsg(b, 0), JexModem::NO_CONNECTION);
    ExpectError(client, Error(JexModem::NO_CONNECTION, "Connection not built yet"), "put");
    EXPECT_EQ(client.GetMsg(b, 1, 1), JexModem::NO_CONNECTION);
    // An unconnected object that already failed keeps its failure.
    EXPECT_EQ(client.Disconnect(), 0);
    EXPECT_EQ(client.Code(), JexModem::NO_CONNECTION);
    JexModemAPI fresh;
    // An object that has never failed has no connection to end, so its Disconnect itself reports
    // NO_CONNECTION.
    EXPECT_EQ(fresh.Disconnect(), JexModem::NO_CONNECTION);
}

TEST_F(ModemApiTest, ASecondConnectOrListenIsDoubleInit) {
    Link();
    // A second Connect on a connected object is refused, and so is Listen on either end.
    EXPECT_EQ(client_->Connect(kAddress, 0), JexModem::DOUBLE_INIT);
    ExpectError(*client_, Error(JexModem::DOUBLE_INIT, "Double init"), "connect");
    EXPECT_EQ(client_->Listen("app"), JexModem::DOUBLE_INIT);
    EXPECT_EQ(server_->Api().Listen("app"), JexModem::DOUBLE_INIT);
    // The refused calls leave the client's gender as it was.
    EXPECT_EQ(client_->Gender(), 1);
}

// A disconnect request from the far side ends the connection.
TEST_F(ModemApiTest, AFarDisconnectEndsTheConnection) {
    // ext is the extended reason of the far DR, code is what the reads and sends then return, and
    // cause is the code on the error's cause.
    struct Case {
        int ext;
        int code;
        int cause;
    };
    // Extended reason 1 maps to a client disconnect and 8 to a server disconnect, both TERMINATED;
    // 2 maps to a daemon disconnect, which is a LINK_ABORT.
    for (const Case c : {Case{1, JexModem::TERMINATED, JexModem::CLIENT_DISCONNECT},
                         Case{8, JexModem::TERMINATED, JexModem::SERVER_DISCONNECT},
                         Case{2, JexModem::LINK_ABORT, JexModem::DAEMON_DISCONNECT}}) {
        SCOPED_TRACE(c.ext);
        FakeModemDaemon daemon;
        daemon.KeepFrames();
        ASSERT_TRUE(daemon.Start());
        Listener server;
        ASSERT_TRUE(server.Registered(files_));
        JexModemAPI client;
        ASSERT_EQ(client.Connect(kAddress, 0), 0);
        ASSERT_EQ(server.Result(), 0);
        // The daemon sends a DR with reason 128 as if from the originator's side, that is, toward
        // the client.
        ASSERT_TRUE(daemon.SendDr(FakeModemDaemon::End::kOriginator, 128, c.ext));
        JexBuffer in;
        EXPECT_EQ(client.GetMsg(in, 1, 10), c.code);
        ExpectError(client, Error(c.code, "DR received"), "GetMsg");
        ASSERT_NE(client.Cause(), nullptr);
        EXPECT_EQ(client.Cause()->Code(), c.cause);  // the mapped reason
        // After the DR, sends fail with the same code that the read gave.
        EXPECT_EQ(client.PutMsg(in, 0), c.code);
        EXPECT_EQ(client.Disconnect(), 0);  // the DR was already received
        // The client answers the far DR with a DC. It is awaited first because it may reach the
        // daemon after GetMsg returns.
        ASSERT_TRUE(WaitFor([&] {
            for (const auto& s : daemon.Seen())
                if (s.code == JexTp2Frame::kDC) return true;
            return false;
        }));
        for (const auto& s : daemon.Seen())
            if (s.code == JexTp2Frame::kDC) {
                // The DC must name this connection's references, so the daemon can match it to the
                // call.
                EXPECT_EQ(s.srcRef, client.SrcRef());
                EXPECT_EQ(s.dstRef, client.DstRef());
            }
        daemon.Stop();
    }
}

TEST_F(ModemApiTest, AnUnansweredDisconnectTimesOut) {
    FakeModemCall call;
    // The daemon never answers this call's disconnect, so the client's wait for the DC has to end
    // by itself.
    call.ignoreDisconnect = true;
    Link({call});
    const auto start = Clock::now();
    EXPECT_EQ(client_->Disconnect(), JexModem::TIMEOUT);
    // The wait lasts at least 1.5 s but ends well under 6 s.
    EXPECT_GE(SecondsSince(start), 1.5);
    EXPECT_LT(SecondsSince(start), 6.0);
    ExpectError(*client_, Error(JexModem::TIMEOUT, "Wait for DC"), "disconnect");
}

// A far side that sends faster than the application reads: the connection
// ends with an overrun once the receive queue is full, the far side is told
// why and stops, and the memory held stays bounded.
TEST_F(ModemApiTest, AFarSideThatOutrunsTheReaderEndsTheConnection) {
    struct Case {
        const char* name;
        int frameBytes;
        // Guards the loop if the overrun never comes.
        long long limitBytes;  // the flood's own bound
        bool serverReads;      // the answering end is the one that does not read
    };
    const Case cases[] = {
        {"large frames", 60 * 1024, 400LL << 20, false},
        {"small frames", 1000, 400LL << 20, false},
        {"small frames to the server", 1000, 400LL << 20, true},
    };
    // A receiver that yields its processor every few frames fills the queue
    // with small frames slowly on a busy machine: this one keeps on reading.
    ASSERT_TRUE(
        tavro::testing::WriteDword(JexConfig::kGlobalParameters, "Modem.ReceiverYield", 100000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModemDaemon daemon;
        daemon.KeepFrames();
        ASSERT_TRUE(daemon.Start());
        Listener server;
        ASSERT_TRUE(server.Registered(files_));
        JexModemAPI client;
        ASSERT_EQ(client.Connect(kAddress, 0), 0);
        ASSERT_EQ(server.Result(), 0);
        // The non-reading end is the reader that gets the overrun; the other end floods.
        JexModemAPI& reader = c.serverReads ? server.Api() : client;
        JexModemAPI& flooder = c.serverReads ? client : server.Api();

        // Resets the peak resident size so that VmHWM below measures this row only. When it cannot
        // be reset, the memory check is skipped.
        const bool measured = tavro::testing::ResetPeakResident();
        const long before = tavro::testing::StatusField("VmRSS:");
        const auto start = Clock::now();
        JexBuffer frame;
        frame.SetLength(c.frameBytes);
        std::memset(frame.Data(), 'f', static_cast<size_t>(c.frameBytes));
        long long sent = 0;
        int put = 0;
        // Flooding stops at the byte limit, after 60 seconds, or at the first failed send; put
        // keeps that failure's code.
        while (sent < c.limitBytes && SecondsSince(start) < 60 &&
               (put = flooder.PutMsg(frame, 0)) == 0)
            sent += c.frameBytes;
        // The far side was stopped, and knows why.
        EXPECT_LT(sent, c.limitBytes);
        // The flooder is stopped with LINK_ABORT, and its cause says the far side reported a
        // protocol error.
        EXPECT_EQ(put, JexModem::LINK_ABORT);
        ASSERT_NE(flooder.Cause(), nullptr);
        EXPECT_EQ(flooder.Cause()->Code(), JexModem::PROTOCOL_ERROR);

        // What was queued is still delivered, then the overrun is reported.
        JexBuffer in;
        long long read = 0;
        int got = 0;
        while ((got = reader.GetMsg(in, 1, 10)) == 0) read += in.Length();
        const long peak = tavro::testing::StatusField("VmHWM:");
        EXPECT_LT(SecondsSince(start), 60.0);
        EXPECT_EQ(got, JexModem::DATA_OVERRUN);
        EXPECT_GT(read, 0);
        // The bytes delivered cannot exceed what the queue may hold.
        EXPECT_LE(read, JexModemAPI::kMaxQueuedBytes);
        std::vector<std::string> texts;
        // Walks the reader's cause chain, which must hold the overrun and one cause explaining it.
        for (JexException* e = &reader; e; e = e->Cause())
            texts.push_back(e->FormattedText(0).Text());
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[0], "Data overrun on modem line");
        EXPECT_EQ(texts[1], "The far side sent more than the receive queue holds (" +
                                std::to_string(JexModemAPI::kMaxQueuedBytes) +
                                " bytes) while the application did not read");
        // Once overrun, the reader's later sends and its disconnect report the same code.
        EXPECT_EQ(reader.PutMsg(in, 0), JexModem::DATA_OVERRUN);
        EXPECT_EQ(reader.Disconnect(), JexModem::DATA_OVERRUN);
        bool told = false;
        for (const auto& s : daemon.Seen())
            if (s.code == JexTp2Frame::kDR && s.fromOriginator != c.serverReads) {
                told = true;
                EXPECT_EQ(s.reason, 133);
                // A protocol error, reported by the client or the server.
                EXPECT_EQ(s.extReason, c.serverReads ? 0x28 : 0x21);
            }
        EXPECT_TRUE(told);
#if !defined(TAVRO_SANITIZE_ADDRESS) && !defined(TAVRO_SANITIZE_THREAD)
        if (measured) {
            // VmRSS and VmHWM are in kB, so the peak may rise less than 100 MiB above the resident
            // size before the flood.
            EXPECT_LT(peak - before, 100 * 1024) << "KiB above " << before;
        }
#else
        (void)measured;
        (void)peak;
        (void)before;
#endif
        daemon.Stop();
    }
}

// Frames that keep coming do not stretch a timed wait: a timed GetMsg and
// the wait for the disconnect's confirmation end at one deadline each.
TEST_F(ModemApiTest, FramesThatKeepComingDoNotStretchATimedWait) {
    FakeModemCall call;
    call.ignoreDisconnect = true;
    // The disconnect is never answered, so the second case waits out its full deadline.
    Link({call});
    // Frames that neither wait takes (a message of another type than data),
    // one every 100 ms, for longer than either wait.
    std::atomic<bool> stop{false};
    // The peer thread sends a DT holding a type-'A' message every 100 ms for at most 20 s, or
    // until stop is set.
    std::thread peer([&] {
        JexIpc into(client_->ApiCombox()->Name().Text());
        JexNetMsg other('A');
        other[1] = JexBuffer(JexBufferBase("x"));
        JexTp2Frame frame;
        frame.SetFrameCode(JexTp2Frame::kDT);
        frame.SetAttr(JexTp2Frame::DST_REF, client_->SrcRef());
        frame.SetAttr(JexTp2Frame::TPDU_NR, 1);
        frame.UserData() = other.Encode();
        const JexBuffer wire = frame.Encode();
        const auto start = Clock::now();
        while (!stop && SecondsSince(start) < 20) {
            into.PutMsg(wire, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    struct Case {
        const char* name;
        std::function<int()> wait;
        Error error;
    };
    JexBuffer in;
    // Both waits share the same bounds below, whatever frames arrive during them.
    const Case cases[] = {
        {"timed GetMsg", [&] { return client_->GetMsg(in, 1, 2); }, Error(JexModem::TIMEOUT, "")},
        {"disconnect", [&] { return client_->Disconnect(); },
         Error(JexModem::TIMEOUT, "Wait for DC")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        EXPECT_EQ(c.wait(), JexModem::TIMEOUT);
        // The two-second GetMsg and the DC wait each end within 1.5 to 6 seconds despite the
        // steady frames.
        EXPECT_GE(SecondsSince(start), 1.5);
        EXPECT_LT(SecondsSince(start), 6.0);
        ExpectError(*client_, c.error, c.name);
    }
    // The thread is stopped and joined before the test ends, since it writes to the client's
    // combox.
    stop = true;
    peer.join();
}

TEST_F(ModemApiTest, AnIdleTimedGetMsgTimesOut) {
    Link();
    JexBuffer in;
    const auto start = Clock::now();
    EXPECT_EQ(client_->GetMsg(in, 1, 2), JexModem::TIMEOUT);
    // A 2-second timed read ends after at least 1.8 s, so it does not give up early.
    EXPECT_GE(SecondsSince(start), 1.8);
    EXPECT_LT(SecondsSince(start), 5.0);
    ExpectError(*client_, Error(JexModem::TIMEOUT, ""), "get");
    // A later success leaves the code at 0.
    JexBuffer data(JexBufferBase("x"));
    ASSERT_EQ(server_->Api().PutMsg(data, 0), 0);
    EXPECT_EQ(client_->GetMsg(in, 1, 10), 0);
    // A successful read sets the code back to 0, clearing the earlier timeout.
    EXPECT_EQ(client_->Code(), 0);
}

TEST_F(ModemApiTest, SilenceForThreeIntervalsBreaksTheLink) {
    FakeModemCall call;
    // The daemon drops this call's heartbeats, so neither end hears the other.
    call.dropHeartbeats = true;
    Link({call});
    JexBuffer in;
    const auto start = Clock::now();
    // Wait mode 0 waits without a deadline; here only the missed heartbeats end it, on both ends,
    // within 12 s.
    EXPECT_EQ(client_->GetMsg(in, 0, 0), JexModem::LINK_FAILURE);
    ExpectError(*client_, Error(JexModem::LINK_FAILURE, "Heartbeat stopped"), "client");
    EXPECT_EQ(server_->Api().GetMsg(in, 0, 0), JexModem::LINK_FAILURE);
    EXPECT_LT(SecondsSince(start), 12.0);
}

TEST_F(ModemApiTest, TheTestSwitchesStopEchoesOrHeartbeats) {
    struct Case {
        const char* value;
        const char* warning;
        bool clientBreaks;  // else the server's side breaks
    };
    for (const Case c :
         {Case{"e", "!!! Warning: API Test Mode:  Heartbeat Echo Disabled\n", false},
          Case{"g", "!!! Warning: API Test Mode:  Heartbeat Generation Disabled\n", true}}) {
        SCOPED_TRACE(c.value);
        // A 300 ms period, so missing heartbeats or echoes break the link quickly.
        const tavro::testing::ScopedBound interval(JexModemAPI::SetHeartbeatMs, 300);
        // "e" stops the echoes, so the server's end breaks; "g" stops generating heartbeats, so
        // the client's end breaks.
        setenv("JEXMODEMAPI_TEST", c.value, 1);
        JexModemAPI::ReadSwitches();
        FakeModemDaemon daemon;
        ASSERT_TRUE(daemon.Start());
        ::testing::internal::CaptureStderr();
        {
            // Server and client are destroyed at the end of this block, before the capture ends,
            // so everything they print is captured.
            Listener server;
            ASSERT_TRUE(server.Registered(files_));
            JexModemAPI client;
            ASSERT_EQ(client.Connect(kAddress, 0), 0);
            ASSERT_EQ(server.Result(), 0);
            JexBuffer in;
            JexModemAPI& broken = c.clientBreaks ? client : server.Api();
            EXPECT_EQ(broken.GetMsg(in, 0, 0), JexModem::LINK_FAILURE);
            if (!c.clientBreaks) {
                // With echoes stopped, the client still received heartbeats; only the server end
                // saw silence.
                EXPECT_GE(client.HeartbeatCount(), 2);
            }
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.warning), std::string::npos) << err;
        daemon.Stop();
    }
}

TEST_F(ModemApiTest, ThroughTheEndpointASkippedLineLeavesNoCode) {
    std::vector<FakeModemDaemon::Line> lines = {{"line1", "pots", "", 9600},
                                                {"line2", "pots", "", 9600}};
    FakeModemDaemon daemon(lines);
    // Only the first call is scripted with a DR skip; the second line connects normally.
    daemon.Script({Local(FakeModemStep::Dr(1, 2))});
    ASSERT_TRUE(daemon.Start());
    Listener server;
    ASSERT_TRUE(server.Registered(files_));
    JexModemIO io;
    // Through the endpoint, the skipped first line leaves the client's code at 0 once the second
    // line connects.
    EXPECT_EQ(io.Connect(JexNetAddr(kAddress, '/')), 0);
    ASSERT_NE(io.Client(), nullptr);
    EXPECT_EQ(io.Client()->Code(), 0);
    EXPECT_EQ(server.Result(), 0);
    // Data sent through the endpoint reaches the server's GetMsg unchanged.
    EXPECT_EQ(io.PutData("hello", 5, 0), 0);
    JexBuffer in;
    ASSERT_EQ(server.Api().GetMsg(in, 1, 10), 0);
    EXPECT_EQ(Bytes(in), "hello");
}

// A far side that drips one byte a message, and ignores a disconnect, does
// not stretch a read of the endpoint past its one deadline: the seconds of
// attribute 9 with wait mode 1, or the deadline its owner set, whichever
// way the read ends (the deadline passing between messages, or another
// thread giving the connection up at it, as the gateway's alarm does).
TEST_F(ModemApiTest, AReadThroughTheEndpointEndsAtItsOneDeadline) {
    struct Case {
        const char* name;
        int wait;
        bool ownerDeadline;      // else attribute 9
        bool givenUpAtDeadline;  // Abort from another thread at the deadline
    };
    const Case cases[] = {
        {"wait mode 1", 1, false, false},
        {"owner's deadline", 0, true, false},
        {"given up at the owner's deadline", 0, true, true},
    };
    constexpr int kBoundSeconds = 2;
    // One byte every 150 ms for 100 messages lasts 15 s, far past the 2-second bound.
    constexpr int kBytes = 100;  // 15 s of dripping
    FakeModemCall call;
    call.ignoreDisconnect = true;
    // One scripted call for each row, each ignoring the disconnect, so no row can end early on an
    // answered DR.
    daemon_.Script(std::vector<FakeModemCall>(std::size(cases), call));
    ASSERT_TRUE(daemon_.Start());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener server;
        ASSERT_TRUE(server.Registered(files_));
        JexModemIO io;
        io.SetSuppress(1);
        ASSERT_EQ(io.Connect(JexNetAddr(kAddress, '/')), 0);
        ASSERT_EQ(server.Result(), 0);
        std::atomic<bool> stop{false};
        std::thread drip([&] {
            JexBuffer one(JexBufferBase("d"));
            for (int i = 0; i < kBytes && !stop; ++i) {
                if (server.Api().PutMsg(one, 0) != 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
            }
        });
        const auto start = Clock::now();
        const auto deadline = start + std::chrono::seconds(kBoundSeconds);
        // Either the owner sets an absolute deadline, or attribute 9 gives the seconds that wait
        // mode 1 uses.
        if (c.ownerDeadline)
            io.SetReadDeadline(deadline);
        else
            io.SetAttr(JexTransport::kTimeout, kBoundSeconds);
        // Counts DR frames from the originator's side, that is, from the endpoint's client.
        const auto disconnects = [&] {
            int n = 0;
            for (const auto& seen : daemon_.Seen())
                n += seen.code == JexTp2Frame::kDR && seen.fromOriginator;
            return n;
        };
        const int disconnectsBefore = disconnects();
        std::thread alarm;
        if (c.givenUpAtDeadline) {
            // The alarm thread gives the connection up at the deadline from outside the reading
            // thread.
            alarm = std::thread([&] {
                std::this_thread::sleep_until(deadline);
                io.Abort();
            });
        }
        char buffer[kBytes];
        int got = 0;
        const int rc = io.GetData(buffer, kBytes, got, c.wait);
        const double elapsed = SecondsSince(start);
        if (alarm.joinable()) alarm.join();
        // The read may end as a timeout or as a modem error when the alarm gave the connection up;
        // both count.
        EXPECT_TRUE(rc == JexTransport::TIMEOUT || rc == JexTransport::MODEMERR)
            << rc << " after " << got << " bytes";
        // The read must last close to the 2-second deadline, without ending early or stretching
        // past it.
        EXPECT_GE(elapsed, kBoundSeconds - 0.5);
        EXPECT_LT(elapsed, kBoundSeconds + 6.0);
        if (c.givenUpAtDeadline) {
            // The reading thread ended the connection once its read was over.
            EXPECT_TRUE(WaitFor([&] { return disconnects() > disconnectsBefore; }));
        }
        // stop also ends the drip loop early, so the drip thread can be joined within one 150 ms
        // sleep.
        stop = true;
        drip.join();
    }
}

TEST_F(ModemApiTest, TheDestructorReturnsWithinOnePollWithFramesQueued) {
    // The test runs with the real poll period, because the destructor's bound is measured against
    // it.
    const tavro::testing::ScopedBound realPoll(JexModemAPI::SetPollMs,
                                               JexModemAPI::kPollSeconds * 1000);
    Link();
    JexBuffer data(JexBufferBase("queued"));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(server_->Api().PutMsg(data, 0), 0);
    // All five data frames must reach the daemon before the client is destroyed, so they are
    // queued while it shuts down.
    ASSERT_TRUE(WaitFor([&] {
        int n = 0;
        for (const auto& s : daemon_.Seen()) n += s.messageType == 'D';
        return n == 5;
    }));
    const auto start = Clock::now();
    client_.reset();
    // The destructor returns within one poll period plus two seconds.
    EXPECT_LT(SecondsSince(start), JexModemAPI::kPollSeconds + 2.0);
}

// Once disconnected, either end's destructor wakes its threads rather than
// waiting out the receiver's poll period (3 s): a caller makes calls one
// after another. The bound is far below the period, not a tight one.
TEST_F(ModemApiTest, TheDestructorAfterDisconnectDoesNotWaitOutThePoll) {
    // The real poll period makes the bound below meaningful: one second is far below it.
    const tavro::testing::ScopedBound realPoll(JexModemAPI::SetPollMs,
                                               JexModemAPI::kPollSeconds * 1000);
    Link();
    EXPECT_EQ(client_->Disconnect(), 0) << client_->FormattedText(1).Text();
    // Both ends disconnect before either destructor runs.
    EXPECT_EQ(server_->Api().Disconnect(), 0) << server_->Api().FormattedText(1).Text();
    auto start = Clock::now();
    client_.reset();
    EXPECT_LT(SecondsSince(start), 1.0) << "the client's end";
    start = Clock::now();
    server_->Reset();
    EXPECT_LT(SecondsSince(start), 1.0) << "the server's end";
}

TEST_F(ModemApiTest, ListenNeedsAName) {
    JexModemAPI server;
    // A null or empty name is BADAPPL, and the servers file is never created.
    EXPECT_EQ(server.Listen(nullptr), JexModem::BADAPPL);
    ExpectError(server, Error(JexModem::BADAPPL, "JexModemAPI::Listen"), "null");
    EXPECT_EQ(server.Listen(""), JexModem::BADAPPL);
    EXPECT_FALSE(std::filesystem::exists(files_.Servers()));
}

TEST_F(ModemApiTest, ListenTakesItsNameFromTheEnvironment) {
    // With a null name, Listen takes the name from this variable. It blocks in its own thread
    // until a client connects.
    setenv("JEX_MODEM_APPLICATION_NAME", "envapp", 1);
    auto server = std::make_unique<JexModemAPI>();
    std::atomic<int> result{-1};
    std::thread listening([&] { result = server->Listen(nullptr); });
    // Registration is seen in the servers file before the variable is unset and the daemon
    // started.
    const bool registered =
        WaitFor([&] { return ReadFile(files_.Servers()).find("envapp") != std::string::npos; });
    unsetenv("JEX_MODEM_APPLICATION_NAME");
    EXPECT_TRUE(registered);
    ASSERT_TRUE(daemon_.Start());
    JexModemAPI client;
    EXPECT_EQ(client.Connect("M/pots.support/envapp", 0), 0);
    // The listening thread returns only after the client's Connect succeeded, so the result is
    // read once it has been joined.
    listening.join();
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(server->Application().Text(), "envapp");
}

}  // namespace
