// Tests of the SMTP mailer against Debian's aiosmtpd and against a scripted server.
#include "jexlink/mail/JexMailer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/support/ErrorChain.h"
#include "testing/support/JexConfigTestSupport.h"
#include "testing/support/OwnNetwork.h"
#include "testing/support/ProcessStatus.h"
#include "testing/support/ScriptedSmtpServer.h"
#include "testing/support/SmtpSink.h"
#include "testing/support/Sockets.h"

namespace {

using tavro::testing::ErrorTexts;
using tavro::testing::SmtpSink;
using tavro::testing::WriteText;

using ScriptedServer = tavro::testing::ScriptedSmtpServer;
using tavro::testing::kGoodReplies;
using tavro::testing::kGreeting;

// The body after the header block.
std::string BodyOf(const std::string& data) {
    // Everything after the first blank line, or "" when the data has none.
    const size_t at = data.find("\r\n\r\n");
    return at == std::string::npos ? "" : data.substr(at + 4);
}

class JexMailerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tavro::testing::CreateSettingsKeys());
        ASSERT_TRUE(
            WriteText(JexConfig::kGlobalParameters, "Contact.EmailAddr", "contact@acme.test"));
    }
    static void UseServer(const std::string& address) {
        ASSERT_TRUE(WriteText(JexConfig::kGlobalParameters, "Mail.Smtp.Server", address));
    }
    static std::unique_ptr<JexMailer> Mailer(const char* source = "src@acme.test",
                                             const char* name = "") {
        auto m =
            std::make_unique<JexMailer>(JexString(source), JexString(name),
                                        JexString("rcpt@example.test"), JexString("Greetings"));
        // The four lines cover a plain line, a line that must be dot-stuffed, an empty line and a
        // last line.
        m->AddLine("first line");
        m->AddLine(".a dot-leading line");
        m->AddLine("");
        m->AddLine("last line");
        return m;
    }
};

TEST_F(JexMailerTest, DeliversToARealServerWithTheHeadersAndBody) {
    SmtpSink sink;
    ASSERT_NE(sink.Port(), 0);
    UseServer(sink.Address());
    JexMailer mailer(JexString("src@acme.test"), JexString(""), JexString("rcpt@example.test"),
                     JexString("Greetings"));
    mailer.AddLine("first line");
    mailer.AddLine(".a dot-leading line");
    mailer.AddLine("");
    mailer.AddLine("last line");
    EXPECT_EQ(mailer.Send(), 0);
    EXPECT_EQ(mailer.Code(), 0);
    EXPECT_STREQ(mailer.FormattedText(0).Text(),
                 "Mail successfully delivered to <rcpt@example.test>");
    ASSERT_TRUE(sink.WaitForMails(1));
    const auto mails = sink.Mails();
    ASSERT_EQ(mails.size(), 1u);
    // The envelope sender is the contact address even though the source address is set.
    EXPECT_EQ(mails[0].from, "contact@acme.test");
    EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"rcpt@example.test"});
    const std::string& data = mails[0].data;
    EXPECT_EQ(data.rfind("From:  <src@acme.test>\r\nTo: rcpt@example.test\r\n"
                         "Reply-To: src@acme.test\r\nDate: ",
                         0),
              0u)
        << data;
    EXPECT_NE(data.find("\r\nSubject: Greetings\r\nX-JEX-Version: T2.2-EFT8/"), std::string::npos);
    EXPECT_NE(data.find(std::string("\r\nX-JEX-Module-ID: ") + JexMailer::kModuleId + "\r\n\r\n"),
              std::string::npos);
    // The server removes the dot-stuffing again, so the dot-leading line arrives with one dot. The
    // leading CR LF pair is the end of the header block.
    const std::string body = "\r\n\r\nfirst line\r\n.a dot-leading line\r\n\r\nlast line\r\n";
    ASSERT_GE(data.size(), body.size());
    EXPECT_EQ(data.substr(data.size() - body.size()), body) << data;
}

// With the source empty, the contact address stands in both the From and the Reply-To header.
TEST_F(JexMailerTest, EmptySourceShowsTheContactAddress) {
    SmtpSink sink;
    UseServer(sink.Address());
    std::unique_ptr<JexMailer> mailerPtr = Mailer("", "Ann Example");
    JexMailer& mailer = *mailerPtr;
    EXPECT_EQ(mailer.Send(), 0);
    ASSERT_TRUE(sink.WaitForMails(1));
    const std::string data = sink.Mails()[0].data;
    EXPECT_EQ(data.rfind("From: Ann Example <contact@acme.test>\r\n", 0), 0u) << data;
    EXPECT_NE(data.find("\r\nReply-To: contact@acme.test\r\n"), std::string::npos);
}

