// The gateway beneath every session: attributes, limits, states, transports, records and trace.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "jexlink/core/JexAttribute.h"
#include "jexlink/core/JexBuffer.h"
#include "jexlink/core/JexFieldedString.h"
#include "jexlink/core/JexNetMsg.h"
#include "jexlink/core/JexString.h"
#include "jexlink/core/JexThread.h"
#include "jexlink/transport/JexNetStats.h"
#include "jexlink/transport/JexProtocol.h"
#include "jexlink/transport/JexTransport.h"
#include "jexlink/transport/gateway/JexGatewayFrame.h"
#include "jexlink/transport/routes/JexRouteMap.h"

class JexGatewayListener;
class JexThreadPool;

#define JEXGATEWAY_TEXTS(JEX_TEXT)                                                               \
    JEX_TEXT(0, OK, "Operation successful")                                                      \
    JEX_TEXT(1, APPLNOTFOUND, "Application mapping not found")                                   \
    JEX_TEXT(2, ATTRNOTINT, "Attribute \"%s\" (enum=%d) is not an integer")                      \
    JEX_TEXT(3, ATTRNOTSTRING, "Attribute \"%s\" (enum=%d) is not a string")                     \
    JEX_TEXT(4, ATTRREADONLY, "Attribute \"%s\" (enum=%d) is read-only")                         \
    JEX_TEXT(5, BADATTR, "Invalid attribute (enum=%2$d) specified")                              \
    JEX_TEXT(6, BADATTRVALUE, "Invalid \"%s\" (enum=%d) attribute value specified (%s)")         \
    JEX_TEXT(7, BADNAME, "Unknown or invalid host/node/system name")                             \
    JEX_TEXT(8, BADVERSION,                                                                      \
             "Peer is running incompatible protocol version: Client = %s, Server = %s")          \
    JEX_TEXT(9, CORRUPTMSG, "Corrupted input message from JexTransport")                         \
    JEX_TEXT(10, FORWARDED,                                                                      \
             "JexGateway connection forwarded to \"%s\"\n\tTarget=%s/%s/%s\n\twhoami=%s/%s/%s")  \
    JEX_TEXT(11, INCONSTATE, "Inconsistent internal state - submit an SPR")                      \
    JEX_TEXT(12, MSG2BIG, "Incoming %ld-byte message too big, insufficient dynamic memory")      \
    JEX_TEXT(13, NOPATH,                                                                         \
             "No successful path found to remote server\n\tfor \"%s\"\n\twhoami=%s/%s/%s")       \
    JEX_TEXT(14, NOROUTEMAP, "No route map is available")                                        \
    JEX_TEXT(15, NOROUTEMAPENTRY, "Entry \"%s\" not found in route map\n\twhoami=%s/%s/%s")      \
    JEX_TEXT(16, PROTOCOL, "JexGateway protocol error")                                          \
    JEX_TEXT(17, REDIRECTED,                                                                     \
             "JexGateway connection redirected to \"%s\"\n\tTarget=%s/%s/%s\n\twhoami=%s/%s/%s") \
    JEX_TEXT(18, REJECTED, "JexGateway connection rejected by remote system")                    \
    JEX_TEXT(19, REMOTEFAIL, "Remote gateway failure at \"%s\"")                                 \
    JEX_TEXT(20, SHUTDOWN, "Peer has shutdown connection")                                       \
    JEX_TEXT(21, SYSERR, "Operating system error")                                               \
    JEX_TEXT(22, TIMEOUT, "Operation timed out")                                                 \
    JEX_TEXT(23, TRANSPORTERR, "Transport error: caller = %s, callee = %s")                      \
    JEX_TEXT(24, TULIPS, "Connection in the tulips: Max redirects exceeded")                     \
    JEX_TEXT(25, UNSUPPORTED, "Operation currently unsupported")                                 \
    JEX_TEXT(26, WEEDS, "Connection in the weeds: Max hops exceeded")                            \
    JEX_TEXT(27, WRONGSTATE, "JexGateway in wrong state for operation")                          \
    JEX_TEXT(28, FAILURE, "Operation failed")

// The layer beneath a session. A gateway has two sides, each holding at most
// one transport: side 0 the incoming connection, side 1 the outgoing one. An
// end gateway talks through one side; a gateway in the middle of a path
// relays records between both. Everything it sends or receives is a gateway
// record: a net message whose type is a record letter and whose items,
// addressed by one character, carry the record's fields, each written in a
// stream frame.
//
// A gateway serves one connection and one thread at a time, except while it
// relays: then its two transfer threads share it under the relay lock, and
// each side's writes go one record at a time under that side's send lock.
// The process's deadline watch may write a held HIT (kAnswerHold) meanwhile:
// every step of the connection stops it first.
class JexGateway : public JexProtocol {
public:
    enum : int { JEXGATEWAY_TEXTS(JEX_TEXT_CODE) };
    static const JexTextRow kTextTable[];

