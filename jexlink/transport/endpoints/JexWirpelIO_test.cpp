// Tests of the Wirpel and X.25 endpoints: addresses recognised, every data operation refused.
#include "jexlink/transport/endpoints/JexWirpelIO.h"
#include "jexlink/core/JexEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "jexlink/transport/JexTransport.h"
#include "jexlink/transport/endpoints/JexX25IO.h"
#include "testing/support/TransportTestSupport.h"

namespace {

using tavro::testing::RaiseLog;

// Expects the read to return 0 and hands back the attribute's text.
std::string TextAttr(JexTransport& t, int attribute) {
    JexString v;
    EXPECT_EQ(t.GetAttr(attribute, v), 0);
    return v.Text();
}

TEST(JexX25IO, TransportConnectPreparesTheCallAndRefuses) {
    // Cleared so that a value left by another test cannot reach the endpoint.
    unsetenv("JEX_DEFAULT_DTE_CLASS");
    JexTransport t;
    RaiseLog raised(&t);
    // The transport passes on the endpoint's refusal, and the raise log holds exactly that one
    // code.
    EXPECT_EQ(t.Connect(JexNetAddr("x/cls.12345:7/svc", '/')), JexTransport::UNSUPPORTED);
    EXPECT_EQ(raised.Codes(), std::vector<int>{JexTransport::UNSUPPORTED});
    // The first exception argument names the operation that refused.
    EXPECT_STREQ(t.Args()[0].Data(), "JexX25IO::Connect");
    EXPECT_EQ(TextAttr(t, JexTransport::kCalled), "x/cls.12345:7/svc");
    EXPECT_EQ(TextAttr(t, JexTransport::kCalling), "X/*/*");
    int type = 0;
    t.GetAttr(JexTransport::kType, type);
    EXPECT_EQ(type, 'X');

    auto* x25 = dynamic_cast<JexX25IO*>(t.Endpoint());
    ASSERT_NE(x25, nullptr);
    // "x/cls.12345:7/svc" splits into class cls, DTE 12345 and subaddress 7; the service "svc"
    // becomes call user data of 4 bytes, 0xFF then "svc".
    EXPECT_EQ(x25->Calling(), 1);
    EXPECT_STREQ(x25->DteClass().Text(), "cls");
    EXPECT_STREQ(x25->CalledDte().Text(), "12345");
    EXPECT_STREQ(x25->Subaddress().Text(), "7");
    const JexBuffer& cud = x25->CallUserData();
    ASSERT_EQ(cud.Length(), 4);
    EXPECT_EQ(static_cast<unsigned char>(cud.Data()[0]), 0xFF);
    EXPECT_EQ(std::string(cud.Data() + 1, 3), "svc");
}

// "X/12345/svc" names no class, so it comes from JEX_DEFAULT_DTE_CLASS, or is "jex-dte-class" when
// that is unset.
TEST(JexX25IO, DefaultDteClass) {
    struct Case {
        const char* env;
        const char* dteClass;
    } cases[] = {{nullptr, "jex-dte-class"}, {"corp", "corp"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "unset");
        if (c.env)
            setenv("JEX_DEFAULT_DTE_CLASS", c.env, 1);
        else
            unsetenv("JEX_DEFAULT_DTE_CLASS");
        JexTransport t;
        RaiseLog raised(&t);
        t.Connect(JexNetAddr("X/12345/svc", '/'));
        auto* x25 = dynamic_cast<JexX25IO*>(t.Endpoint());
        ASSERT_NE(x25, nullptr);
        EXPECT_STREQ(x25->DteClass().Text(), c.dteClass);
        EXPECT_EQ(TextAttr(t, JexTransport::kCalled), "X/12345/svc");
    }
    // Leaves the variable unset for the tests that follow.
    unsetenv("JEX_DEFAULT_DTE_CLASS");
}

TEST(JexWirpelIO, EveryDataOperationIsRefusedAndTheObjectLives) {
    // JexX25IO does not override the reads, so both addresses expect the location
    // "JexWirpelIO::GetData".
    for (const char* address : {"D/node/svc", "X/cls.1:2/svc"}) {
        SCOPED_TRACE(address);
        JexTransport t;
        RaiseLog raised(&t);
        EXPECT_EQ(t.Connect(JexNetAddr(address, '/')), JexTransport::UNSUPPORTED);
        char buf[8];
        int got = 3;
        EXPECT_EQ(t.GetData(buf, 8, got, 0), JexTransport::UNSUPPORTED);
        EXPECT_EQ(got, 0);
        JexBuffer b;
        EXPECT_EQ(t.GetData(b, 0), JexTransport::UNSUPPORTED);
        EXPECT_STREQ(t.Args()[0].Data(), "JexWirpelIO::GetData");
        // Writing goes to the base endpoint, which has no handle.
        EXPECT_EQ(t.PutData("abc", 3, 0), JexTransport::SYSERR);
        EXPECT_EQ(t.Disconnect(), 0);
        // Connect and the two reads raise 14 (UNSUPPORTED), the write raises 11, and Disconnect
        // raises nothing.
        EXPECT_EQ(raised.Codes(), (std::vector<int>{14, 14, 14, 11}));
    }
}

TEST(JexWirpelIO, EndpointsOperateAloneToo) {
    struct Case {
        const char* name;
        JexNetIO* io;
        int type;
        const char* stats;
        const char* listener;
        const char* accept;
        const char* listen;
    } cases[] = {
        {"wirpel", new JexWirpelIO(), 'D', "JexWirpelIO", "JexWirpelIO Listener", nullptr, nullptr},
        {"x25", new JexX25IO(), 'X', "JexX25IO", "JexX25IO Listener", "JexX25IO::Accept",
         "JexWirpelIO::Listen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes ownership of the endpoint made with new, so each one is deleted when its case
        // ends.
        std::unique_ptr<JexNetIO> io(c.io);
        io->SetSuppress(1);
        int type = 0;
        io->GetAttr(JexTransport::kType, type);
        EXPECT_EQ(type, c.type);
        EXPECT_STREQ(io->Statistics().name.Text(), c.stats);
        // The listener name is checked after the refusal, because the name is set before it.
        EXPECT_EQ(io->CreateListener(JexNetAddr("D/n/s", '/')), 14);
        EXPECT_STREQ(io->Statistics().name.Text(), c.listener);
        if (c.accept) {
            JexX25IO peer;
            EXPECT_EQ(io->Accept(peer), 14);
            EXPECT_STREQ(io->Args()[0].Data(), c.accept);
            EXPECT_EQ(io->Listen(), 14);
            EXPECT_STREQ(io->Args()[0].Data(), c.listen);
        }
    }
}

TEST(JexX25IO, PlaceholderNamesAndTheDteCheck) {
    JexX25IO io;
    char a[JexNetIO::kAddressSize];
    char b[JexNetIO::kAddressSize];
    int alen = 0;
    int blen = 0;
    EXPECT_EQ(io.get_socknames(a, alen, b, blen), 0);
    EXPECT_STREQ(io.strsockaddr(io.CalledBuffer()).Text(), "X//");
    EXPECT_STREQ(io.strsockaddr(io.CallingBuffer()).Text(), "X//*");

    // With this variable set, accept_call prints a notice and still returns 0.
    setenv("JEX_SKIP_DTE_CHECK", "1", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(io.accept_call(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Skipping DTE check due to environment variable\n");
    unsetenv("JEX_SKIP_DTE_CHECK");
    // After the environment is read again, a new endpoint is created; its accept_call prints both
    // DTEs, which are empty here.
    setenv("JEXTRANSPORT_TRACE", "h", 1);
    JexReadEnvironmentAgain();
    JexX25IO traced;
    testing::internal::CaptureStderr();
    EXPECT_EQ(traced.accept_call(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Local DTE=, Called DTE=\n");
    // Both variables are restored and read again so that later tests run untraced.
    unsetenv("JEXTRANSPORT_TRACE");
    JexReadEnvironmentAgain();
}

}  // namespace
