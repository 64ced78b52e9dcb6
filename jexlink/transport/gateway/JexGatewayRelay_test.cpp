// Tests of the gateway relay, its transport handler, the gateway listener and route learning.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jexlink/core/JexPlatform.h"
#include "jexlink/transport/gateway/JexGateway.h"
#include "jexlink/transport/gateway/JexGatewayListener.h"
#include "jexlink/transport/routes/JexRouteMap.h"
#include "testing/support/GatewayTestSupport.h"
#include "testing/support/ProcessStatus.h"
#include "testing/support/QuietGateway.h"

namespace {

using tavro::testing::FinishRelay;
using tavro::testing::kBound;
using tavro::testing::LinkedPair;
using tavro::testing::LinkThroughRelay;

using tavro::testing::QuietGateway;

std::string Text(const JexBuffer& b) {
    return b.Data() ? std::string(b.Data(), static_cast<size_t>(b.Length())) : "<absent>";
}

JexNetMsg Record(int type, std::initializer_list<std::pair<int, std::string>> items) {
    JexNetMsg m(type);
    for (const auto& [item, text] : items)
        m[item] = JexBuffer(text.data(), static_cast<int>(text.size()));
    return m;
}

JexNetMsg Learn() {
    return Record('L', {{'t', "time"}, {'z', "far platform"}, {'y', "far"}, {'V', "2.32 Exp"}});
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A temporary route map file, removed at the end.
struct MapFile {
    std::string path;
    explicit MapFile(const std::string& contents) {
        char name[] = "/tmp/tavro-gwmap-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        path = name;
        std::ofstream(path) << contents;
    }
    ~MapFile() { std::filesystem::remove(path); }
};

// caller (side 1) <-> (side 0) relay (side 1) <-> (side 0) far
class RelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(LinkThroughRelay(caller, relay, far), "");
        relay.set_state(JexGateway::GATEWAY);
    }

    void Start() {
        running = std::async(std::launch::async, [this] { return relay.relay(); });
    }

    // Reads a record, bounded: a read still waiting is ended by closing.
    static int Receive(JexGateway& g, int side, JexNetMsg& record) {
        auto got = std::async(std::launch::async, [&] { return g.recv_record(side, record); });
        if (got.wait_for(kBound) != std::future_status::ready) {
            g.Transport(side)->Disconnect();
            got.wait();
            return -1;
        }
        return got.get();
    }

    int Finish() { return FinishRelay(running, caller, far); }

    void TearDown() override {
        if (running.valid()) Finish();
    }

    QuietGateway caller;
    QuietGateway relay;
    QuietGateway far;
    std::future<int> running;
};

TEST_F(RelayTest, RecordsPassBothWaysUntilBothFinish) {
    Start();
    ASSERT_EQ(caller.send_record(1, Record('D', {{'D', "up"}})), 0);
    ASSERT_EQ(caller.send_record(1, Record('Q', {{'x', "query"}})), 0);
    ASSERT_EQ(caller.send_record(1, Record('F', {})), 0);
    JexNetMsg got;
    ASSERT_EQ(Receive(far, 0, got), 0);
    EXPECT_EQ(Text(got['D']), "up");
    ASSERT_EQ(Receive(far, 0, got), 0);
    EXPECT_EQ(got.Type(), 'Q');
    EXPECT_EQ(Text(got['x']), "query");
    ASSERT_EQ(Receive(far, 0, got), 0);
    EXPECT_EQ(got.Type(), 'F');
    ASSERT_EQ(far.send_record(0, Record('D', {{'D', "down"}})), 0);
    ASSERT_EQ(far.send_record(0, Record('F', {})), 0);
    ASSERT_EQ(Receive(caller, 1, got), 0);
    EXPECT_EQ(Text(got['D']), "down");
    ASSERT_EQ(Receive(caller, 1, got), 0);
    EXPECT_EQ(got.Type(), 'F');
    EXPECT_EQ(Finish(), 0);
    EXPECT_EQ(relay.Transport(0), nullptr);
    EXPECT_EQ(relay.Transport(1), nullptr);
    EXPECT_EQ(relay.Code(), 0);
    EXPECT_EQ(relay.State(), JexGateway::GATEWAY);
}

TEST_F(RelayTest, ANetfailFromTheFarSideIsForwardedAndReported) {
    Start();
    QuietGateway failing;
    failing.SetSuppress(1);
    failing.ExcSet(JexGateway::NOPATH, JexExcArgs("JexGateway::Connect", "app", "a", "b", "c"));
    JexNetMsg netfail;
    failing.SetSystemId("far-sys");
    failing.make_netfail(netfail, nullptr);
    ASSERT_EQ(far.send_record(0, netfail), 0);
    JexNetMsg got;
    ASSERT_EQ(Receive(caller, 1, got), 0);
    EXPECT_EQ(got.Type(), 'f');
    EXPECT_EQ(Text(got['y']), "far-sys");
    caller.ReleaseTransport(1);  // direction A's read fails: no second NETFAIL
    EXPECT_EQ(Finish(), JexGateway::REMOTEFAIL);
    EXPECT_EQ(relay.Code(), JexGateway::REMOTEFAIL);
    EXPECT_STREQ(relay.FormattedText(0).Text(), "Remote gateway failure at \"far-sys\"");
    ASSERT_NE(relay.Cause(), nullptr);
    EXPECT_EQ(relay.Cause()->Code(), JexGateway::NOPATH);
    // The far end sees its link closed, not a NETFAIL of ours.
    EXPECT_EQ(Receive(far, 0, got), JexGateway::TRANSPORTERR);
}