TEST_F(JexMailerTest, EmptyAndHugeBodiesArriveWhole) {
    SmtpSink sink;
    UseServer(sink.Address());
    JexMailer empty(JexString("src@acme.test"), JexString(""), JexString("rcpt@example.test"),
                    JexString(""));
    // A mailer with no lines and an empty subject must still be delivered.
    EXPECT_EQ(empty.Send(), 0) << empty.Describe(1).Text();

    JexMailer huge(JexString("src@acme.test"), JexString(""), JexString("rcpt@example.test"),
                   JexString("Huge"));
    std::string expected;
    for (int i = 0; i < 20000; ++i) {
        // Line lengths run from 0 to 299 and the letter cycles a to z. Every seventh line,
        // starting with the first, gains a leading dot.
        std::string line(static_cast<size_t>(i % 300), static_cast<char>('a' + i % 26));
        if (i % 7 == 0) line.insert(0, ".");  // dot-stuffed on the way, unstuffed there
        huge.AddLine(line.c_str());
        expected += line + "\r\n";
    }
    EXPECT_EQ(huge.Send(), 0) << huge.Describe(1).Text();
    ASSERT_TRUE(sink.WaitForMails(2));
    const auto mails = sink.Mails();
    const std::string& first = mails[0].data;
    EXPECT_NE(first.find("\r\nSubject: \r\n"), std::string::npos) << first;
    // With no body, the message ends at the header block's blank line.
    EXPECT_EQ(first.substr(first.size() - 4), "\r\n\r\n") << first;
    EXPECT_EQ(BodyOf(mails[1].data), expected);
}

TEST_F(JexMailerTest, MessageEndsOnceAndRepliesSplitAnywhereAreJoined) {
    size_t longest = 0;
    for (const std::string& r : kGoodReplies) longest = std::max(longest, r.size());
    // Each offset below the longest good reply's length is given to the script as its split point,
    // so the client must join reply lines that arrive in pieces.
    for (size_t split = 0; split < longest; ++split) {
        SCOPED_TRACE(split);
        ScriptedServer server({kGreeting, kGoodReplies, split});
        UseServer(server.Address());
        std::unique_ptr<JexMailer> mailerPtr = Mailer();
        JexMailer& mailer = *mailerPtr;
        ASSERT_EQ(mailer.Send(), 0) << mailer.Describe(1).Text();
        const std::string received = server.Received();
        // The tail shows the message's closing "." sent once, right before QUIT.
        const std::string tail = "\r\nlast line\r\n.\r\nQUIT\r\n";
        ASSERT_GE(received.size(), tail.size());
        EXPECT_EQ(received.substr(received.size() - tail.size()), tail);
        // On the wire, the dot-leading line is doubled to "..a".
        EXPECT_NE(received.find("\r\n\r\nfirst line\r\n..a dot-leading line\r\n\r\nlast"),
                  std::string::npos);
    }
}

