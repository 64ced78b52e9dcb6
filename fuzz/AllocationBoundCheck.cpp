// The allocation bound's own check: every input grows the heap by 16 MiB,
// far beyond what a few bytes may, so libFuzzer must stop at the first one
// with the bound's report. In a build where the bound does nothing the
// program fuzzes on without a report, and its test fails.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "fuzz/AllocationBound.h"

namespace {

// The block escapes through it, so the allocation cannot be left out.
unsigned char* volatile gSeen = nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t size) {
    constexpr size_t kGrowth = size_t{16} << 20;
    fuzz_support::AllocationBound bound(size);
    const std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[kGrowth]);
    gSeen = block.get();
    return 0;
}
