// The start of a relay that has an answer held for the caller: the answer goes out with the
// records the far side sent whole behind it, each as it came and in order, and a record that
// is not plain or not whole still goes as the relay's directions pass it.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "jexlink/transport/gateway/JexGateway.h"
#include "jexlink/transport/gateway/JexGatewayFrame.h"
#include "testing/support/GatewayTestSupport.h"
#include "testing/support/QuietGateway.h"
#include "testing/support/TempDir.h"

namespace {

using tavro::testing::FinishRelay;
using tavro::testing::kBound;
using tavro::testing::LinkThroughRelay;
using tavro::testing::QuietGateway;

JexNetMsg Record(int type, std::initializer_list<std::pair<int, std::string>> items) {
    JexNetMsg m(type);
    for (const auto& [item, text] : items)
        m[item] = JexBuffer(text.data(), static_cast<int>(text.size()));
    return m;
}

// The record framed as it travels.
std::string Frame(const JexNetMsg& record) {
    JexBuffer body;
    if (record.Encode(body) != JexNetMsg::kEncoded) return "";
    char head[8];
    const int used = JexFrameHead(head, body.Length());
    return std::string(head, static_cast<size_t>(used)) +
           std::string(body.Data(), static_cast<size_t>(body.Length()));
}

const JexNetMsg kHit = Record('H', {{'t', "time"},
                                    {'h', std::string(2, '\1')},
                                    {'a', "(None)"},
                                    {'P', "cli|far"},
                                    {'r', std::string(2, '\0')},
                                    {'/', "JexGateway::OK"},
                                    {'y', "far"},
                                    {'V', "2.32 Exp"}});
JexNetMsg Progress() {
    JexNetMsg progress(kHit);
    progress.Type('P');
    return progress;
}

const JexNetMsg kLearn =
    Record('L', {{'t', "time"}, {'z', "far platform"}, {'y', "far"}, {'V', "2.32 Exp"}});

// The types of the records read until one of type last, bounded.
std::string Until(JexGateway& g, int side, int last) {
    std::string types;
    for (;;) {
        JexNetMsg r;
        auto read = std::async(std::launch::async, [&] { return g.recv_record(side, r); });
        if (read.wait_for(kBound) != std::future_status::ready) {
            g.Transport(side)->Disconnect();
            read.wait();
            return types + "<silent>";
        }
        if (read.get() != 0) return types + "<end>";
        types += static_cast<char>(r.Type());
        if (r.Type() == last) return types;
    }
}

// The next n bytes from the side's socket as they came, fewer when it ends
// or stays silent.
std::string ReadBytes(JexGateway& g, int side, size_t n) {
    const int fd = g.Transport(side)->Endpoint()->Handle();
    std::string bytes(n, '\0');
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kBound.count())) != 1) break;
        const ssize_t r = ::recv(fd, bytes.data() + got, n - got, 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    bytes.resize(got);
    return bytes;
}

void Write(JexGateway& g, int side, const std::string& bytes) {
    ASSERT_EQ(g.Transport(side)->PutData(bytes.data(), static_cast<int>(bytes.size()), 0), 0);
}

// caller (side 1) <-> (side 0) relay (side 1) <-> (side 0) far. The relay
// has read the far side's HIT and holds it for the caller, as a handshake
// ends, before it relays.
struct Legs {
    tavro::testing::TempDir dir{"relaystart"};
    QuietGateway caller;
    QuietGateway relay;
    QuietGateway far;
    std::future<int> running;

    void Open() {
        ASSERT_EQ(LinkThroughRelay(caller, relay, far), "");
        // The relay answered a caller from sa on nx: a LEARN from the far
        // side teaches it the way back.
        tavro::testing::WriteFile(dir.Path() / "map", "");
        relay.SetAttr(JexGateway::ACID, "sa");
        relay.SetAttr(JexGateway::NODE, "nx");
        relay.SetAttr(JexGateway::ROUTE_MAP, (dir.Path() / "map").c_str());
        relay.StartConnect(JexFieldedString("da", ','), JexFieldedString("dn", ','), "app");
        relay.set_state(JexGateway::GATEWAY);
    }
    bool Learned() const {
        return tavro::testing::ReadFile(dir.Path() / "map").find("sa/nx/*\t") != std::string::npos;
    }

    // The far side writes `first`, which begins with the HIT; the relay reads
    // the HIT (and what came with it), holds it behind a PROGRESS of its own
    // and starts.
    void Start(const std::string& first) {
        Write(far, 0, first);
        JexNetMsg hit;
        ASSERT_EQ(relay.recv_record(1, hit), 0);
        ASSERT_EQ(hit.Type(), 'H');
        ASSERT_EQ(relay.HoldRecord(0, Progress()), 0);
        ASSERT_EQ(relay.HoldRecord(0, hit), 0);
        running = std::async(std::launch::async, [this] { return relay.relay(); });
    }