TEST_F(JexMailerTest, DebugSettingPrintsTheConversation) {
    ASSERT_TRUE(tavro::testing::WriteDword(JexConfig::kGlobalParameters, "Mail.Smtp.Debug", 1));
    ScriptedServer server({kGreeting, kGoodReplies});
    UseServer(server.Address());
    std::unique_ptr<JexMailer> mailer = Mailer();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(mailer->Send(), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The port is the text after the first ':' of the server address, matching the "T/host/port"
    // form that Connect prints.
    const std::string port = server.Address().substr(server.Address().find(':') + 1);
    // Received lines are echoed without CR, and sent lines exactly as written, with CR LF.
    for (const std::string& text :
         {"Connecting to T/127.0.0.1/" + port + " ...\n", std::string("R: 220-scripted.test\n"),
          std::string("R: 220 ready\n"), std::string("S: MAIL From:<contact@acme.test>\r\n"),
          std::string("S: QUIT\r\n"), std::string("R: 221 closing\n")})
        EXPECT_NE(err.find(text), std::string::npos) << text << "\n" << err;
}

TEST_F(JexMailerTest, RepliesArrivingEarlyAreKeptForTheirCommands) {
    // The HELO reply comes with the MAIL reply behind it; MAIL gets nothing more.
    std::vector<std::string> replies = kGoodReplies;
    // The MAIL reply arrives in the same read as the HELO reply. Sending succeeds only if the
    // leftover bytes are kept for the next RecvMsg.
    replies[0] += replies[1];
    replies[1] = "";
    ScriptedServer server({kGreeting, replies});
    UseServer(server.Address());
    std::unique_ptr<JexMailer> mailerPtr = Mailer();
    JexMailer& mailer = *mailerPtr;
    EXPECT_EQ(mailer.Send(), 0) << mailer.Describe(1).Text();
}

TEST_F(JexMailerTest, AWrongClassAtEachStepFailsWithTheReplyAsCause) {
    const char* commands[] = {"HELO", "MAIL", "RCPT", "DATA", "\r\n.\r\n", "QUIT"};
    // Step -1 replaces the greeting; steps 0 to 5 replace the reply to HELO, MAIL, RCPT, DATA, the
    // message text and QUIT.
    for (int step = -1; step < 6; ++step) {
        SCOPED_TRACE(step);
        ScriptedServer::Script script{kGreeting, kGoodReplies};
        // The printf-style directives in the reply check that a server line is shown as an
        // argument, never used as a template.
        const std::string bad = "554-no %s %n %1$s here\r\n554 5.7.1 refused\r\n";
        if (step < 0)
            script.greeting = bad;
        else
            script.replies[static_cast<size_t>(step)] = bad;
        ScriptedServer server(script);
        UseServer(server.Address());
        std::unique_ptr<JexMailer> mailerPtr = Mailer();
        JexMailer& mailer = *mailerPtr;
        EXPECT_EQ(mailer.Send(), JexMailer::SEND_FAIL);
        EXPECT_EQ(mailer.Code(), JexMailer::SEND_FAIL);
        // The chain ends with the first reply line only, since the client fails on it before
        // reading the second.
        EXPECT_EQ(ErrorTexts(mailer),
                  (std::vector<std::string>{
                      "Unable to send message to <rcpt@example.test>", "Operation failed",
                      "Error communicating with SMTP server \"" + server.Address() + "\"",
                      "554-no %s %n %1$s here"}));
        // Nothing is sent after the refused step.
        const std::string received = server.Received();
        // After QUIT there is no next command to look for.
        if (step + 1 < 6) {
            EXPECT_EQ(received.find(commands[step + 1]), std::string::npos) << received;
        }
    }
}

TEST_F(JexMailerTest, BadRepliesFail) {
    struct Case {
        const char* name;
        ScriptedServer::Script script;
    };
    std::vector<std::string> emptyLine = kGoodReplies;
    // Index 2 is the reply to RCPT, and index 1 the reply to MAIL.
    emptyLine[2] = "\r\n";
    std::vector<std::string> endless = kGoodReplies;
    // A 5000-character line exceeds the 4096-byte line cap.
    endless[1] = "250-" + std::string(5000, 'x') + "\r\n250 ok\r\n";
    const Case cases[] = {
        {"greeting without a code", {"hello there\r\n", kGoodReplies}},
        {"greeting of class 4", {"421 busy\r\n", kGoodReplies}},
        {"empty reply line", {kGreeting, emptyLine}},
        {"overlong reply line", {kGreeting, endless}},
        {"hang-up after the greeting", {kGreeting, kGoodReplies, 0, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        UseServer(server.Address());
        std::unique_ptr<JexMailer> mailerPtr = Mailer();
        JexMailer& mailer = *mailerPtr;
        EXPECT_EQ(mailer.Send(), JexMailer::SEND_FAIL);
        EXPECT_EQ(mailer.Code(), JexMailer::SEND_FAIL);
        // No case reaches QUIT, because every failure ends the conversation first.
        EXPECT_EQ(server.Received().find("QUIT"), std::string::npos);
    }
}

TEST_F(JexMailerTest, SilentServerFailsAtTheTimeOutAndTheProcessLives) {
    ASSERT_TRUE(tavro::testing::WriteDword(JexConfig::kGlobalParameters, "Mail.LocalTimeout", 1));
    // The server sends no greeting, so the client waits in the greeting step until the one-second
    // timer aborts it.
    ScriptedServer server({"", {}, 0, false});
    UseServer(server.Address());
    std::unique_ptr<JexMailer> mailerPtr = Mailer();
    JexMailer& mailer = *mailerPtr;
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    const int result = mailer.Send();
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, JexMailer::SEND_FAIL);
    // The lower bound shows that the failure came from the timer and not from an early error.
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_GE(took, std::chrono::milliseconds(900));
    const auto chain = ErrorTexts(mailer);
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0], "Unable to send message to <rcpt@example.test>");
    // The time-out is raised on the client as TIMEOUT, which is the second text of the chain.
    EXPECT_EQ(chain[1], "Operation timed out");
    EXPECT_NE(err.find("There is some problem delivering mail.\n"
                       "Maximum amount of time to deliver has been exceeded.\n"),
              std::string::npos);
}