TEST_F(RelayTest, AFarSideThatReportsAndClosesReachesACallerStillSending) {
    Start();
    // The caller keeps sending while the far side reports and closes: the
    // writes to the far side fail, and the far side's report still arrives
    // whole, alone and first.
    std::atomic<bool> stop{false};
    auto flood = std::async(std::launch::async, [&] {
        const std::string payload(1 << 18, 'x');
        while (!stop && caller.send_record(1, Record('D', {{'D', payload}})) == 0) {
        }
    });
    QuietGateway failing;
    failing.ExcSet(JexGateway::NOPATH, JexExcArgs("JexGateway::Connect", "app", "a", "b", "c"));
    failing.SetSystemId("far-sys");
    JexNetMsg netfail;
    failing.make_netfail(netfail, nullptr);
    ASSERT_EQ(far.send_record(0, netfail), 0);
    far.ReleaseTransport(0);
    JexNetMsg got;
    const int received = Receive(caller, 1, got);
    stop = true;
    EXPECT_EQ(received, 0);
    EXPECT_EQ(got.Type(), 'f');
    EXPECT_EQ(Text(got['y']), "far-sys");
    // The relay goes on reading what the caller sends: its last write ends.
    if (flood.wait_for(kBound) != std::future_status::ready) {
        ADD_FAILURE() << "the caller's writes stalled";
        caller.Transport(1)->Disconnect();
        flood.wait();
    }
    caller.ReleaseTransport(1);
    EXPECT_EQ(Finish(), JexGateway::REMOTEFAIL);
    EXPECT_EQ(relay.Code(), JexGateway::REMOTEFAIL);
}

TEST_F(RelayTest, ACallerThatClosesTurnsIntoOneNetfailForTheFarEnd) {
    Start();
    ASSERT_EQ(caller.send_record(1, Record('D', {{'D', "last"}})), 0);
    caller.ReleaseTransport(1);
    JexNetMsg got;
    ASSERT_EQ(Receive(far, 0, got), 0);
    EXPECT_EQ(Text(got['D']), "last");
    ASSERT_EQ(Receive(far, 0, got), 0);
    EXPECT_EQ(got.Type(), 'f');
    EXPECT_EQ(Text(got['s']), "GATEWAY");
    EXPECT_EQ(Text(got['/']), "JexGateway::TRANSPORTERR");
    EXPECT_EQ(JexGateway::CheckRecord(got), 0);
    far.ReleaseTransport(0);
    EXPECT_EQ(Finish(), JexGateway::TRANSPORTERR);
    EXPECT_EQ(relay.Code(), JexGateway::TRANSPORTERR);
    EXPECT_STREQ(relay.Args()[0].Data(), "JexGateway::transfer() from");
}

// DATA records of every size pass both ways whole, and the records after
// them start where they should.
TEST_F(RelayTest, LargeDataRecordsPassWholeBothWays) {
    Start();
    for (int n : {0, 1, 70000, (1 << 20) + 3}) {
        SCOPED_TRACE(n);
        std::string payload(static_cast<size_t>(n), '\0');
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13 + n);
        const JexNetMsg data = Record('D', {{'D', payload}});
        for (int fromCaller : {1, 0}) {
            QuietGateway& sender = fromCaller ? caller : far;
            QuietGateway& receiver = fromCaller ? far : caller;
            const int outSide = fromCaller ? 1 : 0;
            auto sent = std::async(std::launch::async, [&] {
                return sender.send_record(outSide, data) == 0 &&
                       sender.send_record(outSide, Record('D', {{'D', "next"}})) == 0;
            });
            JexNetMsg got;
            ASSERT_EQ(Receive(receiver, 1 - outSide, got), 0);
            EXPECT_EQ(got.Type(), 'D');
            EXPECT_TRUE(Text(got['D']) == payload);
            ASSERT_EQ(Receive(receiver, 1 - outSide, got), 0);
            EXPECT_EQ(Text(got['D']), "next");
            ASSERT_EQ(sent.wait_for(kBound), std::future_status::ready);
            EXPECT_TRUE(sent.get());
        }
    }
    ASSERT_EQ(caller.send_record(1, Record('F', {})), 0);
    ASSERT_EQ(far.send_record(0, Record('F', {})), 0);
    EXPECT_EQ(Finish(), 0);
}

using tavro::testing::OpenPipes;

