// Updates on the parts whose rows were corrected against their datasheets,
// the erase waits that must cover a part's datasheet maximum, and the update
// faults the suite once missed.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "TestStation.h"

namespace j45x::test {
namespace {

std::vector<uint8_t> Opcodes(const sim::SpiFlashModel& flash, bool bWithStatusReads = false) {
    std::vector<uint8_t> out;
    for (const sim::FlashCommand& c : flash.Commands())
        if (bWithStatusReads || c.opcode != 0x05) out.push_back(c.opcode);
    return out;
}

// M25P80: a chip erase of up to 20 s. With the 5 s ceiling of the other
// status waits a good card would fail its update.
TEST(UpdateParts, ChipEraseWaitCoversTheDatasheetMaximumOfTheLargestPart) {
    TestStation s = TestStation::Flash(R"({ "part": "M25P80" })", 0);
    ASSERT_EQ(s.Flash().Timing().chipEraseUs, 20'000'000u);
    s.Fill(TestImage(4096));
    const uint64_t start = s.clock.NowMs();
    ASSERT_EQ(s.spi.ChipErase(s.record, Row(50)), 0);
    EXPECT_GE(s.clock.NowMs() - start, 20'000u);
    EXPECT_EQ(s.FlashBytes(0, 4096), std::vector<uint8_t>(4096, 0xFF));
}

// Whole seconds count from the start of the wait: begun half a second into
// one, the wait must still outlast a chip erase taking its full maximum.
TEST(UpdateParts, AChipEraseTakingItsFullMaximumPassesWheneverItBegins) {
    TestStation s = TestStation::Flash(R"({ "part": "M25P80" })", 0);
    s.clock.Advance(500'000);
    EXPECT_EQ(s.spi.ChipErase(s.record, Row(50)), 0);
}

// A chip erase that never ends fails when its ceiling (the datasheet maximum
// and a second) has passed since the erase began, not that long after its
// typical time.
TEST(UpdateParts, AChipEraseThatNeverEndsFailsAtItsCeilingFromTheStart) {
    TestStation s = TestStation::Flash(R"({ "part": "M25P80", "chip_erase_us": 100000000 })", 0);
    const uint64_t start = s.clock.NowMs();
    EXPECT_EQ(s.spi.ChipErase(s.record, Row(50)), ERR_IO);
    EXPECT_GE(s.clock.NowMs() - start, 20'000u);
    EXPECT_LE(s.clock.NowMs() - start, 21'100u);
}

// On a part without chip erase, a sector erase that never ends fails the
// erase at that sector: no other sector is tried and the erase is not
// reported done.
TEST(UpdateParts, ASectorEraseThatNeverEndsFailsTheEraseThere) {
    TestStation s = TestStation::Flash(R"({ "part": "M45PE10", "sector_erase_us": 100000000 })", 0);
    s.Flash().SetCommandLog(true);
    EXPECT_EQ(s.spi.ChipErase(s.record, Row(28)), ERR_IO);
    const std::vector<uint8_t> sent = Opcodes(s.Flash());
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 0xD8), 1);
}

TEST(UpdateParts, M25P80TakesAnImageLargerThan64Kilobytes) {
    TestStation s = TestStation::Flash(R"({ "part": "M25P80" })", 0);
    auto image = TestImage(128 * 1024, 3);
    ASSERT_EQ(s.ops.Update_Firmware_Check(0, s.record, s.TablePart(), image.data(), image.size(), 1), 0);
    EXPECT_EQ(s.FlashBytes(0, image.size()), image);
}

// M45PE10 has no chip erase: every 64 KB sector is erased with its address,
// and a programmed part is blank-checked and updated as any other.
TEST(UpdateParts, PartWithoutChipEraseIsErasedSectorBySector) {
    TestStation s = TestStation::Flash(R"({ "part": "M45PE10" })", 0);
    s.Fill(TestImage(0x20000, 9));
    s.Flash().SetCommandLog(true);
    auto image = TestImage(40 * 1024, 4);
    ASSERT_EQ(s.ops.Update_Firmware_Check(0, s.record, Row(28), image.data(), image.size(), 1), 0);
    std::vector<uint32_t> erased;
    for (const sim::FlashCommand& c : s.Flash().Commands()) {
        EXPECT_NE(c.opcode, 0xC7);
        EXPECT_NE(c.opcode, 0x60);
        if (c.opcode == 0xD8) {
            EXPECT_TRUE(c.bAccepted);
            erased.push_back(c.address);
        }
    }
    EXPECT_EQ(erased, (std::vector<uint32_t>{0x00000, 0x10000}));
    EXPECT_EQ(s.FlashBytes(0, image.size()), image);
    EXPECT_EQ(s.FlashBytes(0x10000, 0x10000), std::vector<uint8_t>(0x10000, 0xFF)) << "the second sector erased too";
}

TEST(UpdateParts, AT25F512AProgramsWhole128BytePages) {
    TestStation s = TestStation::Flash(R"x({ "part": "AT25F512A(B)" })x", 0);
    auto image = TestImage(1000, 6);
    s.Flash().SetCommandLog(true);
    ASSERT_EQ(s.ops.Update_Firmware_Check(0, s.record, Row(34), image.data(), image.size(), 1), 0);
    for (const sim::FlashCommand& c : s.Flash().Commands())
        if (c.opcode == 0x02) {
            EXPECT_LE(c.dataBytes, 128u);
        }
    EXPECT_EQ(s.FlashBytes(0, image.size()), image);
}

// An image larger than the real part is refused before the flash is touched.
struct TooLarge {
    const char* part;
    uint32_t imageSize;
};
void PrintTo(const TooLarge& c, std::ostream* os) { *os << c.part; }
class ImageTheRealPartCannotHold : public ::testing::TestWithParam<TooLarge> {};

TEST_P(ImageTheRealPartCannotHold, IsRefusedBeforeAnythingIsErased) {
    const TooLarge& c = GetParam();
    TestStation s = TestStation::Flash(std::string(R"({ "part": ")") + c.part + "\" }", 0);
    s.Fill(TestImage(256, 2));
    auto image = TestImage(c.imageSize, 8);
    ScopedLogCapture log;
    EXPECT_EQ(s.ops.Update_Firmware_Check(0, s.record, s.TablePart(), image.data(), image.size(), 1),
              ERR_INVALID_PARAMETER);
    EXPECT_EQ(s.FlashBytes(0, 256), TestImage(256, 2));
}

INSTANTIATE_TEST_SUITE_P(Parts, ImageTheRealPartCannotHold,
                         ::testing::Values(TooLarge{"SST25VF512X", 96 * 1024}, TooLarge{"F25L01PA", 192 * 1024},
                                           TooLarge{"F25L05PA", 96 * 1024}),
                         [](const auto& info) { return std::string(info.param.part); });

// An image exactly one section long is that section and nothing more: the
// bytes past it stay erased and the first section is not overwritten by a
// second one read from beyond the image (on a 64 KB part it would wrap).
TEST(UpdateParts, ImageOfExactlyOneSectionWritesOneSection) {
    for (const char* part : {"MX25L(V)512(C)", "MX25L100(2)5C/1006E"}) {
        SCOPED_TRACE(part);
        TestStation s = TestStation::Flash(std::string(R"({ "part": ")") + part + "\" }", 0);
        ScopedLogCapture log;
        auto image = TestImage(64 * 1024, 11);
        ASSERT_EQ(s.ops.Update_Firmware_Check(0, s.record, s.TablePart(), image.data(), image.size(), 1), 0);
        EXPECT_EQ(log.CountTraces("Update Section"), 1u);
        EXPECT_EQ(s.FlashBytes(0, image.size()), image) << "the first section intact";
        if (s.Flash().Size() > image.size()) {
            EXPECT_EQ(s.FlashBytes(image.size(), s.Flash().Size() - image.size()),
                      std::vector<uint8_t>(s.Flash().Size() - image.size(), 0xFF));
        }
    }
}

// A one-shot stall of the interface on the page-program command step: the
// data bytes must not follow (the first would be taken as a command).
TEST(UpdateParts, StalledPageProgramCommandSendsNoStrayCommand) {
    TestStation s = TestStation::Flash(R"({ "part": 2, "status": 0,
                        "faults": { "spi_stalls": [ { "control": "0x2C", "opcode": "0x02", "count": 1 } ] } })",
                   1);
    s.Flash().SetCommandLog(true);
    auto data = TestImage(16, 5);
    data[0] = 0xC7;  // a chip erase, were it taken as a command
    EXPECT_EQ(s.ops.Write_Section(s.record, Row(2), data.data(), 0, 16), ERR_IO) << "the write fails there";
    EXPECT_EQ(s.FlashBytes(0, 16), std::vector<uint8_t>(16, 0xFF));
    for (uint8_t op : Opcodes(s.Flash()))
        EXPECT_TRUE(op == 0x01 || op == 0x02 || op == 0x04 || op == 0x06) << "stray command " << int(op);
}

TEST(ScaledClockCharge, AccessTimeMovesTheClockFromAnyThread) {
    ScaledClock clock(1.0);
    const uint64_t start = clock.NowUs();
    std::thread a([&] {
        for (int i = 0; i < 1000; ++i) clock.Charge(1000);
    });
    std::thread b([&] {
        for (int i = 0; i < 1000; ++i) clock.Charge(1000);
    });
    a.join();
    b.join();
    EXPECT_EQ(clock.ChargedUs(), 2'000'000u);
    EXPECT_GE(clock.NowUs() - start, 2'000'000u);
    EXPECT_LT(clock.NowUs() - start, 60'000'000u) << "charged, not slept";
}

}  // namespace
}  // namespace j45x::test
