// Tests of the named resource lock and the process-wide file lock.
#include "jexlink/core/JexResourceLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "jexlink/core/JexPrivLock.h"
#include "jexlink/core/JexThread.h"
#include "testing/support/ChildProcesses.h"
#include "testing/support/TempDir.h"

namespace {

// Covers both edges, 31 characters accepted and 32 refused, plus the empty and null names, which
// are both refused. Checks that a refused name leaves Name() empty and that the message shows the
// bad name.
TEST(JexResourceLock, NameOfOneTo31Characters) {
    const std::string max(31, 'r'), over(32, 'r');
    struct Case {
        const char* name;
        int code;
    } cases[] = {
        {"jex_logger", JexResourceLock::OK},        {max.c_str(), JexResourceLock::OK},
        {over.c_str(), JexResourceLock::BADRESNAM}, {"", JexResourceLock::BADRESNAM},
        {nullptr, JexResourceLock::BADRESNAM},
    };
    for (const Case& c : cases) {
        JexResourceLock lock(c.name);  // suppressed: a bad name is only recorded
        EXPECT_EQ(lock.Code(), c.code);
        if (c.code == JexResourceLock::OK) {
            EXPECT_STREQ(lock.Name().Text(), c.name);
            continue;
        }
        EXPECT_STREQ(lock.Name().Text(), "");
        EXPECT_STREQ(lock.Args()[0].Data(), "resnam check");
        EXPECT_EQ(std::string(lock.FormattedText(1).Text()),
                  "JexResourceLock::BADRESNAM, Bad resource name \"" +
                      std::string(c.name ? c.name : "") + "\"");
    }
    JexResourceLock fromString(JexString("jex_vldb"));
    EXPECT_EQ(fromString.Code(), 0);
    EXPECT_STREQ(fromString.Name().Text(), "jex_vldb");
}

TEST(JexResourceLock, TableRows) {
    JexResourceLock lock("jex_vsdb");
    struct Case {
        int code;
        const char* name;
        const char* text;
    } cases[] = {
        {0, "JexResourceLock::OK", "Success"},
        {1, "JexResourceLock::BADRESNAM", "Bad resource name \"%1$s\""},
        {2, "JexResourceLock::LOCKFAIL", "Failed to acquire lock on resource %1$s"},
        {3, "JexResourceLock::UNLOCKFAIL", "Failed to release lock on resource %1$s"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(lock.CodeName(c.code).Text(), c.name);
        EXPECT_STREQ(lock.Text(c.code).Text(), c.text);
    }
}

// The outer lock is held while a second thread tries to take it. inner shows the lock is
// recursive, and its default argument resets the process-wide flag, so the flag reflects the
// latest holder, not the outermost.
TEST(JexPrivLock, NestsInOneThreadAndExcludesOthers) {
    std::atomic<bool> taken{false};
    auto other = [](JexThread*, void* argument) {
        JexPrivLock hold;
        static_cast<std::atomic<bool>*>(argument)->store(true);
        return 0;
    };
    std::unique_ptr<JexThread> thread;
    {
        JexPrivLock outer(1);
        // The flag follows the constructor argument while the lock is held.
        EXPECT_EQ(JexPrivLock::Privileged(), 1);
        thread = std::make_unique<JexThread>(other, &taken);
        {
            JexPrivLock inner;  // does not block this thread
            EXPECT_EQ(JexPrivLock::Privileged(), 0);
        }
        // Gives the other thread time to block; if the lock did not exclude it, taken would
        // already be true.
        JexSleepSeconds(0.1);
        EXPECT_FALSE(taken.load());  // still held by outer
    }
    // Join comes after outer is released, so the thread can now take the lock and set taken.
    thread->Join();
    EXPECT_TRUE(taken.load());
}

TEST(JexPrivLock, OpenAndCloseUnderTheLock) {
    errno = 0;
    // errno from the failing open reaches the caller even though the lock is released on return.
    EXPECT_EQ(JexPrivLock::fopen("/nonexistent/dir/file", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    FILE* f = JexPrivLock::fopen("/dev/null", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(JexPrivLock::fclose(f), 0);
    JexPrivLock::Initialize();  // later calls do nothing
    // Reinitialize takes the mutex itself, and the final hold shows the lock still works
    // afterwards.
    JexPrivLock::Reinitialize();
    JexPrivLock hold;
}

// The library's files, read or written, never reach a program it starts.
TEST(JexPrivLock, OpenedFilesCloseOnExec) {
    tavro::testing::TempDir dir("privlock");
    ASSERT_FALSE(dir.Path().empty());
    const std::string path = (dir.Path() / "file").string();
    tavro::testing::WriteFile(path, "line\n");
    // Covers read and write modes; "w" truncates the file, which the later modes do not need.
    for (const char* mode : {"r", "rb", "r+", "w", "a", "a+"}) {
        FILE* f = JexPrivLock::fopen(path.c_str(), mode);
        ASSERT_NE(f, nullptr) << mode;
        EXPECT_FALSE(tavro::testing::SurvivesExec(fileno(f))) << mode;
        JexPrivLock::fclose(f);
    }
}

}  // namespace
