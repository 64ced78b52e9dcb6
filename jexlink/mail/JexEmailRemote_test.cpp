// Tests of remote mail delivery through a session to an in-test "Jex_Mail" application.
//
// The mail reads its settings from the process's registry: each case runs
// against a registry of its own (the fixture), so that a case that enables
// forwarding leaves it disabled for the next.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "jexlink/core/JexNetMsg.h"
#include "jexlink/core/JexUtilities.h"
#include "jexlink/mail/JexEmail.h"
#include "jexlink/messages/JexTIE.h"
#include "testing/support/ErrorChain.h"
#include "testing/support/HostilePeer.h"
#include "testing/support/JexConfigTestSupport.h"
#include "testing/support/KernelTestSupport.h"
#include "testing/support/RouteMap.h"
#include "testing/support/SessionServer.h"
#include "testing/support/TempDir.h"

namespace {

using tavro::testing::ErrorTexts;
using tavro::testing::SessionServer;
using tavro::testing::TempDir;
using tavro::testing::WriteFile;
using tavro::testing::WriteList;
using tavro::testing::WriteText;

constexpr const char* kAddress = "joe@fnode.far.jex";

std::string Text(const JexBuffer& b) {
    return b.Data() ? std::string(b.Data(), static_cast<size_t>(b.Length())) : std::string();
}

JexBuffer Bytes(const std::string& s) {
    JexBuffer b;
    b.SetLength(static_cast<int>(s.size()));
    if (!s.empty()) std::memcpy(b.Data(), s.data(), s.size());
    return b;
}

// The Exit-Status of the last record of a history log.
std::string LastExitStatus(const std::string& history) {
    const size_t at = history.rfind("Exit-Status:");
    if (at == std::string::npos) return "(none)";
    const size_t from = history.find_first_not_of(" \t", at + std::strlen("Exit-Status:"));
    return history.substr(from, history.find('\n', from) - from);
}

// True when the items appear in the chain in this order, one right after
// the other.
bool InOrder(const std::vector<std::string>& chain, const std::vector<std::string>& items) {
    return std::search(chain.begin(), chain.end(), items.begin(), items.end()) != chain.end();
}

// What the mail application saw.
struct Seen {
    int listened = -1;
    std::string version, sender, name, address, replyTo, subject;
    bool namePresent = false;
    std::vector<std::string> lines;
    bool completed = false;
};

// How the application answers once the message is complete.
// kSilent takes the whole mail and never answers, until the client ends.
// kResetAtAccept resets the connection as soon as it accepted, reading
// nothing; kResetAfterCompletion once it took the completion message.
enum class Answer {
    kOk,
    kFailed,
    kReject,
    kCorrupt,
    kEmpty,
    kOtherType,
    kHangUp,
    kNoReply,
    kSilent,
    kResetAtAccept,
    kResetAfterCompletion
};

// Ends the session's connection with a reset (what a killed relay leaves):
// unread bytes are dropped and the peer's next read or write fails. The
// session goes on with a descriptor of /dev/null in its place.
void ResetConnection(JexSession& s) {
    const int fd = tavro::testing::SessionConnection(s);
    if (fd < 0) return;
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, fd);
        ::close(null);
    }
}

class JexEmailRemoteTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Listening());
        unsetenv("JEXMAIL_TRACE");
        setenv("JEXCRYPTO_PATH", keys_.Path().c_str(), 1);
        WriteFile(keys_.Path() / "MD5-ACME-FAR", "mail secret\n");
        ASSERT_TRUE(tavro::testing::CreateSettingsKeys());
        ASSERT_TRUE(tavro::testing::WriteInstallPath(dir_.Path().string()));
        std::filesystem::create_directories(dir_.Path() / "logs");
        ASSERT_TRUE(WriteList(JexConfig::kGlobalParameters, "Local.Domain", {"acme"}));
        ASSERT_TRUE(WriteList(JexConfig::kGlobalParameters, "Local.Node", {"n1"}));
        const auto routes = dir_.Path() / "route.map";
        WriteFile(routes, server_.RouteLine("far", "fnode", "Jex_Mail"));
        ASSERT_TRUE(WriteText(JexConfig::kGlobalParameters, "File.RouteMap", routes.string()));
    }
    void TearDown() override { unsetenv("JEXCRYPTO_PATH"); }

    // The in-test mail application: reads the header and the lines up to the
    // completion message, then answers. Its keys are the test's, or those of
    // the directory `keys` names.
    void Serve(Answer answer, const std::string& keys = "") {
        ASSERT_TRUE(server_.Serve([this, answer, keys](JexSession& s) {
            s.SetAttr(JexSession::DST_NODE, "fnode");
            s.SetAttr(JexSession::READ_TIMEOUT, 20);
            if (!keys.empty()) s.SetAttr(JexSession::CRYPTO_PATH, keys.c_str());
            JexBuffer data;
            seen_.listened = s.Listen("Jex_Mail", "far", data);
            if (seen_.listened != 0) return;
            JexNetMsg header;
            header.Decode(data);
            seen_.version = Text(header['V']);
            seen_.sender = Text(header['a']);
            seen_.name = Text(header['p']);
            seen_.namePresent = header['p'].Data() != nullptr;
            seen_.address = Text(header['t']);
            seen_.replyTo = Text(header['r']);
            seen_.subject = Text(header['s']);
            if (answer == Answer::kReject) {
                s.Reject(Bytes("no mail today"));
                return;
            }
            if (s.Accept(Bytes("")) != 0) return;
            if (answer == Answer::kHangUp) {
                s.Disconnect();
                return;
            }
            if (answer == Answer::kResetAtAccept) {
                ResetConnection(s);
                return;
            }
            JexBuffer in;
            while (s.GetMsg(in, 0) == 0) {
                JexNetMsg msg;
                msg.Decode(in);
                if (msg.Type() == 'Z') {
                    seen_.completed = true;
                    ++completions_;
                    break;
                }
                seen_.lines.push_back(Text(msg['D']));
            }
            if (answer == Answer::kResetAfterCompletion) {
                ResetConnection(s);
                return;
            }
            if (answer == Answer::kSilent) {
                // Waits, within a bound of its own, for the client to end.
                s.Gateway().SetReadTimeout(30);
                s.GetMsg(in, 0);
                return;
            }
            JexNetMsg reply;
            JexBuffer bytes;
            switch (answer) {
                case Answer::kOk:
                    reply.Type('K');
                    bytes = reply.Encode();
                    break;
                case Answer::kFailed: {
                    JexEmail error;
                    error.ExcSet(JexEmail::UNABLE_TO_SAVE,
                                 JexExcArgs("mail store", "/var/mail/joe"));
                    reply.Type('F');
                    JexTIELoadException(error, reply);
                    bytes = reply.Encode();
                    break;
                }
                case Answer::kCorrupt: bytes = Bytes(std::string("K\x41\x09\x00", 4)); break;
                case Answer::kEmpty: bytes = Bytes(""); break;
                case Answer::kOtherType:
                    reply.Type('Q');
                    bytes = reply.Encode();
                    break;
                case Answer::kNoReply: s.Disconnect(); return;
                case Answer::kReject:
                case Answer::kHangUp:
                case Answer::kSilent:
                case Answer::kResetAtAccept:
                case Answer::kResetAfterCompletion: break;
            }
            s.PutMsg(bytes, 0);
            if (s.GetMsg(in, 0) == JexSession::SHUT) s.Disconnect();
        }));
    }

    std::unique_ptr<JexEmail> Mail(int secondary = 0) {
        auto mail = std::make_unique<JexEmail>(secondary);
        mail->DstAddr = kAddress;
        mail->Subject = "Remote hello";
        mail->AddLine("one");
        mail->AddLine("");
        mail->AddLine("three");
        return mail;
    }

    tavro::testing::FreshState state_;
    TempDir dir_{"email-remote"};
    TempDir keys_{"email-keys"};
    SessionServer server_;
    Seen seen_;
    // Completion messages the application took, over the whole test.
    std::atomic<int> completions_{0};
};