    int Finish() { return FinishRelay(running, caller, far); }

    ~Legs() {
        if (running.valid()) Finish();
    }
};

// What follows the HIT from the far side, how it arrives, and what the
// caller then receives; after it the call goes on and ends by FINISH both
// ways unless the far side ended it.
struct StartCase {
    const char* name;
    std::string behind;  // the frames the far side sends behind its HIT
    int split;           // bytes of `behind` sent with the HIT; -1: all
    int code;            // the relay's result
};

TEST(RelayStart, TheAnswerTakesWhatCameBehindItAsItCame) {
    QuietGateway failing;
    failing.SetSuppress(1);
    failing.ExcSet(JexGateway::NOPATH, JexExcArgs("JexGateway::Connect", "app", "a", "b", "c"));
    failing.SetSystemId("far-sys");
    JexNetMsg netfail;
    failing.make_netfail(netfail, nullptr);
    const std::string learn = Frame(kLearn);
    const std::string data = Frame(Record('D', {{'D', "down"}}));
    const std::string query = Frame(Record('Q', {{'x', "query"}}));
    const std::string finish = Frame(Record('F', {}));
    const std::vector<StartCase> cases = {
        {"a LEARN in the same read", learn, -1, 0},
        {"a LEARN in a later read", learn, 0, 0},
        {"a LEARN not whole yet", learn, 4, 0},
        {"a LEARN, DATA and a query", learn + data + query, -1, 0},
        {"a query before the LEARN", query + learn + data, -1, 0},
        {"DATA before the LEARN", data + learn + query, -1, 0},
        {"DATA not whole yet", data + learn, 3, 0},
        {"DATA and a NETFAIL", data + Frame(netfail), -1, JexGateway::REMOTEFAIL},
        {"a NETFAIL right behind", Frame(netfail), -1, JexGateway::REMOTEFAIL},
        {"a LEARN and a NETFAIL", learn + Frame(netfail), -1, JexGateway::REMOTEFAIL},
        {"a FINISH right behind", finish, -1, 0},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        Legs legs;
        ASSERT_NO_FATAL_FAILURE(legs.Open());
        const size_t split = c.split < 0 ? c.behind.size() : static_cast<size_t>(c.split);
        ASSERT_NO_FATAL_FAILURE(legs.Start(Frame(kHit) + c.behind.substr(0, split)));
        // The relay's PROGRESS, then the HIT and each record behind it
        // exactly as the far side framed it, in order.
        std::string got = ReadBytes(legs.caller, 1, Frame(Progress()).size() + Frame(kHit).size());
        if (split < c.behind.size()) Write(legs.far, 0, c.behind.substr(split));
        got += ReadBytes(legs.caller, 1, c.behind.size());
        EXPECT_EQ(got, Frame(Progress()) + Frame(kHit) + c.behind);
        if (c.code == 0) {
            // The call goes on both ways, then ends.
            ASSERT_EQ(legs.caller.send_record(1, Record('D', {{'D', "up"}})), 0);
            ASSERT_EQ(Until(legs.far, 0, 'D'), "D");
            ASSERT_EQ(legs.caller.send_record(1, Record('F', {})), 0);
            ASSERT_EQ(Until(legs.far, 0, 'F'), "F");
            if (!c.behind.ends_with(finish)) {
                ASSERT_EQ(legs.far.send_record(0, Record('F', {})), 0);
                ASSERT_EQ(Until(legs.caller, 1, 'F'), "F");
            }
        } else {
            legs.caller.ReleaseTransport(1);  // the caller goes: the relay ends
        }
        EXPECT_EQ(legs.Finish(), c.code) << legs.relay.Describe(1).Text();
        EXPECT_EQ(legs.Learned(), c.behind.find(learn) != std::string::npos);
    }
}

// A caller gone (reset) before the answer goes out: the write of the answer
// and what came behind it fails, the far side has the relay's NETFAIL and
// the relay ends with the failure.
TEST(RelayStart, ACallerGoneBeforeTheAnswerEndsTheRelayAndTellsTheFarSide) {
    Legs legs;
    ASSERT_NO_FATAL_FAILURE(legs.Open());
    const int fd = legs.caller.Transport(1)->Endpoint()->Handle();
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    legs.caller.ReleaseTransport(1);
    ASSERT_NO_FATAL_FAILURE(
        legs.Start(Frame(kHit) + Frame(kLearn) + Frame(Record('D', {{'D', "down"}}))));
    EXPECT_EQ(Until(legs.far, 0, 'f'), "f");
    legs.far.ReleaseTransport(0);  // the relay no longer waits for its report
    EXPECT_EQ(legs.Finish(), JexGateway::TRANSPORTERR) << legs.relay.Describe(1).Text();
}

}  // namespace
