// The SPI command engine: transfer steps, framing, time-outs, page splitting,
// SST auto-address-increment, the blank check.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/ErrorCodes.h"
#include "hw/ForwardingAccessLib.h"
#include "spi/WriteSection.h"
#include "TestStation.h"

namespace j45x::test {
namespace {

using sim::Access;

// The writes to 0xF4 in the journal, in order.
std::vector<uint32_t> ControlWrites(const sim::SimStation& station) {
    // The journal lists accesses in the order they were made, so the vector returned is a sequence
    // that tests can compare step by step. It holds only what was recorded after SetJournal(true).
    std::vector<uint32_t> out;
    for (const Access& a : station.Journal())
        if (a.kind == Access::CfgWriteByte && a.address == 0xF4) out.push_back(a.value);
    return out;
}

// A flash of row 2 behind an interface that stalls for ever at the first
// transfer step written with this control value.
std::string StallsAt(uint32_t control) {
    // Eight bytes are enough for 0x, two digits and the terminator, as in 0x2C. snprintf would cut
    // a longer value short rather than overrun the buffer.
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", control);
    return std::string(R"({ "part": 2, "faults": { "spi_stalls": [ { "control": ")") + hex +
           R"(", "stall_ms": "forever" } ] } })";
}

// Five and zero lie just outside the range of one transfer step, on either side. Both must be
// refused before anything reaches the hardware, so the loop at the end also rules out dword
// writes, such as the one that puts a command word into the data register at 0xF0.
TEST(SpiSend, CountOfFiveIsRefusedWithoutTouchingTheControlRegister) {
    TestStation s = TestStation::Flash(R"({ "part": 2 })");
    s.station.SetJournal(true);
    EXPECT_EQ(s.spi.SpiSend(s.record, 5, 0x06), ERR_INVALID_PARAMETER);
    EXPECT_EQ(s.spi.SpiSend(s.record, 0, 0x06), ERR_INVALID_PARAMETER);
    EXPECT_TRUE(ControlWrites(s.station).empty());
    for (const Access& a : s.station.Journal()) EXPECT_NE(a.kind, Access::CfgWriteDword);
}

TEST(SpiRecv, KeepsOnlyTheReceivedBytes) {
    TestStation s = TestStation::Flash(R"({ "part": 2 })");
    s.Fill({0x11, 0x22, 0x33, 0x44});
    // The data register's upper bytes keep the command word of the send.
    ASSERT_EQ(s.spi.SpiSend(s.record, 4, 0x03), 0);
    // The nonzero filler shows that SpiRecv writes the whole variable. Bytes 0x11 and 0x22 arrive
    // first byte lowest, giving 0x2211, and the upper half must be cleared rather than keep 0xDEAD
    // or what is left in the register.
    uint32_t v = 0xDEADBEEF;
    ASSERT_EQ(s.spi.SpiRecv(s.record, 2, &v), 0);
    EXPECT_EQ(v, 0x2211u);
    // SpiSend and SpiRecv are single steps and leave the command open. Read_Memory ends its own
    // command, but a test that drives the steps itself has to do so here.
    s.spi.SpiEnd(s.record);
}

TEST(ReadMemory, SevenBytesAreOneCommandOfAFourAndAThreeByteStep) {
    TestStation s = TestStation::Flash(R"({ "part": 2 })");
    auto image = TestImage(0x400);
    s.Fill(image);
    s.station.SetJournal(true);
    s.Flash().SetCommandLog(true);
    uint8_t out[7] = {};
    ASSERT_EQ(s.spi.Read_Memory(s.record, 0x123, 7, out), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 7), std::vector<uint8_t>(image.begin() + 0x123, image.begin() + 0x12A));
    // The low digits follow the byte counts: 0x2C sends the four command bytes, 0x24 receives
    // four, 0x23 receives the remaining three, and 0x10 ends the command. An end between the two
    // receive steps would make the flash see two commands, which the log check below would also
    // catch.
    EXPECT_EQ(ControlWrites(s.station), (std::vector<uint32_t>{0x2C, 0x24, 0x23, 0x10}));
    ASSERT_EQ(s.Flash().Commands().size(), 1u);
    EXPECT_EQ(s.Flash().Commands()[0].opcode, 0x03);
    EXPECT_EQ(s.Flash().Commands()[0].address, 0x123u);
    EXPECT_EQ(s.Flash().Commands()[0].dataBytes, 7u);
}

