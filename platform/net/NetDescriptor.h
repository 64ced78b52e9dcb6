// One socket descriptor of a byte-stream endpoint, closable from another thread.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>  // iovec, which the transport's writes of parts take

#include <atomic>
#include <cstdint>
#include <mutex>

namespace platform {

// Result of a blocking step beyond a byte count.
inline constexpr long kIoFailed = -1;  // the call failed; the error is in errno
inline constexpr long kIoClosed = -2;  // Close ran (here or on another thread)

// The descriptor of one endpoint. A read of a blocking socket waits in the
// read itself; every other blocking step waits with poll() on the
// descriptor and on a wake-up event (made by the first such wait, so that a
// connection that never waits that way holds none). Close() from any thread ends a waiting
// accept, connect, read or write at once: it signals the event and shuts a
// socket in use down, and the sockets of a connection race (ConnectFirst,
// which makes no event). The descriptor itself is closed only when no step is
// using it any more, so its number is never reused under a thread that
// still reads or writes it.
class NetDescriptor {
public:
    NetDescriptor();
    NetDescriptor(const NetDescriptor&) = delete;
    NetDescriptor& operator=(const NetDescriptor&) = delete;
    ~NetDescriptor();

    // The descriptor, or -1 when there is none.
    int Fd() const;
    // Takes ownership of fd (closing any descriptor held before). Returns
    // false, closing fd, when Close already ran.
    bool Adopt(int fd);
    // Ends every waiting step and closes the descriptor (once unused).
    // Any number of calls; later steps report kIoClosed.
    void Close();
    // Close for a connection given up on: what the peer has not taken yet
    // is dropped and the peer is reset, rather than the close waiting up to
    // the socket's linger for a peer that does not read.
    void Abort();
    bool Closing() const;
    // Gives the descriptor to the caller, who closes it: from then on the
    // endpoint is closed (its steps report kIoClosed) without closing it.
    // -1, and nothing changed, when there is none, Close already ran, or a
    // step is using it.
    [[nodiscard]] int Release();
    // A descriptor that becomes readable when Close runs and stays so, for
    // a wait elsewhere (a look-up of the host to connect to) that a Close
    // must end as well; -1 when the system gave none. Only read, never
    // closed, by the waiter.
    int CloseEvent() const { return WakeFd(); }

    // Waits for one connection and returns its descriptor (close-on-exec),
    // with the peer's address when `address` is not null. Out of
    // descriptors or memory (EMFILE, ENFILE, ENOMEM, ENOBUFS) it keeps
    // waiting, trying again every kShortageRetryMs, and says so on standard
    // error once per shortage (and once when accepting works again).
    static constexpr int kShortageRetryMs = 100;
    long Accept(sockaddr* address, socklen_t* length);
    // Connects the held descriptor; a connection in progress is waited for,
    // at most `timeoutMs` when it is not negative (then kIoFailed with
    // ETIMEDOUT).
    long Connect(const sockaddr* address, socklen_t length, int timeoutMs = -1);
    // Connects to the first of `addresses` that answers, racing them in
    // their order as RFC 8305 does: one attempt at once, the next when
    // `staggerMs` passed or as soon as every attempt under way failed, the
    // ones under way going on meanwhile. All of it ends within `timeoutMs`
    // when that is not negative (then kIoFailed with ETIMEDOUT), and a
    // Close ends it at once (kIoClosed): it shuts the attempts' sockets
    // down, which ends their connects and the race's wait, so that a race
    // makes no wake-up event. The winner's socket (blocking,
    // close-on-exec) becomes the held descriptor and `*winner` its index;
    // the others are closed. When all fail: kIoFailed with the errno of
    // the first address's attempt, and, when `outcomes` (room for `count`)
    // is given, each address's end in it: its errno, ETIMEDOUT for one
    // still under way at the bound, 0 for one not tried. No exception
    // leaves it: storage for the race it cannot have fails it (kIoFailed
    // with ENOMEM). `watchFd`, when not negative, is the socket of another
    // connection whose peer the race serves: once that peer has closed or
    // reset it, the race ends at once (kIoClosed with ECONNABORTED); bytes
    // it sends meanwhile are left unread and end nothing.
    static constexpr int kRaceStaggerMs = 250;
    long ConnectFirst(const sockaddr* const* addresses, const socklen_t* lengths, size_t count,
                      int timeoutMs, size_t* winner, int staggerMs = kRaceStaggerMs,
                      int* outcomes = nullptr, int watchFd = -1);
    // One read of at most n bytes: the count, 0 at the end of data. With
    // waitFirst the read waits for bytes in the one call that reads them (a
    // poll first only where the descriptor does not block): no call is
    // spent on finding that nothing is there yet.
    long Read(char* p, size_t n, bool waitFirst = false);
    // One read of what is there, at most n bytes, without waiting: the
    // count, 0 at the end of data, kIoClosed, or kIoFailed (EAGAIN when
    // nothing has come yet).
    long ReadReady(char* p, size_t n);
    // One write of at most n bytes: the count written (at least 1). With
    // `more`, the bytes may wait for the next write to go out with it (the
    // pieces of one message leave as few segments, not one each).
    long Write(const char* p, size_t n, bool more = false);
    // One gathering write of the `count` pieces (at most IOV_MAX): the count
    // of bytes written (at least 1), or kIoFailed / kIoClosed. `more` as for
    // Write.
    long WriteVector(const iovec* pieces, int count, bool more = false);
    // One gathering write of what of the pieces fits now, without waiting
    // for room: the count written (0 when none fits), kIoFailed or
    // kIoClosed.
    long WriteReady(const iovec* pieces, int count);
    // Waits until `a` or `b` has bytes to read (or its end, a failure, or
    // a Close), at most `timeoutMs` when it is not negative: the ready ones
    // as bits (1: a, 2: b), 0 past the time, kIoClosed when either is
    // closed, or kIoFailed.
    static long WaitReadable(NetDescriptor& a, NetDescriptor& b, int timeoutMs = -1);

