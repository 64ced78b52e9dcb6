// The byte-stream endpoint base beneath every transport: reads, writes, accepts, connects,
// adoption.
#pragma once

#include <chrono>
#include <memory>
#include <span>

#include "jexlink/core/JexBuffer.h"
#include "jexlink/core/JexString.h"
#include "jexlink/transport/JexNetAddr.h"
#include "jexlink/transport/JexNetStats.h"
#include "jexlink/transport/JexTransport.h"
#include "platform/net/HeldReplies.h"
#include "platform/net/NetDescriptor.h"

// The two address buffers of an endpoint class whose addresses take `Size`
// bytes at most, kept in the endpoint itself: a base of the class before
// JexNetIO, so that they exist when JexNetIO is made.
template <int Size>
struct JexNetAddressRoom {
    static constexpr int kSize = Size;
    char called[Size] = {};
    char calling[Size] = {};
};

// One connected or listening handle that moves raw bytes, with no notion of
// message boundaries. It is itself a transport (the owning transport copies
// its settings into it, and it keeps the live address texts), and it reports
// failures by raising on itself, where the owner's relay handler takes them.
// Subclasses give the address text form and what their link needs to
// connect and listen.
//
// One thread at a time uses an endpoint, except that Disconnect may come
// from another thread: it ends a waiting accept, connect, read or write at
// once, and the handle is closed only when nothing uses it any more.
class JexNetIO : public JexTransport {
public:
    // The size of the address buffers of an endpoint that does not give
    // its own: room for the longest address text of any kind.
    static constexpr int kAddressSize = 516;

    JexNetIO();
    ~JexNetIO() override;

    virtual int accept_call();
    // Local and peer names of the handle into the two buffers.
    virtual int get_socknames(char* a, int& alen, char* b, int& blen);
    // The address text of a buffer in this endpoint's form.
    virtual JexString strsockaddr(const char* address) = 0;
    // Starts the look-ups of the names of two address buffers (`second`
    // may be null) that strsockaddr will name next, so that both are waited
    // for once; nothing where this endpoint's names need no look-up.
    virtual void LookUpNames(const char* first, const char* second);
    // Completes a connection that a subclass accepted into peer: its
    // names and their texts, and its line on standard error. On a listener
    // told NameConnectionsLater, only what the accept itself must do: the
    // rest is left to the accepted endpoint's NameConnection.
    virtual int Accept(JexNetIO& peer);
    // Leaves the naming of each connection this listener accepts (the look-
    // ups of both ends' names, its line on standard error) to the thread
    // that serves the connection: a name server that is slow to answer
    // never holds the accepting thread.
    void NameConnectionsLater() { nameLater_ = true; }
    // On an endpoint that such a listener accepted, the rest of its accept:
    // 0, or the failure of get_socknames. 0 at once when nothing is left.
    int NameConnection();
    // Completes a connection that a subclass made.
    virtual int Connect(const JexNetAddr& address);
    virtual int CreateListener(const JexNetAddr& address);
    virtual int Disconnect();
    // Disconnect of a connection given up on: a socket drops what the peer
    // has not taken yet and resets the peer, instead of lingering. Safe
    // from another thread, as Disconnect is.
    int Abort();
    // Reads exactly n bytes; END when the peer closed first (got holds what came).
    virtual int GetData(char* p, int n, int& got, int wait);
    // One read of at most the IO size; END when the peer closed.
    virtual int GetData(JexBuffer& b, const int n);
    // Adopts the descriptor named by JEX_NET_HANDLE.
    virtual int Listen();
    // Writes n bytes in chunks of at most the IO size; one message.
    virtual int PutData(const char* p, int n, int ignored);
    // Writes the parts' bytes in order as one message, the same bytes as
    // PutData of them joined. Here they are joined and given to PutData; an
    // endpoint on a socket of its own writes them without a copy. With
    // `more`, the caller sends more at once: the bytes may wait in the
    // socket to go out with the next write made without it.
    virtual int PutDataParts(const iovec* parts, int count, bool more = false);
    // Reads at least min and at most max bytes; END when the peer closed
    // first (got holds what came). Here exactly min bytes through GetData;
    // an endpoint on a socket of its own reads what is there, up to max,
    // each read waiting for the link first: a reader that expects nothing
    // yet (the next record) spends no call on finding that out.
    virtual int GetSome(char* p, int min, int max, int& got);
    // The bytes already there, up to max, without waiting for any: got
    // holds their count, 0 when none have come (or the endpoint cannot
    // tell without waiting). The end of data or a failure met is left to
    // the next read to report.
    void GetReady(char* p, int max, int& got);
    // Writes what of the parts' bytes fits in the link now, without waiting
    // for room: their count (0 when none fits). -1 on an endpoint that is
    // no socket of its own, and when the write failed: the failure is left
    // to the next write to meet and report.
    long PutReady(const iovec* parts, int count);
    // Waits until a or b has bytes to read, its end, a failure or a Close,
    // at most timeoutMs when it is not negative: the ready ones as bits (1:
    // a, 2: b), 0 past the time, -1 when either is closed or no socket of
    // its own (nothing is reported: the next read meets it).
    static int WaitReadable(JexNetIO& a, JexNetIO& b, int timeoutMs);
    // True where PutReady and WaitReadable work: a socket of its own.
    bool SocketOfItsOwn() const { return OwnSocket(); }

