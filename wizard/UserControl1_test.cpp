// Tests of the wizard control's procedures, page flow, mandatory checks, field checks and fill-ins.
#include "wizard/UserControl1.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "wizard/WizardTestHost.h"

namespace wizard {
namespace {

// Evaluated once during static initialisation, so FreshStatePerTest is called before any test; the
// bool itself is never read.
[[maybe_unused]] const bool kFreshStatePerTest = wizard::testing::FreshStatePerTest();

using namespace wizard::testing;

// Box texts are compared whole, so these must match the control's messages byte for byte.
constexpr char kComma[] = "Please do not include comma";
constexpr char kEmail[] = "Please provide a valid Email Address";
constexpr char kNumber[] = "Please provide a valid number";

// --- RegGetValue ---

struct RegCase {
    // Each case writes bytes raw with type when store is set; found is the expected value of both
    // KeyFound and ValueFound.
    const char* name;
    uint32_t hive;
    DWORD type;
    std::string bytes;  // stored under the key "SOFTWARE\Test", value "V"
    bool store;
    std::string expected;
    bool found;
};

TEST(RegGetValue, ReadsTextsAndNumbersIntoItsOutcomeFields) {
    const std::string text255(255, 'a');
    // The lookup below uses "SOFTWARE\\test" and "v", so key and value names must match without
    // regard to case. DWORD cases come back as decimal text of at least three digits, "007" and
    // "000" among them; a 255-byte REG_BINARY value without a NUL comes back as its first 254
    // bytes.
    const RegCase cases[] = {
        {"string", kHkeyLocalMachine, REG_SZ, std::string("abc", 4), true, "abc", true},
        {"DWORD 7", kHkeyLocalMachine, REG_DWORD, std::string("\x07\0\0\0", 4), true, "007", true},
        {"DWORD 0", kHkeyLocalMachine, REG_DWORD, std::string(4, '\0'), true, "000", true},
        {"DWORD 1234", kHkeyLocalMachine, REG_DWORD, std::string("\xD2\x04\0\0", 4), true, "1234",
         true},
        {"DWORD above float precision", kHkeyLocalMachine, REG_DWORD,
         std::string("\x01\0\0\x01", 4), true, "16777216", true},
        {"empty string", kHkeyLocalMachine, REG_SZ, std::string(1, '\0'), true, "", true},
        {"255 bytes fit", kHkeyLocalMachine, REG_BINARY, text255, true, text255.substr(0, 254),
         true},
        // A longer value is read whole, as the buffer could not hold it.
        {"256 bytes are read whole", kHkeyLocalMachine, REG_SZ, std::string(255, 'b') + '\0', true,
         std::string(255, 'b'), true},
        {"1000 bytes are read whole", kHkeyLocalMachine, REG_SZ, std::string(999, 'c') + '\0', true,
         std::string(999, 'c'), true},
        {"missing value", kHkeyLocalMachine, REG_SZ, "", false, "", false},
        {"bad hive", 0x12345, REG_SZ, std::string("abc", 4), true, "", true},
        {"hive past the last", 0x80000007, REG_SZ, std::string("abc", 4), true, "", true},
    };
    for (const RegCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestHost host;
        UserControl1 control(host);
        HKEY key = nullptr;
        // Each case starts from an existing key with no V value.
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegDeleteValueA(key, "V");
        RegCloseKey(key);
        if (c.store) SetValue("SOFTWARE\\Test", "V", c.type, c.bytes);
        EXPECT_EQ(control.RegGetValue(c.hive, "SOFTWARE\\test", "v"), c.expected);
        EXPECT_EQ(control.KeyFound, c.found);
        EXPECT_EQ(control.ValueFound, c.found);
    }
}

TEST(RegGetValue, MissingKeyIsNotFoundAndBufferEndsAtNul) {
    TestHost host;
    UserControl1 control(host);
    // A key that does not exist gives empty text and KeyFound false.
    EXPECT_EQ(control.RegGetValue(kHkeyLocalMachine, "SOFTWARE\\Nowhere", "V"), "");
    EXPECT_FALSE(control.KeyFound);
    SetText("SOFTWARE\\Test", "V", "xyz");
    control.RegGetValue(kHkeyLocalMachine, "SOFTWARE\\Test", "V");
    // RegBuffer stays 255 bytes for a short value: the text, then a NUL, and the byte after it is
    // still a blank.
    ASSERT_EQ(control.RegBuffer.size(), 255u);
    EXPECT_EQ(control.RegBuffer.substr(0, 5), std::string("xyz\0 ", 5));
    // A value longer than the buffer is there whole, with its NUL.
    const std::string path(300, 'p');
    SetText("SOFTWARE\\Test", "V", path);
    control.RegGetValue(kHkeyLocalMachine, "SOFTWARE\\Test", "V");
    // The long value's bytes and its NUL are checked at the front of the buffer.
    EXPECT_EQ(control.RegBuffer.substr(0, path.size() + 1), path + '\0');
}

TEST(RegSetValue, CreatesTheKeyAndStoresText) {
    TestHost host;
    UserControl1 control(host);
    // Every missing level of the key is created; the lookup below checks it without regard to
    // case.
    control.RegSetValue(kHkeyLocalMachine, "SOFTWARE\\New\\Deep", "Name", "value");
    EXPECT_EQ(GetText("software\\new\\deep", "name"), "value");
    control.RegSetValue(0x80000006, "SOFTWARE\\X", "Name", "v");  // no such hive here: silent
}

// --- Page flow ---

// The page each button leads to, by installed marks: index T*4 + P*2 + V.
struct Transition {
    // The page that must be showing before the button is pressed.
    int from;
    const char* button;
    // Indexed by marks; entries for pages a combination cannot reach are never pressed, as the
    // walk only presses buttons of reached pages.
    int to[8];
};

// Worked index: Plov alone is marks 2, so BT_UI_SUBMIT leads to 3; Tesk with Vrn is marks 5,
// leading to 2.
constexpr Transition kTransitions[] = {
    {1, "BT_UI_SUBMIT", {9, 5, 3, 3, 2, 2, 2, 2}},
    {2, "BTN_CA_CI_BACK", {1, 1, 1, 1, 1, 1, 1, 1}},
    {2, "BTN_CA_CI_SUBMIT", {4, 4, 3, 3, 4, 4, 3, 3}},
    {3, "BT_PLOV_BACK", {1, 1, 1, 1, 2, 2, 2, 2}},
    {3, "BT_PLOV_NEXT", {4, 4, 4, 4, 4, 4, 4, 4}},
    {4, "BT_PROFILE_BACK", {4, 4, 3, 3, 2, 2, 3, 3}},
    {4, "BT_PROFILE_NEXT", {9, 5, 9, 5, 9, 5, 9, 5}},
    {5, "BT_VRN_CI_BACK", {1, 1, 4, 4, 4, 4, 4, 4}},
    {5, "BT_VRN_CI_NEXT", {6, 6, 6, 6, 6, 6, 6, 6}},
    {6, "BT_VRN_TO_BACK", {5, 5, 5, 5, 5, 5, 5, 5}},
    {6, "BT_TO_NEXT", {7, 7, 7, 7, 7, 7, 7, 7}},
    {7, "BT_VRN_SS_NEXT", {6, 6, 6, 6, 6, 6, 6, 6}},
    {7, "BT_VRN_TO_NEXT", {9, 9, 9, 9, 9, 9, 9, 9}},
    {8, "BT_SO_LAUNCH_SERVICE_OBLIGATION", {9, 5, 9, 5, 9, 5, 9, 5}},
};

class PageFlow : public ::testing::TestWithParam<int> {};

// Every button of every page reachable from page 1 (and from page 8, which
// only the host shows) leads where the table says, under each of the eight
// combinations of installed components.
TEST_P(PageFlow, EveryReachableButtonLeadsWhereTheTableSays) {
    const int marks = GetParam();
    // Bit 4 is Tesk, bit 2 Plov, bit 1 Vrn, matching the table's index.
    const bool tesk = marks & 4, plov = marks & 2, vrn = marks & 1;
    WizardTree tree;
    if (tesk) InstallTesk();
    if (plov) InstallPlov();
    if (vrn) InstallVrn(tree);

    // Replays a path of presses on a fresh control.
    auto reach = [&](int start, const std::vector<std::string>& path,
                     std::unique_ptr<TestHost>& host) {
        // Every press path is replayed on a new host and control, so no state carries between
        // transitions; the caller owns host so it outlives the returned control.
        host = std::make_unique<TestHost>();
        auto control = std::make_unique<UserControl1>(*host);
        Effects shown = control->Show();
        EXPECT_EQ(shown.page, 1);
        EXPECT_EQ(control->TeskInstalled, tesk);
        EXPECT_EQ(control->PlovInstalled, plov);
        EXPECT_EQ(control->VrnInstalled, vrn);
        FillPageOne(*control);
        // The access ID is set up front so BT_VRN_CI_NEXT's check passes on every path.
        control->SetText("TXT_VRN_CI_CUSTOMER_ACCESS_ID", "CUST-1");
        // Page 8 is reachable only through ShowServiceObligationPage.
        if (start == 8) control->ShowServiceObligationPage();
        for (const std::string& button : path) control->Click(button);
        return control;
    };

    std::set<int> seen;
    for (int start : {1, 8}) {
        // Breadth-first walk: each page is explored once, through the first path that reached it;
        // seen is shared by both starts.
        std::deque<std::pair<int, std::vector<std::string>>> queue{{start, {}}};
        while (!queue.empty()) {
            auto [page, path] = queue.front();
            queue.pop_front();
            if (!seen.insert(page).second) continue;
            for (const Transition& t : kTransitions) {
                if (t.from != page) continue;
                SCOPED_TRACE(std::string(t.button) + " from page " + std::to_string(page));
                std::unique_ptr<TestHost> host;
                auto control = reach(start, path, host);
                // The replay must land on the page the queue recorded.
                ASSERT_EQ(control->Page(), page);
                Effects effects = control->Click(t.button);
                EXPECT_EQ(effects.page, t.to[marks]);
                // After each press exactly one page frame is visible.
                EXPECT_TRUE(control->Visible(UserControl1::PageFrame(t.to[marks])));
                for (int other = 1; other <= 9; ++other) {
                    if (other == t.to[marks]) continue;
                    EXPECT_FALSE(control->Visible(UserControl1::PageFrame(other)));
                }
                std::vector<std::string> next = path;
                next.push_back(t.button);
                queue.push_back({t.to[marks], next});
            }
        }
    }
    // Page 9 is always reached; page 4 exactly when Tesk or Plov is installed; page 5 exactly when
    // Vrn is.
    EXPECT_TRUE(seen.count(9));
    EXPECT_EQ(seen.count(4) == 1, tesk || plov) << "the profile page only with Tesk or Plov";
    EXPECT_EQ(seen.count(5) == 1, vrn);
}

// One run for each of the eight values of marks.
INSTANTIATE_TEST_SUITE_P(InstalledMarks, PageFlow, ::testing::Range(0, 8));

TEST(PageFlow, ButtonsOfOtherPagesAndUnknownNamesDoNothing) {
    WizardTree tree;
    ShownWizard wizard;
    UserControl1& control = wizard.control;
    FillPageOne(control);
    // A button of a page not shown leaves the page and writes nothing; an unknown name does the
    // same.
    EXPECT_EQ(control.Click("BT_PROFILE_NEXT").page, 1);
    EXPECT_EQ(control.Click("NO_SUCH_BUTTON").page, 1);
    EXPECT_TRUE(WrittenValues().empty());
    // With no component installed the profile button reads "&Finish" while the Vrn button keeps
    // "&Next".
    EXPECT_EQ(control.Text("BT_PROFILE_NEXT"), "&Finish");
    EXPECT_EQ(control.Text("BT_VRN_TO_NEXT"), "&Next");
}

// --- Mandatory checks ---

struct MandatoryCase {
    const char* name;
    // Texts applied after FillPageOne, each blanking the fields its case tests.
    std::vector<std::pair<const char*, const char*>> texts;
    const char* message;
    // The field expected to receive the focus with the box.
    const char* focus;
};

TEST(MandatoryChecks, PageOneFirstFailureWinsAndNothingIsWritten) {
    // Checked in the order user, company, email, serial, phone; a tab or blanks alone count as
    // empty.
    const MandatoryCase cases[] = {
        {"blank user name",
         {{"TXT_UI_USER_NAME", "   "}},
         "Please enter the User Name",
         "TXT_UI_USER_NAME"},
        {"empty company",
         {{"TXT_UI_COMPANY_NAME", ""}},
         "Please enter the Company Name",
         "TXT_UI_COMPANY_NAME"},
        {"email before serial and phone",
         {{"TXT_UI_EMAIL", " "}, {"TXT_UI_SYSTEM_SERIAL_NUMBER", ""}, {"TXT_UI_PHONE_NUMBER", ""}},
         "Please enter the Email Address",
         "TXT_UI_EMAIL"},
        {"serial before phone",
         {{"TXT_UI_SYSTEM_SERIAL_NUMBER", "\t"}, {"TXT_UI_PHONE_NUMBER", ""}},
         "Please enter the system Serial Number",
         "TXT_UI_SYSTEM_SERIAL_NUMBER"},
        {"phone",
         {{"TXT_UI_PHONE_NUMBER", ""}},
         "Please enter the phone number",
         "TXT_UI_PHONE_NUMBER"},
        {"user name wins over all",
         {{"TXT_UI_USER_NAME", ""}, {"TXT_UI_COMPANY_NAME", ""}},
         "Please enter the User Name",
         "TXT_UI_USER_NAME"},
    };
    for (const MandatoryCase& c : cases) {
        SCOPED_TRACE(c.name);
        ShownWizard wizard;
        UserControl1& control = wizard.control;
        FillPageOne(control);
        // The SMTP server is blanked in every case to show it never blocks the submit.
        control.SetText("TXT_UI_SMTP_MAIL_SERVER", "");  // never mandatory
        for (const auto& [field, text] : c.texts) control.SetText(field, text);
        Effects effects = control.Click("BT_UI_SUBMIT");
        ASSERT_EQ(effects.messages.size(), 1u);
        EXPECT_EQ(effects.messages[0], (MessageBox{c.message, kMandatoryTitle}));
        EXPECT_EQ(effects.focus, c.focus);
        EXPECT_EQ(effects.page, 1);
        EXPECT_TRUE(WrittenValues().empty());
        // TXT_CUSTOMER staying empty shows the fill-ins run only after every check passes.
        EXPECT_EQ(control.Text("TXT_CUSTOMER"), "") << "no fill-in after a failed check";
    }
}

struct TransportCase {
    const char* name;
    std::vector<std::pair<const char*, int>> options;
    std::vector<std::pair<const char*, const char*>> texts;
    // A null message means the page moves to 7 with no box.
    const char* message;  // nullptr: the page moves on
    const char* focus;
};

TEST(MandatoryChecks, TransportPageChecksInItsOrder) {
    // Both this text and kDestination keep their odd spacing, as the comparison is exact.
    constexpr char kHostPort[] =
        "Please enter the hostname and port (in the format hostname:port)for the SMTP server ";
    constexpr char kSmtpAddress[] = "Please enter an email address recognised by the SMTP server";
    constexpr char kDestination[] = " Please enter a destination email address";
    // The data-back choices are checked before the local ones; email with SMTP needs server then
    // address, while MAPI or FTP need nothing. Local FTP needs the upload directory before
    // TXT_PTR_855; local email with SMTP needs server, address and destination; with MAPI only the
    // destination.
    const TransportCase cases[] = {
        {"nothing chosen", {}, {}, nullptr, ""},
        {"email and SMTP: server first",
         {{"OPT_VRN_TO_DBC", 0}, {"OPT_VRN_TO_DBC_EO", 4}},
         {},
         kHostPort,
         "TXT_VRN_TO_DBC_EO_SERVER"},
        {"email and SMTP: then the address",
         {{"OPT_VRN_TO_DBC", 0}, {"OPT_VRN_TO_DBC_EO", 4}},
         {{"TXT_VRN_TO_DBC_EO_SERVER", "smtp:25"}},
         kSmtpAddress,
         "TXT_VRN_TO_DBC_EO_EMAIL_ADDRESS"},
        {"email and MAPI needs nothing",
         {{"OPT_VRN_TO_DBC", 0}, {"OPT_VRN_TO_DBC_EO", 3}},
         {},
         nullptr,
         ""},
        {"FTP data back needs nothing",
         {{"OPT_VRN_TO_DBC", 1}, {"OPT_VRN_TO_DBC_EO", 4}},
         {},
         nullptr,
         ""},
        {"local FTP: upload directory before address",
         {{"OPT_VRN_TO_LC", 1}},
         {},
         "Please enter the local ftp upload directory",
         "TXT_VRN_TO_LC_LFO_FTP_ADDRESS"},
        {"local FTP: address",
         {{"OPT_VRN_TO_LC", 1}},
         {{"TXT_VRN_TO_LC_LFO_FTP_ADDRESS", "/up"}},
         "Please enter the local ftp address",
         "TXT_PTR_855"},
        {"local email SMTP: server",
         {{"OPT_VRN_TO_LC", 0}, {"OPT_VRN_TO_LC_LEO", 0}},
         {},
         kHostPort,
         "TXT_VRN_TO_LC_LEO_SERVER"},
        {"local email SMTP: destination last",
         {{"OPT_VRN_TO_LC", 0}, {"OPT_VRN_TO_LC_LEO", 0}},
         {{"TXT_VRN_TO_LC_LEO_SERVER", "s:25"}, {"TXT_VRN_TO_LC_LEO_EMAIL_ADDRESS", "a@b.c"}},
         kDestination,
         "TXT_VRN_TO_LC_LEO_DESTINATION_ADDRESS"},
        {"local email MAPI: only the destination",
         {{"OPT_VRN_TO_LC", 0}, {"OPT_VRN_TO_LC_LEO", 1}},
         {},
         kDestination,
         "TXT_VRN_TO_LC_LEO_DESTINATION_ADDRESS"},
        {"data back before local copies",
         {{"OPT_VRN_TO_DBC", 0}, {"OPT_VRN_TO_DBC_EO", 4}, {"OPT_VRN_TO_LC", 1}},
         {},
         kHostPort,
         "TXT_VRN_TO_DBC_EO_SERVER"},
    };
    for (const TransportCase& c : cases) {
        SCOPED_TRACE(c.name);
        WizardTree tree;
        // Vrn alone, so BT_UI_SUBMIT leads to 5 and BT_VRN_CI_NEXT to 6.
        InstallVrn(tree);
        ShownWizard wizard;
        UserControl1& control = wizard.control;
        FillPageOne(control);
        control.SetText("TXT_VRN_CI_CUSTOMER_ACCESS_ID", "C1");
        control.Click("BT_UI_SUBMIT");
        ASSERT_EQ(control.Click("BT_VRN_CI_NEXT").page, 6);
        for (const auto& [group, index] : c.options) control.OptionClick(group, index);
        for (const auto& [field, text] : c.texts) control.SetText(field, text);
        Effects effects = control.Click("BT_TO_NEXT");
        if (!c.message) {
            EXPECT_TRUE(effects.messages.empty());
            EXPECT_EQ(effects.page, 7);
            continue;
        }
        ASSERT_EQ(effects.messages.size(), 1u);
        EXPECT_EQ(effects.messages[0], (MessageBox{c.message, kMandatoryTitle}));
        EXPECT_EQ(effects.focus, c.focus);
        // A failed check keeps the transport page.
        EXPECT_EQ(effects.page, 6);
    }
}

TEST(MandatoryChecks, CustomerAccessIdOnPageFive) {
    WizardTree tree;
    InstallVrn(tree);
    ShownWizard wizard;
    UserControl1& control = wizard.control;
    FillPageOne(control);
    // Vrn alone, so page one leads to 5.
    ASSERT_EQ(control.Click("BT_UI_SUBMIT").page, 5);
    // An ID of blanks alone counts as missing.
    control.SetText("TXT_VRN_CI_CUSTOMER_ACCESS_ID", "  ");
    Effects effects = control.Click("BT_VRN_CI_NEXT");
    EXPECT_EQ(effects.messages,
              (std::vector<MessageBox>{{"Please enter a Customer ID", kMandatoryTitle}}));
    EXPECT_EQ(effects.focus, "TXT_VRN_CI_CUSTOMER_ACCESS_ID");
    EXPECT_EQ(effects.page, 5);
}

// --- Leave checks ---

struct LeaveCase {
    const char* field;
    // Expected boxes, in order, for leaving the field with the text "x,y".
    std::vector<std::string> messages;  // for the text "x,y"
};

TEST(LeaveChecks, EveryCheckedFieldRefusesACommaAndGetsTheFocusBack) {
    // Address fields and number fields show a second box after the comma box, as "x,y" fails their
    // own check too.
    const LeaveCase cases[] = {
        {"TXT_UI_USER_NAME", {kComma}},
        {"TXT_UI_COMPANY_NAME", {"Please do not include comma in company name"}},
        {"TXT_UI_PHONE_NUMBER", {kComma}},
        {"TXT_UI_EMAIL", {kComma, kEmail}},
        {"TXT_UI_SMTP_MAIL_SERVER", {kComma}},
        {"TXT_UI_SYSTEM_SERIAL_NUMBER", {kComma}},
        {"TXT_SERVER", {kComma}},
        {"LBL_FROM_EMAIL", {kComma}},
        {"TXT_TO", {kComma, kEmail}},
        {"TXT_PLOV_SERVER", {kComma}},
        {"LBL_PLOV_FROM_EMAIL", {kComma}},
        {"TXT_PLOV_TO_EMAIL", {kComma, kEmail}},
        {"TXT_CUSTOMER", {kComma}},
        {"TXT_ADDRESS", {kComma}},
        {"TXT_PRIMARY_CONTACT", {kComma}},
        {"TXT_SECONDARY_CONTACT", {kComma}},
        {"TXT_PHONE_NUMBER", {kComma}},
        {"TXT_SPECIAL_INSTRUCTION", {kComma}},
        {"TXT_SYSTEM_TYPE", {kComma}},
        {"TXT_SYSTEM_SN", {kComma}},
        {"TXT_SYSTEM_NAME", {kComma}},
        {"TXT_VRN_CI_CUSTOMER_ACCESS_ID", {kComma}},
        {"TXT_VRN_CI_TAM_NAME", {kComma}},
        {"TXT_VRN_CI_TAM_EMAIL", {kComma, kEmail}},
        {"TXT_VRN_TO_DBC_MAX_ARCHIVE", {kComma, kNumber}},
        {"TXT_VRN_TO_DBC_EO_SERVER", {kComma}},
        {"TXT_VRN_TO_DBC_EO_EMAIL_ADDRESS", {kComma, kEmail}},
        {"TXT_VRN_TO_LC_LEO_SERVER", {kComma}},
        {"TXT_VRN_TO_LC_LEO_EMAIL_ADDRESS", {kComma, kEmail}},
        {"TXT_VRN_TO_LC_LEO_DESTINATION_ADDRESS", {kComma}},
        {"TXT_PTR_855", {kComma}},
        {"TXT_VRN_TO_LC_LFO_FTP_ADDRESS", {kComma}},
        {"TXT_VRN_TO_LC_LFO_FTP_LOGIN", {kComma}},
        {"TXT_VRN_TO_LC_LFO_FTP_PASSWORD", {kComma}},
        {"TXT_VRN_SSI_S_DAY_MONTH", {kComma, kNumber}},
        {"TXT_VRN_SSI_S_TIME", {kComma}},
    };
    // The table's size is pinned so a removed row is noticed.
    ASSERT_EQ(std::size(cases), 36u);
    TestHost host;
    UserControl1 control(host);
    for (const LeaveCase& c : cases) {
        SCOPED_TRACE(c.field);
        // A true result confirms each name is a settable text control.
        ASSERT_TRUE(control.SetText(c.field, "x,y"));
        Effects effects = control.LeaveField(c.field);
        EXPECT_EQ(effects.messages, Boxes(c.messages));
        EXPECT_EQ(effects.focus, c.field);
        // Each field's check runs on its own, whatever failed before.
        ASSERT_TRUE(control.SetText(c.field, ""));
        // Empty text passes every check: no box and no focus.
        Effects empty = control.LeaveField(c.field);
        EXPECT_TRUE(empty.messages.empty());
        EXPECT_EQ(empty.focus, "");
    }
}

TEST(LeaveChecks, FurtherChecksOnTextsWithoutComma) {
    struct Case {
        const char* field;
        const char* text;
        std::vector<std::string> messages;
    } cases[] = {
        {"TXT_UI_EMAIL", "ann@acme.example", {}},
        {"TXT_UI_EMAIL", "ann@acme", {kEmail}},
        {"TXT_TO", ".@", {}},
        {"TXT_VRN_TO_DBC_MAX_ARCHIVE", " 12 ", {}},
        {"TXT_VRN_TO_DBC_MAX_ARCHIVE", "12a", {kNumber}},
        {"TXT_VRN_SSI_S_DAY_MONTH", "1.5", {}},
        {"LBL_FROM_EMAIL", "not an address", {}},
        {"TXT_VRN_SSI_USER_NAME", "a,b", {}},
        {"Combo_VRN_SSI_S_FREQUENCY", "a,b", {}},
        {"NO_SUCH_FIELD", "", {}},
    };
    TestHost host;
    UserControl1 control(host);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.text);
        control.SetText(c.field, c.text);
        Effects effects = control.LeaveField(c.field);
        EXPECT_EQ(effects.messages, Boxes(c.messages));
        // The focus returns to the field only when a box is shown.
        EXPECT_EQ(effects.focus, c.messages.empty() ? "" : c.field);
    }
}

