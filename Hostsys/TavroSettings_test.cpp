// Tests of the affinity that the settings file selects, on made-up machines.
#include "Hostsys/TavroSettings.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/support/CaseLocale.h"
#include "testing/support/TempDir.h"

namespace {

TEST(TavroSettings, AffinityMaskFollowsTheSetting) {
    struct Case {
        uint32_t system;
        const char* value;
        uint32_t mask;
    } cases[] = {
        {0x1, "t", 0x1},           // one processor: the setting does not count
        {0xF, "", 0xF},            // no setting: all processors
        {0xF, "false", 0xF},       //
        {0xF, "True", 0x8},        // the highest processor
        {0xF, "2", 0x4},           //
        {0xF, "2 and more", 0x4},  // the leading number
        {0x5, "1", 0x5},           // a processor the system lacks
        {0xF, "32", 0xF},          // beyond the mask
        {0xF, "4294967298", 0xF},  // would wrap to 2
        {0xF, "abc", 0xF},         //
        {0x80000001, "t", 0x80000000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tavro_settings::AffinityMask(c.system, c.value), c.mask)
            << c.system << " " << c.value;
}

// A Java VM in the process may have set a locale whose case of "i" is not
// ASCII's: the names still match without regard to ASCII case.
TEST(TavroSettings, NamesMatchWithoutCaseInATurkishLocale) {
    tavro::testing::TempDir dir;
    const std::string file = (dir.Path() / "TAVRO.REG").string();
    tavro::testing::WriteFile(file, "DIRECTOR.PRIORITY=high\r\ntavro.cpuaffinity=T\n");
    for (const char* charmap : {"UTF-8", "ISO-8859-9"}) {
        SCOPED_TRACE(charmap);
        std::string why;
        if (!tavro::testing::UseTurkishLocale(charmap, why)) GTEST_SKIP() << why;
        std::string value;
        ASSERT_TRUE(tavro_settings::ReadValue(file, "Director.Priority", value));
        EXPECT_EQ(value, "high");
        ASSERT_TRUE(tavro_settings::ReadValue(file, "tavro.CPUAffinity", value));
        EXPECT_EQ(value, "T");
    }
    tavro::testing::UseCLocale();
}

}  // namespace
