// Gateway handshakes of the calling side: Connect against a scripted far gateway.
#include "jexlink/transport/gateway/GatewayHandshakeTestSupport.h"

#include "testing/support/ErrorChain.h"

namespace {

using namespace tavro::testing::gateway_handshake;

// ---------------------------------------------------------------------------
// The calling side: Connect against a scripted far gateway.

class CallingSide : public ::testing::Test {
protected:
    // Both scripted peers listen before the map is written, because the map entry needs far's
    // address; other serves only as the target of redirects.
    void SetUp() override {
        ASSERT_TRUE(far.Listen());
        ASSERT_TRUE(other.Listen());
        Map(RouteEntry("srv/snode/echo", far.Address()));
        client->SetAttr(JexGateway::ACID, "cli");
        client->SetAttr(JexGateway::NODE, "cnode");
    }
    // Writes the lines to one file in the temporary directory and points the client's ROUTE_MAP at
    // it; the cases that replace the client reuse this same file name, so they route by whatever
    // map was written last.
    void Map(const std::string& lines) {
        WriteFile(dir.Path() / "client->map", lines);
        client->SetAttr(JexGateway::ROUTE_MAP, (dir.Path() / "client->map").c_str());
    }
    void StartConnect() {
        // Connect blocks until the far side answers, so it runs on its own thread while the test
        // thread plays the far gateway through the scripted peers; result carries Connect's return
        // code back.
        result = std::async(std::launch::async, [this] {
            return client->Connect(JexFieldedString("srv", ','), JexFieldedString("snode", ','),
                                   JexString("echo"));
        });
    }
    // Waits kWaitMs. On a time-out it cuts the client's onward transport, if there is one, and
    // returns -1, which no case expects, so the test fails instead of hanging.
    int Result() {
        if (result.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready) {
            client->Transport(1) ? (void)client->Transport(1)->Disconnect() : (void)0;
            return -1;
        }
        return result.get();
    }
    // Accepts the client and reads its CONNECT.
    void TakeConnect(ScriptedPeer& peer) {
        // A failed ASSERT here returns from this helper only; the calling test goes on and fails
        // at its next check.
        ASSERT_TRUE(peer.Accept());
        ASSERT_TRUE(peer.Receive(connect));
        ASSERT_EQ(connect.Type(), 'C');
    }

