// Tests of the release of a thread's stack below its caller's frame.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "platform/base/ThreadStart.h"

namespace {

// Bytes of stack the deep call touches: 64 KiB beyond what the release
// keeps below its caller.
constexpr size_t kDeep = platform::kStackReleaseKeeps + 64 * 1024;
// The top of the deep call's bytes lies in the pages kept for the frames
// next to the caller's: the checks look at the bytes below them.
size_t Checked() {
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return kDeep - (platform::kStackReleaseKeeps + page - 1) / page * page - 2 * page;
}

// What one run of the case saw on its thread.
struct Seen {
    bool callerKept = false;      // the caller's own bytes were left as they were
    size_t deepResident = 0;      // pages of the deep call's bytes still resident
    size_t deepPages = 0;         // pages those bytes span
    bool deepAgainRight = false;  // the same depth works again, on zeroed pages
};

size_t PageSize() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

// Resident pages among the whole pages of [from, from + n).
size_t ResidentPages(uintptr_t from, size_t n, size_t& pages) {
    const size_t page = PageSize();
    const uintptr_t first = (from + page - 1) & ~(page - 1);
    const uintptr_t last = (from + n) & ~(page - 1);
    pages = last > first ? (last - first) / page : 0;
    std::vector<unsigned char> in(pages);
    if (pages == 0 || ::mincore(reinterpret_cast<void*>(first), last - first, in.data()) != 0)
        return pages;
    size_t resident = 0;
    for (unsigned char c : in) resident += c & 1;
    return resident;
}

// Fills kDeep bytes of its frame; their address and their sum. Here and in
// RunCase the bytes are on the thread's stack itself, never on the heap
// where an address sanitizer may keep the locals of the functions it
// watches.
[[gnu::noinline, gnu::no_sanitize_address]] unsigned Deep(uintptr_t& where, bool zeroedFirst,
                                                          bool& wasZero) {
    volatile unsigned char bytes[kDeep];
    where = reinterpret_cast<uintptr_t>(&bytes[0]);
    wasZero = true;
    // Below the frames of this thread's earlier calls, the stack holds only
    // what the deep call itself wrote there: released pages come back zeroed.
    if (zeroedFirst)
        for (size_t i = 0; i < Checked(); i += PageSize() / 2) wasZero = wasZero && bytes[i] == 0;
    unsigned sum = 0;
    for (size_t i = 0; i < kDeep; ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    for (size_t i = 0; i < kDeep; ++i) sum += bytes[i];
    return sum;
}

[[gnu::no_sanitize_address]] void* RunCase(void* argument) {
    Seen& seen = *static_cast<Seen*>(argument);
    unsigned char own[512];
    for (size_t i = 0; i < sizeof own; ++i) own[i] = static_cast<unsigned char>(i ^ 0x5a);
    uintptr_t deepAt = 0;
    bool zero = false;
    const unsigned expected = Deep(deepAt, false, zero);
    platform::ReleaseStackBelowCaller();
    seen.callerKept = true;
    for (size_t i = 0; i < sizeof own; ++i)
        seen.callerKept = seen.callerKept && own[i] == static_cast<unsigned char>(i ^ 0x5a);
    seen.deepResident = ResidentPages(deepAt, Checked(), seen.deepPages);
    uintptr_t again = 0;
    seen.deepAgainRight = Deep(again, true, zero) == expected && zero && again == deepAt;
    return nullptr;
}

// The thread of a case: on a stack of the system's, or on one the test
// placed at the top of a larger mapping, whose bytes below the stack must
// stay as the test wrote them.
struct Case {
    const char* name;
    bool ownStack;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ReleaseStack : public ::testing::TestWithParam<Case> {};

// Below the caller's frame the pages go back to the system; the caller's
// frame and everything outside the thread's stack stay, and the stack
// grows into the released pages again.
TEST_P(ReleaseStack, GivesBackOnlyThePagesBelowTheCaller) {
    const size_t below = 64 * 1024;
    const size_t stackSize = 1024 * 1024;
    void* mapping = MAP_FAILED;
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    if (GetParam().ownStack) {
        mapping = ::mmap(nullptr, below + stackSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mapping, MAP_FAILED);
        std::memset(mapping, 0xa5, below);
        ASSERT_EQ(
            pthread_attr_setstack(&attributes, static_cast<char*>(mapping) + below, stackSize), 0);
    }
    Seen seen;
    pthread_t thread;
    ASSERT_EQ(platform::CreatePosixThread(&thread, &attributes, &RunCase, &seen), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);

    EXPECT_TRUE(seen.callerKept);
    EXPECT_GT(seen.deepPages, 0u);
    EXPECT_EQ(seen.deepResident, 0u) << "of " << seen.deepPages;
    EXPECT_TRUE(seen.deepAgainRight);
    if (mapping != MAP_FAILED) {
        const auto* bytes = static_cast<const unsigned char*>(mapping);
        size_t changed = 0;
        for (size_t i = 0; i < below; ++i) changed += bytes[i] != 0xa5;
        EXPECT_EQ(changed, 0u);
        ::munmap(mapping, below + stackSize);
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, ReleaseStack,
                         ::testing::Values(Case{"SystemStack", false}, Case{"PlacedStack", true}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
