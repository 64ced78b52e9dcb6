// Statistics of one connection: start and stop, caller and callee, messages and bytes each way.
#include "jexlink/transport/JexNetStats.h"

#include <cstdlib>

#include "jexlink/core/JexEnvironment.h"
#include "jexlink/core/JexTime.h"
#include "platform/base/Posix.h"

// Builds the code table from JEXNETSTATS_TEXTS (0 OK, 1 BADSTAT), which the JexException base uses
// to name and describe the codes raised here.
#define JEX_TEXT_CLASS JexNetStats
const JexTextRow JexNetStats::kTextTable[] = JEX_TEXT_TABLE(JEXNETSTATS_TEXTS);
#undef JEX_TEXT_CLASS

namespace {

struct StatsSettings {
    bool display = false;  // JEXNETSTATS_DISPLAY is set
};

// Only the presence of JEXNETSTATS_DISPLAY counts, not its value, so setting it to an empty string
// still turns the report on.
StatsSettings ReadStatsSettings() {
    return StatsSettings{std::getenv("JEXNETSTATS_DISPLAY") != nullptr};
}

// The report's form of a time.
JexString TimeText(time_t t) {
    JexString out;
    JexFormatTime(out, &t);
    return out;
}

}  // namespace

// A null name becomes an empty text. displayOn is fixed here from the process-wide setting, so
// changing the variable later does not affect an existing object.
JexNetStats::JexNetStats(const char* statsName, const void* statsOwner, DisplayCallback callback)
    : JexException(kTextTable, "JexNetStats"),
      start(time(nullptr)),
      callee("(none)"),
      caller("(none)"),
      display(callback),
      name(statsName ? statsName : ""),
      owner(statsOwner),
      displayOn(JexEnvironmentSettings<StatsSettings, &ReadStatsSettings>().display) {}

// Stop is stamped before the callback runs, so the callback sees a stop time. A stop already set
// by the owner is kept.
JexNetStats::~JexNetStats() {
    if (stop == 0) stop = time(nullptr);
    if (display) display(this);
}

// Kept out of line so that the inline Increment stays small. BADSTAT is raised on this object with
// Increment as the location.
void JexNetStats::BadIndex() { Fail(BADSTAT, JexExcArgs("JexNetStats::Increment")); }

// The lines follow the order messages sent, bytes sent, messages received, bytes received, which
// is indexes 2, 0, 3, 1 and not index order. Each count is right-aligned in 16 columns.
void JexNetStats::Display(FILE* out) {
    std::fprintf(out, "PID %d: %s (0x%p):\n", static_cast<int>(getpid()), name.Text(), owner);
    std::fprintf(out, "\tStart:    %s\n", TimeText(start).Text());
    std::fprintf(out, "\tStop:     %s\n", TimeText(stop).Text());
    std::fprintf(out, "\tCaller:   %s\n", caller.Text());
    std::fprintf(out, "\tCallee:   %s\n", callee.Text());
    std::fprintf(out, "\tMessages Sent:    %16lu\n", static_cast<unsigned long>(counters[2]));
    std::fprintf(out, "\tBytes Sent:       %16lu\n", static_cast<unsigned long>(counters[0]));
    std::fprintf(out, "\tMessages Received:%16lu\n", static_cast<unsigned long>(counters[3]));
    std::fprintf(out, "\tBytes Received:   %16lu\n", static_cast<unsigned long>(counters[1]));
    std::fflush(out);
}

// Tolerates null, and prints only when the switch was on at construction.
void JexNetStats::DisplaySwitch(JexNetStats* stats) {
    if (stats && stats->displayOn) stats->Display(stderr);
}
