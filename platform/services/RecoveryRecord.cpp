// The service manager's recovery records: read, written whole, and their text.
#include "platform/services/RecoveryRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "platform/base/Files.h"
#include "platform/base/Posix.h"
#include "platform/services/ManagerReload.h"
#include "platform/services/ServiceRecords.h"

namespace platform::services {
namespace {

// A record is a few short lines; anything longer is no record.
constexpr size_t kMaxRecordBytes = 4096;
// How much of how a service ended is kept.
constexpr size_t kMaxEndBytes = 600;

// Reads at most one chunk past `limit`, so a file that is too long comes back longer than `limit`
// rather than cut to fit. A stream that cannot be opened yields empty text, which `DecodeRecovery`
// rejects.
std::string ReadSmallFile(const std::string& path, size_t limit) {
    std::string text;
    if (FILE* stream = OpenStream(path.c_str(), "r")) {
        char chunk[512];
        // The size is checked before each read, not after. With `limit` 4096, a 5000-byte file
        // reads 4096 bytes and then one more 512-byte chunk, giving 4608. `DecodeRecovery` sees
        // 4608 > `kMaxRecordBytes` and rejects the file instead of decoding a cut record.
        for (size_t n;
             text.size() <= limit && (n = std::fread(chunk, 1, sizeof chunk, stream)) > 0;)
            text.append(chunk, n);
        std::fclose(stream);
    }
    return text;
}

template <typename Number>
bool ParseNumber(std::string_view text, Number& value) {
    // The whole text must be the number. Empty text, a leading sign or space, trailing bytes, "-1"
    // for an unsigned field and a value too big for `Number` (such as 99999999999 for `uint32_t`)
    // all return false.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// One line of text: control bytes shown as '?', cut at the bound.
std::string OneLine(std::string_view text) {
    std::string line(text.substr(0, kMaxEndBytes));
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return line;
}

// Sets the field `key` names from `value`; false for a value it cannot take.
bool SetField(RecoveryRecord& r, std::string_view key, std::string_view value) {
    // The value is everything after the line's first space, so text fields keep inner spaces. A
    // key that appears twice takes its last value.
    if (key == "boot") {
        r.bootId = OneLine(value);
        return true;
    }
    if (key == "last-end") {
        r.lastEnd = OneLine(value);
        return true;
    }
    uint32_t flag = 0;
    if (key == "failures") return ParseNumber(value, r.failures);
    if (key == "last-failure") return ParseNumber(value, r.lastFailureMs);
    if (key == "restart-due") return ParseNumber(value, r.restartDueMs);
    if (key == "restart-delay") return ParseNumber(value, r.restartDelayMs);
    if (key == "fast-failures") return ParseNumber(value, r.fastFailures);
    if (key == "start-token") return ParseNumber(value, r.startToken);
    if (key == "last-start") return ParseNumber(value, r.lastStartMs);
    if (key == "last-end-time") return ParseNumber(value, r.lastEndMs);
    // Only these four keys are flags. Any other key is neither a number nor a flag, so the line is
    // skipped and the rest of the record still decodes.
    bool* target = key == "throttled"          ? &r.throttled
                   : key == "given-up"         ? &r.givenUp
                   : key == "stop-asked"       ? &r.stopAsked
                   : key == "stop-by-shutdown" ? &r.stopByShutdown
                                               : nullptr;
    // A field of a later build is left alone.
    if (!target) return true;
    // A flag takes only "0" or "1"; "2" or text rejects the whole record.
    if (!ParseNumber(value, flag) || flag > 1) return false;
    *target = flag == 1;
    return true;
}

// A time in milliseconds as the operator reads it: "3 s", "1.5 s".
std::string SecondsText(uint32_t ms) {
    // For 1500 ms: "1", then ".500" trimmed to ".5", giving "1.5 s". For 3000 ms the fraction is
    // skipped, giving "3 s". The 8-byte buffer fits ".999" and its terminator.
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%03u", ms % 1000);
        std::string digits = fraction;
        while (digits.back() == '0') digits.pop_back();
        text += digits;
    }
    return text + " s";
}

}  // namespace

// Starts from a default record and copies back only the last start and end. `bootId` becomes
// empty, so `Holds` is false afterwards, and the start token is dropped with the promises.
void RecoveryRecord::ForgetPromises() {
    RecoveryRecord fresh;
    fresh.lastStartMs = lastStartMs;
    fresh.lastEndMs = lastEndMs;
    fresh.lastEnd = lastEnd;
    *this = fresh;
}

// Writes every field in a fixed order, each line ending in '\n' as `DecodeRecovery` requires. The
// text fields go through `OneLine`, so decoding and encoding again gives the same text.
std::string EncodeRecovery(const RecoveryRecord& r) {
    std::string text;
    auto put = [&](const char* key, const std::string& value) {
        text += key;
        text += ' ';
        text += value;
        text += '\n';
    };
    put("boot", OneLine(r.bootId));
    put("failures", std::to_string(r.failures));
    put("last-failure", std::to_string(r.lastFailureMs));
    put("restart-due", std::to_string(r.restartDueMs));
    put("restart-delay", std::to_string(r.restartDelayMs));
    put("fast-failures", std::to_string(r.fastFailures));
    put("throttled", r.throttled ? "1" : "0");
    put("given-up", r.givenUp ? "1" : "0");
    put("stop-asked", r.stopAsked ? "1" : "0");
    put("stop-by-shutdown", r.stopByShutdown ? "1" : "0");
    put("start-token", std::to_string(r.startToken));
    put("last-start", std::to_string(r.lastStartMs));
    put("last-end-time", std::to_string(r.lastEndMs));
    put("last-end", OneLine(r.lastEnd));
    return text;
}

std::optional<RecoveryRecord> DecodeRecovery(const std::string& text) {
    // Because the text must end in '\n', every `find` in the loop finds a newline, and `end - at`
    // never uses npos. This also rejects text cut mid-line and empty text.
    if (text.size() > kMaxRecordBytes || text.empty() || text.back() != '\n') return std::nullopt;
    RecoveryRecord record;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        // A line with no space, including an empty line, discards the whole record rather than
        // keeping the fields read so far.
        const size_t space = line.find(' ');
        if (space == std::string_view::npos ||
            !SetField(record, line.substr(0, space), line.substr(space + 1)))
            return std::nullopt;
    }
    return record;
}

