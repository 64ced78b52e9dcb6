// JexTp2Frame: one transport-class-2 frame (TPDU) and its conversion to and from bytes.
#include "jexlink/modem/JexTp2Frame.h"

#include <cstring>
#include <string>

#include "jexlink/core/JexAttribute.h"

// Builds the class's code-to-text table from the JEXTP2FRAME_TEXTS rows (OK, ATTRNOTINT,
// ATTRUNDEFINED, FAILURE). JEX_TEXT_CLASS is defined only while JEX_TEXT_TABLE expands.
#define JEX_TEXT_CLASS JexTp2Frame
const JexTextRow JexTp2Frame::kTextTable[] = JEX_TEXT_TABLE(JEXTP2FRAME_TEXTS);
#undef JEX_TEXT_CLASS

namespace {

// Location strings passed to Fail. Every encode failure and every decode failure is reported under
// one of these two labels.
constexpr const char* kEncodeLabel = "JexTp2Frame::operator JexBuffer";
constexpr const char* kDecodeLabel = "JexTp2Frame::operator=";
// The largest value of the one-byte LI and parameter length fields.
constexpr size_t kMaxByteLength = 255;

// Parameter codes of the variable part.
constexpr unsigned char kCallingTsap = 0xC1;
constexpr unsigned char kCalledTsap = 0xC2;
constexpr unsigned char kExtraParameter = 0x89;
constexpr unsigned char kTpduSize = 0xC0;
constexpr unsigned char kVersion = 0xC4;
constexpr unsigned char kAddOption = 0xC6;
constexpr unsigned char kPriority = 0x87;
constexpr unsigned char kExtReason = 0xE0;

// A frame takes at most this many parameters; the rest are ignored.
constexpr int kMaxParameters = 8;

// Appends only the low 8 bits of value. For example, 0x1234 gives 0x34, and kAbsent (-99) gives
// its low byte.
void PutByte(std::string& out, int value) { out += static_cast<char>(value & 0xFF); }

// Writes big-endian: the high byte first, then the low byte.
void PutShort(std::string& out, int value) {
    PutByte(out, value >> 8);
    PutByte(out, value);
}

// Shifts an unsigned copy, so a negative value splits into its two's-complement halves instead of
// sign-extending the high half.
void PutLong(std::string& out, int value) {
    const auto bits = static_cast<unsigned>(value);
    PutShort(out, static_cast<int>(bits >> 16));
    PutShort(out, static_cast<int>(bits & 0xFFFF));
}

// Reads big-endian without sign extension, so the result is always 0 to 65535.
int GetShort(const unsigned char* at) { return at[0] << 8 | at[1]; }

// Assembles the value in unsigned form so that a top byte of 0x80 or more never shifts into int's
// sign bit. The cast back gives the negative value.
int GetLong(const unsigned char* at) {
    const unsigned bits = static_cast<unsigned>(at[0]) << 24 | static_cast<unsigned>(at[1]) << 16 |
                          static_cast<unsigned>(at[2]) << 8 | at[3];
    return static_cast<int>(bits);
}

// Gives the dump an empty string when the buffer holds no data, so %s never receives null.
const char* TextOf(const JexBuffer& buffer) { return buffer.Data() ? buffer.Data() : ""; }

// Every attribute the frame keeps: the fixed part's integers (LI only
// read), the parameters' integers and the three texts. A failed access
// answers by its result alone: ATTRNOTINT for an integer access, kNotText
// for a text one, whatever the fault.
using K = JexAttrKind;
// Only LI's row carries true; the header marks LI as read only. Integer and text identifiers share
// one table, so JexAttrCheck can reject an access of the wrong kind.
constexpr JexAttrRow kAttributes[] = {
    {JexTp2Frame::LI, "LI", K::kInt, true},
    {JexTp2Frame::DST_REF, "DST_REF", K::kInt, false},
    {JexTp2Frame::SRC_REF, "SRC_REF", K::kInt, false},
    {JexTp2Frame::CLASS, "CLASS", K::kInt, false},
    {JexTp2Frame::OPTIONS, "OPTIONS", K::kInt, false},
    {JexTp2Frame::REASON, "REASON", K::kInt, false},
    {JexTp2Frame::TPDU_NR, "TPDU_NR", K::kInt, false},
    {JexTp2Frame::CAUSE, "CAUSE", K::kInt, false},
    {JexTp2Frame::PRIORITY, "PRIORITY", K::kInt, false},
    {JexTp2Frame::EXTRA_PARAMETER, "EXTRA_PARAMETER", K::kText, false},
    {JexTp2Frame::TPDU_SIZE, "TPDU_SIZE", K::kInt, false},
    {JexTp2Frame::CALLING_TSAP, "CALLING_TSAP", K::kText, false},
    {JexTp2Frame::CALLED_TSAP, "CALLED_TSAP", K::kText, false},
    {JexTp2Frame::VERSION, "VERSION", K::kInt, false},
    {JexTp2Frame::ADD_OPTION, "ADD_OPTION", K::kInt, false},
    {JexTp2Frame::EXT_REASON, "EXT_REASON", K::kInt, false},
};
// Results that JexAttrCheck returns instead of OK for integer accesses. kTextCodes below does the
// same for text accesses.
constexpr JexAttrCodes kIntCodes{JexTp2Frame::ATTRNOTINT, JexTp2Frame::ATTRNOTINT,
                                 JexTp2Frame::kNotText, JexTp2Frame::ATTRNOTINT};
constexpr JexAttrCodes kTextCodes{JexTp2Frame::kNotText, JexTp2Frame::ATTRNOTINT,
                                  JexTp2Frame::kNotText, JexTp2Frame::kNotText};
}  // namespace

