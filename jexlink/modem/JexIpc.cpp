// JexIpc: the commbox, a named message box between the modem connection and the modem daemon.
#include "jexlink/modem/JexIpc.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>

#include "platform/PlatformState.h"
#include "platform/base/Files.h"
#include "platform/base/Posix.h"
#include "platform/base/Sockets.h"
#include "platform/winbase.h"

#define JEX_TEXT_CLASS JexIpc
const JexTextRow JexIpc::kTextTable[] = JEX_TEXT_TABLE(JEXIPC_TEXTS);
#undef JEX_TEXT_CLASS

namespace {

constexpr const char* kListenLabel = "JexIpc::JexIpc()";
constexpr const char* kWriteLabel = "JexIpc::JexIpc(name)";
constexpr const char* kNameLabel = "JexIpc::Name";
constexpr const char* kPutLabel = "JexIpc::PutMsg";
constexpr const char* kGetLabel = "JexIpc::GetMsg";
constexpr const char* kOnePassLabel = "JexIpc::One_Pass_Read";
constexpr const char* kReset = "reset to OK status";
constexpr const char* kBoxDirectory = "commbox";

// A listen box's name: the process id in five base-36 digits, then a
// per-process counter in three. Five digits hold every possible pid.
constexpr int kPidDigits = 5;
constexpr int kCounterDigits = 3;
constexpr unsigned kCounterRange = 36 * 36 * 36;
// Names tried before a listen box gives up (all of them live boxes of this
// process, or files that are not sockets).
constexpr int kNameAttempts = 64;

using Clock = std::chrono::steady_clock;

std::string ListenName(unsigned pid, unsigned counter) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name(kPidDigits + kCounterDigits, '0');
    for (int i = kPidDigits - 1; i >= 0; --i, pid /= 36)
        name[static_cast<size_t>(i)] = kDigits[pid % 36];
    counter %= kCounterRange;
    for (int i = kPidDigits + kCounterDigits - 1; i >= kPidDigits; --i, counter /= 36)
        name[static_cast<size_t>(i)] = kDigits[counter % 36];
    return name;
}

// Milliseconds to the deadline for poll, rounded up so that a wait never
// ends before it; 0 once it has passed.
int MillisecondsTo(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits for bytes to read (or room to write, with `write`) on the
// descriptor up to the deadline (none: without limit); a signal only
// shortens one round. False on a poll failure.
bool WaitFor(int fd, bool write, const Clock::time_point* deadline) {
    const int timeout = deadline ? MillisecondsTo(*deadline) : -1;
    const int answer =
        write ? platform::WaitWritable(fd, timeout) : platform::WaitReadable(fd, timeout);
    return answer >= 0 || errno == EINTR;
}

std::atomic<int>& SendWait() {
    static std::atomic<int> ms{JexIpc::kSendWaitSeconds * 1000};
    return ms;
}

}  // namespace

int JexIpc::SendWaitMs() { return SendWait().load(); }

int JexIpc::SetSendWaitMs(int ms) { return SendWait().exchange(ms > 0 ? ms : 0); }

bool JexIpc::ValidName(const char* name) {
    if (!name) return false;
    const size_t length = std::strlen(name);
    if (length < 1 || length > static_cast<size_t>(kMaxName)) return false;
    for (size_t i = 0; i < length; ++i) {
        const char c = name[i];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!plain) return false;
    }
    return true;
}

int JexIpc::SystemError(const char* label, const char* what, int error) {
    JexErrno cause(error, label);
    return Fail(SYSERR, JexExcArgs(label, what), &cause);
}

int JexIpc::BrokenCode() const { return Code() != OK ? Code() : SYSERR; }

std::string JexIpc::BoxPath(const char* label, const std::string& name) {
    std::filesystem::path dir;
    try {
        dir = platform::StateSubdir(kBoxDirectory);
    } catch (...) {
        dir.clear();
    }
    if (dir.empty()) {
        SystemError(label, "the commbox directory cannot be used", EACCES);
        return {};
    }
    std::string path = (dir / name).string();
    if (!platform::FitsLocalAddress(path)) {
        SystemError(label, "the commbox path is too long for a socket address", ENAMETOOLONG);
        return {};
    }
    return path;
}

JexIpc::JexIpc() : JexException(kTextTable, "JexIpc") {
    SetSuppress(1);
    static std::atomic<unsigned> counter{0};
    const DWORD pid = GetCurrentProcessId();
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string name = ListenName(static_cast<unsigned>(pid), counter++);
        const std::string path = BoxPath(kListenLabel, name);
        if (path.empty()) return;
        if (Bind(name, path) != kNameTaken) return;
    }
    SystemError(kListenLabel, "no free commbox name", EADDRINUSE);
}