TEST_F(JexMailerTest, HostileServersEndTheSendWithinItsBoundAndInLittleMemory) {
    using M = ScriptedServer::Script::Misbehaviour;
    constexpr int kBoundSeconds = 2;
    ASSERT_TRUE(tavro::testing::WriteDword(JexConfig::kGlobalParameters, "Mail.LocalTimeout",
                                           kBoundSeconds));
    struct Case {
        const char* name;
        int misbehaveAt;
        M how;
        std::string cause;  // the last text of the error chain
    };
    const std::string tooLong = "The reply to %s is longer than " +
                                std::to_string(SmtpClient::kMaxReplyLines) + " lines or " +
                                std::to_string(SmtpClient::kMaxReplyBytes) + " bytes";
    // Builds the expected LONGREPLY text for a step by putting its name in place of "%s".
    auto longReply = [&](const char* step) {
        std::string text = tooLong;
        return text.replace(text.find("%s"), 2, step);
    };
    auto late = [](const char* step) {
        return std::string("No end of the ") + step + " step within Mail.LocalTimeout (" +
               std::to_string(kBoundSeconds) + " s)";
    };
    // misbehaveAt counts the greeting as 0, then HELO, MAIL, RCPT and the message as 1 to 4, as
    // the case names show.
    const Case cases[] = {
        {"endless greeting", 0, M::kEndless, longReply("greeting")},
        {"endless reply to MAIL", 2, M::kEndless, longReply("MAIL")},
        {"dripped greeting", 0, M::kDrip, late("greeting")},
        {"dripped reply to RCPT", 3, M::kDrip, late("RCPT")},
        {"message never read", 4, M::kStopReading, late("message")},
    };
    // A message larger than what the socket buffers on the way take.
    const std::string line(1000, 'm');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer::Script script{kGreeting, kGoodReplies};
        script.misbehaveAt = c.misbehaveAt;
        script.how = c.how;
        ScriptedServer server(script);
        UseServer(server.Address());
        std::unique_ptr<JexMailer> mailer = Mailer();
        for (int i = 0; i < 2000; ++i) mailer->AddLine(line.c_str());
        const bool measured = tavro::testing::ResetPeakResident();
        const long before = tavro::testing::StatusField("VmRSS:");
        ::testing::internal::CaptureStderr();
        const auto start = std::chrono::steady_clock::now();
        const int result = mailer->Send();
        const auto took = std::chrono::steady_clock::now() - start;
        ::testing::internal::GetCapturedStderr();
        const long peak = tavro::testing::StatusField("VmHWM:");
        EXPECT_EQ(result, JexMailer::SEND_FAIL);
        // The bound, and no linger on the close past it.
        EXPECT_LT(took, std::chrono::milliseconds(kBoundSeconds * 1000 + 2500));
        const auto chain = ErrorTexts(*mailer);
        ASSERT_FALSE(chain.empty());
        EXPECT_EQ(chain.front(), "Unable to send message to <rcpt@example.test>");
        EXPECT_EQ(chain.back(), c.cause);
        EXPECT_EQ(server.Received().find("QUIT"), std::string::npos);
#if !defined(TAVRO_SANITIZE_ADDRESS) && !defined(TAVRO_SANITIZE_THREAD)
        // What the server sends is not kept beyond a reply's cap.
        if (measured) {
            // Checked only when the resident peak could be reset, and skipped in sanitizer builds.
            EXPECT_LT(peak - before, 100 * 1024) << "KiB above " << before;
        }
#else
        (void)measured;
        (void)peak;
        (void)before;
#endif
    }
}

