// Gateway handshakes of the answering side: Listen against a scripted caller and scripted next
// gateways.
#include "jexlink/transport/gateway/GatewayHandshakeTestSupport.h"

namespace {

using namespace tavro::testing::gateway_handshake;

// ---------------------------------------------------------------------------
// The answering side: Listen on an inherited connection, against a
// scripted caller, with scripted next gateways behind it.

class AnsweringSide : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(entry.Listen());
        ASSERT_TRUE(next.Listen());
        ASSERT_TRUE(second.Listen());
        ASSERT_TRUE(caller.Connect(entry.Port()));
        ASSERT_TRUE(entry.Accept());
        ::setenv("JEX_TRANSPORT_TYPE", "T", 1);
        ::setenv("JEX_NET_HANDLE", std::to_string(entry.Release()).c_str(), 1);
    }
    void Start(const std::string& mapLines, const char* application = "*") {
        WriteFile(dir.Path() / "node->map", mapLines);
        node->SetAttr(JexGateway::ROUTE_MAP, (dir.Path() / "node->map").c_str());
        app = application;
        result = std::async(std::launch::async, [this] {
            return node->Listen(JexFieldedString("srv", ','), JexFieldedString("snode", ','),
                                JexString(app.c_str()));
        });
    }
    int Result() {
        if (result.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready) {
            caller.Close();
            return -1;
        }
        return result.get();
    }
    // Reads the records the caller receives up to and including one of type last.
    std::string Until(int last, std::vector<JexNetMsg>* got = nullptr) {
        std::string types;
        for (JexNetMsg r; caller.Receive(r);) {
            types += static_cast<char>(r.Type());
            if (got) got->push_back(r);
            if (r.Type() == last) break;
        }
        return types;
    }
    // A new gateway for the node and a new connection from the caller,
    // handed to it as the node's own (its handshake not started yet).
    void FreshConnection() {
        node = std::make_unique<QuietGateway>();
        caller.Close();
        ASSERT_TRUE(caller.Connect(entry.Port()));
        ASSERT_TRUE(entry.Accept());
        ::setenv("JEX_NET_HANDLE", std::to_string(entry.Release()).c_str(), 1);
    }
    void TakeOnward(ScriptedPeer& peer, JexNetMsg& onward) {
        ASSERT_TRUE(peer.Accept());
        ASSERT_TRUE(peer.Receive(onward));
        ASSERT_EQ(onward.Type(), 'C');
    }
    // The caller's CONNECT for the destination "far", with `items` otherwise.
    void ConnectToFar(Items items = ConnectItems()) {
        items['T'] = "far";
        ASSERT_TRUE(caller.Send('C', items));
    }
    // The node relays "far" to `next`, and the caller's CONNECT has reached
    // it, as `onward`.
    void RelayedToNext(JexNetMsg& onward, const Items& items = ConnectItems()) {
        Start(RouteEntry("far", next.Address()));
        ConnectToFar(items);
        TakeOnward(next, onward);
    }

    TempDir dir{"gwanswer"};
    ScriptedPeer entry;   // where the node's own connection comes from
    ScriptedPeer caller;  // the scripted calling end
    ScriptedPeer next;    // scripted next gateways
    ScriptedPeer second;
    std::unique_ptr<QuietGateway> node = std::make_unique<QuietGateway>();
    std::string app;
    std::future<int> result;
};

