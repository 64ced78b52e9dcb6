// JexAccessCheck: whether the caller of an accepted session may use a local service.
#include "jexlink/session/JexAccessCheck.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "jexlink/core/JexConfig.h"
#include "jexlink/core/JexDataFile.h"
#include "jexlink/core/JexDataFilePath.h"
#include "jexlink/core/JexFieldedString.h"
#include "jexlink/core/JexTime.h"
#include "jexlink/core/JexTrace.h"
#include "jexlink/core/JexTraceSwitch.h"
#include "jexlink/core/JexWildcardMatch.h"
#include "jexlink/obligation/JexObligation.h"
#include "jexlink/session/JexSession.h"
#include "jexlink/transport/NetNames.h"

namespace {

// Process-wide trace switches: every construction reads JEXAUTHREMOTE_TRACE
// and may only switch them on.
std::atomic<bool> matchTrace{false};
std::atomic<bool> scanTrace{false};

// This runs on every check, so a letter set in the environment after earlier checks takes effect.
// A switch that is cleared later stays on, since the flags are only ever set.
void ReadTraceSwitches() {
    constexpr int kMatch = 1;
    constexpr int kScan = 2;
    // '*' sets both flags, 'm' sets the match trace and 's' sets the scan trace.
    constexpr JexTraceLetter kLetters[] = {{'*', kMatch | kScan}, {'m', kMatch}, {'s', kScan}};
    const int bits = JexReadTraceSwitch("JEXAUTHREMOTE_TRACE", kLetters);
    if (bits & kMatch) matchTrace = true;
    if (bits & kScan) scanTrace = true;
}

// Prints the five caller fields in whatever case they are passed. The file check passes
// lower-cased copies, and the skip trace passes them as given.
void PrintCaller(const JexString& acid, const JexString& node, const JexString& user,
                 const JexString& application, const JexString& option) {
    std::fprintf(stderr, "\tDomain: <%s>\n", acid.Text());
    std::fprintf(stderr, "\t  Node: <%s>\n", node.Text());
    std::fprintf(stderr, "\t  User: <%s>\n", user.Text());
    std::fprintf(stderr, "\t  Appl: <%s>\n", application.Text());
    std::fprintf(stderr, "\tOption: <%s>\n", option.Text());
}

// Reads nine fields, the keyword and the eight after it, whatever the line's length. This is why
// it takes a non-const list rather than a const one.
void PrintRule(const char* label, JexFieldedString& fields) {
    std::fprintf(stderr, "«rac» %s: %s %s %s %s %s %s %s %s %s\n", label, fields[0].Text(),
                 fields[1].Text(), fields[2].Text(), fields[3].Text(), fields[4].Text(),
                 fields[5].Text(), fields[6].Text(), fields[7].Text(), fields[8].Text());
}

// The rule lines of the remote authorization file, in file order, up to its
// end or the first line it could not deliver; none read when it would not
// open.
struct AuthRules {
    // False when the file would not open. In that case lines stays empty, and the flag is handed
    // to the cache with each result.
    bool opened = false;
    std::vector<JexFieldedString> lines;
};

// Opens and parses the file every time it is called. ReadRules is what keeps this from happening
// on every check.
std::shared_ptr<const AuthRules> ReadRulesNow(const std::string& path) {
    auto rules = std::make_shared<AuthRules>();
    JexDataFile file(path.c_str(), 0);
    // The code is taken before reading, so a file that opens but holds no rule lines still counts
    // as opened.
    rules->opened = file.Code() == JexDataFile::OK;
    for (;;) {
        JexFieldedString& fields = file.NextLine();
        if (file.Code() != JexDataFile::OK) break;
        if (fields.Count() == 0) continue;  // a line of separators
        rules->lines.push_back(fields);
    }
    return rules;
}

// The file is read once per process and again whenever it or its directory
// changes, so that a service's every connection does not open, read and
// parse it; a file that would not open is tried again on the next check.
std::shared_ptr<const AuthRules> ReadRules(const JexString& file) {
    // Allocated once and never deleted, so the cache stays usable for the whole life of the
    // process.
    static auto* cache = new jex_net::SourceStampedCache<std::shared_ptr<const AuthRules>>;
    const std::string path = file.Text();
    // Keyed by the path and stamped by the file and its directory. A rename over the file
    // therefore also changes the stamp.
    return cache->Find(
        path, jex_net::FileAndDirectory(path), [&] { return ReadRulesNow(path); },
        [](const std::shared_ptr<const AuthRules>& rules) { return rules->opened; });
}

}  // namespace