    // Moves the next n bytes read from this endpoint to `to` without
    // reading them into the program (JexTransport::Pass): spliced when both
    // endpoints are sockets of their own, else kUnsupported. With `ready`
    // (from ReadyToPass for the two), through the pipe it keeps.
    PassEnd PassTo(JexNetIO& to, int n, int& taken,
                   platform::NetDescriptor::SpliceReady* ready = nullptr);
    // Keeps this endpoint and `to` set up for PassTo between them while the
    // result lives (ended on the thread that asked); null where PassTo
    // cannot splice.
    std::unique_ptr<platform::NetDescriptor::SpliceReady> ReadyToPass(JexNetIO& to);

    // Applies a transport's settings to this endpoint.
    void CopySettings(const JexTransport& from);
    // When the reads to come must end (kNoReadDeadline: no such bound).
    // An endpoint on a socket ignores it: the one who set it aborts the
    // socket at that time. An endpoint that cannot be woken from another
    // thread (the modem's) ends each read by it itself.
    using ReadDeadline = std::chrono::steady_clock::time_point;
    static constexpr ReadDeadline kNoReadDeadline = ReadDeadline::max();
    void SetReadDeadline(ReadDeadline end) { readDeadline_ = end; }

    // Hands the connection to `holder` with `reply`, its last bytes, to be
    // written once the holder's hold has passed: true when the holder took
    // it (this endpoint is closed from then on, without its socket closing).
    // False, the endpoint as it was, on an endpoint that is no socket of its
    // own or that the holder does not take.
    bool HoldReply(platform::HeldReplies& holder, std::span<const char> reply, size_t discard = 0) {
        return OwnSocket() && holder.Hold(handle_, reply, discard);
    }

    int Handle() const { return handle_.Fd(); }
    int Closing() const { return handle_.Closing() ? 1 : 0; }
    JexNetStats& Statistics() { return stats_; }
    const char* CalledBuffer() const { return calledBuffer_; }
    const char* CallingBuffer() const { return callingBuffer_; }
    // The size of each of the two buffers.
    int AddressSize() const { return addressSize_; }

protected:
    // An endpoint whose addresses fit in `size` bytes keeps its two address
    // buffers itself (a connection holds its endpoint for its whole life):
    // `called` and `calling`, `size` bytes each and zeroed, live as long as
    // it does (a JexNetAddressRoom base before this one).
    JexNetIO(char* called, char* calling, int size);

    // Reads at least min and at most max bytes into p from the handle, each
    // read waiting for the link first when waitFirst is set.
    int ReadRange(char* p, int min, int max, int& got, bool waitFirst);
    // Writes the bytes of the parts in order to the handle, in chunks of at
    // most the IO size, as many chunks per system call as it takes.
    int PutParts(const iovec* parts, int count, bool more = false);
    // True for an endpoint whose handle is a stream socket of its own, read
    // and written with the base's GetData and PutData: PutDataParts and
    // GetSome then work on the handle itself.
    virtual bool OwnSocket() const { return false; }
    // Raises code on this endpoint with a location, an optional text and a
    // cause; returns the code.
    int Fail(int code, const char* location, const char* text = nullptr,
             JexException* cause = nullptr);
    // Fail with a socket error (errno) from the named call as the cause.
    int FailWsa(int code, const char* location, const char* call, int err,
                const char* text = nullptr);
    // Fail with a Win32 error (errno) from the named call as the cause.
    int FailWin32(int code, const char* location, const char* call, int err,
                  const char* text = nullptr);
    // END: returned, and raised first only when attribute 7 is on.
    int EndOfData(const char* location);
    // The texts of both buffers into the address texts and the statistics.
    void TakeTexts();
    // Another endpoint's handle and calling buffer, for a subclass's Accept.
    static platform::NetDescriptor& HandleOf(JexNetIO& io) { return io.handle_; }
    static char* CallingBufferOf(JexNetIO& io) { return io.callingBuffer_; }

    platform::NetDescriptor handle_;
    // The buffers of an endpoint that keeps none of its own.
    std::unique_ptr<char[]> addressRoom_;
    char* calledBuffer_;
    char* callingBuffer_;
    int addressSize_;
    int calledLength_;
    int callingLength_;
    // Set by a subclass's Connect that has just named the called buffer:
    // Connect then names the peer again only when its address differs.
    bool calledNamed_ = false;
    // Set by a subclass whose connect has just put the peer's address in
    // the called buffer: the next get_socknames (which the connect makes at
    // once, on its thread) asks only for the local one, and clears it. An accepted connection's
    // peer is asked for all the same: a caller gone before it is named fails its naming there.
    bool peerKnown_ = false;
    // A listener's NameConnectionsLater; an accepted endpoint's naming still to do.
    bool nameLater_ = false;
    bool unnamed_ = false;
    ReadDeadline readDeadline_ = kNoReadDeadline;
    JexNetStats stats_;
};
