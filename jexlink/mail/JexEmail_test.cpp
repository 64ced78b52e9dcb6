// Tests of the mail message object: checks, dispatch and local delivery to Debian's aiosmtpd.
//
// The mail reads its settings (lists, server, time-outs) from the process's
// registry: each case runs against a registry of its own (the fixture), so
// that one case's "Mail.LocalTimeout" or list does not reach the next.
#include "jexlink/mail/JexEmail.h"

#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jexlink/core/JexUtilities.h"
#include "jexlink/mail/JexMailer.h"
#include "testing/support/AddressSpaceLimit.h"
#include "testing/support/ErrorChain.h"
#include "testing/support/FreshProcess.h"
#include "testing/support/JexConfigTestSupport.h"
#include "testing/support/KernelTestSupport.h"
#include "testing/support/ScriptedSmtpServer.h"
#include "testing/support/SmtpSink.h"
#include "testing/support/TempDir.h"

namespace {

using tavro::testing::ErrorTexts;
using tavro::testing::SmtpSink;
using tavro::testing::WriteList;
using tavro::testing::WriteText;

// Linear scan that stops at the first equal entry; an empty list gives false. Used where an error
// text must appear somewhere in a chain but its position does not matter.
bool Contains(const std::vector<std::string>& list, const std::string& item) {
    for (const std::string& s : list)
        if (s == item) return true;
    return false;
}

// The body after the header block.
std::string BodyOf(const std::string& data) {
    // The body starts after the first blank line: for "A: b\r\n\r\nhi" the match is at 4 and the
    // body is "hi". With no blank line the result is empty, so a body comparison fails instead of
    // throwing.
    const size_t at = data.find("\r\n\r\n");
    return at == std::string::npos ? "" : data.substr(at + 4);
}

// Each case gets its own fresh state, temporary install directory and SMTP sink; members are built
// in the order declared, so the fresh state exists before the directory and sink are made, and the
// sink is torn down first.
class JexEmailTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Cases set JEXMAIL_TRACE with setenv, which lasts for the whole process; clearing it
        // keeps one case's trace letters from adding text to the next case's standard error.
        unsetenv("JEXMAIL_TRACE");
        // A zero port is taken as a sink that could not listen; stopping here keeps every later
        // send from going nowhere.
        ASSERT_NE(sink_.Port(), 0);
        ASSERT_TRUE(tavro::testing::CreateSettingsKeys());
        ASSERT_TRUE(tavro::testing::WriteInstallPath(dir_.Path().string()));
        // Local.Domain and Local.Node make the system name that the expectations spell
        // n1.acme.jex, in the sender address and in the via line.
        ASSERT_TRUE(WriteList(JexConfig::kGlobalParameters, "Local.Domain", {"Acme"}));
        ASSERT_TRUE(WriteList(JexConfig::kGlobalParameters, "Local.Node", {"n1"}));
        // All sends that do not use a scripted server go to the sink, so the sink's mail list is
        // what the server received.
        ASSERT_TRUE(WriteText(JexConfig::kGlobalParameters, "Mail.Smtp.Server", sink_.Address()));
        // The tests expect this value as the envelope sender of each delivery.
        ASSERT_TRUE(
            WriteText(JexConfig::kGlobalParameters, "Contact.EmailAddr", "contact@acme.test"));
        // The history log jex_history.log is read from this directory after sends.
        std::filesystem::create_directories(dir_.Path() / "logs");
        // The file ends its last line with a bare LF, yet kSignature expects CRLF: the signature
        // lines are re-ended with CRLF when they are added to a mail.
        tavro::testing::WriteFile(dir_.Path() / "data" / "jex_mail_signature.txt",
                                  "-- \r\nThe Acme support team\n");
    }

    // The second line starts with a period, and kLines expects it unchanged at the server, so a
    // leading period survives the SMTP transfer as written.
    std::unique_ptr<JexEmail> Mail(const char* destinations, int secondary = 0) {
        auto mail = std::make_unique<JexEmail>(secondary);
        mail->DstAddr = destinations;
        mail->Subject = "Service request 42";
        mail->AddLine("Your request was opened.");
        mail->AddLine(".period first");
        return mail;
    }

    // The body opens with this line naming the sending user at n1.acme.jex, then a blank line; the
    // leading space is part of the expected text.
    std::string Via() const {
        return std::string(" (via Jex_Mail T2.2-EFT8; sender ") + JexGetUserName().Text() +
               "@n1.acme.jex)\r\n\r\n";
    }
    // The two lines added by Mail(), each ended with CRLF as the server receives them.
    static constexpr const char* kLines = "Your request was opened.\r\n.period first\r\n";
    static constexpr const char* kSignature = "-- \r\nThe Acme support team\r\n";

    tavro::testing::FreshState state_;
    tavro::testing::TempDir dir_{"email"};
    SmtpSink sink_;
};

