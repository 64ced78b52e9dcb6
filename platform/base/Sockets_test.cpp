// The local listener published whole: private and serving before its socket file appears.
#include "platform/base/Sockets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/base/Posix.h"
#include "testing/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Whether a client connects to the socket file `path`.
bool Connects(const std::string& path) {
    platform::ScopedFd fd(platform::NewStreamSocket(AF_UNIX));
    return fd && platform::ConnectLocal(fd.Get(), path) == 0;
}

// Under the widest umask, a watcher that looks for the socket file as
// often as it can finds it, from the moment it appears, private and
// serving: never with the umask's mode, never refusing a client. Each
// publication replaces what the name held and leaves no other file.
TEST(PublishLocalListener, SocketAppearsOnlyPrivateAndServing) {
    tavro::testing::TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string path = (dir.Path() / "manager.sock").string();
    std::ofstream(path) << "left by another";
    const mode_t saved = umask(0);
    constexpr int kPublications = 50;
    for (int i = 0; i < kPublications; ++i) {
        SCOPED_TRACE(i);
        std::atomic<bool> seen{false};
        struct stat first {};
        bool firstConnects = false;
        std::thread watcher([&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < until) {
                struct stat info {};
                if (lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
                    first = info;
                    firstConnects = Connects(path);
                    seen = true;
                    return;
                }
            }
        });
        platform::ScopedFd listener(platform::PublishLocalListener(path, 4));
        const int error = errno;
        watcher.join();
        ASSERT_TRUE(listener) << std::strerror(error);
        ASSERT_TRUE(seen);
        EXPECT_EQ(first.st_mode & 07777, 0600u);
        EXPECT_TRUE(firstConnects);
        listener.Reset();
        EXPECT_FALSE(Connects(path));  // a socket nothing listens on refuses
        size_t files = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.Path())) ++files;
        EXPECT_EQ(files, 1u);
        unlink(path.c_str());
    }
    umask(saved);
}

// A name too long for a socket address, or a folder that is not there,
// fails with the reason and leaves nothing.
TEST(PublishLocalListener, FailureLeavesNothing) {
    tavro::testing::TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    EXPECT_EQ(platform::PublishLocalListener((dir.Path() / std::string(120, 'x')).string(), 4), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(platform::PublishLocalListener((dir.Path() / "none" / "s.sock").string(), 4), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(fs::is_empty(dir.Path()));
}

}  // namespace