TEST_F(AnsweringSide, ConnectionForThisNodeIsAcceptedWithAHit) {
    Start("", "ECHO");
    Items c = ConnectItems();
    c['h'] = Short(4);
    c['H'] = Short(5);  // local acceptance does not count hops
    ASSERT_TRUE(caller.Send('C', c));
    JexNetMsg hit;
    ASSERT_TRUE(caller.Receive(hit));
    EXPECT_EQ(hit.Type(), 'H');
    EXPECT_EQ(Text(hit['a']), "(None)");
    EXPECT_EQ(Text(hit['/']), "JexGateway::OK");
    EXPECT_EQ(Text(hit['T']), "srv");
    EXPECT_EQ(Text(hit['N']), "snode");
    EXPECT_EQ(Text(hit['p']), Short(10));
    EXPECT_EQ(Text(hit['h']), Short(5));
    EXPECT_EQ(Text(hit['s']), "CONNREPLY");
    EXPECT_EQ(Text(hit['y']), "srv/snode");
    ASSERT_EQ(Result(), 0) << node->Describe(1).Text();
    EXPECT_EQ(StateName(*node), "RUN");
    EXPECT_TRUE(node->AcceptedHere());
    JexString application;
    node->GetAttr(JexGateway::APPLICATION, application);
    EXPECT_STREQ(application.Text(), "echo");
    JexString path;
    node->GetAttr(JexGateway::PATH, path);
    EXPECT_EQ(std::string(path.Text()).rfind(c['P'] + "\nsrv/snode|", 0), 0u) << path.Text();
    EXPECT_EQ(Text(hit['P']), path.Text());

    // Data both ways, then the caller's FINISH.
    ASSERT_TRUE(caller.Send('D', {{'D', "ping"}}));
    JexBuffer b;
    ASSERT_EQ(node->GetMsg(b), 0);
    EXPECT_EQ(Text(b), "ping");
    ASSERT_EQ(node->PutMsg(b), 0);
    JexNetMsg r;
    ASSERT_TRUE(caller.Receive(r));
    EXPECT_EQ(Text(r['D']), "ping");
    ASSERT_TRUE(caller.Send('F', {}));
    EXPECT_EQ(node->GetMsg(b), JexGateway::SHUTDOWN);
    EXPECT_EQ(node->Disconnect(), 0);
    ASSERT_TRUE(caller.Receive(r));
    EXPECT_EQ(r.Type(), 'F');
}

// A reader that gets each message into the buffer it got the last one in
// (an echo) holds the storage of one message, not of two: a second message
// of a size lands where the first did. Storage kept from a large message
// gives way to storage of a small one's size.
TEST_F(AnsweringSide, AReaderThatKeepsItsBufferHoldsOneMessagesStorage) {
    Start("", "ECHO");
    ASSERT_TRUE(caller.Send('C', ConnectItems()));
    ASSERT_EQ(Until('H'), "H");
    ASSERT_EQ(Result(), 0) << node->Describe(1).Text();

    enum Storage { kAny, kSame, kFitted };
    const struct {
        int bytes;
        Storage storage;
    } steps[] = {
        {1 << 20, kAny}, {1 << 20, kSame}, {1 << 20, kSame}, {100, kFitted}, {100, kSame},
    };
    JexBuffer b;
    for (size_t i = 0; i < std::size(steps); ++i) {
        const std::string sent(static_cast<size_t>(steps[i].bytes), static_cast<char>('a' + i));
        // The caller writes from a thread of its own: a large record may not
        // fit the socket's buffers until the node reads it.
        auto writing = std::async(std::launch::async, [&] {
            return caller.Send('D', {{'D', sent}});
        });
        const char* before = b.Data();
        ASSERT_EQ(node->GetMsg(b), 0) << "step " << i << ": " << node->Describe(1).Text();
        ASSERT_TRUE(writing.get()) << "step " << i;
        EXPECT_EQ(Text(b), sent) << "step " << i;
        if (steps[i].storage == kSame) {
            EXPECT_EQ(b.Data(), before) << "step " << i;
        } else if (steps[i].storage == kFitted) {
            EXPECT_LT(b.AllocatedLength(), 1024) << "step " << i;
        }
    }
}

TEST_F(AnsweringSide, LearnTeachesTheWayBackAndTravelsToTheCaller) {
    Start("");
    ASSERT_TRUE(caller.Send('C', ConnectItems()));
    ASSERT_EQ(Until('H'), "H");
    ASSERT_EQ(Result(), 0);
    ASSERT_EQ(node->send_learn(), 0);
    JexNetMsg learn;
    ASSERT_TRUE(caller.Receive(learn));
    EXPECT_EQ(learn.Type(), 'L');
    EXPECT_EQ(Text(learn['y']), "srv/snode");
    const std::string map = tavro::testing::ReadFile(dir.Path() / "node->map");
    EXPECT_EQ(map.rfind("cli/cnode/*\tt/", 0), 0u) << map;
    EXPECT_NE(map.find("/jex_nsd\t255\t\t# "), std::string::npos) << map;
}

