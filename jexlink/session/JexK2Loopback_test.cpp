// K2 over the loopback: a K2 server and client on sessions of their own (context, sign, check,
// refused requests, the hop rule, a rejection), and a session whose signing method signs at a
// K2 server in its own process while its peer signs locally.
//
// The K2 client reads its bounds (K2.ReplyTimeout) from the process's
// registry: each case runs against a registry of its own (the fixtures), so
// that one case's short bound does not cut another's wait for its server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "jexlink/session/JexCrypto.h"
#include "jexlink/session/JexK2.h"
#include "jexlink/session/JexSession.h"
#include "testing/support/ChildProcesses.h"
#include "testing/support/GatewayTestSupport.h"
#include "testing/support/HostilePeer.h"
#include "testing/support/JexConfigTestSupport.h"
#include "testing/support/KernelTestSupport.h"
#include "testing/support/RouteMap.h"
#include "testing/support/SessionCallers.h"
#include "testing/support/SessionServer.h"
#include "testing/support/Sockets.h"
#include "testing/support/TempDir.h"
#include "testing/support/Wait.h"

namespace {

using tavro::testing::LearnSender;
using tavro::testing::LoopbackTransportAddress;
using tavro::testing::RouteEntry;
using tavro::testing::SessionServer;
using tavro::testing::StartThenSilence;
using tavro::testing::TempDir;
using tavro::testing::WriteFile;

std::string Arg(const JexException& e, int i) {
    const JexBuffer& a = e.Args()[i];
    return a.Data() ? std::string(a.Data(), static_cast<size_t>(a.Length())) : std::string();
}

std::string Bytes(const JexBuffer& b) {
    return b.Data() ? std::string(b.Data(), static_cast<size_t>(b.Length())) : std::string();
}

std::string Described(JexException& e) { return e.Describe(1).Text(); }

// "JexK2::NAME" of a code of the K2 table.
std::string NameOf(int code) {
    for (const JexTextRow* row = JexK2::kTextTable; row->code != -2; ++row)
        if (row->code == code) return row->name;
    return "?";
}

void SetItem(JexNetMsg& msg, int i, const std::string& bytes) {
    msg[i] = JexBuffer(bytes.data(), static_cast<int>(bytes.size()));
}

// A message as a session signs it: items 7 (the previous signature), 114
// and 115 (CRC and signature block, masked) and some data.
JexNetMsg Message() {
    JexNetMsg msg('D');
    SetItem(msg, 7, std::string(4, '\0'));
    SetItem(msg, 'D', "payload to sign");
    SetItem(msg, 114, "crc!");
    SetItem(msg, 115, "signature block");
    return msg;
}

JexBuffer Mask(std::initializer_list<int> items) {
    JexBuffer mask(JexCrypto::kItemMaskBytes);
    for (int i : items) mask[i / 8] = static_cast<char>(mask[i / 8] | (1 << (i % 8)));
    return mask;
}

// What the server side ended with.
struct ServerEnd {
    int listen = -1;
    int accept = -1;
    int server = -1;
    int state = -1;
    int hop_count = -1;
    int hop_limit = -1;
    std::string text;
};

class K2Loopback : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Listening());
        for (const char* name : {"JEXK2_TRACE", "JEXK2_HOP_LIMIT", "JEXCRYPTO_K2_WHOAMI",
                                 "JEXCRYPTO_K2_HOP_LIMIT", "JEXSESSION_TEST"})
            unsetenv(name);
        setenv("JEXCRYPTO_PATH", keys_.Path().c_str(), 1);
        // The K2 sessions authenticate as access id and first node.
        WriteFile(keys_.Path() / "MD5-ALPHA-NORTH-K2-KAY", "k2 session secret\n");
        // The pair whose method the server serves.
        WriteFile(keys_.Path() / "MD5-ALPHA-BETA", "method secret\n");
        routeMap_ = (dir_.Path() / "route.map").string();
        WriteFile(routeMap_, server_.RouteLine("k2", "kay", JexK2::kApplication));
        setenv("JEXGATEWAY_ROUTEMAP", routeMap_.c_str(), 1);
    }

    // A client with codes instead of exits, as alpha on node north.
    static void Client(JexK2& k2) {
        k2.SetSuppress(1);
        ASSERT_EQ(k2.SetAttr(JexSession::SRC_ACID, "alpha"), 0);
        ASSERT_EQ(k2.SetAttr(JexSession::SRC_NODE, "north"), 0);
        ASSERT_EQ(k2.Session().SetAttr(JexSession::READ_TIMEOUT, 20), 0);
    }

    // Serves one client as k2 on node kay; `reject` refuses it with that
    // reason instead of serving.
    void Serve(ServerEnd& end, const char* reject = nullptr) {
        ASSERT_TRUE(server_.Serve([&end, reject](JexSession&) {
            JexK2 k2;
            k2.SetSuppress(1);
            k2.Session().SetAttr(JexSession::READ_TIMEOUT, 20);
            JexBuffer connectData;
            end.listen = k2.Listen("k2", "kay", connectData);
            end.hop_count = k2.HopCount();
            end.hop_limit = k2.HopLimit();
            if (end.listen == 0 && reject) {
                end.accept = k2.Reject(reject);
            } else if (end.listen == 0) {
                end.accept = k2.Accept(JexBuffer());
                if (end.accept == 0) end.server = k2.Server();
            }
            end.state = k2.GetState();
            end.text = Described(k2);
            k2.Disconnect();
        }));
    }

    tavro::testing::FreshState state_;
    TempDir dir_{"k2-loop"};
    TempDir keys_{"k2-keys"};
    std::string routeMap_;
    SessionServer server_;
};

