// Tests of account look-up and the account-rights store.
//
// The store keeps the rights in the process's registry under the account's
// fixed key: each case runs against a registry of its own (the fixture), so
// that the rights one case leaves do not meet the next in one process.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/RegKey.h"
#include "platform/winlsa.h"
#include "testing/support/CaseLocale.h"
#include "testing/support/KernelTestSupport.h"

namespace {

// Name of the account the test runs as, looked up by real user id in the password database; empty
// when the id has no entry, and then the look-up in SetUp fails.
std::string ThisUser() {
    passwd* entry = getpwuid(getuid());
    return entry ? entry->pw_name : "";
}

// Builds a counted UTF-16 string over `text` without copying it. Length is in bytes without the
// terminator, and MaximumLength counts the terminator: "abc" gives 6 and 8. The result points into
// `text`, so that string must outlive it.
LSA_UNICODE_STRING Text(const std::u16string& text) {
    return {static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2 + 2),
            const_cast<char16_t*>(text.c_str())};
}

class AccountRightsTest : public ::testing::Test {
protected:
    void SetUp() override {
        LSA_OBJECT_ATTRIBUTES attributes{};
        ASSERT_EQ(LsaOpenPolicy(nullptr, &attributes, POLICY_ALL_ACCESS, &m_policy),
                  STATUS_SUCCESS);
        // In-out: the room offered for the identifier, replaced by the size the call writes.
        DWORD sidSize = sizeof m_sid;
        char domain[256];
        DWORD domainSize = sizeof domain;
        SID_NAME_USE use;
        ASSERT_TRUE(LookupAccountNameA(nullptr, ThisUser().c_str(), m_sid, &sidSize, domain,
                                       &domainSize, &use))
            << GetLastError();
        EXPECT_EQ(use, SidTypeUser);
    }
    // Closes the handle SetUp opened; each case gets a policy handle of its own.
    void TearDown() override { LsaClose(m_policy); }

    // Enumerates the rights of m_sid and leaves the call's status in m_status for the case to
    // check. On failure count stays 0, so the result is empty. Sorting makes comparisons
    // independent of the store's order.
    std::vector<std::u16string> Rights() {
        PLSA_UNICODE_STRING rights = nullptr;
        ULONG count = 0;
        std::vector<std::u16string> out;
        m_status = LsaEnumerateAccountRights(m_policy, m_sid, &rights, &count);
        // Length is in bytes, so halving it gives UTF-16 units; the copy does not rely on a
        // terminator.
        for (ULONG i = 0; i < count; ++i) out.emplace_back(rights[i].Buffer, rights[i].Length / 2);
        LsaFreeMemory(rights);
        std::sort(out.begin(), out.end());
        return out;
    }

    LSA_HANDLE m_policy = nullptr;
    unsigned char m_sid[64] = {};
    NTSTATUS m_status = STATUS_SUCCESS;
    // As a member, it is constructed before SetUp runs and destroyed after TearDown, so it spans
    // the whole case.
    tavro::testing::FreshState m_state;
};

TEST_F(AccountRightsTest, LookupGivesTheUsersIdentifierAndAsksForRoom) {
    DWORD sidSize = 4;
    DWORD domainSize = 1;
    unsigned char sid[4];
    char domain[1];
    SID_NAME_USE use;
    std::string prefixed = ".\\" + ThisUser();
    EXPECT_FALSE(
        LookupAccountNameA(nullptr, prefixed.c_str(), sid, &sidSize, domain, &domainSize, &use));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // An identifier with two subauthorities: an 8-byte header plus 2 × 4 bytes gives 16.
    EXPECT_EQ(sidSize, 16u);
    EXPECT_GT(domainSize, 1u);

    std::vector<unsigned char> grown(sidSize);
    std::vector<char> grownDomain(domainSize);
    ASSERT_TRUE(LookupAccountNameA(nullptr, prefixed.c_str(), grown.data(), &sidSize,
                                   grownDomain.data(), &domainSize, &use));
    // The prefixed name must resolve to the same bytes SetUp got for the bare name.
    EXPECT_EQ(std::vector<unsigned char>(m_sid, m_sid + 16), grown);
    // Byte 7 is the last byte of the identifier's six-byte authority, which matches the 22 in the
    // key path below.
    EXPECT_EQ(grown[7], 22) << "authority of the system's users";
}

TEST_F(AccountRightsTest, UnknownAccountIsNotMapped) {
    DWORD sidSize = sizeof m_sid;
    char domain[64];
    DWORD domainSize = sizeof domain;
    SID_NAME_USE use;
    EXPECT_FALSE(LookupAccountNameA(nullptr, "no-such-account-here", m_sid, &sidSize, domain,
                                    &domainSize, &use));
    EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
}