    enum Attribute : int {
        ACID = 1,
        APPLICATION = 2,
        DST_ACID = 3,
        DST_NODE = 4,
        DST_PLATFORM = 5,
        HOP_COUNT = 6,
        LEARNING = 7,
        MAX_HOP_COUNT = 8,
        MAX_REDIRECT_COUNT = 9,
        NODE = 10,
        PATH = 11,
        PLATFORM_ID = 12,
        PRIORITY = 13,
        RAISE_TIMEOUT = 14,
        READ_TIMEOUT = 15,
        REDIRECT_COUNT = 16,
        ROUTE_MAP = 17,
        SRC_ACID = 18,
        SRC_NODE = 19,
        SRC_PLATFORM = 20,
        STATE = 21,
        SYSTEM_ID = 22,
        VERSION = 23,
    };

    enum State : int {
        CONN = 3,
        CONNMSG = 4,
        CONNREPLY = 5,
        CONNWAIT = 6,
        DONE = 7,
        ERROR = 8,
        FINDPATH = 9,
        FINISH = 10,
        GATEWAY = 11,
        GCONN = 13,
        GCONNWAIT = 14,
        IDLE = 18,
        LISTEN = 19,
        LWAIT = 20,
        RUN = 22,
    };

    // Record letters.
    static constexpr int kConnect = 'C';
    static constexpr int kData = 'D';
    static constexpr int kFinish = 'F';
    static constexpr int kHit = 'H';
    static constexpr int kReject = 'J';
    static constexpr int kLearn = 'L';
    static constexpr int kProgress = 'P';
    static constexpr int kQuery = 'Q';
    static constexpr int kResponse = 'R';
    static constexpr int kNetFail = 'f';
    static constexpr int kRedirect = 'r';

    // Trace bits (JEXGATEWAY_TRACE letters).
    static constexpr int kTraceConnect = 1;     // 'C'
    static constexpr int kTraceData = 2;        // 'D'
    static constexpr int kTraceHandshake = 4;   // 'H'
    static constexpr int kTracePacket = 8;      // 'P'
    static constexpr int kTraceState = 16;      // 'S'
    static constexpr int kTraceTransport = 32;  // 'T'

    // The service name stored in learned back-route addresses.
    static constexpr const char* kLearnedService = "jex_nsd";

    JexGateway();
    ~JexGateway() override;
    JexGateway(const JexGateway&) = delete;
    JexGateway& operator=(const JexGateway&) = delete;

    int GetAttr(Attribute attribute, int& value);
    int GetAttr(Attribute attribute, JexString& value);
    int SetAttr(Attribute attribute, const JexString& value);