// The address has three different bytes so that any swap shows. The register's lowest byte goes
// out first, so opcode 0x03 followed by 01, 23, 45 has to be written as 0x45230103.
TEST(ReadMemory, CommandWordCarriesTheAddressMostSignificantByteFirst) {
    TestStation s = TestStation::Flash(R"({ "part": 2 })");
    s.station.SetJournal(true);
    uint8_t out[4];
    ASSERT_EQ(s.spi.Read_Memory(s.record, 0x012345, 4, out), 0);
    bool seen = false;
    for (const Access& a : s.station.Journal())
        if (a.kind == Access::CfgWriteDword && a.address == 0xF0) seen = seen || a.value == 0x45230103u;
    EXPECT_TRUE(seen);
}

// The 64 bytes take sixteen four-byte steps, and the interface reports busy for three readings
// along the way. Reading data before the interface is idle would give wrong bytes, so the
// comparison with the image checks the waiting too.
TEST(ReadMemory, WithBusyReadingsStillReadsRight) {
    TestStation s = TestStation::Flash(R"({ "part": 2, "spi_busy_readings": 3 })");
    auto image = TestImage(64);
    s.Fill(image);
    std::vector<uint8_t> out(64);
    ASSERT_EQ(s.spi.Read_Memory(s.record, 0, 64, out.data()), 0);
    EXPECT_EQ(out, image);
    EXPECT_EQ(s.Interface().Misuse(), 0u);
}

// A failed step gives -1 and ends the command, so nothing of a half-done read
// carries into the next command.
struct FailCase {
    const char* name;
    uint32_t triggerWrite;  // the control write at which the interface stalls for ever
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }
class ReadMemoryFailure : public ::testing::TestWithParam<FailCase> {};

// The three cases stall the read at each of its steps in turn: the command, the four-byte receive
// and the three-byte receive. Whichever step fails, the last control write must still be 0x10,
// because a command left open would take the next command's bytes as its own continuation.
TEST_P(ReadMemoryFailure, GivesMinusOneAndEndsTheCommand) {
    TestStation s = TestStation::Flash(StallsAt(GetParam().triggerWrite), 100);
    s.station.SetJournal(true);
    uint8_t out[7];
    EXPECT_EQ(s.spi.Read_Memory(s.record, 0, 7, out), ERR_IO);
    EXPECT_EQ(ControlWrites(s.station).back(), 0x10u);
}