// Spaces, tabs and the empty entry after the last ';' are dropped from the destination list, and
// CC comes after it. Each address gets its own SMTP transaction with a single recipient, in that
// order.
TEST_F(JexEmailTest, ListsWithCcGoOutInOrderWithViaLineAndSignature) {
    auto mail = Mail(" a@x.test ;\tb@x.test;");
    mail->CC = "c@x.test";
    EXPECT_EQ(mail->Send(), 0) << mail->Describe(1).Text();
    ASSERT_TRUE(sink_.WaitForMails(3));
    const auto mails = sink_.Mails();
    ASSERT_EQ(mails.size(), 3u);
    const char* order[] = {"a@x.test", "b@x.test", "c@x.test"};
    // The header sender is the user at the local system, while the envelope sender is
    // Contact.EmailAddr.
    const std::string sender = std::string(JexGetUserName().Text()) + "@n1.acme.jex";
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(mails[i].recipients, std::vector<std::string>{order[i]});
        EXPECT_EQ(mails[i].from, "contact@acme.test");
        EXPECT_EQ(BodyOf(mails[i].data), Via() + kLines + kSignature);
        // rfind with position 0 tests for a prefix. With no personal name set, the header reads
        // "From:  <…>" with two spaces.
        EXPECT_EQ(mails[i].data.rfind("From:  <" + sender + ">\r\nTo: " + order[i], 0), 0u);
        EXPECT_NE(mails[i].data.find("\r\nSubject: Service request 42\r\n"), std::string::npos);
    }
    EXPECT_EQ(mail->Code(), JexEmail::OK);
    EXPECT_EQ(ErrorTexts(*mail),
              (std::vector<std::string>{"Mail sent to <a@x.test>", "Mail sent to <b@x.test>",
                                        "Mail sent to <c@x.test>"}));
    // After a full send there is nothing left for the destructor to send.
    EXPECT_EQ(mail->AnythingToSend, 0);
    // The mail is destroyed before the log is read, because the case expects the record to be
    // complete once the object has ended.
    mail.reset();
    const std::string history = tavro::testing::ReadFile(dir_.Path() / "logs" / "jex_history.log");
    EXPECT_NE(history.find("Mail-Send-To"), std::string::npos) << history;
    EXPECT_NE(history.find("Jex_Mail"), std::string::npos) << history;
}

TEST_F(JexEmailTest, SenderClassesSubstituteConfiguredLists) {
    ASSERT_TRUE(
        WriteList(JexConfig::kGlobalParameters, "Mail.Informative", {"i1@x.test", "i2@x.test"}));
    // Trace letter 'l' prints the address substitution on standard error, which is captured below.
    setenv("JEXMAIL_TRACE", "l", 1);
    auto mail = Mail("JEXLINK-INFO");
    // A sender-class name with no configured list goes out as the literal recipient, here the
    // third delivery.
    mail->CC = "jexlink-biz";  // Mail.Marketing is absent: the name itself
    ::testing::internal::CaptureStderr();
    const int result = mail->Send();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 0) << mail->Describe(1).Text();
    // The uppercase destination matches the Mail.Informative class. Its list is shown joined with
    // ';' and then delivered one address at a time.
    EXPECT_NE(err.find("* Address substitution has occurred:\n\tFrom: 'JEXLINK-INFO'\n"
                       "\t  To: 'i1@x.test;i2@x.test'\n"),
              std::string::npos)
        << err;
    ASSERT_TRUE(sink_.WaitForMails(3));
    const auto mails = sink_.Mails();
    ASSERT_EQ(mails.size(), 3u);
    EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"i1@x.test"});
    EXPECT_EQ(mails[1].recipients, std::vector<std::string>{"i2@x.test"});
    EXPECT_EQ(mails[2].recipients, std::vector<std::string>{"jexlink-biz"});
    // The copies carry the via line and the signature once.
    for (const auto& m : mails) EXPECT_EQ(BodyOf(m.data), Via() + kLines + kSignature);
}