TEST_F(K2Loopback, ContextSignCheckAndDisconnect) {
    ServerEnd end;
    Serve(end);
    JexK2 k2;
    Client(k2);
    ASSERT_EQ(k2.Connect("k2", "kay"), 0) << Described(k2);
    EXPECT_EQ(k2.GetState(), JexK2::IDLE_CLIENT);
    ASSERT_EQ(k2.Context("alpha", "beta", "MD5"), 0) << Described(k2);
    EXPECT_EQ(k2.GetState(), JexK2::ACTIVE_CLIENT);

    // The server's signature is the one a local method with the same mask
    // makes: the masked items never leave the client.
    const JexBuffer mask = Mask({114, 115});
    JexNetMsg msg = Message();
    JexBuffer signature;
    ASSERT_EQ(k2.Sign(msg, signature, mask), 0) << Described(k2);
    std::unique_ptr<JexCrypto> local(JexCrypto::Create("MD5", "alpha", "beta", 1));
    local->MaskItem(114);
    local->MaskItem(115);
    ASSERT_EQ(local->Init(), 0) << Described(*local);
    JexBuffer expected;
    ASSERT_EQ(local->Sign(msg, expected), 0);
    EXPECT_EQ(signature.Length(), 16);
    EXPECT_EQ(Bytes(signature), Bytes(expected));

    EXPECT_EQ(k2.Check(msg, signature, mask), 0) << Described(k2);
    SetItem(msg, 115, "another block");  // masked: the signature still holds
    EXPECT_EQ(k2.Check(msg, signature, mask), 0) << Described(k2);

    // A tampered message is refused, with the server's reason beneath.
    SetItem(msg, 'D', "payload to sigN");
    EXPECT_EQ(k2.Check(msg, signature, mask), JexK2::BADCHECK);
    const std::string refusal = Described(k2);
    EXPECT_NE(refusal.find("JexK2::BADCHECK, Signature check failed at server k2/kay/Jex_K2"),
              std::string::npos)
        << refusal;
    EXPECT_NE(refusal.find("JexCrypto::AUTHFAIL, Authentication failure"), std::string::npos)
        << refusal;
    EXPECT_EQ(Arg(k2, 0), "JexK2::Check/call_remote");

    // A new Context replaces the method; the name's case does not matter.
    ASSERT_EQ(k2.Context("alpha", "beta", "md5"), 0) << Described(k2);
    ASSERT_EQ(k2.Sign(Message(), signature, mask), 0) << Described(k2);
    EXPECT_EQ(Bytes(signature), Bytes(expected));

    EXPECT_EQ(k2.Disconnect(), 0) << Described(k2);
    EXPECT_EQ(k2.GetState(), JexK2::IDLE);
    ASSERT_TRUE(server_.Join());
    EXPECT_EQ(end.listen, 0) << end.text;
    EXPECT_EQ(end.hop_count, 1);
    EXPECT_EQ(end.hop_limit, 1);
    EXPECT_EQ(end.server, 0) << end.text;  // after the Disconnect request
}

TEST_F(K2Loopback, RefusedRequestsLeaveTheServerRunning) {
    ServerEnd end;
    Serve(end);
    JexK2 k2;
    Client(k2);
    ASSERT_EQ(k2.Connect("k2", "kay"), 0) << Described(k2);
    const JexBuffer mask = Mask({});
    JexBuffer signature;

    // Refused here, before anything is sent.
    EXPECT_EQ(k2.Sign(Message(), signature, mask), JexK2::WRONGSTATE);
    EXPECT_EQ(Arg(k2, 1), "IDLE_CLIENT");
    EXPECT_EQ(k2.Connect("k2", "kay"), JexK2::WRONGSTATE);

    struct Step {
        const char* name;
        std::function<int()> call;
        int code;
        std::string arg1;
        std::string arg2;  // a 32-bit argument as its decimal
    };
    auto request = [&](int type) {
        return [&k2, type] {
            JexNetMsg req(type), reply;
            // Not a message: an item whose length is cut short.
            SetItem(req, JexK2::kItemMessage, std::string("x\x01\xff\xff", 4));
            return k2.call_remote(req, reply);
        };
    };
    auto context = [&](const char* method, const char* first = "alpha") {
        return [&k2, method, first] { return k2.Context(first, "beta", method); };
    };
    auto sign = [&] { return k2.Sign(Message(), signature, mask); };
    const std::vector<Step> steps = {
        {"sign before any context", request('S'), JexK2::WRONGSTATE, "IDLE_SERVER", ""},
        {"unknown request type", request('Q'), JexK2::BADREQUEST, "k2/kay/Jex_K2", "81"},
        {"unknown method", context("RSA_MD5"), JexK2::BADTYPE, "RSA_MD5", ""},
        {"still no method", sign, JexK2::WRONGSTATE, "IDLE_SERVER", ""},
        {"a method", context("MD5"), 0, "", ""},
        {"it signs", sign, 0, "", ""},
        // The unknown method deletes the old one: nothing signs after it.
        {"unknown method after a good one", context("bogus"), JexK2::BADTYPE, "bogus", ""},
        {"no method to sign with", sign, JexK2::WRONGSTATE, "ACTIVE_SERVER", ""},
        {"a method without keys", context("PASSWORD"), JexK2::CRYPTOFAIL, "PASSWORD", ""},
        {"its failures come back", sign, JexK2::BADSIGN, "k2/kay/Jex_K2", ""},
        {"names that leave the key directory", context("MD5", "../alpha"), JexK2::CRYPTOFAIL, "MD5",
         ""},
        {"a message that does not parse", request('S'), JexK2::BADSIGN, "k2/kay/Jex_K2", ""},
        {"back to a good method", context("MD5"), 0, "", ""},
        {"and it signs again", sign, 0, "", ""},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.call(), s.code) << Described(k2);
        if (s.code == 0) continue;
        // The server's error arrives whole: its name, its text and its arguments.
        EXPECT_EQ(k2.CodeName(k2.Code()).Text(), NameOf(s.code));
        EXPECT_NE(Described(k2).find(NameOf(s.code)), std::string::npos);
        EXPECT_EQ(Arg(k2, 1), s.arg1);
        if (!s.arg2.empty()) {
            EXPECT_EQ(std::to_string(k2.Args()[2].GetLong()), s.arg2);
        }
    }
    EXPECT_EQ(k2.Disconnect(), 0) << Described(k2);
    ASSERT_TRUE(server_.Join());
    EXPECT_EQ(end.server, 0) << end.text;
}

