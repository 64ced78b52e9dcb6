// JexK2: the K2 remote signing protocol, its client and its server.
#include "jexlink/session/JexK2.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "jexlink/core/JexAttribute.h"
#include "jexlink/core/JexConfig.h"
#include "jexlink/core/JexTraceSwitch.h"
#include "jexlink/session/JexCrypto.h"

#define JEX_TEXT_CLASS JexK2
// The table the base protocol looks codes up in, built from the JEXK2_TEXTS list, so each code
// constant and its message text come from the same row.
const JexTextRow JexK2::kTextTable[] = JEX_TEXT_TABLE(JEXK2_TEXTS);
#undef JEX_TEXT_CLASS

namespace {

// An unset variable gives an empty string, not a null, so the identifiers the constructor reads
// stay empty until something sets them.
JexString Env(const char* name) {
    const char* value = std::getenv(name);
    return JexString(value ? value : "", 1);
}

// A C integer literal (decimal, 0x hexadecimal, 0 octal); false for
// anything else, so a bad setting keeps the default.
bool ParseIntLiteral(const char* text, long& value) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 lets strtol choose the radix from the prefix: "0x10" gives 16, "010" gives 8 and "10"
    // gives 10. "12abc" stops early, so end is not at the NUL and the call returns false. An
    // out-of-range number sets errno and also fails.
    value = std::strtol(text, &end, 0);
    return errno == 0 && end != text && *end == '\0';
}

// The letters JexReadTraceSwitch maps to trace bits; '*' turns on every bit.
constexpr JexTraceLetter kTraceLetters[] = {
    {'h', JexK2::kTraceConnect},
    {'d', JexK2::kTraceData},
    {'s', JexK2::kTraceState},
    {'*', ~0},
};

// The text an item carries, up to its first NUL.
JexString ItemText(const JexBuffer& item) {
    // A null or empty item gives an empty string, so no absent bytes are read.
    if (!item.Data() || item.Length() <= 0) return JexString("", 1);
    return JexString::FromBytes(item.Data(), item.Length());
}

// A copy of the message without the items whose bit is set in the mask
// (bit i: byte i / 8, least significant bit first).
JexNetMsg Unmasked(const JexNetMsg& msg, const JexBuffer& mask) {
    JexNetMsg copy;
    copy.Type(msg.Type());
    for (int i = 0; i < JexNetMsg::kItems; ++i) {
        // Items the message lacks stay absent in the copy, whether masked or not.
        if (!msg[i].Data()) continue;
        const int byte = i / 8;
        // Example: a mask whose byte 0 is 0x05 drops items 0 and 2, and item 9 looks at bit 1 of
        // byte 1. Any item past the mask's last byte is kept, so an empty mask copies every item.
        const bool masked =
            byte < mask.Length() && (static_cast<unsigned char>(mask.Data()[byte]) >> (i % 8)) & 1;
        if (!masked) copy[i] = msg[i];
    }
    return copy;
}

// The short is read as signed and reinterpreted as unsigned, so a sent -1 becomes 65535.
uint16_t ShortItem(const JexBuffer& item) { return static_cast<uint16_t>(item.GetShort()); }

// Only STATE is marked read-only, so SetAttr on it fails with ATTRREADONLY.
constexpr JexAttrRow kAttributes[] = {
    {JexK2::HOP_COUNT, "HOP_COUNT", JexAttrKind::kInt, false},
    {JexK2::HOP_LIMIT, "HOP_LIMIT", JexAttrKind::kInt, false},
    {JexK2::STATE, "STATE", JexAttrKind::kInt, true},
};
constexpr const char* kUnknownAttribute = "Unknown attribute";

}  // namespace

// Any value outside the enum, such as 0, gets "*Invalid State*", so traces never print a null.
const char* JexK2::StateName(int state) {
    switch (state) {
        case IDLE: return "IDLE";
        case ACTIVE_CLIENT: return "ACTIVE_CLIENT";
        case ACTIVE_SERVER: return "ACTIVE_SERVER";
        case IDLE_CLIENT: return "IDLE_CLIENT";
        case IDLE_SERVER: return "IDLE_SERVER";
        case LISTENING: return "LISTENING";
        case REJECTED: return "REJECTED";
        case ERROR: return "ERROR";
        default: return "*Invalid State*";
    }
}

