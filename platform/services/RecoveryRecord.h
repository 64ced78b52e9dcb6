// What the service manager promised a service and saw of it, kept beside the service's status so
// that the next manager carries it on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/services/ServiceRecords.h"

namespace platform::services {

// One service's recovery record, `<state>/services/<name>.recovery`. Times
// are milliseconds of the wall clock since 1970 (0: none), so that they
// keep their meaning for a manager started later. The promises (failure
// count, pending restart, stop mark, throttle) hold for the boot of the
// machine that wrote them; the history (last start, last end) holds
// always. Written whole by the manager before the event that announces a
// promise; read by the next manager and by `tavroctl query`.
struct RecoveryRecord {
    // The machine's boot the promises belong to.
    std::string bootId;
    // Failures counted toward the recovery actions, and the last one's time.
    uint32_t failures = 0;
    int64_t lastFailureMs = 0;
    // A restart the manager announced, when it is due, and the delay said.
    int64_t restartDueMs = 0;
    uint32_t restartDelayMs = 0;
    // Consecutive starts that each ended within the throttle's window, and
    // whether the pending restart's delay was raised for them.
    uint32_t fastFailures = 0;
    bool throttled = false;
    // The last failure's action was none: the manager gave up on it.
    bool givenUp = false;
    // A stop was asked through the manager: no recovery, and no start by a
    // later boot step, until a start is asked for; unless it was only the
    // shutdown step's (the shutdown control), which ends recovery but
    // leaves the service to the next boot step.
    bool stopAsked = false;
    bool stopByShutdown = false;
    // The last start the manager saw (its token), and the last end with how
    // it ended.
    uint64_t startToken = 0;
    int64_t lastStartMs = 0;
    int64_t lastEndMs = 0;
    std::string lastEnd;

    // Whether its promises belong to the boot `currentBoot` (the history is
    // kept whatever the boot).
    bool Holds(const std::string& currentBoot) const {
        return !bootId.empty() && bootId == currentBoot;
    }
    // Drops the promises, keeping the history.
    void ForgetPromises();
};

// The record as written; nullopt when there is none or it cannot be read
// (an unreadable record holds no promise).
std::optional<RecoveryRecord> ReadRecovery(const std::string& name);
// Replaces the record in one step; false with the last error set.
[[nodiscard]] bool WriteRecovery(const std::string& name, const RecoveryRecord& record);
// The record as text, and back; nullopt for text that is not one.
std::string EncodeRecovery(const RecoveryRecord& record);
std::optional<RecoveryRecord> DecodeRecovery(const std::string& text);

// The throttle of fast failures: a service whose last `after` starts or
// more each ended within `windowMs` waits `firstMs` before its restart,
// doubled for each further such start, at most `capMs`.
struct ThrottleSettings {
    uint32_t windowMs = 3000;
    uint32_t after = 5;
    uint32_t firstMs = 4000;
    uint32_t capMs = 300000;
};
// The settings TAVRO_MANAGER_THROTTLE gives ("WINDOW_MS,STARTS,FIRST_MS,
// CAP_MS"), the defaults when unset; false with `why` for a value that is
// not four numbers above 0 with FIRST_MS <= CAP_MS.
bool ReadThrottleSettings(ThrottleSettings& settings, std::string& why);
// The delay the throttle sets after `fastFailures` such starts; 0 for none.
uint32_t ThrottleDelayMs(const ThrottleSettings& settings, uint32_t fastFailures);

// What a failure calls for: the action (none, or a restart with its final
// delay) and, for a restart, the delay as its event says it ("4000
// milliseconds", with why the throttle raised it).
struct FailureDecision {
    SC_ACTION action{SC_ACTION_NONE, 0};
    std::string delayText;
};
// Counts a failure at `nowMs` in `record` (a failure after the reset period
// since the one before counts from 1 again; the Nth takes the Nth action,
// the last one repeating; a failure within the throttle's window of its
// start counts as fast) and sets the pending restart or the mark of a
// service given up on. With `noRecovery` (a stop was asked, the manager
// stops) no action follows, and the service is not given up on.
FailureDecision CountFailure(RecoveryRecord& record, const FailureActions& actions,
                             const ThrottleSettings& throttle, int64_t nowMs, bool noRecovery,
                             uint32_t leastDelayMs);

// One service as the manager's status line shows it.
struct StatusView {
    std::string name;
    bool automatic = false;
    bool running = false;
    RecoveryRecord record;
    // Why the boot did not start it; empty when it did.
    std::string notStarted;
};
// The manager's status line, from the current state: the running count of
// the automatic services, then each service given up on, each pending
// restart with its time (and whether it was throttled), and each
// automatic service the boot did not start that still does not run.
std::string ManagerStatusLine(const std::vector<StatusView>& services);

// What the manager keeps of service `name` (its recovery record, the
// promises only for this boot) and whether a manager serves the state, as
// the lines of `tavroctl query` after the status: the last start, the last
// end and how it ended, the failures within the reset period, the recovery
// pending, and the manager.
std::string RecoveryLines(const std::string& name);

// Why the boot step leaves an automatic service as it is: what this boot
// of the machine promised it (`kept`): a stop asked for (not the shutdown
// step's), a recovery given up on, or a restart due, which only a manager that serves the state
// (`managerServes`) makes; empty to start it.
std::string WhyLeftAtBoot(const RecoveryRecord& kept, bool managerServes);
// The same as service `name`'s recovery record holds it, for the boot
// step run by hand.
std::string WhyLeftAsRecorded(const std::string& name);

// The identity of this boot of the machine; empty when it cannot be read.
std::string CurrentBootId();
// Now on the wall clock, in milliseconds since 1970.
int64_t WallNowMs();
// A wall-clock time as the operator reads it: "2026-12-14 06:13:15 UTC".
std::string WallTimeText(int64_t ms);

}  // namespace platform::services