INSTANTIATE_TEST_SUITE_P(Steps, ReadMemoryFailure,
                         ::testing::Values(FailCase{"CommandStep", 0x2C}, FailCase{"FourByteStep", 0x24},
                                           FailCase{"LastShortStep", 0x23}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whole seconds, but two of them: a step busy across a second boundary is no
// time-out (with one, a wait begun 1 ms before a boundary failed after 1 ms).
TEST(WaitSpiIdle, GivesUpAfterMoreThanOneSecondNotAtTheNextBoundary) {
    // The wait compares whole seconds and gives up once they differ by more than one. Started at
    // 0.999 s it reads second 0, sees second 1 after 1 ms and goes on, then gives up at second 2,
    // which is 2000 ms on the clock and about 1001 ms of waiting.
    TestStation s = TestStation::Flash(R"({ "part": 2, "faults": { "spi_stuck_busy": true } })", 100);
    s.clock.Advance(999'000);  // 0.999 s: the next whole second is 1 ms away
    EXPECT_EQ(s.spi.WaitSpiIdle(s.record), ERR_TIMEOUT);
    EXPECT_GE(s.clock.NowMs(), 2000u);
    EXPECT_LE(s.clock.NowMs(), 2001u);
    const uint64_t start = s.clock.NowMs();
    // The direct wait reports ERR_TIMEOUT, but SpiSend turns that into ERR_IO. This wait starts
    // just after a whole second, so it can last nearly two seconds before the difference exceeds
    // one; hence the bounds of 1000 and 2001 ms.
    EXPECT_EQ(s.spi.SpiSend(s.record, 1, 0x06), ERR_IO);
    EXPECT_GT(s.clock.NowMs() - start, 1000u);
    EXPECT_LE(s.clock.NowMs() - start, 2001u);
    uint8_t id[3];
    EXPECT_EQ(s.spi.ReadFlashId(s.record, 0x9F, 0, id), ERR_IO);
}

TEST(WaitSpiIdle, AStepBusyAcrossASecondBoundaryIsNoTimeOut) {
    // The interface stalls 50 ms on the write enable; the wait starts 1 ms
    // before a whole second.
    TestStation s = TestStation::Flash(R"({ "part": 2, "faults": { "spi_stalls": [ { "control": "0x29", "opcode": "0x06",
                                               "stall_ms": 50 } ] } })", 100);
    s.clock.Advance(999'000);
    EXPECT_EQ(s.spi.WriteEnable(s.record), 0) << "50 ms of busy are no time-out";
    // 999 ms plus the stall of 50 ms is 1049 ms, which proves that the stall really happened and
    // that the wait crossed the boundary at 1000 ms.
    EXPECT_GE(s.clock.NowMs(), 1049u);
}

struct SplitCase {
    const char* name;
    int row;
    uint32_t addr, count;
    std::vector<std::pair<uint32_t, uint32_t>> pages;  // address, bytes
};
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }
class WriteSectionSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(WriteSectionSplit, ProgramsEachPageAfterItsOwnWriteEnable) {
    const SplitCase& c = GetParam();
    // The status starts at 0, so the 0x1C expected at the end can only come from the write
    // protecting the flash again.
    TestStation s = TestStation::Flash("{ \"part\": " + std::to_string(c.row) + ", \"status\": 0 }");
    auto data = TestImage(c.count);
    s.Flash().SetCommandLog(true);
    ASSERT_EQ(s.ops.Write_Section(s.record, Row(c.row), data.data(), c.addr, c.count), 0);
    std::vector<std::pair<uint32_t, uint32_t>> pages;
    // These two variables carry the order of commands from one turn to the next. The sequence 06,
    // 05, 02 passes; 06, 02 fails because the latch was not read, and 06, 05, 02, 05, 02 fails at
    // the second program, whose previous command is 02. Status reads skip the update at the end of
    // the loop, so they never hide the write enable before them.
    uint8_t previous = 0;  // the last command other than a status read
    bool bStatusSincePrevious = false;
    for (const sim::FlashCommand& cmd : s.Flash().Commands()) {
        if (cmd.opcode == 0x05) {
            bStatusSincePrevious = true;
            continue;
        }
        if (cmd.opcode == 0x02) {
            pages.emplace_back(cmd.address, cmd.dataBytes);
            EXPECT_EQ(previous, 0x06) << "its own write enable";
            EXPECT_TRUE(bStatusSincePrevious) << "the latch was read before programming";
        }
        // The log also keeps commands the flash did not accept, so a write enable or page program
        // being listed does not yet mean that it took effect.
        if (cmd.opcode == 0x06 || cmd.opcode == 0x02) {
            EXPECT_TRUE(cmd.bAccepted);
        }
        previous = cmd.opcode;
        bStatusSincePrevious = false;
    }
    EXPECT_EQ(pages, c.pages);
    EXPECT_EQ(s.FlashBytes(c.addr, c.count), data);
    EXPECT_EQ(s.Flash().Status(), 0x1C) << "protected, latch clear";
}