TEST(SetText, RefusesUnknownControlsHugeTextsAndBadUtf8) {
    TestHost host;
    UserControl1 control(host);
    // Buttons and labels cannot be set; kMaxFieldText is inclusive, and invalid UTF-8 is refused
    // while valid multibyte text is kept byte for byte.
    EXPECT_FALSE(control.SetText("BT_UI_SUBMIT", "x"));
    EXPECT_FALSE(control.SetText("LBL_VRN_CI_COMPANY_NAME", "x"));
    EXPECT_FALSE(control.SetText("TXT_ADDRESS", std::string(kMaxFieldText + 1, 'a')));
    EXPECT_FALSE(control.SetText("TXT_ADDRESS", "\xFF"));
    EXPECT_TRUE(control.SetText("TXT_ADDRESS", std::string(kMaxFieldText, 'a')));
    EXPECT_TRUE(control.SetText("TXT_ADDRESS", "M\xC3\xBCnchen"));
    EXPECT_EQ(control.Text("TXT_ADDRESS"), "M\xC3\xBCnchen");
    EXPECT_EQ(UserControl1::TextControls().size(), 39u);
}

// --- Options ---

TEST(Options, FramesFollowTheChosenTransport) {
    TestHost host;
    UserControl1 control(host);
    // All four frames start enabled, before any option is chosen.
    for (const char* frame :
         {"FRAME_VRN_TO_DBC_EO", "FRAME_VRN_TO_LC_LEO", "FRAME_VRN_TO_LC_LFO", "FRAME_VRN_SSI_S"})
        EXPECT_TRUE(control.Enabled(frame)) << "enabled at design time: " << frame;
    // At start no option is selected and the box is unchecked.
    EXPECT_FALSE(control.Option("OPT_VRN_TO_DBC").has_value());
    EXPECT_FALSE(control.Checked());

    struct Case {
        const char* group;
        int index;
        const char* frame;
        bool enabled;
    } cases[] = {
        {"OPT_VRN_TO_DBC", 1, "FRAME_VRN_TO_DBC_EO", false},
        {"OPT_VRN_TO_DBC", 0, "FRAME_VRN_TO_DBC_EO", true},
        {"OPT_VRN_TO_DBC", 2, "FRAME_VRN_TO_DBC_EO", false},
        {"OPT_VRN_TO_LC", 0, "FRAME_VRN_TO_LC_LEO", true},
        {"OPT_VRN_TO_LC", 0, "FRAME_VRN_TO_LC_LFO", false},
        {"OPT_VRN_TO_LC", 1, "FRAME_VRN_TO_LC_LEO", false},
        {"OPT_VRN_TO_LC", 1, "FRAME_VRN_TO_LC_LFO", true},
        {"OPT_VRN_TO_LC", 2, "FRAME_VRN_TO_LC_LEO", false},
        {"OPT_VRN_TO_LC", 2, "FRAME_VRN_TO_LC_LFO", false},
        {"OPTION_STARTSERVICE", 1, "FRAME_VRN_SSI_S", false},
        {"OPTION_STARTSERVICE", 0, "FRAME_VRN_SSI_S", true},
    };
    // Cases run in order on one control: LC 0 enables the email frame and disables the FTP frame,
    // 1 swaps them, 2 disables both; DBC 1 or 2 disables the email-option frame; StartService 1
    // disables the schedule frame.
    for (const Case& c : cases) {
        control.OptionClick(c.group, c.index);
        EXPECT_EQ(control.Option(c.group), c.index);
        EXPECT_EQ(control.Enabled(c.frame), c.enabled) << c.group << " " << c.index;
    }
    // Index 2 is not in the Notification group, so nothing is selected; likewise index 0 of
    // OPT_VRN_TO_DBC_EO, whose indices are 3 and 4.
    control.OptionClick("Notification", 2);  // index 2 is not used
    EXPECT_FALSE(control.Option("Notification").has_value());
    control.OptionClick("OPT_VRN_TO_DBC_EO", 0);
    EXPECT_FALSE(control.Option("OPT_VRN_TO_DBC_EO").has_value());
}