    // Opens the path to application at the destination through the route
    // map: CONNECT, then the answers of the gateway at the other end until
    // its HIT (0, state RUN) or a failure (its code, raised). The owner sets
    // ACID and NODE first.
    int Connect(const JexFieldedString& dstAcidList, const JexFieldedString& dstNodeList,
                const JexString& applicationName);
    // Adopts the connection this program inherited (JEX_NET_HANDLE) as
    // side 0 and answers its CONNECT: 0 when it was accepted here (state
    // RUN), FORWARDED or REDIRECTED when it was passed on, else a code.
    int Listen(const JexFieldedString& acidList, const JexFieldedString& nodeList,
               const JexString& applicationName);
    // The payload of the next DATA record (0). SHUTDOWN (20, nothing set)
    // when the peer sent FINISH; other failures set, raise and return their
    // code. msg's storage is read into, so it holds no payload after a
    // failure or SHUTDOWN. wait: seconds this read may take, 0 for the
    // gateway's read time-out (SetReadTimeout); past it, TIMEOUT and the
    // connection is dropped.
    int GetMsg(JexBuffer& msg, int wait = 0);
    // GetMsg of a payload that is an encoded net message, decoded into msg:
    // its first item keeps the storage its bytes were read into.
    int GetMsg(JexNetMsg& msg, int wait = 0);
    // A point in time a read must end by; kNoDeadline sets none.
    using Deadline = std::chrono::steady_clock::time_point;
    static constexpr Deadline kNoDeadline = Deadline::max();
    // GetMsg of a net message that must arrive by the deadline, shared by
    // the caller's several reads: past it, TIMEOUT and the connection is
    // dropped.
    int GetMsg(JexNetMsg& msg, Deadline deadline);
    // Sends msg as one DATA record; wait is unused. A write waits while the
    // peer reads too slowly to leave room in the connection. With a read
    // time-out set (SetReadTimeout), the whole record must be written
    // within it, as a read must arrive: past it, TIMEOUT and the connection
    // is reset (no part of the record is taken as a message). Without
    // one, the write waits as long as the peer keeps the connection open.
    int PutMsg(const JexBuffer& msg, int wait = 0);
    // PutMsg of the bytes of count pieces one after the other (at most
    // kJexFramePieces), sent without joining them. With `more`, the caller
    // sends another message at once: this one may wait in the connection to
    // go out with the next one sent without it (the bytes are the same).
    int PutMsg(const JexBuffer* const* pieces, int count, int wait = 0, bool more = false);
    // PutMsg of pieces whose whole record must be written by the deadline as
    // well as within the read time-out (kNoDeadline: the read time-out
    // alone): past it, TIMEOUT and the connection is reset.
    int PutMsg(const JexBuffer* const* pieces, int count, Deadline deadline, bool more = false);
    // Ends the connection with the FINISH exchange: 0 with state DONE. The
    // write of its FINISH and the wait for the peer's FINISH end after the
    // read time-out, or at `deadline` (TIMEOUT past it, and the connection
    // is dropped).
    int Disconnect();
    int Disconnect(Deadline deadline);
    // Ends the connection at once as one given up on (state ERROR): what
    // the peer has not taken is dropped and it is reset, nothing waits.
    void Abandon();
    // On the end that accepted the connection: learns the way back to the
    // caller and sends LEARN along the path. Elsewhere WRONGSTATE, set only.
    int send_learn();
    // The HIT that accepts a connection here is held, on a socket of its
    // own, to go out with what the application sends next in one write (the
    // bytes are the same). Any read, release or abort of the connection
    // writes it first, without waiting, and so does the process's deadline
    // watch this long after, whatever the application does meanwhile.
    static constexpr std::chrono::milliseconds kAnswerHold{10};
    // Seconds a GetMsg (and the wait for a FINISH in Disconnect) waits for
    // the peer when it is not given its own, and the most the write of one
    // record may take; 0 (the start value) waits without limit. Negative
    // values count as 0. Connect takes at most this long in all: the
    // connection of each leg tried, the CONNECT's write and every answer
    // up to the HIT, however many PROGRESS answers come first.
    void SetReadTimeout(int seconds);
    int ReadTimeout() const { return readTimeout; }
    // A point in time that every wait of the gateway (Connect, each read
    // and write, Disconnect) ends by as well, whatever its own bound, until
    // set back to kNoDeadline (the start value): one deadline for an
    // owner's whole step, which nothing the peer sends moves. Past it, the
    // wait fails with TIMEOUT and the connection is dropped.
    void SetStepDeadline(Deadline deadline) { stepDeadline_ = deadline; }
    Deadline StepDeadline() const { return stepDeadline_; }
    // A step deadline `seconds` from its making, set back to kNoDeadline
    // when it goes out of scope: one step's bound, whichever way it ends.
    class StepBound {
    public:
        StepBound(JexGateway& gateway, int seconds) : gateway_(gateway) {
            gateway_.SetStepDeadline(std::chrono::steady_clock::now() +
                                     std::chrono::seconds(seconds));
        }
        ~StepBound() { gateway_.SetStepDeadline(kNoDeadline); }
        StepBound(const StepBound&) = delete;
        StepBound& operator=(const StepBound&) = delete;

    private:
        JexGateway& gateway_;
    };
    // Seconds the answering side waits for a caller's first record (its
    // CONNECT) before it drops the connection; the read time-out bounds it
    // too when it is shorter. 0 leaves the read time-out alone to bound it.
    // A caller that sent nothing by then is sent a REJECT for TIMEOUT first
    // (its write bounded by a second); one stopped inside its record is not.
    static constexpr int kDefaultFirstRecordTimeout = 5;
    void SetFirstRecordTimeout(int seconds);
    int FirstRecordTimeout() const { return firstRecordTimeout; }
    // Seconds a relay may pass no record in either direction before it ends
    // both legs; 0 (the start value) sets no limit, since a session may
    // rest long between its messages. Either leg closing or failing ends
    // both at once whatever the limit.
    void SetRelayIdleLimit(int seconds);
    // Seconds a relaying gateway gives the onward step of a handshake in
    // all: the connects to next gateways and their answers up to the HIT it
    // passes back, however many PROGRESS records come, whether or not a
    // read time-out is set (which bounds each of the step's waits as well).
    // Past it the caller gets a REJECT for TIMEOUT. Values below 1 count as 1.
    static constexpr int kDefaultOnwardTimeout = 60;
    void SetOnwardTimeout(int seconds);
    int OnwardTimeout() const { return onwardTimeout; }
    // Seconds a relaying gateway gives each next gateway it tries to answer
    // the CONNECT: the connect of the leg, the CONNECT's write and the next
    // gateway's first answer (any answer: a PROGRESS ends it too). A next
    // gateway that gives none within it counts as a failed leg, as one that
    // refuses the connection does: the next route is tried, within the
    // onward step's own bound. 0 (the start value) sets no leg bound: a
    // silent next gateway holds the step until the onward bound, and no
    // other route is tried. Values below 0 count as 0; a leg bound as long
    // as the onward bound or longer changes nothing.
    void SetOnwardLegTimeout(int seconds);
    int OnwardLegTimeout() const { return onwardLegTimeout; }