TEST_F(JexEmailRemoteTest, DeliversHeaderAndLinesInOrder) {
    Serve(Answer::kOk);
    auto mail = Mail();
    EXPECT_EQ(mail->Send(), 0) << mail->Describe(1).Text();
    ASSERT_TRUE(server_.Join());
    EXPECT_EQ(seen_.listened, 0);
    const std::string sender = std::string(JexGetUserName().Text()) + "@n1.acme.jex";
    EXPECT_EQ(seen_.version, "V2.0");
    EXPECT_EQ(seen_.sender, sender);
    EXPECT_TRUE(seen_.namePresent);
    EXPECT_EQ(seen_.name, "");
    EXPECT_EQ(seen_.address, kAddress);
    EXPECT_EQ(seen_.replyTo, sender);
    EXPECT_EQ(seen_.subject, "Remote hello");
    EXPECT_EQ(seen_.lines,
              (std::vector<std::string>{" (via Jex_Mail T2.2-EFT8; sender " + sender + ")", "",
                                        "one", "", "three"}));
    EXPECT_TRUE(seen_.completed);
    EXPECT_EQ(ErrorTexts(*mail),
              std::vector<std::string>{std::string("Mail sent to <") + kAddress + ">"});
}

TEST_F(JexEmailRemoteTest, AnEmptyBodyStillSendsHeaderAndCompletion) {
    Serve(Answer::kOk);
    JexEmail mail;
    mail.Subject = "Empty";
    mail.Apply_Defaults();
    EXPECT_EQ(mail.Send_Remote(kAddress), 0) << mail.Describe(1).Text();
    ASSERT_TRUE(server_.Join());
    EXPECT_EQ(seen_.subject, "Empty");
    EXPECT_TRUE(seen_.lines.empty());
    EXPECT_TRUE(seen_.completed);
}

const std::string kNotDelivered =
    "The delivery failed before its completion message was sent whole: the server does not hold "
    "the mail";
const std::string kMaybeDelivered =
    "The delivery failed after its completion message was sent: the server may hold the mail, "
    "and sending it again may deliver it twice";

