// The fast paths of the flash engine give the results of the slow ones: the
// verify's long read commands against one 8-byte read command per chunk, the
// idle polls left out inside a command, and the status waits' pacing.
#include <gtest/gtest.h>

#include <string>

#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "TestStation.h"

namespace j45x::test {
namespace {

// A station fault: the n-th 4-byte receive step (counted from 1) stalls for
// 2.5 s. The interface wait gives up after two whole seconds (between 1 and
// 2 s), so that read command fails, and the next one's wait, two more whole
// seconds, sees the interface idle again.
std::string StallNthReceive(uint32_t n) {
    return R"({ "part": 2, "faults": { "spi_stalls": [ { "control": "0x24", "skip": )" + std::to_string(n - 1) +
           R"(, "stall_ms": 2500 } ] } })";
}

constexpr uint32_t kRange = 0x2003;  // two long reads and a bit, ending in a 3-byte chunk

struct CompareCase {
    const char* name;
    std::string flash;
    std::vector<std::pair<uint32_t, uint8_t>> flips;  // flash byte XOR mask after the image is in place
    int32_t expected;
    size_t readFailures = 0;                          // "Read_Memory Fail" events
};
void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.name; }

struct Outcome {
    int32_t rc;
    std::vector<std::string> traces, events;
};

// Compare_Section of kRange bytes on a fresh station holding the image with
// the case's faults: as one call (long read commands), or as one call per
// 8-byte chunk up to the first failure (one 8-byte read command per chunk).
Outcome Compare(const CompareCase& c, bool bPerChunk) {
    TestStation s = TestStation::Flash(c.flash, 19);  // 19 us per access: the stalls take fewer readings
    const auto image = TestImage(kRange, 11);
    s.Fill(image);
    for (auto [addr, mask] : c.flips) s.Flash().Content()[addr] ^= mask;
    ScopedLogCapture log;
    Outcome out{};
    if (!bPerChunk) {
        out.rc = s.ops.Compare_Section(image.data(), s.record, 0, kRange);
    } else {
        for (uint32_t pos = 0; pos < kRange && out.rc == 0; pos += 8)
            out.rc = s.ops.Compare_Section(image.data(), s.record, pos, std::min<uint32_t>(8, kRange - pos));
    }
    out.traces = log.Traces();
    out.events = log.Events();
    return out;
}

class LongReadCompare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(LongReadCompare, GivesTheCodeTracesAndEventsOfEightByteReads) {
    const CompareCase& c = GetParam();
    const Outcome fast = Compare(c, false);
    const Outcome slow = Compare(c, true);
    EXPECT_EQ(fast.rc, c.expected);
    EXPECT_EQ(slow.rc, c.expected);
    EXPECT_EQ(fast.traces, slow.traces);
    EXPECT_EQ(fast.events, slow.events);
    EXPECT_EQ(fast.events.size(), c.readFailures);
    if (c.expected != 0) {
        EXPECT_FALSE(fast.traces.empty());
    }
}

// 4-byte receive steps: a long read of 4096 bytes makes 1024 of them.
INSTANTIATE_TEST_SUITE_P(
    Cases, LongReadCompare,
    ::testing::Values(
        CompareCase{"AllEqual", R"({ "part": 2 })", {}, 0},
        CompareCase{"MismatchInsideALongRead", R"({ "part": 2 })", {{0xA35, 0x10}}, ERR_COMPARE},
        CompareCase{"MismatchInTheLastChunkOfALongRead", R"({ "part": 2 })", {{0xFFF, 0x01}}, ERR_COMPARE},
        CompareCase{"MismatchInTheFirstChunkOfTheNext", R"({ "part": 2 })", {{0x1000, 0x80}}, ERR_COMPARE},
        CompareCase{"MismatchInTheLastShortChunk", R"({ "part": 2 })", {{0x2002, 0x02}}, ERR_COMPARE},
        CompareCase{"TwoWrongReadsThenRight",
                    R"({ "part": 2, "faults": { "read_errors": [ { "address": "0x1234", "count": 2 } ] } })", {}, 0},
        CompareCase{"ThreeWrongReads",
                    R"({ "part": 2, "faults": { "read_errors": [ { "address": "0x1234", "count": 3 } ] } })", {},
                    ERR_COMPARE},
        CompareCase{"ReadFailsInsideALongRead", StallNthReceive(700), {}, 0, 1},
        CompareCase{"ReadFailsInTheSecondStepOfAChunk", StallNthReceive(1024 + 6), {}, 0, 1},
        CompareCase{"ReadFailsAndTheChunkDiffers", StallNthReceive(700), {{700 * 4 - 2, 0x04}}, ERR_COMPARE, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LongReadCompare, ChunkFailingItsThreeReadsInsideALongReadEndsThere) {
    TestStation s = TestStation::Flash(R"({ "part": 2 })");
    const auto image = TestImage(kRange, 11);
    s.Fill(image);
    s.Flash().Content()[0xA35] ^= 0x10;
    s.Flash().SetCommandLog(true);
    ScopedLogCapture log;
    EXPECT_EQ(s.ops.Compare_Section(image.data(), s.record, 0, kRange), ERR_COMPARE);
    EXPECT_EQ(log.CountTraces("dwCompareSize[8], addr[a30]"), 3u);
    EXPECT_EQ(log.CountTraces("dwCompareSize["), 3u) << "no other chunk compared";
    EXPECT_EQ(log.CountTraces("======ucRetry[2]"), 1u);
    ASSERT_FALSE(log.Traces().empty());
    EXPECT_NE(log.Traces().back().find("Dsc[7]:"), std::string::npos) << "ends with the chunk's flash bytes";
    char flipped[16];
    std::snprintf(flipped, sizeof flipped, "Dsc[5]:%02X ", image[0xA35] ^ 0x10);
    EXPECT_NE(log.Traces()[log.Traces().size() - 3].find(flipped), std::string::npos);
    // The first long read, then the chunk's two re-reads alone.
    std::vector<std::pair<uint32_t, uint32_t>> reads;
    for (const sim::FlashCommand& cmd : s.Flash().Commands())
        if (cmd.opcode == 0x03) reads.emplace_back(cmd.address, cmd.dataBytes);
    EXPECT_EQ(reads, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 4096}, {0xA30, 8}, {0xA30, 8}}));
}