// The pipe a direction passes its DATA records through is kept only while
// records come: once both directions have carried large records and the
// relay stays idle, it holds none, while the connection goes on.
TEST_F(RelayTest, AnIdleRelayHoldsNoPipeWhateverItCarried) {
    const int before = OpenPipes();
    Start();
    const std::string payload(1 << 20, 'p');
    for (int fromCaller : {1, 0, 1}) {
        QuietGateway& sender = fromCaller ? caller : far;
        QuietGateway& receiver = fromCaller ? far : caller;
        const int outSide = fromCaller ? 1 : 0;
        auto sent = std::async(std::launch::async, [&] {
            return sender.send_record(outSide, Record('D', {{'D', payload}})) == 0;
        });
        JexNetMsg got;
        ASSERT_EQ(Receive(receiver, 1 - outSide, got), 0);
        EXPECT_TRUE(Text(got['D']) == payload);
        ASSERT_EQ(sent.wait_for(kBound), std::future_status::ready);
        EXPECT_TRUE(sent.get());
    }
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (OpenPipes() > before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(OpenPipes(), before);
    // Still relaying, through a new pipe.
    ASSERT_EQ(caller.send_record(1, Record('D', {{'D', payload}})), 0);
    JexNetMsg got;
    ASSERT_EQ(Receive(far, 0, got), 0);
    EXPECT_TRUE(Text(got['D']) == payload);
    ASSERT_EQ(caller.send_record(1, Record('F', {})), 0);
    ASSERT_EQ(far.send_record(0, Record('F', {})), 0);
    EXPECT_EQ(Finish(), 0);
}

// A caller that stops in the middle of a DATA record: the far end, which
// holds the start of the record, sees its connection end, never a record
// made of the part and of what followed.
TEST_F(RelayTest, ACallerThatClosesInsideARecordEndsTheFarSide) {
    Start();
    const int length = (1 << 20) + 1;
    const std::string head = {0,
                              0,
                              static_cast<char>(length & 0xFF),
                              static_cast<char>((length >> 8) & 0xFF),
                              static_cast<char>((length >> 16) & 0xFF),
                              0,
                              0,
                              'd'};
    const std::string part = head + std::string(300000, 'p');
    ASSERT_EQ(caller.Transport(1)->PutData(part.data(), static_cast<int>(part.size()), 0), 0);
    caller.ReleaseTransport(1);
    JexNetMsg got;
    const int rc = Receive(far, 0, got);
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, -1);  // ended by the relay, not by the bound
    far.ReleaseTransport(0);
    EXPECT_EQ(Finish(), JexGateway::TRANSPORTERR);
    EXPECT_STREQ(relay.Args()[0].Data(), "JexGateway::transfer() from");
}

// A far side that stops reading inside a long DATA record holds the relay
// no longer than its idle limit (and the linger of the leg's close): both
// legs end and the relay reports a transport failure.
TEST_F(RelayTest, AFarSideThatStallsInsideARecordIsEndedByTheIdleLimit) {
    relay.SetRelayIdleLimit(1);
    Start();
    const std::string payload(16 << 20, 's');
    auto sent = std::async(std::launch::async, [&] {
        return caller.send_record(1, Record('D', {{'D', payload}}));
    });
    EXPECT_EQ(Finish(), JexGateway::TRANSPORTERR);
    // The caller's write ends too (done, or failed on its ended link).
    EXPECT_EQ(sent.wait_for(kBound), std::future_status::ready);
}

// A caller that goes away while the far side stays open and silent: the
// far side is told, and the relay ends once the settle time after the
// failure is over, though nobody closes the far leg.
TEST_F(RelayTest, ACallerThatGoesAwayEndsTheRelayWithinTheSettleTime) {
    Start();
    const auto started = std::chrono::steady_clock::now();
    caller.ReleaseTransport(1);
    JexNetMsg got;
    ASSERT_EQ(Receive(far, 0, got), 0);
    EXPECT_EQ(got.Type(), 'f');
    EXPECT_EQ(Finish(), JexGateway::TRANSPORTERR);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
}

TEST_F(RelayTest, LearnFromTheFarSideTeachesBackRoutesAndFromTheCallerNothing) {
    MapFile map("");
    // The relay answered a caller from sa,sb on nx for app.
    relay.set_state(JexGateway::IDLE);
    relay.SetAttr(JexGateway::ACID, "sa,sb");
    relay.SetAttr(JexGateway::NODE, "nx");
    relay.SetAttr(JexGateway::ROUTE_MAP, map.path.c_str());
    relay.StartConnect(JexFieldedString("da", ','), JexFieldedString("dn", ','), "app");
    relay.set_state(JexGateway::GATEWAY);
    JexString calling;
    relay.Transport(0)->GetAttr(JexTransport::kCalling, calling);
    Start();
    ASSERT_EQ(caller.send_record(1, Learn()), 0);
    JexNetMsg got;
    ASSERT_EQ(Receive(far, 0, got), 0);
    EXPECT_EQ(got.Type(), 'L');
    ASSERT_EQ(far.send_record(0, Learn()), 0);
    ASSERT_EQ(Receive(caller, 1, got), 0);
    EXPECT_EQ(got.Type(), 'L');
    ASSERT_EQ(caller.send_record(1, Record('F', {})), 0);
    ASSERT_EQ(Receive(far, 0, got), 0);
    ASSERT_EQ(far.send_record(0, Record('F', {})), 0);
    ASSERT_EQ(Receive(caller, 1, got), 0);
    EXPECT_EQ(Finish(), 0);

    JexNetAddr learned(calling, '/');
    learned.SetService("jex_nsd");
    JexString address = learned.Text();
    address.ToLower();
    const std::string file = ReadAll(map.path);
    EXPECT_EQ(Count(file, "\n"), 2u) << file;
    JexString node;
    const JexString platform = JexPlatform::CurrentText(node);
    const std::string author =
        " - B entry author=" + std::string(platform.Text()) + ", message author=far platform\n";
    EXPECT_EQ(file.find("sa/nx/*\t" + std::string(address.Text()) + "\t255\t\t# "), 0u) << file;
    EXPECT_NE(file.find("sb/nx/*\t" + std::string(address.Text()) + "\t255\t\t# "),
              std::string::npos)
        << file;
    EXPECT_EQ(Count(file, author), 2u) << file;
}

