// Tests of the library's settings from the environment: read once, read again on request.
#include "jexlink/core/JexEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct Sample {
    bool set = false;
    std::string value;
};

Sample ReadSample() {
    const char* value = std::getenv("JEXENVIRONMENT_SAMPLE");
    return value ? Sample{true, value} : Sample{};
}

const Sample& Current() { return JexEnvironmentSettings<Sample, &ReadSample>(); }

// A change of the variable counts from the next reading on; what was read
// before stays valid for whoever holds it.
TEST(JexEnvironment, ReadOnceUntilAskedToReadAgain) {
    unsetenv("JEXENVIRONMENT_SAMPLE");
    JexReadEnvironmentAgain();
    const Sample& first = Current();
    EXPECT_FALSE(first.set);
    setenv("JEXENVIRONMENT_SAMPLE", "one", 1);
    EXPECT_FALSE(Current().set);
    const uint64_t round = JexEnvironmentRound();
    JexReadEnvironmentAgain();
    EXPECT_EQ(JexEnvironmentRound(), round + 1);
    const Sample& second = Current();
    EXPECT_TRUE(second.set);
    EXPECT_EQ(second.value, "one");
    setenv("JEXENVIRONMENT_SAMPLE", "two", 1);
    JexReadEnvironmentAgain();
    EXPECT_EQ(Current().value, "two");
    EXPECT_FALSE(first.set);
    EXPECT_EQ(second.value, "one");
    unsetenv("JEXENVIRONMENT_SAMPLE");
}

}  // namespace