// --- Fill-ins ---

TEST(FillIns, LocalhostIsReplacedForTeskOnlyAndCompanyOnEveryPass) {
    WizardTree tree;
    InstallTesk();
    InstallPlov();
    ShownWizard wizard;
    UserControl1& control = wizard.control;
    FillPageOne(control);
    // " localhost " is trimmed before comparing and so replaced; the Plov server's "localhost" is
    // not blank and stays.
    control.SetText("TXT_SERVER", " localhost ");
    control.SetText("TXT_PLOV_SERVER", "localhost");
    control.SetText("TXT_TO", "");
    // TXT_CUSTOMER is overwritten although it already holds text.
    control.SetText("TXT_CUSTOMER", "Old name");
    ASSERT_EQ(control.Click("BT_UI_SUBMIT").page, 2);
    EXPECT_EQ(control.Text("TXT_SERVER"), "mail.acme.example.com");
    EXPECT_EQ(control.Text("TXT_TO"), "ann@acme.example.com");
    EXPECT_EQ(control.Text("TXT_CUSTOMER"), "Acme Ltd");
    // The system name takes the host's name because it was blank.
    EXPECT_EQ(control.Text("TXT_SYSTEM_NAME"), "norbahost");
    EXPECT_EQ(control.Text("TXT_PHONE_NUMBER"), "555 0100");
    EXPECT_EQ(control.Text("LBL_VRN_CI_COMPANY_NAME"), "Acme Ltd");
    EXPECT_EQ(control.Text("LBL_VRN_CI_CONTACT_NAME"), "Ann Smith");
    EXPECT_EQ(control.Text("LBL_VRN_CI_CONTACT_TELEPHONE"), "555 0100");
    EXPECT_EQ(control.Text("LBL_VRN_CI_CONTACT_EMAIL"), "ann@acme.example.com");
    EXPECT_EQ(control.Text("LBL_VRN_CI_SYSTEM_SERIAL_NUMBER"), "SN-42");

    ASSERT_EQ(control.Click("BTN_CA_CI_SUBMIT").page, 3);
    EXPECT_EQ(control.Text("TXT_PLOV_SERVER"), "localhost") << "kept on the Plov page";

    // Back to page 1, a new company name replaces the customer again; a
    // filled server or recipient stays.
    control.Click("BT_PLOV_BACK");
    control.Click("BTN_CA_CI_BACK");
    control.SetText("TXT_UI_COMPANY_NAME", "  Beta Corp ");
    control.SetText("TXT_UI_SMTP_MAIL_SERVER", "other.example.com");
    control.SetText("TXT_UI_EMAIL", "x@beta.example.com");
    ASSERT_EQ(control.Click("BT_UI_SUBMIT").page, 2);
    // Untrimmed in TXT_CUSTOMER, trimmed in the label; server and recipient keep their first-pass
    // values, being neither blank nor "localhost".
    EXPECT_EQ(control.Text("TXT_CUSTOMER"), "  Beta Corp ");
    EXPECT_EQ(control.Text("LBL_VRN_CI_COMPANY_NAME"), "Beta Corp");
    EXPECT_EQ(control.Text("TXT_SERVER"), "mail.acme.example.com");
    EXPECT_EQ(control.Text("TXT_TO"), "ann@acme.example.com");
}

TEST(FillIns, ProfilePageGetsContactAndSerialWhenEmpty) {
    WizardTree tree;
    InstallPlov();
    ShownWizard wizard;
    UserControl1& control = wizard.control;
    FillPageOne(control);
    control.SetText("TXT_UI_USER_NAME", "  Ann  ");
    // Plov alone leads to 3, with its blank server and recipient filled from page one.
    ASSERT_EQ(control.Click("BT_UI_SUBMIT").page, 3);
    EXPECT_EQ(control.Text("TXT_PLOV_SERVER"), "mail.acme.example.com");
    EXPECT_EQ(control.Text("TXT_PLOV_TO_EMAIL"), "ann@acme.example.com");
    control.SetText("TXT_SYSTEM_SN", "kept");
    // The profile fill-in gives the primary contact the trimmed user name, and the serial typed
    // before is kept.
    ASSERT_EQ(control.Click("BT_PLOV_NEXT").page, 4);
    EXPECT_EQ(control.Text("TXT_PRIMARY_CONTACT"), "Ann");
    EXPECT_EQ(control.Text("TXT_SYSTEM_SN"), "kept");
}

}  // namespace
}  // namespace wizard
