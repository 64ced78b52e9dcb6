// Tests of the "Jex_Sra" server's work on existing requests (augment, review, fetch) with their
// clients, its work files and its failures of the session.
#include "jexlink/sra/SraServerTestSupport.h"

#include <gmock/gmock.h>

#include "testing/support/ErrorChain.h"

namespace {

using namespace tavro::testing::sra_server;

// Kind "1" opens an augment of an existing request. The accept reply carries the installation's
// size limit, and each line the client sends becomes one 0x05 record after the header.
TEST_F(JexSraServerTest, Augment) {
    // 77 must come back in the accept reply unchanged, which shows the server reports the
    // installation's limit rather than a value of its own.
    Install::Get().Limit(77);
    Served served;
    RawClient client;
    RawClient::Msg reply;
    served.Run([&] {
        ASSERT_EQ(client.Open(Connect("1")), 0);
        EXPECT_EQ(client.Reply().Type(), 0);
        EXPECT_EQ(JexSraSizeLimit(client.Reply()), 77u);
        client.Line("more");
        client.Line("text");
        client.End();
        reply = client.Next();
        // The client hangs up only after it has the success reply, so the server still ends with
        // OK.
        client.Session().Disconnect();
    });
    EXPECT_EQ(reply.Type(), kSraSuccess);
    EXPECT_EQ(served.status, JexSra::OK);
    // Each line is written as 0x05, its bytes and a line feed: "more" becomes "\x05more\n".
    EXPECT_EQ(served.backEnd.work, served.Header("SRQ$SR-9") + "\x05more\n\x05text\n");
}

// Units are numbered from 1, and the count "3" comes in item '1' of the accept reply. A unit's
// text goes out as one data message per line, so "a\n\nb" gives the lines "a", "" and "b". A unit
// may be asked for again. The empty third unit gives no data message at all.
TEST_F(JexSraServerTest, Review) {
    Served served;
    served.backEnd.units = {"a\n\nb", "second", ""};
    RawClient client;
    std::vector<std::string> got;
    // Sends a query and collects the lines up to Z (or "F:code").
    auto query = [&](const char* n) {
        JexNetMsg q(kSraQuery);
        JexSraSetText(q, kSraItemWorkUnit, JexString(n));
        client.Send(q);
        std::string unit;
        for (;;) {
            RawClient::Msg m = client.Next();
            if (m.Type() == kSraData) {
                unit += Bytes(m[kSraItemLine]) + "|";
                continue;
            }
            if (m.Type() == kSraFailure) unit += "F:" + std::to_string(Unload(m.m).code);
            break;
        }
        got.push_back(unit);
    };
    served.Run([&] {
        ASSERT_EQ(client.Open(Connect("2")), 0);
        EXPECT_EQ(client.Reply().Type(), 0);
        EXPECT_EQ(Bytes(client.Reply()['1']), "3");
        query("2");
        query("1");
        query("3");
        // Unit 1 asked for a second time gives the same text, so a review does not use units up.
        query("1");
        // Unit 4 lies past the count of 3. Its failure reply (code 45) ends the session, and the
        // session's status is that failure.
        query("4");
        client.Session().Disconnect();
    });
    EXPECT_EQ(got, (std::vector<std::string>{"second|", "a||b|", "", "a||b|", "F:45"}));
    EXPECT_EQ(served.status, JexSra::WORKUNITNOTEXIST);
}

// Three ways a review session ends after it is accepted. An end message closes it with OK. A
// success message, which the client has no business sending, is a protocol error. A query for unit
// 0 lies below the first unit and fails like a unit past the count.
TEST_F(JexSraServerTest, ReviewEnds) {
    const struct {
        const char* name;
        int type;  // what the client sends
        int status;
        int reply;  // what the client then gets
    } cases[] = {
        {"end message", kSraEnd, JexSra::OK, 0xFF},
        {"success reply", kSraSuccess, JexSra::PROTOCOLERR, kSraFailure},
        {"query for unit 0", kSraQuery, JexSra::WORKUNITNOTEXIST, kSraFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Served served;
        served.backEnd.units = {"only"};
        RawClient client;
        RawClient::Msg reply;
        served.Run([&] {
            ASSERT_EQ(client.Open(Connect("2")), 0);
            JexNetMsg m(c.type);
            if (c.type == kSraQuery) JexSraSetText(m, kSraItemWorkUnit, JexString("0"));
            client.Send(m);
            // NextAndLeave reads one message and then drops the connection, so each case shows
            // what the server sends before the session ends.
            reply = client.NextAndLeave();
        });
        EXPECT_EQ(served.status, c.status);
        EXPECT_EQ(reply.Type(), c.reply);
    }
}

// Kind "3" is a list fetch. The back-end's lines come back as data messages, an empty line
// included, and then an end message. A back-end failure comes back as a failure reply carrying the
// back-end's code. With no back-end, the reply is a failure with code 19.
TEST_F(JexSraServerTest, FetchList) {
    const struct {
        const char* name;
        bool withBackEnd;
        int backEndStatus;
        std::vector<std::string> messages;
    } cases[] = {
        {"the back-end's lines", true, 0, {"D:first", "D:", "D:third", "Z"}},
        {"back-end fails", true, JexSra::NOOPENSRQ, {"F:25"}},
        {"no back-end", false, 0, {"F:19"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Served served;
        served.backEnd.status = c.backEndStatus;
        RawClient client;
        std::vector<std::string> got;
        // The second argument says whether a back-end is attached. Without one, the server answers
        // LISTNOTAVAIL itself.
        served.Run(
            [&] {
                JexNetMsg connect = Connect("3");
                // The client's date "5 March 2001" reaches the back-end as "5-MAR-2001", inside
                // the list command.
                JexSraSetText(connect, kSraItemBefore, JexString("5 March 2001"));
                ASSERT_EQ(client.Open(connect), 0);
                EXPECT_EQ(client.Reply().Type(), kSraAccept);
                for (;;) {
                    RawClient::Msg m = client.Next();
                    if (m.Type() == kSraData) {
                        got.push_back("D:" + Bytes(m[kSraItemLine]));
                        continue;
                    }
                    if (m.Type() == kSraEnd) got.push_back("Z");
                    if (m.Type() == kSraFailure)
                        got.push_back("F:" + std::to_string(Unload(m.m).code));
                    break;
                }
                client.Session().Disconnect();
            },
            c.withBackEnd);
        EXPECT_EQ(got, c.messages);
        // With a back-end, the session's status is whatever the back-end returned, success
        // included.
        EXPECT_EQ(served.status, c.withBackEnd ? c.backEndStatus : JexSra::LISTNOTAVAIL);
        if (c.withBackEnd) {
            // A list fetch's work file is just a header. The list command takes the place of the
            // request number, and no line records follow it.
            EXPECT_EQ(served.backEnd.work,
                      served.Header("OPENCALLS/before=5-MAR-2001/created", "The subject"));
        }
    }
}

// The augment, review and list-fetch clients against the server.
TEST_F(JexSraServerTest, AugmentClient) {
    // "PROBAUGFAIL" is what Augment returns on failure, while Code() gives the back-end's own
    // error, NOPRODUCTS.
    const struct {
        const char* name;
        int backEndStatus;
        int result;
        int error;  // the request's error afterwards
    } cases[] = {
        {"back-end takes it", 0, JexSra::OK, JexSra::OK},
        // The server's error is the request's; the status is the failure
        // reply's own.
        {"back-end fails", JexSra::NOPRODUCTS, JexSra::PROBAUGFAIL, JexSra::NOPRODUCTS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Served served;
        served.backEnd.status = c.backEndStatus;
        int rc = -1;
        int error = -1;
        served.Run([&] {
            JexSession session;
            // The request number "sr-9" reaches the work file as "SRQ$SR-9", in upper case with
            // "SRQ$" in front. The body is split at each line feed into one record per line.
            JexSraAugmentSrq augment(&session, "sr-9", "More", "line one\nline two");
            rc = augment.Augment();
            error = augment.Code();
        });
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(error, c.error);
        // The server's status follows the back-end, whatever the client's return code is.
        EXPECT_EQ(served.status, c.backEndStatus);
        EXPECT_EQ(served.backEnd.work, served.Header("SRQ$SR-9", "More", ClientContact()) +
                                           "\x05line one\n\x05line two\n");
    }
}

// Units can be fetched in any order, here 2 before 1. Review returns each unit's text with a line
// feed added at its end: "second" becomes "second\n".
TEST_F(JexSraServerTest, ReviewClient) {
    Served served;
    served.backEnd.units = {"a\n\nb", "second"};
    int count = -1;
    std::vector<std::string> texts;
    served.Run([&] {
        JexSession session;
        JexSraReviewSrq review(&session, "SR-9");
        // The count attribute reflects the server's two units; it is not a fixed value.
        EXPECT_EQ(review.GetAttr(JexSra::SRQ_WORK_UNIT_COUNT, count), 0);
        for (int unit : {2, 1}) {
            JexString text;
            EXPECT_EQ(review.Review(unit, text), 0) << unit;
            texts.push_back(text.Text());
        }
    });
    EXPECT_EQ(count, 2);
    EXPECT_EQ(texts, (std::vector<std::string>{"second\n", "a\n\nb\n"}));
    // The client ends the connection by disconnecting once it has every unit.
    EXPECT_EQ(served.status, JexSra::PROTOCOLERR);
}

// List type 2 becomes the OPENCALLS command. The lines are joined with a line feed after each one,
// so "first", "" and "third" become "first\n\nthird\n".
TEST_F(JexSraServerTest, FetchClient) {
    Served served;
    int rc = -1;
    JexString list;
    served.Run([&] {
        JexSession session;
        JexSraFetchList fetch(&session, 2);
        fetch.SetAttr(JexSra::SRQ_BEFORE, "5 March 2001");
        rc = fetch.Fetch(list);
    });
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(list.Text(), "first\n\nthird\n");
    EXPECT_EQ(served.status, JexSra::OK);
    // The fetch client sets no subject, so the header's subject field stays empty.
    EXPECT_EQ(served.backEnd.work,
              served.Header("OPENCALLS/before=5-MAR-2001/created", "", ClientContact()));
}

// The serving server over an in-memory session.
struct InMemory {
    // The link delivers its chunks in order and keeps what the server sent, the state it ended in,
    // and the caller's access id.
    tavro::testing::SraMemoryLink link;
    ServingServer server;
    TestBackEnd backEnd;
    int status = -1;

    // Encodes the connect message and runs it the same way as prepared bytes.
    void Run(const JexNetMsg& connect, const std::vector<std::string>& messages) {
        Run(Bytes(connect.Encode()), messages);
    }
    // The connect data as encoded.
    void Run(const std::string& connect, const std::vector<std::string>& messages) {
        // The connect data comes first, then the caller's path. The platform code in the work file
        // is derived from that path, as CarriageReturnsAreWrittenAsTheyCome checks. After these
        // come the messages in order: "d" followed by a line, or "Z" to end.
        link.chunks = {connect, "x|TARNIX"};
        link.chunks.insert(link.chunks.end(), messages.begin(), messages.end());
        server.SetBackEnd(&backEnd);
        // The server prints to stderr as it goes. That output is captured and thrown away so the
        // test output stays readable.
        testing::internal::CaptureStderr();
        status = server.Serve(link);
        testing::internal::GetCapturedStderr();
    }
};

// A connect message of the kind whose item holds the value, encoded.
std::string ConnectWith(const char* kind, int item, const std::string& value) {
    JexNetMsg connect = Connect(kind);
    // The value is copied in as raw bytes, so it can carry any byte, line feeds included.
    connect[item] = JexBuffer(JexBufferBase(value.data(), static_cast<int>(value.size())));
    return Bytes(connect.Encode());
}

// A data message of a new request holding one header field, encoded.
std::string HeaderField(int item, const std::string& value) {
    // A data message whose item is a header field rather than a line. OsInfo, for example, is
    // written as "\x05Operating System Info : " followed by its value.
    JexNetMsg msg(kSraData);
    msg[item] = JexBuffer(JexBufferBase(value.data(), static_cast<int>(value.size())));
    return Bytes(msg.Encode());
}

// A line feed in a value that the client chooses would end its work-file
// record early and start one of the client's making: the request is refused
// with NODATAERR through the failure sequence, before the back-end sees it.
TEST_F(JexSraServerTest, ValuesHoldingALineFeedAreRefused) {
    const std::string plainNew = Bytes(Connect("0").Encode());
    // In the work file, a 0x02 record holds the access or request number. A line feed followed by
    // this text would therefore read as a second request number.
    const std::string forgedRecord = "\n\x02SRQ$SR-EVIL";
    const struct {
        const char* name;
        std::string connect;
        std::vector<std::string> messages;
        const char* context;
    } cases[] = {
        {"contact",
         ConnectWith("0", kSraItemContact, "tom" + forgedRecord),
         {"dline", "Z"},
         "JexSra::Server(): A value holds a line feed"},
        {"access number",
         ConnectWith("0", kSraItemAccessNumber, "ACC-1\n"),
         {"Z"},
         "JexSra::Server(): A value holds a line feed"},
        {"subject",
         ConnectWith("0", kSraItemSubject, "\nsubject"),
         {"Z"},
         "JexSra::Server(): A value holds a line feed"},
        {"request number to augment",
         ConnectWith("1", kSraItemRequestNumber, "SR-9" + forgedRecord),
         {"Z"},
         "JexSra::Server(): A value holds a line feed"},
        {"contact of a list fetch",
         ConnectWith("3", kSraItemContact, "a\nb"),
         {},
         "JexSra::Server(): A value holds a line feed"},
        {"subject of a list fetch",
         ConnectWith("3", kSraItemSubject, "a\n"),
         {},
         "JexSra::Server(): A value holds a line feed"},
        {"body line",
         plainNew,
         {"dfirst", "dsecond\n\x05forged", "Z"},
         "JexSraServer::NewSrq() A line holds a line feed"},
        {"header field",
         plainNew,
         {HeaderField(kSraItemOsInfo, "Linux\n\x05forged"), "Z"},
         "JexSraServer::NewSrq() A line holds a line feed"},
        {"line to add",
         Bytes(Connect("1").Encode()),
         {"dmore", "d\n", "Z"},
         "JexSraServer::AugSrq() A line holds a line feed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InMemory run;
        run.Run(c.connect, c.messages);
        EXPECT_EQ(run.status, JexSra::NODATAERR);
        EXPECT_EQ(run.server.Code(), JexSra::NODATAERR);
        EXPECT_EQ(Bytes(run.server.Args()[0]), c.context);
        EXPECT_EQ(run.backEnd.calls, 0);
        // The failure reply (or, before the connection was accepted, the
        // reject data) carries the error; the session is ended.
        ASSERT_FALSE(run.link.sent.empty());
        const std::string& last = run.link.sent.back();
        ASSERT_GE(last.size(), 2u);
        EXPECT_EQ(last[1], kSraFailure);
        JexNetMsg reply;
        // Each sent chunk has one byte in front of the message, so the message's type is byte 1
        // and decoding starts there.
        reply.Decode(last.data() + 1, static_cast<int>(last.size() - 1));
        EXPECT_EQ(Unload(reply).code, JexSra::NODATAERR);
        EXPECT_EQ(run.link.state, 3);
        // No work file is left behind after a refusal.
        EXPECT_TRUE(Install::Get().WorkFiles().empty());
    }
}

// Values without a line feed, carriage returns of Windows line ends
// included, are written byte for byte.
TEST_F(JexSraServerTest, CarriageReturnsAreWrittenAsTheyCome) {
    // The work file's layout, traced: 0x01 holds the contact, 0x02 the access number, 0x04 the
    // subject, and 0x06 the dispatch tag with a word. After these come the 0x05 records. Every
    // value is written byte for byte, its "\r" included.
    JexNetMsg connect = Connect("0");
    JexSraSetText(connect, kSraItemContact, JexString("tom@example\r"));
    JexSraSetText(connect, kSraItemSubject, JexString("The subject\r"));
    InMemory run;
    run.Run(connect, {HeaderField(kSraItemOsInfo, "Linux\r"), "dline one\r", "d\r", "Z"});
    EXPECT_EQ(run.status, JexSra::OK) << run.server.Describe(1).Text();
    JexBuffer dispatch;
    dispatch.SetLong(JexSraServer::kDispatchTag);
    JexBuffer word;
    // The platform code of the path "x|TARNIX" is 3, so the word is (2 << 8) + 3 = 515.
    word.SetLong((2 << 8) + JexSraServer::PlatformCode(JexString("x|TARNIX")));
    EXPECT_EQ(run.backEnd.work,
              "\x01tom@example\r\n\x02"
              "ACC-1\n\x04The subject\r\n\x06" +
                  Bytes(dispatch) + Bytes(word) +
                  "\n\x05Operating System Info : Linux\r\n\x05line one\r\n"
                  "\x05\r\n");
}

// The client's access id goes into the work file's name only as a short run
// of harmless characters.
TEST_F(JexSraServerTest, WorkFileNames) {
    // A work file's name is "jex_sra_", the pid as 8 hex digits, the time as 10 digits, a dot, and
    // the access id. In the access id, every byte other than letters, digits, '-', '_' and '.'
    // becomes '_', and it is cut to kMaxAcidInName bytes. So "../../x y/z" becomes ".._.._x_y_z".
    const struct {
        std::string acid;
        std::string suffix;
    } cases[] = {
        {"cli", "cli"},
        {"../../x y/z", ".._.._x_y_z"},
        {"c*li", "c_li"},
        {std::string(200, 'a'), std::string(JexSraServer::kMaxAcidInName, 'a')},
        {"A-b_9.\x01\xff", "A-b_9.__"},
    };
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "jex_sra_%8.8x", static_cast<unsigned>(::getpid()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.acid);
        InMemory run;
        run.link.acid = c.acid;
        run.Run(Connect("0"), {"Z"});
        EXPECT_EQ(run.status, JexSra::OK);
        const std::string& name = run.backEnd.workName;
        ASSERT_EQ(name.size(), 8 + 8 + 10 + 1 + c.suffix.size()) << name;
        EXPECT_EQ(name.substr(0, 16), prefix);
        // Bytes 16 to 25 are the time's digits, and byte 26 is the dot in front of the access id.
        EXPECT_EQ(name.find_first_not_of("0123456789", 16), 26u) << name;
        EXPECT_EQ(name.substr(27), c.suffix);
        EXPECT_EQ(run.link.sent.back()[1], kSraSuccess);
        EXPECT_TRUE(Install::Get().WorkFiles().empty());
    }
}

// A file of the same name is never reused or truncated.
TEST_F(JexSraServerTest, WorkFilesAreCreatedExclusively) {
    std::vector<std::string> taken;
    const long long now = static_cast<long long>(std::time(nullptr));
    // Files are made in advance for the current second and the two seconds after it, under the
    // name the server would pick for the access id "cli". The server's own second will then land
    // on a taken name.
    for (long long t = now; t < now + 3; ++t) {
        char name[64];
        std::snprintf(name, sizeof name, "jex_sra_%8.8x%10.10lld.cli",
                      static_cast<unsigned>(::getpid()), t);
        taken.push_back(name);
        WriteFile(name, "precious");
    }
    InMemory run;
    run.Run(Connect("0"), {"dline", "Z"});
    EXPECT_EQ(run.status, JexSra::OK);
    // Finding the name taken, the server tries the name with "_1" added instead of opening the
    // existing file.
    EXPECT_EQ(run.backEnd.workName.substr(run.backEnd.workName.size() - 2), "_1");
    for (const auto& name : taken) {
        EXPECT_EQ(ReadFile(name), "precious");
        std::filesystem::remove(name);
    }
}

// Where the session fails, the connection ends and the process goes on.
TEST_F(JexSraServerTest, SessionFailuresEndOnlyTheConnection) {
    // The link's code makes the session step fail. The server records which step it was and sends
    // nothing.
    const struct {
        const char* name;
        int sessionCode;
        bool connection;
        int status;
        const char* context;
    } cases[] = {
        {"settings refused", JexSession::BADATTRVALUE, true, JexSra::SESSIONERR,
         "JexSraServer::Server() ROUTE_MAP refused"},
        {"nothing to listen on", 0, false, JexSra::LISTENERR,
         "JexSraServer::Server() Listen failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InMemory run;
        run.link.code = c.sessionCode;
        if (c.connection) {
            run.Run(Connect("0"), {"Z"});
        } else {
            // Serve is called without Run, so the link holds no chunks and no caller ever arrives.
            run.server.SetBackEnd(&run.backEnd);
            run.status = run.server.Serve(run.link);
        }
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.server.Code(), c.status);
        EXPECT_EQ(Bytes(run.server.Args()[0]), c.context);
        EXPECT_TRUE(run.link.sent.empty());
    }
}

// The current directory is removed after the test moves into it, so the server cannot create its
// work file.
TEST_F(JexSraServerTest, WorkFileThatCannotBeCreated) {
    const std::filesystem::path gone = Install::Get().Path() / "gone";
    std::filesystem::create_directories(gone);
    ASSERT_EQ(::chdir(gone.c_str()), 0);
    std::filesystem::remove(gone);
    InMemory run;
    run.Run(Connect("0"), {"dline", "Z"});
    // The test changes back before anything else, so a failed check that follows cannot leave the
    // test in a removed directory.
    ASSERT_EQ(::chdir(Install::Get().Path().c_str()), 0);
    EXPECT_EQ(run.status, JexSra::FILEOPENERR);
    EXPECT_EQ(Bytes(run.server.Args()[0]), "JexSra::Server()File open Error");
    // The client receives the accept, then a failure reply, and the session ends. The back-end is
    // never called.
    ASSERT_EQ(run.link.sent.size(), 2u);
    EXPECT_EQ(run.link.sent[0][0], 'A');
    EXPECT_EQ(run.link.sent[1].substr(0, 2), "PF");
    EXPECT_EQ(run.link.state, 3);
    EXPECT_EQ(run.backEnd.calls, 0);
}

// A client that hangs up before the end of its request gets no answer, and
// the server's history record says the request failed and why.
TEST_F(JexSraServerTest, RequestAbandonedByTheClientIsRecordedAsFailed) {
    // The chunks stop after "dline" with no "Z", so the caller has gone before the end of its
    // request.
    const std::filesystem::path log = Install::Get().Path() / "logs" / "jex_history.log";
    const struct {
        const char* kind;
        int status;
        const char* name;
    } cases[] = {
        {"0", JexSra::PROBSUBFAIL, "PROBSUBFAIL"},
        {"1", JexSra::PROBAUGFAIL, "PROBAUGFAIL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // The log is removed before each case, so the record read afterwards belongs to this run.
        std::filesystem::remove(log);
        {
            InMemory run;
            run.Run(Connect(c.kind), {"dline"});
            EXPECT_EQ(run.status, c.status);
            EXPECT_EQ(run.server.Code(), c.status);
            ASSERT_EQ(run.link.sent.size(), 1u);  // the accept, no reply
            EXPECT_EQ(run.link.sent[0][0], 'A');
            EXPECT_EQ(run.backEnd.calls, 0);
            const std::string text = run.server.Describe(1).Text();
            EXPECT_NE(text.find("The client ended before the end of the request"),
                      std::string::npos)
                << text;
            // The chain shows it without the code names too.
            EXPECT_THAT(tavro::testing::ErrorTexts(run.server),
                        ::testing::Contains("The client ended before the end of the request"));
        }
        const std::string record = ReadFile(log);
        const size_t status = record.find("Exit-Status");
        ASSERT_NE(status, std::string::npos) << record;
        // Only the Exit-Status line is checked. It must name the failure's status and must not say
        // SUCCESSFUL.
        const std::string line = record.substr(status, record.find('\n', status) - status);
        EXPECT_EQ(line.find("SUCCESSFUL"), std::string::npos) << line;
        EXPECT_NE(line.find(c.name), std::string::npos) << line;
    }
}

}  // namespace
