// Tests of host and service names: numbers, the services file, resolution both ways.
#include "jexlink/transport/NetNames.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "jexlink/core/JexDataFilePath.h"
#include "testing/support/KernelTestSupport.h"
#include "testing/support/OwnNetwork.h"
#include "testing/support/Sockets.h"
#include "testing/support/TempDir.h"
#include "testing/support/TransportTestSupport.h"
#include "testing/support/Wait.h"

namespace {

// A private directory for a services file of the test's own.
class NetNames : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(tmp_.Path().empty()); }

    tavro::testing::TempDir tmp_{"tavro-services"};
    const std::string services_ = (tmp_.Path() / "services").string();
};

TEST_F(NetNames, ParseNumberUsesCBaseDetection) {
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {
        {"25", 25},
        {"0x800", 2048},
        {"010", 8},
        {"0", 0},
        {"", 0},
        {"smtp", 0},
        {"-5", -5},
        {"  42x", 42},
        {nullptr, 0},
        {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN},
        {"0x", 0},
        {"999999999", 999999999},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"12 ", 12},
        {"7001/tcp", 7001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "null");
        EXPECT_EQ(jex_net::ParseNumber(c.text), c.value);
    }
}

const char* const kServices =
    "# services of the library\r\n"
    "jexgw      7001/tcp   gateway jexgate  # the gateway\r\n"
    "jexudp     7002/udp\n"
    "smtp       2525/tcp   mail\n"
    "bad        99999/tcp\n"
    "worse      12x/tcp\n"
    "noproto    7003\n"
    "   \n"
    "late       7001/TCP\n";

TEST_F(NetNames, ServicesTextFindsTcpNamesAndAliases) {
    struct Case {
        const char* name;
        int port;
    } cases[] = {
        {"jexgw", 7001}, {"gateway", 7001}, {"jexgate", 7001}, {"smtp", 2525}, {"mail", 2525},
        {"jexudp", 0},   {"bad", 0},        {"worse", 0},      {"noproto", 0}, {"late", 7001},
        {"the", 0},      {"", 0},           {nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "null");
        EXPECT_EQ(jex_net::FindServicePort(kServices, c.name), c.port);
    }
    EXPECT_EQ(jex_net::FindServiceName(kServices, 7001), "jexgw");  // the first entry wins
    EXPECT_EQ(jex_net::FindServiceName(kServices, 2525), "smtp");
    EXPECT_EQ(jex_net::FindServiceName(kServices, 7002), "");
    EXPECT_EQ(jex_net::FindServiceName("", 25), "");
}

TEST_F(NetNames, LibraryServicesFileComesBeforeTheSystemOne) {
    tavro::testing::WriteFile(services_, kServices);
    EXPECT_EQ(jex_net::ServicePort("smtp", services_), 2525);
    EXPECT_EQ(jex_net::ServicePort("jexgw", services_), 7001);
    EXPECT_EQ(jex_net::ServiceName(2525, services_), "smtp");
    EXPECT_EQ(jex_net::ServicePort("smtp", ""), 25);                // the system's
    EXPECT_EQ(jex_net::ServicePort("smtp", "/nonexistent/x"), 25);  // a missing file
    EXPECT_EQ(jex_net::ServiceName(25, ""), "smtp");
    EXPECT_EQ(jex_net::ServicePort("no-such-service-here", services_), 0);
    EXPECT_EQ(jex_net::ServiceName(0, services_), "");
    EXPECT_EQ(jex_net::ServiceName(70000, services_), "");
}

