// The resident service manager's supervision: each service looked at, its ends judged, its
// recovery actions applied, and what it promised kept in its recovery record.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "platform/ProgramRun.h"
#include "platform/base/Files.h"
#include "platform/services/ManagerCore.h"

namespace platform::services::manager_core {
namespace {

// How a process ended, as a clause: in the words every program of the
// system uses ("killed by signal 9 (SIGKILL)"), whatever the locale.
std::string EndClause(bool signalled, int number) {
    return ": it " + platform::ChildEnd{signalled, number}.How();
}

// How process `pid` ended, as a clause; empty when not known. A status
// reaped before is used once: a later process of the same id never reads
// it.
std::string HowEnded(EndedStatuses& ended, int32_t pid) {
    const auto found = ended.find(pid);
    if (pid <= 0 || found == ended.end()) return {};
    const int status = found->second;
    ended.erase(found);
    if (WIFSIGNALED(status)) return EndClause(true, WTERMSIG(status));
    if (WIFEXITED(status)) return EndClause(false, WEXITSTATUS(status));
    return {};
}

// Forgets a status reaped for `pid` while a process of that id is there
// (running, or ended and not reaped): it belongs to an ended process that
// had the id before. One reaped once that process ended is its own, kept.
void ForgetEarlierEnd(EndedStatuses& ended, pid_t pid) {
    if (pid > 0 && (kill(pid, 0) == 0 || errno == EPERM)) ended.erase(pid);
}

// Whether `pid` is a child of this process that has not ended yet.
bool ChildRuns(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// The control group of process `pid` ("/system.slice/tavro-platform.service"):
// in the unified hierarchy, or in systemd's own where the host has the older
// ones; empty when it cannot be read.
std::string ControlGroupOf(const std::string& pid) {
    std::string text;
    if (FILE* stream = OpenStream(("/proc/" + pid + "/cgroup").c_str(), "r")) {
        char chunk[1024];
        for (size_t n; text.size() < 65536 && (n = std::fread(chunk, 1, sizeof chunk, stream)) > 0;)
            text.append(chunk, n);
        std::fclose(stream);
    }
    std::string unified, systemd;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.rfind("0::", 0) == 0) unified = line.substr(3);
        if (line.find(":name=systemd:") != std::string::npos)
            systemd = line.substr(line.find(":name=systemd:") + 14);
        at = end + 1;
    }
    return unified.empty() || unified == "/" ? systemd : unified;
}

}  // namespace

void Manager::Started(const std::string& name) {
    const StatusRecord record = ReadRecord(name);
    std::lock_guard<std::mutex> lock(lock_);
    Watch& watch = WatchOf(name);
    watch.alive = true;
    watch.lockGoneAt = {};
    watch.token = record.token;
    // Its process may have the id of an ended one whose status was reaped
    // (this service's own last run's, too).
    ForgetEarlierEnd(ended_, record.pid);
    watch.pid = record.pid;
    watch.running = true;
    if (watch.markToken != record.token && !watch.starting) watch.mark = MarkOutput(name);
    watch.markToken = record.token;
    watch.kept.startToken = record.token;
    watch.kept.lastStartMs = WallNowMs();
    Keep(watch);
}

// The watch of a service, with lock_ held; a service met first takes on
// what its recovery record promises for this boot.
Watch& Manager::WatchOf(const std::string& name) {
    Watch& watch = watches_[AsciiLower(name)];
    if (!watch.name.empty()) return watch;
    watch.name = name;
    if (std::optional<RecoveryRecord> kept = ReadRecovery(name)) watch.kept = *kept;
    if (!watch.kept.Holds(bootId_)) watch.kept.ForgetPromises();
    watch.kept.bootId = bootId_;
    if (watch.kept.restartDueMs != 0)
        watch.restartAt = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(
                                             0, watch.kept.restartDueMs - WallNowMs()));
    return watch;
}