const char* JexAccessCheck::ResultName(int result) {
    switch (result) {
        case kDisallowed: return "Disallowed";
        case kAllowed: return "Allowed";
        case kNoMatch: return "No Match";
        default: return "Unknown";
    }
}

// With a null session all four strings stay empty. The result is then kNoMatch and Permitted gives
// 0, as the session test checks.
JexAccessCheck::JexAccessCheck(JexSession* session, const char* option) {
    JexTrace trace(__FILE__, "JexAccessCheck()", __LINE__);
    JexString acids, nodes, user, application;
    if (session) {
        session->GetAttr(JexSession::SRC_ACID, acids);
        session->GetAttr(JexSession::SRC_NODE, nodes);
        session->GetAttr(JexSession::SRC_USER, user);
        session->GetAttr(JexSession::APPLICATION, application);
    }
    Run(acids, nodes, user, application, option);
}

JexAccessCheck::JexAccessCheck(const JexString& acids, const JexString& nodes,
                               const JexString& user, const JexString& application,
                               const char* option) {
    JexTrace trace(__FILE__, "JexAccessCheck()", __LINE__);
    Run(acids, nodes, user, application, option);
}

JexAccessCheck::~JexAccessCheck() { JexTrace trace(__FILE__, "~JexAccessCheck()", __LINE__); }

void JexAccessCheck::Run(const JexString& acids, const JexString& nodes, const JexString& user,
                         const JexString& application, const char* option) {
    ReadTraceSwitches();
    userData_ = "";
    matchingDomain_ = "";
    // Reset first, so a check with no pair at all answers kNoMatch with empty user data and
    // domain.
    result_ = kNoMatch;

    const JexString opt(option ? option : "");
    // Access ids and nodes may come comma-separated. Every id is tried with every node, with the
    // ids in the outer loop.
    JexFieldedString acidList(acids, ',');
    JexFieldedString nodeList(nodes, ',');
    for (int a = 0; a < acidList.Count(); ++a) {
        for (int n = 0; n < nodeList.Count(); ++n) {
            // CHS is skipped when an option is given and for any node after the first. For
            // example, for acme with 'north,south', only the pair acme/north may reach CHS.
            const int skip = opt.Text()[0] != '\0' || n > 0 ? 1 : 0;
            // Each pair overwrites the result, so when no pair is allowed, the last pair's answer
            // stands. User data and domain left by an earlier pair's matching rule are not
            // cleared.
            result_ = check_by_the_list(acidList[a], nodeList[n], user, application, opt, skip);
            if (result_ == kAllowed) return;
        }
    }
}

int JexAccessCheck::Permitted() {
    JexTrace trace(__FILE__, "Permitted()", __LINE__);
    return result_ == kAllowed ? 1 : 0;
}

JexString JexAccessCheck::UserData() {
    JexTrace trace(__FILE__, "UserData()", __LINE__);
    return userData_;
}

JexString JexAccessCheck::MatchingDomain() {
    JexTrace trace(__FILE__, "MatchingDomain()", __LINE__);
    return matchingDomain_;
}

int JexAccessCheck::check_by_the_list(const JexString& acid, const JexString& node,
                                      const JexString& user, const JexString& application,
                                      const JexString& option, int skip) {
    JexTrace trace(__FILE__, "check_by_the_list()", __LINE__);
    int result = kNoMatch;
    JexConfig config;
    // The loop stops at the first check that answers. kDisallowed ends the sequence just as
    // kAllowed does, so the sequence 'chs, file' never reaches the file here.
    for (int index = 0; result == kNoMatch; ++index) {
        // Reads the index-th element of Server.AccessCheckSequence, with 'file' as the default.
        JexString name = config.Value("Server.AccessCheckSequence", "file", index);
        // Without the setting, index 0 yields the default 'file' and index 1 is not found, so only
        // the file is checked. An element that is found but empty also ends the sequence.
        if (index > 0 && config.Found() == JexConfig::kNotFound) break;
        if (name.Text()[0] == '\0') break;
        // Names compare in lower case, so 'FILE' and 'Chs' are accepted.
        name.ToLower();
        if (name.Compare("file") == 0) {
            result = check_file(acid, node, user, application, option);
        } else if (name.Compare("chs") == 0) {
            if (!skip) {
                result = check_chs(acid, application);
            } else if (scanTrace) {
                std::fprintf(stderr, "«rac» Skipping CHS check for:\n");
                PrintCaller(acid, node, user, application, option);
            }
        } else {
            // Ends this pair's check; the next pair is checked from the
            // start of the sequence again, and says nothing more about it.
            if (!unknownReported_) {
                std::fprintf(stderr, "«rac» Database '%s' not known, check aborted\n", name.Text());
                std::fflush(stderr);
                // The flag belongs to this object, so each new check prints an unknown name once,
                // however many of its pairs reach it.
                unknownReported_ = true;
            }
            return kNoMatch;
        }
    }
    return result;
}