// A signing method whose key path names the server signs and checks there,
// as the identity JEXCRYPTO_K2_WHOAMI gives.
TEST_F(K2Loopback, SigningMethodWithAK2Entry) {
    ServerEnd end;
    Serve(end);
    std::unique_ptr<JexCrypto> local(JexCrypto::Create("MD5", "alpha", "beta", 1));
    ASSERT_EQ(local->Init(), 0) << Described(*local);

    setenv("JEXCRYPTO_K2_WHOAMI", "alpha/north", 1);
    std::unique_ptr<JexCrypto> method(JexCrypto::Create("MD5", "alpha", "beta", 1));
    ASSERT_EQ(method->SetAttr(JexCrypto::PATH, JexString("MD5@k2/kay")), 0);
    ASSERT_EQ(method->Init(), 0) << Described(*method);
    for (JexCrypto* m : {local.get(), method.get()}) {
        m->MaskItem(114);
        m->MaskItem(115);
    }
    JexNetMsg msg = Message();
    JexBuffer remoteSignature, local_signature;
    ASSERT_EQ(method->Sign(msg, remoteSignature), 0) << Described(*method);
    ASSERT_EQ(local->Sign(msg, local_signature), 0);
    EXPECT_EQ(Bytes(remoteSignature), Bytes(local_signature));
    EXPECT_EQ(method->Check(msg, local_signature), 0) << Described(*method);

    SetItem(msg, 7, "prev");
    EXPECT_EQ(method->Check(msg, local_signature), JexCrypto::AUTHFAIL);
    EXPECT_EQ(Arg(*method, 0), "JexCrypto::Check");
    const std::string text = Described(*method);
    EXPECT_NE(text.find("JexK2::BADCHECK"), std::string::npos) << text;

    method.reset();  // ends the K2 conversation
    ASSERT_TRUE(server_.Join());
    EXPECT_EQ(end.server, 0) << end.text;
}

TEST_F(K2Loopback, MessagesTooLargeToFrameAreRefusedBeforeSending) {
    ServerEnd end;
    Serve(end);
    JexK2 k2;
    Client(k2);
    ASSERT_EQ(k2.Connect("k2", "kay"), 0) << Described(k2);
    ASSERT_EQ(k2.Context("alpha", "beta", "MD5"), 0) << Described(k2);
    const JexBuffer mask = Mask({});
    struct Case {
        const char* name;
        int size;
        int code;
    } cases[] = {
        {"a megabyte", 1 << 20, 0},
        {"an item that cannot be framed", 1 << 24, JexK2::SENDFAIL},
        {"a message whose encoding cannot be framed", (1 << 24) - 4, JexK2::SENDFAIL},
        {"empty", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JexNetMsg msg('T');  // not the raw form of a lone data item
        SetItem(msg, 'D', std::string(static_cast<size_t>(c.size), 'z'));
        JexBuffer signature;
        ::testing::internal::CaptureStderr();  // the encoder's refusal
        EXPECT_EQ(k2.Sign(msg, signature, mask), c.code) << Described(k2);
        ::testing::internal::GetCapturedStderr();
        if (c.code == 0) {
            EXPECT_EQ(signature.Length(), 16);
            EXPECT_EQ(k2.Check(msg, signature, mask), 0) << Described(k2);
        }
    }
    EXPECT_EQ(k2.Disconnect(), 0) << Described(k2);
    ASSERT_TRUE(server_.Join());
    EXPECT_EQ(end.server, 0) << end.text;
}

TEST_F(K2Loopback, HopRule) {
    struct Case {
        int count;
        int limit;
        int code;
        int serverCount;
    } cases[] = {
        {0, 1, 0, 1},  {1, 1, JexK2::CHUCKED, 2}, {65535, 1, 0, 0},  // the count wraps to 0
        {5, 10, 0, 6}, {0, 0, JexK2::CHUCKED, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + "/" + std::to_string(c.limit));
        ServerEnd end;
        Serve(end);
        JexK2 k2;
        Client(k2);
        ASSERT_EQ(k2.SetAttr(JexK2::HOP_COUNT, c.count), 0);
        ASSERT_EQ(k2.SetAttr(JexK2::HOP_LIMIT, c.limit), 0);
        EXPECT_EQ(k2.Connect("k2", "kay"), c.code) << Described(k2);
        if (c.code == 0) {
            EXPECT_EQ(k2.Disconnect(), 0);
        } else {
            // The server's refusal whole: CHUCKED with CLOVER and the limit beneath.
            EXPECT_EQ(k2.GetState(), JexK2::ERROR);
            EXPECT_EQ(Arg(k2, 1), "k2/kay/Jex_K2");
            ASSERT_NE(k2.Cause(), nullptr);
            const std::string text = Described(k2);
            EXPECT_NE(text.find("JexK2::CLOVER, K2 connection in the clover: Hop limit of " +
                                std::to_string(c.limit) + " exceeded"),
                      std::string::npos)
                << text;
        }
        ASSERT_TRUE(server_.Join());
        EXPECT_EQ(end.hop_count, c.serverCount);
        EXPECT_EQ(end.hop_limit, c.limit);
        EXPECT_EQ(end.listen, c.code) << end.text;
        if (c.code != 0) {
            EXPECT_EQ(end.state, JexK2::LISTENING);
        }
    }
}

TEST_F(K2Loopback, ServerRejectsWithItsReason) {
    ServerEnd end;
    Serve(end, "closed for maintenance");
    JexK2 k2;
    Client(k2);
    EXPECT_EQ(k2.Connect("k2", "kay"), JexK2::CHUCKED);
    const std::string text = Described(k2);
    EXPECT_NE(text.find("closed for maintenance"), std::string::npos) << text;
    EXPECT_EQ(k2.GetState(), JexK2::ERROR);
    ASSERT_TRUE(server_.Join());
    EXPECT_EQ(end.accept, 0) << end.text;
    EXPECT_EQ(end.state, JexK2::REJECTED);
}

// A refusal is a refusal whatever its data says.
TEST_F(K2Loopback, RejectionCarryingNoErrorStillRefuses) {
    struct Case {
        const char* name;
        std::string data;
        int code;
    } cases[] = {
        {"an error of code 0", "", JexK2::CHUCKED},
        {"no message at all", std::string("x\x01\xff", 3), JexException::kExternalMessage},
    };
    JexNetMsg ok(0);
    SetItem(ok, JexProtocol::kItemCodeName, "JexK2::OK");
    SetItem(ok, JexProtocol::kItemText, "Operation successful");
    cases[0].data = Bytes(ok.Encode());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int listened = -1;
        ASSERT_TRUE(server_.Serve([&](JexSession& s) {
            s.SetAttr(JexSession::NODE_AUTH, 1);
            s.SetAttr(JexSession::DST_NODE, "kay");
            s.SetAttr(JexSession::READ_TIMEOUT, 20);
            JexBuffer data;
            listened = s.Listen(JexK2::kApplication, "k2", data);
            if (listened == 0) s.Reject(JexBuffer(c.data.data(), static_cast<int>(c.data.size())));
        }));
        JexK2 k2;
        Client(k2);
        EXPECT_EQ(k2.Connect("k2", "kay"), c.code) << Described(k2);
        EXPECT_EQ(k2.GetState(), JexK2::ERROR);
        ASSERT_TRUE(server_.Join());
        EXPECT_EQ(listened, 0);
    }
}