// A record of `size` bytes that says which it is: its index first.
std::string Numbered(int index, size_t size) {
    std::string payload = std::to_string(index) + ":";
    payload.resize(std::max(size, payload.size()), static_cast<char>('a' + index % 26));
    return payload;
}

// Sends `count` numbered DATA records of the sizes in turn, then nothing
// more; true when every send succeeded.
bool SendNumbered(JexGateway& g, int side, int count, const std::vector<size_t>& sizes) {
    for (int i = 0; i < count; ++i)
        if (g.send_record(side, Record('D', {{'D', Numbered(i, sizes[i % sizes.size()])}})) != 0)
            return false;
    return true;
}

// Receives `count` numbered DATA records: empty when they came whole and in
// order, else what went wrong.
std::string ReceiveNumbered(JexGateway& g, int side, int count, const std::vector<size_t>& sizes) {
    JexNetMsg got;
    for (int i = 0; i < count; ++i) {
        if (g.recv_record(side, got) != 0) return "record " + std::to_string(i) + " not received";
        if (got.Type() != 'D' || Text(got['D']) != Numbered(i, sizes[i % sizes.size()]))
            return "record " + std::to_string(i) + " differs";
    }
    return "";
}

// Makes the kernel's send buffer of a leg's socket small, so that a writer
// whose peer does not read waits after a few hundred kilobytes. (A receive
// buffer made small on a connection is not: the window it had offered
// already would then shrink, and the kernel resends what it drops only
// after a back-off.)
void SmallSendBuffer(JexGateway& g, int side) {
    const int fd = g.Transport(side)->Endpoint()->Handle();
    const int size = 128 * 1024;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
}

// Waits for the peers' tasks; on a stall, ends both peers' links so that
// they end, and fails.
void AwaitPeers(QuietGateway& caller, QuietGateway& far,
                std::vector<std::future<std::string>>& all) {
    bool stalled = false;
    for (auto& task : all)
        if (!stalled && task.wait_for(kBound) != std::future_status::ready) stalled = true;
    if (stalled) {
        ADD_FAILURE() << "the records stalled";
        caller.Transport(1)->Abort();
        far.Transport(0)->Abort();
    }
    for (auto& task : all) EXPECT_EQ(task.get(), "");
}

// Records of every size both ways at once, small ones and large: each side
// gets the other's whole and in order, while it sends its own.
TEST_F(RelayTest, RecordsBothWaysAtOncePassWholeAndInOrder) {
    Start();
    const std::vector<size_t> sizes = {0, 1, 200, 500, 4090, 4200, 20000, 70000, 60};
    const int count = 200;
    std::vector<std::future<std::string>> all;
    all.push_back(std::async(std::launch::async, [&] {
        return std::string(SendNumbered(caller, 1, count, sizes) ? ""
                                                                 : "the caller could not send");
    }));
    all.push_back(std::async(std::launch::async, [&] {
        return std::string(SendNumbered(far, 0, count, sizes) ? "" : "the far side could not send");
    }));
    all.push_back(
        std::async(std::launch::async, [&] { return ReceiveNumbered(far, 0, count, sizes); }));
    all.push_back(
        std::async(std::launch::async, [&] { return ReceiveNumbered(caller, 1, count, sizes); }));
    AwaitPeers(caller, far, all);
    ASSERT_EQ(caller.send_record(1, Record('F', {})), 0);
    ASSERT_EQ(far.send_record(0, Record('F', {})), 0);
    EXPECT_EQ(Finish(), 0);
}