std::optional<RecoveryRecord> ReadRecovery(const std::string& name) {
    // An empty path from `ServiceFile` means there is no file to read. A missing file reads as
    // empty text and also gives nullopt.
    const std::filesystem::path file = ServiceFile(name, ".recovery");
    if (file.empty()) return std::nullopt;
    return DecodeRecovery(ReadSmallFile(file.string(), kMaxRecordBytes));
}

bool WriteRecovery(const std::string& name, const RecoveryRecord& record) {
    const std::filesystem::path file = ServiceFile(name, ".recovery");
    if (file.empty()) return false;
    // Mode 0600 keeps the record readable only by its owner. On failure the last error is taken
    // from errno.
    if (ReplaceWholeFile(file.string(), EncodeRecovery(record), 0600)) return true;
    SetLastErrorFromErrno();
    return false;
}

bool ReadThrottleSettings(ThrottleSettings& settings, std::string& why) {
    const char* text = std::getenv("TAVRO_MANAGER_THROTTLE");
    // When the variable is unset, `settings` is left as given, normally its defaults. On any
    // rejection below it is also left unchanged.
    if (!text) return true;
    uint32_t values[4] = {};
    std::string_view rest(text);
    for (size_t i = 0; i < 4; ++i) {
        // The first three numbers end at a comma; the fourth takes the rest. "1,2,3,4,5" therefore
        // fails, because "4,5" is not a number.
        const size_t comma = i < 3 ? rest.find(',') : rest.size();
        if (comma == std::string_view::npos || !ParseNumber(rest.substr(0, comma), values[i]) ||
            values[i] == 0) {
            why =
                "TAVRO_MANAGER_THROTTLE is not WINDOW_MS,STARTS,FIRST_MS,CAP_MS (four numbers "
                "above 0)";
            return false;
        }
        // After the fourth number `comma` equals `rest.size()`, and `min` keeps `substr` from
        // starting past the end.
        rest = rest.substr(std::min(comma + 1, rest.size()));
    }
    if (values[2] > values[3]) {
        why = "TAVRO_MANAGER_THROTTLE: FIRST_MS is above CAP_MS";
        return false;
    }
    settings = {values[0], values[1], values[2], values[3]};
    return true;
}