TEST_F(K2Loopback, TracesRequestsAndReplies) {
    setenv("JEXK2_TRACE", "d", 1);
    ServerEnd end;
    Serve(end);
    std::string err;
    {
        JexK2 k2;
        Client(k2);
        ASSERT_EQ(k2.Connect("k2", "kay"), 0) << Described(k2);
        ::testing::internal::CaptureStderr();
        k2.Context("alpha", "beta", "MD5");
        k2.Disconnect();
        ASSERT_TRUE(server_.Join());
        err = ::testing::internal::GetCapturedStderr();
    }
    for (const char* line : {"\nJexK2::Context/call_remote (0x", "): Sending:\n", "): Received:\n",
                             "\nJexK2::Server (0x", "JexK2::Disconnect/call_remote"})
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
}

struct K2ServerProcess {
    pid_t pid = -1;
    std::string port;  // empty when the program did not report one in time
};

// Starts the K2 server program serving one client (or `clients`) as acid
// on node, with `keyPath` as its JEXCRYPTO_PATH and its standard output in
// `out`; a non-zero `firstRecordSeconds` is its bound on a caller's first
// record. The caller's ChildGuard ends it if the test does not.
K2ServerProcess StartK2ServerProgram(const char* acid, const char* node, const std::string& keyPath,
                                     const std::string& out, int firstRecordSeconds = 0,
                                     int clients = 1) {
    const std::string bound = std::to_string(firstRecordSeconds);
    const std::string count = std::to_string(clients);
    K2ServerProcess server;
    // A report left by an earlier server must not be taken for this one's.
    std::error_code ignored;
    std::filesystem::remove(out, ignored);
    server.pid = fork();
    if (server.pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, 1) < 0) _exit(127);
        setenv("JEXCRYPTO_PATH", keyPath.c_str(), 1);
        if (firstRecordSeconds > 0)
            execl(K2SERVER_PROGRAM, K2SERVER_PROGRAM, acid, node, count.c_str(), bound.c_str(),
                  static_cast<char*>(nullptr));
        else
            execl(K2SERVER_PROGRAM, K2SERVER_PROGRAM, acid, node, static_cast<char*>(nullptr));
        _exit(127);
    }
    if (server.pid < 0) return server;
    std::string port;
    const bool reported = tavro::testing::WaitFor([&] {
        const std::string text = tavro::testing::ReadFile(out);
        if (text.rfind("port ", 0) != 0 || text.back() != '\n') return false;
        port = text.substr(5, text.size() - 6);
        return true;
    });
    if (reported) server.port = port;
    return server;
}