TEST_F(JexEmailRemoteTest, AnswersOtherThanOkFailWithTheirEntries) {
    const std::string fail = std::string("Unable to send remote message to <") + kAddress + ">";
    struct Case {
        const char* name;
        Answer answer;
        int result;
        std::vector<std::string> chain;  // the object's own entry, then its causes
    };
    const Case cases[] = {
        {"failed with a carried error",
         Answer::kFailed,
         JexEmail::REMOTE_SEND_FAIL,
         {fail, "Unable to save to file </var/mail/joe>"}},
        {"rejected",
         Answer::kReject,
         JexEmail::UNAVAILABLE,
         {"The JEXlink Mail application is not available", "JexSession rejected by remote system"}},
        {"corrupt reply",
         Answer::kCorrupt,
         JexEmail::REMOTE_SEND_FAIL,
         {fail, "Received message is corrupted", kMaybeDelivered}},
        {"empty reply",
         Answer::kEmpty,
         JexEmail::REMOTE_SEND_FAIL,
         {fail, "Received message is corrupted", kMaybeDelivered}},
        {"reply of another type",
         Answer::kOtherType,
         JexEmail::REMOTE_SEND_FAIL,
         {fail, "Protocol Error", kMaybeDelivered}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen_ = Seen();
        Serve(c.answer);
        auto mail = Mail();
        mail->Apply_Defaults();
        EXPECT_EQ(mail->Send_Remote(kAddress), c.result);
        ASSERT_TRUE(server_.Join());
        const auto chain = ErrorTexts(*mail);
        EXPECT_TRUE(InOrder(chain, c.chain)) << ::testing::PrintToString(chain);
        if (c.answer == Answer::kReject) {
            EXPECT_EQ(std::find(chain.begin(), chain.end(), fail), chain.end());
        } else {
            EXPECT_EQ(chain.back() == c.chain.back(),
                      c.answer != Answer::kHangUp && c.answer != Answer::kNoReply);
        }
        // The delivery's own entry is the object's error.
        EXPECT_EQ(mail->Code(), c.result);
        EXPECT_EQ(chain.front(), c.chain.front());
        mail->EraseLine();
    }
}

// A send of one destination called by itself is a completed send: the
// destructor does not send the mail again, and the object and its history
// record say what happened, a refusal included.
TEST_F(JexEmailRemoteTest, ASendOfOneDestinationGoesOutOnceAndSaysWhatHappened) {
    const std::string sent = std::string("Mail sent to <") + kAddress + ">";
    const std::string fail = std::string("Unable to send remote message to <") + kAddress + ">";
    struct Case {
        const char* name;
        Answer answer;
        int result;
        std::string text;    // the object's own text
        const char* status;  // the history record's Exit-Status
    };
    const Case cases[] = {
        {"accepted", Answer::kOk, JexEmail::OK, sent, "OK"},
        {"refused", Answer::kFailed, JexEmail::REMOTE_SEND_FAIL, fail,
         "JexEmail::REMOTE_SEND_FAIL,JexEmail::UNABLE_TO_SAVE"},
    };
    const std::filesystem::path log = dir_.Path() / "logs" / "jex_history.log";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(log);
        completions_ = 0;
        Serve(c.answer);
        auto mail = Mail();
        mail->Apply_Defaults();
        EXPECT_EQ(mail->Send_Remote(kAddress), c.result);
        ASSERT_TRUE(server_.Join());
        EXPECT_EQ(mail->Code(), c.result);
        EXPECT_EQ(mail->FormattedText(0).Text(), c.text);
        EXPECT_EQ(mail->AnythingToSend, 0);
        // Whatever the destructor would send reaches this server, and has
        // been served once the destructor returns: then the server stops.
        Serve(Answer::kOk);
        mail.reset();
        server_.Join(std::chrono::seconds(0));
        EXPECT_FALSE(server_.Accepted());
        EXPECT_EQ(completions_, 1);
        // The mail's record is the last: the application's error object
        // wrote its own before.
        EXPECT_EQ(LastExitStatus(tavro::testing::ReadFile(log)), c.status);
    }
}

