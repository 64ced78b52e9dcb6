// The JEXLinkAPI shared library: the director's native entry into the
// support-network library. Everything else in it stays hidden.
#include <jni.h>

#include <cstring>
#include <string>

#include "jexlink/JexLinkSetUp.h"
#include "jexlink/core/JexException.h"
#include "jexlink/core/JexNetMsg.h"
#include "jexlink/core/JexString.h"
#include "jexlink/core/JexThread.h"
#include "jexlink/core/JexTrace.h"
#include "jexlink/sra/JexCreateSrq.h"
#include "jexlink/sra/JexSraProtocol.h"
#include "platform/base/Utf16.h"

namespace {

// The library's seams are filled at the first call into it, once, whichever
// thread of the VM makes it.
void SetUpOnce() {
    [[maybe_unused]] static const bool setUp = [] {
        JexLinkSetUp();
        return true;
    }();
}

constexpr char kTraceFile[] = "R:\\JEXLinkAPI.cxx";
constexpr char kExceptionClass[] = "com/pelmar/vantrix/tavro/core/TAVRONativeException";
constexpr char kGetterSignature[] = "()Ljava/lang/String;";

// The input items the entry fills from the parcel (the adapter's letters).
constexpr int kItemContact = 'D';
constexpr int kItemEntityType = 'F';
constexpr int kItemOsType = 'G';
constexpr int kItemSoftwareVersion = 'J';

// Every call into Java may leave an exception (a getter that threw, a
// missing method or field); the entry clears it and goes on with what the
// call returned.
void ClearPending(JNIEnv* env) {
    if (env->ExceptionCheck()) env->ExceptionClear();
}

// A text the director handed over, as real UTF-8 converted from the Java
// string's UTF-16 (not the VM's modified UTF-8, which no peer reads), and
// why it has no such form if it has none. A null string reads as the empty
// text. An owned reference is deleted once read.
struct ParcelText {
    std::string utf8;
    platform::Utf16Fault fault = platform::Utf16Fault::kNone;
};

enum class Ref { kBorrowed, kOwned };

ParcelText ReadText(JNIEnv* env, jstring string, Ref ref) {
    ParcelText text;
    text.fault = platform::JavaStringToUtf8(env, string, text.utf8);
    ClearPending(env);
    if (string && ref == Ref::kOwned) env->DeleteLocalRef(string);
    return text;
}

// Calls one string getter of the parcel; null when the parcel, its class or
// the method is missing, or the getter threw or answered null.
jstring CallGetter(JNIEnv* env, jobject parcel, const char* getter) {
    if (!parcel) return nullptr;
    jclass parcelClass = env->GetObjectClass(parcel);
    ClearPending(env);
    if (!parcelClass) return nullptr;
    jmethodID method = env->GetMethodID(parcelClass, getter, kGetterSignature);
    ClearPending(env);
    env->DeleteLocalRef(parcelClass);
    if (!method) return nullptr;
    jobject result = env->CallObjectMethod(parcel, method);
    ClearPending(env);
    return static_cast<jstring>(result);
}

ParcelText GetterText(JNIEnv* env, jobject parcel, const char* getter) {
    ClearPending(env);
    return ReadText(env, CallGetter(env, parcel, getter), Ref::kOwned);
}

// Fills the item from the text (untouched for an empty text); false when
// no memory could be had for it.
bool JexGetParcelString(const ParcelText& text, JexBuffer& item) {
    if (text.utf8.empty()) return true;
    const int n = static_cast<int>(text.utf8.size());
    if (!item.SetLengthForOverwrite(n)) return false;
    std::memcpy(item.Data(), text.utf8.data(), text.utf8.size());
    return true;
}

// Whether the string holds the whole text: a copy that found no memory is
// shorter.
bool Whole(const JexString& copy, const ParcelText& text) {
    return copy.Length() == static_cast<int64_t>(text.utf8.size());
}

// The texts of a parcel, in the order the entry reads them.
enum ParcelField {
    kSubject,
    kAccess,
    kBody,
    kOsType,
    kEntityType,
    kSoftwareVersion,
    kContact,
    kFields
};

struct ParcelFieldRow {
    const char* name;  // in the refusal's text
    bool linesAreOk;   // the body goes line by line; every other text whole into one record
};

constexpr ParcelFieldRow kParcelFields[kFields] = {
    {"subject (getSubject)", false},
    {"access number", false},
    {"body (getBody)", true},
    {"operating-system type (getOSType)", false},
    {"entity type (getEntityType)", false},
    {"software version (getSoftwareVer)", false},
    {"contact (getContactInfo)", false},
};

// Why the support node could never take the parcel, or empty when it may:
// a text with no UTF-8 form, or a line feed where the node writes the text
// as one record (the node refuses that only after a connection, which the
// director counts as a communication failure and tries again).
std::string Unsendable(const ParcelText (&texts)[kFields]) {
    for (int i = 0; i < kFields; ++i) {
        const char* why = nullptr;
        switch (texts[i].fault) {
            case platform::Utf16Fault::kNul: why = "a NUL character (U+0000)"; break;
            case platform::Utf16Fault::kLoneSurrogate:
                why = "a lone surrogate (half of a UTF-16 pair)";
                break;
            case platform::Utf16Fault::kNone:
                if (!kParcelFields[i].linesAreOk && texts[i].utf8.find('\n') != std::string::npos)
                    why = "a line feed";
                break;
        }
        if (why)
            return std::string("The parcel's ") + kParcelFields[i].name + " holds " + why +
                   ", which a service request cannot carry; nothing was sent.";
    }
    return {};
}

void JexSetReturnCode(JNIEnv* env, jobject object, jint value) {
    if (!object) return;
    jclass objectClass = env->GetObjectClass(object);
    ClearPending(env);
    if (!objectClass) return;
    jfieldID field = env->GetFieldID(objectClass, "m_returnCode", "I");
    ClearPending(env);
    env->DeleteLocalRef(objectClass);
    if (!field) return;
    env->SetIntField(object, field, value);
    ClearPending(env);
}

// Leaves a pending TAVRONativeException with the text. Without the class
// the status alone reports the failure.
void ThrowNative(JNIEnv* env, const char* text) {
    jclass exceptionClass = env->FindClass(kExceptionClass);
    if (!exceptionClass) {
        ClearPending(env);
        return;
    }
    // The message is made from the text's UTF-16 (ThrowNew would take the
    // VM's modified UTF-8 only): error texts carry what a server sent.
    jmethodID make = env->GetMethodID(exceptionClass, "<init>", "(Ljava/lang/String;)V");
    jstring message = make ? platform::NewJavaString(env, text) : nullptr;
    auto thrown =
        message ? static_cast<jthrowable>(env->NewObject(exceptionClass, make, message)) : nullptr;
    if (thrown) {
        env->Throw(thrown);
        env->DeleteLocalRef(thrown);
    } else {
        ClearPending(env);
    }
    if (message) env->DeleteLocalRef(message);
    env->DeleteLocalRef(exceptionClass);
}

}  // namespace