    TempDir dir{"gwcall"};
    ScriptedPeer far;
    ScriptedPeer other;
    // Held through a pointer so that each case can replace it: a gateway serves one connection, as
    // RouteMapOutcomes shows.
    std::unique_ptr<QuietGateway> client = std::make_unique<QuietGateway>();
    JexNetMsg connect;
    std::future<int> result;
};

TEST_F(CallingSide, ConnectRecordCarriesEveryItem) {
    StartConnect();
    TakeConnect(far);
    // check_connect returns 0 only when all fifteen items it lists are present, so the record the
    // calling side builds passes the answering side's first check.
    EXPECT_EQ(JexGateway::check_connect(connect), 0);
    EXPECT_EQ(Text(connect['A']), "echo");
    EXPECT_EQ(Text(connect['T']), "srv");
    EXPECT_EQ(Text(connect['N']), "snode");
    // The originator's hop count is compared with one NUL byte, while H, R, p and r are compared
    // through Short; defaults of 7 hops, 5 redirects and priority 10.
    EXPECT_EQ(Text(connect['h']), std::string(1, '\0'));
    EXPECT_EQ(Text(connect['H']), Short(7));
    EXPECT_EQ(Text(connect['R']), Short(5));
    EXPECT_EQ(Text(connect['p']), Short(10));
    EXPECT_EQ(Text(connect['r']), Short(0));
    EXPECT_EQ(Text(connect['S']), "cli");
    EXPECT_EQ(Text(connect['n']), "cnode");
    EXPECT_EQ(Text(connect['y']), "cli/cnode");
    EXPECT_EQ(Text(connect['V']), "2.32 Exp");
    const std::string entry = Text(connect['P']);
    // rfind at position 0 is a starts-with test: the path entry begins with the system id, the
    // platform and an empty field, and holds an '&' further on.
    EXPECT_EQ(entry.rfind("cli/cnode|" + Text(connect['z']) + "||", 0), 0u) << entry;
    EXPECT_NE(entry.find('&'), std::string::npos);
    // Closing far without any answer makes Connect end with TRANSPORTERR.
    far.Close();
    EXPECT_EQ(Result(), JexGateway::TRANSPORTERR);
}

// One answer script per case: what the far gateway sends after the CONNECT,
// and the code and state Connect ends with.
struct AnswerCase {
    const char* name;
    std::function<void(ScriptedPeer& far, ScriptedPeer& other)> script;
    int code;
    const char* state;
    const char* cause;
};

TEST_F(CallingSide, EachAnswerGivesItsCodeAndState) {
    // Builds a REDIRECT answer that names the given peer's address in 'a' and carries the redirect
    // count in 'r'.
    auto redirectTo = [](ScriptedPeer& to, int count) {
        Items r = Answer();
        r['a'] = to.Address();
        r['r'] = Short(count);
        return r;
    };
    const AnswerCase cases[] = {
        {"hit", [](ScriptedPeer& f, ScriptedPeer&) { f.Send('H', Answer()); }, 0, "RUN", "<none>"},
        {"progress then hit",
         [](ScriptedPeer& f, ScriptedPeer&) {
             for (int i = 0; i < 5; ++i) f.Send('P', Answer("JexGateway::FORWARDED"));
             f.Send('H', Answer());
         },
         0, "RUN", "<none>"},
        {"redirect followed",
         [&](ScriptedPeer& f, ScriptedPeer& o) {
             // With R at 5, a redirect counting 3 is followed and the CONNECT to other carries 4,
             // while one counting 4 is refused with TULIPS in the case below.
             f.Send('r', redirectTo(o, 3));
             ASSERT_TRUE(o.Accept());
             JexNetMsg again;
             ASSERT_TRUE(o.Receive(again));
             EXPECT_EQ(Text(again['r']), Short(4));
             o.Send('H', Answer());
         },
         0, "RUN", "<none>"},
        {"redirect at the limit",
         [&](ScriptedPeer& f, ScriptedPeer& o) { f.Send('r', redirectTo(o, 4)); },
         JexGateway::TULIPS, "ERROR", "<none>"},
        {"reject",
         [](ScriptedPeer& f, ScriptedPeer&) { f.Send('J', Answer("JexGateway::NOPATH")); },
         JexGateway::REMOTEFAIL, "ERROR", "JexGateway::NOPATH"},
        {"reject of a version, without an address",
         [](ScriptedPeer& f, ScriptedPeer&) {
             // A reject without an address still yields REMOTEFAIL with the far cause, whereas a
             // HIT without 'V' is a PROTOCOL error.
             Items r = Answer("JexGateway::BADVERSION");
             r.erase('a');
             f.Send('J', r);
         },
         JexGateway::REMOTEFAIL, "ERROR", "JexGateway::BADVERSION"},
        {"hit without a version",
         [](ScriptedPeer& f, ScriptedPeer&) {
             Items r = Answer();
             r.erase('V');
             f.Send('H', r);
         },
         JexGateway::PROTOCOL, "ERROR", "<none>"},
        {"response", [](ScriptedPeer& f, ScriptedPeer&) { f.Send('R', Answer()); },
         JexGateway::PROTOCOL, "ERROR", "<none>"},
        {"data before the hit",
         [](ScriptedPeer& f, ScriptedPeer&) {
             f.Send('D', {{'D', "x"}});
         },
         JexGateway::PROTOCOL, "ERROR", "<none>"},
        {"closed without an answer", [](ScriptedPeer& f, ScriptedPeer&) { f.Close(); },
         JexGateway::TRANSPORTERR, "ERROR", "JexTransport::END"},
        {"garbage frame",
         [](ScriptedPeer& f, ScriptedPeer&) { f.Write(std::string("\5\0\0Hxxxx", 8)); },
         JexGateway::CORRUPTMSG, "ERROR", "<none>"},
    };
    // Each case gets a fresh client on the same map file, since a gateway that has connected or
    // failed cannot connect again.
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        client = std::make_unique<QuietGateway>();
        client->SetAttr(JexGateway::ACID, "cli");
        client->SetAttr(JexGateway::NODE, "cnode");
        client->SetAttr(JexGateway::ROUTE_MAP, (dir.Path() / "client->map").c_str());
        StartConnect();
        TakeConnect(far);
        c.script(far, other);
        EXPECT_EQ(Result(), c.code) << client->Describe(1).Text();
        EXPECT_EQ(StateName(*client), c.state);
        EXPECT_EQ(client->Code(), c.code);
        EXPECT_EQ(CauseName(*client), c.cause);
        // A successful case keeps the onward transport, and a failure releases it; PROTOCOL cases
        // are not checked either way.
        if (c.code == 0) {
            EXPECT_NE(client->Transport(1), nullptr);
        } else if (c.code != JexGateway::PROTOCOL) {
            EXPECT_EQ(client->Transport(1), nullptr);
        }
        // Both peers are closed after each case, so a connection left over by one script cannot
        // answer the next.
        far.Close();
        other.Close();
    }
}