// A program command must not cross a page end, so the first piece only reaches the next boundary.
// 600 bytes from 0 give 256, 256 and 88. 0x20 bytes from 0x1F0 split at 0x200. Row 4 has 32-byte
// pages, so 0x40 bytes from 0x10 become 0x10, 0x20 and 0x10.
INSTANTIATE_TEST_SUITE_P(
    Pages, WriteSectionSplit,
    ::testing::Values(SplitCase{"Six100AtZero", 2, 0, 600, {{0, 256}, {256, 256}, {512, 88}}},
                      SplitCase{"AcrossAPageEnd", 2, 0x1F0, 0x20, {{0x1F0, 0x10}, {0x200, 0x10}}},
                      SplitCase{"SmallPages", 4, 0x10, 0x40, {{0x10, 0x10}, {0x20, 0x20}, {0x40, 0x10}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteSection, SstPartProgramsByteWiseWithAutoAddressIncrement) {
    TestStation s = TestStation::Flash(R"({ "part": 49 })");
    auto data = TestImage(5);
    s.Flash().SetCommandLog(true);
    ASSERT_EQ(s.ops.Write_Section(s.record, Row(49), data.data(), 0x300, 5), 0);
    // Status reads are left out because their number depends on how long the flash stays busy,
    // while the order of the other commands is fixed.
    std::vector<std::pair<int, uint32_t>> seen;  // opcode, data bytes; status reads left out
    for (const sim::FlashCommand& c : s.Flash().Commands())
        if (c.opcode != 0x05) seen.emplace_back(c.opcode, c.dataBytes);
    // Five bytes need five 0xAF commands but only one write enable, since the auto-increment run
    // keeps the latch set until 0x04 ends it. The run must be ended before the status register can
    // be written again to protect the flash.
    const std::vector<std::pair<int, uint32_t>> expected = {
        {0x50, 0}, {0x01, 1},                                  // unprotect
        {0x06, 0}, {0xAF, 1}, {0xAF, 1}, {0xAF, 1}, {0xAF, 1}, {0xAF, 1}, {0x04, 0},  // AAI, ended
        {0x50, 0}, {0x01, 1}, {0x04, 0}};                      // protect, write disable
    EXPECT_EQ(seen, expected);
    // The loop stops at the first 0xAF, so it judges 0x50, 0x01, 0x06 and that first program
    // command. The later bytes are covered by comparing the flash content below.
    for (const sim::FlashCommand& c : s.Flash().Commands()) {
        if (c.opcode != 0x05) {
            EXPECT_TRUE(c.bAccepted) << int(c.opcode);
        }
        if (c.opcode == 0xAF) {
            EXPECT_EQ(c.address, 0x300u) << "the first carries the address";
            break;
        }
    }
    EXPECT_EQ(s.FlashBytes(0x300, 5), data);
    EXPECT_EQ(s.Flash().Status(), 0x1C);
}

TEST(WriteSection, ZeroCountTouchesNothing) {
    TestStation s = TestStation::Flash(R"({ "part": 2 })");
    s.station.SetJournal(true);
    // The null pointer is allowed because a count of zero returns before the data is used. The
    // empty journal shows that not even the unprotect sequence or a status read is sent.
    EXPECT_EQ(s.ops.Write_Section(s.record, Row(2), nullptr, 0, 0), 0);
    EXPECT_TRUE(s.station.Journal().empty());
}

TEST(PageProgram, NoDataFollowsACommandStepThatDidNotGoOut) {
    TestStation s = TestStation::Flash(StallsAt(0x2C), 100);
    s.station.SetJournal(true);
    auto data = TestImage(16);
    EXPECT_EQ(s.spi.PageProgram(s.record, 0, data.data(), 16), ERR_IO);
    // After the failed command step only the end follows. Data sent without its opcode and address
    // would be taken by the flash as a command of its own.
    EXPECT_EQ(ControlWrites(s.station), (std::vector<uint32_t>{0x2C, 0x10}));
}

// A page that never finishes programming fails the write at that page: no
// further command goes to the busy flash.
TEST(WriteSection, APageThatNeverFinishesProgrammingFailsTheSection) {
    // Ten seconds of programming outlast the wait for the page. 600 bytes would make three pages,
    // but only the one at address 0 may appear in the log.
    TestStation s = TestStation::Flash(R"({ "part": 2, "status": 0, "page_program_us": 10000000 })");
    s.Flash().SetCommandLog(true);
    auto data = TestImage(600);
    EXPECT_EQ(s.ops.Write_Section(s.record, Row(2), data.data(), 0, 600), ERR_IO);
    std::vector<uint32_t> programmed;
    for (const sim::FlashCommand& c : s.Flash().Commands())
        if (c.opcode == 0x02) programmed.push_back(c.address);
    EXPECT_EQ(programmed, std::vector<uint32_t>{0});
}

// A page whose program command never went out fails the write there, with
// the write's code, instead of passing it on to the verify.
TEST(WriteSection, APageProgramCommandStepThatStallsFailsTheSection) {
    // With a skip of one, the page at 0 goes out and the command step of the page at 256 stalls.
    // The 3000 ms exceed the longest idle wait of about two seconds, so that step fails and the
    // page at 512 is never reached.
    TestStation s = TestStation::Flash(R"({ "part": 2, "status": 0, "faults": { "spi_stalls": [
                                            { "control": "0x2C", "opcode": "0x02", "skip": 1, "stall_ms": 3000 } ] } })",
                                       100);
    s.Flash().SetCommandLog(true);
    auto data = TestImage(600);
    EXPECT_EQ(s.ops.Write_Section(s.record, Row(2), data.data(), 0, 600), ERR_IO);
    std::vector<uint32_t> programmed;
    for (const sim::FlashCommand& c : s.Flash().Commands())
        if (c.opcode == 0x02) programmed.push_back(c.address);
    EXPECT_EQ(programmed, std::vector<uint32_t>{0}) << "the page after the stalled one is not tried";
}