// A delivery cut on its way says which side of the completion message it
// fell: before it the server holds nothing; after it the server may hold
// the mail, whatever the code (the same PUTMSGERR on both sides).
TEST_F(JexEmailRemoteTest, ACutDeliverySaysWhichSideOfTheCompletionItFell) {
    struct Case {
        const char* name;
        Answer answer;
        int bodyBytes;  // in lines of 64 KB; 0: the three short lines
        std::vector<int> results;
        bool stored;  // the application took the completion
        const std::string& side;
        const std::string& notSide;
    };
    const Case cases[] = {
        // More than the connection's buffers hold: a write fails.
        {"reset while the lines go out",
         Answer::kResetAtAccept,
         24 << 20,
         {JexEmail::PUTMSGERR},
         false,
         kNotDelivered,
         kMaybeDelivered},
        // The reset may beat the completion's acknowledgement.
        {"reset once the completion was taken",
         Answer::kResetAfterCompletion,
         0,
         {JexEmail::PUTMSGERR, JexEmail::GETMSGERR},
         true,
         kMaybeDelivered,
         kNotDelivered},
        {"closed once the completion was taken",
         Answer::kNoReply,
         0,
         {JexEmail::GETMSGERR},
         true,
         kMaybeDelivered,
         kNotDelivered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen_ = Seen();
        Serve(c.answer);
        auto mail = Mail();
        for (int left = c.bodyBytes; left > 0; left -= 64 << 10)
            mail->AddLine(std::string(64 << 10, 'm').c_str());
        mail->Apply_Defaults();
        const int result = mail->Send_Remote(kAddress);
        ASSERT_TRUE(server_.Join());
        EXPECT_NE(std::find(c.results.begin(), c.results.end(), result), c.results.end()) << result;
        EXPECT_EQ(seen_.completed, c.stored);
        const auto chain = ErrorTexts(*mail);
        EXPECT_NE(std::find(chain.begin(), chain.end(), c.side), chain.end())
            << ::testing::PrintToString(chain);
        EXPECT_EQ(std::find(chain.begin(), chain.end(), c.notSide), chain.end())
            << ::testing::PrintToString(chain);
        EXPECT_EQ(chain.front(),
                  std::string("Unable to send remote message to <") + kAddress + ">");
    }
}

TEST_F(JexEmailRemoteTest, SecondaryMailIsForwardedOnlyWhenEnabled) {
    ASSERT_TRUE(server_.Serve([](JexSession&) {}, std::chrono::seconds(2)));
    auto refused = Mail(1);
    EXPECT_EQ(refused->Send(), JexEmail::FAILURE);
    server_.Join();
    EXPECT_FALSE(server_.Accepted());  // no connection was made
    EXPECT_STREQ(refused->FormattedText(0).Text(),
                 "Forwarding mail thru JEXlink is disabled at system n1.acme.jex");

    ASSERT_TRUE(
        tavro::testing::WriteDword(JexConfig::kGlobalParameters, "Mail.ForwardingEnabled", 1));
    Serve(Answer::kOk);
    auto allowed = Mail(1);
    EXPECT_EQ(allowed->Send(), 0) << allowed->Describe(1).Text();
    ASSERT_TRUE(server_.Join());
    // A secondary message carries no via line.
    EXPECT_EQ(seen_.lines, (std::vector<std::string>{"one", "", "three"}));
}

// A connection that fails keeps the session's error as the cause of
// CONNECT_FAIL: the reason, not the session's state after the failure.
TEST_F(JexEmailRemoteTest, AFailedConnectionSaysWhy) {
    TempDir otherKeys{"email-other-keys"};
    WriteFile(otherKeys.Path() / "MD5-ACME-FAR", "another secret\n");
    struct Case {
        const char* name;
        std::function<void(JexEmail&)> prepare;  // before sending
        const char* cause;                       // the text of CONNECT_FAIL's cause
        const char* reason;                      // the last text of the chain
    };
    const Case cases[] = {
        {"a closed port",
         [this](JexEmail&) {
             ASSERT_TRUE(tavro::testing::WriteRouteToClosedPort(dir_.Path() / "route.map",
                                                                "far/fnode/Jex_Mail"));
         },
         "JexGateway error", "The connection was refused by the peer."},
        {"encryption the session does not offer", [](JexEmail& m) { m.Encrypt = 1; },
         "Unsupported encryption option: DES", "Unsupported encryption option: DES"},
        {"a key the server does not share",
         [&](JexEmail&) { Serve(Answer::kOk, otherKeys.Path().string()); },
         "Authentication failure", "Authentication failure"},
    };
    const auto routes = dir_.Path() / "route.map";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(routes, server_.RouteLine("far", "fnode", "Jex_Mail"));
        auto mail = Mail();
        mail->Apply_Defaults();
        c.prepare(*mail);
        EXPECT_EQ(mail->Send_Remote(kAddress), JexEmail::REMOTE_SEND_FAIL);
        EXPECT_TRUE(server_.Join());
        const auto chain = ErrorTexts(*mail);
        const auto failed = std::find(chain.begin(), chain.end(), "Connection to server failed");
        ASSERT_NE(failed, chain.end()) << ::testing::PrintToString(chain);
        ASSERT_NE(failed + 1, chain.end()) << ::testing::PrintToString(chain);
        EXPECT_EQ(failed[1], c.cause) << ::testing::PrintToString(chain);
        EXPECT_EQ(chain.back(), c.reason) << ::testing::PrintToString(chain);
        mail->EraseLine();
    }
}

