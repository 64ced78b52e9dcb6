// Far ends that misbehave on cue, for the bounds of a calling side: raw gateway records and session
// messages on a connection that a test server accepted.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "jexlink/core/JexNetMsg.h"
#include "jexlink/session/JexSession.h"
#include "jexlink/transport/JexNetIO.h"
#include "jexlink/transport/gateway/JexGateway.h"
#include "testing/support/ProcessStatus.h"

namespace tavro::testing {

// The bytes of a gateway record as a connection carries them: a 2-byte
// length (or 0 and a 4-byte length), one reserved byte, the encoded record.
inline std::string GatewayFrame(const std::string& body) {
    const auto n = static_cast<uint32_t>(body.size());
    std::string frame;
    if (n > 0 && n < 0x10000)
        frame = {static_cast<char>(n & 255), static_cast<char>(n >> 8)};
    else
        frame = {0,
                 0,
                 static_cast<char>(n & 255),
                 static_cast<char>((n >> 8) & 255),
                 static_cast<char>((n >> 16) & 255),
                 static_cast<char>(n >> 24)};
    frame += '\0';
    return frame + body;
}

inline std::string GatewayFrame(const JexNetMsg& record) {
    JexBuffer body;
    if (record.Encode(body) != JexNetMsg::kEncoded || !body.Data()) return GatewayFrame("");
    return GatewayFrame(std::string(body.Data(), static_cast<size_t>(body.Length())));
}

// A gateway's answer of the type to a CONNECT, with every item an answer needs.
inline std::string AnswerFrame(int type) {
    JexNetMsg progress(type);
    const std::pair<int, std::string> items[] = {{'t', "Thu, 10 Dec 2026 04:00:00 +0000"},
                                                 {'h', std::string("\1\0", 2)},
                                                 {'a', "T/127.0.0.1/1"},
                                                 {'P', "cli/cnode|plat||a&b\nfar/fnode|fplat|b&a|"},
                                                 {'r', std::string("\0\0", 2)},
                                                 {'s', "GCONN"},
                                                 {'/', "JexGateway::OK"},
                                                 {'0', "text"},
                                                 {'y', "far/fnode"},
                                                 {'V', "2.32 Exp"},
                                                 {'z', "fplat"}};
    for (const auto& [item, text] : items)
        progress[item] = JexBuffer(JexBufferBase(text.data(), static_cast<int>(text.size())));
    return GatewayFrame(progress);
}

inline std::string ProgressFrame() { return AnswerFrame(JexGateway::kProgress); }

// A session message, with its CRC, carried raw in a gateway DATA record.
inline std::string SessionFrame(JexNetMsg& msg) {
    msg[JexSession::kItemCrc].SetLong(static_cast<int32_t>(JexSession::msg_crc(msg)));
    JexBuffer encoded;
    if (msg.Encode(encoded) != JexNetMsg::kEncoded || !encoded.Data()) return GatewayFrame("");
    return GatewayFrame("d" + std::string(encoded.Data(), static_cast<size_t>(encoded.Length())));
}

// A session acknowledgement of the synchronous message `sequence`.
inline std::string DataAckFrame(int sequence) {
    JexNetMsg ack(JexSession::kDataAck);
    ack[JexSession::kItemSequence].SetLength(1);
    ack[JexSession::kItemSequence][0] = static_cast<char>(sequence);
    return SessionFrame(ack);
}

// A session data message of `size` bytes of data.
inline std::string DataFrame(int size) {
    JexNetMsg data(JexSession::kData);
    data[JexSession::kItemData].SetLength(size);
    std::fill_n(data[JexSession::kItemData].Data(), size, 'x');
    return SessionFrame(data);
}

// Reads one gateway frame's body from fd, waiting at most `bound` for each
// piece; false when the stream ends, stays silent or the frame is absurd.
inline bool ReadFrame(int fd, std::string& body,
                      std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    auto read = [&](char* p, size_t n) {
        for (size_t got = 0; got < n;) {
            pollfd w{fd, POLLIN, 0};
            if (::poll(&w, 1, static_cast<int>(bound.count())) != 1) return false;
            const ssize_t r = ::recv(fd, p + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    };
    unsigned char head[2];
    if (!read(reinterpret_cast<char*>(head), 2)) return false;
    uint32_t n = head[0] | (head[1] << 8);
    if (n == 0) {
        unsigned char longer[4];
        if (!read(reinterpret_cast<char*>(longer), 4)) return false;
        n = longer[0] | (longer[1] << 8) | (longer[2] << 16) | (uint32_t{longer[3]} << 24);
    }
    if (n > (64u << 20)) return false;
    char reserved;
    if (!read(&reserved, 1)) return false;
    body.assign(n, '\0');
    return read(body.data(), n);
}

// What a hostile far end does, from the point a test hands it the
// connection on.
enum class Hostility {
    kSilent,          // reads what comes and answers nothing
    kNeverRead,       // reads nothing and answers nothing
    kEndless,         // sends its record again and again
    kDrip,            // sends its record again and again, each one dripped byte by byte
    kStallMidRecord,  // sends half of its record, then reads what comes and answers nothing
    kCutMidRecord,    // sends half of its record, then closes the connection
};

struct HostileScript {
    Hostility hostility = Hostility::kSilent;
    std::string record;  // the record it repeats, drips or breaks off
    // kEndless: the pause after each record (none: as fast as the caller
    // takes them); kDrip: the time one record takes to arrive.
    std::chrono::milliseconds every{10};
    // kEndless: after this many bytes (0: no such limit) it stops sending
    // and waits as kSilent does, so that a caller that keeps what it gets
    // cannot take the test's machine with it.
    int64_t maxBytes = 0;
    // However the caller behaves, the far end gives up after this long: a
    // bound against a hang of the test, well past any bound under test.
    std::chrono::seconds atMost{30};
};

// Runs the script on the connection fd (which the caller closes) until the
// caller goes (a write fails, or the connection ends), the script ends the
// connection, or atMost has passed.
inline void Misbehave(int fd, const HostileScript& script) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + script.atMost;
    auto left = [&] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(ms.count(), 200)));
    };
    // Writes bytes without blocking past `until`; false when the caller went.
    auto write = [&](const char* p, size_t n) {
        for (size_t done = 0; done < n;) {
            if (Clock::now() >= until) return false;
            pollfd w{fd, POLLOUT, 0};
            if (::poll(&w, 1, left()) != 1) continue;
            if (w.revents & (POLLERR | POLLHUP)) return false;
            const ssize_t sent = ::send(fd, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (sent <= 0) return false;
            done += static_cast<size_t>(sent);
        }
        return true;
    };
    // Waits for the caller to go: reading and dropping what it sends, or
    // without reading anything.
    auto outwait = [&](bool reading) {
        char sink[65536];
        while (Clock::now() < until) {
            pollfd w{fd, static_cast<short>(reading ? POLLIN : POLLRDHUP), 0};
            if (::poll(&w, 1, left()) != 1) continue;
            if (!reading) {
                if (w.revents & (POLLRDHUP | POLLHUP | POLLERR)) return;
                continue;
            }
            if (::recv(fd, sink, sizeof sink, 0) <= 0) return;
        }
    };
    const std::string& record = script.record;
    const size_t half = record.size() / 2;
    switch (script.hostility) {
        case Hostility::kSilent: outwait(true); return;
        case Hostility::kNeverRead: outwait(false); return;
        case Hostility::kEndless: {
            int64_t sent = 0;
            while (script.maxBytes == 0 || sent < script.maxBytes) {
                if (!write(record.data(), record.size())) return;
                sent += static_cast<int64_t>(record.size());
                if (script.every.count() > 0) std::this_thread::sleep_for(script.every);
            }
            outwait(true);
            return;
        }
        case Hostility::kDrip: {
            const auto pause = script.every / std::max<size_t>(record.size(), 1);
            for (;;) {
                for (const char c : record) {
                    if (!write(&c, 1)) return;
                    std::this_thread::sleep_for(pause);
                }
            }
        }
        case Hostility::kStallMidRecord:
            if (write(record.data(), half)) outwait(true);
            return;
        case Hostility::kCutMidRecord:
            write(record.data(), half);
            ::shutdown(fd, SHUT_RDWR);
            return;
    }
}

