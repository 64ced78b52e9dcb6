// A gateway whose process can start no thread: the deadline watch is missing, and a read or a
// write it would bound is refused rather than left unbounded.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "jexlink/transport/JexNetIO.h"
#include "jexlink/transport/gateway/GatewayHandshakeTestSupport.h"
#include "platform/kernel/DeadlineWatch.h"

namespace {

std::atomic<bool> g_refuseThreads{false};

}  // namespace

// Every thread this program starts goes through here, so a test can make the
// process run out of threads.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* argument) {
    if (g_refuseThreads) return EAGAIN;
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    return real ? real(thread, attr, start, argument) : EAGAIN;
}

namespace {

using namespace tavro::testing::gateway_handshake;

// The first such wait is the write of the CONNECT: nothing goes out.
TEST(JexGatewayNoWatch, AConnectThatCannotBeBoundedEndsTheConnectionAtOnce) {
    // A read that hangs on the silent peer ends the program instead.
    alarm(60);
    TempDir dir{"gwnowatch"};
    ScriptedPeer far;
    ASSERT_TRUE(far.Listen());
    WriteFile(dir.Path() / "map", RouteEntry("srv/snode/echo", far.Address()));
    QuietGateway client;
    client.SetAttr(JexGateway::ROUTE_MAP, (dir.Path() / "map").c_str());
    client.SetAttr(JexGateway::ACID, "cli");
    client.SetAttr(JexGateway::NODE, "cnode");
    client.SetReadTimeout(1);

    g_refuseThreads = true;
    EXPECT_EQ(platform::DeadlineWatch::Arm([](void*) {}, nullptr, 1h), 0u);
    const auto start = std::chrono::steady_clock::now();
    const int rc = client.Connect(JexFieldedString("srv", ','), JexFieldedString("snode", ','),
                                  JexString("echo"));
    const auto took = std::chrono::steady_clock::now() - start;
    g_refuseThreads = false;
    alarm(0);

    EXPECT_NE(rc, 0);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(client.Code(), JexGateway::FAILURE);
    // The far side sees its caller gone, with nothing sent.
    ASSERT_TRUE(far.Accept());
    EXPECT_TRUE(far.Closed());
}

// A connection in RUN, bounded once no thread can start: a read and a write
// each end it at once. (It is opened on this thread alone: a thread started
// through the stand-in above would escape the ThreadSanitizer build.)
TEST(JexGatewayNoWatch, AReadOrWriteThatCannotBeBoundedEndsTheConnectionAtOnce) {
    alarm(60);
    g_refuseThreads = true;
    const struct {
        const char* name;
        std::function<int(JexGateway&)> wait;
    } cases[] = {
        {"GetMsg",
         [](JexGateway& g) {
             JexBuffer b;
             return g.GetMsg(b);
         }},
        {"PutMsg", [](JexGateway& g) { return g.PutMsg(JexBuffer(JexString("lost"))); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The connect completes in the listener's queue; the accept follows.
        JexTransportListener listener(JexNetAddr("T/127.0.0.1/0", '/'));
        ASSERT_TRUE(listener.Listening());
        auto near = std::make_unique<JexTransport>();
        JexTransport far;
        near->SetSuppress(1);
        far.SetSuppress(1);
        const std::string address = tavro::testing::LoopbackTransportAddress(
            tavro::testing::LocalPort(listener.Endpoint()->Handle()));
        ASSERT_EQ(near->Connect(JexNetAddr(address.c_str(), '/')), 0);
        ASSERT_EQ(listener.Accept(far), 0);
        QuietGateway client;
        client.AttachTransport(0, std::move(near));
        client.set_state(JexGateway::RUN);
        client.SetReadTimeout(1);

        EXPECT_EQ(c.wait(client), JexGateway::FAILURE);
        EXPECT_EQ(client.Code(), JexGateway::FAILURE);
        EXPECT_EQ(client.Transport(0), nullptr);
        // The far side sees its caller gone, with nothing sent.
        char byte = 0;
        int got = -1;
        EXPECT_EQ(far.GetData(&byte, 1, got, 0), JexTransport::END);
        EXPECT_EQ(got, 0);
    }
    g_refuseThreads = false;
    alarm(0);
}

}  // namespace
