// The message transport: the connection object above every byte-stream endpoint, and its listener.
#include "jexlink/transport/JexTransport.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "jexlink/core/JexEnvironment.h"
#include "jexlink/core/JexSeams.h"
#include "jexlink/core/JexTraceSwitch.h"
#include "jexlink/transport/JexNetIO.h"
#include "jexlink/transport/NetNames.h"

// The transport's codes and texts, named under "JexTransport" while the table expands.
#define JEX_TEXT_CLASS JexTransport
const JexTextRow JexTransport::kTextTable[] = JEX_TEXT_TABLE(JEXTRANSPORT_TEXTS);
#undef JEX_TEXT_CLASS

namespace {

// Argument 0 of attribute failures, naming the overload that failed.
constexpr const char* kGetInt = "JexTransport::GetAttr(Attribute, int &)";
constexpr const char* kGetText = "JexTransport::GetAttr(Attribute, JexString &)";
constexpr const char* kSetInt = "JexTransport::SetAttr(Attribute, int)";
constexpr const char* kSetText = "JexTransport::SetAttr(Attribute, char *)";
// fprintf formats with the byte count, so each header line states how many bytes follow in the
// dump.
constexpr const char* kReceived = "\nJexTransport::GetData: Received %d byte(s):\n";
constexpr const char* kSending = "\nJexTransport::PutData: Sending %d byte(s):\n";

using K = JexAttrKind;
// Each row pairs an attribute with its name, its kind and a flag. JexAttrCheck validates against
// the rows, and JexAttrFailure uses them to describe failures. The flag is set only on CALLED,
// CALLING and TYPE, the values that Connect and Listen fill in.
constexpr JexAttrRow kAttributes[] = {
    {JexTransport::kSetting1, "SETTING1", K::kInt, false},
    {JexTransport::kCalled, "CALLED", K::kText, true},
    {JexTransport::kCalling, "CALLING", K::kText, true},
    {JexTransport::kIoSize, "IOSIZE", K::kInt, false},
    {JexTransport::kSetting5, "SETTING5", K::kInt, false},
    {JexTransport::kType, "TYPE", K::kInt, true},
    {JexTransport::kRaiseEnd, "RAISEEND", K::kInt, false},
    {JexTransport::kSetting8, "SETTING8", K::kInt, false},
    {JexTransport::kTimeout, "TIMEOUT", K::kInt, false},
};

}  // namespace

namespace {

// The transport's settings from the environment, read once per process.
struct TransportSettings {
    int trace = 0;   // JEXTRANSPORT_TRACE letters
    int ioSize = 0;  // JEXTRANSPORT_IO_SIZE when it is a positive number
};

// The letters d, h and p each turn on one trace bit. JEXTRANSPORT_IO_SIZE counts only when it
// parses to a positive number. Otherwise ioSize stays 0, and the constructor keeps its default.
TransportSettings ReadTransportSettings() {
    static constexpr JexTraceLetter kTraceLetters[] = {
        {'d', JexTransport::kTraceDump},
        {'h', JexTransport::kTraceCalls},
        {'p', JexTransport::kTraceP},
    };
    TransportSettings settings;
    settings.trace = JexReadTraceSwitch("JEXTRANSPORT_TRACE", kTraceLetters);
    if (const char* size = std::getenv("JEXTRANSPORT_IO_SIZE")) {
        const int32_t n = jex_net::ParseNumber(size);
        if (n > 0) settings.ioSize = n;
    }
    return settings;
}

}  // namespace

// Both names read "?//" until Connect or Listen formats a real address into them.
JexTransport::JexTransport()
    : JexException(kTextTable, "JexTransport"), called_("?//"), calling_("?//") {
    const TransportSettings& settings =
        JexEnvironmentSettings<TransportSettings, &ReadTransportSettings>();
    // The environment's trace bits are added to those already set, never clearing any.
    trace_ |= settings.trace;
    if (settings.ioSize > 0) ioSize_ = settings.ioSize;
}

int JexTransport::DefaultHandler(JexException* raised, void*) {
    // Describe(1) prints the whole cause chain, one error per line.
    std::fprintf(stderr, "%s\n", raised->Describe(1).Text());
    std::fflush(stderr);
    return 1;
}

