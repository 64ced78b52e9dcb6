// LSAPrivs: the service account's right to log on as a service.
#include "WindowsService/LSAPrivs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "Hostsys/Env.h"
#include "Hostsys/NTSystemError.h"
#include "Hostsys/Revision.h"
#include "platform/base/Console.h"
#include "platform/base/Posix.h"

const char* const LSAPrivs::s_pRevisionCpp =
    TAVRO_REVISION("/usr/local/cvsroot/tavro/WindowsService/LSAPrivs.cpp", "1.4");
const char* const LSAPrivs::s_pRevisionH =
    TAVRO_REVISION("/usr/local/cvsroot/tavro/WindowsService/LSAPrivs.h", "1.3");

namespace {

// The right's name as a wide string. InitLsaString points an LSA_UNICODE_STRING at this array
// without copying it, and the array lives for the whole program.
constexpr WCHAR kServiceLogonRight[] = u"SeServiceLogonRight";
// These are the first buffer sizes GetSid tries. When LookupAccountNameA answers
// ERROR_INSUFFICIENT_BUFFER, it has written the sizes it needs into the same variables, and both
// buffers grow once to those sizes.
constexpr size_t kSidStart = 128;
constexpr size_t kDomainStart = 16;

// The last error is set after the message is written, so a caller that reads GetLastError
// afterwards sees this code. The unknown-account test reads ERROR_NONE_MAPPED this way.
void WriteError(DWORD code) {
    std::cerr << CNTSystemError(code).GetMsgString() << std::endl;
    SetLastError(code);
}

// The flush makes each star appear as its key is read, not when stdout's buffer fills.
void Star() {
    std::fputc('*', stdout);
    std::fflush(stdout);
}

enum class Entry { kLine, kEnded, kNone };

// Reads one entry into `out` (at most kPasswordKept characters kept, the
// rest of the line read and dropped). kEnded: input ended after some
// characters; kNone: input ended before any.
Entry ReadEntry(char* out) {
    // `typed` records whether any byte was read, which tells kEnded apart from kNone once input
    // ends.
    size_t kept = 0;
    bool typed = false;
    for (;;) {
        char c;
        // A read interrupted by a signal is retried rather than taken as the end of input; an
        // error or end of file (n <= 0) ends the entry.
        ssize_t n = platform::RetryOnEintr([&] { return read(STDIN_FILENO, &c, 1); });
        if (n <= 0) {
            // The terminator makes `out` a C string even when input ended mid-entry.
            out[kept] = '\0';
            return typed ? Entry::kEnded : Entry::kNone;
        }
        typed = true;
        // A star is written for the line end too, so "secret\n" shows seven stars.
        Star();
        // The line end stops the entry before it is stored, so it is never part of the password.
        // Both '\n' and '\r' end an entry.
        if (c == '\n' || c == '\r') break;
        // Bytes past kPasswordKept are still read and starred, but dropped. At most 253 are kept,
        // so the terminator lands at index 253 or below, within the 256-byte buffers.
        if (kept < LSAPrivs::kPasswordKept) out[kept++] = c;
    }
    out[kept] = '\0';
    return Entry::kLine;
}

}  // namespace

LSAPrivs::LSAPrivs(const std::string& rightFile) : m_rightFile(rightFile) {}

// SetLogonRight closes its policy and nulls the handle itself, so this only closes a policy opened
// by a direct OpenPolicy call.
LSAPrivs::~LSAPrivs() {
    if (m_policy) LsaClose(m_policy);
    FreeSid();
}

// Nulling after the free lets FreeSid run repeatedly: GetSid starts with it, SetLogonRight and the
// destructor end with it.
void LSAPrivs::FreeSid() {
    std::free(m_sid);
    m_sid = nullptr;
}

void LSAPrivs::ReportStatus(NTSTATUS status) { WriteError(LsaNtStatusToWinError(status)); }

bool LSAPrivs::SetLogonRight(const char* account) {
    // A null account becomes an empty name, and a longer one is cut to 255 characters. The record
    // file gets this same cut copy.
    std::snprintf(m_account, sizeof m_account, "%s", account ? account : "");
    m_recordAccount = m_account;
    m_status = OpenPolicy(POLICY_CREATE_ACCOUNT | POLICY_LOOKUP_NAMES);
    // Only a policy that cannot be opened returns false. Every later failure is written to
    // standard error and still returns true, with m_status or the last error holding the cause.
    if (m_status != STATUS_SUCCESS) {
        ReportStatus(m_status);
        return false;
    }
    if (GetSid()) {
        m_status = SetRight(kServiceLogonRight);
        if (m_status != STATUS_SUCCESS)
            ReportStatus(m_status);
        else
            m_result = 0;
    } else {
        WriteError(GetLastError());
    }
    // The policy and SID are released on every path past the open, so nothing stays held between
    // calls.
    LsaClose(m_policy);
    m_policy = nullptr;
    FreeSid();
    return true;
}

NTSTATUS LSAPrivs::OpenPolicy(ACCESS_MASK access) {
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_UNICODE_STRING server{};
    PLSA_UNICODE_STRING system = nullptr;
    // An empty server name passes a null system name, which opens the local machine's policy.
    if (!m_serverName.empty()) {
        InitLsaString(server, m_serverName.c_str());
        system = &server;
    }
    return LsaOpenPolicy(system, &attributes, access, &m_policy);
}