TEST_F(CallingSide, RejectNamesTheRefusingGatewayWithItsError) {
    StartConnect();
    TakeConnect(far);
    // The second argument names the refusing gateway; WEEDS is described to the caller as "Max
    // hops exceeded".
    far.Send('J', Answer("JexGateway::WEEDS", "far/away"));
    ASSERT_EQ(Result(), JexGateway::REMOTEFAIL);
    const std::string described = client->Describe(1).Text();
    EXPECT_NE(described.find("Remote gateway failure at \"far/away\""), std::string::npos)
        << described;
    EXPECT_NE(described.find("Max hops exceeded"), std::string::npos) << described;
}

TEST_F(CallingSide, RouteMapOutcomes) {
    struct MapCase {
        const char* name;
        std::string lines;  // empty name: no file at all
        bool exists;
        int code;
    };
    // No usable entry gives NOROUTEMAPENTRY, entries that exist but cannot be reached give NOPATH,
    // and a missing file gives NOROUTEMAP with the route map's OPENFAIL under it.
    const MapCase cases[] = {
        {"every entry barred", "srv/snode/echo\tT/127.0.0.1/1\t1\tX\nsrv\tT/127.0.0.1/2\t2\tx\n",
         true, JexGateway::NOROUTEMAPENTRY},
        {"no matching entry", "other/node/app\tT/127.0.0.1/1\n", true, JexGateway::NOROUTEMAPENTRY},
        {"every entry unreachable", "srv/snode/echo\tT/127.0.0.1/1\nsrv\tZ/nowhere\n", true,
         JexGateway::NOPATH},
        {"no route map file", "", false, JexGateway::NOROUTEMAP},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.name);
        // No case here waits on a scripted peer, so Connect runs on the test thread with a gateway
        // of its own.
        QuietGateway g;
        const auto file = dir.Path() / (std::string(c.name) + ".map");
        if (c.exists) WriteFile(file, c.lines);
        g.SetAttr(JexGateway::ROUTE_MAP, file.c_str());
        g.SetAttr(JexGateway::ACID, "cli");
        g.SetAttr(JexGateway::NODE, "cnode");
        EXPECT_EQ(g.Connect(JexFieldedString("srv", ','), JexFieldedString("snode", ','),
                            JexString("echo")),
                  c.code);
        EXPECT_EQ(StateName(g), "ERROR");
        const std::string described = g.Describe(1).Text();
        if (c.code == JexGateway::NOROUTEMAPENTRY) {
            EXPECT_NE(described.find("Entry \"srv/snode/echo\" not found in route map\n\twhoami="
                                     "cli/cnode/echo"),
                      std::string::npos)
                << described;
        }
        if (c.code == JexGateway::NOROUTEMAP) {
            EXPECT_EQ(CauseName(g), "JexRouteMap::OPENFAIL");
        }
        // A gateway serves one connection.
        EXPECT_EQ(g.Connect(JexFieldedString("srv", ','), JexFieldedString("snode", ','),
                            JexString("echo")),
                  JexGateway::WRONGSTATE);
    }
}

// A connect that finds no path says where it tried: NOPATH on top, then each
// address tried, in order, with its transport's failure.
TEST_F(CallingSide, NoPathNamesEachAddressTriedWithItsFailure) {
    // Three addresses that fail in three ways: a loopback port with no listener refuses, a host
    // that does not resolve, and a transport letter the client does not know.
    const int closed = tavro::testing::ClosedLoopbackPort();
    ASSERT_GT(closed, 0);
    const std::string refused = tavro::testing::LoopbackTransportAddress(closed);
    const std::string unresolvable = std::string("T/") + tavro::testing::kUnresolvableHost + "/1";
    Map(RouteEntry("srv/snode/echo", refused, 1) + RouteEntry("srv/snode/echo", unresolvable, 2) +
        RouteEntry("srv", "Z/nowhere", 3));
    StartConnect();
    ASSERT_EQ(Result(), JexGateway::NOPATH);
    const std::string described = client->Describe(1).Text();
    EXPECT_EQ(
        described.rfind("--- JexGateway::NOPATH, No successful path found to remote server", 0), 0u)
        << described;
    const std::vector<std::string> chain = tavro::testing::ErrorChain(*client);
    // Each of the three failed addresses leaves one TRANSPORTERR in the error chain.
    EXPECT_EQ(std::count(chain.begin(), chain.end(), "JexGateway::TRANSPORTERR"), 3) << described;
    // Each address, and why, in the order tried.
    size_t at = 0;
    for (const std::string& text : {"/" + std::to_string(closed), std::string("refused"),
                                    std::string(tavro::testing::kUnresolvableHost),
                                    std::string("nowhere"), std::string("Unknown transport")}) {
        const size_t found = described.find(text, at);
        ASSERT_NE(found, std::string::npos) << text << " after " << at << " in\n" << described;
        at = found + text.size();
    }
}

