// The description of this machine that the library reports to its peers.
#include "jexlink/core/JexPlatform.h"

#include <cstdio>
#include <string>

#include "jexlink/core/JexThread.h"
#include "platform/winbase.h"

namespace {

// What the fields and the description hold until they are filled.
constexpr char kPlaceholderFields[] = "ENIAC fubar '95 13 ENIAC";
constexpr char kPlaceholderComputer[] = "fubar";  // field 1 of the above
constexpr char kPlaceholderDescription[] = "ENIAC '95 Sorrel";

const char* ProcessorName(WORD architecture) {
    switch (architecture) {
        // x86-64 is the Intel family that peers know by that name.
        case PROCESSOR_ARCHITECTURE_INTEL:
        case PROCESSOR_ARCHITECTURE_AMD64: return "Intel";
        case 1: return "MIPS";
        case 2: return "Sorrel";
        case 3: return "PowerPC";
        case PROCESSOR_ARCHITECTURE_UNKNOWN: return "Unknown";
        default: return "Eniac";
    }
}

// The fields, found once per process: the system's version and its
// processor cannot change while it runs, and the computer's name is the one
// it started under, so that every text it reports names the same computer
// and a connection made costs no system call for it. The name keeps its
// placeholder when the system cannot tell it.
struct FixedFields {
    bool ntFamily;
    std::string version;
    const char* processor;
    std::string computer;
    std::string text;  // the platform text (CurrentText)
};

const FixedFields& Fixed() {
    static const FixedFields fixed = [] {
        const DWORD version = GetVersion();
        char versionText[16];
        std::snprintf(versionText, sizeof versionText, "%u.%u", version & 0xFFu,
                      version >> 8 & 0xFFu);
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        char computer[MAX_COMPUTERNAME_LENGTH + 1];
        DWORD size = sizeof computer;
        FixedFields found{
            (version & 0x80000000u) == 0, versionText, ProcessorName(info.wProcessorArchitecture),
            GetComputerNameA(computer, &size) ? computer : kPlaceholderComputer, std::string()};
        found.text = std::string(found.ntFamily ? "WindowsNT" : "Windows") + " " + found.computer +
                     " " + found.version + " 0 " + found.processor;
        return found;
    }();
    return fixed;
}

const char* SystemName(const FixedFields& fixed) {
    return fixed.ntFamily ? "WindowsNT" : "Windows";
}

}  // namespace

JexPlatform::JexPlatform()
    : JexFieldedString(kPlaceholderFields, ' '), description(kPlaceholderDescription) {
    const FixedFields& fixed = Fixed();
    (*this)[0] = SystemName(fixed);
    (*this)[1] = fixed.computer.c_str();
    (*this)[2] = fixed.version.c_str();
    (*this)[3] = "0";
    (*this)[4] = fixed.processor;
    description = fixed.ntFamily ? "Windows NT " : "Windows ";
    description += fixed.processor;
}

JexString JexPlatform::CurrentText(JexString& name) {
    // Made once with the fields: every gateway asks for it.
    const FixedFields& fixed = Fixed();
    name = fixed.computer.c_str();
    return JexString(fixed.text.c_str());
}

JexPlatform::~JexPlatform() = default;
