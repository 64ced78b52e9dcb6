// Session wire messages: CRC, tracing, sending and receiving, signatures, notices, and
// the set-up of the signing methods, compression and encryption.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "jexlink/core/JexTime.h"
#include "jexlink/core/JexUtilities.h"
#include "jexlink/session/JexCrypto.h"
#include "jexlink/session/JexSession.h"
#include "jexlink/session/JexSessionItems.h"
#include "jexlink/transport/gateway/JexGateway.h"
#include "jexlink/transport/lzw/JexCompressionBase.h"
#include "jexlink/transport/lzw/JexLzw.h"

using jex_session::forcedCorrupt;
using jex_session::Present;
using jex_session::SetByte;
using jex_session::SetItem;
using jex_session::testFlags;
using jex_session::trace_flags;

namespace {

// The reflected CRC-32 table of the message CRC, and the CRC-16 table that
// the module keeps beside it.
const JexCrcTable& Crc32Table() {
    // Built on the first call and kept for the life of the process, so every msg_crc call shares
    // one table.
    static const JexCrcTable table(JexCrc::kCrc32Polynomial);
    return table;
}
[[maybe_unused]] const JexCrcTable kCrc16Table(JexCrc::kCrc16Polynomial);

constexpr const char* kAuthRejText = "Monkey dust found whilst authenticating you";
constexpr const char* kFailText = "Monkey dust found in YOUR options";

}  // namespace

// Computes the CRC of a message as it stands, with its own data item in the data slot. Received
// checks incoming messages in this form, so a sender must cover the same bytes.
uint32_t JexSession::msg_crc(const JexNetMsg& msg) { return msg_crc(msg, msg[kItemData]); }

// Starts at 0xFFFFFFFF and feeds the item bytes in rising slot order. It leaves out the CRC slot,
// so the stored CRC never covers itself, and it puts data in place of whatever the data slot
// holds. Absent or empty items add nothing, so an empty data buffer and a missing one give the
// same CRC. Both send paths depend on this: one copies data into the slot, the other frees the
// slot, and both yield the same value.
uint32_t JexSession::msg_crc(const JexNetMsg& msg, const JexBuffer& data) {
    JexCrc crc(Crc32Table(), 0xFFFFFFFFu);
    const auto add = [&crc](const JexBuffer& item) {
        if (Present(item) && item.Length() > 0) crc.Update(item.Data(), item.Length());
    };
    // The present items in slot order, data standing in the data item's slot.
    bool dataAdded = false;
    // NextItem visits only present slots. Data is fed just before the first present slot above
    // kItemData. Example: with slots 2, kItemData and kItemData+3 present, the order is 2, data,
    // kItemData+3. If no present slot lies above kItemData, data is added after the loop.
    for (int i = msg.NextItem(-1); i < JexNetMsg::kItems; i = msg.NextItem(i)) {
        if (i > kItemData && !dataAdded) {
            add(data);
            dataAdded = true;
        }
        // The data slot is skipped even when present, because data already stands in for it.
        if (i != kItemData && i != kItemCrc) add(msg[i]);
    }
    if (!dataAdded) add(data);
    return crc.Value();
}

void JexSession::trace_msg(std::ostream& out, const JexNetMsg& msg, const char* verb) {
    // Data messages are traced under kTraceData and all other types under kTraceHandshake, so the
    // two can be turned on separately.
    const int flag = msg.Type() == kData ? kTraceData : kTraceHandshake;
    if (trace_flags & flag) TraceLine(out, msg, verb);
}

void JexSession::TraceLine(std::ostream& out, const JexNetMsg& msg, const char* verb) {
    const int flags = trace_flags;
    // snprintf cuts the header line to fit the 512 bytes, terminator included.
    char line[512];
    std::snprintf(line, sizeof line, "\n%s: %s, %s %s\n", operation_, state_name(state_).Text(),
                  verb, msg_name(msg.Type()));
    out << line;
    // The full item dump is written only when kTraceDump is also set.
    if (flags & kTraceDump) msg.Dump(out);
    out.flush();
}

int JexSession::send_msg(JexNetMsg& msg, bool more) {
    // The send is bounded by HandshakeDeadline, which does not count the time spent in the
    // session's own work.
    return SendBy(msg, HandshakeDeadline(), more);
}

