// JexEnvironment: the library's settings from the environment, read once per process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

// The library takes the settings of its environment (trace letters, the
// route map's path, the statistics display) once per process rather than
// for every object it makes: a relay makes several objects for every call,
// and each look-up walks the whole environment. A program or a test that
// changes such a variable later calls JexReadEnvironmentAgain(); the
// objects made after that see the new values. Thread-safe.
void JexReadEnvironmentAgain();

// The round of reading: 1 at first, one more after each
// JexReadEnvironmentAgain().
uint64_t JexEnvironmentRound();

// The settings Read() makes of the environment, made once per round. Each
// round's settings last as long as the process, so a reference stays valid
// whatever another thread reads meanwhile. When storage for them cannot be
// had, the last round's settings serve (the defaults, `Settings{}`, before
// the first).
template <class Settings, Settings (*Read)()>
const Settings& JexEnvironmentSettings() {
    // Each round's settings hold those of the round before: all stay
    // reachable from `kept` for as long as the process lives.
    struct Round {
        Settings settings;
        const Round* before;
    };
    struct Kept {
        std::atomic<const Round*> settings{nullptr};
        std::atomic<uint64_t> round{0};
        std::mutex making;
    };
    static Kept* const kept = new (std::nothrow) Kept;
    static const Settings kDefaults{};
    if (!kept) return kDefaults;
    const uint64_t round = JexEnvironmentRound();
    if (kept->round.load(std::memory_order_acquire) != round) {
        std::lock_guard<std::mutex> hold(kept->making);
        if (kept->round.load(std::memory_order_relaxed) != round) {
            try {
                std::unique_ptr<Round> made(new (std::nothrow) Round{
                    Read(), kept->settings.load(std::memory_order_relaxed)});
                // Never freed: an object made in an earlier round may still
                // hold a reference.
                if (made) kept->settings.store(made.release(), std::memory_order_release);
            } catch (...) {
                // No memory for a value: the settings read before stay.
            }
            kept->round.store(round, std::memory_order_release);
        }
    }
    const Round* settings = kept->settings.load(std::memory_order_acquire);
    return settings ? settings->settings : kDefaults;
}
