// JexObligation: the service-obligation map and the call-handling-system operations.
#include "jexlink/obligation/JexObligation.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jexlink/core/JexDataFilePath.h"
#include "jexlink/core/JexTagList.h"
#include "jexlink/core/JexTrace.h"
#include "jexlink/core/JexTraceSwitch.h"

// The macro tells JEX_TEXT_TABLE which class the rows belong to; it is undefined again right after
// so it does not leak into later code. TextTableKeepsItsOrder reads these rows from the third on,
// up to the kEndOfTable sentinel.
#define JEX_TEXT_CLASS JexObligation
const JexTextRow JexObligation::kTextTable[] = JEX_TEXT_TABLE(JEXOBLIGATION_TEXTS);
#undef JEX_TEXT_CLASS

namespace {

constexpr const char* kNotHere = "Not implemented on this platform";

// Which diagnostics go to standard error. Both stay off unless JEXOBLIGATION_TRACE turns them on.
struct TraceSwitches {
    bool mapDump = false;
    bool productList = false;
};

// JEXOBLIGATION_TRACE, read at the first construction in the process.
const TraceSwitches& Switches() {
    // The lambda runs once, when the function-local static is first initialised, so the variable
    // is read once per process. Setting it later has no effect, which TraceSwitchIsReadOnce
    // checks.
    static const TraceSwitches switches = [] {
        constexpr int kMapDump = 1;
        constexpr int kProductList = 2;
        // '*' sets both bits, 'm' sets only the map dump and 'p' sets only the product-list trace.
        constexpr JexTraceLetter kLetters[] = {
            {'*', kMapDump | kProductList},
            {'m', kMapDump},
            {'p', kProductList},
        };
        const int bits = JexReadTraceSwitch("JEXOBLIGATION_TRACE", kLetters);
        TraceSwitches s;
        s.mapDump = (bits & kMapDump) != 0;
        s.productList = (bits & kProductList) != 0;
        return s;
    }();
    return switches;
}

}  // namespace

JexObligation::JexObligation() : JexException(kTextTable, "JexObligation") {
    const JexString path = JexDataFilePath("File.Obligation.Map", "data\\jex_obligation_map.dat");
    dataFile_ = std::make_unique<JexDataFile>(path, 0);
    JexTrace trace(__FILE__, "JexObligation()", __LINE__);
    SetSuppress(1);
    // This is called before the map file is checked. That way the switches are fixed at the first
    // construction even when the map is missing and the constructor returns early.
    Switches();

    if (dataFile_->Code() != JexDataFile::OK) {
        // The cause is the data file's own cause when it has one, and otherwise the data file
        // itself. Either way the recorded MAPNOTFOUND carries why the file would not open.
        JexException* cause = dataFile_->Cause() ? dataFile_->Cause() : dataFile_.get();
        ExcSet(MAPNOTFOUND, JexExcArgs("JexObligation::CheckApplication()", path), cause);
        // The description is printed, and the object is left with MAPNOTFOUND and empty key and
        // value lists. The call-handling methods still answer with NOT_VENDOR.
        const JexString described = Describe(1);
        std::fprintf(stderr, "%s\n", described.Text());
        std::fflush(stderr);
        return;
    }
    Load();
    if (Switches().mapDump) {
        JexTagList map;
        // Each key is paired with the value at the same index, which holds because Load fills both
        // lists from one vector of pairs.
        for (int i = 0; i < keys_.Count(); ++i) map[keys_[i].Text()] = values_[i];
        const JexString text = map.Text();
        std::fprintf(stderr, "Dump of obligation map:\n%s\n", text.Text());
        std::fflush(stderr);
    }
}

JexObligation::~JexObligation() {
    JexTrace trace(__FILE__, "~JexObligation()", __LINE__);
    dataFile_.reset();
}

