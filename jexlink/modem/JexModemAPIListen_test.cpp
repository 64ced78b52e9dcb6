// Tests of the modem connection's server side (the requests Listen takes) and of
// its tables: reasons, switches, attributes and settings.
#include "jexlink/modem/ModemApiTestSupport.h"

namespace {

using namespace tavro::testing::modem_api;

// The test acts as the daemon: requests straight into the server's box.
class ListenRequests : public ModemApiTest {
protected:
    // The base setup runs first, then a server named "srv" starts listening and must appear as
    // registered; to_ opens the server's own request box by name, so the test can write to it as
    // the daemon would.
    void SetUp() override {
        ModemApiTest::SetUp();
        server_ = std::make_unique<Listener>("srv");
        ASSERT_TRUE(server_->Registered(files_));
        to_ = std::make_unique<JexIpc>(server_->Api().ApiCombox()->Name().Text());
    }
    // A request's bytes; the server answers into `box` (default: box_).
    JexBuffer Request(int src, int dst, int cls, int options, const char* name,
                      std::string box = {}) {
        // An empty box name falls back to the fixture's box_, which is the box that Answer reads.
        if (box.empty()) box = box_.Name().Text();
        JexTp2Frame cr;
        cr.SetFrameCode(JexTp2Frame::kCR);
        cr.SetAttr(JexTp2Frame::SRC_REF, src);
        cr.SetAttr(JexTp2Frame::DST_REF, dst);
        cr.SetAttr(JexTp2Frame::CLASS, cls);
        cr.SetAttr(JexTp2Frame::OPTIONS, options);
        cr.SetAttr(JexTp2Frame::PRIORITY, 77);
        cr.SetAttr(JexTp2Frame::TPDU_SIZE, 13);
        // The calling TSAP carries the name of the box that the answer goes to: with box "X" it
        // reads "l/X/4242".
        const std::string tsap = "l/" + box + "/4242";
        cr.SetAttr(JexTp2Frame::CALLING_TSAP, JexBufferBase(tsap.c_str()));
        // The user data names the called server. The fixture's server is "srv", so any other name
        // is refused with reason 3, which the reason table maps with ext 8 to SERVER_NOT_RIGHT.
        cr.UserData() = JexBuffer(JexBufferBase(UserData(name).c_str()));
        return cr.Encode();
    }
    static std::string UserData(const char* name) {
        return std::string("M/pots.x/") + name + "|M/pots.c/|M/pots.s/srv";
    }
    // The server's answer to a request.
    void Answer(const JexBuffer& request, JexTp2Frame& answer) {
        EXPECT_EQ(to_->PutMsg(request, 0), 0);
        JexBuffer wire;
        // Exactly one message is taken from box_ and decoded into answer, so any message that
        // arrives earlier is read in place of the answer.
        EXPECT_EQ(box_.GetMsg(wire, 1, 10), 0);
        answer = wire;
    }