// Writes the service's recovery record, with lock_ held; a record that
// cannot be written is said once for each reason.
void Manager::Keep(Watch& watch) {
    if (WriteRecovery(watch.name, watch.kept)) return;
    const std::string why = watch.name + ": " + Reason(GetLastError());
    if (why != keepWhy_)
        std::cerr << options_.steps.program << ": the recovery record of " << why
                  << "; a manager after this one may not keep its promises" << std::endl;
    keepWhy_ = why;
}

void Manager::Reap() {
    int status = 0;
    for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
        if (ended_.size() >= kMaxEndedStatuses) ended_.clear();
        ended_[pid] = status;
    }
}

// Looks at every service once, in its steps: the services are read, what
// has ended is reaped, each service is judged, and due restarts are begun.
void Manager::Tick() {
    std::vector<InstalledService> services;
    std::string why;
    const bool read = ReadInstalledServices(services, why);
    std::lock_guard<std::mutex> lock(lock_);
    // What has ended is reaped whatever else fails: no zombie is left.
    Reap();
    if (!read) {
        // Said once for each reason, not at every look.
        if (why != unreadWhy_)
            std::cerr << options_.steps.program << ": the services cannot be read: " << why
                      << "; they are not supervised until they can" << std::endl;
        unreadWhy_ = why;
        return;
    }
    unreadWhy_.clear();
    for (const InstalledService& service : services) Judge(service);
    BeginDueRestarts();
    PublishStatus();
}

// One service's look, with lock_ held: one found running is supervised
// from then on, one whose process has ended is judged.
void Manager::Judge(const InstalledService& service) {
    const std::string& name = service.name;
    Watch& watch = WatchOf(name);
    watch.name = name;  // as the record spells it
    watch.automatic = service.start <= SERVICE_AUTO_START;
    if (watch.starting) return;
    const StatusRecord record = ReadRecord(name);
    const bool held = LifeLockHeld(name);
    const bool firstLook = !watch.looked;
    watch.looked = true;
    watch.running = held && record.status.dwCurrentState == SERVICE_RUNNING;
    if (held) {
        Follow(watch, record);
        return;
    }
    // A run the manager before this one saw start and not end ended while
    // no manager looked (it crashed, or executed a new build): judged now.
    if (firstLook && !watch.alive && record.token != 0 && record.token == watch.kept.startToken &&
        watch.kept.lastEndMs < watch.kept.lastStartMs) {
        watch.alive = true;
        watch.token = record.token;
        watch.pid = record.pid;
    }
    if (!watch.alive || EndPending(watch)) return;
    watch.lockGoneAt = {};
    watch.alive = false;
    Ended(watch, record);
}

// A service whose process holds its life lock, with lock_ held.
void Manager::Follow(Watch& watch, const StatusRecord& record) {
    watch.lockGoneAt = {};
    // A start under way is followed by its starter, which says how it ends;
    // one whose starter has gone (a manager before this one) is followed
    // from here.
    if (!watch.alive && record.status.dwCurrentState == SERVICE_START_PENDING &&
        record.starter > 0 && (kill(record.starter, 0) == 0 || errno == EPERM))
        return;
    if (!watch.alive || record.token != watch.token) {
        watch.alive = true;
        watch.token = record.token;
    }
    // A start the manager did not see (made while none served): the stop
    // asked before it no longer holds.
    if (record.token != watch.kept.startToken) {
        watch.kept.startToken = record.token;
        watch.kept.lastStartMs = WallNowMs();
        watch.kept.stopAsked = false;
        watch.kept.stopByShutdown = false;
        watch.kept.givenUp = false;
        watch.kept.restartDueMs = 0;
        Keep(watch);
    }
    if (watch.markToken != record.token) {
        watch.mark = MarkOutput(watch.name);
        watch.markToken = record.token;
    }
    // A process first seen here may have the id of an ended one. (A life
    // lock still held is no sign that its process runs: a process it
    // started may hold it after it.)
    if (record.pid != watch.pid) ForgetEarlierEnd(ended_, record.pid);
    if (record.pid > 0) watch.pid = record.pid;
    SayIfOutsideTheUnit(watch);
}