// A class met in a substituted list is not substituted again: it is refused
// as an address, with a line on standard error, and the other addresses of
// the list still get the mail.
TEST_F(JexEmailTest, ASenderClassInASubstitutedListIsRefused) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::vector<std::string>>> settings;
        const char* destination;
        const char* refused;
        std::vector<std::string> delivered;
    };
    // Both cases run in one registry, so the settings of the first stay in place for the second.
    const Case cases[] = {
        {"two classes that list each other",
         {{"Mail.Flash", {"jexlink-biz"}}, {"Mail.Marketing", {"jexlink-flash"}}},
         "jexlink-flash",
         "jexlink-biz",
         {}},
        {"a class that lists itself beside an address",
         {{"Mail.Informative", {"jexlink-info", "ops@example.com"}}},
         "JEXLINK-INFO",
         "jexlink-info",
         {"ops@example.com"}},
    };
    // The sink keeps every mail from earlier iterations, so expected counts are offsets from this
    // running total.
    size_t mailsBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [setting, list] : c.settings)
            ASSERT_TRUE(WriteList(JexConfig::kGlobalParameters, setting, list));
        auto mail = Mail(c.destination);
        ::testing::internal::CaptureStderr();
        const int result = mail->Send();
        const std::string err = ::testing::internal::GetCapturedStderr();
        // A refused class entry makes the whole send fail even when another address in the list
        // was delivered.
        EXPECT_EQ(result, JexEmail::FAILURE) << mail->Describe(1).Text();
        EXPECT_NE(err.find(std::string("JexEmail: <") + c.refused +
                           "> in the list of a sender class is itself a sender class; refused\n"),
                  std::string::npos)
            << err;
        EXPECT_TRUE(
            Contains(ErrorTexts(*mail), "Attribute 'Destination Address' contains a bad value"))
            << mail->Describe(1).Text();
        // For the first case nothing is added, and the wait for an unchanged count passes at once.
        ASSERT_TRUE(sink_.WaitForMails(mailsBefore + c.delivered.size()));
        const auto mails = sink_.Mails();
        ASSERT_EQ(mails.size(), mailsBefore + c.delivered.size());
        for (size_t i = 0; i < c.delivered.size(); ++i)
            EXPECT_EQ(mails[mailsBefore + i].recipients, std::vector<std::string>{c.delivered[i]});
        mailsBefore = mails.size();
    }
}