TEST_F(AccountRightsTest, RightsAreAddedFoundAndRemoved) {
    EXPECT_TRUE(Rights().empty());
    // The fresh registry has no key for the account yet, so enumeration reports not-found rather
    // than an empty success.
    EXPECT_EQ(m_status, STATUS_OBJECT_NAME_NOT_FOUND);

    std::u16string logon = u"SeServiceLogonRight";
    // Lower case on purpose: the store keeps its own spelling of a known right, as the expectation
    // below shows.
    std::u16string batch = u"sebatchlogonright";
    LSA_UNICODE_STRING both[] = {Text(logon), Text(batch)};
    ASSERT_EQ(LsaAddAccountRights(m_policy, m_sid, both, 2), STATUS_SUCCESS);
    // Adding the first right again must succeed without storing a duplicate, so exactly two rights
    // remain.
    ASSERT_EQ(LsaAddAccountRights(m_policy, m_sid, both, 1), STATUS_SUCCESS);
    std::vector<std::u16string> rights = Rights();
    EXPECT_EQ(rights, (std::vector<std::u16string>{u"SeBatchLogonRight", u"SeServiceLogonRight"}));

    // Another process's view: the registry store.
    platform::RegKey key;
    ASSERT_EQ(key.Open("SECURITY\\Policy\\Accounts\\S-1-22-1-" + std::to_string(getuid())),
              ERROR_SUCCESS);
    // Each right is a DWORD value of 1 named in the store's own spelling.
    EXPECT_EQ(key.GetDword("SeServiceLogonRight"), 1u);
    // Closed so that the same object can be reopened at the end of the case.
    key.Close();

    ASSERT_EQ(LsaRemoveAccountRights(m_policy, m_sid, FALSE, both, 1), STATUS_SUCCESS);
    EXPECT_EQ(Rights(), (std::vector<std::u16string>{u"SeBatchLogonRight"}));
    // TRUE with no list removes every right. The account's key then goes too, so the open below
    // fails.
    ASSERT_EQ(LsaRemoveAccountRights(m_policy, m_sid, TRUE, nullptr, 0), STATUS_SUCCESS);
    EXPECT_TRUE(Rights().empty());
    EXPECT_EQ(key.Open("SECURITY\\Policy\\Accounts\\S-1-22-1-" + std::to_string(getuid())),
              ERROR_FILE_NOT_FOUND);
}

// A right's name matches in any ASCII case under a locale whose case of "i"
// is not ASCII's, as a Java VM in the process may set it.
TEST_F(AccountRightsTest, RightNamesMatchInATurkishLocale) {
    std::string why;
    // The skip carries the reason the locale could not be set.
    if (!tavro::testing::UseTurkishLocale("UTF-8", why)) GTEST_SKIP() << why;
    std::u16string shouted = u"SESERVICELOGONRIGHT";
    LSA_UNICODE_STRING right = Text(shouted);
    // The result is kept and the C locale restored before any assertion can return from the case.
    // Otherwise a failure would leave the Turkish locale set, where 'I' does not lower to 'i'.
    const NTSTATUS added = LsaAddAccountRights(m_policy, m_sid, &right, 1);
    tavro::testing::UseCLocale();
    ASSERT_EQ(added, STATUS_SUCCESS);
    EXPECT_EQ(Rights(), (std::vector<std::u16string>{u"SeServiceLogonRight"}));
}

TEST_F(AccountRightsTest, BadRequestsGiveTheirStatus) {
    std::u16string unknown = u"SeNoSuchRight";
    LSA_UNICODE_STRING right = Text(unknown);
    EXPECT_EQ(LsaAddAccountRights(m_policy, m_sid, &right, 1), STATUS_NO_SUCH_PRIVILEGE);
    // Byte 0 is 9 and the rest are zero, so the identifier is not a well-formed one.
    unsigned char bad[16] = {9};
    std::u16string logon = u"SeServiceLogonRight";
    LSA_UNICODE_STRING good = Text(logon);
    EXPECT_EQ(LsaAddAccountRights(m_policy, bad, &good, 1), STATUS_INVALID_PARAMETER);
    int notAPolicy = 0;
    EXPECT_EQ(LsaAddAccountRights(&notAPolicy, m_sid, &good, 1), STATUS_INVALID_HANDLE);
    // Nothing was stored for the account, because every add above failed, so the remove reports
    // not-found.
    EXPECT_EQ(LsaRemoveAccountRights(m_policy, m_sid, FALSE, &good, 1),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(LsaNtStatusToWinError, TranslatesTheStoresStatuses) {
    struct Case {
        NTSTATUS status;
        ULONG error;
    } cases[] = {
        {STATUS_SUCCESS, ERROR_SUCCESS},
        {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {STATUS_NO_SUCH_PRIVILEGE, ERROR_NO_SUCH_PRIVILEGE},
        {STATUS_NONE_MAPPED, ERROR_NONE_MAPPED},
        {STATUS_INTERNAL_DB_ERROR, ERROR_BADDB},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
    };
    // Streaming the status names the failing row.
    for (const Case& c : cases) EXPECT_EQ(LsaNtStatusToWinError(c.status), c.error) << c.status;
}

}  // namespace