const char* JexK2::AttributeName(int attribute) {
    return JexAttrName(kAttributes, attribute, kUnknownAttribute);
}

std::span<const JexAttrRow> JexK2::AttributeRows() { return kAttributes; }

// The source and destination identifiers start from the JEXK2_* environment variables; Connect and
// Listen overwrite them.
JexK2::JexK2()
    : JexProtocol(kTextTable, "JexK2"),
      src_acid_(Env("JEXK2_SRC_ACID")),
      src_node_(Env("JEXK2_SRC_NODE")),
      session_(std::make_unique<JexSession>()),
      server_name_("", 1),
      dst_acid_(Env("JEXK2_DST_ACID")),
      dst_node_(Env("JEXK2_DST_NODE")) {
    session_->SetSuppress(1);
    session_->SetAttr(JexSession::NODE_AUTH, 1);
    JexConfig config;
    // An absent K2.ReplyTimeout, or one of 0 or below, leaves kDefaultTimeout, 60 seconds.
    const int timeout = config.Value(kTimeoutSetting, kDefaultTimeout);
    timeout_ = timeout > 0 ? timeout : kDefaultTimeout;
    // The connect and its handshake wait for the server this long, not the
    // session's own read time-out of hours.
    session_->SetAttr(JexSession::READ_TIMEOUT, timeout_);
    long limit = 0;
    // A JEXK2_HOP_LIMIT that is not a whole integer literal keeps the limit of 1. One that parses
    // is cut to 16 bits, so 70000 becomes 4464 and -1 becomes 65535.
    if (ParseIntLiteral(std::getenv("JEXK2_HOP_LIMIT"), limit))
        hop_limit_ = static_cast<uint16_t>(limit);
    trace_flags_ = static_cast<uint32_t>(JexReadTraceSwitch("JEXK2_TRACE", kTraceLetters));
}

// Disconnect runs first, while the session still exists, because from ACTIVE_CLIENT it sends a
// disconnect request through that session; the method and then the session are released after it.
JexK2::~JexK2() {
    Disconnect();
    DropMethod();
    session_.reset();
}

void JexK2::set_state(int state) {
    // The trace is written before the assignment, so it prints both the old and the new state
    // together with the routine that caused the change.
    if (trace_flags_ & kTraceState) {
        std::fprintf(stderr, "\nJexK2 State Transition: %s (%p) - %s => %s\n", routine_,
                     static_cast<void*>(this), StateName(state_), StateName(state));
        std::fflush(stderr);
    }
    state_ = state;
}

// Records WRONGSTATE with the current state's name and returns its code; the state itself is left
// unchanged.
int JexK2::WrongState() { return Fail(WRONGSTATE, JexExcArgs(routine_, StateName(state_))); }

int JexK2::SetAttr(Attribute attribute, int value) {
    routine_ = "JexK2::SetAttr";
    static constexpr JexAttrCodes kCodes{BADATTR, ATTRNOTINT, ATTRNOTSTRING, ATTRREADONLY};
    // JexAttrCheck turns an unknown number, a kind mismatch or the read-only STATE into its
    // failure code, so only HOP_COUNT or HOP_LIMIT get past this check.
    const int code =
        JexAttrCheck(kAttributes, attribute, JexAttrKind::kInt, JexAttrAccess::kSet, kCodes);
    if (code != OK)
        return Fail(code, JexAttrFailure(kAttributes, kUnknownAttribute,
                                         "JexK2::SetAttr(Attribute, int)", attribute, value));
    // Values are cut to 16 bits, so 65537 stores 1.
    if (attribute == HOP_COUNT)
        hop_count_ = static_cast<uint16_t>(value);
    else
        hop_limit_ = static_cast<uint16_t>(value);
    return ExcSet(OK);
}

int JexK2::SetAttr(JexSession::Attribute attribute, const JexString& value) {
    routine_ = "JexK2::SetAttr";
    // The text goes straight to the owned session, and a failure is recorded with the session's
    // own error attached.
    if (session_->SetAttr(attribute, value.Text()) == 0) return ExcSet(OK);
    return Fail(SESSIONFAIL, JexExcArgs(routine_), session_.get());
}