// A pipe planted where the services file should be is passed over at once
// (the system's database answers), never waited on for a writer.
TEST_F(NetNames, APipeInPlaceOfTheServicesFileIsNotWaitedOn) {
    ASSERT_EQ(::mkfifo(services_.c_str(), 0600), 0);
    auto answered = std::make_shared<std::atomic<int>>(-1);
    std::thread([answered, path = services_] {
        answered->store(jex_net::ServicePort("smtp", path));
    }).detach();
    EXPECT_TRUE(tavro::testing::WaitFor([&] { return answered->load() != -1; }));
    EXPECT_EQ(answered->load(), 25);
    // A lookup that still waits is let go: a writer opens the pipe and closes it.
    const int writer = ::open(services_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
}

TEST_F(NetNames, TheLibrarysServicesFileLiesUnderTheSystemRoot) {
    EXPECT_EQ(jex_net::ServicePort("jexgw", jex_net::LibraryServicesFile()), 0);  // no root yet
    tavro::testing::TempDir root("tavro-root");
    ASSERT_FALSE(root.Path().empty());
    const std::string path = tavro::testing::InstallServicesFile(root.Path(), kServices);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(jex_net::LibraryServicesFile(), path);
    EXPECT_EQ(jex_net::ServicePort("jexgw", jex_net::LibraryServicesFile()), 7001);
}

// A connection's naming reads the setting once, at its first name; the
// next connection's reads it anew.
TEST_F(NetNames, ANamingPassReadsTheSettingOnce) {
    tavro::testing::TempDir root("tavro-root");
    ASSERT_FALSE(root.Path().empty());
    std::string path;
    {
        const jex_net::OneNamingPass pass;
        const std::string before = jex_net::LibraryServicesFile();
        {
            const jex_net::OneNamingPass nested;
            path = tavro::testing::InstallServicesFile(root.Path(), kServices);
            ASSERT_FALSE(path.empty());
            EXPECT_EQ(jex_net::LibraryServicesFile(), before);
        }
        EXPECT_EQ(jex_net::LibraryServicesFile(), before);
        EXPECT_NE(before, path);
    }
    EXPECT_EQ(jex_net::LibraryServicesFile(), path);
    const jex_net::OneNamingPass next;
    EXPECT_EQ(jex_net::LibraryServicesFile(), path);
}

// The setting is kept between reads while the registry stands unchanged:
// every change of it, made here or by another process, and another
// registry named, is seen by the next read and the next naming pass.
TEST_F(NetNames, TheLibrarysServicesFileFollowsEachChangeOfTheSetting) {
    tavro::testing::TempDir roots("tavro-roots");
    ASSERT_FALSE(roots.Path().empty());
    auto install = [&](const char* root) {
        return tavro::testing::InstallServicesFile(roots.Path() / root, kServices);
    };
    const std::string none = JexServicesFilePath().Text();  // no root set yet
    // In a forked child: its own connection to the registry.
    auto installElsewhere = [&](const char* root) {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(install(root).empty() ? 1 : 0);
        int status = -1;
        if (child > 0) ::waitpid(child, &status, 0);
        return status == 0 ? (roots.Path() / root / "system32/drivers/etc/services").string() : "";
    };
    auto remove = [&] {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                          KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
            return std::string("no key");
        const LONG rc = RegDeleteValueA(key, "SystemRoot");
        RegCloseKey(key);
        return rc == ERROR_SUCCESS ? none : "not removed";
    };
    std::unique_ptr<tavro::testing::FreshState> elsewhere;
    struct Step {
        const char* change;
        std::function<std::string()> make;  // the path expected after it
    } steps[] = {
        {"set here", [&] { return install("a"); }},
        {"nothing", [&] { return jex_net::LibraryServicesFile(); }},
        {"changed here", [&] { return install("b"); }},
        {"changed by another process", [&] { return installElsewhere("c"); }},
        {"removed", remove},
        {"set by another process", [&] { return installElsewhere("d"); }},
        {"another registry named",
         [&] {
             elsewhere = std::make_unique<tavro::testing::FreshState>();
             return none;
         }},
        {"the first registry named again",
         [&] {
             elsewhere.reset();
             return (roots.Path() / "d/system32/drivers/etc/services").string();
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.change);
        const std::string expected = step.make();
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(jex_net::LibraryServicesFile(), expected);
        EXPECT_EQ(jex_net::LibraryServicesFile(), expected);
        const jex_net::OneNamingPass pass;
        EXPECT_EQ(jex_net::LibraryServicesFile(), expected);
    }
}

// Every text reads as the address inet_aton reads from it, or as none
// where it reads none: the plain dotted form, read without it, included.
TEST_F(NetNames, Ipv4FormsReadAsInetAtonReadsThem) {
    const char* const texts[] = {
        "127.0.0.1", "0.0.0.0",     "255.255.255.255", "10.20.30.40",  "256.0.0.1",
        "1.2.3.256", "010.0.0.1",   "1.2.3.04",        "1.2.3.0004",   "0x7f.0.0.1",
        "127.1",     "0x7f000001",  "2130706433",      "1.2.3",        "1.2.3.4.",
        "1.2.3.4 ",  "1.2.3.4x",    "1..2.3",          ".1.2.3",       "1.2.3.4.5",
        "",          "-1.2.3.4",    "1.2.3.+4",        "99999.1.1.1",  "4294967296",
        "localhost", "01.02.03.04", "0.0.0.00",        "255.255.255.0"};
    for (const char* text : texts) {
        SCOPED_TRACE(std::string("\"") + text + "\"");
        in_addr expected{};
        in_addr read{};
        const bool reads = ::inet_aton(text, &expected) != 0;
        ASSERT_EQ(platform::ReadIpv4Form(text, &read), reads);
        if (reads) {
            EXPECT_EQ(read.s_addr, expected.s_addr);
        }
    }
}

TEST_F(NetNames, HostsResolveBothWays) {
    std::vector<platform::NetAddress> found;
    ASSERT_TRUE(jex_net::ResolveHost("127.0.0.1", &found));
    ASSERT_EQ(found.size(), 1u);
    ASSERT_EQ(found[0].Family(), AF_INET);
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&found[0].storage);
    EXPECT_EQ(ntohl(v4->sin_addr.s_addr), 0x7F000001u);
    ASSERT_TRUE(jex_net::ResolveHost("localhost", &found));
    EXPECT_FALSE(found.empty());
    EXPECT_FALSE(jex_net::ResolveHost(tavro::testing::kUnresolvableHost, &found));
    EXPECT_FALSE(jex_net::ResolveHost("", &found));
    EXPECT_FALSE(jex_net::ResolveHost(nullptr, &found));
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(0x7F000001);
    EXPECT_FALSE(
        jex_net::HostNameOf(reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback).empty());
    EXPECT_FALSE(jex_net::LocalHostName().empty());
}

// A source file whose access and modification times lie `age` seconds
// back. Its change time stays now (it cannot be set back), so a cache that
// is to keep answers read from it waits for no quiet time (kNoQuiet).
void WriteAged(const std::string& path, const std::string& text, int age) {
    std::ofstream(path, std::ios::trunc) << text;
    timespec back{};
    clock_gettime(CLOCK_REALTIME, &back);
    back.tv_sec -= age;
    const timespec times[2] = {back, back};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

constexpr std::chrono::seconds kTtl(2);
constexpr std::chrono::nanoseconds kNoQuiet(0);

// Counts the look-ups a cache makes for a key whose answer is the text of
// `source`.
struct CountedLook {
    std::string source;
    int calls = 0;
    std::string operator()() {
        ++calls;
        std::ifstream in(source);
        std::string text;
        std::getline(in, text);
        return text;
    }
};

std::function<std::string()> CountedFind(CountedLook& look) {
    return [&look] { return look(); };
}

// A private directory for the sources a cache stamps, and the counted
// look-up of the key's answer, the text of its "hosts" file.
class SourceStampedCache : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(tmp_.Path().empty()); }
    std::string Source(const char* name) const { return (tmp_.Path() / name).string(); }

    tavro::testing::TempDir tmp_{"tavro-names"};
    const std::string hosts_ = Source("hosts");
    CountedLook look_{hosts_};
};