// OK when bound, kNameTaken when the name is taken, else the failure recorded.
int JexIpc::Bind(const std::string& name, const std::string& path) {
    const int fd = platform::NewLocalDatagramSocket();
    if (fd < 0) return SystemError(kListenLabel, "socket", errno);
    for (int round = 0; round < 2; ++round) {
        if (platform::BindLocal(fd, path) == 0) {
            std::optional<platform::FileStatus> info;
            if (!platform::SetPathMode(path.c_str(), 0600) ||
                !(info = platform::LinkStatusOf(path.c_str()))) {
                const int error = errno;
                platform::RemoveFile(path.c_str());
                close(fd);
                return SystemError(kListenLabel, "chmod", error);
            }
            fd_ = fd;
            mode_ = Mode::kListen;
            name_ = name.c_str();
            path_ = path;
            inode_ = info->inode;
            owner_ = GetCurrentProcessId();
            return OK;
        }
        if (errno != EADDRINUSE) {
            const int error = errno;
            close(fd);
            return SystemError(kListenLabel, "bind", error);
        }
        // The name is taken: by a live box (a process of the same id in
        // another pid space, or this process's counter come round), or by
        // the socket file of a process that ended. Only a file that is a
        // socket and refuses a connect is taken over.
        const std::optional<platform::FileStatus> info = platform::LinkStatusOf(path.c_str());
        if (!info) {
            if (errno == ENOENT) continue;
            break;
        }
        if (!info->Socket()) break;
        const int probe = platform::NewLocalDatagramSocket();
        if (probe < 0) break;
        const int connected = platform::ConnectLocal(probe, path);
        const int error = errno;
        close(probe);
        if (connected == 0 || error != ECONNREFUSED) break;
        platform::RemoveFile(path.c_str());
    }
    close(fd);
    return kNameTaken;
}

JexIpc::JexIpc(const char* name) : JexException(kTextTable, "JexIpc") {
    SetSuppress(1);
    // A name from a database record or a calling address never reaches the
    // file system unless it is a plain short name.
    if (!ValidName(name)) {
        Fail(NOSUCHBOX, JexExcArgs(kWriteLabel, name ? name : ""));
        return;
    }
    name_ = name;
    const std::string path = BoxPath(kWriteLabel, name);
    if (path.empty()) return;
    // Only a socket is a box: a link or any other file planted under the
    // name is not followed.
    const std::optional<platform::FileStatus> info = platform::LinkStatusOf(path.c_str());
    if (!info && errno != ENOENT) {
        SystemError(kWriteLabel, "lstat", errno);
        return;
    }
    if (!info || !info->Socket()) {
        Fail(NOSUCHBOX, JexExcArgs(kWriteLabel, name));
        return;
    }
    const int fd = platform::NewLocalDatagramSocket();
    if (fd < 0) {
        SystemError(kWriteLabel, "socket", errno);
        return;
    }
    if (platform::ConnectLocal(fd, path) != 0) {
        const int error = errno;
        close(fd);
        if (error == ENOENT) {
            ExcSet(NOSUCHBOX, JexExcArgs(kWriteLabel, name));
        } else if (error == ECONNREFUSED) {
            // The socket file of a box whose process has ended.
            ExcSet(SHUT, JexExcArgs(kWriteLabel, name));
        } else {
            SystemError(kWriteLabel, "connect", error);
            return;
        }
        Raise();
        return;
    }
    // Room for a few of the largest messages in flight, whatever the
    // system's default send buffer (the kernel caps it at its maximum).
    platform::SetSendBuffer(fd, 4 * kMaxMessage);
    fd_ = fd;
    mode_ = Mode::kWrite;
}

JexIpc::~JexIpc() {
    // The socket is closed first, so that once its name is gone no sender
    // can still reach it. Only the process that made the box removes the
    // name (a child forked with the object does not), and only while the
    // file is still that socket.
    if (fd_ >= 0) close(fd_);
    if (mode_ == Mode::kListen && owner_ == GetCurrentProcessId()) {
        const std::optional<platform::FileStatus> info = platform::LinkStatusOf(path_.c_str());
        if (info && info->inode == inode_) platform::RemoveFile(path_.c_str());
    }
}

JexString JexIpc::Name() {
    if (mode_ != Mode::kBroken) ExcSet(OK, JexExcArgs(kNameLabel, kReset));
    return name_;
}

int JexIpc::PutMsg(const JexBufferBase& message, int /*flags*/) {
    const JexBufferBase* parts[] = {&message};
    return PutParts(parts);
}

int JexIpc::PutParts(std::span<const JexBufferBase* const> parts) {
    return Send(parts, std::chrono::milliseconds(SendWaitMs()));
}

int JexIpc::PutMsgWithin(const JexBufferBase& message, int milliseconds) {
    const JexBufferBase* parts[] = {&message};
    return Send(parts, std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0));
}