int JexK2::Connect(const JexString& dst_acid, const JexString& dst_node) {
    routine_ = "JexK2::Connect";
    if (state_ != IDLE) return WrongState();

    JexNetMsg connect(kConnect);
    // The counts are sent as signed shorts and the server reads them back as unsigned, so limits
    // above 32767 survive the round trip.
    connect[kItemHopCount].SetShort(static_cast<int16_t>(hop_count_));
    connect[kItemHopLimit].SetShort(static_cast<int16_t>(hop_limit_));
    connect[kItemVersion] = JexBuffer(kVersion);
    dst_acid_ = dst_acid;
    dst_node_ = dst_node;
    // For acid "A" and node "N" this gives "A/N/Jex_K2", the server name used in error texts.
    server_name_ = dst_acid_;
    server_name_ += "/";
    server_name_ += dst_node_;
    server_name_ += "/";
    server_name_ += kApplication;
    // The source identifiers are read back from the session after it is set up.
    session_->GetAttr(JexSession::SRC_ACID, src_acid_);
    session_->GetAttr(JexSession::SRC_NODE, src_node_);

    JexBuffer replyData;
    const int rc = session_->Connect(kApplication, dst_acid_.Text(), dst_node_.Text(),
                                     connect.Encode(), replyData);
    if (rc == 0) {
        // The client is connected but has no method yet, so Context must come before Sign or
        // Check.
        set_state(IDLE_CLIENT);
        return ExcSet(OK, JexExcArgs(routine_));
    }
    // ERROR blocks a second Connect until Disconnect returns the object to IDLE.
    set_state(ERROR);
    if (session_->Code() == JexSession::REJECT) {
        // The server's own reason, with its causes, as it sent it; a refusal
        // that carries no error still refuses.
        JexNetMsg reply;
        reply.Decode(replyData);
        // UnloadException adopts the error carried in the refusal; CHUCKED is used only when the
        // refusal carries none.
        if (UnloadException(reply, routine_) == OK)
            ExcSet(CHUCKED, JexExcArgs(routine_, server_name_));
    } else {
        ExcSet(SESSIONFAIL, JexExcArgs(routine_, server_name_), session_.get());
    }
    // Both failure paths raise here, once the error is complete.
    Raise();
    return Code();
}

int JexK2::Context(const JexString& firstName, const JexString& secondName,
                   const JexString& method) {
    routine_ = "JexK2::Context";
    // Context may be repeated on an open connection to switch methods. The state becomes
    // ACTIVE_CLIENT before the round trip, whatever its outcome.
    if (state_ != IDLE_CLIENT && state_ != ACTIVE_CLIENT) return WrongState();
    set_state(ACTIVE_CLIENT);
    JexNetMsg request(kContext);
    request[kItemFirstName] = JexBuffer(firstName);
    request[kItemSecondName] = JexBuffer(secondName);
    request[kItemMethod] = JexBuffer(method);
    JexNetMsg reply;
    // call_remote does not raise, so a failed Context is only recorded.
    return call_remote(request, reply);
}

int JexK2::Sign(const JexNetMsg& msg, JexBuffer& signature, const JexBuffer& itemMask) {
    routine_ = "JexK2::Sign";
    if (state_ != ACTIVE_CLIENT) return WrongState();
    JexNetMsg request(kSign);
    // The masked copy is encoded straight into the request's message item; a copy that cannot be
    // encoded is never sent.
    if (Unmasked(msg, itemMask).Encode(request[kItemMessage]) != JexNetMsg::kEncoded)
        return Fail(SENDFAIL, JexExcArgs(routine_, server_name_));
    request[kItemMask] = itemMask;
    JexNetMsg reply;
    call_remote(request, reply);
    // The signature is copied whatever the outcome, so after a failure it holds what the cleared
    // or error reply carries, not an earlier signature.
    signature = reply[kItemSignature];
    if (Code() != OK) Raise();
    return Code();
}