TEST_F(JexEmailTest, TraceLettersChooseTheirOutput) {
    struct Case {
        const char* letters;
        std::vector<const char*> shown;
        std::vector<const char*> hidden;
    };
    // "*" shows every output, "lr" only the Send traces, "l" only Send_Local, and an empty value
    // nothing at all.
    const Case cases[] = {
        {"*",
         {"<a> JexEmail adding line:\n\tYour request was opened.\n",
          "\n<h> Header of JexEmail message to be sent:\n", "  Subject: Service request 42\n",
          "\n<b> Body of JexEmail message to be sent:\n", "001: \n",
          "=============End of Body Dump===========\n\n", "JexEmail::Send(a@x.test)\n",
          "JexEmail::Send_One(a@x.test)\n", "JexEmail::Send_Local(a@x.test)\n"},
         {}},
        {"lr",
         {"JexEmail::Send(a@x.test)\n", "JexEmail::Send_One(a@x.test)\n",
          "JexEmail::Send_Local(a@x.test)\n"},
         {"<a>", "<h>", "<b>"}},
        {"l", {"JexEmail::Send_Local(a@x.test)\n"}, {"JexEmail::Send(", "<a>"}},
        {"", {}, {"JexEmail::", "<a>", "<h>", "<b>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.letters);
        setenv("JEXMAIL_TRACE", c.letters, 1);
        ::testing::internal::CaptureStderr();
        {
            auto mail = Mail("a@x.test");
            EXPECT_EQ(mail->Send(), 0);
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        for (const char* text : c.shown) EXPECT_NE(err.find(text), std::string::npos) << text;
        for (const char* text : c.hidden) EXPECT_EQ(err.find(text), std::string::npos) << text;
    }
}

TEST_F(JexEmailTest, DestinationsInOurDomainGoToTheLocalUser) {
    // Node n7 and the differently cased ACME still count as the local domain, as does acme.dia;
    // both are delivered with the local part alone as the recipient.
    auto mail = Mail("joe@n7.ACME.jex;ann@acme.dia");
    EXPECT_EQ(mail->Send(), 0) << mail->Describe(1).Text();
    ASSERT_TRUE(sink_.WaitForMails(2));
    const auto mails = sink_.Mails();
    EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"joe"});
    EXPECT_EQ(mails[1].recipients, std::vector<std::string>{"ann"});
}

TEST_F(JexEmailTest, AFailedDestinationIsReportedAndTheOthersStillGo) {
    // The sink refuses the middle address while the first and last are still delivered.
    auto mail = Mail("a@x.test;bad<>@x;c@x.test");
    EXPECT_EQ(mail->Send(), JexEmail::FAILURE);
    ASSERT_TRUE(sink_.WaitForMails(2));
    EXPECT_EQ(sink_.Mails().size(), 2u);
    EXPECT_EQ(mail->Code(), JexEmail::FAILURE);
    const auto chain = ErrorTexts(*mail);
    // The chain opens with the summary, then one entry per destination. A line of 37 dashes
    // precedes each failed destination's entries.
    EXPECT_EQ(chain[0], "Failed delivering to one or more recipients");
    EXPECT_EQ(chain[1], "Mail sent to <a@x.test>");
    EXPECT_EQ(chain[2], std::string(37, '-'));
    EXPECT_EQ(chain[3], "Mail handler rejected message");
    EXPECT_EQ(chain[4], "Unable to send message to <bad<>@x>");
    EXPECT_TRUE(Contains(chain, "Mail sent to <c@x.test>"));
    EXPECT_EQ(chain.back(), "Mail sent to <c@x.test>");

    // A first destination that fails leaves no placeholder entry behind.
    auto second = Mail("bad<>@x;d@x.test");
    EXPECT_EQ(second->Send(), JexEmail::FAILURE);
    const auto chain2 = ErrorTexts(*second);
    EXPECT_EQ(chain2[0], "Failed delivering to one or more recipients");
    EXPECT_EQ(chain2[1], std::string(37, '-'));
    EXPECT_EQ(chain2[2], "Mail handler rejected message");
    EXPECT_EQ(chain2.back(), "Mail sent to <d@x.test>");
    EXPECT_FALSE(Contains(chain2, "Mail sent to <-reset->"));
}

TEST_F(JexEmailTest, AHostileServerFailsTheMailWithItsCauseInTheHistory) {
    using M = tavro::testing::ScriptedSmtpServer::Script::Misbehaviour;
    // A short local time-out makes the server's stalls end the delivery quickly instead of waiting
    // out a long default.
    ASSERT_TRUE(tavro::testing::WriteDword(JexConfig::kGlobalParameters, "Mail.LocalTimeout", 1));
    struct Case {
        const char* name;
        int misbehaveAt;
        M how;
        const char* cause;  // the code name of the cause
    };
    const Case cases[] = {
        {"endless greeting", 0, M::kEndless, "SmtpClient::LONGREPLY"},
        {"message never read", 4, M::kStopReading, "JexMailer::LATE"},
    };
    const std::filesystem::path log = dir_.Path() / "logs" / "jex_history.log";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is removed so the Exit-Status found belongs to this case's mail only.
        std::filesystem::remove(log);
        tavro::testing::ScriptedSmtpServer::Script script{tavro::testing::kGreeting,
                                                          tavro::testing::kGoodReplies};
        script.misbehaveAt = c.misbehaveAt;
        script.how = c.how;
        tavro::testing::ScriptedSmtpServer server(script);
        ASSERT_TRUE(WriteText(JexConfig::kGlobalParameters, "Mail.Smtp.Server", server.Address()));
        {
            auto mail = Mail("a@x.test");
            // About 4 MB of body, so a server that stops reading leaves the client's write waiting
            // until the time-out.
            for (int i = 0; i < 4000; ++i) mail->AddLine(std::string(1000, 'm').c_str());
            ::testing::internal::CaptureStderr();
            EXPECT_EQ(mail->Send(), JexEmail::FAILURE);
            ::testing::internal::GetCapturedStderr();
            // The cause must appear in the error chain of the mail itself as well as in its
            // history record.
            EXPECT_TRUE(Contains(tavro::testing::ErrorChain(*mail), c.cause));
        }
        const std::string history = tavro::testing::ReadFile(log);
        const size_t status = history.find("Exit-Status");
        ASSERT_NE(status, std::string::npos) << history;
        // The record line runs from "Exit-Status" to the end of its line. With no newline, npos
        // minus status still yields the rest of the log.
        const std::string line = history.substr(status, history.find('\n', status) - status);
        EXPECT_NE(line.find("JexEmail::FAILURE"), std::string::npos) << line;
        EXPECT_NE(line.find(c.cause), std::string::npos) << line;
    }
}

TEST_F(JexEmailTest, AddingLinesTakesTimeInProportionToTheirCount) {
    // The processor time of this thread, which a busy machine does not
    // stretch as it stretches the time on the clock.
    auto used = [] {
        // Thread CPU time, so time the thread spent waiting on a busy machine does not count.
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    };
    // The best time of three rounds of `lines` AddLine calls; a round is
    // given up once it takes longer than `limit` seconds.
    auto timeOf = [&](int lines, double limit) {
        // Starting at limit means a case where no round finishes returns limit itself, and the
        // check on many then fails.
        double best = limit;
        for (int round = 0; round < 3; ++round) {
            JexEmail mail(1);
            const double start = used();
            int added = 0;
            // Lines are added in blocks of 1000, with the time checked between blocks, so added is
            // always a multiple of 1000 and may stop short of lines.
            for (; added < lines && used() - start < limit; added += 1000)
                for (int i = 0; i < 1000; ++i) mail.AddLine("a body line of a long mail");
            // Only a round that added every line counts toward the best time.
            if (added >= lines) best = std::min(best, used() - start);
            EXPECT_EQ(mail.LineCount, added);
            mail.EraseLine();  // nothing is sent when the mail ends
        }
        return best;
    };
    const double few = timeOf(20000, 10.0);
    // Ten times the lines take about ten times as long; a cost that grows
    // with the square of the count takes a hundred times. The bound is a
    // generous check of how the cost grows, not a measure of speed.
    const double bound = 40 * few;
    const double many = timeOf(200000, bound);
    EXPECT_LT(many, bound) << few << " s for 20000 lines, at least " << many << " s for 200000";
}

