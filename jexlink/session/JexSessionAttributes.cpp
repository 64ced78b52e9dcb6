// Session attributes: reading and setting them by number, as integers or texts.
#include <cstdio>

#include "jexlink/session/JexSession.h"
#include "jexlink/session/JexSessionItems.h"
#include "jexlink/transport/gateway/JexGateway.h"

namespace {

using K = JexAttrKind;

}  // namespace

// Numbers 7, 8, 9 and 16 have no name: they are reported as "Unknown attribute".
const JexAttrRow JexSession::kAttributes[] = {
    {APPLICATION, "APPLICATION", K::kText, true},
    {ASYMMETRIC, "ASYMMETRIC", K::kInt, false},
    {AUTHENTICATION, "AUTHENTICATION", K::kBoth, false},
    {CLIENT_VERSION, "CLIENT_VERSION", K::kText, true},
    {COMPRESSION, "COMPRESSION", K::kBoth, false},
    {CRC, "CRC", K::kInt, false},
    {CRYPTO_PATH, nullptr, K::kText, false},
    {CRYPTO_SRC_ACID, nullptr, K::kText, false},
    {CRYPTO_SRC_NODE, nullptr, K::kText, false},
    {DST_ACID, "DST_ACID", K::kText, true},
    {DST_NODE, "DST_NODE", K::kText, false},
    {DST_USER, "DST_USER", K::kText, true},
    {ENCRYPTION, "ENCRYPTION", K::kBoth, false},
    {LANGUAGE, "LANGUAGE", K::kText, false},
    {NODE_AUTH, nullptr, K::kInt, false},
    {PARADIGM, "PARADIGM", K::kBoth, false},
    {PATH, "PATH", K::kText, true},
    {PRIORITY, "PRIORITY", K::kInt, false},
    {RAISE_TIMEOUT, "RAISE_TIMEOUT", K::kInt, false},
    {READ_TIMEOUT, "READ_TIMEOUT", K::kInt, false},
    {ROUTE_MAP, "ROUTE_MAP", K::kText, false},
    {SERVER_VERSION, "SERVER_VERSION", K::kText, true},
    {SRC_ACID, "SRC_ACID", K::kText, false},
    {SRC_NODE, "SRC_NODE", K::kText, false},
    {SRC_USER, "SRC_USER", K::kText, true},
    {STATE, "STATE", K::kBoth, true},
};

namespace {

// "%d\n" of a rejected integer value, as the attribute errors show it.
JexString IntValueText(int value) {
    // Twenty-four bytes hold the longest 32-bit value, -2147483648, with its newline and
    // terminator (13 bytes).
    char text[24];
    std::snprintf(text, sizeof text, "%d\n", value);
    return JexString(text);
}

// Handed to JexAttrCheck so that a failed check comes back as the session's own code (BADATTR,
// ATTRNOTINT, ATTRNOTSTRING or ATTRREADONLY), which AttrCheck then records through AttrFail.
constexpr JexAttrCodes kAttrCodes{JexSession::BADATTR, JexSession::ATTRNOTINT,
                                  JexSession::ATTRNOTSTRING, JexSession::ATTRREADONLY};

}  // namespace

const char* JexSession::attribute_name(int attribute) {
    // The fallback text is what a number without a named row is shown as.
    return JexAttrName(kAttributes, attribute, "Unknown attribute");
}

std::span<const JexAttrRow> JexSession::AttributeRows() { return kAttributes; }

int JexSession::AttrFail(int code, int attribute, const JexExcArg& value) {
    // The failure text takes the row's name and the attribute's number; BADATTR's text uses only
    // "%2$d", so an attribute without a name or row still prints its number. Fail marks the
    // operation raised, so RaiseRecorded does not raise it twice.
    return Fail(code,
                JexAttrFailure(kAttributes, "Unknown attribute", operation_, attribute, value));
}

int JexSession::AttrCheck(int attribute, JexAttrKind kind, JexAttrAccess access,
                          const char* value) {
    const int code = JexAttrCheck(kAttributes, attribute, kind, access, kAttrCodes);
    // A text value is passed as it stands; a failed check shows it in the error.
    return code == OK ? OK : AttrFail(code, attribute, value);
}

int JexSession::AttrCheck(int attribute, JexAttrKind kind, JexAttrAccess access, int value) {
    const int code = JexAttrCheck(kAttributes, attribute, kind, access, kAttrCodes);
    // The value's text is formatted only after a failed check, so a successful set formats
    // nothing.
    return code == OK ? OK : AttrFail(code, attribute, IntValueText(value));
}

int JexSession::SetList(JexFieldedString& list, const char* text) {
    // A null text parses as the empty text, which empties the list; this never fails.
    list.Parse(text ? text : "");
    return OK;
}