// The far side sends all it has before it reads anything, while the caller
// sends to it and reads at once. The relay must go on reading the far side
// while its writes to it wait, or both would wait for ever: the far side on
// a relay that does not read it, the relay on a far side that does not read.
// The records are small and their frames 512 bytes each, so that the relay's
// reads take whole records until its writes to the far side fill up.
TEST_F(RelayTest, AFarSideThatReadsOnlyOnceItHasSentStallsNoDirection) {
    SmallSendBuffer(relay, 1);
    SmallSendBuffer(far, 0);
    Start();
    const std::vector<size_t> sizes = {508};
    const int count = 5000;
    std::vector<std::future<std::string>> all;
    all.push_back(std::async(std::launch::async, [&] {
        return std::string(SendNumbered(caller, 1, count, sizes) ? ""
                                                                 : "the caller could not send");
    }));
    all.push_back(
        std::async(std::launch::async, [&] { return ReceiveNumbered(caller, 1, count, sizes); }));
    all.push_back(std::async(std::launch::async, [&] {
        if (!SendNumbered(far, 0, count, sizes)) return std::string("the far side could not send");
        return ReceiveNumbered(far, 0, count, sizes);
    }));
    AwaitPeers(caller, far, all);
    ASSERT_EQ(caller.send_record(1, Record('F', {})), 0);
    ASSERT_EQ(far.send_record(0, Record('F', {})), 0);
    EXPECT_EQ(Finish(), 0);
}

// A record whose bytes arrive in two pieces, cut anywhere, goes on whole,
// and the record after it starts where it should.
TEST_F(RelayTest, ARecordThatArrivesInPiecesPassesWhole) {
    Start();
    JexBuffer query;
    ASSERT_EQ(Record('Q', {{'x', "query"}}).Encode(query), JexNetMsg::kEncoded);
    const std::string data = "dsmall data";
    const std::string encoded(query.Data(), static_cast<size_t>(query.Length()));
    for (const std::string& body : {data, encoded}) {
        char head[8];
        const int used = JexFrameHead(head, static_cast<int>(body.size()));
        const std::string frame = std::string(head, static_cast<size_t>(used)) + body;
        for (size_t cut : {size_t{1}, size_t{3}, size_t{5}, frame.size() - 1}) {
            SCOPED_TRACE(std::to_string(body.size()) + " cut at " + std::to_string(cut));
            JexTransport& out = *caller.Transport(1);
            ASSERT_EQ(out.PutData(frame.data(), static_cast<int>(cut), 0), 0);
            // Time for the relay to read the first piece alone.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_EQ(out.PutData(frame.data() + cut, static_cast<int>(frame.size() - cut), 0), 0);
            ASSERT_EQ(caller.send_record(1, Record('D', {{'D', "next"}})), 0);
            JexNetMsg got;
            ASSERT_EQ(Receive(far, 0, got), 0);
            if (body == data) {
                EXPECT_EQ(Text(got['D']), "small data");
            } else {
                EXPECT_EQ(got.Type(), 'Q');
                EXPECT_EQ(Text(got['x']), "query");
            }
            ASSERT_EQ(Receive(far, 0, got), 0);
            EXPECT_EQ(Text(got['D']), "next");
        }
    }
    ASSERT_EQ(caller.send_record(1, Record('F', {})), 0);
    ASSERT_EQ(far.send_record(0, Record('F', {})), 0);
    EXPECT_EQ(Finish(), 0);
}

// A relay test run twice: with records passed before what it tests, and
// without.
class RelayAfterRecordsTest : public RelayTest, public ::testing::WithParamInterface<bool> {
protected:
    // A record each way, when the case asks for them.
    void PassRecordsFirst() {
        if (!GetParam()) return;
        ASSERT_EQ(caller.send_record(1, Record('D', {{'D', "up"}})), 0);
        JexNetMsg got;
        ASSERT_EQ(Receive(far, 0, got), 0);
        ASSERT_EQ(far.send_record(0, Record('D', {{'D', "down"}})), 0);
        ASSERT_EQ(Receive(caller, 1, got), 0);
    }
};

INSTANTIATE_TEST_SUITE_P(Relays, RelayAfterRecordsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "AfterRecords" : "FromTheStart";
                         });

// The far side's peer resets its connection between records: the caller is
// told (NETFAIL), and the relay ends once the caller has gone.
TEST_P(RelayAfterRecordsTest, AFarSideResetBetweenRecordsIsReported) {
    Start();
    PassRecordsFirst();
    far.Transport(0)->Abort();
    JexNetMsg got;
    ASSERT_EQ(Receive(caller, 1, got), 0);
    EXPECT_EQ(got.Type(), 'f');
    caller.ReleaseTransport(1);
    EXPECT_EQ(Finish(), JexGateway::TRANSPORTERR);
    EXPECT_STREQ(relay.Args()[0].Data(), "JexGateway::transfer() from");
}

// The far side's peer resets its connection inside a record it has begun:
// the caller, which holds part of it, sees its link end, never a record
// made of the part and of what follows.
TEST_P(RelayAfterRecordsTest, AFarSideResetInsideARecordEndsTheCaller) {
    Start();
    PassRecordsFirst();
    const char part[] = {10, 0, 0, 'd', 'p', 'a'};
    ASSERT_EQ(far.Transport(0)->PutData(part, sizeof part, 0), 0);
    // Time for the relay to read the part before the reset.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    far.Transport(0)->Abort();
    JexNetMsg got;
    const int rc = Receive(caller, 1, got);
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, -1);  // ended by the relay, not by the bound
    caller.ReleaseTransport(1);
    EXPECT_EQ(Finish(), JexGateway::TRANSPORTERR);
    EXPECT_STREQ(relay.Args()[0].Data(), "JexGateway::transfer() from");
}