TEST_F(JexEmailTest, LocalAuthorizationDecidesAndARefusedMailReachesNoServer) {
    struct Case {
        const char* rules;  // null: no file
        int result;
    };
    // No file allows the mail, as does a matching allow rule. An empty file, a disallow-all rule,
    // an allow rule with an extra field, or one for another domain all refuse it.
    const Case cases[] = {
        {nullptr, 0},
        {"allow acme n1 * jex_mail *\n", 0},
        {"", JexEmail::FAILURE},
        {"disallow * * * * *\n", JexEmail::FAILURE},
        {"allow acme n1 * jex_mail * tomorrow *\n", JexEmail::FAILURE},
        {"allow other * * * *\n", JexEmail::FAILURE},
    };
    const auto path = dir_.Path() / "data" / "jex_local_auth.dat";
    size_t delivered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules ? c.rules : "(no file)");
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        // Removing the file first, with an ignored error code, lets the "no file" case run even
        // when a file was never written.
        if (c.rules) tavro::testing::WriteFile(path, c.rules);
        auto mail = Mail("a@x.test");
        // AuthRefused is already settled when the mail is built, before Send is called.
        EXPECT_EQ(mail->AuthRefused, c.result ? 1 : 0);
        EXPECT_EQ(mail->Send(), c.result);
        if (c.result == 0) {
            ++delivered;
            continue;
        }
        EXPECT_EQ(ErrorTexts(*mail),
                  (std::vector<std::string>{"Failed delivering to one or more recipients", ""}));
        ASSERT_NE(mail->Cause(), nullptr);
        EXPECT_STREQ(mail->Cause()->CodeName(mail->Cause()->Code()).Text(), "AUTHFAIL");
        // A refused mail is left with nothing to send, so its destructor delivers nothing either.
        EXPECT_EQ(mail->AnythingToSend, 0);
    }
    // Only the allowed cases count, so the sink's total shows that no refused mail reached it.
    ASSERT_TRUE(sink_.WaitForMails(delivered));
    EXPECT_EQ(sink_.Mails().size(), delivered);
}