int JexSession::SendBy(JexNetMsg& msg, JexGateway::Deadline deadline, bool more) {
    // The CRC is set before tracing and encoding, so the dump and the wire both show it. With CRC
    // off the item is freed, so no value left in msg from an earlier send goes out.
    if (crc_) {
        msg[kItemCrc].SetLong(static_cast<int32_t>(msg_crc(msg)));
    } else {
        msg[kItemCrc].Free();
    }
    trace_msg(std::cerr, msg, "Sending");
    JexBuffer bytes;
    if (msg.Encode(bytes) != JexNetMsg::kEncoded)
        return Fail(FAILURE, JexExcArgs(operation_));  // an item too large to frame
    const JexBuffer* pieces[1] = {&bytes};
    if (gateway_->PutMsg(pieces, 1, deadline, more) != 0) return GATEWAYERR;
    return OK;
}

// Sends msg with data in its data slot without copying data into the message. The frame is encoded
// as a head and a tail around data, and the gateway writes the three pieces in order. The CRC is
// computed as if data sat in the slot, so the receiver's check over the whole message agrees.
int JexSession::send_msg(JexNetMsg& msg, const JexBuffer& data, bool more) {
    const int traced = msg.Type() == kData ? kTraceData : kTraceHandshake;
    // On this path the copy stays in msg's data item afterwards; PutMsg frees it.
    if (trace_flags & traced) {
        // A traced message shows its data: it is sent the ordinary way.
        SetItem(msg[kItemData], data);
        return send_msg(msg);
    }
    // Any earlier contents of the data item are dropped; data itself travels as the middle piece.
    msg[kItemData].Free();
    if (crc_) {
        msg[kItemCrc].SetLong(static_cast<int32_t>(msg_crc(msg, data)));
    } else {
        msg[kItemCrc].Free();
    }
    // The head and tail keep their storage for the next message.
    JexBuffer& head = dataHead_;
    JexBuffer& tail = dataTail_;
    if (msg.EncodeAround(kItemData, data, head, tail) != JexNetMsg::kEncoded)
        return Fail(FAILURE, JexExcArgs(operation_));  // an item too large to frame
    const JexBuffer* pieces[3] = {&head, &data, &tail};
    if (gateway_->PutMsg(pieces, 3, HandshakeDeadline(), more) != 0) return GATEWAYERR;
    return OK;
}

int JexSession::recv_msg(JexNetMsg& msg) { return RecvWait(msg, 0); }

// wait is passed to the gateway unchanged; recv_msg passes 0.
int JexSession::RecvWait(JexNetMsg& msg, int wait) {
    // The data item keeps the storage the gateway read it into.
    return Received(msg, gateway_->GetMsg(msg, wait));
}

JexGateway::Deadline JexSession::HandshakeDeadline() const {
    // When both values are set, the deadline moves later by the time since ownWorkFrom_. Example:
    // a deadline T with own work begun 3 s ago gives T + 3 s. If either is kNoDeadline, the stored
    // deadline is returned unchanged.
    if (handshakeDeadline_ == JexGateway::kNoDeadline || ownWorkFrom_ == JexGateway::kNoDeadline)
        return handshakeDeadline_;
    return handshakeDeadline_ + (std::chrono::steady_clock::now() - ownWorkFrom_);
}

JexGateway::Deadline JexSession::NoticeDeadline() const {
    const JexGateway::Deadline deadline = HandshakeDeadline();
    // Only a listening session gets the grace, and a deadline already later than now plus
    // kNoticeGrace is kept.
    if (!listening_ || deadline == JexGateway::kNoDeadline) return deadline;
    // A caller refused just at the bound (its last record read just before
    // it) would otherwise be reset with nothing written.
    return std::max(deadline, std::chrono::steady_clock::now() + kNoticeGrace);
}