// A relay that goes quiet is ended by its idle limit.
TEST_P(RelayAfterRecordsTest, AQuietRelayEndsAtItsIdleLimit) {
    relay.SetRelayIdleLimit(1);
    const auto started = std::chrono::steady_clock::now();
    Start();
    PassRecordsFirst();
    EXPECT_EQ(Finish(), JexGateway::TRANSPORTERR);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
}

// Back routes through a transport whose calling address is known ("@" in a
// case's map stands for it).
TEST(JexGatewayLearning, BackRoutesSkipWhatTheMapKnows) {
    struct Case {
        const char* name;
        std::string map;
        std::string appended;  // pattern and preference of each appended line, in order
    };
    const Case cases[] = {
        {"empty map", "", "sa/nx/* 255|sb/nx/* 255|"},
        {"two-part entry known", "sa/nx @ 5\n", "sb/nx/* 255|"},
        {"star entry known", "SA/NX/* @ 5\n", "sb/nx/* 255|"},
        {"entry for the application does not count", "sa/nx/app @ 5\n", "sa/nx/* 5|sb/nx/* 255|"},
        {"other address type does not count", "sa/nx/* L/pipe 3\n", "sa/nx/* 3|sb/nx/* 255|"},
        // Addresses of a type of three fields are the same by their type.
        {"same type at another host known", "sa/nx/* T/elsewhere/9 5\n", "sb/nx/* 255|"},
        {"address without a type does not count", "sa/nx/* /x/9 5\n", "sa/nx/* 5|sb/nx/* 255|"},
        {"one-part entry does not count", "sa @ 5\n", "sa/nx/* 5|sb/nx/* 255|"},
        {"empty third part does not count", "sa/nx/ @ 5\n", "sa/nx/* 5|sb/nx/* 255|"},
        {"star entry with a fourth part known", "sa/nx/*/x @ 5\n", "sb/nx/* 255|"},
        {"other node does not count", "sa/ny/* @ 5\nsa/* @ 6\n", "sa/nx/* 6|sb/nx/* 255|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkedPair pair;
        ASSERT_EQ(pair.Open(), "");
        JexString calling;
        pair.b->GetAttr(JexTransport::kCalling, calling);
        JexNetAddr withService(calling, '/');
        withService.SetService("jex_nsd");
        const std::string learned = withService.Text().LowerCopy().Text();
        std::string contents = c.map;
        if (const size_t at = contents.find('@'); at != std::string::npos)
            contents.replace(at, 1, calling.Text());
        MapFile map(contents);
        QuietGateway g;
        g.SetAttr(JexGateway::ACID, "sa,sb");
        g.SetAttr(JexGateway::NODE, "nx");
        g.SetAttr(JexGateway::ROUTE_MAP, map.path.c_str());
        g.StartConnect(JexFieldedString("da", ','), JexFieldedString("dn", ','), "app");
        g.AttachTransport(0, std::move(pair.b));
        EXPECT_EQ(g.learn_back_routes(0, "author"), 0);
        std::string appended;
        std::istringstream lines(ReadAll(map.path).substr(contents.size()));
        for (std::string line; std::getline(lines, line);) {
            if (line.empty()) continue;
            std::istringstream fields(line);
            std::string pattern, address, preference;
            fields >> pattern >> address >> preference;
            EXPECT_EQ(address, learned);
            appended += pattern + " " + preference + "|";
        }
        EXPECT_EQ(appended, c.appended);
    }
}

TEST(JexGatewayLearning, RedirectRoutesSkipTheRedirectWithOneBetterPreference) {
    struct Case {
        const char* name;
        int redirected;
        int preference;
        const char* acids;
        const char* nodes;
        std::string appended;
    };
    const Case cases[] = {
        {"preference 10 learns 9", 1, 10, "da", "dn", "da/dn/app t/gw9/77 9|"},
        // The map writes an explicit 0 as "-0" so that it reads back as given.
        {"preference 0 stays 0", 1, 0, "da", "dn", "da/dn/app t/gw9/77 -0|"},
        {"wildcards are never learned", 1, 4, "da,d*,*", "dn,*n", "da/dn/app t/gw9/77 3|"},
        {"no redirect, nothing learned", 0, 10, "da", "dn", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MapFile map("");
        QuietGateway g;
        g.SetAttr(JexGateway::ROUTE_MAP, map.path.c_str());
        g.StartConnect(JexFieldedString(c.acids, ','), JexFieldedString(c.nodes, ','), "app");
        JexRouteEntry followed;
        followed.pattern.Parse("da/dn/app");
        followed.address.Parse("T/gw9/77");
        followed.preference = c.preference;
        followed.flags = "F";
        // A connection that followed no redirect learns nothing from one.
        EXPECT_EQ(c.redirected ? g.LearnRedirectRoutes(followed, "far platform")
                               : g.learn_redirect_routes("far platform"),
                  0);
        std::string appended;
        const std::string file = ReadAll(map.path);
        std::istringstream lines(file);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string pattern, address, preference;
            fields >> pattern >> address >> preference;
            appended += pattern + " " + address + " " + preference + "|";
        }
        EXPECT_EQ(appended, c.appended);
        if (!c.appended.empty()) {
            JexString node;
            const JexString platform = JexPlatform::CurrentText(node);
            EXPECT_NE(file.find(" - R entry author=" + std::string(platform.Text()) +
                                ", message author=far platform\n"),
                      std::string::npos)
                << file;
        }
    }
}

TEST(JexGatewayLearning, AMapThatDidNotLoadLearnsNothing) {
    QuietGateway g;
    g.SetAttr(JexGateway::ROUTE_MAP, "/nonexistent/dir/map.dat");
    g.StartConnect(JexFieldedString("da", ','), JexFieldedString("dn", ','), "app");
    JexRouteEntry followed;
    followed.address.Parse("T/gw9/77");
    followed.preference = 10;
    EXPECT_EQ(g.LearnRedirectRoutes(followed, "x"), 0);
    EXPECT_FALSE(std::filesystem::exists("/nonexistent/dir/map.dat"));
}

struct Completed {
    std::promise<std::pair<JexGateway*, void*>> done;
    int result = -1;
    static void Callback(JexThread*, JexGateway* g, int result, void* user) {
        static_cast<Completed*>(user)->result = result;
        static_cast<Completed*>(user)->done.set_value({g, user});
    }
};

TEST(JexGatewayListener, AcceptsOntoAFreshGatewayAndRunsItsHandshakeThread) {
    JexGatewayListener listener("app", JexNetAddr("T/127.0.0.1/0", '/'));
    listener.SetSuppress(1);
    ASSERT_TRUE(listener.Listening()) << listener.Describe(1).Text();
    const int port = tavro::testing::LocalPort(listener.Listener()->Endpoint()->Handle());

    QuietGateway busy;
    busy.set_state(JexGateway::RUN);
    // A thread left from before is dropped: the out-parameter ends null.
    auto thread = std::make_unique<JexThread>([](JexThread*, void*) { return 0; }, nullptr);
    thread->Join();
    EXPECT_EQ(listener.Accept(busy, &Completed::Callback, nullptr, thread), JexGateway::WRONGSTATE);
    EXPECT_EQ(thread, nullptr);
    EXPECT_EQ(busy.Code(), JexGateway::WRONGSTATE);
    EXPECT_EQ(busy.Transport(0), nullptr);

    QuietGateway g;
    Completed completed;
    auto answer = completed.done.get_future();
    auto accepted = std::async(std::launch::async, [&] {
        return listener.Accept(g, &Completed::Callback, &completed, thread);
    });
    JexTransport client;
    client.SetSuppress(1);
    ASSERT_EQ(
        client.Connect(JexNetAddr(tavro::testing::LoopbackTransportAddress(port).c_str(), '/')), 0);
    ASSERT_EQ(accepted.wait_for(kBound), std::future_status::ready);
    ASSERT_EQ(accepted.get(), 0);
    ASSERT_NE(thread, nullptr);
    // A caller that leaves without its CONNECT ends the handshake with a
    // protocol error; the accepted connection is released at once.
    client.Disconnect();
    ASSERT_EQ(answer.wait_for(kBound), std::future_status::ready);
    const auto [gateway, user] = answer.get();
    EXPECT_EQ(gateway, &g);
    EXPECT_EQ(user, &completed);
    thread->Join();
    thread.reset();
    EXPECT_EQ(completed.result, JexGateway::PROTOCOL);
    JexString application;
    g.GetAttr(JexGateway::APPLICATION, application);
    EXPECT_STREQ(application.Text(), "*");
    EXPECT_EQ(g.ActiveSide(), 0);
    EXPECT_EQ(g.Transport(0), nullptr);
    EXPECT_EQ(g.Transport(1), nullptr);
    EXPECT_EQ(listener.Running(), 0);
}

// A connection whose handshake ended without an application here (a
// caller refused, or gone) leaves the cap before its owner hears of it: a
// callback that takes its time holds no room the next caller needs.
TEST(JexGatewayListener, AnEndedHandshakeLeavesTheCapBeforeItsCallback) {
    // The callback waits until the test lets it go, or the test ends.
    struct HeldCallback {
        std::promise<int> entered;
        std::promise<void> release;
        std::future<void> released = release.get_future();
        bool let = false;
        void Let() {
            if (!let) release.set_value();
            let = true;
        }
        ~HeldCallback() { Let(); }
        static void Callback(JexThread*, JexGateway*, int result, void* user) {
            auto* held = static_cast<HeldCallback*>(user);
            held->entered.set_value(result);
            held->released.wait();
        }
    };
    JexGatewayListener listener("app", JexNetAddr("T/127.0.0.1/0", '/'));
    listener.SetSuppress(1);
    ASSERT_TRUE(listener.Listening()) << listener.Describe(1).Text();
    listener.SetMaxConnections(1);
    const int port = tavro::testing::LocalPort(listener.Listener()->Endpoint()->Handle());
    // In this order: the callback is let go before its thread is joined.
    QuietGateway g;
    std::unique_ptr<JexThread> thread;
    HeldCallback held;
    auto entered = held.entered.get_future();
    auto accepted = std::async(std::launch::async, [&] {
        return listener.Accept(g, &HeldCallback::Callback, &held, thread);
    });
    JexTransport client;
    client.SetSuppress(1);
    ASSERT_EQ(
        client.Connect(JexNetAddr(tavro::testing::LoopbackTransportAddress(port).c_str(), '/')), 0);
    ASSERT_EQ(accepted.wait_for(kBound), std::future_status::ready);
    ASSERT_EQ(accepted.get(), 0);
    // It leaves without its CONNECT: the handshake ends with a protocol error.
    client.Disconnect();
    ASSERT_EQ(entered.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(entered.get(), JexGateway::PROTOCOL);
    EXPECT_EQ(listener.Running(), 0);
    held.Let();
    thread->Join();
    EXPECT_EQ(listener.Running(), 0);
}

// A caller that resets its connection before the node has named it: the
// accept itself succeeds (the accepting thread looks no name up), and the
// connection's own thread ends its handshake with the transport's failure.
TEST(JexGatewayListener, ACallerGoneBeforeItIsNamedEndsOnTheConnectionsThread) {
    JexGatewayListener listener("app", JexNetAddr("T/127.0.0.1/0", '/'));
    listener.SetSuppress(1);
    ASSERT_TRUE(listener.Listening()) << listener.Describe(1).Text();
    const int port = tavro::testing::LocalPort(listener.Listener()->Endpoint()->Handle());
    const int fd = tavro::testing::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);

    QuietGateway g;
    Completed completed;
    auto answer = completed.done.get_future();
    std::unique_ptr<JexThread> thread;
    ASSERT_EQ(listener.Accept(g, &Completed::Callback, &completed, thread), 0);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(answer.wait_for(kBound), std::future_status::ready);
    thread->Join();
    EXPECT_EQ(completed.result, JexGateway::TRANSPORTERR);
    EXPECT_EQ(g.Transport(0), nullptr);
    EXPECT_EQ(listener.Running(), 0);
}

TEST(JexGatewayListener, AnAddressThatCannotListenIsReportedNotFatal) {
    JexGatewayListener listener("app", JexNetAddr("Z/nowhere", '/'));
    EXPECT_FALSE(listener.Listening());
    EXPECT_EQ(listener.Code(), JexGateway::TRANSPORTERR);
    // Its Accept fails with a report, and the process goes on.
    QuietGateway g;
    std::unique_ptr<JexThread> thread;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(listener.Accept(g, nullptr, nullptr, thread), JexGateway::TRANSPORTERR);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("JexGateway::TRANSPORTERR, Transport error"), std::string::npos) << err;
    EXPECT_EQ(thread, nullptr);
}