// With {3000, 2, 4000, 10000}, one fast failure gives 0 and two give 4000. Three double it once to
// 8000. Four reach 16000, which is capped to 10000. The loop stops once the cap is reached, so a
// count like 400 costs few steps, and `uint64_t` holds the last doubling above the cap.
uint32_t ThrottleDelayMs(const ThrottleSettings& settings, uint32_t fastFailures) {
    if (fastFailures < settings.after) return 0;
    uint64_t delay = settings.firstMs;
    for (uint32_t i = settings.after; i < fastFailures && delay < settings.capMs; ++i) delay *= 2;
    return static_cast<uint32_t>(std::min<uint64_t>(delay, settings.capMs));
}

FailureDecision CountFailure(RecoveryRecord& record, const FailureActions& actions,
                             const ThrottleSettings& throttle, int64_t nowMs, bool noRecovery,
                             uint32_t leastDelayMs) {
    // Resets only when a failure was counted before and the gap since it reaches the reset period;
    // INFINITE never resets. From 18000 to 200000 with 60 s is 182000 ≥ 60000, so counting starts
    // again at 1.
    if (record.failures > 0 && actions.resetSeconds != INFINITE &&
        nowMs - record.lastFailureMs >= static_cast<int64_t>(actions.resetSeconds) * 1000)
        record.failures = 0;
    ++record.failures;
    record.lastFailureMs = nowMs;
    // A run counts as fast only if the start was seen (non-zero) and it lasted under the window. A
    // slow run restarts the fast count at 0.
    const bool fast = record.lastStartMs > 0 &&
                      nowMs - record.lastStartMs < static_cast<int64_t>(throttle.windowMs);
    record.fastFailures = fast ? record.fastFailures + 1 : 0;
    // Clears the previous promise first, so an outcome without a restart leaves no pending restart
    // behind.
    record.restartDueMs = 0;
    record.restartDelayMs = 0;
    record.throttled = false;
    FailureDecision decision;
    // The Nth failure takes action N, and later ones repeat the last. With 3 actions, failure 5
    // takes index 2. With no actions the default is none.
    if (!actions.actions.empty())
        decision.action =
            actions.actions[std::min<size_t>(record.failures, actions.actions.size()) - 1];
    if (noRecovery) decision.action = {SC_ACTION_NONE, 0};
    // `noRecovery` never marks the service given up, even though it takes no action.
    record.givenUp = !noRecovery && decision.action.Type != SC_ACTION_RESTART;
    // Any action type other than a restart is reported as none with empty delay text.
    if (decision.action.Type != SC_ACTION_RESTART) {
        decision.action = {SC_ACTION_NONE, 0};
        return decision;
    }
    // `leastDelayMs` is a floor: an action delay of 0 with a floor of 1000 gives 1000.
    uint32_t delay = std::max<uint32_t>(decision.action.Delay, leastDelayMs);
    const uint32_t throttled = ThrottleDelayMs(throttle, record.fastFailures);
    decision.delayText = std::to_string(std::max(delay, throttled)) + " milliseconds";
    // Throttled only when the throttle is strictly longer. A throttle of 4000 under an action of
    // 5000 keeps 5000 and no throttle note.
    if (throttled > delay) {
        delay = throttled;
        record.throttled = true;
        decision.delayText += " (throttled: it failed within " + SecondsText(throttle.windowMs) +
                              " of each of its last " + std::to_string(record.fastFailures) +
                              " starts)";
    }
    decision.action.Delay = delay;
    // The due time is absolute wall-clock milliseconds, so a manager started later can still
    // honour it.
    record.restartDueMs = nowMs + delay;
    record.restartDelayMs = delay;
    return decision;
}

std::string ManagerStatusLine(const std::vector<StatusView>& services) {
    size_t automatic = 0;
    size_t running = 0;
    std::string rest;
    for (const StatusView& view : services) {
        automatic += view.automatic;
        // Only automatic services enter the running count, but a non-automatic one that is not
        // running still shows its pending restart or given-up mark.
        running += view.automatic && view.running;
        const RecoveryRecord& r = view.record;
        if (view.running) continue;
        // A pending restart is shown in place of a given-up mark; running services show neither.
        if (r.restartDueMs != 0) {
            rest += "; " + view.name + " is restarted at " + WallTimeText(r.restartDueMs);
            if (r.throttled) rest += " (throttled)";
        } else if (r.givenUp) {
            rest += "; " + view.name + " stopped by failure (" + std::to_string(r.failures) +
                    " time(s)), not restarted";
        } else if (view.automatic && !view.notStarted.empty()) {
            rest += "; " + view.notStarted;
        }
    }
    // systemd keeps a status line of a few kilobytes at most.
    constexpr size_t kMaxLine = 1500;
    std::string line = std::to_string(running) + " of " + std::to_string(automatic) +
                       " automatic services running" + rest;
    // The cut keeps the whole line, "..." included, at exactly 1500 bytes.
    if (line.size() > kMaxLine) line = line.substr(0, kMaxLine - 3) + "...";
    return line;
}