TEST(BlankCheck, LooksOnlyAtTheFirst64Kilobytes) {
    TestStation s = TestStation::Flash(R"({ "part": 2 })");
    // Row 2 holds 128 KB, so 0x10000 is a real byte, the first one beyond the checked range.
    // 0xFFFF is the last one inside it, and 0xFE differs from blank by a single bit.
    s.Flash().Content()[0x10000] = 0x00;
    EXPECT_EQ(s.spi.BlankCheck(s.record), 0);
    s.Flash().Content()[0xFFFF] = 0xFE;
    EXPECT_EQ(s.spi.BlankCheck(s.record), ERR_IO);
}

TEST(ChipErase, WaitsOnTheClockWithoutSpinning) {
    // Accesses cost no time here, so the clock moves only when ChipErase itself waits. A loop that
    // merely polled the status would never see the erase finish.
    TestStation s = TestStation::Flash(R"({ "part": 2, "chip_erase_us": 1000000 })", 0);
    s.Fill(TestImage(256));
    s.Flash().SetCommandLog(true);
    const uint64_t start = s.clock.NowMs();
    ASSERT_EQ(s.spi.ChipErase(s.record, Row(2)), 0);
    EXPECT_GE(s.clock.NowMs() - start, 1000u);
    size_t statusReads = 0;
    // The comparison adds 1 for a status read and 0 otherwise. An erase of 1000 ms polled once per
    // millisecond gives about 1000 readings, and the limit leaves room for the other waits.
    for (const sim::FlashCommand& c : s.Flash().Commands()) statusReads += c.opcode == 0x05;
    EXPECT_LT(statusReads, 1100u) << "about one reading per millisecond";
    EXPECT_EQ(s.FlashBytes(0, 256), std::vector<uint8_t>(256, 0xFF));
    EXPECT_EQ(s.Flash().Status(), 0x1C);
}