JexTransport::~JexTransport() {
    // The endpoint is detached before it is disconnected, so a failure during Disconnect no longer
    // reaches this object's handlers.
    if (std::unique_ptr<JexNetIO> io = DetachEndpoint()) io->Disconnect();
}

std::unique_ptr<JexNetIO> JexTransport::DetachEndpoint() {
    // The relay handler is popped first so the endpoint stops raising into this transport. Only
    // then is ownership taken under the lock that Abort also holds.
    if (relay_) {
        PopHandler(*relay_);
        relay_.reset();
    }
    const std::lock_guard<std::mutex> hold(endpointLock_);
    return std::unique_ptr<JexNetIO>(endpoint_.release());
}

int JexTransport::netio_handler(JexException* raised, void* context) {
    auto* transport = static_cast<JexTransport*>(context);
    // The endpoint's failure is raised again on the transport with the same code, arguments and
    // cause, so handlers on the transport see it.
    transport->Fail(raised->Code(), raised->Args(), raised->Cause());
    return 0;
}

JexNetIO* JexTransport::new_net_io(int type) {
    // The letter's endpoint comes from the factory the library's set-up
    // installed (JexLinkSetUp), or one a test put in its place.
    const JexSeams::EndpointFactory factory = JexSeams::Endpoint(type);
    // A missing factory and a factory that yields nothing end the same way: UNKNOWN and a null
    // result.
    std::unique_ptr<JexNetIO> io = factory ? factory() : nullptr;
    if (!io) {
        Fail(UNKNOWN, JexExcArgs("JexTransport::new_net_io"));
        return nullptr;
    }
    // A transport serves one connection: a second Connect replaces the first.
    if (std::unique_ptr<JexNetIO> old = DetachEndpoint()) old->Disconnect();
    const std::lock_guard<std::mutex> hold(endpointLock_);
    endpoint_ = std::move(io);
    // Given up on before it was made: its connect ends at once.
    if (abortedEarly_) endpoint_->Abort();
    return endpoint_.get();
}

void JexTransport::CopySettingsTo(JexNetIO& io) const { io.CopySettings(*this); }

void JexTransport::AttachEndpoint() {
    // The relay is pushed on the endpoint with this object as context, so the endpoint's failures
    // go through netio_handler to the transport. This may run only once endpoint_ exists.
    relay_.emplace();
    PushHandler(*relay_, endpoint_.get(), &JexTransport::netio_handler, this);
    CopySettingsTo(*endpoint_);
}

int JexTransport::Connect(const JexNetAddr& address) {
    // The type and the called name are recorded before the endpoint exists, so they are set even
    // when no endpoint can be made.
    type_ = address.GetType();
    address.Format(called_);
    if (!new_net_io(type_)) return UNSUPPORTED;
    // The endpoint's statistics name the callee by the formatted address.
    endpoint_->Statistics().callee = called_;
    AttachEndpoint();
    return endpoint_->Connect(address);
}

int JexTransport::Listen() {
    const char* env = std::getenv("JEX_TRANSPORT_TYPE");
    // With JEX_TRANSPORT_TYPE unset or empty, the letter is 'U'. Otherwise it is the variable's
    // first character.
    const char letter = (env && *env) ? *env : 'U';  // "Unknown"
    // Going through unsigned char keeps a letter above 127 a positive type.
    type_ = static_cast<unsigned char>(letter);
    // For a letter 'T' both names become "T//".
    const char text[4] = {letter, '/', '/', 0};
    called_ = text;
    calling_ = text;
    if (!new_net_io(type_)) return UNSUPPORTED;
    AttachEndpoint();
    return endpoint_->Listen();
}

// Without an endpoint, there is nothing to disconnect and the result is 0.
int JexTransport::Disconnect() { return endpoint_ ? endpoint_->Disconnect() : 0; }

int JexTransport::Abort() {
    const std::lock_guard<std::mutex> hold(endpointLock_);
    // With no endpoint yet, the abort is remembered for the next endpoint that new_net_io makes.
    if (!endpoint_) abortedEarly_ = true;
    return endpoint_ ? endpoint_->Abort() : 0;
}

