// Time remaining from the rates measured in the run, never guessed.
#include <gtest/gtest.h>

#include "run/TimeRemaining.h"

namespace j45x::test {
namespace {

using j45x::PhaseWork;
using j45x::WorkPhase;

TEST(TimeRemaining, UnknownUntilEveryPhaseWithWorkLeftIsMeasured) {
    j45x::WorkRates rates;
    j45x::WorkTracker card(rates, PhaseWork{65536, 65536, 65536, 0}, 0);
    EXPECT_FALSE(card.Remaining());
    card.Done(WorkPhase::Erase, 65536, 1000);  // 1 s erase
    EXPECT_FALSE(card.Remaining());            // write and verify not measured yet
    card.Done(WorkPhase::Write, 32768, 2000);  // 32 KB/s
    EXPECT_FALSE(card.Remaining());
    card.Done(WorkPhase::Verify, 0, 2000);
    card.Done(WorkPhase::Write, 32768, 3000);
    card.Done(WorkPhase::Verify, 16384, 3250);  // 64 KB/s
    ASSERT_TRUE(card.Remaining());
    EXPECT_EQ(*card.Remaining(), 750u);  // 48 KB of verify left
    char text[24];
    EXPECT_STREQ(j45x::FormatRemaining(card.Remaining(), text), "0:01");
    EXPECT_STREQ(j45x::FormatRemaining(std::nullopt, text), "--:--");
}

TEST(TimeRemaining, LaterControllersUseTheRatesOfTheRun) {
    j45x::WorkRates rates;
    j45x::WorkTracker first(rates, PhaseWork{4096, 4096, 4096, 2}, 0);
    first.Done(WorkPhase::Erase, 4096, 100);
    first.Done(WorkPhase::Write, 4096, 300);
    first.Done(WorkPhase::Verify, 4096, 350);
    first.Done(WorkPhase::Loopback, 2, 7350);
    j45x::WorkTracker second(rates, PhaseWork{8192, 4096, 4096, 1}, 7350);
    ASSERT_TRUE(second.Remaining());
    EXPECT_EQ(*second.Remaining(), 200u + 200u + 50u + 3500u);
    char text[24];
    EXPECT_STREQ(j45x::FormatRemaining(uint64_t{65000}, text), "1:05");
}

}  // namespace
}  // namespace j45x::test