// A connect through many routes that all fail keeps the causes of the
// first ones only: what it holds does not follow the length of the map.
TEST_F(CallingSide, NoPathKeepsTheFailuresOfTheFirstLegsOnly) {
    // Twenty unreachable entries, numbered 1 to 20; only the failures of the first 8 stay in the
    // chain and in the description.
    std::string lines;
    for (int i = 0; i < 20; ++i)
        lines += RouteEntry("srv/snode/echo", "Z/nowhere" + std::to_string(i) + "x", i + 1);
    Map(lines);
    StartConnect();
    ASSERT_EQ(Result(), JexGateway::NOPATH);
    const std::string described = client->Describe(1).Text();
    const std::vector<std::string> chain = tavro::testing::ErrorChain(*client);
    EXPECT_EQ(std::count(chain.begin(), chain.end(), "JexGateway::TRANSPORTERR"), 8) << described;
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(described.find("nowhere" + std::to_string(i) + "x") != std::string::npos, i < 8)
            << i << " in\n"
            << described;
}

// A client end in RUN with the scripted far gateway at the other end.
class RunningClient : public CallingSide {
protected:
    // Each test here starts from a client already in RUN: Open answers its CONNECT with a HIT.
    void SetUp() override {
        CallingSide::SetUp();
        Open();
    }
    // A new client end, connected and in RUN.
    void Open() {
        client = std::make_unique<QuietGateway>();
        client->SetAttr(JexGateway::ACID, "cli");
        client->SetAttr(JexGateway::NODE, "cnode");
        client->SetAttr(JexGateway::ROUTE_MAP, (dir.Path() / "client->map").c_str());
        StartConnect();
        TakeConnect(far);
        far.Send('H', Answer());
        ASSERT_EQ(Result(), 0);
    }
};

TEST_F(RunningClient, FinishFromThePeerEndsReadingAndDisconnectDoesNotWait) {
    // LEARN, then DATA, then FINISH. GetMsg skips the LEARN and returns the DATA; the FINISH then
    // gives SHUTDOWN with state FINISH and code 0.
    ASSERT_TRUE(far.Send('L', {{'t', "now"}, {'z', "fplat"}, {'y', "far"}, {'V', "2.32 Exp"}}));
    ASSERT_TRUE(far.Send('D', {{'D', "payload"}}));
    ASSERT_TRUE(far.Send('F', {}));
    JexBuffer b;
    // The LEARN is consumed; the DATA after it comes out.
    ASSERT_EQ(client->GetMsg(b), 0);
    EXPECT_EQ(Text(b), "payload");
    EXPECT_EQ(client->GetMsg(b), JexGateway::SHUTDOWN);
    EXPECT_EQ(StateName(*client), "FINISH");
    EXPECT_EQ(client->Code(), 0);
    // After the peer's FINISH, Disconnect sends its own FINISH, closes at once and leaves DONE;
    // any later GetMsg is WRONGSTATE.
    EXPECT_EQ(client->Disconnect(), 0);
    EXPECT_EQ(StateName(*client), "DONE");
    JexNetMsg r;
    ASSERT_TRUE(far.Receive(r));
    EXPECT_EQ(r.Type(), 'F');
    EXPECT_TRUE(far.Closed());
    EXPECT_EQ(client->GetMsg(b), JexGateway::WRONGSTATE);
}