int JexK2::Check(const JexNetMsg& msg, const JexBuffer& signature, const JexBuffer& itemMask) {
    routine_ = "JexK2::Check";
    if (state_ != ACTIVE_CLIENT) return WrongState();
    JexNetMsg request(kCheck);
    if (Unmasked(msg, itemMask).Encode(request[kItemMessage]) != JexNetMsg::kEncoded)
        return Fail(SENDFAIL, JexExcArgs(routine_, server_name_));
    // The server checks this signature against the masked copy sent with it.
    request[kItemSignature] = signature;
    request[kItemMask] = itemMask;
    JexNetMsg reply;
    call_remote(request, reply);
    if (Code() != OK) Raise();
    return Code();
}

int JexK2::Disconnect() {
    routine_ = "JexK2::Disconnect";
    // The code is cleared first, so the value returned reflects only this call.
    ExcSet(OK, JexExcArgs(routine_));
    // Only an active client sends a disconnect request; an IDLE_CLIENT that never ran Context just
    // closes the session.
    if (state_ == ACTIVE_CLIENT) {
        JexNetMsg request(kDisconnect);
        JexNetMsg reply;
        if (call_remote(request, reply) != OK) Raise();
    }
    // LISTENING, REJECTED and ERROR close nothing here, and every state ends at IDLE.
    if (state_ == ACTIVE_CLIENT || state_ == ACTIVE_SERVER || state_ == IDLE_CLIENT ||
        state_ == IDLE_SERVER)
        session_->Disconnect();
    set_state(IDLE);
    return Code();
}

int JexK2::call_remote(const JexNetMsg& request, JexNetMsg& reply) {
    // The label is kept in a local string because UnloadException receives its c_str.
    const std::string label = std::string(routine_) + "/call_remote";
    // The reply is cleared first, so a failure leaves no items from an earlier reply.
    reply.Clear();
    if (trace_flags_ & kTraceData) {
        std::fprintf(stderr, "\n%s/call_remote (%p): Sending:\n", routine_,
                     static_cast<const void*>(this));
        request.Dump(stderr);
        std::fflush(stderr);
    }
    JexBuffer out;
    if (request.Encode(out) != JexNetMsg::kEncoded)
        return ExcSet(SENDFAIL, JexExcArgs(routine_, server_name_));
    // One deadline for the request's write and its reply, whatever the
    // server sends meanwhile.
    const JexGateway::StepBound bound(session_->Gateway(), timeout_);
    if (session_->PutMsg(out, 0) != 0) {
        ExcSet(SENDFAIL, JexExcArgs(routine_, server_name_), session_.get());
        // TimedOut keeps the code recorded here and adds the bound to the text only when the
        // session reports a timeout.
        return TimedOut();
    }
    JexBuffer in;
    if (session_->GetMsg(in, 0) != 0) {
        ExcSet(RECVFAIL, JexExcArgs(routine_, server_name_), session_.get());
        return TimedOut();
    }
    reply.Decode(in);
    if (trace_flags_ & kTraceData) {
        std::fprintf(stderr, "\n%s/call_remote (%p): Received:\n", routine_,
                     static_cast<const void*>(this));
        reply.Dump(stderr);
        std::fflush(stderr);
    }
    // A reply that does not parse is no answer: nothing in it is believed.
    if (reply.Corrupt()) return ExcSet(RECVFAIL, JexExcArgs(routine_, server_name_));
    // The error the server loaded into its reply becomes this object's code; a reply that carries
    // none leaves OK.
    return UnloadException(reply, label.c_str());
}

int JexK2::TimedOut() {
    if (session_->Code() == JexSession::TIMEOUT)
        ExcSetText(
            "JexK2::TIMEOUT, The K2 request did not end within K2.ReplyTimeout (%1$d seconds)",
            JexExcArgs(routine_, timeout_));
    return Code();
}