    // The answering side of a connection on side 0, which its caller has set
    // up (state LWAIT): waitStatus 0 when the connection stands, else 23.
    // 0 when the connection was accepted here (state RUN), else the code the
    // handshake ended with.
    int incoming_handshake(int waitStatus);
    // 0 when all fifteen CONNECT items hold data, else PROTOCOL.
    static int check_connect(const JexNetMsg& record);
    // Sets (not raises) the error for a destination without a usable route
    // entry: NOPATH, NOROUTEMAP or NOROUTEMAPENTRY by the route map's state
    // and whether an entry was tried. A NOPATH of Connect carries, as its
    // causes, the failure of each address it tried.
    int path_failure(int tried, const JexFieldedString& key);
    // The CONNECT record for the leg just opened on side 1.
    JexNetMsg ConnectRequest();
    // Connect's CONN step: reads the far gateway's answer and moves to RUN,
    // CONN, CONNWAIT (a redirect, its leg opened with `legStatus`) or
    // ERROR; OK, or PROTOCOL when the answer is not one (already raised).
    int TakeConnectReply(JexNetMsg& reply, int& legStatus);

    int State() const { return state_; }
    void set_state(int state);
    static JexString state_name(int state);
    JexString state_name() const { return state_name(state_); }
    static const char* msg_name(int type);
    static const char* attribute_name(int attribute);
    // The attribute rows (JexAttribute.h) its GetAttr and SetAttr check against.
    static std::span<const JexAttrRow> AttributeRows();

    // The process-wide trace bits.
    static int TraceFlags();
    // Adds the bits of the letters of a trace switch text; returns the bits
    // the text names.
    static int AddTraceLetters(const char* letters);

    // Record exchange on one side. Both set their error without raising it
    // and return its code: 23 transport error (set by the transport
    // handler), 28 a record that cannot be encoded or framed (nothing is
    // sent), 9 a corrupt record, 16 a record without the items its kind
    // needs, 12 a frame above the limit. A send takes at most the read
    // time-out and ends by `deadline` (22 past either, the connection
    // closed).
    // A record that fits in `room` (with a NUL) is encoded there, not on
    // the heap.
    int send_record(int side, const JexNetMsg& record, Deadline deadline = kNoDeadline,
                    std::span<char> room = {});
    // Keeps the record to go out with the next one sent on side, in one write
    // (a send or flush comes before any wait). withError: as if LoadError had
    // loaded it, the error's items encoded where they lie (record unchanged).
    int HoldRecord(int side, const JexNetMsg& record, bool withError = false);
    // Writes the records held for side, as send_record writes one.
    int FlushHeld(int side, Deadline deadline);
    // What HoldRecord keeps at most before it writes.
    static constexpr int kMaxHeldBytes = 64 * 1024;
    // lead: when given, a raw DATA record's payload is read as an encoded
    // net message (JexNetMsg::DecodeTaking): its lead goes there and the
    // rest into the record's DATA item. Left without storage otherwise.
    int recv_record(int side, JexNetMsg& record, JexBuffer* lead = nullptr);
    // recv_record in two steps: the frame head, with the body's first byte
    // left unread in first (0 for an empty body); then the rest of the record.
    int RecvHead(int side, int& length, char& first);
    // The error of a failed step with the location and `arg`, made in a
    // frame of its own: the steps an idle connection waits in keep small
    // frames, as each page of stack they reach stays on its thread.
    [[gnu::noinline]] int SetErrorHere(int code, const JexBuffer* arg = nullptr);
    [[gnu::noinline]] int FailHere(int code);  // the same raised (Fail)
    int RecvRest(int side, JexNetMsg& record, int length, char first, JexBuffer* lead = nullptr);
    // send_record of a DATA record carrying payload, written without a copy
    // of the payload; record is that record when the caller has one (trace).
    int SendData(int side, const JexBuffer& payload, const JexNetMsg* record = nullptr);
    // SendData of a payload made of count pieces, none of them copied, by
    // `deadline` as send_record is.
    int SendData(int side, const JexBuffer* const* pieces, int count,
                 const JexNetMsg* record = nullptr, bool more = false,
                 Deadline deadline = kNoDeadline);
    // Writes one frame of `size` bytes on side with write(transport), under
    // the side's send lock and bounded by the read time-out and by
    // `deadline`, and counts it.
    template <class Write>
    int SendFrame(int side, int64_t size, Write write, Deadline deadline, int records = 1);

