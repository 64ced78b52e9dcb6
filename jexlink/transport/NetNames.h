// Host and service names of the TCP endpoint: resolution both ways, and the library's services
// file.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jexlink/core/JexFileStamp.h"
#include "jexlink/core/JexFileWatch.h"
#include "platform/net/KeptAnswers.h"
#include "platform/net/Resolver.h"

namespace jex_net {

// A number with C base detection (decimal, 0x hexadecimal, leading 0 octal);
// no digits give 0; values beyond 32 bits are clamped.
int32_t ParseNumber(const char* text);

// The addresses of a host, of both families, in the order a connection
// tries them (platform::ResolveAddresses: the dotted forms, IPv6 literals
// bare or in brackets, then names), a name waited for at most `timeoutMs`
// (negative: until the resolver answers) and no longer than until
// `cancel`'s descriptor becomes readable, as
// platform::ResolveAddressesWithin does.
platform::HostLookup ResolveHost(const char* host, int timeoutMs, platform::CancelFd cancel,
                                 std::vector<platform::NetAddress>* addresses, int* err = nullptr);
// A name's addresses found are kept for a couple of seconds, while the
// hosts file, nsswitch.conf and resolv.conf stand unchanged.
// The same waited for until the resolver answers; false when not found.
bool ResolveHost(const char* host, std::vector<platform::NetAddress>* addresses);

// How long a listener given a host name waits for its addresses at most: a
// name server that does not answer by then leaves the listener on every
// IPv4 interface, as a name that is not found does.
inline constexpr int kListenerNameWaitMs = 3000;

// How long a connection waits for the name of an address at most: a name
// server that does not answer in time leaves the numeric form.
inline constexpr int kAddressNameWaitMs = 400;

// The host's name for an address (a v4-mapped one as its IPv4) through the
// resolver, waited for at most kAddressNameWaitMs; "" when it has none, or
// none in time. Safe from any number of threads.
std::string HostNameOf(const sockaddr* address, socklen_t length);

// Looks the names of both ends of a connection up together, with one wait
// of at most kAddressNameWaitMs for both; while a OneNamingPass lives on
// this thread, HostNameOf gives them without asking again. Either address
// may be null.
void NameTogether(const sockaddr* one, socklen_t oneLength, const sockaddr* other,
                  socklen_t otherLength);

// This machine's name; "" when the system cannot tell.
std::string LocalHostName();

// The TCP port of a service name: the services file at `servicesFile`
// first (when not empty), then the system's services database. 0 when the
// name is unknown.
int ServicePort(const char* name, const std::string& servicesFile);
// The name of a TCP port, looked up the same way; "" when it has none.
std::string ServiceName(int port, const std::string& servicesFile);

// Lookups in the text of a services file (lines of name, port/protocol and
// aliases; '#' starts a comment). Only "tcp" entries count. 0 or "" when
// the text has no entry.
int FindServicePort(const std::string& text, const char* name);
std::string FindServiceName(const std::string& text, int port);

// The library's own services file, consulted before the system's; "" when
// the library has none. Valid on this thread until the next call outside a
// pass, or until the pass ends.
const std::string& LibraryServicesFile();

// While one lives on a thread, LibraryServicesFile() there gives what it
// gave first: both ends of one connection are named against one reading of
// the setting (a registry read each), not one reading per name. The files
// its names and the connection's route map come from are looked at once
// (JexFileWatch::OneLook).
class OneNamingPass {
public:
    OneNamingPass();
    ~OneNamingPass();
    OneNamingPass(const OneNamingPass&) = delete;
    OneNamingPass& operator=(const OneNamingPass&) = delete;

private:
    const JexFileWatch::OneLook look_;
};

// The sources of an answer read from the file at `path`: the file, and the
// directory it lies in (where it is made, removed or replaced).
std::vector<std::string> FileAndDirectory(const std::string& path);

// The state of the files an answer is read from, as SourceStampedCache
// compares it: the watch's version of them, or, where the watch cannot
// tell for all of them, each file's stamp (no version then).
struct SourcesState {
    uint64_t version = 0;
    std::vector<JexFileStamp> stamps;
};

// How often a cache examines the files of its answers.
enum class SourceChecks {
    kEveryFind,  // at each look-up
    // Once per OneNamingPass on a thread (at each look-up outside one): a
    // connection's names are all found against one look at the hosts and
    // services files, whatever the number of addresses and ports it names.
    kOncePerNamingPass,
};

// The state of `sources` now, from `watch` when it watches them all (null:
// stamps only). With kOncePerNamingPass, within a pass, a list examined
// before in the pass gives what it gave then; the first look of a pass
// takes the hosts and services files along with `sources`, so that one
// look serves every name of the pass.
SourcesState SourcesNow(JexFileWatch* watch, const std::vector<std::string>& sources,
                        SourceChecks checks);

// Answers of look-ups that read files (the hosts and services databases),
// kept per process so that a connection does not parse them again. An
// answer is reused only while it is younger than `ttl` (a name server may
// answer too) and its source files have not changed: where the process
// watches them (JexFileWatch), while no event has come in for them since
// the answer was found; otherwise while each has the device, inode, size and
// change times it had when the answer was found and none had been written
// within `quiet` before it was found (a write in the same tick of the file
// system's clock keeps the times). The files are examined at every look-up,
// or once per naming pass (`checks`, see SourcesNow). Thread-safe; holds at
// most `capacity` answers, making room by dropping the expired ones first,
// then the oldest.
template <class Answer>
class SourceStampedCache {
public:
    using Clock = std::chrono::steady_clock;