int JexK2::Listen(const JexString& acid, const JexString& node, JexBuffer& connectData) {
    routine_ = "JexK2::Listen";
    if (state_ != IDLE) return WrongState();
    ExcSet(OK, JexExcArgs(routine_));
    set_state(LISTENING);
    dst_acid_ = acid;
    // An empty node keeps the session's destination node. A node that is given is also set on the
    // session before it listens.
    if (node.Text()[0] == '\0') {
        session_->GetAttr(JexSession::DST_NODE, dst_node_);
    } else {
        dst_node_ = node;
        session_->SetAttr(JexSession::DST_NODE, node.Text());
    }
    server_name_ = dst_acid_;
    server_name_ += "/";
    server_name_ += dst_node_;
    server_name_ += "/";
    server_name_ += kApplication;

    // On success, connectData holds the client's connect message, which is decoded below.
    if (session_->Listen(kApplication, acid.Text(), connectData) != 0)
        return Fail(SESSIONFAIL, JexExcArgs(routine_, server_name_), session_.get());
    session_->GetAttr(JexSession::SRC_ACID, src_acid_);
    session_->GetAttr(JexSession::SRC_NODE, src_node_);

    JexNetMsg connect;
    connect.Decode(connectData);
    if (trace_flags_ & kTraceConnect) {
        std::fprintf(stderr, "JexK2::Listen(): Contents of connect message:\n");
        connect.Dump(stderr);
        std::fflush(stderr);
    }
    // Example: a client sends count 0 and limit 1, so this server counts 1, which is within the
    // limit. A server it relays to counts 2 and refuses. A sent count of 65535 wraps to 0.
    hop_count_ = static_cast<uint16_t>(ShortItem(connect[kItemHopCount]) + 1);
    hop_limit_ = ShortItem(connect[kItemHopLimit]);
    if (hop_count_ > hop_limit_) {
        ExcSet(CHUCKED, JexExcArgs(routine_, server_name_));
        // The refusal names this server and the limit that was exceeded.
        ExcSetViaClone(CLOVER, JexExcArgs(routine_, static_cast<int>(hop_limit_)));
        Raise();
    }
    // Any error recorded since the reset above is sent back in a connect-type message, so the
    // client's Connect can unload it; the state stays LISTENING.
    if (Code() != OK) {
        JexNetMsg refusal(kConnect);
        LoadException(refusal);
        JexBuffer data;
        if (refusal.Encode(data) == JexNetMsg::kEncoded) session_->Reject(data);
    }
    return Code();
}

int JexK2::Accept(const JexBuffer& acceptData) {
    routine_ = "JexK2::Accept";
    if (state_ != LISTENING) return WrongState();
    // After the accept succeeds, Server may serve requests.
    if (session_->Accept(acceptData) != 0)
        return Fail(SESSIONFAIL, JexExcArgs(routine_, server_name_), session_.get());
    set_state(IDLE_SERVER);
    return ExcSet(OK, JexExcArgs(routine_));
}

int JexK2::Reject(const JexString& reason) {
    routine_ = "JexK2::Reject";
    if (state_ != LISTENING) return WrongState();
    // CHUCKED supplies the code, the caller's reason replaces its text, and both travel in the
    // refusal.
    ExcSet(CHUCKED, JexExcArgs(routine_, server_name_));
    ExcSetText(reason.Text(), JexExcArgs(routine_));
    JexNetMsg refusal(kReply);
    LoadException(refusal);
    JexBuffer data;
    if (refusal.Encode(data) != JexNetMsg::kEncoded || session_->Reject(data) != 0)
        return Fail(SESSIONFAIL, JexExcArgs(routine_, server_name_), session_.get());
    // From REJECTED, Disconnect returns to IDLE without closing the session.
    set_state(REJECTED);
    return ExcSet(OK, JexExcArgs(routine_));
}

int JexK2::Server() {
    routine_ = "JexK2::Server";
    if (state_ != IDLE_SERVER) return WrongState();
    int type = 0;
    // type starts at 0, so the loop runs at least once. It ends after the reply to a disconnect
    // request is sent, or at the first failure to receive, encode or send.
    while (type != kDisconnect) {
        JexBuffer in;
        if (session_->GetMsg(in, 0) != 0) {
            ExcSet(RECVFAIL, JexExcArgs(routine_, server_name_), session_.get());
            break;
        }
        JexBuffer out;
        type = ServeRequest(in, out);
        // No bytes means ServeRequest recorded SENDFAIL, so the loop stops without sending
        // anything.
        if (!out.Data()) break;
        if (session_->PutMsg(out, 0) != 0) {
            ExcSet(SENDFAIL, JexExcArgs(routine_, server_name_), session_.get());
            break;
        }
    }
    // The method lives only as long as one Server run.
    DropMethod();
    return Code();
}

