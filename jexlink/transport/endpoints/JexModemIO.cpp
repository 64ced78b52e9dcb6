// The modem byte-stream endpoint over the modem client.
#include "jexlink/transport/endpoints/JexModemIO.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "jexlink/core/JexSeams.h"
#include "jexlink/core/JexTrace.h"

namespace {

constexpr const char* kFile = "JexModemIO";

// Writes a 32-bit word in native byte order at the start of a buffer; GetWord reads it back the
// same way, so the two must stay paired.
void PutWord(char* buffer, int32_t word) { std::memcpy(buffer, &word, sizeof word); }

int32_t GetWord(const char* buffer) {
    int32_t word = 0;
    std::memcpy(&word, buffer, sizeof word);
    return word;
}

}  // namespace

// Yields null when no factory is installed in the seams; a factory's result is returned as built,
// even if its code is nonzero.
std::unique_ptr<JexModemClient> JexModemClient::Create() {
    const JexSeams::ModemClientFactory factory = JexSeams::ModemClient();
    return factory ? factory() : nullptr;
}

// When no client is built, or the client's code is nonzero, the constructor returns before usable_
// is set, so each later call that checks usable_ fails through Unusable.
JexModemIO::JexModemIO() {
    JexTrace trace(kFile, "JexModemIO()", 98);
    client_ = JexModemClient::Create();
    if (!client_ || client_->Code() != 0) {
        // Recorded only: nobody can have registered a handler yet. The first
        // Connect or Listen raises it.
        ExcSet(CONNECTERR,
               JexExcArgs("construction of JexModemAPI object", "modem transport object"),
               client_.get());
        return;
    }
    client_->SetSuppress(1);
    usable_ = true;
    type_ = 'M';
    // The called and calling buffers hold no address text, only the attribute number that
    // strsockaddr later passes to GetAttr to fetch the text from the client.
    PutWord(calledBuffer_, JexModemClient::kCalledAddress);
    PutWord(callingBuffer_, JexModemClient::kCallingAddress);
}

JexModemIO::~JexModemIO() {
    JexTrace trace(kFile, "~JexModemIO()", 122);
    // The client is disconnected while client_ still holds it, and only then released.
    Disconnect();
    client_.reset();
}

int JexModemIO::PendingBytes() const {
    int n = 0;
    // Sums the lengths of the message remainders that a previous read left unread.
    for (const auto& b : pending_) n += b->Length();
    return n;
}

int JexModemIO::Unusable() {
    return Fail(CONNECTERR, "construction of JexModemAPI object", "modem transport object",
                client_.get());
}

int JexModemIO::FailClient(int code, const char* location, const char* text) {
    return Fail(code, location, text, client_.get());
}

int JexModemIO::Accept(JexNetIO&) {
    JexTrace trace(kFile, "Accept()", 139);
    return Fail(UNSUPPORTED, "JexModemIO::Accept");
}

int JexModemIO::Connect(const JexNetAddr& address) {
    JexTrace trace(kFile, "Connect()", 156);
    if (!usable_) return Unusable();
    JexString text;
    address.Format(text);
    // The connect parameter is set to 128 before every dial; if setting it fails, Connect is not
    // tried and the same CONNECTERR is reported with the address text.
    client_->SetAttr(JexModemClient::kConnectParameter, 128);
    if (client_->Code() == 0) {
        client_->Connect(text.Text(), 0);
        if (client_->Code() == 0) return 0;
    }
    FailClient(CONNECTERR, "JexModemIO::Connect()", text.Text());
    return CONNECTERR;
}

int JexModemIO::CreateListener(const JexNetAddr&) {
    JexTrace trace(kFile, "CreateListener()", 201);
    return Fail(UNSUPPORTED, "JexModemIO::CreateListener");
}

int JexModemIO::Disconnect() {
    JexTrace trace(kFile, "Disconnect()", 216);
    const std::lock_guard<std::mutex> hold(readLock_);
    // A bounded reader owns the client until it returns, so another thread only raises givenUp_;
    // the reader clears boundedRead_ and then calls Disconnect itself, which reaches
    // DisconnectClient.
    if (boundedRead_) {
        // Another thread gives up on a read that ends by its deadline: the
        // reading thread disconnects the client then.
        givenUp_ = true;
        return 0;
    }
    return DisconnectClient();
}

int JexModemIO::DisconnectClient() {
    // A client already in error is not asked to disconnect.
    if (!ClientOk()) return 0;
    client_->Disconnect();
    if (client_->Code() != 0) return FailClient(MODEMERR, "JexModemIO::Disconnect");
    return 0;
}

int JexModemIO::GetData(JexBuffer&, const int) {
    JexTrace trace(kFile, "GetData(b,i)", 231);
    return Fail(UNSUPPORTED, "JexModemIO::GetData");
}