TEST_F(SourceStampedCache, KeepsAnAnswerWhileItsSourcesStay) {
    WriteAged(hosts_, "first", 60);
    jex_net::SourceStampedCache<std::string> cache(kTtl, kNoQuiet);
    auto find = [&] { return cache.Find("k", {hosts_}, CountedFind(look_)); };
    EXPECT_EQ(find(), "first");
    EXPECT_EQ(find(), "first");
    EXPECT_EQ(look_.calls, 1);
    EXPECT_EQ(cache.Find("other", {hosts_}, CountedFind(look_)), "first");
    EXPECT_EQ(look_.calls, 2);  // each key has its own answer
}

TEST_F(SourceStampedCache, SeesAChangedSource) {
    const std::string services = Source("services");
    WriteAged(hosts_, "first", 60);
    jex_net::SourceStampedCache<std::string> cache(kTtl, kNoQuiet);
    auto find = [&] { return cache.Find("k", {services, hosts_}, CountedFind(look_)); };
    EXPECT_EQ(find(), "first");
    // The same size and, set back, the same modification time: the change
    // time still moves.
    WriteAged(hosts_, "again", 60);
    EXPECT_EQ(find(), "again");
    // A file replaced by another.
    const std::string next = Source("next");
    WriteAged(next, "other", 60);
    ASSERT_EQ(std::rename(next.c_str(), hosts_.c_str()), 0);
    EXPECT_EQ(find(), "other");
    // A source that appears, then goes.
    WriteAged(services, "x", 60);
    EXPECT_EQ(find(), "other");
    EXPECT_EQ(look_.calls, 4);
    ASSERT_EQ(std::remove(services.c_str()), 0);
    EXPECT_EQ(find(), "other");
    EXPECT_EQ(look_.calls, 5);
}