// The node's writes on its connection to the caller so far.
uint32_t WritesToCaller(JexGateway& g) {
    JexTransport* t = g.Transport(0);
    return t ? t->Stats(1)->counters[JexNetStats::kMessagesSent] : 0;
}

// The HIT is held to go out with what the application does next: whatever
// that is, the caller has the HIT first, then the rest whole and in order,
// and a record that follows within the hold shares the HIT's write.
struct FirstStepCase {
    const char* name;
    std::function<int(JexGateway&)> step;     // the application's first step
    std::function<void(ScriptedPeer&)> then;  // the caller's part once it has `records`
    std::string records;                      // what the caller has by then
    bool joined;  // its record shares the HIT's write (counted while the connection stands)
};

TEST_F(AnsweringSide, TheHitGoesFirstWhateverTheApplicationDoesNext) {
    const std::string large(1 << 20, 'x');
    const FirstStepCase cases[] = {
        {"learn", [](JexGateway& g) { return g.send_learn(); }, nullptr, "HL", true},
        {"small data", [](JexGateway& g) { return g.PutMsg(JexBuffer("ping")); }, nullptr, "HD",
         true},
        {"large data",
         [&](JexGateway& g) {
             return g.PutMsg(
                 JexBuffer(JexBufferBase(large.data(), static_cast<int>(large.size()))));
         },
         nullptr, "HD", true},
        {"disconnect", [](JexGateway& g) { return g.Disconnect(); },
         [](ScriptedPeer& c) { c.Send('F', {}); }, "HF", false},
        {"read",
         [](JexGateway& g) {
             JexBuffer b;
             return g.GetMsg(b);
         },
         [](ScriptedPeer& c) {
             c.Send('D', {{'D', "ping"}});
         },
         "H", false},
        {"abandon",
         [](JexGateway& g) {
             g.Abandon();
             return 0;
         },
         nullptr, "H", false},
        {"release",
         [](JexGateway& g) {
             g.ReleaseTransport(0);
             return 0;
         },
         nullptr, "H", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(FreshConnection());
        Start("", "ECHO");
        const auto connectSent = std::chrono::steady_clock::now();
        ASSERT_TRUE(caller.Send('C', ConnectItems()));
        ASSERT_EQ(Result(), 0) << node->Describe(1).Text();
        std::chrono::steady_clock::time_point stepEnded;
        uint32_t writes = 0;
        auto stepping = std::async(std::launch::async, [&] {
            const int rc = c.step(*node);
            stepEnded = std::chrono::steady_clock::now();
            writes = WritesToCaller(*node);
            return rc;
        });
        std::vector<JexNetMsg> got;
        std::string types;
        for (JexNetMsg r; types.size() < c.records.size() && caller.Receive(r);) {
            types += static_cast<char>(r.Type());
            got.push_back(r);
        }
        if (c.then) c.then(caller);
        // A bound against a hang: the caller gone, the step ends.
        if (stepping.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready)
            caller.Close();
        EXPECT_EQ(stepping.get(), 0) << node->Describe(1).Text();
        EXPECT_EQ(types, c.records);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(Text(got[0]['/']), "JexGateway::OK");
        EXPECT_EQ(Text(got[0]['y']), "srv/snode");
        if (c.records == "HD") {
            EXPECT_EQ(got[1]['D'].Length(), c.name == std::string("large data") ? 1 << 20 : 4);
        }
        // The watch, armed once the CONNECT was in, cannot have written the
        // HIT before a step that ended within the hold of the CONNECT's
        // sending; a step that ended later may have been overtaken by it
        // anywhere before the step took what was held.
        if (c.joined && stepEnded - connectSent < JexGateway::kAnswerHold) {
            EXPECT_EQ(writes, 1u);
        }
        if (!c.then && c.records.size() == 1) {
            EXPECT_TRUE(caller.Closed());
        }
    }
}

// An application that sends nothing after it accepted does not keep the
// caller from its HIT: the hold ends by itself, and what the application
// sends later goes on its own.
TEST_F(AnsweringSide, AHitWhoseApplicationSendsNothingReachesTheCaller) {
    Start("", "ECHO");
    ASSERT_TRUE(caller.Send('C', ConnectItems()));
    ASSERT_EQ(Result(), 0) << node->Describe(1).Text();
    // The node is left alone until the caller has its HIT (or the bound
    // against a hang ends the wait).
    ASSERT_EQ(Until('H'), "H");
    ASSERT_EQ(node->send_learn(), 0);
    EXPECT_EQ(Until('L'), "L");
    EXPECT_EQ(WritesToCaller(*node), 2u);
}

// A record too large to frame, refused while the HIT waits for it, does
// not keep the HIT back: the caller has it while the application goes on
// to wait for the caller.
TEST_F(AnsweringSide, ARecordRefusedBehindTheHitLeavesTheHitToGoAlone) {
    // Made first: the refusal comes well within the hold.
    JexNetMsg tooLarge(JexGateway::kLearn);
    tooLarge['z'].SetLength(static_cast<int>(kJexMaxFrameLength));
    Start("", "ECHO");
    ASSERT_TRUE(caller.Send('C', ConnectItems()));
    ASSERT_EQ(Result(), 0) << node->Describe(1).Text();
    EXPECT_EQ(node->send_record(0, tooLarge), JexGateway::FAILURE);
    JexBuffer b;
    auto reading = std::async(std::launch::async, [&] { return node->GetMsg(b); });
    EXPECT_EQ(Until('H'), "H");
    ASSERT_TRUE(caller.Send('D', {{'D', "ping"}}));
    if (reading.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready)
        caller.Close();  // a bound against a hang
    EXPECT_EQ(reading.get(), 0) << node->Describe(1).Text();
    EXPECT_EQ(Text(b), "ping");
}

// One CONNECT per case and what the node answers: the record types the
// caller receives, the result and the state.
struct RefusalCase {
    const char* name;
    std::string map;
    const char* application;
    std::function<void(Items&)> change;
    std::string answers;
    int code;
    const char* state;
};

TEST_F(AnsweringSide, RefusalsAndRedirects) {
    const RefusalCase cases[] = {
        {"other application", "", "mail", nullptr, "J", JexGateway::NOROUTEMAPENTRY, "ERROR"},
        {"version 3", "", "*", [](Items& c) { c['V'] = "3.0 Exp"; }, "J", JexGateway::BADVERSION,
         "ERROR"},
        {"version 2.9 agrees", "", "*", [](Items& c) { c['V'] = "2.9"; }, "H", 0, "RUN"},
        {"forced redirect", "srv/snode\tT/127.0.0.1/9\t1\tF\n", "*", nullptr, "r",
         JexGateway::REDIRECTED, "DONE"},
        {"elsewhere without a route", "", "*", [](Items& c) { c['T'] = "far"; }, "J",
         JexGateway::NOROUTEMAPENTRY, "ERROR"},
        {"elsewhere past the hop limit", "far\tT/127.0.0.1/9\n", "*",
         [](Items& c) {
             c['T'] = "far";
             c['h'] = Short(4);
             c['H'] = Short(5);
         },
         "J", JexGateway::WEEDS, "ERROR"},
        // TCP addresses compare equal by their type alone.
        {"redirect back to the node's own address", "far\tT/127.0.0.1/9\t1\tR\n", "*",
         [](Items& c) { c['T'] = "far"; }, "r", JexGateway::REDIRECTED, "DONE"},
        {"every entry passed over", "far\tT/127.0.0.1/9\t1\tL\nfar/x\tT/127.0.0.1/8\t1\tX\n", "*",
         [](Items& c) { c['T'] = "far"; }, "J", JexGateway::NOPATH, "ERROR"},
        {"hop count that wraps", "", "*", [](Items& c) { c['h'] = Short(65535); }, "H", 0, "RUN"},
        {"wildcard lists", "", "*",
         [](Items& c) {
             c['T'] = "a,S*";
             c['N'] = "SNODE";
         },
         "H", 0, "RUN"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on a fresh connection and gateway.
        ASSERT_NO_FATAL_FAILURE(FreshConnection());
        Start(c.map, c.application);
        Items items = ConnectItems();
        if (c.change) c.change(items);
        ASSERT_TRUE(caller.Send('C', items));
        std::vector<JexNetMsg> got;
        EXPECT_EQ(Until(c.answers.back(), &got), c.answers);
        EXPECT_EQ(Result(), c.code) << node->Describe(1).Text();
        EXPECT_EQ(StateName(*node), c.state);
        if (!got.empty()) {
            JexString name;
            EXPECT_EQ(Text(got.back()['/']), std::string(node->CodeName(name).Text()));
        }
        if (!got.empty() && got.back().Type() == 'J') {
            // Every REJECT made after the route look-up names the entry's
            // address, empty when none was found; only the version refusal,
            // made before the look-up, has none.
            EXPECT_EQ(Text(got.back()['a']) == "<absent>", c.code == JexGateway::BADVERSION)
                << Text(got.back()['a']);
        }
        if (c.code != 0) {
            EXPECT_TRUE(caller.Closed());
        } else {
            int hops = -1;
            node->GetAttr(JexGateway::HOP_COUNT, hops);
            EXPECT_EQ(hops, (ItemShortOf(items['h']) + 1) & 0xFFFF);
        }
    }
}

TEST_F(AnsweringSide, IncompleteConnectIsAnsweredByNothing) {
    Start("");
    Items c = ConnectItems();
    c.erase('V');
    ASSERT_TRUE(caller.Send('C', c));
    EXPECT_EQ(Result(), JexGateway::PROTOCOL);
    EXPECT_EQ(StateName(*node), "ERROR");
    // The connection is closed at once, not kept until the gateway ends.
    EXPECT_EQ(node->Transport(0), nullptr);
    EXPECT_EQ(node->Transport(1), nullptr);
    EXPECT_EQ(caller.ReceiveAll(), "");
}

TEST_F(AnsweringSide, RelayPassesTheConnectOnAndCarriesRecordsUntilBothFinish) {
    Start(RouteEntry("far/fnode", "T/127.0.0.1/1", 1) + RouteEntry("far", next.Address(), 2));
    Items c = ConnectItems();
    c['N'] = "fnode";
    ConnectToFar(c);
    // The first entry cannot be reached; the second one is connected.
    std::vector<JexNetMsg> early(4);
    for (JexNetMsg& r : early) {
        ASSERT_TRUE(caller.Receive(r));
        EXPECT_EQ(r.Type(), 'P');
    }
    EXPECT_EQ(Text(early[0]['/']), "JexGateway::FORWARDED");
    EXPECT_EQ(Text(early[0]['a']), "t/127.0.0.1/1");  // as the route map keeps it
    EXPECT_EQ(Text(early[1]['/']), "JexGateway::TRANSPORTERR");
    EXPECT_EQ(Text(early[2]['/']), "JexGateway::FORWARDED");
    EXPECT_EQ(Text(early[3]['/']), "JexGateway::OK");
    EXPECT_EQ(Text(early[3]['1']), "<absent>");  // no argument left from before
    EXPECT_EQ(Text(early[3][':']), "<absent>");  // nor a cause

    JexNetMsg onward;
    TakeOnward(next, onward);
    EXPECT_EQ(Text(onward['h']), Short(1));
    EXPECT_EQ(Text(onward['y']), "cli/cnode");
    const std::string path = Text(onward['P']);
    EXPECT_EQ(Text(early[3]['P']), path);
    const auto newline = path.find('\n');
    ASSERT_NE(newline, std::string::npos);
    const std::string mine = path.substr(newline + 1);
    EXPECT_EQ(mine.rfind("srv/snode|", 0), 0u) << mine;
    // System id, platform, incoming link, onward link.
    EXPECT_EQ(std::count(mine.begin(), mine.end(), '|'), 3) << mine;
    EXPECT_EQ(std::count(mine.begin(), mine.end(), '&'), 2) << mine;

    next.Send('P', Answer("JexGateway::FORWARDED"));
    next.Send('H', Answer());
    EXPECT_EQ(Until('H'), "PH");

    // The relay: records pass unchanged in both directions.
    ASSERT_TRUE(caller.Send('D', {{'D', "up"}}));
    JexNetMsg r;
    ASSERT_TRUE(next.Receive(r));
    EXPECT_EQ(Text(r['D']), "up");
    ASSERT_TRUE(next.Send('D', {{'D', "down"}}));
    ASSERT_TRUE(caller.Receive(r));
    EXPECT_EQ(Text(r['D']), "down");
    ASSERT_TRUE(caller.Send('F', {}));
    ASSERT_TRUE(next.Receive(r));
    EXPECT_EQ(r.Type(), 'F');
    ASSERT_TRUE(next.Send('F', {}));
    ASSERT_TRUE(caller.Receive(r));
    EXPECT_EQ(r.Type(), 'F');
    next.Close();
    caller.Close();
    EXPECT_EQ(Result(), JexGateway::FORWARDED) << node->Describe(1).Text();
    EXPECT_EQ(StateName(*node), "DONE");
    EXPECT_EQ(node->Transport(0), nullptr);
    EXPECT_EQ(node->Transport(1), nullptr);
}

// What the next gateway answers the relaying node, and how it ends.
struct OnwardCase {
    const char* name;
    int redirectCount;  // carried in by the caller's CONNECT
    int maxRedirects;
    std::function<void(ScriptedPeer& next, ScriptedPeer& second)> script;
    std::string callerSees;  // record types until the connection closes
    int code;
    const char* state;
};

TEST_F(AnsweringSide, AnswersOfTheNextGateway) {
    const OnwardCase cases[] = {
        {"reject", 0, 5,
         [](ScriptedPeer& n, ScriptedPeer&) { n.Send('J', Answer("JexGateway::NOPATH")); }, "PPJ",
         JexGateway::REJECTED, "ERROR"},
        {"response", 0, 5, [](ScriptedPeer& n, ScriptedPeer&) { n.Send('R', Answer()); }, "PP",
         JexGateway::PROTOCOL, "ERROR"},
        {"incomplete answer", 0, 5,
         [](ScriptedPeer& n, ScriptedPeer&) {
             Items a = Answer();
             a.erase('y');
             n.Send('H', a);
         },
         "PP", JexGateway::PROTOCOL, "ERROR"},
        {"redirect past the limit", 2, 3,
         [](ScriptedPeer& n, ScriptedPeer&) { n.Send('r', Answer("JexGateway::REDIRECTED")); },
         "PPP", JexGateway::TULIPS, "ERROR"},
        {"redirect followed", 0, 5,
         [](ScriptedPeer& n, ScriptedPeer& s) {
             Items r = Answer("JexGateway::REDIRECTED");
             r['a'] = s.Address();
             n.Send('r', r);
             ASSERT_TRUE(s.Accept());
             JexNetMsg again;
             ASSERT_TRUE(s.Receive(again));
             EXPECT_EQ(Text(again['r']), Short(1));
             s.Send('J', Answer("JexGateway::WEEDS"));
         },
         "PPPPJ", JexGateway::REJECTED, "ERROR"},
        // The failed entry is reported and, with no entry left, refused.
        {"closed without an answer", 0, 5, [](ScriptedPeer& n, ScriptedPeer&) { n.Close(); },
         "PPPJ", JexGateway::NOPATH, "ERROR"},
    };
    for (const OnwardCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(FreshConnection());
        Items items = ConnectItems();
        items['r'] = Short(c.redirectCount);
        items['R'] = Short(c.maxRedirects);
        JexNetMsg onward;
        RelayedToNext(onward, items);
        c.script(next, second);
        const int code = Result();
        EXPECT_EQ(code, c.code) << node->Describe(1).Text();
        EXPECT_EQ(StateName(*node), c.state);
        if (c.code != JexGateway::PROTOCOL) {
            EXPECT_EQ(caller.ReceiveAll(), c.callerSees);
        } else {
            // Nothing more was sent; the connection stays with the gateway.
            node = std::make_unique<QuietGateway>();
            EXPECT_EQ(caller.ReceiveAll(), c.callerSees);
        }
        next.Close();
        second.Close();
    }
}

// A relay sent on by a REDIRECT relays to the gateway it was sent to, and
// its FORWARDED names that gateway's address, not the first one's.
TEST_F(AnsweringSide, ARedirectedRelayNamesWhereItWasSent) {
    JexNetMsg onward;
    RelayedToNext(onward);
    Items r = Answer("JexGateway::REDIRECTED");
    r['a'] = second.Address();
    next.Send('r', r);
    JexNetMsg again;
    TakeOnward(second, again);
    // Its path entry names the leg to where it was sent, not the one before.
    const std::string path = Text(again['P']);
    const std::string mine = path.substr(path.rfind('\n') + 1);
    EXPECT_EQ(mine.rfind("srv/snode|", 0), 0u) << path;
    EXPECT_EQ(std::count(mine.begin(), mine.end(), '&'), 2) << path;
    EXPECT_EQ(Text(onward['P']).substr(0, path.size() - mine.size()),
              path.substr(0, path.size() - mine.size()));
    second.Send('H', Answer());
    const std::string seen = Until('H');
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 'H') << seen;
    JexNetMsg f;
    ASSERT_TRUE(caller.Send('F', {}));
    ASSERT_TRUE(second.Receive(f));
    ASSERT_TRUE(second.Send('F', {}));
    ASSERT_TRUE(caller.Receive(f));
    second.Close();
    caller.Close();
    next.Close();
    EXPECT_EQ(Result(), JexGateway::FORWARDED) << node->Describe(1).Text();
    JexString sentTo;
    JexNetAddr(JexString(second.Address().c_str()), '/').Format(sentTo);
    ASSERT_NE(node->Args()[1].Data(), nullptr);
    EXPECT_STREQ(node->Args()[1].Data(), sentTo.Text());
}

TEST_F(AnsweringSide, CallerLostWhileWaitingSendsNetfailOnward) {
    JexNetMsg onward;
    RelayedToNext(onward);
    EXPECT_EQ(Until('P'), "P");
    caller.Close();
    // The node learns of the lost caller when its next write to it fails.
    for (int i = 0; i < 50 && result.wait_for(0s) != std::future_status::ready; ++i) {
        next.Send('P', Answer("JexGateway::FORWARDED"));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(Result(), JexGateway::TRANSPORTERR) << node->Describe(1).Text();
    EXPECT_EQ(next.ReceiveAll().back(), 'f');
}

// Each leg that failed before its HIT (a connection refused, a next gateway
// that closed without an answer) is a cause of the NOPATH the caller gets
// once no route is left, and of the relay's own error.
TEST_F(AnsweringSide, TheNopathOfARelayCarriesWhyEachLegFailed) {
    const int closedPort = tavro::testing::ClosedLoopbackPort();
    ASSERT_GT(closedPort, 0);
    Start(tavro::testing::LoopbackRouteEntry("far", closedPort, 1) +
          RouteEntry("far", next.Address(), 2));
    ConnectToFar();
    JexNetMsg onward;
    TakeOnward(next, onward);
    next.Close();
    std::vector<JexNetMsg> got;
    EXPECT_EQ(Until('J', &got), "PPPPPJ");
    EXPECT_EQ(Result(), JexGateway::NOPATH) << node->Describe(1).Text();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(Text(got.back()['/']), "JexGateway::NOPATH");
    JexString sent;
    JexProtocol::DescribeMsg(sent, got.back());
    const std::string own = node->Describe(1).Text();
    const std::string refusedAt = "/" + std::to_string(closedPort);
    for (const std::string& described : {std::string(sent.Text()), own}) {
        EXPECT_NE(described.find("No successful path found to remote server"), std::string::npos)
            << described;
        // The refused connection, named with its reason, then the closed leg.
        const size_t refused = described.find("Unable to connect to");
        EXPECT_NE(refused, std::string::npos) << described;
        EXPECT_NE(described.find(refusedAt, refused), std::string::npos) << described;
        EXPECT_NE(described.find("The connection was refused", refused), std::string::npos)
            << described;
        EXPECT_NE(described.find("End of data", refused), std::string::npos) << described;
    }
}

// The PROGRESS records a relay holds to pass back together wait a few
// milliseconds at most, even while the next gateway keeps sending more:
// the caller has the first of the next gateway's a few records into that
// stream, not at its end nor at the relay's cap on held bytes.
TEST_F(AnsweringSide, HeldProgressReachesTheCallerWhileTheNextGatewayKeepsSending) {
    JexNetMsg onward;
    RelayedToNext(onward);
    std::atomic<int> sent{0};
    std::atomic<bool> stop{false};
    std::thread stream([&] {
        // One every 5 ms, for 5 s at most: each comes before a 10 ms hold
        // would end by itself.
        for (int i = 0; i < 1000 && !stop; ++i) {
            if (!next.Send('P', Answer("JexGateway::FORWARDED"))) break;
            ++sent;
            std::this_thread::sleep_for(5ms);
        }
        next.Send('H', Answer());
    });
    // The relay's own FORWARDED and OK, then the first passed back.
    std::vector<JexNetMsg> got;
    for (JexNetMsg r; got.size() < 3 && caller.Receive(r);) got.push_back(r);
    const int sentThen = sent.load();
    stop = true;
    stream.join();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_LT(sentThen, 50);
    EXPECT_EQ(Until('H').back(), 'H');
    caller.Close();
    next.Close();
    Result();
}

// A caller that sends no CONNECT within the first-record bound has a REJECT
// for TIMEOUT that says why before its connection ends; one that stops in
// the middle of its CONNECT, whose stream no record can follow, is closed.
TEST_F(AnsweringSide, ACallerWithoutAConnectAtTheFirstRecordBoundIsToldWhy) {
    const struct {
        const char* name;
        std::string first;  // what the caller sends
        std::string answers;
    } cases[] = {
        {"silent", "", "J"},
        {"stopped inside its CONNECT", std::string("\x40\x00\x00C", 4), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(FreshConnection());
        node->SetFirstRecordTimeout(1);
        Start("");
        if (!c.first.empty()) {
            ASSERT_TRUE(caller.Write(c.first));
        }
        std::vector<JexNetMsg> got;
        EXPECT_EQ(Until('J', &got), c.answers);
        EXPECT_TRUE(caller.Closed());
        const int code = Result();
        if (c.answers.empty()) {
            EXPECT_NE(code, 0);
            continue;
        }
        EXPECT_EQ(code, JexGateway::TIMEOUT) << node->Describe(1).Text();
        EXPECT_EQ(StateName(*node), "ERROR");
        ASSERT_EQ(got.size(), 1u);
        // What a calling gateway needs of a REJECT (the copy keeps the items).
        for (int item : {'t', 'h', 'P', 'r', '/', 'y', 'V'})
            EXPECT_TRUE(got[0].HoldsData(item)) << static_cast<char>(item);
        EXPECT_EQ(Text(got[0]['/']), "JexGateway::TIMEOUT");
        EXPECT_EQ(Text(got[0]['y']), "srv/snode");
        JexString described;
        JexProtocol::DescribeMsg(described, got[0]);
        EXPECT_NE(std::string(described.Text())
                      .find("no CONNECT came within the first-record bound of 1 s"),
                  std::string::npos)
            << described.Text();
    }
}

// An onward connect that ends only once the relay's onward bound has passed
// is not used: the caller, still waiting, has the REJECT for the time-out
// and why, not a PROGRESS whose time is up as its write begins.
TEST_F(AnsweringSide, AnOnwardConnectEndingPastTheBoundGivesTheCallerTheTimeOut) {
    struct LateLeg {
        static JexTransport* Open(const JexNetAddr& address, void*) {
            auto leg = std::make_unique<JexTransport>();
            leg->SetSuppress(1);
            if (leg->Connect(address) != 0) return nullptr;
            // The bound began before the connect.
            std::this_thread::sleep_for(1100ms);
            return leg.release();
        }
    };
    node->SetOnwardTimeout(1);
    node->SetLegOpener(&LateLeg::Open, nullptr);
    Start(RouteEntry("far", next.Address()));
    ConnectToFar();
    std::vector<JexNetMsg> got;
    EXPECT_EQ(Until('J', &got), "PJ");
    EXPECT_EQ(Result(), JexGateway::TIMEOUT) << node->Describe(1).Text();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(Text(got.back()['/']), "JexGateway::TIMEOUT");
    EXPECT_NE(Text(got.back()[':']).find("gave no HIT within 1 s"), std::string::npos)
        << Text(got.back()[':']);
    EXPECT_TRUE(caller.Closed());
}

}  // namespace