TEST_F(JexMailerTest, LineBreaksInHeaderTextsAreRefusedBeforeConnecting) {
    struct Case {
        const char *source, *name, *recipient, *subject, *contact, *field;
    };
    const Case cases[] = {
        {"src@acme.test", "", "rcpt@example.test\r\nRCPT To:<x@y>", "s", nullptr,
         "Recipient Address"},
        {"src@acme.test", "", "rcpt@example.test", "s\r\nBcc: all@example.test", nullptr,
         "Subject"},
        {"src@acme.test", "Ann\nBcc: x", "rcpt@example.test", "s", nullptr, "Personal Name"},
        {"src@acme.test\r", "", "rcpt@example.test", "s", nullptr, "Source Address"},
        {"", "", "rcpt@example.test", "s", "c@acme.test>\r\nRCPT To:<x@y", "Source Address"},
        {"src@acme.test", "", "rcpt@example.test", "s", "c@acme.test\n", "Contact.EmailAddr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        if (c.contact) {
            ASSERT_TRUE(WriteText(JexConfig::kGlobalParameters, "Contact.EmailAddr", c.contact));
        }
        ScriptedServer server({kGreeting, kGoodReplies});
        UseServer(server.Address());
        JexMailer mailer(JexString(c.source), JexString(c.name), JexString(c.recipient),
                         JexString(c.subject));
        mailer.AddLine("body");
        EXPECT_EQ(mailer.Send(), JexMailer::SEND_FAIL);
        ASSERT_NE(mailer.Cause(), nullptr);
        EXPECT_EQ(mailer.Cause()->Code(), JexMailer::BADATTR);
        EXPECT_EQ(std::string(mailer.Cause()->FormattedText(0).Text()),
                  std::string("Attribute '") + c.field + "' contains a bad value");
        // The refusal happens before the server is contacted at all.
        EXPECT_EQ(server.Connections(), 0);
        // Restores the contact address that the fixture set, for the next case.
        ASSERT_TRUE(
            WriteText(JexConfig::kGlobalParameters, "Contact.EmailAddr", "contact@acme.test"));
    }
}

TEST_F(JexMailerTest, UnreachableServerFailsWithTheConnectionError) {
    // A port that was free a moment ago: nothing listens there.
    const int port = tavro::testing::ClosedLoopbackPort();
    ASSERT_GT(port, 0);
    UseServer("127.0.0.1:" + std::to_string(port));
    std::unique_ptr<JexMailer> mailer = Mailer();
    EXPECT_EQ(mailer->Send(), JexMailer::SEND_FAIL);
    ASSERT_NE(mailer->Cause(), nullptr);
    EXPECT_EQ(mailer->Cause()->Code(), JexTransport::CONNECTERR);
}

// The mailer in a network of the test's own, with a server on an IPv6
// address alone.
class JexMailerIpv6Test : public JexMailerTest {
protected:
    void SetUp() override {
        // The tests are skipped where a private network cannot be set up.
        if (!net_.Why().empty()) GTEST_SKIP() << net_.Why();
        JexMailerTest::SetUp();
    }

    // The hosts text maps the name mail6 to the IPv6-only address of this network.
    tavro::testing::OwnNetwork net_{{"fd00:6::1"}, "127.0.0.1 localhost\nfd00:6::1 mail6\n"};
};

TEST_F(JexMailerIpv6Test, DeliversToAnIpv6OnlyServerByNameAndByLiteral) {
    SmtpSink sink(300, "fd00:6::1");
    ASSERT_NE(sink.Port(), 0);
    const std::string port = std::to_string(sink.Port());
    size_t delivered = 0;
    // The server is reached by host name, by bracketed literal and by the sink's own address text.
    for (const std::string& server : {"mail6:" + port, "[fd00:6::1]:" + port, sink.Address()}) {
        SCOPED_TRACE(server);
        UseServer(server);
        std::unique_ptr<JexMailer> mailer = Mailer();
        EXPECT_EQ(mailer->Send(), 0) << mailer->Describe(1).Text();
        EXPECT_TRUE(sink.WaitForMails(++delivered));
    }
}

// Where the server text puts host and service: an IPv6 literal in brackets
// or whole, any other text split at its first ':' as before.
TEST_F(JexMailerIpv6Test, TheServerTextSplitsAroundIpv6Literals) {
    // Debug output is turned on so the "Connecting to" line shows which host and service were
    // chosen.
    ASSERT_TRUE(tavro::testing::WriteDword(JexConfig::kGlobalParameters, "Mail.Smtp.Debug", 1));
    struct Case {
        const char* server;
        const char* address;
    } cases[] = {
        {"[fd00:6::1]:2525", "T/fd00:6::1/2525"}, {"[fd00:6::1]", "T/fd00:6::1/smtp"},
        {"[fd00:6::1]:", "T/fd00:6::1/smtp"},     {"fd00:6::1", "T/fd00:6::1/smtp"},
        {"fd00:6::1:25", "T/fd00:6::1:25/smtp"},  {"mail6:2525", "T/mail6/2525"},
        {"127.0.0.1:2525:x", "T/127.0.0.1/2525"}, {"localhost", "T/localhost/smtp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        UseServer(c.server);
        std::unique_ptr<JexMailer> mailer = Mailer();
        ::testing::internal::CaptureStderr();
        // The result is ignored; only the printed address is checked.
        mailer->Send();  // nothing listens: only the address tried counts
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(std::string("Connecting to ") + c.address + " ...\n"), std::string::npos)
            << err;
    }
}

}  // namespace