    // Without a `watch` every source is stamped.
    explicit SourceStampedCache(Clock::duration ttl = std::chrono::seconds(2),
                                std::chrono::nanoseconds quiet = std::chrono::seconds(2),
                                size_t capacity = 256,
                                JexFileWatch* watch = &JexFileWatch::Process(),
                                SourceChecks checks = SourceChecks::kEveryFind)
        : ttl_(ttl), quiet_(quiet), entries_(capacity), watch_(watch), checks_(checks) {}

    // The answer for `key`: the kept one while it is valid for `sources`,
    // otherwise what `look` gives (kept for the next call when it may be,
    // and when `keep`, if given, allows it).
    Answer Find(const std::string& key, const std::vector<std::string>& sources,
                const std::function<Answer()>& look,
                const std::function<bool(const Answer&)>& keep = {}) {
        Answer answer{};
        FindInto(
            std::span<const std::string>(&key, 1), sources, &answer,
            [&](std::span<const size_t>) { return std::vector<Answer>{look()}; }, keep);
        return answer;
    }

    // The answers for several keys at once: those not kept (their indexes,
    // in order) from one call of `look`, which gives one answer for each.
    std::vector<Answer> FindAll(
        const std::vector<std::string>& keys, const std::vector<std::string>& sources,
        const std::function<std::vector<Answer>(const std::vector<size_t>&)>& look,
        const std::function<bool(const Answer&)>& keep = {}) {
        std::vector<Answer> answers(keys.size());
        FindInto(
            keys, sources, answers.data(),
            [&](std::span<const size_t> missing) {
                return look(std::vector<size_t>(missing.begin(), missing.end()));
            },
            keep);
        return answers;
    }

    // The same into `answers` (one for each key), where a look-up whose
    // answers are all kept allocates nothing: `look` takes a span of the
    // indexes not kept. With `held`, also the state of the sources the
    // answers hold for and the time until which they hold at most (now
    // for one not kept): a caller that keeps them may use them again while
    // the sources give that state before that time.
    template <class Look>
    void FindInto(std::span<const std::string> keys, const std::vector<std::string>& sources,
                  Answer* answers, const Look& look,
                  const std::function<bool(const Answer&)>& keep = {},
                  std::pair<SourcesState, Clock::time_point>* held = nullptr) {
        // Taken before the files are read: a change while they are read
        // moves it.
        const SourcesState state = SourcesNow(watch_, sources, checks_);
        const uint64_t version = state.version;
        const std::vector<JexFileStamp>& stamps = state.stamps;
        const Clock::time_point now = Clock::now();
        Clock::time_point until = Clock::time_point::max();
        // Reports what the answers hold for on every way out.
        struct Held {
            std::pair<SourcesState, Clock::time_point>* held;
            const SourcesState& state;
            const Clock::time_point& until;
            ~Held() {
                if (held) *held = {state, until};
            }
        } report{held, state, until};
        // The indexes not kept: a few fit here, more take the heap.
        constexpr size_t kInline = 4;
        size_t inlineMissing[kInline];
        std::vector<size_t> heapMissing;
        if (keys.size() > kInline) heapMissing.resize(keys.size());
        size_t* const missing = keys.size() > kInline ? heapMissing.data() : inlineMissing;
        size_t missed = 0;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            for (size_t i = 0; i < keys.size(); ++i) {
                const Entry* kept = entries_.Find(keys[i], now);
                if (kept && kept->version == version && kept->stamps == stamps) {
                    answers[i] = kept->answer;
                    until = std::min(until, kept->until);
                } else {
                    missing[missed++] = i;
                }
            }
        }
        if (missed == 0) return;
        const Clock::time_point keptUntil = until;
        until = now;  // unless each answer looked up is kept
        std::vector<Answer> looked = look(std::span<const size_t>(missing, missed));
        for (size_t k = 0; k < missed && k < looked.size(); ++k)
            answers[missing[k]] = std::move(looked[k]);
        for (const JexFileStamp& stamp : stamps)
            if (stamp.WrittenWithin(quiet_)) return;
        bool all = looked.size() >= missed;
        std::lock_guard<std::mutex> hold(mutex_);
        for (size_t k = 0; k < missed; ++k) {
            const size_t i = missing[k];
            if (!keep || keep(answers[i]))
                entries_.Keep(keys[i], Entry{answers[i], stamps, version, now + ttl_}, now + ttl_,
                              now);
            else
                all = false;
        }
        if (all) until = std::min(keptUntil, now + ttl_);
    }

private:
    struct Entry {
        Answer answer;
        std::vector<JexFileStamp> stamps;  // none when watched
        uint64_t version;                  // 0 when not watched
        Clock::time_point until;           // when it ages out
    };

    const Clock::duration ttl_;
    const std::chrono::nanoseconds quiet_;
    platform::KeptAnswers<Entry> entries_;
    JexFileWatch* const watch_;
    const SourceChecks checks_;
    std::mutex mutex_;
};

}  // namespace jex_net