// Without a file watch, only the stamps tell.
TEST_F(SourceStampedCache, KeepsNothingFromAFreshlyChangedSourceItStamps) {
    std::ofstream(hosts_) << "now";  // changed just now: it may change again in the same tick
    jex_net::SourceStampedCache<std::string> cache(std::chrono::seconds(2), std::chrono::seconds(2),
                                                   256, nullptr);
    EXPECT_EQ(cache.Find("k", {hosts_}, CountedFind(look_)), "now");
    EXPECT_EQ(cache.Find("k", {hosts_}, CountedFind(look_)), "now");
    EXPECT_EQ(look_.calls, 2);
    // Nor from one whose modification time was set back after the write:
    // its change time tells.
    WriteAged(hosts_, "old", 60);
    EXPECT_EQ(cache.Find("k", {hosts_}, CountedFind(look_)), "old");
    EXPECT_EQ(cache.Find("k", {hosts_}, CountedFind(look_)), "old");
    EXPECT_EQ(look_.calls, 4);
}

// A watched source is kept also when written just now: its next change in
// the same tick, with the same size and times, is still seen.
TEST_F(SourceStampedCache, KeepsAFreshlyChangedSourceItWatchesUntilItChanges) {
    std::ofstream(hosts_) << "one";
    JexFileWatch watch;
    jex_net::SourceStampedCache<std::string> cache(std::chrono::seconds(2), std::chrono::seconds(2),
                                                   256, &watch);
    EXPECT_EQ(cache.Find("k", {hosts_}, CountedFind(look_)), "one");
    EXPECT_EQ(cache.Find("k", {hosts_}, CountedFind(look_)), "one");
    EXPECT_EQ(look_.calls, 1);
    struct stat before {};
    ASSERT_EQ(::stat(hosts_.c_str(), &before), 0);
    std::ofstream(hosts_, std::ios::trunc) << "two";
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, hosts_.c_str(), times, 0), 0);
    EXPECT_EQ(cache.Find("k", {hosts_}, CountedFind(look_)), "two");
    EXPECT_EQ(look_.calls, 2);
}