int JexIpc::Send(std::span<const JexBufferBase* const> parts, std::chrono::milliseconds wait) {
    // A send that may not wait does not wait for another writer's wait
    // for room either: that box is full. The status is the other writer's
    // to set, so it is left alone.
    if (wait.count() > 0)
        writeLock_.Lock();
    else if (!writeLock_.TryLock())
        return FULL;
    struct Release {
        JexMutex& lock;
        ~Release() { lock.Unlock(); }
    } release{writeLock_};
    if (mode_ == Mode::kBroken) return BrokenCode();
    ExcSet(OK, JexExcArgs(kPutLabel, kReset));
    if (mode_ != Mode::kWrite) {
        return Fail(WRONGMODE, JexExcArgs(kPutLabel));
    }
    // The parts are gathered by the send itself: no storage holds the
    // message whole on this side.
    constexpr size_t kMaxParts = 8;
    if (parts.size() > kMaxParts) return SystemError(kPutLabel, "too many parts", EINVAL);
    std::span<const char> pieces[kMaxParts];
    int64_t length = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        pieces[i] = {parts[i]->Data(), static_cast<size_t>(parts[i]->Length())};
        length += parts[i]->Length();
    }
    if (length > kMaxMessage) return SystemError(kPutLabel, "message larger than 64 KiB", EMSGSIZE);
    // Bounded, so that two sides that both send cannot hang each other.
    const Clock::time_point deadline = Clock::now() + wait;
    for (;;) {
        const ssize_t sent = platform::SendMessage(fd_, std::span(pieces, parts.size()));
        if (sent == length) return OK;
        if (sent >= 0) return SystemError(kPutLabel, "send cut the message", EMSGSIZE);
        const int error = errno;
        if (error == EINTR) continue;
        if (error == ECONNREFUSED || error == ENOTCONN || error == EPIPE || error == ECONNRESET) {
            return Fail(SHUT, JexExcArgs(kPutLabel, name_));
        }
        if (error != EAGAIN && error != EWOULDBLOCK) return SystemError(kPutLabel, "send", error);
        if (Clock::now() >= deadline) {
            return Fail(FULL, JexExcArgs(kPutLabel, name_));
        }
        if (!WaitFor(fd_, true, &deadline)) return SystemError(kPutLabel, "poll", errno);
    }
}

// OK with the message, TIMEOUT when none is there, or the failure recorded.
int JexIpc::ReadOne(JexBuffer& out, const char* label) {
    for (;;) {
        // The size of the next message, before any storage is taken for it.
        const ssize_t size = platform::NextMessageSize(fd_);
        if (size < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return TIMEOUT;
            return SystemError(label, "recv", errno);
        }
        if (size > kMaxMessage) {
            // Dropped unread (no storage follows the announced size) and
            // handed over as an empty message, which no frame decodes: the
            // reader skips it as one undecodable message and the box lives on.
            char discard;
            ssize_t dropped;
            do {
                dropped = platform::TakeMessage(fd_, &discard, 0);
            } while (dropped < 0 && errno == EINTR);
            if (dropped < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return SystemError(label, "recv", errno);
            JexBuffer empty;
            out.Swap(empty);
            return OK;
        }
        JexBuffer message;
        char none = 0;
        // Storage the receive overwrites whole: not cleared first.
        if (size > 0 && !message.SetLengthForOverwrite(static_cast<int>(size)))
            return SystemError(label, "recv", ENOMEM);
        char* into = size > 0 ? message.Data() : &none;
        ssize_t got;
        do {
            got = platform::TakeMessage(fd_, into, static_cast<size_t>(size));
        } while (got < 0 && errno == EINTR);
        if (got < 0) return SystemError(label, "recv", errno);
        if (got != size) return SystemError(label, "recv cut the message", EMSGSIZE);
        out.Swap(message);
        return OK;
    }
}

int JexIpc::GetMsg(JexBuffer& out, int flags, int seconds) {
    return Receive(out, (flags & 1) != 0, std::chrono::seconds(seconds > 0 ? seconds : 0));
}

int JexIpc::GetMsgWithin(JexBuffer& out, int milliseconds) {
    return Receive(out, true, std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0));
}

int JexIpc::Receive(JexBuffer& out, bool timed, std::chrono::milliseconds wait) {
    JexMutexLock hold(readLock_);
    if (mode_ == Mode::kBroken) return BrokenCode();
    ExcSet(OK, JexExcArgs(kGetLabel, kReset));
    if (mode_ != Mode::kListen) {
        return Fail(WRONGMODE, JexExcArgs(kGetLabel));
    }
    // On the monotonic clock: a change of the system time neither ends
    // the wait early nor stretches it.
    const Clock::time_point deadline = Clock::now() + wait;
    for (;;) {
        const int result = ReadOne(out, kGetLabel);
        if (result != TIMEOUT) return result;
        if (timed && Clock::now() >= deadline) {
            return Fail(TIMEOUT, JexExcArgs(kGetLabel));
        }
        if (!WaitFor(fd_, false, timed ? &deadline : nullptr))
            return SystemError(kGetLabel, "poll", errno);
    }
}

int JexIpc::One_Pass_Read(JexBuffer& out) {
    JexMutexLock hold(readLock_);
    if (mode_ == Mode::kBroken) return BrokenCode();
    ExcSet(OK, JexExcArgs(kOnePassLabel, kReset));
    if (mode_ != Mode::kListen) {
        return Fail(WRONGMODE, JexExcArgs(kOnePassLabel));
    }
    const int result = ReadOne(out, kOnePassLabel);
    if (result == TIMEOUT) {
        Fail(TIMEOUT, JexExcArgs(kOnePassLabel));
    }
    return result;
}