void JexObligation::Load() {
    // The lists are filled once at the end: a key seen again replaces its
    // value in place, and look-ups go through an index, so a long map
    // loads in linear time.
    std::vector<std::pair<JexString, JexString>> entries;
    std::unordered_map<std::string, size_t> index;
    for (;;) {
        JexFieldedString& fields = dataFile_->NextLine();
        if (dataFile_->Code() != JexDataFile::OK) break;
        if (fields.Count() == 0) continue;  // a line of separators
        // The first field, upper-cased, is the key. The remaining fields are rejoined with commas.
        // For example, the line 'key a b' gives the key KEY and the value A,B.
        JexString key = fields.Remove(0).UpperCopy();
        JexFieldedString rest(fields);
        rest.SetSeparator(',');
        JexString value = rest.Text().UpperCopy();
        // On a repeated key, emplace leaves the index alone and returns the earlier slot, whose
        // value is then replaced. For example, 'one a', 'two b', 'ONE c d' ends as ONE=C,D at
        // index 0 and TWO=B at index 1.
        auto [at, added] = index.emplace(key.Text(), entries.size());
        if (added)
            entries.emplace_back(std::move(key), std::move(value));
        else
            entries[at->second].second = value;
    }
    const int n = static_cast<int>(entries.size());
    // Both member lists are grown to the entry count and then filled in the order the keys were
    // first seen.
    keys_.Grow(n);
    values_.Grow(n);
    for (int i = 0; i < n && i < keys_.Count() && i < values_.Count(); ++i) {
        keys_[i] = entries[static_cast<size_t>(i)].first;
        values_[i] = entries[static_cast<size_t>(i)].second;
    }
}

// Records NOT_VENDOR with kNotHere as its only argument and returns the code, which the text table
// lists as 13.
int JexObligation::NotOnThisPlatform() { return Fail(NOT_VENDOR, JexExcArgs(kNotHere)); }

int JexObligation::JexValidateSrq(const JexString& acid, const JexString& srq) {
    JexTrace trace(__FILE__, "JexValidateSrq()", __LINE__);
    JexString owner("", 1), text2("", 1), text3("", 1), text4("", 1), text5("", 1);
    // A separate object, so the look-up's error is recorded there and not on this one.
    // Constructing it also loads the map file again.
    JexObligation lookup;
    const int code = lookup.LookupSrq(srq, owner, text2, text3, text4, text5);
    // LookupSrq always answers through NotOnThisPlatform, so its non-zero code is what comes back
    // here unchanged.
    if (code != 0) return code;
    // The owner is trimmed and compared without regard to case; any difference gives CHS_NOMATCH.
    owner.SetCaseSensitive(0);
    owner.Trim();
    return owner.Compare(acid) == 0 ? 0 : CHS_NOMATCH;
}

int JexObligation::JexValidateSrq(const JexString& srcacid, const JexString& tgtacid,
                                  const JexString& srq) {
    JexTrace trace(__FILE__, "JexValidateSrq(srcacid,tgtacid,srq)", __LINE__);
    const int code = JexValidateSrq(srcacid, srq);
    // Only a mismatch on the source id moves on to the target id. Success or any other failure
    // code is returned at once.
    if (code != CHS_NOMATCH) return code;
    return JexValidateSrq(tgtacid, srq);
}

JexFieldedString JexObligation::GetProductList(const JexString&) {
    JexTrace trace(__FILE__, "GetProductList()", __LINE__);
    // The list is always empty and comma-separated, so the trace prints nothing after its label.
    JexFieldedString products(',');
    if (Switches().productList) {
        const JexString text = products.Text();
        std::fprintf(stderr, "JexObligation:: Product List: %s\n", text.Text());
        std::fflush(stderr);
    }
    return products;
}

int JexObligation::LookupSrq(const JexString&, JexString&, JexString&, JexString&, JexString&,
                             JexString&) {
    return NotOnThisPlatform();
}

int JexObligation::CheckCHS(const JexString&, const JexString&) { return NotOnThisPlatform(); }

int JexObligation::CheckReview(const JexString&, JexString&) { return NotOnThisPlatform(); }