// A cache that looks at its files once per naming pass: a change within a
// pass waits for the next one, and the next one sees it, watched or stamped.
TEST_F(SourceStampedCache, LooksOncePerNamingPassAndSeesAChangeInTheNext) {
    for (const bool watched : {true, false}) {
        SCOPED_TRACE(watched ? "watched" : "stamped");
        WriteAged(hosts_, "one", 60);
        JexFileWatch watch;
        jex_net::SourceStampedCache<std::string> cache(kTtl, kNoQuiet, 256,
                                                       watched ? &watch : nullptr,
                                                       jex_net::SourceChecks::kOncePerNamingPass);
        look_.calls = 0;
        auto find = [&] { return cache.Find("k", {hosts_}, CountedFind(look_)); };
        {
            const jex_net::OneNamingPass pass;
            EXPECT_EQ(find(), "one");
            WriteAged(hosts_, "two", 60);
            EXPECT_EQ(find(), "one");
        }
        {
            const jex_net::OneNamingPass pass;
            EXPECT_EQ(find(), "two");
            EXPECT_EQ(find(), "two");
        }
        EXPECT_EQ(look_.calls, 2);
        // Outside a pass every look-up looks.
        WriteAged(hosts_, "six", 60);
        EXPECT_EQ(find(), "six");
    }
}

TEST_F(SourceStampedCache, AnAnswerAgesOut) {
    WriteAged(hosts_, "first", 60);
    jex_net::SourceStampedCache<std::string> cache(std::chrono::milliseconds(20), kNoQuiet);
    EXPECT_EQ(cache.Find("k", {hosts_}, CountedFind(look_)), "first");
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(cache.Find("k", {hosts_}, CountedFind(look_)), "first");
    EXPECT_EQ(look_.calls, 2);
}

TEST_F(SourceStampedCache, HoldsAtMostItsCapacity) {
    jex_net::SourceStampedCache<std::string> cache(std::chrono::seconds(2), std::chrono::seconds(2),
                                                   2);
    int calls = 0;
    std::function<std::string()> look = [&] { return std::to_string(++calls); };
    EXPECT_EQ(cache.Find("a", {}, look), "1");
    EXPECT_EQ(cache.Find("b", {}, look), "2");
    EXPECT_EQ(cache.Find("a", {}, look), "1");
    EXPECT_EQ(cache.Find("c", {}, look), "3");  // full: the answers kept so far go
    EXPECT_EQ(cache.Find("a", {}, look), "4");
}

TEST_F(NetNames, AChangedLibraryServicesFileIsSeen) {
    WriteAged(services_, "jexgw 7001/tcp\n", 60);
    EXPECT_EQ(jex_net::ServiceName(7001, services_), "jexgw");
    EXPECT_EQ(jex_net::ServiceName(7001, services_), "jexgw");
    WriteAged(services_, "jexgx 7001/tcp\n", 60);
    EXPECT_EQ(jex_net::ServiceName(7001, services_), "jexgx");
    ASSERT_EQ(std::remove(services_.c_str()), 0);
    EXPECT_EQ(jex_net::ServiceName(7001, services_), "");
}

// The names of a connection's ports come from one reading of the services
// files; the next connection's see a change.
TEST_F(NetNames, AChangedServicesFileIsSeenByTheNextPass) {
    WriteAged(services_, "jexgw 7001/tcp\njexgy 7002/tcp\n", 60);
    {
        const jex_net::OneNamingPass pass;
        EXPECT_EQ(jex_net::ServiceName(7001, services_), "jexgw");
        WriteAged(services_, "jexgx 7001/tcp\njexgz 7002/tcp\n", 60);
        EXPECT_EQ(jex_net::ServiceName(7002, services_), "jexgy");
    }
    const jex_net::OneNamingPass next;
    EXPECT_EQ(jex_net::ServiceName(7001, services_), "jexgx");
    EXPECT_EQ(jex_net::ServiceName(7002, services_), "jexgz");
}

}  // namespace

