// The session end point: its object, value tables, states and queue of early messages.
#include "jexlink/session/JexSession.h"

#include <cstdio>
#include <cstdlib>

#include "jexlink/core/JexTraceSwitch.h"
#include "jexlink/core/JexUtilities.h"
#include "jexlink/session/JexCrypto.h"
#include "jexlink/session/JexSessionItems.h"
#include "jexlink/transport/gateway/JexGateway.h"
#include "jexlink/transport/lzw/JexCompressionBase.h"

using jex_session::forcedCorrupt;
using jex_session::testFlags;
using jex_session::trace_flags;

// The text table is built by expanding JEXSESSION_TEXTS while this class name is defined; the
// macro is then undone so that later tables do not pick it up.
#define JEX_TEXT_CLASS JexSession
const JexTextRow JexSession::kTextTable[] = JEX_TEXT_TABLE(JEXSESSION_TEXTS);
#undef JEX_TEXT_CLASS

// Code-to-name tables; the row with code -1 closes each one.
const JexCodeName JexSession::kAuthenticationNames[] = {
    {0, "NOAUTH"}, {1, "MD5"}, {2, "PASSWORD"}, {3, "RSA_MD2"}, {4, "RSA_MD5"}, {-1, "UNKNOWN"},
};
const JexCodeName JexSession::kCompressionNames[] = {
    {0, "NOCOMP"},
    {1, "LZW"},
    {2, "LZW_DYN"},
    {-1, "UNKNOWN"},
};
const JexCodeName JexSession::kEncryptionNames[] = {
    {0, "NOENCRYPT"}, {1, "DES"}, {2, "DES_RSA"}, {3, "RC4"}, {-1, "UNKNOWN"},
};
const JexCodeName JexSession::kParadigmNames[] = {
    {0, "INTERACTIVE"},
    {1, "BATCH"},
    {-1, "UNKNOWN"},
};

namespace {

// The names come from the same JEXSESSION_STATES list as the states, so a new state gets its name
// there; the -1 row closes the table.
const JexCodeName kStateNames[] = {
    JEXSESSION_STATES(JEXSESSION_STATE_NAME){-1, "*Invalid State*"},
};

}  // namespace

JexSession::JexSession()
    : JexProtocol(kTextTable, "JexSession"),
      gateway_(std::in_place),
      stats_("JexSession", JexNetStats::DisplaySwitch) {
    // Trace and test switches: read by every constructor; the last wins.
    static constexpr JexTraceLetter kTraceLetters[] = {
        {'d', kTraceData}, {'e', kTraceE},     {'h', kTraceHandshake},
        {'p', kTraceDump}, {'s', kTraceState},
    };
    static constexpr JexTraceLetter kTestLetters[] = {
        {'1', kTestAuth1},
        {'2', kTestAuth2},
        {'3', kTestAuth3},
        {'p', kTestCorrupt},
    };
    trace_flags = JexReadTraceSwitch("JEXSESSION_TRACE", kTraceLetters);
    int tests = 0;
    // Test flags are taken only when JEXSESSION_TEST is set, and then always with a warning on
    // stderr.
    if (const char* p = std::getenv("JEXSESSION_TEST")) {
        std::fputs("\n\n*** WARNING *** JEXSESSION_TEST flags have been enabled\n\n", stderr);
        std::fflush(stderr);
        tests = JexTraceBits(p, kTestLetters);
        // The forced corruption value is read only when the 'p' test letter is among the flags.
        if (tests & kTestCorrupt) {
            if (const char* v = std::getenv("JEXSESSION_FORCED_CORRUPT"))
                forcedCorrupt = std::atol(v);
        }
    }
    // Set to 0 when JEXSESSION_TEST is unset, which clears any flags an earlier session set.
    testFlags = tests;

    // The handler record lives on the heap, so its address stays fixed while it is registered;
    // raise_wrapped receives this session as its context.
    gatewayHandler_ = std::make_unique<JexExcHandlerRecord>();
    PushHandler(*gatewayHandler_, &*gateway_, raise_wrapped, this);

    const char* node = JexLibraryPlatform().FieldText(1);
    // The same platform field seeds both the source and the destination node lists.
    srcNodes_.Parse(node);
    dstNodes_.Parse(node);

    if (const char* lang = std::getenv("LANG")) language_ = lang;

    clientVersion_.Parse(LocalVersionText());
    // The server version starts as a copy of the local one.
    serverVersion_ = clientVersion_;
}

JexSession::~JexSession() {
    // Queued messages, crypto methods and the compression objects go first, while the gateway and
    // its handler are still in place.
    QueueDrain();
    DeleteCrypto();
    compressor_.reset();
    expander_.reset();
    // The gateway's handler goes before the gateway.
    PopHandler(*gatewayHandler_);
    // The record is freed only after PopHandler has taken it off the handler stack.
    gatewayHandler_.reset();
    gateway_.reset();
}

int JexSession::TraceFlags() { return trace_flags; }
int JexSession::TestFlags() { return testFlags; }

JexString JexSession::LocalVersionText() const {
    // The version and its origin, blank-separated.
    const char* env = std::getenv("JEXSESSION_VERSION");
    // With the variable unset the text is "3.14 Exp"; with JEXSESSION_VERSION=4.0 it is "4.0 (from
    // environment variable)".
    JexString version(env ? env : "3.14");
    version += env ? " (from environment variable)" : " Exp";
    return version;
}

