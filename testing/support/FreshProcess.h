// A test body run in a fresh copy of the test program, for what a library
// reads once a process (trace switches) or a process can do only once.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/support/KernelTestSupport.h"

namespace tavro::testing {

namespace fresh_process {

// The child's side: runs `body`, writes each of its failures to standard
// error, removes `dirs` and ends with status 1 after a failure, else 0.
template <typename Body>
[[noreturn]] void RunBodyAndExit(Body& body, const std::vector<std::filesystem::path>& dirs) {
    bool failed = ::testing::Test::HasFailure();
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        body();
    }
    for (int i = 0; i < results.size(); ++i) {
        const ::testing::TestPartResult& result = results.GetTestPartResult(i);
        if (!result.failed()) continue;
        failed = true;
        std::fprintf(stderr, "%s:%d: Failure\n%s\n",
                     result.file_name() ? result.file_name() : "(unknown file)",
                     result.line_number(), result.message());
    }
    std::error_code ignored;
    for (const std::filesystem::path& dir : dirs) std::filesystem::remove_all(dir, ignored);
    std::_Exit(failed ? 1 : 0);
}

}  // namespace fresh_process

// Runs `body` in a re-executed death-test child of the test program, where
// the test's own set-up has run again and every process-wide switch starts
// anew; the test fails when the body fails there. A death-test child prints
// none of its results, so the body's failures are written to its standard
// error, which the test shows as the child's message. The child ends
// without unwinding, so it removes `dirs` (as the child's set-up made them)
// itself; it shares the test's platform state directory (see TestMain.cpp).
// The death-test style is set back after.
template <typename Body>
void InFreshProcess(Body body, const std::vector<std::filesystem::path>& dirs = {}) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fresh_process::RunBodyAndExit(body, dirs), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

// As InFreshProcess, with a fresh platform state directory for the child,
// made by the test's process: what the child's set-up writes there (a
// process-wide installation's settings) never reaches the registry of the
// test's process, and the child's temporary files go with that directory.
template <typename Body>
void InFreshProcessOfItsOwnState(Body body) {
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) {
        InFreshProcess(body);  // the child: its state is the one it was given
        return;
    }
    FreshState state;
    InFreshProcess(body);
}

}  // namespace tavro::testing
