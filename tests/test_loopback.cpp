// The loopback test script against the simulated loopback engine, on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "TestStation.h"

namespace j45x::test {
namespace {

using sim::LoopOutcome;

constexpr uint16_t kP0 = 0x0C00;

// The engine runs on the clock. The script takes its first reading of P+0xE0
// 1400 ms after the port reset and one every 200 ms after that (a register
// read and a step pause); it reads the status 100, 200, 310 and 420 ms after
// the start. These give the time just before the script's n-th reading.
std::string PowerReadyMsAt(const std::string& reading) {
    if (reading[0] == '"') return reading;  // "never"
    return std::to_string(1300 + 200 * (std::stoul(reading) - 1));
}
std::string DoneMsAt(uint32_t reading) { return std::to_string(100 * reading - 50); }

std::vector<uint8_t> GenCodesRun(TestStation& bench) {
    std::vector<uint8_t> codes;
    for (const sim::LoopbackRun& run : bench.Engine().Runs()) codes.push_back(run.genCode);
    return codes;
}

TEST(LoopBackTest, MaskOf_0x50_TestsGen1AndGen3AndReportsOnlyGen3) {
    TestStation bench = TestStation::Loopback(R"({ "ports": [ { "internal": { "gen3": "fail" } } ] })");
    ScopedLogCapture log;
    EXPECT_EQ(bench.ops.LoopBackTest(bench.Record(), 1, 0, 0x50), 4);
    EXPECT_EQ(GenCodesRun(bench), (std::vector<uint8_t>{0x10, 0x40}));
    EXPECT_EQ(log.CountTraces("CInterctl::LoopBackTest:1361:^ Select GenSet 1  \r\n"), 1u);
    EXPECT_EQ(log.CountTraces("^ Select GenSet 3  \r\n"), 1u);
    EXPECT_EQ(log.CountTraces("^ Select GenSet 2"), 0u);
    EXPECT_EQ(log.CountTraces("^ Gen1 Test PASS!(10)\r\n"), 1u);
    EXPECT_EQ(log.CountTraces("^ Gen3 Test Fail:03\r\n"), 1u);
    EXPECT_EQ(log.CountTraces("^ =============J45x Controller[0], Port 0 Loop Back Test Finished!!!"
                              "=================\r\n"),
              1u);
    EXPECT_TRUE(bench.Engine().Notes().empty());
}

struct AutoScanCase {
    const char* name;
    bool bGen3;
    std::vector<uint8_t> codes;
    const char* supportTrace;
};
void PrintTo(const AutoScanCase& c, std::ostream* os) { *os << c.name; }

class AutoScan : public ::testing::TestWithParam<AutoScanCase> {};

TEST_P(AutoScan, FollowsTheGen3SupportBit) {
    const AutoScanCase& c = GetParam();
    TestStation bench = TestStation::Loopback(std::string(R"({ "gen3": )") + (c.bGen3 ? "true" : "false") + " }");
    ScopedLogCapture log;
    EXPECT_EQ(bench.ops.LoopBackTest(bench.Record(), 1, 0, 0), 0);
    EXPECT_EQ(GenCodesRun(bench), c.codes);
    // The select register starts at 0, so each write is the code alone.
    const std::vector<uint32_t> selects = bench.WritesTo(kP0 + 0xB2);
    EXPECT_EQ(selects, std::vector<uint32_t>(c.codes.begin(), c.codes.end()));
    EXPECT_EQ(log.CountTraces("^ Auto scan Gen Mode. \r\n"), 1u);
    EXPECT_EQ(log.CountTraces(c.supportTrace), 1u);
    EXPECT_EQ(log.CountTraces("^ Gen[1] Test PASS!(10)\r\n"), 1u);
    EXPECT_EQ(log.CountTraces("Select GenSet"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    LoopBackTest, AutoScan,
    ::testing::Values(AutoScanCase{"WithoutGen3", false, {0x10, 0x20}, "^ Support Gen2 - Gen1 \r\n"},
                      AutoScanCase{"WithGen3", true, {0x10, 0x20, 0x40}, "^ Support Gen3 - Gen1 \r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Port 2, and a mask that names no generation (it would test nothing and pass).
TEST(LoopBackTest, BadArgumentsAreRefusedWithoutAnyAccess) {
    const std::pair<uint8_t, uint8_t> cases[] = {{2, 0x70}, {255, 0}, {0, 0x08}, {1, 0x8F}};
    for (auto [port, mask] : cases) {
        TestStation bench = TestStation::Loopback();
        bench.station.ResetStats();
        EXPECT_EQ(bench.ops.LoopBackTest(bench.Record(), 1, port, mask), ERR_INVALID_PARAMETER) << int(port);
        EXPECT_EQ(bench.station.Stats().Total(), 0u);
        EXPECT_EQ(bench.clock.PausedMs(), 0u);
    }
}

TEST(LoopBackTest, BitsBesideTheGenerationCodesAreIgnored) {
    TestStation bench = TestStation::Loopback();
    EXPECT_EQ(bench.ops.LoopBackTest(bench.Record(), 1, 0, 0x9F), 0);
    EXPECT_EQ(GenCodesRun(bench), (std::vector<uint8_t>{0x10}));
}

TEST(LoopBackTest, FailedPulseIsReturnedUnchanged) {
    TestStation bench = TestStation::Loopback();
    bench.station.AddReadMemFault({bench.Record().dwCfgBase + 0x0A00, -7, -1});
    EXPECT_EQ(bench.ops.LoopBackTest(bench.Record(), 1, 0, 0x70), -7);
    EXPECT_TRUE(bench.Engine().Runs().empty());
}

struct PowerCase {
    const char* name;
    const char* readyAt;
    int32_t result;
};
void PrintTo(const PowerCase& c, std::ostream* os) { *os << c.name; }

class PowerSequence : public ::testing::TestWithParam<PowerCase> {};

TEST_P(PowerSequence, IsWaitedForTwentyReadings) {
    const PowerCase& c = GetParam();
    TestStation bench = TestStation::Loopback(std::string(R"({ "ports": [ { "power_ready_ms": )") + PowerReadyMsAt(c.readyAt) + " } ] }");
    ScopedLogCapture log;
    EXPECT_EQ(bench.ops.LoopBackTest(bench.Record(), 1, 0, 0x10), c.result);
    const bool timedOut = c.result == ERR_TIMEOUT;
    EXPECT_EQ(bench.ReadsOf(kP0 + 0xE0), timedOut ? 20u : std::stoul(c.readyAt));
    EXPECT_EQ(log.CountTraces("CInterctl::LoopBackTest:1345:^ Wait power sequence finish time out:00\n"),
              timedOut ? 1u : 0u);
    // A port that never powered up is never enabled.
    EXPECT_EQ(bench.WritesTo(kP0 + 0x42).empty(), timedOut);
}

INSTANTIATE_TEST_SUITE_P(LoopBackTest, PowerSequence,
                         ::testing::Values(PowerCase{"FirstReading", "1", 0}, PowerCase{"TwentiethReading", "20", 0},
                                           PowerCase{"TwentyFirstReading", "21", ERR_TIMEOUT},
                                           PowerCase{"Never", R"("never")", ERR_TIMEOUT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoopBackTest, Gen2TimeOutAfterFailedGen1EndsTheTest) {
    TestStation bench = TestStation::Loopback(R"({ "ports": [ { "internal": { "gen1": "fail", "gen2": "never" } } ] })");
    ScopedLogCapture log;
    EXPECT_EQ(bench.ops.LoopBackTest(bench.Record(), 1, 0, 0x70), 3);
    EXPECT_EQ(GenCodesRun(bench), (std::vector<uint8_t>{0x10, 0x20}));
    EXPECT_EQ(log.CountTraces("^ Gen1 Test Fail:03\r\n"), 1u);
    EXPECT_EQ(log.CountTraces("CInterctl::LoopBackTest:1409:^ Gen2 Test Fail:00\r\n"), 1u);
    EXPECT_EQ(log.CountTraces("Select GenSet 3"), 0u);
    EXPECT_EQ(log.CountTraces("Loop Back Test Finished"), 0u);
    EXPECT_EQ(bench.Reg8(kP0 + 0x42), 0);
    EXPECT_FALSE(bench.Engine().Running(0));
}

TEST(LoopBackTest, AutoScanTimeOutWritesNoFailTrace) {
    TestStation bench = TestStation::Loopback(R"({ "ports": [ { "internal": { "gen2": "never" } } ] })");
    ScopedLogCapture log;
    EXPECT_EQ(bench.ops.LoopBackTest(bench.Record(), 1, 0, 0), 2);
    EXPECT_EQ(log.CountTraces("Test Fail"), 0u);
    EXPECT_EQ(log.CountTraces("^ Gen[1] Test PASS!(10)\r\n"), 1u);
}

// Done is looked for in the first three readings of the status only.
TEST(LoopBackTest, DoneIsSeenInTheFirstThreeReadings) {
    for (uint32_t doneAt : {1u, 2u, 3u, 4u}) {
        TestStation bench = TestStation::Loopback(R"({ "ports": [ { "internal": { "result": "pass", "done_ms": )" + DoneMsAt(doneAt) +
                            " } } ] }");
        EXPECT_EQ(bench.ops.LoopBackTest(bench.Record(), 1, 0, 0x10), doneAt <= 3 ? 0 : 1) << doneAt;
    }
}

struct ModeCase {
    const char* name;
    uint8_t bInternal;
    uint8_t before;  // P+0x94 before the test
    uint8_t after;
    const char* trace;
    int32_t result;  // internal passes; external fails, no plug fitted
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class LoopbackMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(LoopbackMode, SetsTheModeBitAndUsesItsOutcome) {
    const ModeCase& c = GetParam();
    TestStation bench = TestStation::Loopback();
    bench.Function().Registers()[kP0 + 0x94] = c.before;
    ScopedLogCapture log;
    EXPECT_EQ(bench.ops.LoopBackTest(bench.Record(), c.bInternal, 0, 0x30), c.result);
    EXPECT_EQ(bench.Reg8(kP0 + 0x94), c.after);
    EXPECT_EQ(log.CountTraces(c.trace), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    LoopBackTest, LoopbackMode,
    ::testing::Values(ModeCase{"Internal", 1, 0xA0, 0xA1, "^ InternalMode:A1\r\n", 0},
                      ModeCase{"InternalAnyNonZero", 0x80, 0x00, 0x01, "^ InternalMode:01\r\n", 0},
                      ModeCase{"External", 0, 0xA1, 0xA0, "^ ExternalMode:A0\r\n", 3}),
    [](const auto& info) { return std::string(info.param.name); });

// Every path past the power-sequence wait leaves the control register 0 and
// the PHY settings of both ports as they were, although the pulse clears them.
TEST(LoopBackTest, LeavesControlZeroAndPhyRestoredOnEveryPath) {
    struct Path {
        const char* loopback;
        uint8_t mask;
    };
    const Path paths[] = {
        {R"({ "reset_clears_phy": true })", 0x70},
        {R"({ "reset_clears_phy": true, "ports": [ { "internal": { "gen2": "fail" } } ] })", 0x70},
        {R"({ "reset_clears_phy": true, "ports": [ { "internal": { "gen1": "never" } } ] })", 0x70},
        {R"({ "reset_clears_phy": true, "ports": [ { "internal": { "gen3": "never" } } ] })", 0},
    };
    for (const Path& path : paths) {
        TestStation bench = TestStation::Loopback(path.loopback);
        std::array<uint8_t, 32> phyBefore{};
        for (uint16_t i = 0; i < 16; ++i) {
            phyBefore[i] = bench.Reg8(0x0CA0 + i);
            phyBefore[16 + i] = bench.Reg8(0x0DA0 + i);
        }
        bench.ops.LoopBackTest(bench.Record(), 1, 0, path.mask);
        EXPECT_EQ(bench.Engine().Resets(), 1u) << path.loopback;
        EXPECT_EQ(bench.Reg8(kP0 + 0x42), 0) << path.loopback;
        EXPECT_EQ(bench.WritesTo(kP0 + 0x42).back(), 0u) << path.loopback;
        for (uint16_t i = 0; i < 16; ++i) {
            EXPECT_EQ(bench.Reg8(0x0CA0 + i), phyBefore[i]) << path.loopback << " 0x0CA" << i;
            EXPECT_EQ(bench.Reg8(0x0DA0 + i), phyBefore[16 + i]) << path.loopback << " 0x0DA" << i;
        }
    }
}

TEST(LoopBackTest, Port1UsesItsOwnBlockAndLeavesPort0Alone) {
    TestStation bench = TestStation::Loopback(R"({ "ports": [ { "internal": "fail" }, { "internal": { "gen2": "fail" } } ] })");
    ScopedLogCapture log;
    EXPECT_EQ(bench.ops.LoopBackTest(bench.Record(), 1, 1, 0x70), 2);
    EXPECT_TRUE(bench.WritesTo(kP0 + 0x42).empty());
    EXPECT_TRUE(bench.WritesTo(kP0 + 0xB2).empty());
    EXPECT_EQ(bench.WritesTo(0x0DB2), (std::vector<uint32_t>{0x10, 0x20, 0x40}));
    EXPECT_EQ(log.CountTraces("Controller[0], Port 1 Loop Back Test Finished!!!"), 1u);
}

// ---- pacing: the script's fixed pauses plus the register-access pacing rules

constexpr uint64_t kStep = 100;         // the script's fixed pause
constexpr uint64_t kDonePoll = 10;      // between re-reads of the status
constexpr uint64_t kRegRead = 100;      // every memory-space register read
constexpr uint64_t kBlockRead = 0;      // a block read pauses nothing itself
uint64_t ByteWrite(uint16_t wAddr) { return wAddr % 4 == 0 ? 100 : 200; }
uint64_t BlockWrite(uint32_t dwCount) { return dwCount / 4 * 100; }  // whole double words, one window

uint64_t ScriptTime(uint16_t p, uint32_t powerReadings, uint32_t doneReadings, int generations) {
    uint64_t t = 0;
    t += 2 * kRegRead;                                               // both engines looked at (stopped)
    t += 2 * (kBlockRead + kStep) + kStep;                           // save both PHY blocks
    t += kBlockRead + kStep + 2 * ByteWrite(0x0A02);                 // the control-bit pulse
    t += 2 * BlockWrite(16);                                         // restore both PHY blocks
    t += kBlockRead + kStep + ByteWrite(0x0E58) + kStep;             // 0x0E58 bits 0-1
    t += kRegRead + ByteWrite(p + 0x94);                             // mode bit
    t += powerReadings * (kRegRead + kStep);                         // power sequence
    t += kRegRead + ByteWrite(p + 0x42) + kStep;                     // enable
    uint64_t gen = 0;
    gen += kRegRead + ByteWrite(p + 0xB2) + kStep;                   // select
    gen += ByteWrite(p + 0x43) + kStep;                              // arm the status
    gen += kRegRead + ByteWrite(p + 0x42);                           // start
    gen += doneReadings * kRegRead + (doneReadings - 1) * kDonePoll; // wait for done
    gen += kRegRead + ByteWrite(p + 0x42);                           // stop
    gen += kRegRead + kRegRead;                                      // status, then the select for the trace
    t += generations * gen;
    t += ByteWrite(p + 0x42);                                        // control to 0
    return t;
}

struct PacingCase {
    uint32_t port;
    uint32_t powerReadings;
    uint32_t doneReadings;
};
std::string PacingName(const PacingCase& c) {
    return "Port" + std::to_string(c.port) + "Power" + std::to_string(c.powerReadings) + "Done" +
           std::to_string(c.doneReadings);
}
void PrintTo(const PacingCase& c, std::ostream* os) { *os << PacingName(c); }

class LoopbackPacing : public ::testing::TestWithParam<PacingCase> {};

TEST_P(LoopbackPacing, ThreeGenerationTestTakesTheScriptsPacedTime) {
    const PacingCase& c = GetParam();
    const std::string port = R"({ "power_ready_ms": )" + PowerReadyMsAt(std::to_string(c.powerReadings)) +
                             R"(, "internal": { "result": "pass", "done_ms": )" + DoneMsAt(c.doneReadings) +
                             " } }";
    TestStation bench = TestStation::Loopback(R"({ "ports": [ )" + port + ", " + port + " ] }");
    const uint64_t before = bench.clock.PausedMs();
    ASSERT_EQ(bench.ops.LoopBackTest(bench.Record(), 1, static_cast<uint8_t>(c.port), 0x70), 0);
    const uint16_t p = c.port == 0 ? 0x0C00 : 0x0D00;
    const uint64_t paced = bench.clock.PausedMs() - before;
    EXPECT_EQ(paced, ScriptTime(p, c.powerReadings, c.doneReadings, 3));
    RecordProperty("paced_ms", std::to_string(paced));
}

INSTANTIATE_TEST_SUITE_P(LoopBackTest, LoopbackPacing,
                         ::testing::Values(PacingCase{0, 1, 1}, PacingCase{1, 1, 1}, PacingCase{0, 7, 3}),
                         [](const auto& info) { return PacingName(info.param); });

// ---- what the script does when one of its reads fails

TEST(LoopBackTest, UnreadPhyBlockIsNotOverwritten) {
    TestStation bench = TestStation::Loopback();
    bench.station.AddReadMemFault({bench.Record().dwCfgBase + 0x0CA0, -1, 1});
    EXPECT_EQ(bench.ops.LoopBackTest(bench.Record(), 1, 0, 0x10), 0);
    EXPECT_TRUE(bench.WritesTo(0x0CA0).empty());
    EXPECT_EQ(bench.WritesTo(0x0DA0).size(), 1u);
}

TEST(LoopBackTest, Unread0E58IsNotWrittenAndTheLinkFails) {
    TestStation bench = TestStation::Loopback();
    bench.station.AddReadMemFault({bench.Record().dwCfgBase + 0x0E58, -1, 1});
    EXPECT_EQ(bench.ops.LoopBackTest(bench.Record(), 1, 0, 0x30), 3);
    EXPECT_TRUE(bench.WritesTo(0x0E58).empty());
    ASSERT_FALSE(bench.Engine().Notes().empty());
    EXPECT_EQ(bench.Engine().Notes()[0], "port 0: cannot link: 0x0E58 bits 0-1 not set");
}

// The double word at P+0x40 is read, per generation: for the start, once for
// done (passing at once), for the stop, then for the failed bit.
TEST(LoopBackTest, UnreadStatusCountsAsFailed) {
    TestStation bench = TestStation::Loopback();
    // Its sixth read fails: after the look for an engine left enabled, the
    // enable's and the generation's start, done and stop reads, the read of
    // the failed bit.
    bench.station.AddReadMemFault({bench.Record().dwCfgBase + kP0 + 0x40, -1, 1, 1 /*left enabled*/ + 1 /*enable*/ + 3});
    ScopedLogCapture log;
    EXPECT_EQ(bench.ops.LoopBackTest(bench.Record(), 1, 0, 0x10), 1);
    EXPECT_EQ(log.CountTraces("^ Gen1 Test Fail:02\r\n"), 1u);
}

TEST(LoopBackTest, ControllerWithoutBaseIsNotTouchedInMemory) {
    TestStation bench = TestStation::Loopback();
    ControllerInfo rec = bench.Record();
    rec.dwCfgBase = 0;
    bench.station.ResetStats();
    EXPECT_EQ(bench.ops.LoopBackTest(rec, 1, 0, 0x70), ERR_IO);
    EXPECT_EQ(bench.station.Stats().readMem + bench.station.Stats().writeMem, 0u);
}

}  // namespace
}  // namespace j45x::test