// A mail application that takes the mail and never answers fails the
// delivery within Mail.LocalTimeout, with the time-out as the cause.
TEST_F(JexEmailRemoteTest, ASilentApplicationFailsTheDeliveryInTime) {
    ASSERT_TRUE(tavro::testing::WriteDword(JexConfig::kGlobalParameters, "Mail.LocalTimeout", 1));
    Serve(Answer::kSilent);
    auto mail = Mail();
    mail->Apply_Defaults();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mail->Send_Remote(kAddress), JexEmail::GETMSGERR);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(server_.Join());
    EXPECT_TRUE(seen_.completed);
    // A bound against a hang, far above the second the setting gives.
    EXPECT_LT(took, std::chrono::seconds(25));
    const std::string fail = std::string("Unable to send remote message to <") + kAddress + ">";
    const auto chain = ErrorTexts(*mail);
    EXPECT_TRUE(InOrder(chain, {fail, "Error reading response from server", "Operation timed out"}))
        << ::testing::PrintToString(chain);
    mail->EraseLine();
}

TEST_F(JexEmailRemoteTest, AnUnreachableSystemFailsTheConnection) {
    WriteFile(dir_.Path() / "route.map", "");
    auto mail = Mail();
    mail->Apply_Defaults();
    EXPECT_EQ(mail->Send_Remote(kAddress), JexEmail::REMOTE_SEND_FAIL);
    const auto chain = ErrorTexts(*mail);
    EXPECT_NE(std::find(chain.begin(), chain.end(), "Connection to server failed"), chain.end());
    mail->EraseLine();
}

// The whole remote delivery against mail applications that misbehave: one
// deadline ("Mail.LocalTimeout") for all of it, memory that does not follow
// what the peer sends, and a close that does not linger past the deadline.
using namespace std::chrono_literals;
using tavro::testing::HostileScript;
using tavro::testing::Hostility;

constexpr int kDeliveryBound = 2;

// When the peer misbehaves: in place of its gateway's HIT, or after it
// accepted the mail.
enum class When { kInsteadOfHit, kAfterAccept };