TEST_F(JexEmailTest, SendChecksComeBeforeAnyDelivery) {
    struct Case {
        const char* name;
        void (*prepare)(JexEmail&);
        int result;
        int code;
        const char* text;
    };
    // Missing lines give 10, and missing or bad attributes give 8. A CR or LF in the subject, the
    // personal name or a CC entry is refused as a bad value before any connection is made.
    const Case cases[] = {
        {"no lines", [](JexEmail& m) { m.EraseLine(); }, 10, JexEmail::NOTHING_TO_SEND,
         "There is nothing to be sent"},
        {"no destination", [](JexEmail& m) { m.DstAddr = ""; }, 8, JexEmail::NOATTR,
         "Attribute 'Destination Address' has no value"},
        {"no subject", [](JexEmail& m) { m.Subject = ""; }, 8, JexEmail::NOATTR,
         "Attribute 'Subject' has no value"},
        {"line break in the subject", [](JexEmail& m) { m.Subject = "hi\r\nBcc: all@x.test"; }, 8,
         JexEmail::BADATTR, "Attribute 'Subject' contains a bad value"},
        {"line break in a name", [](JexEmail& m) { m.SrcPers = "Ann\nX-Evil: 1"; }, 8,
         JexEmail::BADATTR, "Attribute 'Personal Name' contains a bad value"},
        {"line break in a CC entry", [](JexEmail& m) { m.CC = "b@x.test\r\nRCPT To:<c@x>"; }, 8,
         JexEmail::BADATTR, "Attribute 'Destination Address' contains a bad value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto mail = Mail("a@x.test");
        c.prepare(*mail);
        EXPECT_EQ(mail->Send(), c.result);
        EXPECT_EQ(mail->Code(), c.code);
        EXPECT_STREQ(mail->FormattedText(0).Text(), c.text);
        // Erasing the lines leaves the destructor nothing to send, which keeps the sink empty for
        // the final check.
        mail->EraseLine();
    }
    EXPECT_TRUE(sink_.Mails().empty());
}

TEST_F(JexEmailTest, AMissingLocalDomainStopsTheMail) {
    // An empty Local.Domain is reported when the mail is built; Send then fails on the missing
    // source domain instead.
    ASSERT_TRUE(WriteList(JexConfig::kGlobalParameters, "Local.Domain", {""}));
    auto mail = Mail("a@x.test");
    EXPECT_EQ(mail->Code(), JexEmail::NOPARAM);
    EXPECT_STREQ(mail->FormattedText(0).Text(),
                 "No value found for configuration parameter Local.Domain");
    EXPECT_EQ(mail->Send(), 8);
    EXPECT_STREQ(mail->FormattedText(0).Text(), "Attribute 'Source Domain' has no value");
}

TEST_F(JexEmailTest, DestroyingAnUnsentMailSendsIt) {
    { auto mail = Mail("late@x.test"); }
    ASSERT_TRUE(sink_.WaitForMails(1));
    EXPECT_EQ(sink_.Mails()[0].recipients, std::vector<std::string>{"late@x.test"});
}

// A local delivery called by itself (as Send_Local, or through Send_One)
// is a completed send: the destructor sends nothing more, and a failure is
// the object's own error and its history record's.
TEST_F(JexEmailTest, ASendOfOneDestinationIsACompletedSend) {
    struct Case {
        const char* name;
        std::function<int(JexEmail&)> send;
        int result;
        const char* text;             // the object's own text
        const char* status;           // the history record's Exit-Status
        // Includes whatever the destructor sends, so a count of 1 for a success also shows the
        // destructor sent nothing more.
        size_t mails;                 // at the server, the destructor's sends included
        const char* rules = nullptr;  // of the local authorization; null: no file
    };
    const Case cases[] = {
        {"Send_Local", [](JexEmail& m) { return m.Send_Local("a@x.test"); }, JexEmail::OK,
         "Mail sent to <a@x.test>", "OK", 1},
        {"Send_One", [](JexEmail& m) { return m.Send_One("a@x.test"); }, JexEmail::OK,
         "Mail sent to <a@x.test>", "OK", 1},
        {"Send_Local refused by the mailer", [](JexEmail& m) { return m.Send_Local("bad<>@x"); },
         JexEmail::HANDLER_ERROR, "Mail handler rejected message",
         "JexEmail::HANDLER_ERROR,JexMailer::SEND_FAIL,JexTransport::FAILURE,SmtpClient::SERVER,"
         "SmtpClient::REPLY",
         0},
        {"Send_Local of a mail the local authorization refused",
         [](JexEmail& m) { return m.Send_Local("a@x.test"); }, JexEmail::FAILURE,
         "Failed delivering to one or more recipients", "JexEmail::FAILURE,AUTHFAIL", 0,
         "disallow * * * * *\n"},
    };
    const std::filesystem::path rules = dir_.Path() / "data" / "jex_local_auth.dat";
    const std::filesystem::path log = dir_.Path() / "logs" / "jex_history.log";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(log);
        std::filesystem::remove(rules);
        if (c.rules) tavro::testing::WriteFile(rules, c.rules);
        // A sink of each case's own starts at zero mails and leaves the fixture's sink untouched.
        tavro::testing::SmtpSink sink;
        ASSERT_TRUE(WriteText(JexConfig::kGlobalParameters, "Mail.Smtp.Server", sink.Address()));
        {
            // An empty destination with defaults applied, then an address passed straight to the
            // send method under test.
            auto mail = Mail("");
            mail->Apply_Defaults();
            EXPECT_EQ(c.send(*mail), c.result);
            EXPECT_EQ(mail->Code(), c.result);
            EXPECT_STREQ(mail->FormattedText(0).Text(), c.text);
            EXPECT_EQ(mail->AnythingToSend, 0);
        }
        // The destructor's send, had there been one, has ended.
        EXPECT_EQ(sink.Mails().size(), c.mails);
        const std::string history = tavro::testing::ReadFile(log);
        const size_t at = history.find("Exit-Status:");
        ASSERT_NE(at, std::string::npos) << history;
        const size_t from = history.find_first_not_of(" \t", at + std::strlen("Exit-Status:"));
        // Exit-Status lists the chain's code names joined by commas, beginning with the mail's own
        // code.
        EXPECT_EQ(history.substr(from, history.find('\n', from) - from), c.status);
        // Only one record is written, so the destructor adds no second history entry.
        EXPECT_EQ(history.find("Exit-Status:", at + 1), std::string::npos) << history;
    }
}