// The exit status of a child, or -1 when it did not end in time.
int ExitStatus(pid_t pid) {
    const int status = tavro::testing::ChildGuard::WaitChild(pid, 20000);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A whole session handshake in which one side signs at a K2 server (a
// program of its own) and the other with its local keys.
class K2Handshake : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer_.Listening());
        for (const char* name : {"JEXK2_TRACE", "JEXK2_HOP_LIMIT", "JEXCRYPTO_K2_WHOAMI",
                                 "JEXCRYPTO_K2_HOP_LIMIT", "JEXSESSION_TEST"})
            unsetenv(name);
        setenv("JEXCRYPTO_PATH", localKeys_.Path().c_str(), 1);
        // The client's K2 session, as cli on node cnode, with the server.
        WriteFile(localKeys_.Path() / "MD5-CLI-CNODE-K2-KAY", "k2 session secret\n");
        WriteFile(localKeys_.Path() / "MD5-CLI-SRV", "shared secret\n");
    }

    // Starts the K2 server program with its keys (and its bound on a
    // caller's first record when not 0), serving `clients` clients; false
    // when it does not report its port in time.
    bool StartK2Server(const std::string& pairKey, int firstRecordSeconds = 0, int clients = 1) {
        WriteFile(k2Keys_.Path() / "MD5-CLI-CNODE-K2-KAY", "k2 session secret\n");
        WriteFile(k2Keys_.Path() / "MD5-CLI-SRV", pairKey);
        const std::string routes = (dir_.Path() / "route.map").string();
        setenv("JEXGATEWAY_ROUTEMAP", routes.c_str(), 1);
        k2_ = StartK2ServerProgram("k2", "kay", k2Keys_.Path().string(),
                                   (dir_.Path() / "k2server.out").string(), firstRecordSeconds,
                                   clients);
        routes_ = routes;
        if (k2_.port.empty()) return false;
        WriteFile(routes, RouteEntry("k2/kay/Jex_K2", LoopbackTransportAddress(k2_.port), 1) +
                              peer_.RouteLine("srv", "snode", kApp));
        return true;
    }

    int K2ServerStatus() { return ExitStatus(k2_.pid); }

    // The peer accepts one session signing with its local keys; returns its
    // Listen result through `listened`.
    void ServePeer(int& listened, std::string& received) {
        ASSERT_TRUE(peer_.Serve([this, &listened, &received](JexSession& s) {
            s.SetAttr(JexSession::CRYPTO_PATH, localKeys_.Path().c_str());
            s.SetAttr(JexSession::DST_NODE, "snode");
            s.SetAttr(JexSession::READ_TIMEOUT, 20);
            JexBuffer data;
            listened = s.Listen(kApp, "srv", data);
            if (listened != 0) return;
            if (s.Accept(JexBuffer("welcome")) != 0) return;
            JexBuffer in;
            if (s.GetMsg(in, 0) == 0) received = Bytes(in);
            s.GetMsg(in, 0);  // the client's SHUTDOWN
            s.Disconnect();
        }));
    }

    // The peer signs at the K2 server, as srv on node snode with its own
    // key there, and bounds a caller's handshake to `bound` seconds; it
    // accepts a session and disconnects. Its Listen result goes to `listened`.
    bool ServePeerSigningAtK2(int& listened, int bound) {
        for (const TempDir* keys : {&localKeys_, &k2Keys_})
            WriteFile(keys->Path() / "MD5-SRV-SNODE-K2-KAY", "server's k2 secret\n");
        return peer_.Serve([&listened, bound](JexSession& s) {
            s.Gateway().SetFirstRecordTimeout(bound);
            s.SetAttr(JexSession::CRYPTO_PATH, "MD5@k2/kay");
            s.SetAttr(JexSession::SRC_ACID, "srv");
            s.SetAttr(JexSession::SRC_NODE, "snode");
            s.SetAttr(JexSession::DST_NODE, "snode");
            s.SetAttr(JexSession::READ_TIMEOUT, 20);
            JexBuffer data;
            listened = s.Listen(kApp, "srv", data);
            if (listened == 0 && s.Accept(JexBuffer("welcome")) == 0) s.Disconnect();
        });
    }

    static int ConnectClient(JexSession& c) {
        c.SetSuppress(1);
        c.SetAttr(JexSession::SRC_ACID, "cli");
        c.SetAttr(JexSession::SRC_NODE, "cnode");
        c.SetAttr(JexSession::READ_TIMEOUT, 20);
        // Only the K2 server holds the pair's key.
        c.SetAttr(JexSession::CRYPTO_PATH, "MD5@k2/kay");
        JexBuffer reply;
        return c.Connect(kApp, "srv", "snode", JexBuffer("hello"), reply);
    }

    static constexpr const char* kApp = "Jex_Test";
    tavro::testing::ChildGuard children_;
    tavro::testing::FreshState state_;
    TempDir dir_{"k2-handshake"};
    TempDir localKeys_{"k2-local-keys"};
    TempDir k2Keys_{"k2-server-keys"};
    SessionServer peer_;
    K2ServerProcess k2_;
    std::string routes_;
};

TEST_F(K2Handshake, SignaturesMadeAtTheK2ServerPassALocalPeer) {
    ASSERT_TRUE(StartK2Server("shared secret\n"));
    int listened = -1;
    std::string received;
    ServePeer(listened, received);
    {
        JexSession c;
        ASSERT_EQ(ConnectClient(c), 0) << Described(c);
        EXPECT_EQ(c.State(), JexSession::RUN);
        EXPECT_EQ(c.PutMsg(JexBuffer("signed remotely"), 0), 0) << Described(c);
        EXPECT_EQ(c.Disconnect(), 0) << Described(c);
    }  // the method's K2 client ends its conversation with the server here
    ASSERT_TRUE(peer_.Join());
    EXPECT_EQ(listened, 0);
    EXPECT_EQ(received, "signed remotely");
    EXPECT_EQ(K2ServerStatus(), 0);
}

TEST_F(K2Handshake, ASilentCallerDoesNotHoldUpSigning) {
    // The silent caller is closed after 30 s without its first bytes.
    ASSERT_TRUE(StartK2Server("shared secret\n", 30));
    // A caller that connects to the K2 server first and says nothing.
    const int silent = tavro::testing::ConnectLoopback(std::stoi(k2_.port));
    ASSERT_GE(silent, 0);
    int listened = -1;
    std::string received;
    ServePeer(listened, received);
    const auto start = std::chrono::steady_clock::now();
    {
        JexSession c;
        ASSERT_EQ(ConnectClient(c), 0) << Described(c);
        EXPECT_EQ(c.PutMsg(JexBuffer("signed remotely"), 0), 0) << Described(c);
        EXPECT_EQ(c.Disconnect(), 0) << Described(c);
    }
    // Served beside the silent caller, not after its first-bytes bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ASSERT_TRUE(peer_.Join());
    EXPECT_EQ(received, "signed remotely");
    EXPECT_EQ(K2ServerStatus(), 0);
    ::close(silent);
}

