// An SMTP server for the tests that plays a script of replies, and the misbehaviours of hostile
// ones.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/support/Sockets.h"

namespace tavro::testing {

// A server that plays a script: a greeting, then one reply for each
// command line (the message text counts as one, up to its closing dot).
// Each reply may be cut into two writes at `splitAt` with a pause between,
// so the client reads it in two pieces. Everything received is kept. It
// serves one connection and stops within a bounded time.
class ScriptedSmtpServer {
public:
    struct Script {
        std::string greeting;
        std::vector<std::string> replies;
        size_t splitAt = 0;      // 0: each reply in one write
        bool greetAtAll = true;  // false: never say anything
        bool closeAfterGreeting = false;
        // From reply number `misbehaveAt` on (0 the greeting, 1 HELO's
        // reply, ...), the server does what `how` says instead of playing
        // the script; -1: it plays the script to the end.
        enum class Misbehaviour {
            kEndless,      // continuation lines of that reply's class, for ever
            kDrip,         // the same, one byte every 20 ms
            kStopReading,  // that reply is sent, then nothing more is read
        };
        int misbehaveAt = -1;
        Misbehaviour how = Misbehaviour::kEndless;
    };

    explicit ScriptedSmtpServer(Script script) : script_(std::move(script)) {
        listener_ = tavro::testing::ListenLoopback(port_, 4);
        if (listener_ < 0) return;
        thread_ = std::thread([this] { Serve(); });
    }
    ~ScriptedSmtpServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
    }

    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    int Connections() const { return connections_.load(); }
    std::string Received() {
        std::lock_guard<std::mutex> hold(mutex_);
        return received_;
    }

private:
    bool WaitReadable(int fd) {
        for (int waited = 0; !stop_ && waited < 30000; waited += 20) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }
    void Write(int fd, const std::string& text) {
        auto put = [fd](const std::string& piece) {
            if (!piece.empty()) (void)!send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        };
        if (script_.splitAt == 0 || script_.splitAt >= text.size()) return put(text);
        put(text.substr(0, script_.splitAt));
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        put(text.substr(script_.splitAt));
    }
    // Writes all of text unless the test ends first or the client has
    // gone; false then.
    bool WriteAll(int fd, const std::string& text) {
        for (size_t sent = 0; sent < text.size();) {
            pollfd p{fd, POLLOUT, 0};
            if (stop_) return false;
            if (poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // Reply number k, or the misbehaviour that takes its place; false when
    // the server reads no more.
    bool Reply(int fd, int k, const std::string& text) {
        using M = Script::Misbehaviour;
        if (k != script_.misbehaveAt) {
            Write(fd, text);
            return true;
        }
        if (script_.how == M::kStopReading) {
            Write(fd, text);
            while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return false;
        }
        const std::string line = text.substr(0, 3) + "-" + std::string(72, 'x') + "\r\n";
        std::string block;
        while (block.size() < 64 * 1024) block += line;
        if (script_.how == M::kEndless) {
            while (WriteAll(fd, block)) {
            }
            return false;
        }
        for (size_t i = 0; WriteAll(fd, block.substr(i % block.size(), 1)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
    }
    void Serve() {
        if (!WaitReadable(listener_)) return;
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ++connections_;
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (script_.misbehaveAt >= 0) {
            // A small window: a client writing much soon finds it full.
            const int size = 4096;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        if (script_.greetAtAll && !Reply(fd, 0, script_.greeting)) {
            close(fd);
            return;
        }
        if (script_.closeAfterGreeting) {
            close(fd);
            return;
        }
        std::string pending;
        size_t next = 0;
        bool inData = false;
        while (WaitReadable(fd)) {
            char buffer[4096];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            pending.append(buffer, static_cast<size_t>(n));
            {
                std::lock_guard<std::mutex> hold(mutex_);
                received_.append(buffer, static_cast<size_t>(n));
            }
            for (;;) {
                const size_t end = inData ? pending.find("\r\n.\r\n") : pending.find("\r\n");
                if (end == std::string::npos) break;
                const std::string command = pending.substr(0, end);
                pending.erase(0, end + (inData ? 5 : 2));
                const bool wasData = inData;
                inData = !wasData && command == "DATA";
                if (!script_.greetAtAll) continue;
                if (next < script_.replies.size()) {
                    const std::string& reply = script_.replies[next++];
                    if (!Reply(fd, static_cast<int>(next), reply)) {
                        close(fd);
                        return;
                    }
                }
                if (inData && next > 0 && script_.replies[next - 1][0] != '3') inData = false;
            }
        }
        close(fd);
    }

    Script script_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::string received_;
};

// The replies of a server that accepts the mail, one per command.
inline const std::vector<std::string> kGoodReplies = {
    "250-sink greets you\r\n250-SIZE 1000\r\n250 HELP\r\n",
    "250-sender\r\n250 ok\r\n",
    "250-recipient\r\n250 ok\r\n",
    "354-go ahead\r\n354 end with <CRLF>.<CRLF>\r\n",
    "250-queued\r\n250 as 12345\r\n",
    "221-bye\r\n221 closing\r\n",
};
inline const char* const kGreeting = "220-scripted.test\r\n220-more text\r\n220 ready\r\n";

}  // namespace tavro::testing