TEST_F(RunningClient, DisconnectDiscardsDataUntilThePeersFinish) {
    // An empty payload still goes out as a DATA record whose 'D' item is present and empty.
    ASSERT_EQ(client->PutMsg(JexBuffer()), 0);
    JexNetMsg r;
    ASSERT_TRUE(far.Receive(r));
    EXPECT_EQ(r.Type(), 'D');
    EXPECT_EQ(Text(r['D']), "");  // present and empty
    // Disconnect waits for the peer's FINISH, so it runs on its own thread; the two DATA records
    // sent before that FINISH are discarded, and it returns 0.
    auto done = std::async(std::launch::async, [&] { return client->Disconnect(); });
    ASSERT_TRUE(far.Receive(r));
    EXPECT_EQ(r.Type(), 'F');
    far.Send('D', {{'D', "late"}});
    far.Send('D', {{'D', "later"}});
    far.Send('F', {});
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(done.get(), 0);
    EXPECT_EQ(StateName(*client), "DONE");
}

TEST_F(RunningClient, NetfailBecomesRemoteFailureNamingTheFailingGateway) {
    // A NETFAIL from the far end gives REMOTEFAIL with the failing gateway named and its error as
    // the cause; the transport is released, so PutMsg is WRONGSTATE.
    Items f = Answer("JexGateway::TRANSPORTERR", "mid/node");
    f['1'] = "T/a/1";
    f['2'] = "T/b/2";
    ASSERT_TRUE(far.Send('f', f));
    JexBuffer b;
    EXPECT_EQ(client->GetMsg(b), JexGateway::REMOTEFAIL);
    EXPECT_EQ(StateName(*client), "ERROR");
    EXPECT_EQ(CauseName(*client), "JexGateway::TRANSPORTERR");
    EXPECT_NE(
        std::string(client->Describe(1).Text()).find("Remote gateway failure at \"mid/node\""),
        std::string::npos);
    EXPECT_EQ(client->Transport(1), nullptr);
    EXPECT_EQ(client->PutMsg(JexBuffer()), JexGateway::WRONGSTATE);
}

TEST_F(RunningClient, UnexpectedRecordIsAProtocolErrorAndAClosedPeerATransportError) {
    // An unknown record type gives PROTOCOL but leaves the client reading: the next GetMsg reports
    // the closed peer as TRANSPORTERR.
    ASSERT_TRUE(far.Send('Q', {}));
    JexBuffer b;
    EXPECT_EQ(client->GetMsg(b), JexGateway::PROTOCOL);
    far.Close();
    EXPECT_EQ(client->GetMsg(b), JexGateway::TRANSPORTERR);
    EXPECT_EQ(StateName(*client), "ERROR");
    EXPECT_EQ(client->Transport(1), nullptr);
}

TEST_F(RunningClient, ASilentPeerIsBoundedByTheReadTimeOut) {
    // With a one-second read time-out, a peer that sends nothing gives TIMEOUT within the test's
    // 10 s margin, and the client closes its end.
    client->SetReadTimeout(1);
    int value = -1;
    ASSERT_EQ(client->GetAttr(JexGateway::READ_TIMEOUT, value), 0);
    EXPECT_EQ(value, 1);
    JexBuffer b;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client->GetMsg(b), JexGateway::TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(StateName(*client), "ERROR");
    EXPECT_TRUE(far.Closed());
}