int JexSession::SetNamedCode(Attribute attribute, int& field, const JexCodeName* table, int code) {
    // The table ends at the row whose code is -1; the first row with the given code is taken.
    for (const JexCodeName* row = table; row->code != -1; ++row) {
        if (row->code != code) continue;
        field = code;
        return OK;
    }
    // No row matched: the field keeps its old value. For example, COMPRESSION set to 7 fails with
    // BADATTRVALUE and shows "7\n", while 1 stores LZW.
    return AttrFail(BADATTRVALUE, attribute, IntValueText(code));
}

int JexSession::SetNamedText(Attribute attribute, int& field, const JexCodeName* table,
                             const char* name) {
    // jex_text_code gives -1 for a name with no row; a null name is looked up as the empty text.
    const int code = jex_text_code(table, name ? name : "");
    if (code == -1) return AttrFail(BADATTRVALUE, attribute, name ? name : "");
    field = code;
    return OK;
}

int JexSession::GetAttr(Attribute attribute, int& value) {
    Begin("JexSession::GetAttr(Attribute,int&)");
    // Clears the session's recorded error first, so a successful read leaves no earlier failure
    // behind.
    ExcSet(OK);
    // The check refuses attributes that have no integer form, such as APPLICATION, with ATTRNOTINT
    // before anything is read.
    if (const int rc = AttrCheck(attribute, K::kInt, JexAttrAccess::kGet); rc != OK) return rc;
    switch (attribute) {
        case ASYMMETRIC: value = asymmetric_; break;
        case AUTHENTICATION: value = authentication_; break;
        case COMPRESSION: value = compression_; break;
        case CRC: value = crc_; break;
        case ENCRYPTION: value = encryption_; break;
        case NODE_AUTH: value = nodeAuth_; break;
        case PARADIGM: value = paradigm_; break;
        case PRIORITY: value = priority_; break;
        case RAISE_TIMEOUT: value = raiseTimeout_; break;
        case READ_TIMEOUT: value = readTimeout_; break;
        // As an integer STATE gives the state's number; the text form gives its name through
        // state_name.
        case STATE: value = state_; break;
        default: break;
    }
    return OK;
}

int JexSession::GetAttr(Attribute attribute, JexString& value) {
    Begin("JexSession::GetAttr(Attribute,value&)");
    ExcSet(OK);
    // NODE_AUTH is not read as a text, not even to say it is not one.
    if (attribute == NODE_AUTH) return AttrFail(BADATTR, attribute);
    if (const int rc = AttrCheck(attribute, K::kText, JexAttrAccess::kGet); rc != OK) return rc;
    switch (attribute) {
        case APPLICATION: value = application_; break;
        // Method attributes are stored as codes and read back as their table names.
        case AUTHENTICATION: value = jex_code_text(kAuthenticationNames, authentication_); break;
        case CLIENT_VERSION: value = clientVersion_.Text(); break;
        case COMPRESSION: value = jex_code_text(kCompressionNames, compression_); break;
        case CRYPTO_PATH: value = cryptoPath_; break;
        case CRYPTO_SRC_ACID: value = cryptoSrcAcid_; break;
        case CRYPTO_SRC_NODE: value = cryptoSrcNode_; break;
        case DST_ACID: value = dstAcids_.Text(); break;
        case DST_NODE: value = dstNodes_.Text(); break;
        case DST_USER: value = dstUser_; break;
        case ENCRYPTION: value = jex_code_text(kEncryptionNames, encryption_); break;
        case LANGUAGE: value = language_; break;
        case PARADIGM: value = jex_code_text(kParadigmNames, paradigm_); break;
        case SERVER_VERSION: value = serverVersion_.Text(); break;
        case SRC_ACID: value = srcAcids_.Text(); break;
        case SRC_NODE: value = srcNodes_.Text(); break;
        case SRC_USER: value = srcUser_; break;
        case STATE: value = state_name(state_); break;
        // PATH and ROUTE_MAP are held by the gateway; a failure there returns GATEWAYERR from this
        // method directly, without calling Fail.
        case PATH: return gateway_->GetAttr(JexGateway::PATH, value) != 0 ? GATEWAYERR : OK;
        case ROUTE_MAP:
            return gateway_->GetAttr(JexGateway::ROUTE_MAP, value) != 0 ? GATEWAYERR : OK;
        default: break;
    }
    return OK;
}