    // 0 when the record carries every item its kind needs, else PROTOCOL.
    // Records of other letters (which a relay passes on) need nothing.
    static int CheckRecord(const JexNetMsg& record);
    // An answer to CONNECT: 't', 'h', 'a', 'P', 'r', '/', 'y' and 'V' hold
    // data ('a' may be empty in a REJECT).
    static int check_reply(const JexNetMsg& record);
    void dump_reply(const JexNetMsg& record);
    // Fills record as the NETFAIL of the failing leg's transport.
    void make_netfail(JexNetMsg& record, JexTransport* failed);
    void trace_record(const JexNetMsg& record, const char* direction);

    // Route learning: always 0; the route map keeps its own errors.
    int learn_back_routes(int side, const JexString& author);
    int learn_redirect_routes(const JexString& author);

    // The relay between side 0 and side 1; 0 or a direction's code. Records
    // held for side 0 go first, by heldBy, with those in whole behind them.
    // Both directions run on the calling thread while records pass at once,
    // then each on its own; the process's deadline watch keeps the bounds.
    int relay(Deadline heldBy = kNoDeadline);

    // Turns a transport's error into this gateway's TRANSPORTERR.
    static int transport_handler(JexException* raised, void* context);
    static int inconsistency_handler(JexException* raised, void* context);

    // Gives side a transport (the gateway owns it) with the transport handler.
    void AttachTransport(int side, std::unique_ptr<JexTransport> transport);
    // Unregisters the handler and deletes the transport of side.
    void ReleaseTransport(int side);
    JexTransport* Transport(int side) const { return transports_[side & 1].get(); }
    // Who makes the transport of an outgoing leg for a route's address, in
    // place of a connection of the address's type (a link in memory for the
    // session fuzz target). It returns a connected transport that the
    // gateway then owns, or null for a leg that failed. No opener (the
    // default): the system's connection.
    using LegOpener = JexTransport* (*)(const JexNetAddr& address, void* context);
    void SetLegOpener(LegOpener open, void* context) {
        legOpener_ = open;
        legOpenerContext_ = context;
    }

    JexNetStats& Stats() { return stats_; }
    const char* Label() const { return label_.load(); }

    // The system id the gateway names itself by in its records: "acid/node"
    // of its own names once it connects or listens; before, JEXGATEWAY_SYSTEMID
    // or "<None>".
    const JexString& SystemId() const { return systemId; }
    // Names the system in place of JEXGATEWAY_SYSTEMID, for a node that is
    // one of several systems in one process.
    void SetSystemId(const JexString& id) { systemId = id; }
    // The side the connection runs on: 1 on the calling end, 0 on the end
    // that answered.
    int ActiveSide() const { return activeSide; }
    // Whether this end answered the connection and took it here.
    bool AcceptedHere() const { return acceptedHere != 0; }
    // Whether Connect reached the far end through a redirect.
    bool Redirected() const { return redirected != 0; }
    // A connection already standing on side (its transport attached)
    // becomes the gateway's running one: state RUN, taken here when side is 0.
    void RunOn(int side);
    // The names the answering end answers for, as Listen takes them: its
    // ACIDs and nodes, the application and the system id they make.
    void AnswerFor(const JexFieldedString& acidList, const JexFieldedString& nodeList,
                   const JexString& applicationName);
    // Connect's first step alone: takes the destination and application,
    // loads the route map, names this system as the source; returns the key
    // the route map is searched by.
    JexFieldedString StartConnect(const JexFieldedString& dstAcidList,
                                  const JexFieldedString& dstNodeList,
                                  const JexString& applicationName);
    // Loads the route map from the ROUTE_MAP file, in place of any before.
    void OpenRouteMap();
    // Takes what the far gateway's HIT names: the hop count, the path and
    // the system that answered.
    void TakeHit(const JexNetMsg& hit);
    // Route learning after a redirect, from the entry the redirect was
    // followed by: routes to the destination that skip the redirect, one
    // better in preference. Always 0.
    int LearnRedirectRoutes(const JexRouteEntry& followed, const JexString& author);

protected:
    // Stores the name of the public operation in progress.
    void SetLabel(const char* label) { label_ = label; }
    // Sets (not raises) code with the label as argument 0.
    int SetError(int code, const JexExcArgs& args, JexException* cause = nullptr);
    // The same, taking the arguments' storage rather than copying it.
    int SetError(int code, JexExcArgs&& args, JexException* cause = nullptr);
    int AttrFail(int code, int attribute, const JexString* value);
    // A frame that failed on t: TRANSPORTERR, set here unless the
    // transport handler already set it.
    int TransportFailed(JexTransport& t);
    // Gives side a new transport connected to address: 0 (OK set with the
    // label), or TRANSPORTERR with the transport's error kept on the gateway.
    int OpenLeg(int side, const JexNetAddr& address);
    // recv_record bounded by seconds (0: no bound). Past the bound the side's
    // connection is closed and TIMEOUT set.
    int RecvRecordWithin(int side, JexNetMsg& record, int seconds, JexBuffer* lead = nullptr);
    // recv_record that must end by the deadline (kNoDeadline: no bound).
    int RecvRecordBy(int side, JexNetMsg& record, Deadline deadline, JexBuffer* lead = nullptr);
    // Loads the current error into record in place of any loaded before.
    void LoadError(JexNetMsg& record);
    // Raises the current error and returns its code.
    int RaiseCurrent();
    // The error chain a far gateway's record carries, unloaded at `where`
    // and copied out under the relay's lock (the object's own chain is
    // shared with a relay's other thread).
    std::unique_ptr<JexException> RemoteChain(const JexNetMsg& record, const char* where);