    // Short heartbeats, set before SetUp makes the server.
    tavro::testing::ScopedBound interval_{JexModemAPI::SetHeartbeatMs, 300};
    JexIpc box_;
    std::unique_ptr<JexIpc> to_;
};

TEST_F(ListenRequests, BadRequestsAreRefusedAndTheWaitGoesOn) {
    struct Case {
        const char* name;
        int src, dst, cls, options;
        const char* server;
        int reason;
    };
    // A class other than 2, options 0 or a zero reference draw reason 138, which the reason table
    // maps with ext 8 to CORRUPT_DATA_FRAME "Server". A wrong server name draws reason 3 even when
    // the class is also bad, as the last row shows.
    const Case cases[] = {
        {"class 1", 5, 6, 1, 1, "srv", 138},
        {"options 0", 5, 6, 2, 0, "srv", 138},
        {"source reference 0", 0, 6, 2, 1, "srv", 138},
        {"destination reference 0", 5, 0, 2, 1, "srv", 138},
        {"another server", 5, 6, 2, 1, "other", 3},
        {"another server and class 1", 5, 6, 1, 1, "other", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JexTp2Frame answer;
        Answer(Request(c.src, c.dst, c.cls, c.options, c.server), answer);
        EXPECT_EQ(answer.FrameCode(), JexTp2Frame::kDR);
        int reason = 0, ext = 0;
        answer.GetAttr(JexTp2Frame::REASON, reason);
        answer.GetAttr(JexTp2Frame::EXT_REASON, ext);
        EXPECT_EQ(reason, c.reason);
        // Every refusal carries ext 8, the value that the reason table gives the server side.
        EXPECT_EQ(ext, 8);
    }
    // Undecodable messages and other frames are skipped.
    EXPECT_EQ(to_->PutMsg(JexBuffer(JexBufferBase("\x01", 1)), 0), 0);
    JexTp2Frame dt;
    dt.SetFrameCode(JexTp2Frame::kDT);
    dt.SetAttr(JexTp2Frame::DST_REF, 1);
    dt.SetAttr(JexTp2Frame::TPDU_NR, 1);
    EXPECT_EQ(to_->PutMsg(dt.Encode(), 0), 0);

    JexTp2Frame cc;
    // The accepted request's CC swaps the references: its source is the request's destination, 6,
    // and its destination is the request's source, 5. It also carries back the request's priority,
    // 77, and the request's user data.
    Answer(Request(5, 6, 2, 1, "srv"), cc);
    EXPECT_EQ(cc.FrameCode(), JexTp2Frame::kCC);
    int value = 0;
    cc.GetAttr(JexTp2Frame::SRC_REF, value);
    EXPECT_EQ(value, 6);
    cc.GetAttr(JexTp2Frame::DST_REF, value);
    EXPECT_EQ(value, 5);
    cc.GetAttr(JexTp2Frame::PRIORITY, value);
    EXPECT_EQ(value, 77);
    EXPECT_EQ(Bytes(cc.UserData()), UserData("srv"));
    // After a successful connect, the server's references match the CC it sent.
    EXPECT_EQ(server_->Result(), 0);
    EXPECT_EQ(server_->Api().SrcRef(), 6);
    EXPECT_EQ(server_->Api().DstRef(), 5);
}

// The commbox's own test keeps the real bound of a send; this one a short one.
TEST_F(ListenRequests, AServerWhoseDaemonBoxStaysFullFailsToSendItsCc) {
    // A 300 ms send bound makes the server give up on the full box quickly, instead of waiting out
    // the real bound.
    const tavro::testing::ScopedBound bound(JexIpc::SetSendWaitMs, 300);
    // A daemon that reads nothing: its box is filled to the brim.
    JexIpc full;
    // The socket path is built from the commbox state directory and the box name; the memcpy
    // copies the terminating NUL along with the path.
    const std::string path = (platform::StateSubdir("commbox") / full.Name().Text()).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // 16 KiB datagrams go out without blocking until sendto fails, which means the box has no more
    // room; the 100000 cap stops the loop if it never fails.
    const std::string chunk(16 * 1024, 'f');
    for (int i = 0; i < 100000; ++i)
        if (sendto(fd, chunk.data(), chunk.size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0)
            break;
    close(fd);
    // The request names the full box as its answer box, so the server's CC has nowhere to go.
    ASSERT_EQ(to_->PutMsg(Request(5, 6, 2, 1, "srv", full.Name().Text()), 0), 0);
    EXPECT_EQ(server_->Result(30000), JexModem::IPC_WRITE_ERROR);
    ExpectError(server_->Api(), Error(JexModem::IPC_WRITE_ERROR, "Send CC error"), "cc");
    // After the failure the server has no gender: it takes neither role.
    EXPECT_EQ(server_->Api().Gender(), 0);
}

TEST_F(ListenRequests, AFarDrThatCrossesOurOwnIsTakenAsTheAnswer) {
    JexTp2Frame cc;
    // Once connected, Disconnect runs on its own thread, because it waits for an answer to the DR
    // it sends.
    Answer(Request(5, 6, 2, 1, "srv"), cc);
    ASSERT_EQ(server_->Result(), 0);
    JexModemAPI& server = server_->Api();
    std::atomic<int> result{-1};
    std::thread disconnecting([&] { result = server.Disconnect(); });
    // The server's DR reaches the daemon's box (heartbeats may come first).
    JexBuffer wire;
    JexTp2Frame frame;
    bool sawDr = false;
    // At most 20 reads are made, so a server that never sends its DR fails the expectation below
    // instead of hanging the test.
    for (int i = 0; i < 20 && !sawDr; ++i) {
        if (box_.GetMsg(wire, 1, 10) != 0) break;
        frame = wire;
        sawDr = frame.FrameCode() == JexTp2Frame::kDR;
    }
    EXPECT_TRUE(sawDr);
    // The far side hangs up at the same time: its DR answers ours.
    JexTp2Frame dr;
    dr.SetFrameCode(JexTp2Frame::kDR);
    dr.SetAttr(JexTp2Frame::SRC_REF, 5);
    dr.SetAttr(JexTp2Frame::DST_REF, 6);
    dr.SetAttr(JexTp2Frame::REASON, 128);
    dr.SetAttr(JexTp2Frame::EXT_REASON, 1);
    ASSERT_EQ(to_->PutMsg(dr.Encode(), 0), 0);
    disconnecting.join();
    // Disconnect returns 0: the crossing DR counts as the answer to the server's own DR.
    EXPECT_EQ(result, 0);
    // It is not answered with a DC (the heartbeats end once the server's
    // receiver hears nothing for three intervals).
    for (int i = 0; i < 20 && box_.GetMsgWithin(wire, 1000) == 0; ++i) {
        frame = wire;
        EXPECT_NE(frame.FrameCode(), JexTp2Frame::kDC);
    }
}

TEST_F(ListenRequests, AnOversizedMessageIsSkippedAndTheServerStays) {
    // The text trace switch is set and read again, so the receiver's trace lines reach the
    // captured standard error.
    setenv("JEXMODEMAPI_TRACE", "t", 1);
    JexModemAPI::ReadSwitches();
    ::testing::internal::CaptureStderr();
    // The oversized message reaches the server's box before the request; the server must skip it
    // and still answer the request that follows.
    SendOversize(server_->Api().ApiCombox()->Name().Text());
    JexTp2Frame cc;
    Answer(Request(5, 6, 2, 1, "srv"), cc);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Listen(): received a corrupted frame\n"), std::string::npos) << err;
    EXPECT_EQ(cc.FrameCode(), JexTp2Frame::kCC);
    EXPECT_EQ(server_->Result(), 0);
    // The server's record is still in the servers file after the skipped message.
    EXPECT_NE(ReadFile(files_.Servers()).find("srv"), std::string::npos);
}

TEST_F(ListenRequests, ARecordThatVanishedFailsTheUpdate) {
    // Emptying the servers file removes srv's record, so the update that follows the accepted
    // request finds nothing to change.
    tavro::testing::PutFile(files_.Servers(), "");
    JexTp2Frame cc;
    Answer(Request(5, 6, 2, 1, "srv"), cc);
    EXPECT_EQ(server_->Result(), JexModem::VSDB_UPD_ERROR);
    ExpectError(server_->Api(), Error(JexModem::VSDB_UPD_ERROR, ""), "update");
}

TEST_F(ModemApiTest, AServerDatabaseThatCannotBeWrittenFailsTheRegistration) {
    // The database path points into a directory that does not exist, so registration cannot write
    // the file.
    ASSERT_TRUE(tavro::testing::WriteText(JexConfig::kGlobalParameters, "File.Modem.VSDB",
                                          (files_.Dir() / "missing" / "servers.dat").string()));
    JexModemAPI server;
    EXPECT_EQ(server.Listen("srv"), JexModem::VSDB_REG_ERROR);
    ExpectError(server, Error(JexModem::VSDB_REG_ERROR, "Register server error"), "register");
}

TEST(ModemApiReasons, EachPairMapsToItsCodeAndArgument) {
    struct Row {
        int reason, ext, code;
        const char* argument;
    };
    // Each ext value above 0x7F also appears in its signed 8-bit form, which must map the same
    // way: for example, 0xA2 is 162, and 162 − 256 = −94.
    const Row rows[] = {
        {1, 2, JexModem::DAEMON_LINK_FULL, "Local daemon"},
        {1, 4, JexModem::DAEMON_LINK_FULL, "Remote daemon"},
        {1, 8, JexModem::SERVER_LINK_FULL, "Server"},
        {2, 4, JexModem::SERVER_NOT_CONNECTED, ""},
        {3, 2, JexModem::DISCONNECTED, "Daemon not connected to remote"},
        {3, 4, JexModem::SERVER_NOT_DEFINED, ""},
        {3, 8, JexModem::SERVER_NOT_RIGHT, ""},
        {128, 1, JexModem::CLIENT_DISCONNECT, "Client"},
        {128, 2, JexModem::DAEMON_DISCONNECT, "Client daemon"},
        {128, 4, JexModem::DAEMON_DISCONNECT, "Server daemon"},
        {128, 8, JexModem::SERVER_DISCONNECT, "Server"},
        {128, 0x82, JexModem::DAEMON_DISCONNECT, "Client daemon"},
        {128, 0x84, JexModem::DAEMON_DISCONNECT, "Server daemon"},
        {128, 0xA2, JexModem::APPL_NO_RESPOND, "Local Daemon"},
        {128, -94, JexModem::APPL_NO_RESPOND, "Local Daemon"},
        {128, 0xA4, JexModem::APPL_NO_RESPOND, "Remote Daemon"},
        {128, -92, JexModem::APPL_NO_RESPOND, "Remote Daemon"},
        {128, 0xC2, JexModem::LINE_FAILURE, "Daemon"},
        {128, -62, JexModem::LINE_FAILURE, "Daemon"},
        {130, 2, JexModem::OPTION_NOT_SUPPORTED, "Client daemon"},
        {130, 4, JexModem::OPTION_NOT_SUPPORTED, "Server daemon"},
        {132, 2, JexModem::REFERENCE_ID_ERROR, "Client daemon"},
        {132, 4, JexModem::REFERENCE_ID_ERROR, "Server daemon"},
        {133, 0x12, JexModem::LINK_STATE_ERROR, "Client daemon"},
        {133, 0x14, JexModem::LINK_STATE_ERROR, "Server daemon"},
        {133, 0x21, JexModem::PROTOCOL_ERROR, "Client"},
        {133, 0x22, JexModem::PROTOCOL_ERROR, "Client daemon"},
        {133, 0x24, JexModem::PROTOCOL_ERROR, "Server daemon"},
        {133, 0x28, JexModem::PROTOCOL_ERROR, "Server"},
        {136, 0x12, JexModem::OPERATION_NOT_ALLOWED, "Local daemon"},
        {136, 0x14, JexModem::OPERATION_NOT_ALLOWED, "Remote daemon"},
        {136, 0xB2, JexModem::SCRIPT_ERROR, ""},
        {136, -78, JexModem::SCRIPT_ERROR, ""},
        {136, 0x32, JexModem::DIAL_ERROR, ""},
        {136, 0x42, JexModem::CALL_ERROR, "Call timeout or failure"},
        {136, 0x52, JexModem::NO_ANSWER, ""},
        {136, 0x62, JexModem::LINE_BUSY, ""},
        {136, 0x72, JexModem::CALL_BACK_ERROR, ""},
        {138, 2, JexModem::CORRUPT_DATA_FRAME, "Local daemon"},
        {138, 4, JexModem::CORRUPT_DATA_FRAME, "Remote daemon"},
        {138, 8, JexModem::CORRUPT_DATA_FRAME, "Server"},
    };
    // With every trace switch off, a known pair must print nothing.
    unsetenv("JEXMODEMAPI_TRACE");
    JexModemAPI::ReadSwitches();
    JexModemAPI api;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.reason) + "," + std::to_string(r.ext));
        ::testing::internal::CaptureStderr();
        // check_reason returns the code and also records it with its argument, which ExpectError
        // then checks.
        EXPECT_EQ(api.check_reason(r.reason, r.ext), r.code);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        ExpectError(api, Error(r.code, r.argument), "row");
    }
    ::testing::internal::CaptureStderr();
    // An unknown pair is printed even with the trace off, and its ext is printed in decimal: 0x22
    // appears as 34.
    EXPECT_EQ(api.check_reason(136, 0x22), JexModem::UNKNOWN_REASON);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unknown {reason,ext_reason} = {136,34}\n");
    // With the text trace on, the row's trace text.
    setenv("JEXMODEMAPI_TRACE", "t", 1);
    JexModemAPI::ReadSwitches();
    ::testing::internal::CaptureStderr();
    // With the text trace on, a known pair prints its row's text, which is pinned here exactly.
    api.check_reason(133, 0x28);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Protocol error reporteded by the Server\n");
    unsetenv("JEXMODEMAPI_TRACE");
    JexModemAPI::ReadSwitches();
    // Nothing broke: no failure.
    EXPECT_EQ(api.check_failure(), 0);
}

