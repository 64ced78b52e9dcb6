// The "Jex_Sra" conversation: message types, items, and the builders and readers of its messages.
#include "jexlink/sra/JexSraProtocol.h"

#include <cstdio>
#include <cstring>

#include "jexlink/core/JexThread.h"

namespace {

// The value is written as decimal text; for example, 2 becomes "2" and -1 becomes "-1". The 16
// bytes hold any 32-bit int with its sign and NUL, which is at most 12 bytes.
void SetDecimal(JexBuffer& item, int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    item = JexBuffer(text);
}

void SetInteger(JexBuffer& item, int32_t value) { item.SetLong(value); }

}  // namespace

bool JexSraSetText(JexNetMsg& msg, int index, const JexString& text) {
    return msg.SetText(index, text.Text());
}

// An item without data reads as an empty text and never as null. Otherwise its bytes are copied by
// length, and the text compares case-sensitively.
JexString JexSraText(const JexBuffer& item) {
    if (!item.Data()) return JexString("", 1);
    JexString text = JexString::FromBytes(item.Data(), item.Length());
    text.SetCaseSensitive(1);
    return text;
}

// Clear drops the items of an earlier build. The common items come first, then those of the kind.
// For a list fetch a date travels only when its first character is not NUL, so an unset date
// leaves its item without data.
void JexSraBuildConnect(const JexSraConnectItems& items, JexNetMsg& msg) {
    msg.Clear();
    msg.Type(kSraConnect);
    SetDecimal(msg[kSraItemKind], items.kind);
    SetInteger(msg[kSraItemVersion], kSraVersion);
    JexSraSetText(msg, kSraItemSubject, items.subject);
    SetInteger(msg[kSraItemNumeric], items.numeric);
    JexSraSetText(msg, kSraItemContact, items.contact);
    switch (items.kind) {
        case kSraKindNew: JexSraSetText(msg, kSraItemAccessNumber, items.accessNumber); break;
        case kSraKindAugment:
        case kSraKindReview: JexSraSetText(msg, kSraItemRequestNumber, items.requestNumber); break;
        case kSraKindListFetch:
            SetDecimal(msg[kSraItemListType], items.listType);
            if (*items.before.Text()) JexSraSetText(msg, kSraItemBefore, items.before);
            if (*items.since.Text()) JexSraSetText(msg, kSraItemSince, items.since);
            break;
        default: break;
    }
}

bool JexSraBuildHeader(int item, const JexString& text, JexNetMsg& msg) {
    msg.Clear();
    msg.Type(kSraData);
    return JexSraSetText(msg, item, text);
}

bool JexSraBuildLine(const JexString& line, JexNetMsg& msg) {
    return JexSraBuildHeader(kSraItemLine, line, msg);
}

void JexSraBuildEnd(JexNetMsg& msg) {
    msg.Clear();
    msg.Type(kSraEnd);
}

// The limit is stored through the signed 32-bit setter; JexSraSizeLimit reads it back through
// GetLong.
void JexSraBuildAccept(uint32_t limit, JexNetMsg& msg) {
    msg.Clear();
    msg.Type(kSraAccept);
    SetInteger(msg[kSraItemSizeLimit], static_cast<int32_t>(limit));
}

void JexSraBuildSuccess(const JexString& number, JexNetMsg& msg) {
    msg.Clear();
    msg.Type(kSraSuccess);
    JexSraSetText(msg, kSraItemLine, number);
}

uint32_t JexSraSizeLimit(const JexNetMsg& accept) {
    return static_cast<uint32_t>(accept[kSraItemSizeLimit].GetLong());
}

// A limit of zero means there is no limit. With a limit of 100, a length of 100 passes and 101 is
// over.
bool JexSraOverLimit(int64_t length, uint32_t limit) { return limit != 0 && length > limit; }

bool JexSraSplitLines(const JexString& text, JexFieldedString& lines) {
    lines.SetSeparator('\n');
    // A line that found no memory reads as empty: the lines then join to
    // less than the text.
    return lines.Parse(text.Text()) == lines.TextLength();
}

// Corruption is checked before the type, so a corrupt message is never judged by its type. Every
// type other than success or failure, accept and end included, counts as a protocol error.
JexSraReply JexSraClassifyReply(const JexNetMsg& reply) {
    if (reply.Corrupt()) return JexSraReply::kUndecodable;
    switch (reply.Type()) {
        case kSraSuccess: return JexSraReply::kSuccess;
        case kSraFailure: return JexSraReply::kFailure;
        default: return JexSraReply::kProtocolError;
    }
}
