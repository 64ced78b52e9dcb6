// Scoped entry, checkpoint and exit trace lines, switched on by JEX_TRACE.
#include "jexlink/core/JexTrace.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "jexlink/core/JexTraceSwitch.h"

namespace jex_trace_internal {

// Holds the parsed JEX_TRACE bits. It is zero until ReadSwitches stores them together with kRead.
// Begin loads it directly, so a record begun before the first ReadSwitches call sees no kFullPath
// bit.
std::atomic<int> switches{0};

int ReadSwitches() {
    static std::once_flag once;
    // The variable is read once per process, and later changes to it are ignored. Threads that
    // arrive during the first read wait for it to finish.
    std::call_once(once, [] {
        // Matching ignores case. 'f' is an off row, so it clears kOn: "tf" gives no kOn, and "ft"
        // gives kOn. "tm" gives kOn|kFullPath.
        static constexpr JexTraceLetter kLetters[] = {
            {'1', kOn},       {'t', kOn},       {'y', kOn},
            {'f', kOn, true}, {'l', kLowLevel}, {'m', kFullPath},
        };
        const int value = kRead | JexReadTraceSwitch("JEX_TRACE", kLetters);
        // This release store pairs with the acquire load below.
        switches.store(value, std::memory_order_release);
    });
    return switches.load(std::memory_order_acquire);
}

}  // namespace jex_trace_internal

namespace {

// Nesting depth of the calling thread's printing records.
thread_local int depth = 0;

}  // namespace

// depth is raised before printing, so a thread's outermost record prints depth 001. The same
// thread must call End to bring depth back down.
void JexTrace::Begin(const char* file, const char* method) {
    using namespace jex_trace_internal;
    names_ = std::make_unique<Names>();
    threadId_ = JexThreadId();
    // With kFullPath the path is printed as given. Otherwise "src/core/Foo.cpp" prints as "Foo".
    names_->file = (switches.load() & kFullPath) ? JexString(file) : JexTraceShortName(file);
    names_->method = method;
    ++depth;
    std::fprintf(stderr, "%2.2x.%3.3d Entry %s\\%s\\%d\n", static_cast<unsigned>(threadId_), depth,
                 names_->file.Text(), names_->method.Text(), line_);
}

void JexTrace::Ckpt(int line, const char* text) {
    // A record whose Begin never ran prints nothing.
    if (!names_) return;
    std::fprintf(stderr, "%2.2x.%3.3d  Ckpt %s\\%s\\%d: %s\n", static_cast<unsigned>(threadId_),
                 depth, names_->file.Text(), names_->method.Text(), line, text ? text : "");
}

void JexTrace::End() {
    // The exit line is printed before depth drops, so it shows the same depth as its entry line.
    std::fprintf(stderr, "%2.2x.%3.3d  Exit %s\\%s\n", static_cast<unsigned>(threadId_), depth,
                 names_->file.Text(), names_->method.Text());
    --depth;
}

JexString JexTraceShortName(const char* path) {
    if (!path) return JexString("");
    const int length = static_cast<int>(std::strlen(path));
    int start = 0;
    int end = length;  // one past the name's last character
    // The scan runs backwards to the last separator. Each '.' passed moves end left, so for
    // "a/b.c.d" end stops at index 3 and start is 2, giving "b".
    for (int i = length - 1; i >= 0; --i) {
        const char c = path[i];
        if (c == '.') end = i;
        if (std::strchr("]>:/\\", c)) {
            start = i + 1;
            break;
        }
    }
    // An empty name, as in "dir/" or ".cpp", gives back the whole path.
    if (end - start < 1) return JexString(path);
    return JexString::FromBytes(path + start, end - start);
}