TEST(ModemApiSwitches, TraceAndTestSwitchTables) {
    using A = JexModemAPI;
    struct Row {
        const char* value;
        int trace;
        int test;
    };
    // Letters are read without regard to case ("HrSt" and "*" both give all 15 trace bits). "*"
    // sets every bit, "-" removes the letters that follow it, and "+" adds them again. Each parser
    // ignores letters that belong to the other table, and a null, empty or unknown value gives 0.
    const Row rows[] = {
        {nullptr, 0, 0},
        {"", 0, 0},
        {"x", 0, 0},
        {"*-s", A::kTraceHeartbeat | A::kTraceReceived | A::kTraceText,
         A::kTestNoGeneration | A::kTestNoEcho},
        {"-*+g", 0, A::kTestNoGeneration},
        {"HrSt", 15, 0},
        {"E", 0, A::kTestNoEcho},
        {"*", 15, 3},
        {"+h-h", 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.value ? r.value : "(unset)");
        EXPECT_EQ(A::ParseTraceSwitch(r.value), r.trace);
        EXPECT_EQ(A::ParseTestSwitch(r.value), r.test);
    }
}

TEST_F(ModemApiTest, AttributeTable) {
    JexModemAPI api;
    struct Row {
        int id;
        int getInt, getText, setInt, setText;
    };
    using A = JexModemAPI;
    using M = JexModem;
    // Gender is readable only as an integer, and setting it fails. The three addresses are
    // read-only text. Priority is a readable and writable integer. Ids 42 and 0 are unknown in
    // every form.
    const Row rows[] = {
        {A::kGender, 0, M::ATTRNOTSTRING, M::FAILURE, M::ATTRREADONLY},
        {A::kCna, M::ATTRNOTINT, 0, M::ATTRNOTINT, M::ATTRREADONLY},
        {A::kDna, M::ATTRNOTINT, 0, M::ATTRNOTINT, M::ATTRREADONLY},
        {A::kSna, M::ATTRNOTINT, 0, M::ATTRNOTINT, M::ATTRREADONLY},
        {A::kPriority, 0, M::ATTRNOTSTRING, 0, M::ATTRNOTSTRING},
        {42, M::BADATTR, M::BADATTR, M::BADATTR, M::BADATTR},  // no such attribute
        {0, M::BADATTR, M::BADATTR, M::BADATTR, M::BADATTR},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        int value = -1;
        JexString text;
        EXPECT_EQ(api.GetAttr(r.id, value), r.getInt);
        EXPECT_EQ(api.GetAttr(r.id, text), r.getText);
        EXPECT_EQ(api.SetAttr(r.id, 100), r.setInt);
        EXPECT_EQ(api.SetAttr(r.id, "x"), r.setText);
        EXPECT_EQ(api.SetAttr(r.id, JexString("x")), r.setText);
    }
    int value = 0;
    // A rejected value leaves the last good one in place, here 100 from the table loop. The
    // accepted range takes in 0 and 100 but not −1 or 300.
    EXPECT_EQ(api.SetAttr(A::kPriority, 300), M::BADATTRVALUE);
    api.GetAttr(A::kPriority, value);
    EXPECT_EQ(value, 100);
    EXPECT_EQ(api.SetAttr(A::kPriority, 0), 0);
    EXPECT_EQ(api.SetAttr(A::kPriority, -1), M::BADATTRVALUE);
    api.GetAttr(A::kPriority, value);
    EXPECT_EQ(value, 0);
    JexString text;
    api.GetAttr(A::kCna, text);
    // An address read before any connection is made gives "m//".
    EXPECT_STREQ(text.Text(), "m//");
}

