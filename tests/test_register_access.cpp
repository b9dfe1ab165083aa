// Register space and physical block transfers, with their pacing.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "TestStation.h"
#include "TempDir.h"
#include "base/ErrorCodes.h"


namespace j45x::test {
namespace {

// GoogleTest builds a new fixture for each test, so changes to registers, faults, pauses or rec do
// not carry over from one test to the next.
struct RegisterAccess : ::testing::Test {
    TestStation b = TestStation::Empty();
    sim::SimFunction* fn = nullptr;
    ControllerInfo rec;
    void SetUp() override {
        fn = &b.AddController(2);
        rec = b.RecordAt(2);
        // Clears the accesses made while setting up, so the tests can compare the counters with
        // exact numbers.
        b.station.ResetStats();
    }
    uint64_t MemAccesses() const { return b.station.Stats().readMem + b.station.Stats().writeMem; }
};

TEST_F(RegisterAccess, ConfigSpaceLimits) {
    fn->Config()[0xFF] = 0x5A;
    uint8_t v = 0;
    EXPECT_EQ(b.ops.ReadRegister(rec, 0xFF, &v, 1), 0);
    EXPECT_EQ(v, 0x5A);
    // Two bytes from 0xFF would reach 0x100, past the end of the 256-byte space.
    EXPECT_EQ(b.ops.ReadRegister(rec, 0xFF, &v, 2), ERR_INVALID_PARAMETER);
    // 0xFF can be read but never written.
    uint8_t w = 0x11;
    EXPECT_EQ(b.ops.WriteRegister(rec, 0xFF, &w, 1), ERR_INVALID_PARAMETER);
    // 0xFE is the highest offset that can be written. The checks below show that its neighbour
    // kept its value and that the refused write never reached the station, since only one byte
    // write was counted.
    EXPECT_EQ(b.ops.WriteRegister(rec, 0xFE, &w, 1), 0);
    EXPECT_EQ(fn->Config()[0xFE], 0x11);
    EXPECT_EQ(fn->Config()[0xFF], 0x5A);
    EXPECT_EQ(b.station.Stats().cfgWriteByte, 1u);
    EXPECT_EQ(b.clock.PausedMs(), 0u) << "configuration space is not paced";
}

TEST_F(RegisterAccess, ConfigReadWidths) {
    for (int i = 0; i < 4; ++i) fn->Config()[0x40 + i] = uint8_t(0xA0 + i);
    uint8_t out[4] = {};
    ASSERT_EQ(b.ops.ReadRegister(rec, 0x40, out, 4), 0);
    EXPECT_EQ(b.station.Stats().cfgReadDword, 1u);
    EXPECT_EQ(b.station.Stats().cfgReadByte, 0u);
    EXPECT_EQ(out[3], 0xA3);
    // Three bytes do not make a double word, so they are read one at a time. The counters are not
    // reset in between, which is fine as the first read used no byte reads.
    ASSERT_EQ(b.ops.ReadRegister(rec, 0x40, out, 3), 0);
    EXPECT_EQ(b.station.Stats().cfgReadByte, 3u);
}

TEST_F(RegisterAccess, MemoryReadCrossingADoubleWord) {
    fn->SetRegister32(0x0A00, 0x44332211);
    fn->SetRegister32(0x0A04, 0x88776655);
    uint8_t out[2] = {};
    // Offset 0x0A03 is the top byte of the first double word, 0x44, and the next byte is the
    // lowest of the second, 0x55. Both words are read, but the pause of 100 ms is taken once.
    ASSERT_EQ(b.ops.ReadRegister(rec, 0x0A03, out, 2), 0);
    EXPECT_EQ(out[0], 0x44);
    EXPECT_EQ(out[1], 0x55);
    EXPECT_EQ(b.station.Stats().readMem, 2u) << "two aligned double words";
    EXPECT_EQ(b.clock.PausedMs(), 100u);
}

TEST_F(RegisterAccess, ShortPhysReadIsRefusedUntouched) {
    uint8_t out[3] = {1, 2, 3};
    // The refusal has to come before any access, and the caller's buffer must keep its content.
    EXPECT_EQ(b.ops.ReadPhysBlock(kEcam, out, 3), ERR_INVALID_PARAMETER);
    EXPECT_EQ(b.station.Stats().Total(), 0u);
    EXPECT_EQ(out[0], 1);
}

TEST_F(RegisterAccess, PhysReadTailBytesAreSingleReads) {
    fn->SetRegister32(0x0A10, 0x04030201);
    fn->SetRegister32(0x0A14, 0x08070605);
    uint8_t out[7] = {};
    ASSERT_EQ(b.ops.ReadPhysBlock(rec.dwCfgBase + 0x0A10, out, 7), 0);
    EXPECT_EQ(b.station.Stats().readMem, 4u);  // one of 4 bytes, three of 1
    for (int i = 0; i < 7; ++i) EXPECT_EQ(out[i], i + 1);
}

// The pacing of memory-space writes is what the loopback script relies on.
struct WritePacing {
    uint32_t offset;
    uint32_t count;
    // Given for a pause of 100 ms and a multiple of 100, which the scaling in the test depends on.
    uint64_t expectMs;
    uint64_t expectWrites;
};

// Expected times are at the default register pause (100 ms); a configured
// pause scales every one of them, and 0 leaves no pause at all.
TEST_F(RegisterAccess, WritePacing) {
    // A double word or an aligned byte costs one pause after it, and an unaligned byte costs one
    // before it as well. Sixteen bytes are four double words, so 400 ms; one byte at 0x0A02 takes
    // 200 ms.
    const WritePacing cases[] = {
        {0x0A00, 16, 400, 4},        // four double words
        {0x0A00, 1, 100, 1},         // aligned byte
        {0x0A02, 1, 200, 1},         // unaligned byte
        {0x0A00, 3, 300, 3},         // bytes at +0 (no pre-pause), +1, +2, and after the last
        {0x0A00, 5, 200, 2},         // double word, then an aligned byte
    };
    EXPECT_EQ(b.ops.RegisterPauseMs(), 100u) << "the default is the described pacing";
    for (uint32_t pauseMs : {100u, 10u, 1u, 0u})
    for (const WritePacing& c : cases) {
        SCOPED_TRACE(testing::Message() << "pause " << pauseMs << " offset " << std::hex << c.offset << " count "
                                        << std::dec << c.count);
        b.ops.SetRegisterPauseMs(pauseMs);
        b.station.ResetStats();
        // The clock's total keeps growing over the cases, so each one measures a difference, while
        // the access counters are reset.
        uint64_t before = b.clock.PausedMs();
        uint8_t data[16] = {};
        ASSERT_EQ(b.ops.WritePhysBlock(rec.dwCfgBase + c.offset, data, c.count), 0);
        // Dividing first gives the number of pauses: 300 becomes 3, and with a pause of 10 ms that
        // makes 30. The division leaves no remainder for the values in the table.
        EXPECT_EQ(b.clock.PausedMs() - before, c.expectMs / 100 * pauseMs);
        EXPECT_EQ(b.station.Stats().writeMem, c.expectWrites);
        EXPECT_EQ(b.station.Stats().map, b.station.Stats().unmap) << "no window outlives the transfer";
        EXPECT_EQ(b.station.Stats().misuse, 0u);
    }
}

// A window is 4 KB from the transfer's start; only longer transfers cross.
TEST_F(RegisterAccess, LongTransfersMoveToTheNextWindow) {
    // 4104 is 4096 + 8, so the last two double words fall in a second window. That makes 4104 / 4
    // = 1026 writes and 1026 * 100 + 250 = 102,850 ms of pauses.
    std::vector<uint8_t> data(4104, 0xA5);
    ASSERT_EQ(b.ops.WritePhysBlock(0x100000, data.data(), 4104), 0);
    EXPECT_EQ(b.station.Stats().map, 2u);
    EXPECT_EQ(b.station.Stats().writeMem, 1026u);
    EXPECT_EQ(b.clock.PausedMs(), 1026u * 100 + 250);
    b.ops.SetRegisterPauseMs(0);
    const uint64_t before = b.clock.PausedMs();
    ASSERT_EQ(b.ops.WritePhysBlock(0x100000, data.data(), 4104), 0);
    EXPECT_EQ(b.clock.PausedMs() - before, 250u) << "the window crossing keeps its own pause";
    std::vector<uint8_t> back(4104);
    b.station.ResetStats();
    ASSERT_EQ(b.ops.ReadPhysBlock(0x100000, back.data(), 4104), 0);
    EXPECT_EQ(b.station.Stats().map, 2u);
    EXPECT_EQ(b.station.Stats().misuse, 0u);
}

TEST_F(RegisterAccess, FailedMemAccessPassesItsCodeOn) {
    // The first double word is read and the second fails with -77, so the error comes in the
    // middle of a transfer. The window must be unmapped on that path too.
    b.station.AddReadMemFault({rec.dwCfgBase + 0x0A04, -77, 1});
    uint8_t out[8] = {};
    EXPECT_EQ(b.ops.ReadPhysBlock(rec.dwCfgBase + 0x0A00, out, 8), -77);
    EXPECT_EQ(b.station.Stats().map, b.station.Stats().unmap);
    b.station.AddWriteMemFault({rec.dwCfgBase + 0x0A02, -33, 1});
    uint8_t v = 0;
    EXPECT_EQ(b.ops.WriteRegister(rec, 0x0A02, &v, 1), -33);
    EXPECT_EQ(b.ops.WriteRegister(rec, 0x0A02, &v, 1), 0) << "the fault was for one access only";
}

// The station says why an access it failed failed, to the thread it failed
// for: the fault's own reason, or which fault it was.
TEST_F(RegisterAccess, AFailedAccessGivesItsThreadTheFaultsReason) {
    EXPECT_EQ(b.station.LastFailure(), "");
    b.station.AddWriteMemFault({rec.dwCfgBase + 0x0A02, -33, 1, 0, "the bench's bus error"});
    b.station.AddReadMemFault({rec.dwCfgBase + 0x0A04, -77, 1});
    uint8_t v = 0;
    EXPECT_EQ(b.ops.WriteRegister(rec, 0x0A02, &v, 1), -33);
    EXPECT_EQ(b.station.LastFailure(), "the bench's bus error");
    // Starts with a text other than the expected empty one, so the check shows that the thread
    // really stored its answer. The join comes before the value is read.
    std::string other = "unset";
    std::thread([&] { other = b.station.LastFailure(); }).join();
    EXPECT_EQ(other, "") << "another thread's failure is its own";
    EXPECT_EQ(b.ops.ReadRegister(rec, 0x0A04, &v, 1), -77);
    char text[80];
    // This fault was added without a reason, so the station makes one from the kind of access, the
    // address and the code.
    std::snprintf(text, sizeof text, "the station's read_mem fault at 0x%08X (code -77)", rec.dwCfgBase + 0x0A04);
    EXPECT_EQ(b.station.LastFailure(), text);
}

TEST_F(RegisterAccess, NoMemoryAccessWithoutABase) {
    // With a base of 0 the calls into memory space must fail before they touch the station, and
    // the pulse depends on the base as well.
    rec.dwCfgBase = 0;
    uint8_t v[2] = {};
    EXPECT_EQ(b.ops.ReadRegister(rec, 0x0A00, v, 2), ERR_IO);
    EXPECT_EQ(b.ops.WriteRegister(rec, 0x0A00, v, 1), ERR_IO);
    EXPECT_EQ(b.ops.PulseControlBits(rec), ERR_IO);
    EXPECT_EQ(MemAccesses(), 0u);
}

TEST_F(RegisterAccess, RangeBeyondTheFunctionIsRefused) {
    uint8_t v[4] = {};
    // Four bytes from 0x0FFE would end at 0x1002, past the function's 4 KB. The start alone is in
    // range, so the count has to be part of the check.
    EXPECT_EQ(b.ops.ReadRegister(rec, 0x0FFE, v, 4), ERR_INVALID_PARAMETER);
    EXPECT_EQ(MemAccesses(), 0u);
}

TEST_F(RegisterAccess, PulseControlBitsClearsThenSets) {
    fn->SetRegister32(0x0A00, 0x00560000);  // 0x0A02 = 0x56: bit 1 set, bit 0 clear
    // Turned on after the register is preset, so the journal covers the pulse alone.
    b.station.SetJournal(true);
    ASSERT_EQ(b.ops.PulseControlBits(rec), 0);
    std::vector<uint32_t> writes;
    for (const sim::Access& a : b.station.Journal())
        if (a.kind == sim::Access::WriteMem) {
            EXPECT_EQ(a.address, rec.dwCfgBase + 0x0A02);
            EXPECT_EQ(a.width, 1u);
            writes.push_back(a.value);
        }
    // 0x56 with bits 0 and 1 cleared is 0x54, and with both set it is 0x57. The other bits keep
    // their values, which is why the register is read first.
    EXPECT_EQ(writes, (std::vector<uint32_t>{0x54, 0x57}));
    EXPECT_EQ(fn->Register8(0x0A02), 0x57);
    // 100 ms for the read, then 200 ms for each of the two writes, as 0x0A02 is an unaligned byte.
    EXPECT_EQ(b.clock.PausedMs(), 100u + 200u + 200u);
}

// A register read pauses once, after its block read, for the configured time.
TEST_F(RegisterAccess, ReadPauseFollowsTheConfiguredPause) {
    for (uint32_t pauseMs : {100u, 7u, 0u}) {
        b.ops.SetRegisterPauseMs(pauseMs);
        const uint64_t before = b.clock.PausedMs();
        // The two bytes lie in different double words, yet the pause is not doubled: with 7 ms set
        // the read adds 7, and with 0 it adds nothing.
        uint8_t out[2] = {};
        ASSERT_EQ(b.ops.ReadRegister(rec, 0x0A03, out, 2), 0);
        EXPECT_EQ(b.clock.PausedMs() - before, pauseMs);
    }
}

}  // namespace
}  // namespace j45x::test