int JexSession::SetAttr(Attribute attribute, int value) {
    Begin("JexSession::SetAttr(Attribute, int)");
    ExcSet(OK);
    // The state gate comes before the kind and value check, so a wrong state wins: PRIORITY 300
    // outside IDLE gives WRONGSTATE, not BADATTRVALUE. COMPRESSION, CRC and the time-outs pass
    // this gate in any state.
    switch (attribute) {
        case ASYMMETRIC:
        case AUTHENTICATION:
        case ENCRYPTION:
        case NODE_AUTH:
        case PARADIGM:
        case PRIORITY:
            if (state_ != IDLE) return WrongState();
            break;
        default: break;
    }
    if (const int rc = AttrCheck(attribute, K::kInt, JexAttrAccess::kSet, value); rc != OK)
        return rc;
    switch (attribute) {
        // Flag attributes are stored as 0 or 1, so setting 5 stores 1.
        case ASYMMETRIC: asymmetric_ = value != 0; return OK;
        case AUTHENTICATION:
            return SetNamedCode(attribute, authentication_, kAuthenticationNames, value);
        case COMPRESSION: {
            const int rc = SetNamedCode(attribute, compression_, kCompressionNames, value);
            // currentCompression_ follows compression_ only when the code is accepted; a refused
            // code changes neither.
            if (rc == OK) currentCompression_ = compression_;
            return rc;
        }
        case CRC: crc_ = value != 0; return OK;
        case ENCRYPTION: return SetNamedCode(attribute, encryption_, kEncryptionNames, value);
        case NODE_AUTH: nodeAuth_ = value != 0; return OK;
        case PARADIGM: return SetNamedCode(attribute, paradigm_, kParadigmNames, value);
        case PRIORITY:
            // Priorities run from 0 to 255; 256 fails and keeps the old value (128 by default).
            if (value < 0 || value > 255)
                return AttrFail(BADATTRVALUE, attribute, IntValueText(value));
            priority_ = value;
            return OK;
        case RAISE_TIMEOUT: raiseTimeout_ = value != 0; return OK;
        // Stored as given, negatives included; BoundSeconds turns 0 or less into 0, which means no
        // limit.
        case READ_TIMEOUT: readTimeout_ = value; return OK;
        default: return OK;
    }
}

int JexSession::SetAttr(Attribute attribute, const char* value) {
    Begin("JexSession::SetAttr(Attribute, const char *)");
    ExcSet(OK);
    // A null value is handled as the empty text throughout, in the check as well as in the stored
    // field.
    const char* text = value ? value : "";
    // The method, node, identity and route attributes change only while IDLE, because Connect and
    // Listen read them.
    switch (attribute) {
        case AUTHENTICATION:
        case COMPRESSION:
        case CRYPTO_PATH:
        case CRYPTO_SRC_ACID:
        case CRYPTO_SRC_NODE:
        case DST_NODE:
        case ENCRYPTION:
        case PARADIGM:
        case ROUTE_MAP:
        case SRC_ACID:
        case SRC_NODE:
            if (state_ != IDLE) return WrongState();
            break;
        case LANGUAGE:
            // LANGUAGE may also change in STC, after Listen and before Accept or Reject.
            if (state_ != IDLE && state_ != STC) return WrongState();
            break;
        default: break;
    }
    if (const int rc = AttrCheck(attribute, K::kText, JexAttrAccess::kSet, text); rc != OK)
        return rc;
    switch (attribute) {
        case AUTHENTICATION:
            // A method name is turned into its code through the table; an unknown name fails with
            // BADATTRVALUE and shows that name.
            return SetNamedText(attribute, authentication_, kAuthenticationNames, text);
        case COMPRESSION: {
            const int rc = SetNamedText(attribute, compression_, kCompressionNames, text);
            if (rc == OK) currentCompression_ = compression_;
            return rc;
        }
        case ENCRYPTION: return SetNamedText(attribute, encryption_, kEncryptionNames, text);
        case PARADIGM: return SetNamedText(attribute, paradigm_, kParadigmNames, text);
        case CRYPTO_PATH: cryptoPath_ = text; return OK;
        case CRYPTO_SRC_ACID: cryptoSrcAcid_ = text; return OK;
        case CRYPTO_SRC_NODE: cryptoSrcNode_ = text; return OK;
        // Lists are parsed into their ',' fields, replacing the previous contents.
        case DST_NODE: return SetList(dstNodes_, text);
        case SRC_ACID: return SetList(srcAcids_, text);
        case SRC_NODE: return SetList(srcNodes_, text);
        case LANGUAGE: language_ = text; return OK;
        case ROUTE_MAP:
            // The route map is stored on the gateway, not on the session; a gateway failure
            // returns GATEWAYERR here.
            return gateway_->SetAttr(JexGateway::ROUTE_MAP, JexString(text)) != 0 ? GATEWAYERR : OK;
        default: return OK;
    }
}