// With suppress set, Fail records FAILURE in the status and does not raise it.
JexTp2Frame::JexTp2Frame() : JexException(kTextTable, "JexTp2Frame") { SetSuppress(1); }

JexTp2Frame::~JexTp2Frame() = default;

// Restores the same values as the member initialisers. The fixed-part fields go back to kAbsent,
// so GetAttr reports them undefined until a decode or SetAttr fills them.
void JexTp2Frame::Reset() {
    code_ = 0;
    userData_.Free();
    tpduSize_ = 7;
    version_ = 1;
    addOption_ = 1;
    priority_ = 0;
    extReason_ = 0;
    callingTsap_.Free();
    calledTsap_.Free();
    extraParameter_.Free();
    li_ = 0;
    dst_ref_ = src_ref_ = class_ = options_ = reason_ = tpduNr_ = erCause_ = kAbsent;
}

bool JexTp2Frame::Fail(const char* location, const char* why) {
    JexException::Fail(FAILURE, JexExcArgs(location, why));
    return false;
}

JexBuffer JexTp2Frame::Encode() {
    // Clears any earlier failure, so Code() afterwards reflects this encode alone.
    if (Code() != OK) ExcSet(OK);
    std::string header;
    // The code byte counts as part of the header, so LI covers it.
    PutByte(header, code_);
    switch (code_) {
        case kCR:
        case kCC:
            PutShort(header, dst_ref_);
            PutShort(header, src_ref_);
            // CLASS goes in the high nibble and OPTIONS in the low nibble; larger values lose
            // their upper bits.
            PutByte(header, (class_ & 0xF) << 4 | (options_ & 0xF));
            break;
        case kDR:
            PutShort(header, dst_ref_);
            PutShort(header, src_ref_);
            PutByte(header, reason_);
            break;
        case kDC:
            PutShort(header, dst_ref_);
            PutShort(header, src_ref_);
            break;
        case kDT:
        case kED:
            PutShort(header, dst_ref_);
            PutByte(header, tpduNr_);
            break;
        case kER:
            PutShort(header, dst_ref_);
            PutByte(header, erCause_);
            break;
        default:
            // No fixed part: the frame is LI 0 and the user data.
            header.clear();
            break;
    }
    // Only CR and CC carry texts and the byte parameters. An empty text is left out, so it decodes
    // back as empty.
    if (code_ == kCR || code_ == kCC) {
        const struct {
            unsigned char code;
            const JexBuffer& text;
        } texts[] = {{kCallingTsap, callingTsap_},
                     {kCalledTsap, calledTsap_},
                     {kExtraParameter, extraParameter_}};
        for (const auto& parameter : texts) {
            const int length = parameter.text.Length();
            if (length == 0) continue;
            // A longer text would need a length that one byte cannot hold.
            if (static_cast<size_t>(length) > kMaxByteLength) {
                Fail(kEncodeLabel, "parameter text longer than 255 bytes");
                return JexBuffer();
            }
            PutByte(header, parameter.code);
            PutByte(header, length);
            header.append(parameter.text.Data(), static_cast<size_t>(length));
        }
        const struct {
            unsigned char code;
            int value;
        } bytes[] = {{kTpduSize, tpduSize_}, {kVersion, version_}, {kAddOption, addOption_}};
        for (const auto& parameter : bytes) {
            // A parameter is dropped only when it equals kAbsent. After Reset these hold 7, 1, 1,
            // so they are written by default.
            if (parameter.value == kAbsent) continue;
            PutByte(header, parameter.code);
            PutByte(header, parameter.value);
        }
        // Priority defaults to 0, not kAbsent, so CR and CC carry it unless it is set to kAbsent.
        // For example, CR with no texts gives 6 fixed bytes, 3×2 byte parameters and 3 priority
        // bytes, so LI is 15.
        if (priority_ != kAbsent) {
            PutByte(header, kPriority);
            PutShort(header, priority_);
        }
    }
    // extReason_ defaults to 0, so a DR carries this 5-byte parameter unless it is set to kAbsent.
    if (code_ == kDR && extReason_ != kAbsent) {
        PutByte(header, kExtReason);
        PutLong(header, extReason_);
    }
    // LI is a single byte, so the header, including its code byte, cannot exceed 255.
    if (header.size() > kMaxByteLength) {
        Fail(kEncodeLabel, "header longer than 255 bytes");
        return JexBuffer();
    }
    // li_ is updated only on success. A failed encode leaves the previous value.
    li_ = static_cast<int>(header.size());
    // One LI byte, then the header, then the user data. With LI 15 and 10 data bytes the total is
    // 26.
    const int total = 1 + li_ + userData_.Length();
    JexBuffer wire;
    // Written whole below: not cleared first.
    if (!wire.SetLengthForOverwrite(total)) {
        Fail(kEncodeLabel, "no memory for the frame");
        return JexBuffer();
    }
    char* out = wire.Data();
    // The memcpy calls below fill bytes 1 to total-1, so every byte of the uncleared buffer is
    // written.
    out[0] = static_cast<char>(li_);
    std::memcpy(out + 1, header.data(), header.size());
    if (userData_.Length() > 0)
        std::memcpy(out + 1 + li_, userData_.Data(), static_cast<size_t>(userData_.Length()));
    return wire;
}