JexGateway::Deadline JexSession::DeadlineAfter(int seconds) {
    // Zero or negative seconds mean no bound. Example: 30 gives now plus 30 s on the steady clock,
    // which wall-clock changes do not move.
    if (seconds <= 0) return JexGateway::kNoDeadline;
    return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

int JexSession::RecvBy(JexNetMsg& msg, JexGateway::Deadline deadline) {
    return Received(msg, gateway_->GetMsg(msg, deadline));
}

// Every receive path passes through here, so the tracing, the CRC check and the test corruption
// apply to all of them.
int JexSession::Received(JexNetMsg& msg, int rc) {
    // The gateway shut down under the read: it is disconnected quietly and the read counts as a
    // protocol failure.
    if (rc == JexGateway::SHUTDOWN) {
        DropGateway();
        return Fail(PROTOCOL, JexExcArgs(operation_));
    }
    if (rc == JexGateway::TIMEOUT) {
        // A timeout is recorded only when it is not already the recorded code, so repeated waits
        // keep the first record. TIMEOUT is returned either way.
        if (Code() != TIMEOUT) Fail(TIMEOUT, JexExcArgs(operation_), &*gateway_);
        return TIMEOUT;
    }
    if (rc != 0) return GATEWAYERR;
    // A message that failed to decode is rejected before tracing and before the CRC check.
    if (msg.Corrupt()) return Fail(CORRUPTMSG, JexExcArgs(operation_));
    trace_msg(std::cerr, msg, "Received");
    const JexBuffer& crc = msg[kItemCrc];
    // The CRC is stored through SetLong as a signed value, hence the cast back before comparing. A
    // message with no CRC item, or a session with CRC off, is not checked.
    if (crc_ && Present(crc) && static_cast<uint32_t>(crc.GetLong()) != msg_crc(msg))
        return Fail(CRCFAIL, JexExcArgs(operation_));
    if (testFlags & kTestCorrupt) {
        // forcedCorrupt counts down on each received message while kTestCorrupt is set. Once its
        // value before the decrement is zero or less, the type is zeroed. Example: starting at 2,
        // two messages pass and the third and later ones are changed.
        if (forcedCorrupt.fetch_sub(1) <= 0) {
            std::fputs("\n*** WARNING *** Changing JexSession message type to zero\n\n", stderr);
            std::fflush(stderr);
            msg.Type(0);
        }
    }
    return OK;
}

// Chains the methods in crypto_. The scratch item starts at 0 and then holds the previous
// signature, so each method signs the message together with the signature before it. The
// signatures are gathered by index into block, which is then encoded into the signature item. A
// failing Sign still has its output stored before the loop stops. The returned method is the last
// one tried, and its code tells the caller how signing ended.
JexCrypto* JexSession::sign_msg(JexNetMsg& msg) {
    if (crypto_.empty()) return nullptr;
    JexNetMsg block;
    msg[kItemScratch].SetLong(0);
    JexCrypto* last = nullptr;
    for (int i = 0; i < CryptoCount(); ++i) {
        last = crypto_[static_cast<size_t>(i)].get();
        JexBuffer signature;
        const int rc = last->Sign(msg, signature);
        SetItem(block[i], signature);
        if (rc != 0) break;
        SetItem(msg[kItemScratch], signature);
    }
    JexBuffer encoded;
    // If block does not encode, no signature item is set.
    if (block.Encode(encoded) == JexNetMsg::kEncoded) SetItem(msg[kItemSignature], encoded);
    msg[kItemScratch].Free();
    return last;
}

// Follows the chain the way sign_msg built it, so each Check sees the message exactly as its Sign
// did. Without a signature item, block stays empty and each method gets an absent item. The loop
// stops at the first failing Check and returns that method; otherwise it returns the last.
JexCrypto* JexSession::check_msg(JexNetMsg& msg) {
    if (crypto_.empty()) return nullptr;
    msg[kItemScratch].SetLong(0);
    JexNetMsg block;
    if (Present(msg[kItemSignature])) {
        block.Decode(msg[kItemSignature]);
        if (block.Corrupt()) {
            // A signature block that does not decode authenticates nobody.
            msg[kItemScratch].Free();
            // The failure is recorded on the first method, which is returned so the caller reads
            // AUTHFAIL from it.
            crypto_[0]->ExcSet(JexCrypto::AUTHFAIL, JexExcArgs(operation_));
            return crypto_[0].get();
        }
    }
    JexCrypto* last = nullptr;
    for (int i = 0; i < CryptoCount(); ++i) {
        last = crypto_[static_cast<size_t>(i)].get();
        if (last->Check(msg, block[i]) != 0) break;
        SetItem(msg[kItemScratch], block[i]);
    }
    msg[kItemScratch].Free();
    return last;
}

void JexSession::make_key_block(JexBuffer& block) {
    block.Free();
    block.SetLength(kKeyBlockSize);
    std::memset(block.Data(), 0, kKeyBlockSize);
}

int JexSession::check_key_block(const JexBuffer& block) {
    // Accepts only a block of exactly kKeyBlockSize bytes whose last byte is zero. Otherwise the
    // mismatch is recorded and a failure notice goes to the peer before EKEYMISMATCH is returned.
    if (block.Length() == kKeyBlockSize && block.Data()[kKeyBlockSize - 1] == 0) return OK;
    ExcSet(EKEYMISMATCH, JexExcArgs(operation_));
    send_fail();
    return EKEYMISMATCH;
}

int JexSession::send_authrej() {
    JexNetMsg msg(kCrAuthRej);
    SetItem(msg[kItemData], kAuthRejText);
    SetItem(msg[kItemDate], JexFormatTime());
    return SendNotice(msg);
}

int JexSession::SendNotice(JexNetMsg& msg) {
    // Telling the peer of a failure must not replace the failure itself.
    const bool quiet = quietGateway_;
    // The earlier value is restored rather than cleared, so a notice sent while the gateway is
    // already quiet leaves it quiet.
    quietGateway_ = true;
    const int rc = SendBy(msg, NoticeDeadline());
    quietGateway_ = quiet;
    return rc;
}

int JexSession::send_fail() {
    JexNetMsg msg(kCrFail);
    SetItem(msg[kItemData], kFailText);
    SetItem(msg[kItemDate], JexFormatTime());
    LoadException(msg);
    SetItem(msg[kItemVersion], LocalVersionText());
    return SendNotice(msg);
}

int JexSession::send_dataack(const JexNetMsg& datasyn) {
    JexNetMsg msg(kDataAck);
    // The reply echoes the sequence item of the synchronous message, which PutMsg compares with
    // its own counter.
    SetItem(msg[kItemSequence], datasyn[kItemSequence]);
    return send_msg(msg);
}

void JexSession::BuildCrstart(JexNetMsg& msg, const JexString& date, const JexBuffer& challenge) {
    // The message is cleared first so that no item from an earlier use of msg remains.
    msg.Clear();
    msg.Type(kCrStart);
    SetItem(msg[kItemApplication], application_);
    SetByte(msg[kItemAsymmetric], asymmetric_ ? 1 : 0);
    SetItem(msg[kItemAuthMethod], jex_code_text(kAuthenticationNames, authentication_));
    SetItem(msg[kItemCompression], jex_code_text(kCompressionNames, compression_));
    SetItem(msg[kItemDate], date);
    SetItem(msg[kItemDstAcid], dstAcids_);
    SetItem(msg[kItemDstNode], dstNodes_);
    SetItem(msg[kItemEncryption], jex_code_text(kEncryptionNames, encryption_));
    SetItem(msg[kItemLanguage], language_);
    // The node-auth item is present only when node authentication is on; when it is off the item
    // is left absent rather than set to 0.
    if (nodeAuth_) msg[kItemNodeAuth].SetLong(1);
    SetByte(msg[kItemPriority], priority_);
    SetItem(msg[kItemSrcAcid], srcAcids_);
    SetItem(msg[kItemSrcNode], srcNodes_);
    SetItem(msg[kItemSrcUser], srcUser_);
    SetItem(msg[kItemVersion], clientVersion_);
    // The data slot carries a fresh all-zero key block, which passes check_key_block on size and
    // final byte.
    make_key_block(msg[kItemData]);
    SetItem(msg[kItemChallenge], challenge);
}

// ---------------------------------------------------------------------------
// Set-up of the signing methods, compression and encryption.

int JexSession::crypto_status(int cryptoCode) {
    // Maps a crypto code to one of three results: 0 gives OK, AUTHFAIL or FAILURE gives AUTHFAIL,
    // and any other code gives CRYPTOKEYERR.
    if (cryptoCode == 0) return OK;
    if (cryptoCode == JexCrypto::AUTHFAIL || cryptoCode == JexCrypto::FAILURE) return AUTHFAIL;
    return CRYPTOKEYERR;
}

// Builds one method per pair of local and remote names, looping over local names on the outside.
// Example: 2 local and 3 remote names give 6 methods, (l0,r0), (l0,r1), (l0,r2), (l1,r0) and so
// on. The loops stop at the first method whose attributes or Init fail. That method stays in
// crypto_, and its code decides the result.
int JexSession::setup_auth(JexFieldedString& localNames, JexFieldedString& remoteNames) {
    DeleteCrypto();
    const int total = localNames.Count() * remoteNames.Count();
    if (total == 0) {
        // Nobody to sign for or to check: nothing can be authenticated.
        ExcSet(AUTHFAIL, JexExcArgs(operation_));
        return AUTHFAIL;
    }
    JexCrypto* last = nullptr;
    int rc = 0;
    for (int i = 0; i < localNames.Count() && rc == 0; ++i) {
        for (int j = 0; j < remoteNames.Count() && rc == 0; ++j) {
            const JexString local = localNames.Field(i);
            const JexString remote = remoteNames.Field(j);
            std::unique_ptr<JexCrypto> method;
            switch (authentication_) {
                case NOAUTH: method = std::make_unique<JexNullCrypto>(local, remote, 1); break;
                case MD5: method = std::make_unique<JexMd5Crypto>(local, remote, 1); break;
                case PASSWORD:
                    method = std::make_unique<JexPasswordCrypto>(local, remote, 1);
                    break;
                default:
                    // An unsupported choice returns before anything is added for this pair; the
                    // methods from earlier pairs stay in crypto_.
                    ExcSet(UNSUPPORTED,
                           JexExcArgs("JexSession::setup_auth", "authentication",
                                      jex_code_text(kAuthenticationNames, authentication_)));
                    return UNSUPPORTED;
            }
            last = method.get();
            crypto_.push_back(std::move(method));
            rc = last->SetAttr(JexCrypto::K2_SRC_ACID, cryptoSrcAcid_);
            if (rc == 0) rc = last->SetAttr(JexCrypto::K2_SRC_NODE, cryptoSrcNode_);
            if (rc == 0 && cryptoPath_.Text()[0] != 0)
                rc = last->SetAttr(JexCrypto::PATH, cryptoPath_);
            if (rc == 0) rc = last->Init();
            if (rc == 0) {
                // Masked items are left out of signing. sign_msg writes the signature item after
                // every Sign, and SendBy sets the CRC at send time.
                last->MaskItem(kItemSignature);
                last->MaskItem(kItemCrc);
            }
        }
    }
    // last is never null here: total is non-zero, so the loops ran at least once, and the only
    // exit without a method is the unsupported return.
    const int status = crypto_status(last->Code());
    if (status != 0) ExcSet(status, JexExcArgs(operation_), last);
    return status;
}

// Every code except LZW gets the plain coder and sets plain, which makes PutMsg and GetMsg bypass
// the coder. Only NOCOMP and LZW are accepted. Any other code keeps a plain coder, records
// UNSUPPORTED and sets current to NOCOMP. Example: LZW gives the Lzw coder, plain false and
// current LZW.
template <class Plain, class Lzw, class Base>
int JexSession::SetUpCoder(int code, const char* operation, std::unique_ptr<Base>& coder,
                           bool& plain, int& current) {
    coder.reset();
    plain = code != LZW;
    if (plain)
        coder = std::make_unique<Plain>();
    else
        coder = std::make_unique<Lzw>();
    coder->SetSuppress(1);
    if (code == NOCOMP || code == LZW) {
        current = code;
        return OK;
    }
    ExcSet(UNSUPPORTED,
           JexExcArgs(operation, "compression", jex_code_text(kCompressionNames, code)));
    current = NOCOMP;
    return UNSUPPORTED;
}

int JexSession::setup_compress(int code) {
    // The outgoing choice is stored in compression_; setup_expand stores the incoming one in
    // currentCompression_.
    return SetUpCoder<JexCompressor, JexLzwCompressor>(code, "JexSession::setup_compress",
                                                       compressor_, plainCompressor_, compression_);
}

int JexSession::setup_expand(int code) {
    return SetUpCoder<JexExpander, JexLzw>(code, "JexSession::setup_expand", expander_,
                                           plainExpander_, currentCompression_);
}

int JexSession::setup_encrypt(const JexString&, const JexString&) {
    // Only NOENCRYPT is accepted; any other choice records UNSUPPORTED under its name.
    if (encryption_ == NOENCRYPT) return OK;
    ExcSet(UNSUPPORTED, JexExcArgs("JexSession::setup_encrypt", "encryption",
                                   jex_code_text(kEncryptionNames, encryption_)));
    return UNSUPPORTED;
}