    // How a Splice ended: the bytes taken from this descriptor and given to
    // the other, and what stopped it early (err holds the errno of a failed
    // call; kIoClosed when Close ran on that side).
    struct SpliceResult {
        enum class Stop { kDone, kUnsupported, kReadEnd, kReadFailed, kWriteFailed };
        Stop stop = Stop::kDone;
        size_t taken = 0;
        size_t given = 0;
        int err = 0;
    };
    // Moves the next n bytes read from this descriptor to `to` through a
    // pipe of the kernel (splice), so that they never pass through user
    // space. Reading and writing overlap: what has arrived goes on while
    // the rest comes in. Each wait is the one of Read or Write on its own
    // side (its Close ends it), so a stalled peer holds it no longer than
    // those. kUnsupported, with nothing taken, when no pipe can be had or
    // the descriptors cannot splice; the bytes taken and not given after a
    // failed write are dropped. Both descriptors are non-blocking while a
    // splice runs on them (every step here waits with poll); a descriptor
    // that was blocking blocks again when the last splice on it ends.
    //
    // With `ready`, a hold made for this descriptor and `to`, the bytes pass
    // through the pipe the hold keeps from one splice to the next, instead
    // of one made and closed for this splice alone.
    class SpliceReady;
    SpliceResult SpliceTo(NetDescriptor& to, size_t n, SpliceReady* ready = nullptr);

    // Keeps two descriptors set up for splices between them while it lives,
    // so that each SpliceTo in between spends no calls on the set-up and on
    // giving it back: both are non-blocking (each gets its blocking mode
    // back when the last splice or hold on it ends, if it is still open) and
    // SIGPIPE is held back on the thread that made it, which must also be
    // the one that ends it. Every other step waits with poll whatever the
    // mode, so nothing else changes meanwhile.
    //
    // A SpliceTo given the hold keeps its pipe for the next one: records that
    // follow each other spend no calls on making, sizing and closing one. An
    // empty pipe holds no pages, but its size counts against the user's pipe
    // limit while it is open, so it is kept only while splices keep coming
    // (see ReleasePipeWhenIdle) and is closed after any splice that did not
    // end cleanly, so that no stray bytes stay in it.
    class SpliceReady {
    public:
        SpliceReady(NetDescriptor& from, NetDescriptor& to);
        ~SpliceReady();
        SpliceReady(const SpliceReady&) = delete;
        SpliceReady& operator=(const SpliceReady&) = delete;