int JexModemIO::GetData(char* p, int n, int& got, int wait) {
    JexTrace trace(kFile, "GetData(cp,i,i,i)", 254);
    got = 0;
    if (!usable_) return Unusable();
    ReadDeadline end = readDeadline_;
    // With wait 1 the read ends at whichever is sooner: readDeadline_ or now plus setting9_
    // seconds, with a negative setting counted as 0. For example, a deadline 30 s away and
    // setting9_ 5 give 5 s.
    if (wait == 1)
        end = std::min(
            end, std::chrono::steady_clock::now() + std::chrono::seconds(std::max(setting9_, 0)));
    // A read with no deadline never sets boundedRead_, so a Disconnect during it goes straight to
    // the client.
    if (end == kNoReadDeadline) return ReadUntil(p, n, got, end);
    {
        const std::lock_guard<std::mutex> hold(readLock_);
        boundedRead_ = true;
    }
    const int rc = ReadUntil(p, n, got, end);
    bool givenUp = false;
    {
        const std::lock_guard<std::mutex> hold(readLock_);
        boundedRead_ = false;
        givenUp = std::exchange(givenUp_, false);
    }
    if (givenUp) Disconnect();
    return rc;
}

int JexModemIO::ReadUntil(char* p, int n, int& got, ReadDeadline end) {
    bool asked = false;
    while (got < n) {
        std::unique_ptr<JexBuffer> b;
        // Unread tails in pending_ are used before any new message is asked for.
        if (pending_.empty()) {
            b = std::make_unique<JexBuffer>();
            if (end == kNoReadDeadline) {
                client_->GetMsg(*b, 0, 0);
            } else {
                // Each message is waited for as long as the read has left,
                // in whole seconds rounded up: one deadline for the read,
                // however many messages come before it.
                const auto left = end - std::chrono::steady_clock::now();
                // The first GetMsg is always made, even when the deadline has passed (it then
                // waits 0 s); only later messages end the read with TIMEOUT.
                if (asked && left <= std::chrono::steady_clock::duration::zero())
                    return Fail(TIMEOUT, "JexModemIO::GetData");
                // For example, 2.3 s left becomes a wait of 3 s; the result is clamped into int
                // range.
                const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
                client_->GetMsg(*b, 1, static_cast<int>(std::clamp<int64_t>(seconds, 0, INT_MAX)));
                asked = true;
            }
            const int code = client_->Code();
            // A terminated or aborted link ends the read as END rather than MODEMERR.
            if (code == JexModemClient::kTerminated || code == JexModemClient::kLinkAbort)
                return FailClient(END, "JexModemIO::GetData");
            if (code != 0) return FailClient(MODEMERR, "JexModemIO::GetData");
        } else {
            b = std::move(pending_.front());
            pending_.pop_front();
        }
        const int wanted = n - got;
        const int have = b->Length();
        // For example, with n 10, got 6 and a 7-byte message, 4 bytes are copied; the buffer keeps
        // its last 3 bytes and goes back to the front of pending_ so the next read starts there.
        if (have > wanted) {
            std::memcpy(p + got, b->Data(), static_cast<size_t>(wanted));
            got += wanted;
            b->Keep(wanted, have - wanted);
            pending_.push_front(std::move(b));
        } else {
            if (have > 0) std::memcpy(p + got, b->Data(), static_cast<size_t>(have));
            got += have;
        }
    }
    // One received message is counted per completed read, however many client messages it took.
    stats_.Increment(JexNetStats::kBytesReceived, static_cast<uint32_t>(got));
    stats_.Increment(JexNetStats::kMessagesReceived, 1);
    return 0;
}

int JexModemIO::Listen() {
    JexTrace trace(kFile, "Listen()", 352);
    if (!usable_) return Unusable();
    client_->Listen(nullptr);
    if (client_->Code() != 0) return FailClient(MODEMERR, "JexModemIO::Listen");
    // The addresses are only known after a call has been accepted, so they are fetched here
    // through the attribute numbers in the buffers.
    calling_ = strsockaddr(callingBuffer_);
    called_ = strsockaddr(calledBuffer_);
    stats_.caller = calling_;
    stats_.callee = called_;
    return 0;
}

int JexModemIO::PutData(const char* p, int n, int) {
    JexTrace trace(kFile, "PutData()", 387);
    if (!usable_) return Unusable();
    // The data is sent as messages of at most ioSize_ bytes, or 1 byte when ioSize_ is not
    // positive. For example, 1000 bytes with ioSize_ 400 go as 400, 400 and 200; a failure stops
    // the loop after the chunks already sent.
    const int size = ioSize_ > 0 ? ioSize_ : 1;
    for (int done = 0; done < n;) {
        const int chunk = std::min(n - done, size);
        JexBuffer message(p + done, chunk);
        client_->PutMsg(message, 0);
        if (client_->Code() != 0) return FailClient(MODEMERR, "JexModemIO::PutData");
        done += chunk;
    }
    stats_.Increment(JexNetStats::kBytesSent, static_cast<uint32_t>(n > 0 ? n : 0));
    stats_.Increment(JexNetStats::kMessagesSent, 1);
    return 0;
}

JexString JexModemIO::strsockaddr(const char* address) {
    JexTrace trace(kFile, "strsockaddr()", 423);
    if (!client_) return JexString("");
    JexString text("");
    // The buffer's first word is the attribute number. Without a client, or on a client error, the
    // text is empty.
    client_->GetAttr(GetWord(address), text);
    if (client_->Code() != 0) {
        FailClient(MODEMERR, "JexModemIO::strsockaddr");
        return JexString("");
    }
    return text;
}