// Names once, for each run, a service whose process runs outside the
// manager's control group, as one started while no manager served does
// under systemd (in a login's session, or in another unit): it is
// supervised, but systemd neither counts it nor ends it with the unit.
void Manager::SayIfOutsideTheUnit(Watch& watch) {
    if (watch.pid <= 0 || watch.outsideSaidToken == watch.token) return;
    watch.outsideSaidToken = watch.token;
    static const std::string own = ControlGroupOf("self");
    const std::string its = ControlGroupOf(std::to_string(watch.pid));
    if (own.empty() || its.empty() || its == own) return;
    std::cerr
        << options_.steps.program << ": " << watch.name << ": its process " << watch.pid
        << " runs outside the manager's control group (in " << its << ", not " << own
        << "): it is supervised, but systemd neither counts it nor ends it with the unit; stop "
           "and start it again to bring it in"
        << std::endl;
}

// Whether the end of a service's process that let go of its life lock is
// still to be reaped, with lock_ held. A process lets go of the lock a
// while before its end can be reaped (longer when it ends with many
// threads on a busy machine): a child of the manager is given that while,
// within a bound, so that its failure says how it ended.
bool Manager::EndPending(Watch& watch) {
    if (watch.pid <= 0 || ended_.count(watch.pid) != 0) return false;
    Reap();
    const auto now = Clock::now();
    if (ended_.count(watch.pid) != 0 || !ChildRuns(watch.pid)) return false;
    if (watch.lockGoneAt == Clock::time_point{}) watch.lockGoneAt = now;
    return now - watch.lockGoneAt < std::chrono::milliseconds(kEndRecordMs);
}

// Begins each restart that is due, on a worker, with lock_ held.
void Manager::BeginDueRestarts() {
    const auto now = Clock::now();
    for (auto& [key, watch] : watches_) {
        if (watch.kept.restartDueMs == 0 || now < watch.restartAt || stopping_ || reloadAsked_ ||
            watch.starting)
            continue;
        watch.starting = true;
        watch.mark = MarkOutput(watch.name);
        watch.kept.lastStartMs = WallNowMs();
        const std::string name = watch.name;
        // The restart stays promised until its start has ended: a manager
        // after this one finds the start, or makes it.
        if (StartWorker([this, name] { Restart(name); })) continue;
        // No thread for it now: the next look tries again.
        watch.starting = false;
        watch.restartAt = now + std::chrono::milliseconds(kLeastRestartMs);
    }
}

// The process of a supervised service has ended: a failure, or a stop.
void Manager::Ended(Watch& watch, const StatusRecord& record) {
    // Another start began meanwhile and its starter has its result.
    if (record.token != watch.token) return;
    const FailureActions actions = ReadFailureActions(watch.name);
    std::string why;
    watch.kept.lastEndMs = WallNowMs();
    const bool stopped = record.status.dwCurrentState == SERVICE_STOPPED;
    why = stopped
              ? StoppedReason(record.status)
              : "its process ended without reporting that it stopped" + HowEnded(ended_, watch.pid);
    watch.kept.lastEnd = why;
    // A stop; and while the manager stops, every service is meant to end.
    // Its end is kept all the same, so that no later manager judges it.
    if (stopping_ || (stopped && (record.status.dwWin32ExitCode == ERROR_SUCCESS ||
                                  !actions.onNonCrashFailures))) {
        Keep(watch);
        return;
    }
    const std::string wrote = OutputSince(watch.name, watch.mark);
    if (!wrote.empty()) why += "; it wrote: " + wrote;
    Failed(watch, why, actions);
}