// Records the codes raised on an object for one scope.
struct Raised {
    std::vector<int> codes;
    JexHandlerScope scope;
    explicit Raised(JexException* object) : scope(object, &Record, this) {}
    static int Record(JexException* raised, void* context) {
        static_cast<Raised*>(context)->codes.push_back(raised->Code());
        return 0;
    }
};

TEST(JexGatewayTransportHandler, AbsorbsLinkFailuresAndRaisesTheRest) {
    struct Case {
        int code;
        int handled;
    };
    const Case cases[] = {
        {JexTransport::BADNAME, 0},  {JexTransport::CONNECTERR, 0},
        {JexTransport::END, 0},      {JexTransport::SYSERR, 0},
        {JexTransport::UNKNOWN, 0},  {JexTransport::UNSUPPORTED, 0},
        {JexTransport::FAILURE, 1},  {JexTransport::TIMEOUT, 1},
        {JexTransport::MODEMERR, 1}, {JexTransport::BADATTRVALUE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        JexGateway g;
        Raised raised(&g);
        JexTransport t;
        t.SetSuppress(1);
        t.ExcSet(c.code, JexExcArgs("JexTransport::GetData", "peer"));
        EXPECT_EQ(JexGateway::transport_handler(&t, &g), c.handled);
        EXPECT_EQ(g.Code(), JexGateway::TRANSPORTERR);
        ASSERT_NE(g.Cause(), nullptr);
        EXPECT_EQ(g.Cause()->Code(), c.code);
        EXPECT_EQ(raised.codes,
                  c.handled ? std::vector<int>{JexGateway::TRANSPORTERR} : std::vector<int>{});
        // The transport keeps its own error and its suppress flag.
        EXPECT_EQ(t.Code(), c.code);
        EXPECT_STREQ(t.Args()[1].Data(), "peer");
        EXPECT_EQ(t.Suppress(), 1);
    }
}

}  // namespace