// Field 0 holds the version and field 1 its origin, the same order as the text LocalVersionText
// builds.
void JexSession::ResetPeerVersion(JexFieldedString& version) {
    version.Clear();
    version[0] = "0.0";
    version[1] = "(unknown)";
}

JexString JexSession::state_name(int state) {
    return JexString(jex_code_text(kStateNames, state), 1);
}

// Gives names for tracing; any type not listed yields "*Invalid Message*" rather than null.
const char* JexSession::msg_name(int type) {
    switch (type) {
        case kCrStart: return "CRSTART";
        case kCrAck: return "CRACK";
        case kCrInfo: return "CRINFO";
        case kCrAccept: return "CRACCEPT";
        case kCrReject: return "CRREJECT";
        case kCrAuthRej: return "CRAUTHREJ";
        case kCrFail: return "CRFAIL";
        case kCrBadKey: return "CRBADKEY";
        case kData: return "DATA";
        case kDataSyn: return "DATASYN";
        case kDataAck: return "DATAACK";
        case kShutdown: return "SHUTDOWN";
        default: return "*Invalid Message*";
    }
}

// Starts a public operation: the name goes into state traces and errors, and clearing the flag
// lets RaiseRecorded raise at most once for this operation.
void JexSession::Begin(const char* operation) {
    operation_ = operation;
    raised_ = false;
}

// Marks the failure as raised, so a later RaiseRecorded returns the code without raising again.
int JexSession::Fail(int code, const JexExcArgs& args, JexException* cause) {
    raised_ = true;
    return JexException::Fail(code, args, cause);
}

// Returns the recorded code, and raises it only when neither Fail nor raise_wrapped has done so
// since Begin.
int JexSession::RaiseRecorded() {
    const int code = Code();
    if (!raised_) {
        raised_ = true;
        Raise();
    }
    return code;
}

// Reports WRONGSTATE, naming the operation set by the last Begin.
int JexSession::WrongState() { return Fail(WRONGSTATE, JexExcArgs(operation_)); }

void JexSession::set_state(int state) {
    // The trace is printed before the assignment, so state_ still holds the old state.
    if (trace_flags & kTraceState) {
        std::fprintf(stderr, "\nJexSession State Transition: %s - %s => %s\n", operation_,
                     state_name(state_).Text(), state_name(state).Text());
        std::fflush(stderr);
    }
    state_ = state;
}

JexCrypto* JexSession::CryptoMethod(int i) const {
    // Gives null for any index outside 0 to CryptoCount() - 1, for example -1 or CryptoCount()
    // itself.
    return i >= 0 && i < CryptoCount() ? crypto_[static_cast<size_t>(i)].get() : nullptr;
}

void JexSession::DeleteCrypto() { crypto_.clear(); }

namespace {

// The bytes a message holds in its items' storage.
int64_t HeldBytes(const JexNetMsg& msg) {
    int64_t size = 0;
    // Sums the allocated length of all kItems items, so a message is charged for its storage
    // rather than its content.
    for (int i = 0; i < JexNetMsg::kItems; ++i) size += msg[i].AllocatedLength();
    return size;
}

}  // namespace

bool JexSession::QueueAppend(std::unique_ptr<JexNetMsg> msg) {
    const int64_t size = HeldBytes(*msg);
    // Refused when the queue already holds kMaxQueuedMessages, or when the new total would pass
    // kMaxQueuedBytes; a refused message is destroyed with the parameter that owns it.
    if (static_cast<int>(queue_.size()) >= kMaxQueuedMessages ||
        queuedBytes_ + size > kMaxQueuedBytes)
        return false;
    queuedBytes_ += size;
    queue_.push_back(std::move(msg));
    return true;
}

std::unique_ptr<JexNetMsg> JexSession::QueueRemove() {
    // Removing from an empty queue ends the process.
    if (queue_.empty()) {
        std::fputs("Remove() on empty queue\n", stderr);
        std::abort();
    }
    std::unique_ptr<JexNetMsg> msg = std::move(queue_.front());
    queue_.pop_front();
    // The size is computed again at removal, so the byte total stays exact only if a message's
    // storage does not change while it is queued.
    queuedBytes_ -= HeldBytes(*msg);
    return msg;
}

void JexSession::QueueDrain() {
    // Destroys all queued messages and resets the byte total to match.
    queue_.clear();
    queuedBytes_ = 0;
}

int JexSession::raise_wrapped(JexException* raised, void* context) {
    auto* session = static_cast<JexSession*>(context);
    // When the gateway is quiet its error is dropped: 0 is returned and nothing is recorded.
    if (session->quietGateway_) return 0;
    // A gateway timeout becomes the session's TIMEOUT and any other gateway error becomes
    // GATEWAYERR, with the gateway's exception kept as the cause.
    const int code = raised->Code() == JexGateway::TIMEOUT ? TIMEOUT : GATEWAYERR;
    session->ExcSet(code, JexExcArgs(session->operation_), raised);
    // Marked as raised so that RaiseRecorded does not raise the same failure a second time.
    session->raised_ = true;
    return session->Raise();
}