// Submits the parcel as a new service request: 0 accepted, -1 no contact
// address (nothing sent), 6 communication failure, 8 other failure. On a
// failure m_returnCode of the called object holds the status and a
// TAVRONativeException with the error's text is pending.
namespace {

constexpr char kNoMemory[] = "not enough memory for the parcel";

jint SendParcel(JNIEnv* env, jobject self, jobject parcel, jstring accessNumber) {
    JexNetMsg input;
    JexNetMsg output;
    ClearPending(env);

    ParcelText texts[kFields];
    texts[kSubject] = GetterText(env, parcel, "getSubject");
    texts[kAccess] = ReadText(env, accessNumber, Ref::kBorrowed);
    texts[kBody] = GetterText(env, parcel, "getBody");
    texts[kOsType] = GetterText(env, parcel, "getOSType");
    texts[kEntityType] = GetterText(env, parcel, "getEntityType");
    texts[kSoftwareVersion] = GetterText(env, parcel, "getSoftwareVer");
    texts[kContact] = GetterText(env, parcel, "getContactInfo");

    const ParcelText& contact = texts[kContact];
    if (contact.utf8.empty() && contact.fault == platform::Utf16Fault::kNone) {
        JexSetReturnCode(env, self, kSrqNoContact);
        ThrowNative(env, "no contact address");
        return kSrqNoContact;
    }
    // Refused before any connection, as a parcel over the size limit is refused.
    if (const std::string why = Unsendable(texts); !why.empty()) {
        JexSetReturnCode(env, self, kSrqOtherFailure);
        ThrowNative(env, why.c_str());
        return kSrqOtherFailure;
    }
    const JexString bodyText(texts[kBody].utf8.c_str(), 1);
    const JexString subjectText(texts[kSubject].utf8.c_str(), 1);
    const JexString accessText(texts[kAccess].utf8.c_str(), 1);
    // The parcel goes whole or not at all.
    if (!JexGetParcelString(texts[kOsType], input[kItemOsType]) ||
        !JexGetParcelString(texts[kEntityType], input[kItemEntityType]) ||
        !JexGetParcelString(texts[kSoftwareVersion], input[kItemSoftwareVersion]) ||
        !JexGetParcelString(contact, input[kItemContact]) || !Whole(bodyText, texts[kBody]) ||
        !Whole(subjectText, texts[kSubject]) || !Whole(accessText, texts[kAccess])) {
        JexSetReturnCode(env, self, kSrqOtherFailure);
        ThrowNative(env, kNoMemory);
        return kSrqOtherFailure;
    }
    const int status = JexCreateSrq(accessText, subjectText, bodyText, &input, &output);
    if (status > 0) {
        JexSetReturnCode(env, self, status);
        ThrowNative(env, JexFormatErrorMsg(output).Text());
    }
    return status;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL
Java_com_pelmar_vantrix_tavro_util_nativeapi_JEXLinkAPI_sendJEXParcel(JNIEnv* env, jobject self,
                                                                      jobject parcel,
                                                                      jstring accessNumber) {
    SetUpOnce();
    JexTrace trace(kTraceFile, "sendJEXParcel", __LINE__);
    // No C++ exception reaches the VM: memory that runs out fails the call.
    return RunCatchingBadAlloc([&] { return SendParcel(env, self, parcel, accessNumber); },
                               [&] {
                                   JexSetReturnCode(env, self, kSrqOtherFailure);
                                   ThrowNative(env, kNoMemory);
                                   return kSrqOtherFailure;
                               },
                               [] { return kSrqOtherFailure; });
}