// A caller that opens its path and then holds the K2 server (silent after
// its CONNECT, sending LEARN records the server skips, or silent after a
// start message that the server accepts on a pair signing with NULL) holds
// it no longer than the first-record bound, counted from the HIT: the next
// caller is answered within that bound and a few seconds more (for a busy
// machine), well before its own read time-out of 10 s.
TEST_F(K2Handshake, ACallerThatHoldsTheServerIsDroppedAtTheFirstRecordBound) {
    constexpr int kBound = 1;
    // Only NULL signs for the holding caller's pair.
    WriteFile(k2Keys_.Path() / "NULL-CLI-K2", "null pair\n");
    WriteFile(localKeys_.Path() / "NULL-CLI-K2", "null pair\n");
    // What a holding caller keeps alive; the LEARN sender ends first.
    struct Holder {
        JexGateway gateway;
        StartThenSilence start;
        std::unique_ptr<LearnSender> learner;
    };
    const struct {
        const char* name;
        std::function<int(Holder&)> hold;
    } callers[] = {
        {"silent after its CONNECT",
         [this](Holder& h) {
             return tavro::testing::ConnectAndSayNothing(h.gateway, routes_, "k2", "kay",
                                                         JexK2::kApplication);
         }},
        {"LEARN records every 300 ms",
         [this](Holder& h) {
             const int rc = tavro::testing::ConnectAndSayNothing(h.gateway, routes_, "k2", "kay",
                                                                 JexK2::kApplication);
             if (rc == 0)
                 h.learner =
                     std::make_unique<LearnSender>(h.gateway, std::chrono::milliseconds(300));
             return rc;
         }},
        {"silent after an accepted start message",
         [this](Holder& h) {
             return h.start.Open(routes_, localKeys_.Path().string(), "k2", "kay",
                                 JexK2::kApplication);
         }},
    };
    for (const auto& caller : callers) {
        SCOPED_TRACE(caller.name);
        ASSERT_TRUE(StartK2Server("shared secret\n", kBound));
        Holder holder;
        ASSERT_EQ(caller.hold(holder), 0)
            << Described(holder.gateway) << Described(holder.start.Session());

        const auto begin = std::chrono::steady_clock::now();
        JexK2 k2;
        k2.SetSuppress(1);
        ASSERT_EQ(k2.SetAttr(JexSession::SRC_ACID, "cli"), 0);
        ASSERT_EQ(k2.SetAttr(JexSession::SRC_NODE, "cnode"), 0);
        ASSERT_EQ(k2.Session().SetAttr(JexSession::READ_TIMEOUT, 10), 0);
        ASSERT_EQ(k2.Connect("k2", "kay"), 0) << Described(k2);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(kBound + 5));
        // Served whole: a context, then the Disconnect request.
        EXPECT_EQ(k2.Context("cli", "srv", "MD5"), 0) << Described(k2);
        EXPECT_EQ(k2.Disconnect(), 0) << Described(k2);
        // The holding caller was dropped, not counted as a client.
        EXPECT_EQ(K2ServerStatus(), 0);
        // The server closed the connection of LEARN records.
        if (holder.learner) {
            EXPECT_TRUE(tavro::testing::WaitFor([&] { return holder.learner->Failed(); }));
        }
    }
}

// A caller refused inside the session handshake (its start message lacks
// the signature item, or a session message of another type stands in its
// place) that then withholds the gateway's FINISH, or one silent after a
// start message the server accepts, or one that never reads the server's
// answer to its start (too large for the connection to hold), holds the K2
// server no longer than the handshake's bound, far below its read time-out
// (65535 s): the next caller is served. A refused caller counts as a
// failed client.
TEST_F(K2Handshake, ACallerRefusedInTheHandshakeHoldsTheServerOnlyToItsBound) {
    constexpr int kBound = 2;
    WriteFile(k2Keys_.Path() / "NULL-CLI-K2", "null pair\n");
    WriteFile(localKeys_.Path() / "NULL-CLI-K2", "null pair\n");
    using Start = StartThenSilence::Start;
    const struct {
        const char* name;
        Start start;
        bool refused;
    } callers[] = {
        {"a start message without its signature item", Start::kUnsigned, true},
        {"a session message of another type", Start::kOtherType, true},
        {"silence after an accepted start message", Start::kSigned, false},
        {"an answer to its start it never reads", Start::kHugeChallenge, false},
    };
    for (const auto& caller : callers) {
        SCOPED_TRACE(caller.name);
        ASSERT_TRUE(StartK2Server("shared secret\n", kBound, caller.refused ? 2 : 1));
        StartThenSilence holder;
        ASSERT_EQ(holder.Open(routes_, localKeys_.Path().string(), "k2", "kay", JexK2::kApplication,
                              caller.start),
                  0)
            << Described(holder.Session());

        // The gateway's answer to the next caller waits at most 60 s.
        JexK2 k2;
        k2.SetSuppress(1);
        ASSERT_EQ(k2.SetAttr(JexSession::SRC_ACID, "cli"), 0);
        ASSERT_EQ(k2.SetAttr(JexSession::SRC_NODE, "cnode"), 0);
        ASSERT_EQ(k2.Session().SetAttr(JexSession::READ_TIMEOUT, 60), 0);
        const int connected = k2.Connect("k2", "kay");
        EXPECT_EQ(connected, 0) << Described(k2);
        if (connected != 0) continue;
        EXPECT_EQ(k2.Context("cli", "srv", "MD5"), 0) << Described(k2);
        EXPECT_EQ(k2.Disconnect(), 0) << Described(k2);
        EXPECT_EQ(K2ServerStatus(), caller.refused ? 1 : 0);
    }
}