TEST_F(ModemApiTest, SettingsHaveDefaultsAndCountAtLeastOne) {
    {
        JexModemAPI api;
        // These values come from the settings of the ModemApiTest fixture; the built-in defaults,
        // checked at the end of this file, are 3, 60, 90 and 30.
        EXPECT_EQ(api.ReceiverYield(), 3);
        EXPECT_EQ(api.HeartbeatInterval(), 1);
        EXPECT_EQ(api.CrResponseWait(), 3);
        EXPECT_EQ(api.DrResponseWait(), 2);
    }
    // A zero written as a dword and a negative value written as text both come back as 1, the
    // lowest count allowed.
    ASSERT_TRUE(tavro::testing::WriteDword(JexConfig::kGlobalParameters, "Modem.ReceiverYield", 0));
    ASSERT_TRUE(
        tavro::testing::WriteText(JexConfig::kGlobalParameters, "Modem.HeartbeatInterval", "-5"));
    JexModemAPI api;
    EXPECT_EQ(api.ReceiverYield(), 1);
    EXPECT_EQ(api.HeartbeatInterval(), 1);
}

TEST(ModemApiDefaults, WithoutSettings) {
    JexModemAPI api;
    EXPECT_EQ(api.Code(), 0);
    EXPECT_EQ(api.ReceiverYield(), 3);
    EXPECT_EQ(api.HeartbeatInterval(), 60);
    EXPECT_EQ(api.CrResponseWait(), 90);
    EXPECT_EQ(api.DrResponseWait(), 30);
}

}  // namespace