// A bound is one deadline for the whole wait, however many records arrive
// on the way: a peer that sends records well within the bound, one after
// the other, is dropped at the bound all the same. GetMsg skips LEARN
// records; Disconnect discards DATA until the peer's FINISH.
TEST_F(RunningClient, RecordsOnTheWayDoNotRestartTheBound) {
    // One case for each wait that consumes records without returning them; the peer's record type
    // is one that wait skips.
    const struct {
        const char* name;
        int type;
        Items items;
        std::function<int(JexGateway&)> wait;
    } cases[] = {
        {"GetMsg skipping LEARN records", 'L',
         Items{{'t', "now"}, {'z', "fplat"}, {'y', "far"}, {'V', "2.32 Exp"}},
         [](JexGateway& g) {
             JexBuffer b;
             return g.GetMsg(b);
         }},
        {"Disconnect discarding DATA", 'D', Items{{'D', "more"}},
         [](JexGateway& g) { return g.Disconnect(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case uses the client from SetUp; each later one opens a new client, since the
        // previous wait left its client in ERROR.
        if (&c != &cases[0]) {
            ASSERT_NO_FATAL_FAILURE(Open());
        }
        client->SetReadTimeout(1);
        std::promise<void> stop;
        // The sender sends a record every 200 ms until stopped, at most 100 times (20 s); with a 1
        // s bound, TIMEOUT well under 10 s shows the records on the way never restarted the
        // deadline.
        std::thread sender([&, stopped = stop.get_future()] {
            // One record every 200 ms, for at most 20 s.
            for (int i = 0; i < 100 && stopped.wait_for(200ms) == std::future_status::timeout; ++i)
                if (!far.Send(c.type, c.items)) break;
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.wait(*client), JexGateway::TIMEOUT);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        stop.set_value();
        sender.join();
    }
}

// A peer that stops reading holds a write no longer than the read time-out:
// the record's write fails with TIMEOUT and the connection is closed, so the
// part of the record that went out is never taken as a message. The bound
// is one deadline for the whole record: a peer that takes a little now and
// then, well within the bound each time, is dropped at the bound all the same.
TEST_F(RunningClient, APeerThatStopsReadingIsBoundedByTheReadTimeOut) {
    // Far more than the socket buffers of both ends hold.
    constexpr int kLarge = 12 << 20;
    const struct {
        const char* name;
        std::chrono::milliseconds every;  // 0: never reads
    } cases[] = {
        {"never reading", 0ms},
        {"reading 16 KiB every 100 ms", 100ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases[0]) {
            ASSERT_NO_FATAL_FAILURE(Open());
        }
        client->SetReadTimeout(1);
        std::promise<void> stop;
        std::thread reader;
        // Draining 16 KiB every 100 ms passes 160 KiB a second: the 12 MiB record would need 768
        // reads, about 77 s, far past the 1 s bound.
        if (c.every > 0ms) {
            reader = std::thread([&, stopped = stop.get_future()] {
                char piece[16384];
                while (stopped.wait_for(c.every) == std::future_status::timeout)
                    if (::recv(far.Fd(), piece, sizeof piece, MSG_DONTWAIT) == 0) break;
            });
        }
        const JexBuffer large{JexBufferBase(kLarge)};
        const auto start = std::chrono::steady_clock::now();
        auto put = std::async(std::launch::async, [&] { return client->PutMsg(large); });
        // A write without a bound would never end: the test's own bound ends
        // it by closing the peer.
        const bool ended = put.wait_for(20s) == std::future_status::ready;
        const auto took = std::chrono::steady_clock::now() - start;
        stop.set_value();
        if (reader.joinable()) reader.join();
        if (!ended) far.Close();
        const int rc = put.get();
        ASSERT_TRUE(ended) << "the write was not bounded";
        EXPECT_EQ(rc, JexGateway::TIMEOUT);
        EXPECT_GE(took, 1s);
        EXPECT_LT(took, 10s);
        EXPECT_EQ(StateName(*client), "ERROR");
        EXPECT_EQ(client->Transport(1), nullptr);
        // What went out ends short of the record: no message comes of it.
        JexNetMsg r;
        // The record went out only in part, so far can read no whole message from it.
        EXPECT_FALSE(far.Receive(r));
    }
}

TEST_F(RunningClient, PayloadNoPeerWouldTakeIsRefusedAndTheConnectionStays) {
    // A payload of kJexMaxFrameLength is refused with FAILURE and the state stays RUN; nothing of
    // it reaches far, since the next record far reads is "after".
    JexBuffer huge{JexBufferBase(static_cast<int>(kJexMaxFrameLength))};
    EXPECT_EQ(client->PutMsg(huge), JexGateway::FAILURE);
    EXPECT_EQ(StateName(*client), "RUN");
    ASSERT_EQ(client->PutMsg(JexBuffer(JexString("after"))), 0);
    JexNetMsg r;
    ASSERT_TRUE(far.Receive(r));
    EXPECT_EQ(Text(r['D']), "after");
}

TEST_F(RunningClient, LearnIsOnlyForTheEndThatAccepted) {
    // send_learn from the calling end is WRONGSTATE: it sets Code but leaves the connection in
    // RUN.
    EXPECT_EQ(client->send_learn(), JexGateway::WRONGSTATE);
    EXPECT_EQ(client->Code(), JexGateway::WRONGSTATE);
    EXPECT_EQ(StateName(*client), "RUN");
}

// A gateway that never connected stays IDLE and refuses every exchange call with WRONGSTATE.
TEST(JexGatewayIdle, ExchangeCallsNeedARunningConnection) {
    QuietGateway g;
    JexBuffer b;
    EXPECT_EQ(g.GetMsg(b), JexGateway::WRONGSTATE);
    EXPECT_EQ(g.PutMsg(b), JexGateway::WRONGSTATE);
    EXPECT_EQ(g.Disconnect(), JexGateway::WRONGSTATE);
    EXPECT_EQ(g.send_learn(), JexGateway::WRONGSTATE);
    EXPECT_EQ(StateName(g), "IDLE");
}

}  // namespace