// What the service manager keeps of a service (its recovery record) and
// whether one serves the state, as lines of `query`.
std::string RecoveryLines(const std::string& name) {
    // A missing or unreadable record reads as a default one. Promises written under another boot,
    // or with no boot id, are dropped while the history stays.
    RecoveryRecord kept = ReadRecovery(name).value_or(RecoveryRecord{});
    if (!kept.Holds(CurrentBootId())) kept.ForgetPromises();
    const FailureActions actions = ReadFailureActions(name);
    // Applies the reset period as `CountFailure` would at this moment, without changing the
    // record. The given-up text below still shows the stored count.
    uint32_t counted = kept.failures;
    if (counted > 0 && actions.resetSeconds != INFINITE &&
        WallNowMs() - kept.lastFailureMs >= static_cast<int64_t>(actions.resetSeconds) * 1000)
        counted = 0;
    auto when = [](int64_t ms) { return ms ? WallTimeText(ms) : std::string("none seen"); };
    std::string text = "last start: " + when(kept.lastStartMs) + "\n";
    text += "last end: " + when(kept.lastEndMs) + (kept.lastEnd.empty() ? "" : ": " + kept.lastEnd);
    text += "\nfailures: " + std::to_string(counted) + " within the reset period (";
    text += actions.resetSeconds == INFINITE ? std::string("never reset")
                                             : std::to_string(actions.resetSeconds) + " s";
    text += ")\nrecovery: ";
    // A pending restart is reported before a stop, and a stop before giving up.
    if (kept.restartDueMs != 0) {
        text += "restart due at " + WallTimeText(kept.restartDueMs) + " (" +
                std::to_string(kept.restartDelayMs) + " ms after its failure" +
                (kept.throttled ? ", throttled)" : ")");
    } else if (kept.stopAsked) {
        text += "ended by a stop; none until it is started";
    } else if (kept.givenUp) {
        text += "given up after " + std::to_string(kept.failures) + " failure(s)";
    } else {
        text += "none pending";
    }
    const std::optional<int32_t> manager = ServingManagerPid();
    text += "\nmanager: ";
    text += manager ? "serves the state (pid " + std::to_string(*manager) + ")"
                    : std::string("none; starts and controls take the direct path");
    return text + "\n";
}

std::string WhyLeftAtBoot(const RecoveryRecord& kept, bool managerServes) {
    // A stop made only by the shutdown step does not keep the service stopped at the next boot.
    // The caller must pass a record that holds for this boot.
    if (kept.stopAsked && !kept.stopByShutdown)
        return "a stop was asked for it; it is left stopped until it is started";
    if (kept.givenUp)
        return "its recovery gave up after " + std::to_string(kept.failures) +
               " failure(s); it is left stopped until it is started";
    // A due restart keeps the boot step away only while a manager serves the state to make it.
    // Otherwise the empty result lets the boot start it.
    if (kept.restartDueMs != 0 && managerServes)
        return "its restart is due at " + WallTimeText(kept.restartDueMs);
    return {};
}

std::string WhyLeftAsRecorded(const std::string& name) {
    const std::optional<RecoveryRecord> kept = ReadRecovery(name);
    if (!kept || !kept->Holds(CurrentBootId())) return {};
    // `ServingManagerPid` is asked only when a restart is due, since that is the only case where
    // `managerServes` matters.
    return WhyLeftAtBoot(*kept, kept->restartDueMs != 0 && ServingManagerPid().has_value());
}

std::string CurrentBootId() {
    // Trailing newline and spaces are trimmed. An unreadable file gives an empty id, and no record
    // `Holds` an empty id.
    std::string id = ReadSmallFile("/proc/sys/kernel/random/boot_id", 64);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return OneLine(id);
}

int64_t WallNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string WallTimeText(int64_t ms) {
    const time_t seconds = static_cast<time_t>(ms / 1000);
    tm parts{};
    char text[64] = {};
    // Times are shown in UTC. If the time cannot be converted or formatted, the raw milliseconds
    // are shown instead.
    if (!gmtime_r(&seconds, &parts) ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        return std::to_string(ms) + " ms";
    return text;
}

}  // namespace platform::services