// A refusal of the SMTP server leaves its reply line beneath the failure,
// as the entry SmtpClient::REPLY: its first digit tells a temporary refusal
// (4) from a permanent one (5).
TEST_F(JexEmailTest, AnSmtpRefusalCarriesTheServersReplyLine) {
    struct Case {
        const char* name;
        int at;  // the reply replaced: 0 the greeting, 1 HELO's, 2 MAIL's, ...
        const char* reply;
        const char* line;  // the entry's text
    };
    const Case cases[] = {
        {"greeting: closing for now", 0, "421 busy, come back later\r\n",
         "421 busy, come back later"},
        {"recipient: mailbox busy", 3, "450-mailbox busy\r\n450 try again\r\n", "450-mailbox busy"},
        {"recipient: no such user", 3, "550 no such user\r\n", "550 no such user"},
        {"message refused", 5, "554 5.7.1 refused\r\n", "554 5.7.1 refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavro::testing::ScriptedSmtpServer::Script script{tavro::testing::kGreeting,
                                                          tavro::testing::kGoodReplies};
        if (c.at == 0) {
            script.greeting = c.reply;
        } else {
            // replies[0] answers HELO, so the case index is shifted down by one.
            script.replies[static_cast<size_t>(c.at - 1)] = c.reply;
        }
        tavro::testing::ScriptedSmtpServer server(script);
        ASSERT_TRUE(WriteText(JexConfig::kGlobalParameters, "Mail.Smtp.Server", server.Address()));
        auto mail = Mail("a@x.test");
        EXPECT_EQ(mail->Send(), JexEmail::FAILURE);
        std::string reply = "(none)";
        // Walks the mail's cause chain. The last SmtpClient::REPLY entry found wins, and "(none)"
        // remains when none is present.
        for (JexException* link = mail.get(); link; link = link->Cause()) {
            JexString name;
            if (std::string(link->CodeName(name).Text()) == "SmtpClient::REPLY")
                reply = link->FormattedText(0).Text();
        }
        EXPECT_EQ(reply, c.line) << ::testing::PrintToString(tavro::testing::ErrorChain(*mail));
    }
}

TEST_F(JexEmailTest, AddFileSplitsLongLines) {
    const auto path = dir_.Path() / "body.txt";
    tavro::testing::WriteFile(
        path, std::string(600, 'x') + "\r\nshort\n\n" + std::string(255, 'y') + "\n");
    JexEmail mail;
    // CRLF and LF both end a line. The 600 x's become lines of 255, 255 and 90, and the 255 y's
    // fit in one line without a split, giving six lines in all.
    ASSERT_EQ(mail.AddFile(path.c_str()), 0);
    ASSERT_EQ(mail.LineCount, 6);
    EXPECT_EQ(std::string(mail.Body[0].Text()), std::string(255, 'x'));
    EXPECT_EQ(std::string(mail.Body[2].Text()), std::string(90, 'x'));
    EXPECT_STREQ(mail.Body[3].Text(), "short");
    EXPECT_STREQ(mail.Body[4].Text(), "");
    EXPECT_EQ(std::string(mail.Body[5].Text()), std::string(255, 'y'));
    // A missing file gives OPENFAIL, and the error text names the path that was given.
    EXPECT_EQ(mail.AddFile((dir_.Path() / "absent.txt").c_str()), JexEmail::OPENFAIL);
    EXPECT_STREQ(mail.FormattedText(0).Text(),
                 ("Error opening file <" + (dir_.Path() / "absent.txt").string() + ">").c_str());
    mail.EraseLine();
}

TEST_F(JexEmailTest, SecondaryMailIsNotForwardedToAnotherSystem) {
    // Constructor argument 1 marks a secondary mail, which is refused for another system's address
    // and reaches no server.
    auto mail = Mail("joe@far.other.jex", 1);
    EXPECT_EQ(mail->Send(), JexEmail::FAILURE);
    EXPECT_TRUE(Contains(ErrorTexts(*mail),
                         "Forwarding mail thru JEXlink is disabled at system n1.acme.jex"));
    EXPECT_TRUE(sink_.Mails().empty());
}

TEST_F(JexEmailTest, AHandlerSeesEveryEventAndTheOutcome) {
    struct Seen {
        std::vector<int> codes;
    } seen;
    auto mail = Mail("a@x.test;b@x.test");
    // Suppression is turned off so every event reaches the handler below.
    mail->SetSuppress(0);
    JexHandlerScope scope(
        mail.get(),
        [](JexException* raised, void* context) {
            static_cast<Seen*>(context)->codes.push_back(raised->Code());
            return 0;
        },
        &seen);
    EXPECT_EQ(mail->Send(), 0);
    // The handler sees one local-sending event per destination, then the OK outcome.
    EXPECT_EQ(seen.codes, (std::vector<int>{JexEmail::EVT_SENDING_LOCAL,
                                            JexEmail::EVT_SENDING_LOCAL, JexEmail::OK}));
}