// The server signs at a K2 server that another caller holds for a while:
// that wait is the server's own, not the caller's, so a caller that answers
// at once is served even when the wait outlasts the server's first-record
// bound.
TEST_F(K2Handshake, TheServersWaitForItsK2ServerIsNotCountedAgainstTheCaller) {
    constexpr int kK2Bound = 3;
    ASSERT_TRUE(StartK2Server("shared secret\n", kK2Bound));
    // The session server's own K2 session, as srv on node snode.
    JexGateway holder;
    ASSERT_EQ(
        tavro::testing::ConnectAndSayNothing(holder, routes_, "k2", "kay", JexK2::kApplication), 0)
        << Described(holder);
    int listened = -1;
    ASSERT_TRUE(ServePeerSigningAtK2(listened, 1));
    {
        JexSession c;
        c.SetSuppress(1);
        c.SetAttr(JexSession::SRC_ACID, "cli");
        c.SetAttr(JexSession::SRC_NODE, "cnode");
        c.SetAttr(JexSession::READ_TIMEOUT, 20);
        c.SetAttr(JexSession::CRYPTO_PATH, localKeys_.Path().c_str());
        JexBuffer reply;
        EXPECT_EQ(c.Connect(kApp, "srv", "snode", JexBuffer("hello"), reply), 0) << Described(c);
        c.Disconnect();
    }
    ASSERT_TRUE(peer_.Join());
    EXPECT_EQ(listened, 0);
}

// A caller refused just at the handshake's bound has its refusal, not a
// reset: the server checks the caller's information message at its K2
// server, which answers (the data was changed after signing) only once the
// server's deadline has passed.
TEST_F(K2Handshake, ACallerRefusedAtTheBoundHasItsRefusal) {
    constexpr int kBound = 2;
    ASSERT_TRUE(StartK2Server("shared secret\n"));
    int listened = -1;
    ASSERT_TRUE(ServePeerSigningAtK2(listened, kBound));
    StartThenSilence caller;
    ASSERT_EQ(caller.Open(routes_, localKeys_.Path().string(), "srv", "snode", kApp,
                          StartThenSilence::Start::kSigned, "MD5"),
              0)
        << Described(caller.Session());
    JexSession& c = caller.Session();
    JexNetMsg ack;
    ASSERT_EQ(c.recv_msg(ack), 0) << Described(c);
    ASSERT_EQ(ack.Type(), JexSession::kCrAck);
    // The server's deadline, moved on by its own work up to its answer, is
    // at most the bound from now.
    const auto pastTheDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(kBound) +
                                 std::chrono::milliseconds(500);
    JexNetMsg info(JexSession::kCrInfo);
    info[JexSession::kItemDate] = JexBuffer("Thu, 1 Jan 1998 00:00:00 +0000");
    info[JexSession::kItemResponse] = ack[JexSession::kItemChallenge];
    info[JexSession::kItemData] = JexBuffer("hello");
    c.sign_msg(info);
    info[JexSession::kItemData] = JexBuffer("changed after signing");
    // The K2 server takes the check only once the deadline has passed.
    ASSERT_EQ(::kill(k2_.pid, SIGSTOP), 0);
    const int sent = c.send_msg(info);
    std::this_thread::sleep_until(pastTheDeadline);
    ASSERT_EQ(::kill(k2_.pid, SIGCONT), 0);
    ASSERT_EQ(sent, 0) << Described(c);
    JexNetMsg decision;
    ASSERT_EQ(c.recv_msg(decision), 0) << Described(c);
    EXPECT_EQ(decision.Type(), JexSession::kCrAuthRej);
    ASSERT_TRUE(peer_.Join());
    EXPECT_EQ(listened, JexSession::AUTHFAIL);
    EXPECT_EQ(K2ServerStatus(), 0);
}

TEST_F(K2Handshake, AKeyTheK2ServerDoesNotShareFailsTheHandshake) {
    ASSERT_TRUE(StartK2Server("another secret\n"));
    int listened = -1;
    std::string received;
    ServePeer(listened, received);
    {
        JexSession c;
        EXPECT_EQ(ConnectClient(c), JexSession::AUTHFAIL) << Described(c);
    }
    ASSERT_TRUE(peer_.Join());
    EXPECT_NE(listened, 0);
    EXPECT_EQ(K2ServerStatus(), 0);
}

