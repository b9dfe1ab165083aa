// Time remaining from the rates measured in the run, never guessed.
#include <gtest/gtest.h>

#include "run/ControllerRecord.h"
#include "run/RunControl.h"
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

// What each run mode puts in a controller's plan: an update erases, writes
// and verifies the image, a check only verifies it, a loopback test counts
// its ports times its generations (auto scan: three).
TEST(TimeRemaining, ThePlanOfEachMode) {
    struct Case {
        uint8_t mode, ports, gens;
        PhaseWork work;
    } cases[] = {
        {j45x::MODE_UPDATE, 0, 0, {4096, 4096, 4096, 0}},
        {j45x::MODE_CHECK, 0, 0, {0, 0, 4096, 0}},
        {j45x::MODE_UPDATE | j45x::MODE_LOOPBACK, 0x03, 0x30, {4096, 4096, 4096, 4}},
        {j45x::MODE_CHECK | j45x::MODE_LOOPBACK, 0x01, 0, {0, 0, 4096, 3}},
        {j45x::MODE_LOOPBACK, 0x02, 0x70, {0, 0, 0, 3}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(j45x::ControllerWork(c.mode, 4096, c.ports, c.gens), c.work) << "mode " << int(c.mode);
}

}  // namespace
}  // namespace j45x::test