// A mail of 12 MiB of body (the server takes up to 16) composed and sent
// by a process whose address space leaves from too little to ample room
// beside what it holds, through the SMTP mailer and as a mail to a local
// address: the server gets it whole, or the send fails with its memory
// error (or its timer thread's) and the server takes nothing of it; no
// exception leaves the send, and the process lives. Memory this process
// freed earlier (and its threads' arenas) is room the bound does not count:
// the case runs in a fresh copy of the test program.
TEST_F(JexEmailTest, AMailUnderMemoryPressureIsSentWholeOrNotAtAll) {
    if (const char* why = tavro::testing::NoAddressSpaceLimit()) GTEST_SKIP() << why;
    tavro::testing::InFreshProcessOfItsOwnState([&] {
        // Lines of 63 bytes, each ended by a NUL in one buffer; made at their
        // size at once, so that no freed memory stays in the address space as
        // room the bound does not count.
        constexpr int kBodyLines = 12 * (1 << 20) / 64;
        std::string lines;
        std::string body;
        lines.reserve(size_t{kBodyLines} * 64);
        // Each line plus CRLF is 65 bytes as the server receives it.
        body.reserve(size_t{kBodyLines} * 65);
        for (int i = 0; i < kBodyLines; ++i) {
            char line[64];
            std::snprintf(line, sizeof line, "line %08d %s", i, std::string(49, 'x').c_str());
            lines.append(line, sizeof line);
            body.append(line).append("\r\n");
        }
        const auto addLines = [&](auto& mail) {
            // Each slot is NUL-ended at its 64th byte, so each pointer reads as one 63-character
            // line.
            for (int i = 0; i < kBodyLines; ++i) mail.AddLine(lines.data() + size_t{64} * i);
        };
        const struct {
            const char* subject;
            std::function<int(std::string&)> send;  // MemoryBoundOutcome
            std::string body;                       // as the server gets it
        } composers[] = {
            {"by the mailer",
             [&](std::string& said) {
                 JexMailer mailer(JexString(""), JexString(""), JexString("a@x.test"),
                                  JexString("by the mailer"));
                 addLines(mailer);
                 return tavro::testing::MemoryBoundOutcome(mailer.Send(), mailer, said);
             },
             body},
            {"as a mail",
             [&](std::string& said) {
                 JexEmail mail;
                 mail.DstAddr = "a@x.test";
                 mail.Subject = "as a mail";
                 addLines(mail);
                 return tavro::testing::MemoryBoundOutcome(mail.Send(), mail, said);
             },
             Via() + body + kSignature},
        };
        constexpr size_t kMiB = size_t{1} << 20;
        size_t sent = 0;
        for (const auto& composer : composers) {
            int whole = 0;
            int refused = 0;
            for (const size_t headroom : {2 * kMiB, 24 * kMiB, 48 * kMiB, 96 * kMiB, 512 * kMiB}) {
                SCOPED_TRACE(std::string(composer.subject) + " with " +
                             std::to_string(headroom / kMiB) + " MiB of room");
                const auto end =
                    tavro::testing::RunWithMemoryBound(headroom, [&](std::string& said) {
                        const int outcome = composer.send(said);
                        // The delivery's timer thread may find no room for its stack.
                        const bool noThread =
                            said.find(" JexAlarmClock::NO_THREAD") != std::string::npos;
                        // Outcome 2 with a timer thread that found no stack counts as a refusal,
                        // 1. Any other 2 makes the ASSERT_LT below fail.
                        return outcome == 2 && noThread ? 1 : outcome;
                    });
                ASSERT_TRUE(end.Exited()) << "signal " << end.signal << (end.late ? " (late)" : "");
                ASSERT_LT(end.exitCode, 2) << end.said;
                (end.exitCode == 0 ? whole : refused) += 1;
            }
            // The smallest room must refuse and some larger room must deliver, for each composer.
            EXPECT_GT(whole, 0);
            EXPECT_GT(refused, 0);
            sent += static_cast<size_t>(whole);
        }

        // A small mail last: once it is kept, every mail before it is.
        auto last = Mail("a@x.test");
        ASSERT_EQ(last->Send(), 0);
        ASSERT_TRUE(tavro::testing::WaitFor([&] {
            const auto mails = sink_.Mails();
            return !mails.empty() &&
                   mails.back().data.find("Subject: Service request 42\r\n") != std::string::npos;
        }));
        const auto mails = sink_.Mails();
        // At least every whole send plus the small mail must be present.
        EXPECT_GE(mails.size(), sent + 1);
        for (size_t i = 0; i + 1 < mails.size(); ++i) {
            // The subject picks the expected body, so the JexEmail send is checked with its via
            // line and signature.
            const auto& composer = mails[i].data.find("Subject: as a mail\r\n") != std::string::npos
                                       ? composers[1]
                                       : composers[0];
            EXPECT_TRUE(BodyOf(mails[i].data) == composer.body)
                << "mail " << i << " (" << composer.subject << ") has a body of "
                << BodyOf(mails[i].data).size() << " bytes";
        }
    });
}

}  // namespace