// A K2 server whose own keys lack the pair relays to a second one; the hop
// limit decides how far the chain reaches.
TEST(K2Relay, ChainOfServersEndsAtTheHopLimit) {
    for (const char* name : {"JEXK2_TRACE", "JEXK2_HOP_LIMIT", "JEXCRYPTO_K2_WHOAMI",
                             "JEXCRYPTO_K2_HOP_LIMIT", "JEXSESSION_TEST"})
        unsetenv(name);
    tavro::testing::ChildGuard children;
    TempDir dir{"k2-relay"}, client_keys{"k2-relay-client"}, keys_a{"k2-relay-a"},
        keys_b{"k2-relay-b"}, pair_keys{"k2-relay-pair"};
    WriteFile(client_keys.Path() / "MD5-CLI-CNODE-K2A-KAYA", "client and a\n");
    WriteFile(keys_a.Path() / "MD5-CLI-CNODE-K2A-KAYA", "client and a\n");
    WriteFile(keys_a.Path() / "MD5-K2A-KAYA-K2B-KAYB", "a and b\n");
    WriteFile(keys_b.Path() / "MD5-K2A-KAYA-K2B-KAYB", "a and b\n");
    WriteFile(keys_b.Path() / "MD5-CLI-SRV", "pair secret\n");  // only b holds the pair
    WriteFile(pair_keys.Path() / "MD5-CLI-SRV", "pair secret\n");
    const std::string routes = (dir.Path() / "route.map").string();
    setenv("JEXGATEWAY_ROUTEMAP", routes.c_str(), 1);

    struct Case {
        int limit;
        int context;
        int statusB;
    } cases[] = {{2, 0, 0}, {1, JexK2::CRYPTOFAIL, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        const K2ServerProcess b = StartK2ServerProgram("k2b", "kayb", keys_b.Path().string(),
                                                       (dir.Path() / "b.out").string());
        const K2ServerProcess a =
            StartK2ServerProgram("k2a", "kaya", keys_a.Path().string() + ";MD5@k2b/kayb",
                                 (dir.Path() / "a.out").string());
        ASSERT_FALSE(a.port.empty());
        ASSERT_FALSE(b.port.empty());
        WriteFile(routes, RouteEntry("k2a/kaya/Jex_K2", LoopbackTransportAddress(a.port), 1) +
                              RouteEntry("k2b/kayb/Jex_K2", LoopbackTransportAddress(b.port), 1));

        setenv("JEXCRYPTO_PATH", client_keys.Path().c_str(), 1);
        JexK2 k2;
        k2.SetSuppress(1);
        ASSERT_EQ(k2.SetAttr(JexSession::SRC_ACID, "cli"), 0);
        ASSERT_EQ(k2.SetAttr(JexSession::SRC_NODE, "cnode"), 0);
        ASSERT_EQ(k2.SetAttr(JexK2::HOP_LIMIT, c.limit), 0);
        ASSERT_EQ(k2.Connect("k2a", "kaya"), 0) << Described(k2);
        EXPECT_EQ(k2.Context("cli", "srv", "MD5"), c.context) << Described(k2);
        if (c.context == 0) {
            // Signed at b: a holds no key for the pair.
            JexBuffer signature, expected;
            const JexBuffer mask = Mask({114, 115});
            ASSERT_EQ(k2.Sign(Message(), signature, mask), 0) << Described(k2);
            setenv("JEXCRYPTO_PATH", pair_keys.Path().c_str(), 1);
            std::unique_ptr<JexCrypto> local(JexCrypto::Create("MD5", "cli", "srv", 1));
            local->MaskItem(114);
            local->MaskItem(115);
            ASSERT_EQ(local->Init(), 0);
            ASSERT_EQ(local->Sign(Message(), expected), 0);
            EXPECT_EQ(Bytes(signature), Bytes(expected));
        } else {
            const std::string text = Described(k2);
            EXPECT_NE(text.find("Hop limit of 1 exceeded"), std::string::npos) << text;
        }
        EXPECT_EQ(k2.Disconnect(), 0) << Described(k2);
        EXPECT_EQ(ExitStatus(a.pid), 0);
        EXPECT_EQ(ExitStatus(b.pid), c.statusB);
    }
}

// The K2 client's waits against servers that misbehave: the connect and each
// request end within "K2.ReplyTimeout", whatever the server sends meanwhile.
using namespace std::chrono_literals;
using tavro::testing::HostileScript;
using tavro::testing::Hostility;

constexpr int kK2Bound = 2;

struct K2Case {
    const char* name;
    bool afterAccept;  // else at once after the gateway's HIT
    Hostility hostility;
    std::chrono::milliseconds every;
    int connect;  // the client's Connect result
    int context;  // its Context result (when it connected)
};

void PrintTo(const K2Case& c, std::ostream* out) { *out << c.name; }

class K2ClientBound : public K2Loopback, public ::testing::WithParamInterface<K2Case> {};

TEST_P(K2ClientBound, EndsAtItsDeadline) {
    const K2Case& c = GetParam();
    ASSERT_TRUE(tavro::testing::CreateSettingsKeys());
    ASSERT_TRUE(
        tavro::testing::WriteDword(JexConfig::kGlobalParameters, "K2.ReplyTimeout", kK2Bound));
    ASSERT_TRUE(server_.Serve([&c](JexSession& s) {
        const HostileScript script{c.hostility, tavro::testing::DataAckFrame(0xEE), c.every};
        if (!c.afterAccept) {
            if (s.Gateway().Listen(JexFieldedString("k2", ','), JexFieldedString("kay", ','),
                                   JexString(JexK2::kApplication)) == 0)
                tavro::testing::Misbehave(tavro::testing::SessionConnection(s), script);
            return;
        }
        JexK2 k2;
        k2.SetSuppress(1);
        k2.Session().SetAttr(JexSession::READ_TIMEOUT, 20);
        JexBuffer connectData;
        if (k2.Listen("k2", "kay", connectData) != 0 || k2.Accept(JexBuffer()) != 0) return;
        tavro::testing::Misbehave(tavro::testing::SessionConnection(k2.Session()), script);
    }));
    JexK2 k2;
    k2.SetSuppress(1);
    ASSERT_EQ(k2.SetAttr(JexSession::SRC_ACID, "alpha"), 0);
    ASSERT_EQ(k2.SetAttr(JexSession::SRC_NODE, "north"), 0);
    const auto start = std::chrono::steady_clock::now();
    const int connected = k2.Connect("k2", "kay");
    EXPECT_EQ(connected, c.connect) << Described(k2);
    if (connected == 0) {
        EXPECT_EQ(k2.Context("alpha", "beta", "MD5"), c.context) << Described(k2);
        const std::string text = Described(k2);
        EXPECT_NE(text.find("The K2 request did not end within K2.ReplyTimeout (2 seconds)"),
                  std::string::npos)
            << text;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // A bound against a hang: the server keeps on for 30 seconds.
    EXPECT_LT(took, std::chrono::seconds(2 * kK2Bound + 8));
    k2.Disconnect();
    EXPECT_TRUE(server_.Join());
}

const K2Case kK2Cases[] = {
    {"SilentAfterTheHit", false, Hostility::kSilent, 0ms, JexK2::SESSIONFAIL, 0},
    {"SilentToARequest", true, Hostility::kSilent, 0ms, 0, JexK2::RECVFAIL},
    {"EndlessDataAckToARequest", true, Hostility::kEndless, 10ms, 0, JexK2::RECVFAIL},
    // Each acknowledgement dripped over a second.
    {"DrippedDataAckToARequest", true, Hostility::kDrip, 1000ms, 0, JexK2::RECVFAIL},
};

INSTANTIATE_TEST_SUITE_P(Servers, K2ClientBound, ::testing::ValuesIn(kK2Cases),
                         [](const ::testing::TestParamInfo<K2Case>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