// Decode starts with Reset, which frees these buffers. A wire that is one of them would be read
// after it was freed, so it is decoded from a copy.
JexTp2Frame& JexTp2Frame::operator=(const JexBufferBase& wire) {
    // Decoding resets every field first, so bytes that this frame owns are
    // copied before.
    const JexBufferBase* own[] = {&userData_, &callingTsap_, &calledTsap_, &extraParameter_};
    for (const JexBufferBase* field : own) {
        if (field != &wire) continue;
        const JexBuffer copy(wire);
        Decode(reinterpret_cast<const unsigned char*>(copy.Data()), copy.Length());
        return *this;
    }
    Decode(reinterpret_cast<const unsigned char*>(wire.Data()), wire.Length());
    return *this;
}

// Returns the offset of the user data in wire. An unknown code still succeeds, with li_ taken from
// the first byte.
int JexTp2Frame::DecodeHeader(const JexBufferBase& wire) {
    Decode(reinterpret_cast<const unsigned char*>(wire.Data()), wire.Length(), false);
    return Code() == OK ? li_ + 1 : 0;
}

void JexTp2Frame::Decode(const unsigned char* bytes, int n, bool userData) {
    Reset();
    // Runs after Reset, so a failure below leaves the fields at their defaults except those
    // already read.
    if (Code() != OK) ExcSet(OK);
    // Shorter input is rejected before the LI and code bytes are read.
    if (n < 5) {
        Fail(kDecodeLabel, "buffer too small");
        return;
    }
    li_ = bytes[0];
    code_ = bytes[1];
    // The header is LI bytes after the LI byte itself.
    const int end = li_ + 1;
    // For example, LI 10 needs 11 bytes. With n of 8 the decode fails.
    if (end > n) {
        Fail(kDecodeLabel, "buffer too small, part ii");
        return;
    }
    // Copied before the fixed-part checks, so the user data survives a later failure.
    if (userData && n > end) userData_ = JexBuffer(bytes + end, n - end);

    // The byte counts of the fixed part after the code byte: CR, CC and DR have two 2-byte
    // references plus one byte; DC has two references; DT, ED and ER have one reference plus one
    // byte.
    int fixed = 0;  // length of the fixed part after the code byte
    switch (code_) {
        case kCR:
        case kCC:
        case kDR: fixed = 5; break;
        case kDC: fixed = 4; break;
        case kDT:
        case kED:
        case kER: fixed = 3; break;
        // An unknown code decodes successfully with only LI, the code and the user data.
        default: return;  // no fixed part and no parameters
    }
    // The LI byte, the code byte and the fixed part must all lie inside the header. For example, a
    // CR with LI 4 gives end 5, below the 7 required, so it fails.
    if (2 + fixed > end) {
        Fail(kDecodeLabel, "fixed part runs past the header");
        return;
    }
    dst_ref_ = GetShort(bytes + 2);
    switch (code_) {
        case kCR:
        case kCC:
            src_ref_ = GetShort(bytes + 4);
            class_ = bytes[6] >> 4;
            options_ = bytes[6] & 0xF;
            break;
        case kDR:
            src_ref_ = GetShort(bytes + 4);
            reason_ = bytes[6];
            break;
        case kDC: src_ref_ = GetShort(bytes + 4); break;
        case kDT:
        case kED: tpduNr_ = bytes[4]; break;
        default: erCause_ = bytes[4]; break;
    }

    // Parameters run from just after the fixed part up to end. A scan that stops early leaves the
    // remaining header bytes unread.
    int pos = 2 + fixed;
    // Stops after kMaxParameters entries or at end. A repeated parameter overwrites the earlier
    // one.
    for (int taken = 0; taken < kMaxParameters && pos < end; ++taken) {
        const unsigned char parameter = bytes[pos];
        int size = 0;  // bytes of the parameter, its code included
        switch (parameter) {
            case kCallingTsap:
            case kCalledTsap:
            // A text's length byte follows its code. If that byte lies past end, size 2 makes the
            // check below fail instead of reading past the header.
            case kExtraParameter: size = pos + 1 < end ? 2 + bytes[pos + 1] : 2; break;
            case kTpduSize:
            case kVersion:
            case kAddOption: size = 2; break;
            case kPriority: size = 3; break;
            case kExtReason: size = 5; break;
            // Fields already decoded are kept, and the status stays OK.
            default: return;  // an unknown parameter ends the scan
        }
        if (pos + size > end) {
            Fail(kDecodeLabel, "parameter runs past the header");
            return;
        }
        // value skips the parameter code. For a text, value[0] is its length, and the text starts
        // one byte later, so it is size-2 bytes long.
        const unsigned char* value = bytes + pos + 1;
        switch (parameter) {
            case kCallingTsap: callingTsap_ = JexBuffer(value + 1, size - 2); break;
            case kCalledTsap: calledTsap_ = JexBuffer(value + 1, size - 2); break;
            case kExtraParameter: extraParameter_ = JexBuffer(value + 1, size - 2); break;
            case kTpduSize: tpduSize_ = value[0]; break;
            case kVersion: version_ = value[0]; break;
            case kAddOption: addOption_ = value[0]; break;
            case kPriority: priority_ = GetShort(value); break;
            default: extReason_ = GetLong(value); break;
        }
        pos += size;
    }
}