// Threads new to naming, each with services files of its own (more files
// than the process keeps lists for), name their ports in passes and see a
// change of their files in the next pass.
TEST_F(NetNames, PassesOnManyThreadsSeeTheirOwnServicesFiles) {
    constexpr int kThreads = 4;
    constexpr int kFilesEach = 6;
    auto pathOf = [&](int t, int f) {
        return (tmp_.Path() / ("services-" + std::to_string(t) + "-" + std::to_string(f))).string();
    };
    auto nameOf = [](int t, int f, int round) {
        return "svc" + std::to_string(t) + "x" + std::to_string(f) + "r" + std::to_string(round);
    };
    for (int round = 0; round < 2; ++round) {
        for (int t = 0; t < kThreads; ++t)
            for (int f = 0; f < kFilesEach; ++f)
                WriteAged(pathOf(t, f), nameOf(t, f, round) + " 7001/tcp\n", 60);
        std::vector<std::vector<std::string>> found(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int f = 0; f < kFilesEach; ++f) {
                    const jex_net::OneNamingPass pass;
                    found[t].push_back(jex_net::ServiceName(7001, pathOf(t, f)));
                }
            });
        for (std::thread& thread : threads) thread.join();
        for (int t = 0; t < kThreads; ++t)
            for (int f = 0; f < kFilesEach; ++f)
                EXPECT_EQ(found[t][f], nameOf(t, f, round)) << "round " << round;
    }
}

namespace {

// A network of the test's own whose name server takes every query and
// answers none; its hosts file names one address of each family.
class NetNamesBesideASilentServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!net_.Why().empty()) GTEST_SKIP() << net_.Why();
    }

    static platform::NetAddress Address(const char* numeric) {
        const std::vector<platform::NetAddress> found = platform::ResolveAddresses(numeric);
        return found.size() == 1 ? found[0] : platform::NetAddress{};
    }

    tavro::testing::OwnNetwork net_{{"127.0.0.2", "fd00:6::1"},
                                    "127.0.0.2 node4\nfd00:6::1 node6\n",
                                    tavro::testing::OwnNetwork::NameServer::kSilent};
};

// An address the hosts file names is named from it on the caller's thread,
// as the file says at that moment: with every worker held by the silent
// name server, and after a change of the file.
TEST_F(NetNamesBesideASilentServer, AnAddressOfTheHostsFileIsNamedWithoutAWorker) {
    // Addresses no file names, each waited out: their workers run on for
    // the resolver's own time-out and fill the cap.
    std::vector<platform::NetAddress> unnamed;
    for (size_t i = 1; i <= platform::kMostLookupsAtOnce; ++i)
        unnamed.push_back(Address(("10.77.0." + std::to_string(i)).c_str()));
    for (const std::string& name : platform::NamesOfAddresses(unnamed.data(), unnamed.size(), 200))
        EXPECT_EQ(name, "");
    ASSERT_GE(platform::LookupsRunning(), platform::kMostLookupsAtOnce);
    const platform::NetAddress node4 = Address("127.0.0.2");
    const platform::NetAddress node6 = Address("fd00:6::1");
    EXPECT_EQ(platform::NameOfAddress(node4.Get(), node4.length, 400), "node4");
    EXPECT_EQ(platform::NameOfAddress(node6.Get(), node6.length, 400), "node6");
    net_.SetHosts("127.0.0.2 moved4\nfd00:6::1 moved6\n");
    const platform::NetAddress both[] = {node4, node6};
    EXPECT_EQ(platform::NamesOfAddresses(both, 2, 400),
              (std::vector<std::string>{"moved4", "moved6"}));
    // One beyond the cap that the file does not name still gets none.
    const platform::NetAddress beyond = Address("10.77.1.1");
    EXPECT_EQ(platform::NameOfAddress(beyond.Get(), beyond.length, 400), "");
}

}  // namespace