struct HostileCase {
    const char* name;
    When when;
    Hostility hostility;
    std::string (*record)();
    std::chrono::milliseconds every;
    int bodyBytes;  // the mail's body, in lines of at most 64 KB; 0: two short lines
    int result;     // Send_Remote's result
    // How the text of the cause that says why starts.
    const char* cause;
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

std::string Progress() { return tavro::testing::ProgressFrame(); }
// An acknowledgement of a message the mail never sent synchronously.
std::string StrayAck() { return tavro::testing::DataAckFrame(0xEE); }
std::string BigData() { return tavro::testing::DataFrame(60 << 10); }

class JexEmailRemoteBound : public JexEmailRemoteTest,
                            public ::testing::WithParamInterface<HostileCase> {};

TEST_P(JexEmailRemoteBound, EndsWithinTheDeliverysDeadline) {
    const HostileCase& c = GetParam();
    ASSERT_TRUE(tavro::testing::WriteDword(JexConfig::kGlobalParameters, "Mail.LocalTimeout",
                                           kDeliveryBound));
    HostileScript script{c.hostility, c.record(), c.every};
    script.maxBytes = int64_t{400} << 20;
    ASSERT_TRUE(server_.Serve([&c, script](JexSession& s) {
        if (c.when == When::kInsteadOfHit) {
            const int fd = tavro::testing::InheritedConnection();
            std::string connect;
            if (tavro::testing::ReadFrame(fd, connect)) tavro::testing::Misbehave(fd, script);
            return;
        }
        s.SetAttr(JexSession::DST_NODE, "fnode");
        s.SetAttr(JexSession::READ_TIMEOUT, 30);
        JexBuffer data;
        if (s.Listen("Jex_Mail", "far", data) != 0 || s.Accept(Bytes("")) != 0) return;
        tavro::testing::Misbehave(tavro::testing::SessionConnection(s), script);
    }));
    auto mail = std::make_unique<JexEmail>();
    mail->DstAddr = kAddress;
    mail->Subject = "Bounded";
    if (c.bodyBytes == 0) {
        mail->AddLine("one");
        mail->AddLine("two");
    }
    for (int left = c.bodyBytes; left > 0; left -= 64 << 10)
        mail->AddLine(std::string(static_cast<size_t>(std::min(left, 64 << 10)), 'm').c_str());
    mail->Apply_Defaults();
    int result = -1;
    const tavro::testing::Measured m = tavro::testing::Measure([&] { result = mail->Send(); });
    EXPECT_EQ(result, JexEmail::FAILURE) << mail->Describe(1).Text();
    const std::vector<std::string> names = tavro::testing::ErrorChain(*mail);
    EXPECT_NE(std::find(names.begin(), names.end(), mail->CodeName(c.result).Text()), names.end())
        << ::testing::PrintToString(names);
    // The whole delivery, its close included, ends at its one deadline;
    // what is over the bound is the slack of a busy machine.
    EXPECT_LT(m.took, std::chrono::milliseconds(kDeliveryBound * 1000 + 2500));
    if (m.peakGrowthKb >= 0) {
        EXPECT_LT(m.peakGrowthKb, 100 * 1024);
    }
    // A cause says which bound ended the delivery, or what the peer did.
    const auto chain = ErrorTexts(*mail);
    EXPECT_NE(std::find_if(chain.begin(), chain.end(),
                           [&c](const std::string& text) { return text.rfind(c.cause, 0) == 0; }),
              chain.end())
        << ::testing::PrintToString(chain);
    EXPECT_TRUE(server_.Join());
    // The history log records the failure.
    mail.reset();
    const std::string history = tavro::testing::ReadFile(dir_.Path() / "logs" / "jex_history.log");
    EXPECT_NE(history.find("JexEmail::FAILURE"), std::string::npos) << history;
}

const std::string kDeliveryOver = "The delivery did not end within Mail.LocalTimeout (2 seconds)";

const HostileCase kHostileCases[] = {
    {"EndlessProgress", When::kInsteadOfHit, Hostility::kEndless, Progress, 10ms, 0,
     JexEmail::REMOTE_SEND_FAIL, kDeliveryOver.c_str()},
    {"EndlessDataAck", When::kAfterAccept, Hostility::kEndless, StrayAck, 10ms, 0,
     JexEmail::PUTMSGERR, kDeliveryOver.c_str()},
    // Each acknowledgement dripped over a second: inside the read time-out,
    // which it would restart.
    {"DrippedDataAck", When::kAfterAccept, Hostility::kDrip, StrayAck, 1000ms, 0,
     JexEmail::PUTMSGERR, kDeliveryOver.c_str()},
    // 60 KB data messages for ever while the mail awaits the acknowledgement
    // of its completion: none is kept past the queue's cap.
    {"EndlessData", When::kAfterAccept, Hostility::kEndless, BigData, 0ms, 0, JexEmail::PUTMSGERR,
     "The peer sent more data than a synchronous send holds while it awaits its "
     "acknowledgement"},
    // A 20 MB mail to a peer that reads none of it: the writes end at the
    // deadline, and the close does not wait on the unread bytes.
    {"NeverReadsALargeMail", When::kAfterAccept, Hostility::kNeverRead, StrayAck, 0ms, 20 << 20,
     JexEmail::PUTMSGERR, kDeliveryOver.c_str()},
    {"StallsMidRecord", When::kAfterAccept, Hostility::kStallMidRecord, StrayAck, 0ms, 0,
     JexEmail::PUTMSGERR, kDeliveryOver.c_str()},
};

INSTANTIATE_TEST_SUITE_P(Peers, JexEmailRemoteBound, ::testing::ValuesIn(kHostileCases),
                         [](const ::testing::TestParamInfo<HostileCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