bool LSAPrivs::GetSid() {
    FreeSid();
    DWORD sidSize = kSidStart;
    DWORD domainSize = kDomainStart;
    m_sid = std::malloc(sidSize);
    char* domain = static_cast<char*>(std::malloc(domainSize));
    bool found = false;
    if (!m_sid) {
        std::cerr << "NULL m_pSid" << std::endl;
    } else if (!domain) {
        std::cerr << "NULL ReferencedDomain" << std::endl;
    } else {
        SID_NAME_USE use;
        found = LookupAccountNameA(nullptr, m_account, m_sid, &sidSize, domain, &domainSize,
                                   &use) != FALSE;
        if (!found && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
            // Each realloc goes into a temporary, so on failure the old block stays owned and is
            // freed below. The domain buffer grows only after the SID did.
            void* sid = std::realloc(m_sid, sidSize);
            if (sid) m_sid = sid;
            char* grown = sid ? static_cast<char*>(std::realloc(domain, domainSize)) : nullptr;
            if (grown) domain = grown;
            if (!sid)
                std::cerr << "NULL m_pSid" << std::endl;
            else if (!grown)
                std::cerr << "NULL ReferencedDomain" << std::endl;
            else
                found = LookupAccountNameA(nullptr, m_account, m_sid, &sidSize, domain, &domainSize,
                                           &use) != FALSE;
        }
        // A failed lookup is reported only when a last error is set.
        if (!found && GetLastError() != ERROR_SUCCESS) {
            WriteError(GetLastError());
            std::cerr << "LookupAccountName failed" << std::endl;
        }
    }
    std::free(domain);
    // The domain name is never kept; the SID stays only for a found account, so m_sid is non-null
    // exactly when GetSid returned true.
    if (!found) FreeSid();
    return found;
}

NTSTATUS LSAPrivs::SetRight(const WCHAR* right) {
    LSA_UNICODE_STRING text;
    InitLsaString(text, right);
    // Whether the right is held is asked before any change, so the record can tell whether this
    // grant added it.
    bool held = HasRight(text);
    // A removal returns its status directly and never touches the record file.
    if (!m_bGrant) return LsaRemoveAccountRights(m_policy, m_sid, FALSE, &text, 1);

    NTSTATUS status = LsaAddAccountRights(m_policy, m_sid, &text, 1);
    // A failed add returns before the record is opened, leaving the file as it was.
    if (status != STATUS_SUCCESS) return status;
    Env record(m_rightFile);
    if (record.Open(false)) {
        // "Remove" marks a right this grant added, "Leave" one the account already held. "Acc" is
        // written only after "Priv" was, and only its failure is reported.
        if (record.AddEnvVar("Priv", held ? "Leave" : "Remove") &&
            !record.AddEnvVar("Acc", m_recordAccount))
            std::cerr << " Failed Account information " << std::endl;
        record.Close();
    }
    return status;
}

bool LSAPrivs::HasRight(const LSA_UNICODE_STRING& right) {
    PLSA_UNICODE_STRING rights = nullptr;
    ULONG count = 0;
    NTSTATUS status = LsaEnumerateAccountRights(m_policy, m_sid, &rights, &count);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        // The answer for an account that holds no right at all, as on the
        // first grant of an installation: not a failure, and nothing to say.
        SetLastError(LsaNtStatusToWinError(status));
        return false;
    }
    if (status != STATUS_SUCCESS) {
        ReportStatus(status);
        return false;
    }
    bool held = false;
    for (ULONG i = 0; i < count && !held; ++i) {
        // Length is in bytes, so this compares exactly and case-sensitively. The loop stops at the
        // first match; a count of 0 gives false.
        held = rights[i].Length == right.Length &&
               std::memcmp(rights[i].Buffer, right.Buffer, right.Length) == 0;
    }
    // The array was allocated by the LSA, so it goes back through LsaFreeMemory.
    LsaFreeMemory(rights);
    return held;
}

void LSAPrivs::InitLsaString(LSA_UNICODE_STRING& out, const WCHAR* text) {
    size_t chars = 0;
    while (text && text[chars]) ++chars;
    out.Buffer = const_cast<PWSTR>(text);
    // Length counts bytes without the terminator; MaximumLength adds one wide character. For
    // "SeServiceLogonRight", 19 characters give 38 and 40; a null text gives 0 and 2 with a null
    // buffer.
    out.Length = static_cast<USHORT>(chars * sizeof(WCHAR));
    out.MaximumLength = static_cast<USHORT>(out.Length + sizeof(WCHAR));
}

char* LSAPrivs::PromptPassword() {
    // `first` is heap memory that the caller receives. `second` lives on the stack and is wiped
    // after every comparison.
    char* first = static_cast<char*>(std::calloc(kPasswordSize, 1));
    char second[kPasswordSize];
    if (!first) return nullptr;
    // The quiet console lasts the whole loop and ends with the scope on every return.
    platform::QuietConsoleInput quiet;
    for (;;) {
        std::fputs("password? ", stdout);
        std::fflush(stdout);
        Entry entry = ReadEntry(first);
        std::fputs("\n Verify password: ", stdout);
        std::fflush(stdout);
        // The verify entry is read only after a first entry ended with a line end; otherwise it
        // counts as not given.
        Entry verify = entry == Entry::kLine ? ReadEntry(second) : Entry::kNone;
        // kNone means no byte at all. An empty line is kLine, so "\n\n" gives two matching empty
        // entries and an empty password.
        bool given = entry != Entry::kNone && verify != Entry::kNone;
        bool same = given && std::strcmp(first, second) == 0;
        explicit_bzero(second, sizeof second);
        if (same) break;
        if (given) std::fputs("\n passwords don't match try again\n", stdout);
        // Input that has ended cannot bring a matching pair.
        if (!given || verify == Entry::kEnded) {
            std::fputs("\n", stdout);
            std::fflush(stdout);
            // The entry is wiped before the buffer is freed.
            explicit_bzero(first, kPasswordSize);
            std::free(first);
            return nullptr;
        }
    }
    std::fputs("\npasswords match\n", stdout);
    std::fflush(stdout);
    return first;
}