void JexTransport::SetReadDeadline(std::chrono::steady_clock::time_point end) {
    if (endpoint_) endpoint_->SetReadDeadline(end);
}

std::span<const JexAttrRow> JexTransport::AttributeRows() { return kAttributes; }

void JexTransport::Dump(const char* header, const char* p, int n) const {
    std::fprintf(stderr, header, n);
    // The byte dump is skipped when there are no bytes or no pointer. The header with its count is
    // still printed.
    if (n > 0 && p) JexBufferBase(p, n).Dump(stderr);
    std::fflush(stderr);
}

int JexTransport::GetData(char* p, int n, int& got, int wait) {
    if (!endpoint_) {
        // got is zeroed so a caller never reads a stale count when there is no endpoint.
        got = 0;
        return Fail(UNKNOWN, JexExcArgs("JexTransport::GetData"));
    }
    const int result = endpoint_->GetData(p, n, got, wait);
    // The dump shows the bytes actually received (got), not the n asked for.
    if (trace_ & kTraceDump) Dump(kReceived, p, got);
    return result;
}

int JexTransport::GetData(JexBuffer& b, int n) {
    if (!endpoint_) return Fail(UNKNOWN, JexExcArgs("JexTransport::GetData"));
    const int result = endpoint_->GetData(b, n);
    if (trace_ & kTraceDump) Dump(kReceived, b.Data(), b.Length());
    return result;
}

int JexTransport::PutData(const char* p, int n, int ignored) {
    // The dump comes before the endpoint check, so the trace shows the bytes even when the send
    // fails for lack of an endpoint.
    if (trace_ & kTraceDump) Dump(kSending, p, n);
    if (!endpoint_) return Fail(UNKNOWN, JexExcArgs("JexTransport::PutData"));
    return endpoint_->PutData(p, n, ignored);
}

int JexTransport::PutDataParts(const char* head, int headN, const char* body, int bodyN,
                               bool more) {
    // Negative lengths become 0, so a part given a negative size is sent as nothing.
    const iovec parts[2] = {{const_cast<char*>(head), static_cast<size_t>(headN > 0 ? headN : 0)},
                            {const_cast<char*>(body), static_cast<size_t>(bodyN > 0 ? bodyN : 0)}};
    return PutDataParts(parts, 2, more);
}

int JexTransport::PutDataParts(const iovec* parts, int count, bool more) {
    if (trace_ & kTraceDump) {
        // One dump of the bytes, as a PutData of them together shows them.
        JexBuffer joined;
        joined.SetLength(0);
        for (int i = 0; i < count; ++i)
            joined += JexBuffer(parts[i].iov_base, static_cast<int>(parts[i].iov_len));
        Dump(kSending, joined.Data(), joined.Length());
    }
    if (!endpoint_) return Fail(UNKNOWN, JexExcArgs("JexTransport::PutData"));
    return endpoint_->PutDataParts(parts, count, more);
}

// The failure is labelled "GetData", like both GetData overloads.
int JexTransport::GetSome(char* p, int min, int max, int& got) {
    if (!endpoint_) {
        got = 0;
        return Fail(UNKNOWN, JexExcArgs("JexTransport::GetData"));
    }
    const int result = endpoint_->GetSome(p, min, max, got);
    if (trace_ & kTraceDump) Dump(kReceived, p, got);
    return result;
}

void JexTransport::GetReady(char* p, int max, int& got) {
    // No endpoint is not a failure here: nothing is ready, and got is 0.
    got = 0;
    if (!endpoint_) return;
    endpoint_->GetReady(p, max, got);
    if (got > 0 && (trace_ & kTraceDump)) Dump(kReceived, p, got);
}

bool JexTransport::WaitsOnItsOwn() const {
    // While dumping, the transport never waits or sends on its own, so every byte goes through the
    // paths that dump it.
    return endpoint_ && !(trace_ & kTraceDump) && endpoint_->SocketOfItsOwn();
}

long JexTransport::PutReady(const iovec* parts, int count) {
    // -1 tells the caller the parts were not written here.
    return WaitsOnItsOwn() ? endpoint_->PutReady(parts, count) : -1;
}