void JexK2::DropMethod() { method_.reset(); }

int JexK2::ServeRequest(const JexBuffer& in, JexBuffer& out) {
    JexNetMsg request;
    request.Decode(in);
    if (trace_flags_ & kTraceData) {
        std::fprintf(stderr, "\n%s (%p): Received:\n", routine_, static_cast<void*>(this));
        request.Dump(stderr);
        std::fflush(stderr);
    }
    JexNetMsg reply(kReply);
    // The code is reset for each request, so one request's error is not repeated in the next
    // reply.
    ExcSet(OK, JexExcArgs(routine_));
    // A request that does not parse is answered, never acted on.
    const int type = request.Corrupt() ? 0 : request.Type();
    if (request.Corrupt())
        ExcSet(BADREQUEST, JexExcArgs(routine_, server_name_, request.Type()));
    else
        serve(request, reply);

    // Whatever code serving left, OK included, is copied into the reply, so each request gets one
    // reply.
    LoadException(reply);
    if (trace_flags_ & kTraceData) {
        std::fprintf(stderr, "\n%s (%p): Sending:\n", routine_, static_cast<void*>(this));
        reply.Dump(stderr);
        std::fflush(stderr);
    }
    if (reply.Encode(out) != JexNetMsg::kEncoded) {
        // Freeing out leaves out.Data() null, which makes Server stop.
        out.Free();
        ExcSet(SENDFAIL, JexExcArgs(routine_, server_name_));
    }
    return type;
}

void JexK2::serve(const JexNetMsg& request, JexNetMsg& reply) {
    switch (request.Type()) {
        case kContext: {
            // The old method is dropped before the new one is made, so a failed Create leaves no
            // method and later Sign or Check requests get WRONGSTATE.
            DropMethod();
            const JexString name = ItemText(request[kItemMethod]);
            method_ = JexCrypto::Create(name.Text(), ItemText(request[kItemFirstName]),
                                        ItemText(request[kItemSecondName]), 1);
            if (!method_) {
                ExcSet(BADTYPE, JexExcArgs(routine_, name));
                return;
            }
            // The method relays as this server, with the raised hop count.
            const bool failed = method_->SetAttr(JexCrypto::K2_HOP_COUNT, hop_count_) != 0 ||
                                method_->SetAttr(JexCrypto::K2_HOP_LIMIT, hop_limit_) != 0 ||
                                method_->SetAttr(JexCrypto::K2_SRC_ACID, dst_acid_) != 0 ||
                                method_->SetAttr(JexCrypto::K2_SRC_NODE, dst_node_) != 0 ||
                                method_->Init() != 0;
            if (failed) ExcSet(CRYPTOFAIL, JexExcArgs(routine_, name), method_.get());
            set_state(ACTIVE_SERVER);
            return;
        }
        // Server ends its loop once the reply to this request is sent.
        case kDisconnect: set_state(IDLE_SERVER); return;
        case kSign:
        case kCheck: break;
        default: ExcSet(BADREQUEST, JexExcArgs(routine_, server_name_, request.Type())); return;
    }

    // A Sign or Check before any Context, or after a Create that failed, is answered with
    // WRONGSTATE.
    if (state_ != ACTIVE_SERVER || !method_) {
        ExcSet(WRONGSTATE, JexExcArgs(routine_, StateName(state_)));
        return;
    }
    JexNetMsg msg;
    msg.Decode(request[kItemMessage]);
    if (request.Type() == kSign) {
        // A message that does not parse is not signed.
        if (msg.Corrupt() || method_->Sign(msg, reply[kItemSignature]) != 0) {
            // A corrupt message leaves no signature item in the reply. The method's error is
            // attached only when the method was actually called.
            if (msg.Corrupt()) reply[kItemSignature].Free();
            ExcSet(BADSIGN, JexExcArgs(routine_, server_name_),
                   msg.Corrupt() ? nullptr : method_.get());
        }
        return;
    }
    // A corrupt message fails as BADCHECK without the method being called.
    if (msg.Corrupt() || method_->Check(msg, request[kItemSignature]) != 0)
        ExcSet(BADCHECK, JexExcArgs(routine_, server_name_),
               msg.Corrupt() ? nullptr : method_.get());
}