// Maps each integer attribute to its member. Text and unknown identifiers give null.
int* JexTp2Frame::IntField(int id) {
    switch (id) {
        case LI: return &li_;
        case DST_REF: return &dst_ref_;
        case SRC_REF: return &src_ref_;
        case CLASS: return &class_;
        case OPTIONS: return &options_;
        case REASON: return &reason_;
        case TPDU_NR: return &tpduNr_;
        case CAUSE: return &erCause_;
        case PRIORITY: return &priority_;
        case TPDU_SIZE: return &tpduSize_;
        case VERSION: return &version_;
        case ADD_OPTION: return &addOption_;
        case EXT_REASON: return &extReason_;
        default: return nullptr;
    }
}

JexBuffer* JexTp2Frame::TextField(int id) {
    switch (id) {
        case EXTRA_PARAMETER: return &extraParameter_;
        case CALLING_TSAP: return &callingTsap_;
        case CALLED_TSAP: return &calledTsap_;
        default: return nullptr;
    }
}

// Reuses the non-const lookup; the pointer it returns is const again.
const JexBuffer* JexTp2Frame::TextField(int id) const {
    return const_cast<JexTp2Frame*>(this)->TextField(id);
}

// Exposes the same rows that the attribute operations below check against.
std::span<const JexAttrRow> JexTp2Frame::AttributeRows() { return kAttributes; }