    // Written by both transfer threads of a relay (with the same text).
    std::atomic<const char*> label_{"JexGateway::JexGateway"};
    JexExcHandlerRecord ownHandler_;
    int relayFailed_ = 0;
    JexMutex relayLock_{2};
    JexMutex sendLock_[2] = {JexMutex(2), JexMutex(2)};
    int state_ = IDLE;
    JexNetStats stats_;
    std::unique_ptr<JexTransport> transports_[2];
    std::optional<JexExcHandlerRecord> handlers_[2];  // while attached
    // Each side's frames are read through its reader (by one thread).
    JexFrameReader readers_[2];
    // Whole frames held for each side (HoldRecord), their records and the
    // length of their bodies.
    struct Held {
        JexBuffer frames;
        int records = 0;
        int64_t bytes = 0;
        std::chrono::steady_clock::time_point since;  // of the first
    };
    Held held_[2];
    // Empties `held` once what it held was sent.
    void ClearHeld(Held& held);
    // The storage GetMsg's next payload is read into: the caller's previous
    // buffer, kept unless it is far larger than what arrives.
    JexBuffer receiveSpare_;

private:
    // Fields that the connection exchanges fill.
    JexString application{"", 1};
    JexFieldedString dstAcids{','};
    JexFieldedString dstNodes{','};
    uint16_t hop_count = 0;
    int acceptedHere = 0;
    bool stackGivenBack_ = false;  // under its first wait for a record (GetData)
    uint16_t maxHops = 7;
    uint16_t maxRedirects = 5;
    JexFieldedString ownAcids{','};
    JexFieldedString ownNodes{','};
    const JexFieldedString& version;  // the process's, as platform
    JexFieldedString path{'\n'};
    const JexString& platform;
    uint16_t priority = 10;
    int raiseTimeout = 0;
    int readTimeout = 0;
    int firstRecordTimeout = kDefaultFirstRecordTimeout;
    int relayIdleLimit = 0;
    int onwardTimeout = kDefaultOnwardTimeout;
    int onwardLegTimeout = 0;
    uint16_t redirectCount = 0;
    std::optional<JexRouteMap> routeMap;  // every connection opens one
    JexRouteEntry routeEntry;
    JexString routeMapFile;
    JexFieldedString srcAcids{','};
    JexFieldedString srcNodes{','};
    JexString systemId;
    int activeSide = 0;
    JexFieldedString peerVersion{' '};
    int redirected = 0;