int JexTransport::WaitReadable(JexTransport& a, JexTransport& b, int timeoutMs) {
    // Both transports must be able to wait on their own sockets. Otherwise -1 sends the caller
    // back to the ordinary calls.
    if (!a.WaitsOnItsOwn() || !b.WaitsOnItsOwn()) return -1;
    return JexNetIO::WaitReadable(*a.endpoint_, *b.endpoint_, timeoutMs);
}

JexTransport::PassEnd JexTransport::Pass(JexTransport& to, int n, int& taken,
                                         platform::NetDescriptor::SpliceReady* ready) {
    taken = 0;
    // Passing bytes directly between endpoints would bypass the dumps, so dump tracing on either
    // side rules it out, as does a missing endpoint.
    if (!endpoint_ || !to.endpoint_ || ((trace_ | to.trace_) & kTraceDump))
        return PassEnd::kUnsupported;
    return endpoint_->PassTo(*to.endpoint_, n, taken, ready);
}

JexTransport::PassReadiness JexTransport::ReadyToPass(JexTransport& to) {
    // A null result means no readiness check is available for this pair.
    if (!endpoint_ || !to.endpoint_) return nullptr;
    return endpoint_->ReadyToPass(*to.endpoint_);
}

int JexTransport::AttrFail(int code, const char* label, int attribute) {
    // The texts of an unknown attribute and of a bad value name neither.
    if (code == BADATTR || code == BADATTRVALUE) return Fail(code, JexExcArgs(label));
    // Every other failure is described by JexAttrFailure from the attribute's row.
    return Fail(code, JexAttrFailure(kAttributes, "?", label, attribute));
}

int JexTransport::AttrCheck(int attribute, JexAttrKind kind, const char* label) {
    static constexpr JexAttrCodes kCodes{BADATTR, ATTRNOTINT, ATTRNOTSTRING, ATTRREADONLY};
    // The attribute must have a row, be of the asked kind and allow reading.
    const int code = JexAttrCheck(kAttributes, attribute, kind, JexAttrAccess::kGet, kCodes);
    return code == OK ? OK : AttrFail(code, label, attribute);
}

int JexTransport::SetCheck(int attribute, const char* label) {
    // Setting a read-only attribute is refused whatever the kind of the
    // value; every other one is an integer, a text giving its digits.
    static constexpr JexAttrCodes kCodes{BADATTR, ATTRNOTINT, ATTRNOTSTRING, ATTRREADONLY};
    const int code =
        JexAttrCheck(kAttributes, attribute, K::kInt, JexAttrAccess::kSetReadOnlyFirst, kCodes);
    return code == OK ? OK : AttrFail(code, label, attribute);
}

int JexTransport::GetAttr(int attribute, int& value) {
    // With an endpoint, the endpoint answers and the transport's own fields are not consulted.
    if (endpoint_) return endpoint_->GetAttr(attribute, value);
    if (const int rc = AttrCheck(attribute, K::kInt, kGetInt); rc != OK) return rc;
    switch (attribute) {
        case kSetting1: value = setting1_; break;
        case kIoSize: value = ioSize_; break;
        case kSetting5: value = setting5_; break;
        case kType: value = type_; break;
        case kRaiseEnd: value = raiseEnd_; break;
        case kSetting8: value = setting8_; break;
        // TIMEOUT is kept in setting9_.
        case kTimeout: value = setting9_; break;
        default: break;
    }
    return OK;
}

int JexTransport::GetAttr(int attribute, JexString& value) {
    if (endpoint_) return endpoint_->GetAttr(attribute, value);
    if (const int rc = AttrCheck(attribute, K::kText, kGetText); rc != OK) return rc;
    // Once the check has passed, every attribute other than kCalled reads calling_.
    value = attribute == kCalled ? called_ : calling_;
    // A successful read clears any error left from before.
    ExcSet(OK);
    return OK;
}