// The descriptor of the connection a SessionServer body was handed, before
// any session adopted it.
inline int InheritedConnection() {
    const char* text = std::getenv("JEX_NET_HANDLE");
    return text ? std::atoi(text) : -1;
}

// The descriptor of the connection a session runs on.
inline int SessionConnection(JexSession& s) {
    JexGateway& g = s.Gateway();
    JexTransport* t = g.Transport(g.ActiveSide());
    return t && t->Endpoint() ? t->Endpoint()->Handle() : -1;
}

// A call's time and the growth of the process's peak resident size while it
// ran, in KiB (-1 when the peak cannot be restarted, and under a sanitizer,
// whose allocator keeps freed memory: resident size then says nothing about
// what the call held).
struct Measured {
    std::chrono::steady_clock::duration took{};
    long peakGrowthKb = -1;
};

template <class Call>
Measured Measure(Call call) {
    const bool reset = ResetPeakResident();
    const long before = StatusField("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    call();
    Measured m;
    m.took = std::chrono::steady_clock::now() - start;
#if defined(TAVRO_SANITIZE_ADDRESS) || defined(TAVRO_SANITIZE_THREAD)
    (void)reset;
    (void)before;
#else
    if (reset && before >= 0) m.peakGrowthKb = StatusField("VmHWM:") - before;
#endif
    return m;
}

}  // namespace tavro::testing
