// The service manager's recovery record: its text both ways, and what a failure calls for.
#include "platform/services/RecoveryRecord.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::services {
namespace {

// A record written is read back whole; text that is no record (a cut or
// bad line, a bad number or flag, an oversized file) holds no promise.
TEST(RecoveryRecord, TextRoundTripsAndBadTextIsNoRecord) {
    RecoveryRecord record;
    record.bootId = "boot-1";
    record.failures = 3;
    record.lastFailureMs = 1797230616831;
    record.restartDueMs = 1797230617831;
    record.restartDelayMs = 1000;
    record.fastFailures = 2;
    record.throttled = true;
    record.stopAsked = true;
    record.stopByShutdown = true;
    record.startToken = 18446744073709551615ull;
    record.lastStartMs = 5;
    record.lastEndMs = 6;
    record.lastEnd = "it exited\nwith status 3";
    const std::string text = EncodeRecovery(record);
    const std::optional<RecoveryRecord> back = DecodeRecovery(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(EncodeRecovery(*back), text);
    EXPECT_EQ(back->lastEnd, "it exited?with status 3") << "one line";
    EXPECT_EQ(back->startToken, record.startToken);
    const std::vector<std::string> bad = {
        "",
        text.substr(0, text.size() - 1),
        "failures x\n",
        "failures -1\n",
        "failures 99999999999\n",
        "stop-asked 2\n",
        "failures\n",
        std::string(5000, 'a') + " 1\n",
    };
    for (const std::string& line : bad) EXPECT_FALSE(DecodeRecovery(line)) << line;
    EXPECT_TRUE(DecodeRecovery("a-later-field 7\n")) << "a later build's field is left alone";
}

// The Nth failure within the reset period takes the Nth action, the last
// repeating; one after the period counts from 1; a stop takes none and
// gives nothing up; fast failures raise the delay, doubling to the cap.
TEST(RecoveryRecord, FailuresAreCountedThrottledAndGivenUp) {
    FailureActions actions;
    actions.resetSeconds = 60;
    actions.actions = {{SC_ACTION_RESTART, 0}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_NONE, 0}};
    const ThrottleSettings throttle{3000, 2, 4000, 10000};
    struct Step {
        int64_t startMs;  // of the run that failed
        int64_t failMs;
        bool noRecovery;
        uint32_t failures;
        SC_ACTION_TYPE action;
        std::string delay;
    };
    const std::vector<Step> steps = {
        {0, 10000, false, 1, SC_ACTION_RESTART, "1000 milliseconds"},
        {11000, 12000, false, 2, SC_ACTION_RESTART, "5000 milliseconds"},
        {17000, 18000, false, 3, SC_ACTION_NONE, ""},
        {100000, 200000, false, 1, SC_ACTION_RESTART, "1000 milliseconds"},
        {201000, 202000, false, 2, SC_ACTION_RESTART,
         "5000 milliseconds"},  // throttle's 4000 is below the action's 5000
        {203000, 203500, false, 3, SC_ACTION_NONE, ""},
        {300000, 400000, true, 1, SC_ACTION_NONE, ""},
    };
    RecoveryRecord record;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        record.lastStartMs = steps[i].startMs;
        const FailureDecision decision =
            CountFailure(record, actions, throttle, steps[i].failMs, steps[i].noRecovery, 1000);
        EXPECT_EQ(record.failures, steps[i].failures);
        EXPECT_EQ(decision.action.Type, steps[i].action);
        EXPECT_EQ(decision.delayText, steps[i].delay);
        EXPECT_EQ(record.givenUp, steps[i].action == SC_ACTION_NONE && !steps[i].noRecovery);
        EXPECT_EQ(record.restartDueMs, steps[i].action == SC_ACTION_RESTART
                                           ? steps[i].failMs + decision.action.Delay
                                           : 0);
    }
    EXPECT_EQ(ThrottleDelayMs(throttle, 1), 0u);
    EXPECT_EQ(ThrottleDelayMs(throttle, 2), 4000u);
    EXPECT_EQ(ThrottleDelayMs(throttle, 3), 8000u);
    EXPECT_EQ(ThrottleDelayMs(throttle, 4), 10000u);
    EXPECT_EQ(ThrottleDelayMs(throttle, 400), 10000u);
}

}  // namespace
}  // namespace platform::services