int JexTransport::SetAttr(int attribute, int value) {
    if (endpoint_) return endpoint_->SetAttr(attribute, value);
    if (const int rc = SetCheck(attribute, kSetInt); rc != OK) return rc;
    switch (attribute) {
        // Flags store only whether the value is non-zero: SetAttr(kSetting1, 5) stores true.
        case kSetting1: setting1_ = value != 0; return OK;
        case kIoSize:
            // A size of 0 could move no data: refused like a negative one.
            if (value <= 0) return AttrFail(BADATTRVALUE, kSetInt, attribute);
            ioSize_ = value;
            return OK;
        case kSetting5: setting5_ = value; return OK;
        case kRaiseEnd: raiseEnd_ = value != 0; return OK;
        case kSetting8: setting8_ = value != 0; return OK;
        case kTimeout:
            // A timeout of 0 is accepted; only a negative one is refused.
            if (value < 0) return AttrFail(BADATTRVALUE, kSetInt, attribute);
            setting9_ = value;
            return OK;
        default: return OK;
    }
}

int JexTransport::SetAttr(int attribute, const char* value) {
    if (endpoint_) return endpoint_->SetAttr(attribute, value);
    if (const int rc = SetCheck(attribute, kSetText); rc != OK) return rc;
    // Every attribute that can be set is an integer, given here as its digits.
    return SetAttr(attribute, static_cast<int>(jex_net::ParseNumber(value)));
}

JexNetStats* JexTransport::Stats(int level) {
    if (!endpoint_) {
        // The placeholder statistics are made once, on the first call without an endpoint, and
        // returned each time after.
        if (!unknownStats_)
            unknownStats_ = std::make_unique<JexNetStats>("Unknown Transport", this,
                                                          &JexNetStats::DisplaySwitch);
        Fail(UNKNOWN, JexExcArgs("JexTransport::Stats"));
        return unknownStats_.get();
    }
    // Level 1 or below, or an endpoint with nothing beneath it, gives the endpoint's own
    // statistics. Level 3 asks the endpoint for Stats(2).
    if (level <= 1 || !endpoint_->endpoint_) return &endpoint_->Statistics();
    return endpoint_->Stats(level - 1);
}

JexTransportListener::JexTransportListener(const JexNetAddr& address) {
    // Nobody can have registered a handler yet: failures here are recorded
    // on the listener (callers test Listening() and the code), never raised.
    const int savedSuppress = Suppress();
    // Suppression is set on the listener and then on its endpoint, and restored before returning,
    // so failures while constructing stay recorded without being raised.
    SetSuppress(1);
    type_ = address.GetType();
    if (new_net_io(type_)) {
        endpoint_->SetSuppress(1);
        CopySettingsTo(*endpoint_);
        if (endpoint_->CreateListener(address) != 0) {
            // The endpoint's failure is copied to the listener and the endpoint dropped, so a
            // later Accept fails with UNSUPPORTED.
            ExcSet(endpoint_->Code(), endpoint_->Args(), endpoint_->Cause());
            endpoint_.reset();
        } else {
            // The address is formatted only after the listener was created.
            address.Format(called_);
        }
    }
    SetSuppress(savedSuppress);
}

JexTransportListener::~JexTransportListener() = default;

int JexTransportListener::Accept(JexTransport& t) {
    if (!endpoint_) {
        // A listener that failed to create holds no endpoint. The failure is raised on the
        // accepting transport, not on the listener.
        return t.Fail(UNSUPPORTED, JexExcArgs("JexTransportListener::Accept"));
    }
    // The accepted connection gets an endpoint of the listener's type, with its relay and settings
    // in place before Accept fills it.
    if (!t.new_net_io(type_)) return UNSUPPORTED;
    t.AttachEndpoint();
    CopySettingsTo(*endpoint_);
    // The listening endpoint's old error is cleared, so a code other than OK below can only come
    // from this Accept.
    endpoint_->ExcSet(OK);
    const int result = endpoint_->Accept(*t.endpoint_);
    if (result != 0 && endpoint_->Code() != OK) {
        // The listening endpoint's failure: recorded here, raised on the
        // accepting transport so that its owner's handlers see it.
        ExcSet(endpoint_->Code(), endpoint_->Args(), endpoint_->Cause());
        t.Fail(endpoint_->Code(), endpoint_->Args(), endpoint_->Cause());
    }
    return result;
}