// Counts a failure, keeps what it promises, writes its event and applies
// the action it calls for.
void Manager::Failed(Watch& watch, const std::string& why, const FailureActions& actions) {
    const FailureDecision decision =
        CountFailure(watch.kept, actions, throttle_, WallNowMs(), watch.kept.stopAsked || stopping_,
                     kLeastRestartMs);
    if (watch.kept.restartDueMs != 0)
        watch.restartAt = Clock::now() + std::chrono::milliseconds(decision.action.Delay);
    Keep(watch);
    const std::string count = std::to_string(watch.kept.failures);
    const std::string& program = options_.steps.program;
    std::string line = watch.name + " terminated unexpectedly (" + count + " time(s)): " + why;
    if (decision.action.Type == SC_ACTION_RESTART) {
        WriteManagerEvent(kEventRestarting, {watch.name, count, decision.delayText, why}, program);
        line += "; it is restarted in " + decision.delayText;
    } else if (actions.unreadable) {
        // Taken as none, and said: the stored value is kept as it is.
        const std::string unread = "its stored recovery actions cannot be read";
        WriteManagerEvent(kEventNoAction, {watch.name, count, why + "; " + unread}, program);
        line += "; no corrective action follows: " + unread;
    } else {
        WriteManagerEvent(kEventNoAction, {watch.name, count, why}, program);
        line += "; no corrective action follows";
    }
    std::cerr << program << ": " << line << std::endl;
    PublishStatus();
}

// Starts a service again after a failure, on a worker.
void Manager::Restart(const std::string& name) {
    const ServiceHandle service = OpenNamedService(name);
    const BOOL started = service && StartServiceA(service.get(), 0, nullptr);
    const DWORD error = started ? ERROR_SUCCESS : GetLastError();
    std::lock_guard<std::mutex> lock(lock_);
    Watch& watch = WatchOf(name);
    watch.starting = false;
    startEnded_.notify_all();
    watch.kept.restartDueMs = 0;
    watch.kept.throttled = false;
    Keep(watch);
    const std::string& program = options_.steps.program;
    if (started) {
        std::cerr << program << ": " << name << ": restarted" << std::endl;
        return;
    }
    // Started by someone else meanwhile: supervised as it is found.
    if (error == ERROR_SERVICE_ALREADY_RUNNING) return;
    if (error == ERROR_SERVICE_DOES_NOT_EXIST || error == ERROR_SERVICE_MARKED_FOR_DELETE ||
        error == ERROR_SERVICE_DISABLED) {
        std::cerr << program << ": " << name << ": not restarted: " << Reason(error) << std::endl;
        return;
    }
    std::string why = "its restart failed: " + Reason(error);
    const std::string wrote = OutputSince(name, watch.mark);
    if (!wrote.empty()) why += "; it wrote: " + wrote;
    Failed(watch, why, ReadFailureActions(name));
}

// Sends the status line rebuilt from the current state, with lock_ held,
// when it differs from the one systemd has: not before READY, nor once the
// manager stops.
void Manager::PublishStatus() {
    if (!readySaid_ || stopping_) return;
    std::string line = StatusLine();
    if (line == statusSaid_) return;
    statusSaid_ = std::move(line);
    Notify("STATUS=" + statusSaid_);
}

std::string Manager::StatusLine() const {
    std::vector<StatusView> views;
    for (const auto& [key, watch] : watches_) {
        StatusView view{watch.name, watch.automatic, watch.running, watch.kept, {}};
        for (const std::string& line : bootNotRunning_)
            if (line.starts_with(watch.name + " did not start")) view.notStarted = line;
        views.push_back(std::move(view));
    }
    return ManagerStatusLine(views);
}

// Why the boot leaves a service as it is, as this manager keeps what it
// promised (it makes a due restart itself); empty to start it.
std::string Manager::LeaveAtBoot(const std::string& name) {
    std::lock_guard<std::mutex> lock(lock_);
    return WhyLeftAtBoot(WatchOf(name).kept, true);
}

}  // namespace platform::services::manager_core