        // Whether the hold keeps a pipe now.
        bool HoldsPipe() const { return pipe_[0] >= 0; }
        // Waits at most idleMs for bytes to read from `from` (Close of it
        // ends the wait at once); when none come, closes the kept pipe, so
        // that an idle pair holds none. Nothing is read.
        void ReleasePipeWhenIdle(int idleMs);

    private:
        friend class NetDescriptor;
        // The kept pipe, made (and sized) when there is none; false when no
        // pipe can be had.
        bool OpenPipe();
        void ClosePipe();

        NetDescriptor& from_;
        NetDescriptor& to_;
        bool fromHeld_ = false;
        bool toHeld_ = false;
        int pipe_[2] = {-1, -1};
    };

private:
    // Holds the descriptor open for one step; fd is -1 when it is closed.
    class Use {
    public:
        explicit Use(NetDescriptor& d);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        int fd;

    private:
        NetDescriptor& owner_;
    };
    // Waits until fd is ready for `events`, at most `timeoutMs` when it is
    // not negative: 0, kIoClosed, or kIoFailed (ETIMEDOUT past the time).
    long Wait(int fd, short events, int timeoutMs = -1);
    // Sleeps ms milliseconds unless Close runs: 0, or kIoClosed.
    long Pause(int ms);
    // The wake-up event, made on the first call (readable at once when
    // Close already ran); -1 when the system gives none.
    int WakeFd() const;
    // Counts a splice running on fd, the held descriptor (both relay
    // directions may splice on one socket at once, and a SpliceReady holds
    // it between splices): the first makes it non-blocking, the last gives
    // back the blocking mode it took away. The Locked forms run under mutex_.
    void SpliceBegin(int fd);
    void SpliceEnd();
    void SpliceBeginLocked(int fd);
    void SpliceEndLocked();
    // SpliceTo's bytes through the hold's pipe, or one of its own.
    SpliceResult SpliceThrough(NetDescriptor& to, size_t n, SpliceReady* ready);
    // SpliceBegin on the held descriptor; false when there is none.
    bool HoldSpliceMode();
    class Splicing {
    public:
        Splicing(NetDescriptor& d, int fd);
        ~Splicing();
        Splicing(const Splicing&) = delete;
        Splicing& operator=(const Splicing&) = delete;

    private:
        NetDescriptor& owner_;
    };
    static bool OutOfResources(int err);

    // The steps using the descriptor, and kClosing once Close or Release
    // ran, in one word: a step starts and ends without mutex_, and a close
    // learns in the same change that sets the flag whether a step may hold
    // the descriptor.
    static constexpr uint64_t kClosing = uint64_t{1} << 63;
    static uint64_t UsersOf(uint64_t state) { return state & ~kClosing; }
    // The deferred descriptor goes if no step uses it any more (under mutex_).
    void CloseDeferredIfUnused();
    // Shuts the sockets of the race under way down (under mutex_): each
    // attempt gives up its connect, and the race's poll ends.
    void EndRaceLocked();

    mutable std::mutex mutex_;
    // Changed under mutex_; read by the steps without it. A change of the
    // descriptor (Adopt) is stored before it looks at the steps, and a step
    // counts itself before it reads it: either the change sees the step, or
    // the step reads the new descriptor.
    std::atomic<int> fd_{-1};
    std::atomic<uint64_t> state_{0};
    int deferredFd_ = -1;  // closed by the last step still using it
    // deferredFd_ is set: the last step to end looks at it under mutex_.
    std::atomic<bool> deferred_{false};
    mutable int wakeFd_ = -1;            // eventfd, readable once Close ran; made by WakeFd
    int splices_ = 0;                    // SpliceTo calls using the descriptor
    int nonBlockingFd_ = -1;             // the descriptor the first made non-blocking
    std::atomic<bool> shortage_{false};  // Accept is waiting out a shortage
    // The attempts' sockets of the race under way (ConnectFirst), -1 for an
    // attempt not under way; the race changes them under mutex_.
    int* raceFds_ = nullptr;
    size_t raceCount_ = 0;
};

}  // namespace platform