    // GetMsg's loop: the next DATA payload into msg, with its lead apart
    // when lead is given (recv_record). One deadline holds for every record
    // read on the way, those skipped (LEARN) included.
    int GetData(JexBuffer& msg, JexBuffer* lead, Deadline deadline);
    // GetData's end on a NETFAIL record (in a frame of its own, as above).
    [[gnu::noinline]] int RemoteFailed(const JexNetMsg& record);
    // The deadline of a read that may take `wait` seconds (0: the read
    // time-out).
    Deadline DeadlineOf(int wait) const;
    // See SetStepDeadline.
    Deadline stepDeadline_ = kNoDeadline;
    // While Connect runs: the deadline of the whole connect, which the
    // connection of a leg ends by too. kNoDeadline otherwise.
    Deadline connectDeadline_ = kNoDeadline;
    // The PROGRESS answers Connect has read on the way to its HIT.
    int progressCount_ = 0;
    // The bound of the connect in hand: the step's deadline (its seconds
    // left when the connect began) or the read time-out.
    struct ConnectBound {
        bool ofStep = false;
        int seconds = 0;
    } connectBound_;
    // Adds the cause of a Connect that ran out of time: its bound and what
    // the far end had sent.
    void ConnectTimedOut();
    // Ends the connection of side as one given up on (no linger on what the
    // peer has not taken) and releases its transport.
    void AbortTransport(int side);
    // The errors of the legs Connect (or a relayed handshake) could not
    // open or that failed before their first answer, in the order tried:
    // the causes of its NOPATH.
    std::vector<std::unique_ptr<JexException>> failedLegs_;
    // The most a connect or a relayed handshake keeps: the first ones say why.
    static constexpr size_t kMaxFailedLegs = 8;
    // Keeps the current error as the cause of a later NOPATH, while fewer
    // than kMaxFailedLegs are kept (and memory allows).
    void KeepFailedLeg();
    // The listener that accepted this connection (null for one adopted by
    // Listen): it keeps the count of onward steps waiting on each next
    // gateway.
    JexGatewayListener* acceptedBy_ = nullptr;
    LegOpener legOpener_ = nullptr;
    void* legOpenerContext_ = nullptr;
    // Where the relay's second direction gets its thread: the accepting
    // listener's pool, or (null) a thread of its own.
    JexThreadPool* threadPool_ = nullptr;
    struct Handshake;
    // Releases both sides' transports; returns code.
    int ReleaseLegs(int code);
    int HandshakeListen(Handshake& h);
    void HandshakeConnmsg(Handshake& h);
    void HandshakeConnreply(Handshake& h);
    void HandshakeGconnwait(Handshake& h);
    int HandshakeGconn(Handshake& h);
    // HandshakeGconn's answers: a HIT relays the connection, a REDIRECT
    // opens the leg to the address it names.
    void GconnHit(Handshake& h);
    void GconnRedirect(Handshake& h);
    void NextRoute(Handshake& h);
    // The room on the stack a handshake's own answers are encoded in:
    // storage taken and freed on a connection's thread would stay in the
    // thread's allocator cache while the connection is idle, and the
    // handshake's stack is given back before that.
    static constexpr size_t kAnswerRoom = 640;
    // The HIT of a connection taken here, held as kAnswerHold says: OK, or
    // its write's failure.
    int SendHit(JexNetMsg& answer);
    static constexpr int kMaxHeldAnswer = 2048;  // a larger HIT goes at once
    uint64_t answerWatch_ = 0;                   // the watch's ticket while it is held
    // Stops the watch (a write of it that runs ends first); a write that
    // follows takes what is still held in front of its own record.
    void StopAnswerWatch();
    void SendAnswerNow();  // stops the watch and writes the answer held
    // Writes what is held for side 0 without waiting: a connection that
    // takes only part of it is given up on (aborted).
    void WriteHeldAnswer();
    static void AnswerDue(void* self);
    // The records of a handshake that went on to an application here,
    // given to the listener that accepted it to free (its FreeLater).
    void FreeRecords(Handshake& h);
    // The route map's next entry for key into routeEntry (not redirected).
    int NextEntry(const JexFieldedString& key);
    // The system id of the own names' first fields: "acid/node".
    void NameSystem();
    // The application's name, with its case flag.
    void TakeApplication(const JexString& name);
    // Connect's CONNWAIT step: CONNECT on the leg just opened (state CONN,
    // or ERROR when it could not be sent).
    void SendConnectRequest();
    // Seconds the wait for a caller's CONNECT may take (0: no bound).
    int FirstRecordWait() const;
    // Waits until the next gateway's answer starts to arrive on side 1 (0),
    // the caller closes side 0 (TRANSPORTERR), or the deadline passes
    // (TIMEOUT, side 1 closed), even with an answer ready by then.
    int AwaitOnward(Deadline deadline, Deadline reportBy);
    // Reads the next gateway's answer into h.onward, marking the side that failed.
    void RecvOnward(Handshake& h);
    // The read of that answer once it has begun, ended at `end` (TIMEOUT)
    // or when the caller goes (TRANSPORTERR, side 0 marked failed).
    int RecvOnwardRecord(Handshake& h, Deadline end);
    // The onward connect to the route entry's address, within the onward
    // step's deadline (set when the handshake decided to relay). A caller
    // that leaves meanwhile ends it within half a second: TRANSPORTERR, with
    // h.callerGone set.
    int OpenOnwardLeg(Handshake& h);
    // Ends the handshake whose onward step ran out of time: REJECT to the
    // caller with TIMEOUT and why.
    void OnwardTimedOut(Handshake& h);
    // A leg that failed before the next gateway's first answer: its error
    // is kept as a cause of a later NOPATH, the caller is told in a
    // PROGRESS, and the next route is looked up.
    void OnwardLegFailed(Handshake& h);
    // Sets the error of a leg that its leg bound ended (TIMEOUT and why).
    void OnwardLegTimedOut();
    // Fills `why` with "the next gateway at ADDRESS " and `what`, over the
    // leg's own failure: the cause of an onward time-out.
    void OnwardTimeOutCause(const std::string& what, JexProtocol& why);
    // Takes the accepting listener's place for one more onward step waiting
    // on the route entry's next gateway: false, with FAILURE set and why,
    // when as many wait on it as the listener allows.
    bool TakeOnwardPlace(Handshake& h);
    // A caller that sent nothing within the first-record bound (or the step
    // deadline, ofStep, when that came first): a REJECT for TIMEOUT, written
    // within a short bound, before its connection ends.
    void FirstRecordTimedOut(Handshake& h, bool ofStep);
    // Makes `reject` a REJECT that names this node alone (the caller's path
    // not being known), in `state`, carrying the current error.
    void NodeReject(JexNetMsg& reject, int state);
    // The wait for the caller's CONNECT (state LWAIT): LISTEN once it is
    // read or the read failed, ERROR when the caller sent nothing in time.
    void HandshakeLwait(Handshake& h);
    // Waits until the caller's first record begins to arrive, by deadline:
    // OK (also when side 0 cannot be waited on), or TIMEOUT (nothing set).
    int AwaitFirstRecord(Deadline deadline);
    // When a wait of the onward step ends: its deadline, and the read
    // time-out when that comes first.
    Deadline OnwardWaitEnd(const Handshake& h) const;
    // When a record to the caller must be written by: within the onward
    // step, its deadline or a short grace from now, whichever is later.
    static Deadline ReportBy(const Handshake& h);
    void SendAnswer(Handshake& h, int type);
    // The REJECT that ends a handshake with no route left: held back by the
    // accepting listener when every route was refused by its onward bounds
    // (see JexGatewayListener::SetRefusalHold), else sent as SendAnswer does.
    void SendRefusal(Handshake& h);
    // Gives the caller on side 0 to the accepting listener's held refusals
    // with `reject`, framed as send_record frames it: false when they do not
    // take it (the caller is then answered at once); `discard`: HeldReplies.
    bool HoldReject(const JexNetMsg& reject, size_t discard = 0);
    JexExcArgs RouteArgs(const JexNetMsg& request, const JexString& address);