int JexAccessCheck::check_file(const JexString& acid, const JexString& node, const JexString& user,
                               const JexString& application, const JexString& option) {
    JexTrace trace(__FILE__, "check_file()", __LINE__);
    int result = kNoMatch;
    // All comparisons run on lower-cased copies of the caller. The original acid is still what
    // goes into matchingDomain_.
    const JexString acidL = acid.LowerCopy();
    const JexString nodeL = node.LowerCopy();
    const JexString userL = user.LowerCopy();
    const JexString applicationL = application.LowerCopy();
    const JexString optionL = option.LowerCopy();
    const bool tracing = matchTrace || scanTrace;
    if (tracing) {
        std::fprintf(stderr, "«rac» Remote Authorization Check in file for\n");
        PrintCaller(acidL, nodeL, userL, applicationL, optionL);
    }

    // The path is resolved again on every call; the cache decides whether the file is read again.
    const std::shared_ptr<const AuthRules> rules =
        ReadRules(JexDataFilePath("File.RemoteAuth", "data\\jex_remote_auth.dat"));
    // A file that would not open matches nothing, so a later element of the sequence still runs.
    if (!rules->opened) {
        if (tracing) std::fprintf(stderr, "«rac» File not accessable\n");
        return kNoMatch;
    }
    for (size_t line = 0; line < rules->lines.size() && result == kNoMatch; ++line) {
        // A copy: the field look-ups below may grow it.
        JexFieldedString fields = rules->lines[line];
        const JexString keyword = fields[0].LowerCopy();
        int answer;
        if (keyword.Compare("allow") == 0) {
            answer = kAllowed;
        } else if (keyword.Compare("disallow") == 0) {
            answer = kDisallowed;
        } else {
            // Printed whether or not tracing is on, for each such line on every check.
            std::fprintf(stderr,
                         "«rac» Keyword not known in remote authorizations file\n"
                         "      Offending keyword is '%s'\n"
                         "      Skipping this entry\n",
                         keyword.Text());
            std::fflush(stderr);
            continue;
        }
        if (scanTrace) PrintRule("Scanned", fields);
        // Fields 1 to 5 are wildcard patterns for access id, node, user, application and option,
        // in lower case. Fields 6 and 7 bound the date. For example, 'allow ac* *th * jex_* * * *
        // w' matches acme, north, tom and Jex_Sra.
        const bool match = JexWildcardMatch(fields[1].LowerCopy(), acidL) &&
                           JexWildcardMatch(fields[2].LowerCopy(), nodeL) &&
                           JexWildcardMatch(fields[3].LowerCopy(), userL) &&
                           JexWildcardMatch(fields[4].LowerCopy(), applicationL) &&
                           JexWildcardMatch(fields[5].LowerCopy(), optionL) &&
                           JexDateInRange(fields[6].Text(), fields[7].Text());
        if (!match) continue;
        // The domain is the access id as passed, not lower-cased. The user data is field 8 as
        // written, and the loop condition then stops at this first match.
        matchingDomain_ = acid;
        userData_ = fields[8];
        result = answer;
        if (matchTrace) PrintRule("Matched", fields);
    }
    if (matchTrace)
        std::fprintf(stderr, "«rac» Result of this file check: %s\n", ResultName(result));
    return result;
}

int JexAccessCheck::check_chs(const JexString& acid, const JexString& application) {
    JexTrace trace(__FILE__, "check_chs()", __LINE__);
    if (scanTrace) {
        std::fprintf(stderr, "«rac» Remote Authorization Check in CHS for\n");
        std::fprintf(stderr, "\tDomain: <%s>\n", acid.Text());
        std::fprintf(stderr, "\t  Appl: <%s>\n", application.Text());
    }
    // Starts at kDisallowed, so any non-zero answer from CheckCHS, such as NOT_VENDOR, refuses
    // rather than passing on to the next check.
    int result = kDisallowed;
    JexObligation obligation;
    if (obligation.CheckCHS(acid, application) == 0) {
        if (matchTrace)
            std::fprintf(stderr, "«rac» Matched: %s %s\n", acid.Text(), application.Text());
        matchingDomain_ = acid;
        result = kAllowed;
        // The user data is the comma-joined product list for the id.
        userData_ = obligation.GetProductList(acid).Text();
    }
    if (matchTrace)
        std::fprintf(stderr, "«rac» Result of this CHS check: %s\n", ResultName(result));
    return result;
}
