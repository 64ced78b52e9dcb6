// The wizard control's buttons that store settings: registry values, settings files, the Vrn INI
// file, the service installation.
#include "platform/base/Posix.h"
#include "platform/winerror.h"
#include "wizard/UserControl1.h"
#include "wizard/WizardKeys.h"
#include "wizard/WizardText.h"

namespace wizard {
namespace {

// Appended after every line, the last included, so a written file always ends with a line break:
// three lines give three "\r\n" pairs.
constexpr char kLineEnd[] = "\r\n";

// Where collected Vrn data goes back to the maker's support centre.
constexpr char kSupportEmail[] = "vrn-data@support.pelmar.example.com";
// Stored as FTPAddress in the Vrn INI, as kSupportEmail is stored as EmailAddress; neither value
// comes from a form field.
constexpr char kSupportFtp[] = "ftp.support.pelmar.example.com";

// Turns a Win32 code into message text. When the platform has no text for the code it falls back
// to the number, so code 1234 without text gives "Error 1234.".
std::string ErrorText(DWORD code) {
    const char* text = platform::Win32ErrorText(code);
    return text ? text : "Error " + std::to_string(code) + ".";
}

}  // namespace

// Joins the lines and writes them under InstallRoot at the relative path; path is only the name
// shown in a message. On failure it queues one information box and returns false, so each caller
// returns before touching the registry or the page.
bool UserControl1::WriteSettingsFile(const char* relative, const std::string& path,
                                     const std::vector<std::string>& lines, Effects& effects) {
    // Without an install path nothing may land in the current directory.
    DWORD rc = ERROR_PATH_NOT_FOUND;
    // With an empty InstallRoot, rc stays ERROR_PATH_NOT_FOUND, so the box reads "<path>: The path
    // does not exist." and no write is attempted.
    if (!InstallRoot.empty()) {
        std::string bytes;
        for (const std::string& line : lines) bytes += line + kLineEnd;
        rc = host_.WriteFile(InstallRoot, relative, bytes);
    }
    if (rc == ERROR_SUCCESS) return true;
    // The box pairs the caller's display path with the error text, for example "...PROFILE.TXT:
    // Access is denied." when a directory has the file's name.
    effects.messages.push_back({path + ": " + ErrorText(rc), kInformationTitle});
    return false;
}

// Writes one key into IniSection of IniFile under InstallRoot. Both members must already be set,
// as BT_VRN_TO_NEXT_Click does before its first call. A failure queues one box naming
// VrnConfigIni.
bool UserControl1::IniSetValue(const std::string& key, const std::string& value, Effects& effects) {
    // A blank or whitespace-only value is written as a single space; any other value goes in
    // untrimmed, so "  x" stays "  x".
    std::string stored = Trim(value).empty() ? " " : value;
    DWORD rc = host_.WriteProfileString(InstallRoot, IniFile, IniSection, key, stored);
    if (rc == ERROR_SUCCESS) return true;
    effects.messages.push_back({VrnConfigIni + ": " + ErrorText(rc), kInformationTitle});
    return false;
}

// The Require calls short-circuit: only the first blank field in this order gets its box and the
// focus. Nothing below runs after a failure, so neither the registry nor any fill-in changes.
void UserControl1::BT_UI_SUBMIT_Click(Effects& effects) {
    if (!Require("TXT_UI_USER_NAME", "Please enter the User Name", effects) ||
        !Require("TXT_UI_COMPANY_NAME", "Please enter the Company Name", effects) ||
        !Require("TXT_UI_EMAIL", "Please enter the Email Address", effects) ||
        !Require("TXT_UI_SYSTEM_SERIAL_NUMBER", "Please enter the system Serial Number", effects) ||
        !Require("TXT_UI_PHONE_NUMBER", "Please enter the phone number", effects))
        return;
    // Each page-one value goes to the registry trimmed, under the value name kPageOneValues pairs
    // with its field.
    for (const auto& [name, field] : kPageOneValues)
        RegSetValue(kHkeyLocalMachine, kNorbaKey, name, Trim(Text(field)));

    // TXT_CUSTOMER takes the company name untrimmed on every pass and overwrites what it held; the
    // Vrn labels below take trimmed copies.
    TextRef("TXT_CUSTOMER") = Text("TXT_UI_COMPANY_NAME");
    if (Trim(Text("TXT_SYSTEM_NAME")).empty()) TextRef("TXT_SYSTEM_NAME") = HostName;
    TextRef("LBL_VRN_CI_COMPANY_NAME") = Trim(Text("TXT_UI_COMPANY_NAME"));
    TextRef("LBL_VRN_CI_CONTACT_NAME") = Trim(Text("TXT_UI_USER_NAME"));
    TextRef("LBL_VRN_CI_CONTACT_TELEPHONE") = Trim(Text("TXT_UI_PHONE_NUMBER"));
    TextRef("LBL_VRN_CI_CONTACT_EMAIL") = Trim(Text("TXT_UI_EMAIL"));
    TextRef("LBL_VRN_CI_SYSTEM_SERIAL_NUMBER") = Trim(Text("TXT_UI_SYSTEM_SERIAL_NUMBER"));

    // The shared phone field is filled only while it is blank and only when Tesk or Plov is
    // installed.
    if (TeskInstalled || PlovInstalled) {
        if (Trim(Text("TXT_PHONE_NUMBER")).empty())
            TextRef("TXT_PHONE_NUMBER") = Text("TXT_UI_PHONE_NUMBER");
    }
    if (TeskInstalled) {
        std::string server = Trim(Text("TXT_SERVER"));
        // The Tesk server is replaced when blank or exactly "localhost" after trimming, so "
        // localhost " is replaced too; the Plov server below is replaced only when blank.
        if (server.empty() || server == "localhost")
            TextRef("TXT_SERVER") = Text("TXT_UI_SMTP_MAIL_SERVER");
        if (Trim(Text("TXT_TO")).empty()) TextRef("TXT_TO") = Text("TXT_UI_EMAIL");
        // Tesk leads to page 2; otherwise Plov to 3; otherwise 5 with Vrn installed, else the last
        // page 9.
        ShowPage(2);
    } else if (PlovInstalled) {
        if (Trim(Text("TXT_PLOV_SERVER")).empty())
            TextRef("TXT_PLOV_SERVER") = Text("TXT_UI_SMTP_MAIL_SERVER");
        if (Trim(Text("TXT_PLOV_TO_EMAIL")).empty())
            TextRef("TXT_PLOV_TO_EMAIL") = Text("TXT_UI_EMAIL");
        ShowPage(3);
    } else {
        ShowPage(VrnInstalled ? 5 : 9);
    }
}

// Writes the Tesk notification file from the fields as typed, then stores the trimmed recipient in
// the registry.
void UserControl1::BTN_CA_CI_SUBMIT_Click(Effects& effects) {
    const std::vector<std::string> lines = {
        "# NotifyCA.txt",
        "#",
        "# SMTP Sample Notification Setup for Ostrel",
        "# Replace SERVER 'localhost' with a machine name if the local host",
        "# does not have an SMTP server.",
        "#",
        "# Example:",
        "# Server=mailhost.sales.example.com  (inside the same domain the machine name alone will "
        "do)",
        "# From=tesk@server1.sales.example.com",
        "# To=operator@sales.example.com",
        "#",
        "SERVER=" + Text("TXT_SERVER"),
        "FROM=" + Text("LBL_FROM_EMAIL"),
        "TO=" + Text("TXT_TO"),
        "SUBJECT=",
    };
    // A failed write returns here, leaving the registry value and the page unchanged.
    if (!WriteSettingsFile(kNotifyCaFile, NotifyCaFile, lines, effects)) return;
    RegSetValue(kHkeyLocalMachine, "SOFTWARE\\ZM\\vantrix\\TESK", "Email", Trim(Text("TXT_TO")));
    // With Plov installed its page comes next and gets its blanks filled the same way as in
    // BT_UI_SUBMIT_Click; BT_PLOV_NEXT_Click then calls FillProfilePage.
    if (PlovInstalled) {
        if (Trim(Text("TXT_PLOV_SERVER")).empty())
            TextRef("TXT_PLOV_SERVER") = Text("TXT_UI_SMTP_MAIL_SERVER");
        if (Trim(Text("TXT_PLOV_TO_EMAIL")).empty())
            TextRef("TXT_PLOV_TO_EMAIL") = Text("TXT_UI_EMAIL");
        ShowPage(3);
        return;
    }
    // FillProfilePage runs before page 4 is shown, on the path that skips the Plov page.
    FillProfilePage();
    ShowPage(4);
}

void UserControl1::BT_PLOV_NEXT_Click(Effects& effects) {
    const std::vector<std::string> lines = {
        "#NOTIFY.TXT: configuration for email",
        "SERVER=" + Text("TXT_PLOV_SERVER"),
        "FROM=" + Text("LBL_PLOV_FROM_EMAIL"),
        "TO=" + Text("TXT_PLOV_TO_EMAIL"),
        "SUBJECT=",
    };
    // The recipient goes into the file as typed, leading blanks included, but trimmed into the
    // registry.
    if (!WriteSettingsFile(kPlovNotifyFile, PlovNotifyFile, lines, effects)) return;
    RegSetValue(kHkeyLocalMachine, "SOFTWARE\\ZM\\vantrix\\PLOV", "Email",
                Trim(Text("TXT_PLOV_TO_EMAIL")));
    FillProfilePage();
    ShowPage(4);
}

void UserControl1::BT_PROFILE_NEXT_Click(Effects& effects) {
    // Used when neither OPTION_IP index is selected: both parentheses stay empty.
    const char* ip = "System IP address:   Fixed () // DHCP Served ()";
    if (Selected("OPTION_IP", 0)) {
        ip = "System IP address:   Fixed (Y) // DHCP Served (N)";
    } else if (Selected("OPTION_IP", 1)) {
        ip = "System IP address:   Fixed (N) // DHCP Served (Y)";
    }
    const std::vector<std::string> lines = {
        "Last Edit Date:" + GeneralDate(host_.LocalNow()),
        "Customer:" + Text("TXT_CUSTOMER"),
        "Address:" + Text("TXT_ADDRESS"),
        "Primary Contact:" + Text("TXT_PRIMARY_CONTACT"),
        "Secondary Contact:" + Text("TXT_SECONDARY_CONTACT"),
        "Phone Number:" + Text("TXT_PHONE_NUMBER"),
        "Special Instructions:" + Text("TXT_SPECIAL_INSTRUCTION"),
        "",
        "",
        "CONFIGURATION INFORMATION:",
        "",
        "System Type:" + Text("TXT_SYSTEM_TYPE"),
        "SYSTEM:Calvane ( )   Sorrel( )  Model:",
        "System S/N:" + Text("TXT_SYSTEM_SN") + "   System Name:" + Text("TXT_SYSTEM_NAME"),
        ip,
        "",
        "",
        "<other configuration information>",
        "Storage:",
    };
    // The Notification value is stored only after the profile file is written.
    if (!WriteSettingsFile(kProfileFile, ProfileFile, lines, effects)) return;
    // Index 0 and index 1 each store their own name; any other index, or none selected, stores
    // "NONE".
    const char* notification = "NONE";
    if (Selected("Notification", 0)) {
        notification = "Tazel";
    } else if (Selected("Notification", 1)) {
        notification = "Mervo";
    }
    RegSetValue(kHkeyLocalMachine, kNorbaKey, "Notification", notification);
    ShowPage(VrnInstalled ? 5 : 9);
}

void UserControl1::BT_VRN_TO_NEXT_Click(Effects& effects) {
    // FileFound, as left by FILEEXISTS, decides whether anything is written: without the INI the
    // wizard goes to page 9 with no box, no file and no Vrn registry value.
    FILEEXISTS(kVrnConfigIni);
    if (!FileFound) {
        ShowPage(9);
        return;
    }
    // IniSetValue reads these two members, so they must be set before the first key is written.
    IniFile = kVrnConfigIni;
    IniSection = "Configuration";
    // Returns the text of the first index in map that is selected in group, or an empty string
    // when none is; IniSetValue then stores a single space.
    auto choice = [&](const char* group, std::initializer_list<std::pair<int, const char*>> map) {
        for (const auto& [index, text] : map) {
            if (Selected(group, index)) return std::string(text);
        }
        return std::string();
    };
    static const char* const kDayNames[] = {"MONDAY", "TUESDAY",  "WEDNESDAY", "THURSDAY",
                                            "FRIDAY", "SATURDAY", "SUNDAY"};
    std::string day;
    // The typed day is trimmed and upper-cased and must equal a full name: " friday " gives "5",
    // while "Fri" leaves day empty.
    std::string typedDay = platform::AsciiUpper(Trim(Text("Combo_VRN_SSI_S_DAY_WEEK")));
    for (int i = 0; i < 7; ++i) {
        if (typedDay == kDayNames[i]) day = std::to_string(i + 1);
    }
    // The file receives the FTP password: no one but its owner may read it,
    // from before the password is in it.
    if (!Trim(Text("TXT_VRN_TO_LC_LFO_FTP_PASSWORD")).empty()) {
        // On failure one box is queued and no key is written, so the page stays at 7. The tests
        // expect this call to fail with "Access is denied." when the INI is a symbolic link or has
        // a second hard link.
        if (DWORD rc = host_.ShutToOthers(InstallRoot, IniFile); rc != ERROR_SUCCESS) {
            effects.messages.push_back({VrnConfigIni + ": " + ErrorText(rc), kInformationTitle});
            return;
        }
    }
    // Keys are written in this order, field texts untrimmed. EmailOption lists index 4 before 3: 4
    // stores "SMTP", 3 "MAPI", anything else an empty value.
    const std::pair<const char*, std::string> keys[] = {
        {"InstallationTime", GeneralDate(host_.LocalNow())},
        {"MaxArchives", Text("TXT_VRN_TO_DBC_MAX_ARCHIVE")},
        {"TransportOption", choice("OPT_VRN_TO_DBC", {{0, "Email"}, {1, "FTP"}, {2, "None"}})},
        {"EmailAddress", kSupportEmail},
        {"FTPAddress", kSupportFtp},
        {"SMTPServer", Text("TXT_VRN_TO_DBC_EO_SERVER")},
        {"SMTPEmail", Text("TXT_VRN_TO_DBC_EO_EMAIL_ADDRESS")},
        {"EmailOption", choice("OPT_VRN_TO_DBC_EO", {{4, "SMTP"}, {3, "MAPI"}})},
        {"JEXLinkAddress", ""},
        {"LocalTransportOption", choice("OPT_VRN_TO_LC", {{0, "Email"}, {1, "FTP"}, {2, "None"}})},
        {"LocalEmailAddress", Text("TXT_VRN_TO_LC_LEO_DESTINATION_ADDRESS")},
        {"LocalFTPLogin", Text("TXT_VRN_TO_LC_LFO_FTP_LOGIN")},
        {"LocalFTPAddress", Text("TXT_PTR_855")},
        {"LocalFTPPassword", Text("TXT_VRN_TO_LC_LFO_FTP_PASSWORD")},
        {"LocalFTPUploadDir", Text("TXT_VRN_TO_LC_LFO_FTP_ADDRESS")},
        {"LocalSMTPServer", Text("TXT_VRN_TO_LC_LEO_SERVER")},
        {"LocalSMTPEmail", Text("TXT_VRN_TO_LC_LEO_EMAIL_ADDRESS")},
        {"LocalEmailOption", choice("OPT_VRN_TO_LC_LEO", {{0, "SMTP"}, {1, "MAPI"}})},
        {"Frequency", Text("Combo_VRN_SSI_S_FREQUENCY")},
        {"ServiceAccount", "System"},
        {"DayOfWeek", day},
        {"DayOfMonth", Text("TXT_VRN_SSI_S_DAY_MONTH")},
        {"Time", Text("TXT_VRN_SSI_S_TIME")},
    };
    // The first failed write queues its box and stops the loop; keys already written stay, and no
    // registry value below is set.
    for (const auto& [key, value] : keys) {
        if (!IniSetValue(key, value, effects)) return;
    }
    // The registry gets "YES"/"NO" and the INI "yes"/"no" for the same checkbox.
    RegSetValue(kHkeyLocalMachine, kVrnKey, "CollectAtReboot", checked_ ? "YES" : "NO");
    if (!IniSetValue("CollectAtReboot", checked_ ? "yes" : "no", effects)) return;
    bool start = Selected("OPTION_STARTSERVICE", 0);
    RegSetValue(kHkeyLocalMachine, kVrnKey, "StartService", start ? "YES" : "NO");
    if (!IniSetValue("StartService", start ? "YES" : "NO", effects)) return;
    // Page 9 is reached only after every INI key and both registry values are written.
    ShowPage(9);
}

void UserControl1::BT_SO_LAUNCH_SERVICE_OBLIGATION_Click(Effects& effects) {
    // Built from InstallRoot, so with no install path the box names only the relative path.
    std::string script = InstallRoot + kServiceScript;
    FILEEXISTS(kServiceScript);
    if (!FileFound) {
        effects.messages.push_back({script + " not found", kDefaultTitle});
    } else if (DWORD rc = host_.Launch(InstallRoot, kServiceScript, {"SERVOB", "INSTALL"});
               rc != ERROR_SUCCESS) {
        // Launch runs the script under InstallRoot with the arguments "SERVOB" and "INSTALL"; a
        // failing code is shown as text.
        effects.messages.push_back({script + ": " + ErrorText(rc), kInformationTitle});
    }
    // The page moves on whether the script was missing, launched or failed.
    ShowPage(VrnInstalled ? 5 : 9);
}

}  // namespace wizard
