// Tests of KeptAnswers: answers kept until their own time, and room made in a full table.
#include "platform/net/KeptAnswers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using platform::KeptAnswers;
using Clock = KeptAnswers<int>::Clock;

TEST(KeptAnswers, AnAnswerHoldsUntilItsTimeAndIsReplacedByAKeepOfItsKey) {
    KeptAnswers<int> kept(4);
    const Clock::time_point now = Clock::now();
    kept.Keep("a", 1, now + 10s, now);
    ASSERT_NE(kept.Find("a", now), nullptr);
    EXPECT_EQ(*kept.Find("a", now + 9s), 1);
    kept.Keep("a", 2, now + 20s, now);
    EXPECT_EQ(kept.Size(), 1u);
    EXPECT_EQ(*kept.Find("a", now + 15s), 2);
    EXPECT_EQ(kept.Find("a", now + 20s), nullptr);
    EXPECT_EQ(kept.Size(), 0u);  // dropped once found expired
}

// A full table drops what expired first, then the answer kept longest ago,
// one at a time: the rest stays.
TEST(KeptAnswers, AFullTableDropsTheExpiredThenTheOldest) {
    struct Case {
        const char* name;
        int expiredAt;  // index of the one entry expired at the keep, -1 for none
        const char* dropped;
    } cases[] = {
        {"none expired", -1, "k0"},
        {"one expired", 2, "k2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr int kCapacity = 1024;
        KeptAnswers<int> kept(kCapacity);
        const Clock::time_point now = Clock::now();
        for (int i = 0; i < kCapacity; ++i)
            kept.Keep("k" + std::to_string(i), i, now + (i == c.expiredAt ? 1s : 60s), now);
        // Found again: an answer in use is not what decides, its age is.
        EXPECT_NE(kept.Find("k0", now), nullptr);
        const Clock::time_point later = now + 2s;
        kept.Keep("new", -1, later + 60s, later);
        EXPECT_EQ(kept.Size(), static_cast<size_t>(kCapacity));
        EXPECT_EQ(kept.Find(c.dropped, later), nullptr);
        EXPECT_NE(kept.Find("new", later), nullptr);
        for (int i = 0; i < kCapacity; ++i) {
            const std::string key = "k" + std::to_string(i);
            if (key != c.dropped) {
                EXPECT_NE(kept.Find(key, later), nullptr) << key;
            }
        }
    }
}

}  // namespace
