// The wizard control's start-up: installed components, install path, host facts and the pages'
// defaults.
#include <cmath>

#include "platform/base/Posix.h"
#include "wizard/UserControl1.h"
#include "wizard/WizardKeys.h"
#include "wizard/WizardText.h"

namespace wizard {
namespace {

// The first `n` letters of the trimmed, upper-cased text.
std::string Code(const std::string& text, size_t n) {
    // substr clamps at the end, so a text shorter than n comes back whole; for example "  nOnE "
    // becomes "NONE" and then "NON" for n = 3, and an empty text gives "".
    return platform::AsciiUpper(Trim(text)).substr(0, n);
}

}  // namespace

// Only the presence of each install-path value counts, since the value read is not used; the flags
// are only ever set to true here, so Show clears them before calling this.
void UserControl1::Check_Installed_Components() {
    RegGetValue(kHkeyLocalMachine, kTeskStateKey, kInstallPathValue);
    if (KeyFound) TeskInstalled = true;
    RegGetValue(kHkeyLocalMachine, kPlovStateKey, kInstallPathValue);
    if (KeyFound) PlovInstalled = true;
}

// Returns nothing when the file is absent, so callers leave their fields as they were; a read that
// yields no bytes is parsed as empty text instead. Callers then index the items below count.
std::optional<std::vector<std::string>> UserControl1::ReadSettingsFile(const char* relative,
                                                                       size_t count) {
    FILEEXISTS(relative);
    if (!FileFound) return std::nullopt;
    // The relative name is resolved against InstallRoot, so Show must have set InstallRoot before
    // any page loader calls this; the read is capped at kMaxSettingsFile bytes.
    std::optional<std::string> bytes = host_.ReadFile(InstallRoot, relative, kMaxSettingsFile);
    return ReadSettingsItems(TextFromFileBytes(bytes.value_or("")), count);
}

// Reads from the section named by IniSection, so callers set IniSection (and IniFile) before each
// run of reads, as LoadVrnPages does for each of its two files.
std::string UserControl1::IniGetValue(const std::string& relative, const std::string& key) {
    return TextFromFileBytes(host_.ProfileString(InstallRoot, relative, IniSection, key));
}

// Steps run in a fixed order: detect components, resolve the install root and host facts, build
// the file paths, remove unfinished writes, decide Vrn from its INI file, then fill the pages. The
// paths need the root's trailing slash, and the sender addresses need HostName and DnsDomain, so
// those come first. Problems found along the way are returned as messages rather than stopping the
// start-up.
Effects UserControl1::Show() {
    Effects effects;
    // Reset on every call, so a second Show on the same control reflects only what is installed
    // now.
    PlovInstalled = false;
    TeskInstalled = false;
    VrnInstalled = false;
    Make_all_frames_invisible();
    Check_Installed_Components();

    // Without the value, InstallRoot stays empty and every path built below is left relative to
    // the working directory.
    if (std::optional<std::string> root = ReadRegistryText(kQimStateKey, kInstallPathValue)) {
        InstallRoot = *root;
    } else {
        effects.messages.push_back({"TARGETDIR not found", kDefaultTitle});
        InstallRoot.clear();
    }
    // An empty host name still yields a sender address, for example "tesk@" + "" + "." + the
    // placeholder domain.
    if (std::optional<std::string> host = host_.HostName()) {
        HostName = *host;
    } else {
        effects.messages.push_back({"HOSTNAME not found", kDefaultTitle});
        HostName.clear();
    }
    // An empty domain counts as missing, just as an absent one does.
    DnsDomain = kPlaceholderDomain;
    if (std::optional<std::string> domain = host_.DnsDomain(); domain && !domain->empty())
        DnsDomain = *domain;

    // Adds a separator only when one is absent, so "/opt/q" and "/opt/q/" both become "/opt/q/";
    // an empty root stays empty.
    if (!InstallRoot.empty() && InstallRoot.back() != '/') InstallRoot += '/';
    ProfileFile = InstallRoot + kProfileFile;
    NotifyCaFile = InstallRoot + kNotifyCaFile;
    PlovNotifyFile = InstallRoot + kPlovNotifyFile;
    CustomerInfoIni = InstallRoot + kCustomerInfoIni;
    VrnConfigIni = InstallRoot + kVrnConfigIni;
    // A wizard killed while it wrote a file left the old file whole and a
    // new one beside it, which goes now.
    if (!InstallRoot.empty()) {
        for (const char* file :
             {kProfileFile, kNotifyCaFile, kPlovNotifyFile, kCustomerInfoIni, kVrnConfigIni})
            host_.RemoveUnfinishedWrites(InstallRoot, file);
    }
    // The Vrn component is there when the one file its settings go to is.
    FILEEXISTS(kVrnConfigIni);
    // FileFound is shared and is overwritten by every FILEEXISTS, so it is read straight after the
    // check it belongs to.
    VrnInstalled = FileFound;

    // A missing registry value writes "", overwriting whatever the field already held.
    for (const auto& [value, field] : kPageOneValues)
        TextRef(field) = ReadRegistryText(kNorbaKey, value).value_or("");

    // The default sender is set first; LoadTeskPage replaces it only when the Tesk file names a
    // sender.
    TextRef("LBL_FROM_EMAIL") = "tesk@" + HostName + "." + DnsDomain;
    if (TeskInstalled) LoadTeskPage();
    if (TeskInstalled || PlovInstalled) LoadProfilePage();
    if (PlovInstalled) LoadPlovPage();
    // The Finish label goes on the last page shown: the Vrn page when Vrn is installed, otherwise
    // the profile page.
    if (VrnInstalled) {
        TextRef("BT_VRN_TO_NEXT") = "Finish";
        LoadVrnPages();
    } else {
        TextRef("BT_PROFILE_NEXT") = "&Finish";
    }
    ShowPage(1);
    // The page chosen by ShowPage is reported back through the effects.
    effects.page = page_;
    return effects;
}

void UserControl1::LoadTeskPage() {
    // Items 11, 12 and 13 are zero-based; a file with 11 lines before SERVER=, FROM= and TO= puts
    // those lines at exactly these positions.
    std::optional<std::vector<std::string>> items = ReadSettingsFile(kNotifyCaFile, 15);
    if (!items) return;
    TextRef("TXT_SERVER") = Trim(ValueAfterDelimiter((*items)[11], "="));
    TextRef("TXT_TO") = Trim(ValueAfterDelimiter((*items)[13], "="));
    std::string from = Trim(ValueAfterDelimiter((*items)[12], "="));
    // A FROM= line with nothing after it keeps the generated address instead of emptying the
    // field.
    TextRef("LBL_FROM_EMAIL") = from.empty() ? "tesk@" + HostName + "." + DnsDomain : from;
}

void UserControl1::LoadProfilePage() {
    // A missing profile leaves the fields untouched, but the notification part below still runs.
    if (std::optional<std::vector<std::string>> items = ReadSettingsFile(kProfileFile, 15)) {
        const std::vector<std::string>& item = *items;
        // Item 0 is the edit-date line, so items 1 to 6 are the contact lines, item 11 the system
        // type, item 13 the serial and name line and item 14 the IP line.
        TextRef("TXT_CUSTOMER") = Trim(ValueAfterDelimiter(item[1], "Customer:"));
        TextRef("TXT_ADDRESS") = Trim(ValueAfterDelimiter(item[2], "Address:"));
        TextRef("TXT_SYSTEM_TYPE") = Trim(ValueAfterDelimiter(item[11], "System Type:"));
        TextRef("TXT_PRIMARY_CONTACT") = Trim(ValueAfterDelimiter(item[3], "Primary Contact:"));
        TextRef("TXT_SECONDARY_CONTACT") = Trim(ValueAfterDelimiter(item[4], "Secondary Contact:"));
        TextRef("TXT_PHONE_NUMBER") = Trim(ValueAfterDelimiter(item[5], "Phone Number:"));
        TextRef("TXT_SPECIAL_INSTRUCTION") =
            Trim(ValueAfterDelimiter(item[6], "Special Instructions:"));
        SerialAndName serial = SplitSerialLine(item[13]);
        TextRef("TXT_SYSTEM_SN") = serial.serial;
        TextRef("TXT_SYSTEM_NAME") = serial.name;
        std::string ip = Trim(item[14]);
        // Only these two exact texts, after trimming, choose an option; any other spacing or
        // content leaves OPTION_IP unselected.
        if (ip == "System IP address:   Fixed (Y) // DHCP Served (N)") Select("OPTION_IP", 0);
        if (ip == "System IP address:   Fixed (N) // DHCP Served (Y)") Select("OPTION_IP", 1);
        // Checked after the serial line is split, so an empty System Name falls back to the host
        // name.
        if (Trim(Text("TXT_SYSTEM_NAME")).empty()) TextRef("TXT_SYSTEM_NAME") = HostName;
    }

    RegGetValue(kHkeyLocalMachine, "SOFTWARE\\Zenmark\\Kelvo", "ClientInstalled");
    // When the Kelvo value exists, the frame is hidden and no notification option is chosen at
    // all.
    if (KeyFound) {
        visible_["Frame_CA_ZUMI_Notification"] = false;
        return;
    }
    RegGetValue(kHkeyLocalMachine, "SOFTWARE\\Ferrandia\\JEXLink", "Default");
    visible_["Notification(0)"] = KeyFound;
    // Option 1 is the default; only the codes "TAZ" (0) and "NON" (3) override it, so "  nOnE "
    // gives 3, "NONSENSE" also gives 3 and "Mervo" keeps 1.
    Select("Notification", 1);
    std::string code = Code(ReadRegistryText(kNorbaKey, "Notification").value_or(""), 3);
    if (code == "TAZ") Select("Notification", 0);
    if (code == "NON") Select("Notification", 3);
}

void UserControl1::LoadPlovPage() {
    // Set before reading, so the field shows the generated sender even when the Plov file is
    // missing.
    std::string sender = "plov@" + HostName + "." + DnsDomain;
    TextRef("LBL_PLOV_FROM_EMAIL") = sender;
    // Item 0 is a header line; server, sender and recipient are items 1, 2 and 3.
    std::optional<std::vector<std::string>> items = ReadSettingsFile(kPlovNotifyFile, 4);
    if (!items) return;
    TextRef("TXT_PLOV_SERVER") = Trim(ValueAfterDelimiter((*items)[1], "="));
    TextRef("TXT_PLOV_TO_EMAIL") = Trim(ValueAfterDelimiter((*items)[3], "="));
    std::string from = Trim(ValueAfterDelimiter((*items)[2], "="));
    TextRef("LBL_PLOV_FROM_EMAIL") = from.empty() ? sender : from;
}

void UserControl1::LoadVrnPages() {
    // The customer file is optional, while the Vrn config file is needed for everything below;
    // each sets its own section before any read.
    FILEEXISTS(kCustomerInfoIni);
    if (FileFound) {
        IniFile = kCustomerInfoIni;
        IniSection = "Customer";
        TextRef("TXT_VRN_CI_TAM_NAME") = Trim(IniGetValue(IniFile, "TAMName"));
        TextRef("TXT_VRN_CI_TAM_EMAIL") = Trim(IniGetValue(IniFile, "TAMEmail"));
        TextRef("TXT_VRN_CI_CUSTOMER_ACCESS_ID") = Trim(IniGetValue(IniFile, "CustomerAccessID"));
    }
    FILEEXISTS(kVrnConfigIni);
    if (!FileFound) return;
    IniFile = kVrnConfigIni;
    IniSection = "Configuration";
    // The lambdas capture by reference, so they read from whichever IniFile and IniSection are
    // current.
    auto get = [&](const char* key) { return IniGetValue(IniFile, key); };
    auto text = [&](const char* key, const char* field) { TextRef(field) = Trim(get(key)); };

    TextRef("TXT_VRN_TO_DBC_MAX_ARCHIVE") = get("MaxArchives");
    // Any value starting with "NO" gives 1, so "no", "No" and "nope" all give 1, while "YES", "x"
    // and "" give 0.
    Select("OPTION_STARTSERVICE", Code(get("StartService"), 2) == "NO" ? 1 : 0);
    // An unknown transport code leaves OPT_VRN_TO_DBC unselected.
    std::string transport = Code(get("TransportOption"), 3);
    if (transport == "FTP") Select("OPT_VRN_TO_DBC", 1);
    if (transport == "EMA") Select("OPT_VRN_TO_DBC", 0);
    if (transport == "NON") Select("OPT_VRN_TO_DBC", 2);
    text("SMTPServer", "TXT_VRN_TO_DBC_EO_SERVER");
    text("SMTPEmail", "TXT_VRN_TO_DBC_EO_EMAIL_ADDRESS");
    std::string email = Code(get("EmailOption"), 3);
    // Only SMT (4) and MAP (3) select an option; other codes leave it as it was.
    if (email == "SMT") Select("OPT_VRN_TO_DBC_EO", 4);
    if (email == "MAP") Select("OPT_VRN_TO_DBC_EO", 3);
    std::string local = Code(get("LocalTransportOption"), 3);
    if (local == "EMA") Select("OPT_VRN_TO_LC", 0);
    if (local == "FTP") Select("OPT_VRN_TO_LC", 1);
    if (local == "NON") Select("OPT_VRN_TO_LC", 2);
    text("LocalEmailAddress", "TXT_VRN_TO_LC_LEO_DESTINATION_ADDRESS");
    text("LocalFTPLogin", "TXT_VRN_TO_LC_LFO_FTP_LOGIN");
    text("LocalFTPAddress", "TXT_PTR_855");
    text("LocalFTPPassword", "TXT_VRN_TO_LC_LFO_FTP_PASSWORD");
    text("LocalFTPUploadDir", "TXT_VRN_TO_LC_LFO_FTP_ADDRESS");
    text("LocalSMTPServer", "TXT_VRN_TO_LC_LEO_SERVER");
    text("LocalSMTPEmail", "TXT_VRN_TO_LC_LEO_EMAIL_ADDRESS");
    std::string localEmail = Code(get("LocalEmailOption"), 3);
    if (localEmail == "SMT") Select("OPT_VRN_TO_LC_LEO", 0);
    if (localEmail == "MAP") Select("OPT_VRN_TO_LC_LEO", 1);
    text("Frequency", "Combo_VRN_SSI_S_FREQUENCY");
    TextRef("LIST_VRN_SSI_SERVICE_ACCOUNT") = "System";

    // Index 0 is empty, so a day of 0 clears the field; indices 1 to 7 run from Monday to Sunday.
    static const char* const kDays[] = {"",         "Monday", "Tuesday",  "Wednesday",
                                        "Thursday", "Friday", "Saturday", "Sunday"};
    std::string day = Trim(get("DayOfWeek"));
    // Text that is not numeric counts as 0, so "Monday" clears the field instead of keeping it.
    double number = IsNumeric(day) ? std::strtod(day.c_str(), nullptr) : 0.0;
    // A whole number, rounded half to even; one out of range changes nothing.
    if (std::isfinite(number) && std::fabs(number) < 1e9) {
        // lrint follows the current rounding mode, which rounds half to even by default: 1.4 gives
        // 1 (Monday) and 2.5 gives 2 (Tuesday). The 1e9 bound keeps the value within long, so 1e99
        // is skipped, as are 8 and -1, which fall outside 0 to 7.
        long whole = std::lrint(number);
        if (whole >= 0 && whole <= 7) TextRef("Combo_VRN_SSI_S_DAY_WEEK") = kDays[whole];
    }
    text("DayOfMonth", "TXT_VRN_SSI_S_DAY_MONTH");
    text("Time", "TXT_VRN_SSI_S_TIME");
    // Only text starting with "YES" checks the box, so "yes" counts but an absent key leaves it
    // unchecked.
    checked_ = Code(get("CollectAtReboot"), 3) == "YES";
}

}  // namespace wizard