TEST(IdlePolls, OnlyTheFirstStepOfACommandPollsBeforeItGoesOut) {
    TestStation s = TestStation::Flash(R"({ "part": 2, "spi_busy_readings": 0 })");
    s.station.SetJournal(true);
    uint8_t out[16];
    ASSERT_EQ(s.spi.Read_Memory(s.record, 0, 16, out), 0);
    // Poll, then per step: (data write,) control write, one idle reading.
    size_t controlReads = 0, controlWrites = 0;
    for (const sim::Access& a : s.station.Journal()) {
        controlReads += a.kind == sim::Access::CfgReadByte && a.address == 0xF4;
        controlWrites += a.kind == sim::Access::CfgWriteByte && a.address == 0xF4;
    }
    EXPECT_EQ(controlWrites, 1u + 4u + 1u) << "command, four receives, end";
    EXPECT_EQ(controlReads, 1u + 5u) << "one poll before the command, one after each step";
}

TEST(IdlePolls, ABusyInterfaceBeforeACommandIsStillWaitedFor) {
    TestStation s = TestStation::Flash(R"({ "part": 2, "spi_busy_readings": 3 })");
    auto image = TestImage(64);
    s.Fill(image);
    std::vector<uint8_t> out(64);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(s.spi.Read_Memory(s.record, 0, 64, out.data()), 0);
        EXPECT_EQ(out, image);
    }
    EXPECT_EQ(s.Interface().Misuse(), 0u);
}

struct GapCase {
    const char* name;
    FlashBusyTime expected;
    uint64_t elapsedUs, readingNs;
    bool bFirst;
    uint64_t gapUs;
};
void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }
class StatusPollGap : public ::testing::TestWithParam<GapCase> {};

TEST_P(StatusPollGap, FollowsTheExpectedDurationAndTheReadingsCost) {
    const GapCase& c = GetParam();
    EXPECT_EQ(StatusPollGapUs(c.expected, c.elapsedUs, c.readingNs, c.bFirst), c.gapUs);
}

INSTANTIATE_TEST_SUITE_P(
    Plan, StatusPollGap,
    ::testing::Values(
        // The first reading sees the status at the typical end: the status
        // byte comes half-way through a reading.
        GapCase{"PageProgramFirst", {1400, 5000}, 0, 7000, true, 1397},
        GapCase{"PageProgramFirstOnASlowPath", {1400, 5000}, 0, 133000, true, 1334},
        GapCase{"PageProgramOverrunSlowPath", {1400, 5000}, 1500, 133000, false, 54},
        GapCase{"PageProgramOverrun", {1400, 5000}, 1500, 7000, false, 180},
        GapCase{"PageProgramLongOverrunCapped", {1400, 5000}, 20000, 7000, false, 993},
        GapCase{"EraseFirst", {1000000, 2000000}, 10, 7000, true, 999987},
        GapCase{"EraseOverrunCapped", {1000000, 2000000}, 1200000, 7000, false, 49993},
        GapCase{"SstByteFirst", {14, 20}, 0, 7000, true, 11},
        GapCase{"SstByteReadSlowerThanTheByte", {14, 20}, 0, 133000, true, 0},
        GapCase{"SstByteAgainAtOnce", {14, 20}, 15, 7000, false, 0},
        GapCase{"SstByteOverrun", {14, 20}, 25, 7000, false, kMinPollPauseUs},
        GapCase{"SstByteVirtualTimeNeverAtOnce", {14, 20}, 14, 0, false, kMinPollPauseUs},
        GapCase{"UnknownDurationFirstAtOnce", {0, 0}, 0, 7000, true, 0},
        GapCase{"UnknownDurationBacksOffByHalves", {0, 0}, 1000, 7000, false, 493},
        GapCase{"UnknownDurationNeverBackToBack", {0, 0}, 50, 7000, false, kMinPollPauseUs}),
    [](const auto& info) { return std::string(info.param.name); });

// A page program that takes the part's typical time is read once, when it
// has ended, on a fast and on a slow access path.
TEST(StatusWaits, PageProgramIsReadOnceWhenItEnds) {
    for (uint32_t accessUs : {1u, 19u}) {
        TestStation s = TestStation::Flash(R"({ "part": 2, "status": 0 })", accessUs);
        auto data = TestImage(256 * 8);
        s.Flash().SetCommandLog(true);
        ASSERT_EQ(s.ops.Write_Section(s.record, Row(2), data.data(), 0, static_cast<uint32_t>(data.size())), 0);
        std::vector<int> readingsAfterProgram;
        bool bAfterProgram = false;
        for (const sim::FlashCommand& cmd : s.Flash().Commands()) {
            if (cmd.opcode == 0x05) {
                if (bAfterProgram) ++readingsAfterProgram.back();
                continue;
            }
            bAfterProgram = cmd.opcode == 0x02;
            if (bAfterProgram) readingsAfterProgram.push_back(0);
        }
        EXPECT_EQ(readingsAfterProgram, std::vector<int>(8, 1)) << accessUs << " us per access";
        EXPECT_EQ(s.FlashBytes(0, static_cast<uint32_t>(data.size())), data);
    }
}

}  // namespace
}  // namespace j45x::test