TEST(ChipErase, FlashThatNeverFinishesFailsAfterFiveWholeSeconds) {
    TestStation s = TestStation::Flash(R"({ "part": 2, "chip_erase_us": 60000000 })", 0);
    const uint64_t start = s.clock.NowMs();
    EXPECT_EQ(s.spi.ChipErase(s.record, Row(2)), ERR_IO);
    // The limit is counted in whole seconds, so the real length depends on where within a second
    // the wait began. The window from 4000 to 6100 ms allows for that and still lies far below the
    // 60 s the erase would need.
    EXPECT_GE(s.clock.NowMs() - start, 4000u);
    EXPECT_LE(s.clock.NowMs() - start, 6100u);
}

TEST(StatusWaits, ReadingsTheInterfaceCouldNotMakeNeverCount) {
    TestStation s = TestStation::Flash(R"({ "part": 2, "faults": { "spi_stuck_busy": true } })", 100);
    // A failed reading must not be taken for a status. 0xFF has the write enable latch bit set, so
    // a wait that used it would report the latch as set although the flash was never read.
    EXPECT_EQ(s.spi.WaitWriteDone(s.record), ERR_TIMEOUT);
    EXPECT_EQ(s.spi.WaitWriteEnabled(s.record), ERR_TIMEOUT);
    uint8_t status = 0;
    EXPECT_EQ(s.spi.ReadStatus(s.record, &status), ERR_IO);
    // The variable starts at 0, which would look like an idle flash, so the 0xFF must have been
    // stored by ReadStatus when it failed.
    EXPECT_EQ(status, 0xFF);
}

// Refuses every write of one value to the SPI data register, as a kernel
// would refuse the write: the closing steps of an erase or a write are the
// only ones that send these values.
class RefusesDataWrite final : public ForwardingAccessLib {
public:
    RefusesDataWrite(IAccessLib& inner, uint32_t dwValue) : ForwardingAccessLib(inner), m_dwValue(dwValue) {}
    uint32_t PCI_Write_DWORD(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
                             uint32_t value) override {
        if (offset == 0xF0 && value == m_dwValue) return 1;
        return ForwardingAccessLib::PCI_Write_DWORD(bus, device, function, offset, value);
    }

private:
    uint32_t m_dwValue;
};

// A refused protect or write disable after the flash was erased or written
// fails the operation: the part would stay unprotected or write-enabled.
TEST(ClosingWrites, ARefusedProtectOrWriteDisableFailsTheOperation) {
    constexpr uint32_t kProtectAll = 0x1C01;  // write status 0x1C
    constexpr uint32_t kWriteDisable = 0x04;
    struct Case {
        const char* name;
        int row;
        uint32_t refused;
        bool bErase;  // a chip erase; else a section write
        uint8_t status;  // the part's status register afterwards
    };
    const Case cases[] = {
        {"section protect", 2, kProtectAll, false, 0x00},
        {"section write disable", 2, kWriteDisable, false, 0x1C},
        {"SST section, end of auto-address-increment", 49, kWriteDisable, false, 0x00},
        {"erase protect", 2, kProtectAll, true, 0x00},
        {"erase write disable", 2, kWriteDisable, true, 0x1C},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestStation s = TestStation::Flash(R"({ "part": )" + std::to_string(c.row) + " }");
        RefusesDataWrite lib(s.station, c.refused);
        CSPICtl spi(lib, s.time);
        const auto data = TestImage(16);
        const int32_t rc = c.bErase ? spi.ChipErase(s.record, Row(c.row))
                                    : WriteFlashSection(spi, s.record, Row(c.row), data.data(), 0, 16);
        EXPECT_EQ(rc, ERR_IO);
        EXPECT_EQ(s.Flash().Status() & 0x1C, c.status);
        if (!c.bErase) {
            EXPECT_EQ(s.FlashBytes(0, 16), data) << "the data itself was written";
        }
    }
}

}  // namespace
}  // namespace j45x::test
