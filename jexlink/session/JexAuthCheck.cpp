// JexAuthCheck: the local authorization check of a request by allow/disallow rules.
#include "jexlink/session/JexAuthCheck.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "jexlink/core/JexDataFile.h"
#include "jexlink/core/JexDataFilePath.h"
#include "jexlink/core/JexFieldedString.h"
#include "jexlink/core/JexPlatform.h"
#include "jexlink/core/JexTime.h"
#include "jexlink/core/JexTrace.h"
#include "jexlink/core/JexUtilities.h"
#include "jexlink/core/JexWildcardMatch.h"
#include "platform/base/Files.h"

namespace {

// Turns a request's five names into lowercase, reads the local rules file line by line, and keeps
// the first allow or disallow line whose five wildcard fields match the names and whose date
// window holds. With no file the constructor returns before clearing permitted_, so everything is
// permitted and nothing matched. With a file, no matching line means not permitted. Permitted and
// UserData then report the result.
constexpr const char* kTraceFile = "JexAuthCheck";

// A null or empty name takes the fallback. The result is lowercased, so "ACME" meets a rule's
// "acme".
JexString NameOr(const char* name, const JexString& fallback) {
    JexString out(name && *name ? name : fallback.Text());
    out.ToLower();
    return out;
}

}  // namespace

JexString JexAuthCheck::FilePath() { return JexDataFilePath(nullptr, kRelativePath); }

JexAuthCheck::JexAuthCheck(const char* domain, const char* node, const char* user,
                           const char* application, const char* option) {
    JexTrace trace(kTraceFile, "JexAuthCheck()", __LINE__);
    JexFieldedString platform = JexPlatform();
    // names[i] is compared with rule field i+1: domain, node (default: platform field 1), user
    // (default: current user), application, option.
    const JexString names[5] = {
        NameOr(domain, "*"),
        NameOr(node, platform.Field(1)),
        NameOr(user, JexGetUserName()),
        NameOr(application, "*"),
        NameOr(option, "*"),
    };

    const JexString path = FilePath();
    JexDataFile file(path, 1);
    if (file.Code() != JexDataFile::OK) {
        // Without the file nothing is restricted.
        if (trace.Prints()) {
            JexString note("no local authorization file, all permitted: ");
            note += path;
            trace.Ckpt(__LINE__, note.Text());
        }
        return;
    }

    // A file that other users may change is used, but not silently.
    const std::optional<platform::FileStatus> status = platform::StatusOf(path.Text());
    if (status && status->WritableByOthers()) {
        std::fprintf(stderr, "Warning: local authorization file %s can be written by other users\n",
                     path.Text());
        std::fflush(stderr);
    }

    // From here a file with no matching line denies.
    permitted_ = 0;
    for (;;) {
        JexFieldedString& fields = file.NextLine();
        if (file.Code() != JexDataFile::OK) break;
        if (fields.Count() == 0) continue;  // a line of separators
        const JexString keyword = fields[0].LowerCopy();
        int answer;
        if (std::strcmp(keyword.Text(), "allow") == 0)
            answer = 1;
        else if (std::strcmp(keyword.Text(), "disallow") == 0)
            answer = 0;
        else
            continue;
        bool match = true;
        // Stops at the first mismatch. A short line such as "ALLOW acme" fails here and is passed
        // over.
        for (int i = 0; match && i < 5; ++i)
            match = JexWildcardMatchEither(fields[i + 1].LowerCopy(), names[i]) != 0;
        if (!match) continue;
        // Fields 6 and 7 bound when the rule holds. A rule out of that window, or with an
        // unreadable date, is skipped and later lines still count.
        if (!JexDateInRange(fields[6].Text(), fields[7].Text())) continue;
        matched_ = 1;
        permitted_ = answer;
        // Field 8 becomes UserData, e.g. "granted" from "allow acme n1 joe jex_mail * * *
        // granted". The break makes the first match final.
        userData_ = fields[8];
        break;
    }
    if (trace.Prints()) trace.Ckpt(__LINE__, permitted_ ? "permitted" : "not permitted");
}

JexAuthCheck::~JexAuthCheck() { JexTrace trace(kTraceFile, "~JexAuthCheck()", __LINE__); }

int JexAuthCheck::Permitted() const {
    JexTrace trace(kTraceFile, "Permitted()", __LINE__);
    return permitted_;
}

JexString JexAuthCheck::UserData() const {
    JexTrace trace(kTraceFile, "UserData()", __LINE__);
    return userData_;
}