    struct RelayWatch;
    struct TransferBlock;
    struct Relaying;  // the steps of a relay's directions (JexGatewayRelay.h)
    // The rare records of a relay direction, apart from its loop so that
    // the loop takes little of its thread's stack: a NETFAIL from the far
    // side, passed on and reported; the routes a LEARN from side 1 teaches.
    [[gnu::noinline]] void PassNetFail(TransferBlock& block);
    [[gnu::noinline]] void LearnFrom(const JexNetMsg& learn);
    // How PassData ended.
    enum PassResult : int { kPassed = 0, kPassFromFailed = 1, kPassToFailed = 2 };
    // Passes on a raw DATA record of a length-byte body whose head was read
    // on block's from side: head first, then the body as it arrives, moved
    // from socket to socket inside the system where both links are sockets,
    // else piece by piece through the direction's piece buffer. When the from side
    // fails after the head went out, the to side is ended too: the far end
    // holds part of a record, and nothing may follow it.
    PassResult PassData(TransferBlock& block, int length);
    // Ends the relay's legs from any thread: waiting reads and writes on
    // both sides return at once.
    void EndLegs();
    // Ends one leg of the relay from any thread.
    void EndLeg(int side);
    // Milliseconds a relay may go on once a leg failed: time for the
    // failure report to reach the far end and for the peers to close.
    static constexpr int kRelaySettleMs = 10000;
    // true for the first failure of a relay: its direction reports it.
    bool ClaimReport();
    // Starts the settle time of the relay, once: past it, both legs end.
    void settle(RelayWatch& watch);
    // After a write to the far side failed: reads and drops what the near
    // side sends until it ends; true when some failure was reported meanwhile.
    bool DrainAfterSendFailure(TransferBlock& block);
    // Reports a failed leg once per relay: sends NETFAIL on reportSide,
    // then ends the failed leg.
    // report false: only ends the report side's leg (it holds part of a
    // record, so no report could be read there).
    void LegFailure(TransferBlock& block, const char* text, int failedSide, int reportSide,
                    bool report = true);

    friend class JexGatewayListener;
};

// 1 when some field of a and some field of b, both lower-cased, match with
// either taken as a "*" pattern for the other.
int jex_lists_match(const JexFieldedString& a, const JexFieldedString& b);