int JexTp2Frame::SetAttr(int id, int value) {
    // Any non-zero code from the table check is returned as it stands, and the field is left
    // untouched.
    if (const int code = JexAttrCheck(kAttributes, id, K::kInt, JexAttrAccess::kSet, kIntCodes))
        return code;
    int* field = IntField(id);
    if (!field) return ATTRNOTINT;
    *field = value;
    return OK;
}

int JexTp2Frame::SetAttr(int id, const JexBufferBase& value) {
    if (const int code = JexAttrCheck(kAttributes, id, K::kText, JexAttrAccess::kSet, kTextCodes))
        return code;
    JexBuffer* field = TextField(id);
    // Reached only if the table and TextField disagree.
    if (!field) return kNotText;
    *field = value;
    return OK;
}

int JexTp2Frame::GetAttr(int id, int& out) const {
    if (const int code = JexAttrCheck(kAttributes, id, K::kInt, JexAttrAccess::kGet, kIntCodes))
        return code;
    const int* field = const_cast<JexTp2Frame*>(this)->IntField(id);
    if (!field) return ATTRNOTINT;
    // Only the fixed-part fields tell "not set"; the parameters are read as
    // they stand.
    if (id >= DST_REF && id <= CAUSE && *field == kAbsent) return ATTRUNDEFINED;
    out = *field;
    return OK;
}

int JexTp2Frame::GetAttr(int id, JexBufferBase& out) const {
    if (const int code = JexAttrCheck(kAttributes, id, K::kText, JexAttrAccess::kGet, kTextCodes))
        return code;
    const JexBuffer* field = TextField(id);
    if (!field) return kNotText;
    // Encode also leaves out empty texts, so an empty text and an absent one look the same.
    if (field->Length() == 0) return ATTRUNDEFINED;
    out = *field;
    return OK;
}

// DC, ER and unknown codes return without the user-data dump. The other frames print it only when
// headerOnly is 0 and there is data.
void JexTp2Frame::Dump(FILE* out, int headerOnly) const {
    const int datalen = userData_.Length();
    switch (code_) {
        case kCR:
        case kCC:
            std::fprintf(out, "[%s frame]\n ", code_ == kCR ? "CR" : "CC");
            std::fprintf(out,
                         " LI: %d, DST-REF: %d, SRC-REF: %d, CLASS: %d, OPTIONS: %x DATALEN: %d\n",
                         li_, dst_ref_, src_ref_, class_, static_cast<unsigned>(options_), datalen);
            std::fprintf(out, "  Variable Items:\n");
            std::fprintf(out, "    Calling TSAP ID: %s\n", TextOf(callingTsap_));
            std::fprintf(out, "    Called TSAP ID:  %s\n", TextOf(calledTsap_));
            std::fprintf(out, "    Version:         %d\n", version_);
            std::fprintf(out, "    Add Option:      %d\n", addOption_);
            std::fprintf(out, "    Priority:        %d\n", priority_);
            break;
        case kDR:
            std::fprintf(out, "[DR frame]\n ");
            std::fprintf(
                out, " LI: %d, DST-REF: %d, SRC-REF: %d, REASON: %d, EXT-REASON: %d DATALEN: %d\n",
                li_, dst_ref_, src_ref_, reason_, extReason_, datalen);
            break;
        case kDC:
            std::fprintf(out, "[DC frame]\n  LI: %d, DST-REF: %d, SRC-REF: %d\n", li_, dst_ref_,
                         src_ref_);
            return;
        case kDT:
        case kED:
            std::fprintf(out, "[%s frame]\n ", code_ == kDT ? "DT" : "ED");
            std::fprintf(out, " LI: %d, DST-REF: %d, TPDU-NR: %d DATALEN: %d\n", li_, dst_ref_,
                         tpduNr_, datalen);
            break;
        case kER:
            std::fprintf(out, "[ER frame]\n  LI: %d, DST-REF: %d, CAUSE: %d\n", li_, dst_ref_,
                         erCause_);
            return;
        default:
            // The code byte as a signed value, printed in hex after "%x".
            std::fprintf(out, "This is an unknown frame type (code %%x%x)\n",
                         static_cast<unsigned>(static_cast<signed char>(code_)));
            return;
    }
    // Reached only by CR, CC, DR, DT and ED.
    if (headerOnly || datalen == 0) return;
    std::fprintf(out, "  User Data:\n");
    userData_.Dump(out);
}
