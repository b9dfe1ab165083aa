// The firmware update procedure: sections, zero tail, verify, retries, check
// mode, and that every injected fault ends in a failure code.
#include <gtest/gtest.h>

#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "TestStation.h"

namespace j45x::test {
namespace {

constexpr const char* kRow2 = R"({ "part": 2 })";     // MX25L100(2)5C/1006E: 4 KB sectors, 128 KB, 256-byte pages
constexpr const char* kRow49 = R"({ "part": 49 })";   // SST25VF010A: 4 KB sectors, 128 KB, AAI programming

bool EveryProgrammedByteReadBack(sim::SpiFlashModel& flash) {
    for (uint32_t a = 0; a < flash.Size(); ++a)
        if (flash.Programmed()[a] && !flash.ReadSinceProgram()[a]) return false;
    return true;
}

uint32_t ProgrammedCount(sim::SpiFlashModel& flash) {
    uint32_t n = 0;
    for (uint8_t p : flash.Programmed()) n += p;
    return n;
}

TEST(Update, FortyKilobytesOnFourKilobyteSectorsIsOneSection) {
    TestStation s = TestStation::Flash(kRow2);
    ScopedLogCapture log;
    auto image = TestImage(40 * 1024);
    ASSERT_EQ(s.ops.Update_Firmware_Check(0, s.record, Row(2), image.data(), image.size(), 1), 0);
    EXPECT_EQ(log.CountTraces("dwSectorSize = 4096, dwSectorCount=10\r\n"), 1u);
    EXPECT_EQ(log.CountTraces("Update Section 0, addr[0]"), 1u);
    EXPECT_EQ(log.CountTraces("Update Section"), 1u);
    EXPECT_EQ(log.CountTraces("Verify Section 0 , dwWriteSize[a000] , addr[0]"), 1u);
    EXPECT_EQ(log.CountTraces("Compare_Section Successful!!"), 1u);
    EXPECT_TRUE(log.Events().empty());
    EXPECT_EQ(s.FlashBytes(0, image.size()), image);
    EXPECT_EQ(s.FlashBytes(image.size(), 0x20000 - image.size()), std::vector<uint8_t>(0x20000 - image.size(), 0xFF));
    EXPECT_EQ(s.Flash().Status() & 0x1C, 0x1C) << "left protected";
}

// Two sections of 64 KB each; the second runs past the image into zeros,
// which are written and verified like the image.
class MultiSection : public ::testing::TestWithParam<const char*> {};

TEST_P(MultiSection, NinetySixKilobytesAreTwoSectionsWithZeroTail) {
    TestStation s = TestStation::Flash(GetParam());
    ScopedLogCapture log;
    auto image = TestImage(96 * 1024, 7);
    const FlashPartInfo& part = s.TablePart();
    ASSERT_EQ(s.ops.Update_Firmware_Check(1, s.record, part, image.data(), image.size(), 1), 0);
    EXPECT_EQ(log.CountTraces("Update Section 0, addr[0]\r\n"), 1u);
    EXPECT_EQ(log.CountTraces("Update Section 0, addr[10000]\r\n"), 1u);
    EXPECT_EQ(log.CountTraces("dwWriteSize[10000] , addr[0]"), 1u);
    EXPECT_EQ(log.CountTraces("dwWriteSize[10000] , addr[10000]"), 1u);
    EXPECT_EQ(s.FlashBytes(0, image.size()), image);
    EXPECT_EQ(s.FlashBytes(0x18000, 0x8000), std::vector<uint8_t>(0x8000, 0x00));
    // Every byte written, zero tail included, was read back by the verify.
    EXPECT_EQ(ProgrammedCount(s.Flash()), 0x20000u);
    EXPECT_TRUE(EveryProgrammedByteReadBack(s.Flash()));
}

INSTANTIATE_TEST_SUITE_P(PageAndSst, MultiSection, ::testing::Values(kRow2, kRow49),
                         [](const auto& info) { return std::string(info.param == kRow2 ? "Pages" : "Sst"); });

TEST(Update, ThirtyTwoKilobyteSectorsMakeOneSection) {
    TestStation s = TestStation::Flash(R"({ "part": 25 })");  // M25P10A: 32 KB sectors, 128 KB
    ScopedLogCapture log;
    auto image = TestImage(96 * 1024, 3);
    ASSERT_EQ(s.ops.Update_Firmware_Check(0, s.record, Row(25), image.data(), image.size(), 1), 0);
    EXPECT_EQ(log.CountTraces("Update Section"), 1u);
    EXPECT_EQ(log.CountTraces("dwWriteSize[18000] , addr[0]"), 1u);
    EXPECT_EQ(s.FlashBytes(0x18000, 0x8000), std::vector<uint8_t>(0x8000, 0xFF)) << "no zero tail";
}

TEST(Update, CheckOfDifferingFlashFailsAfterThreeAttemptsOfThreeComparisons) {
    TestStation s = TestStation::Flash(kRow2);
    auto image = TestImage(512);
    s.Fill(image);
    s.Flash().Content()[0x105] ^= 0x10;
    s.Flash().SetCommandLog(true);
    ScopedLogCapture log;
    EXPECT_EQ(s.ops.Update_Firmware_Check(0, s.record, Row(2), image.data(), image.size(), 0), ERR_COMPARE);
    EXPECT_EQ(log.CountTraces("======ucRetry["), 9u);
    EXPECT_EQ(log.CountTraces("======ucRetry[2]"), 3u);
    EXPECT_EQ(log.CountTraces("dwCompareSize[8], addr[100]"), 9u);
    EXPECT_EQ(log.CountTraces("Compare_Section Failed!!"), 3u);
    EXPECT_EQ(log.CountEvents("ucTargetNumber[0],Compare_Section Fail!!, ucRetry[2] "), 1u);
    EXPECT_EQ(log.CountEvents("Compare_Section Fail!!"), 3u);
    EXPECT_EQ(log.CountTraces("Erease"), 0u);
    for (const sim::FlashCommand& c : s.Flash().Commands())
        EXPECT_TRUE(c.opcode == 0x03 || c.opcode == 0x9F) << "check mode sent command " << int(c.opcode);
}

TEST(Update, TransientReadErrorPassesOnTheSecondComparison) {
    TestStation s = TestStation::Flash(R"({ "part": 2, "faults": { "read_errors": [ { "address": "0x123", "count": 1 } ] } })");
    auto image = TestImage(512);
    s.Fill(image);
    ScopedLogCapture log;
    EXPECT_EQ(s.ops.Update_Firmware_Check(0, s.record, Row(2), image.data(), image.size(), 0), 0);
    EXPECT_EQ(log.CountTraces("======ucRetry[0]"), 1u);
    EXPECT_EQ(log.CountTraces("======ucRetry[1]"), 0u);
    EXPECT_EQ(log.CountTraces("addr[120]"), 1u);
}

TEST(Update, RefusesImagesThePartCannotHoldBeforeErasing) {
    TestStation s = TestStation::Flash(R"({ "part": 1 })");  // 64 KB
    s.Flash().SetCommandLog(true);
    ScopedLogCapture log;
    auto image = TestImage(64 * 1024 + 256);
    EXPECT_EQ(s.ops.Update_Firmware_Check(0, s.record, Row(1), image.data(), image.size(), 1), ERR_INVALID_PARAMETER);
    EXPECT_EQ(s.ops.Update_Firmware_Check(0, s.record, Row(1), image.data(), 0, 1), ERR_INVALID_PARAMETER);
    EXPECT_EQ(s.ops.Update_Firmware_Check(0, s.record, NoFlashPart(), image.data(), 512, 1), ERR_DATA_NOT_MATCH);
    EXPECT_TRUE(s.Flash().Commands().empty());
    EXPECT_EQ(log.CountEvents("needs 131072 bytes of flash, MX25L(V)512(C) holds 65536"), 1u);
    EXPECT_EQ(log.CountEvents("empty firmware image refused"), 1u);
}

// Each fault must end in a failure code, never in 0.
struct FaultCase {
    const char* name;
    const char* flash;
    uint32_t imageSize;
    uint8_t bUpdate;
    int32_t expected;
    uint32_t accessUs = 1;
    bool bFlashHoldsOldData = false;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class UpdateFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(UpdateFault, EndsInAFailureCode) {
    const FaultCase& c = GetParam();
    TestStation s = TestStation::Flash(c.flash, c.accessUs);
    auto image = TestImage(c.imageSize, 5);
    if (c.bFlashHoldsOldData && s.Interface().Flash()) s.Fill(TestImage(1024, 9));
    const FlashPartInfo& part = s.Interface().Flash() ? s.TablePart() : Row(2);
    ScopedLogCapture log;
    int32_t rc = s.ops.Update_Firmware_Check(0, s.record, part, image.data(), image.size(), c.bUpdate);
    EXPECT_EQ(rc, c.expected);
    EXPECT_NE(rc, 0);
    EXPECT_FALSE(log.Events().empty());
}

const FaultCase kFaults[] = {
    {"StuckBitAtZero", R"({ "part": 2, "faults": { "stuck_bits": [ { "address": 70, "bit": 3, "value": 0 } ] } })",
     512, 1, ERR_IO},  // the blank check sees it
    {"StuckBitAtOne", R"({ "part": 2, "faults": { "stuck_bits": [ { "address": 60, "bit": 3, "value": 1 } ] } })",
     512, 1, ERR_COMPARE},
    {"StuckBitSst", R"({ "part": 49, "faults": { "stuck_bits": [ { "address": 290, "bit": 0, "value": 1 } ] } })",
     512, 1, ERR_COMPARE},
    {"WriteLie", R"({ "part": 2, "faults": { "write_lie": { "from": 256, "to": 511 } } })", 512, 1, ERR_COMPARE},
    {"WriteLieSst", R"({ "part": 49, "faults": { "write_lie": {} } })", 512, 1, ERR_COMPARE},
    {"EraseLeavesByteInBlankCheckRange",
     R"({ "part": 2, "faults": { "erase_leaves": [ { "address": "0x100", "value": "0x00" } ] } })", 512, 1, ERR_IO},
    {"EraseLeavesByteBeyondBlankCheck",
     R"({ "part": 2, "faults": { "erase_leaves": [ { "address": "0x12345", "value": "0x00" } ] } })", 96 * 1024, 1,
     ERR_COMPARE},
    {"EraseNeverErasesOldData", R"({ "part": 2, "faults": { "protection_stuck": true } })", 512, 1, ERR_IO, 1, true},
    {"ProtectionStuckOnBlankFlash", R"({ "part": 2, "faults": { "protection_stuck": true } })", 512, 1, ERR_COMPARE},
    {"ProtectionStuckSst", R"({ "part": 49, "faults": { "protection_stuck": true } })", 512, 1, ERR_COMPARE},
    {"SpiStuckBusyUpdate", R"({ "part": 2, "faults": { "spi_stuck_busy": true } })", 512, 1, ERR_IO, 25},
    {"SpiStuckBusyCheck", R"({ "part": 2, "faults": { "spi_stuck_busy": true } })", 512, 0, ERR_IO, 25},
    {"AbsentFlashUpdate", R"({ "part": "none" })", 512, 1, ERR_DATA_NOT_MATCH},
    {"AbsentFlashCheck", R"({ "part": "none" })", 512, 0, ERR_DATA_NOT_MATCH},
    // The erase wait runs out (-1); later attempts find a flash too busy to answer.
    {"FlashNeverFinishesErase", R"({ "part": 2, "chip_erase_us": 100000000 })", 512, 1, ERR_DATA_NOT_MATCH},
};

INSTANTIATE_TEST_SUITE_P(Faults, UpdateFault, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Update, AbsentFlashFailsEvenForAnAllErasedImage) {
    TestStation s = TestStation::Flash(R"({ "part": "none" })");
    std::vector<uint8_t> erased(512, 0xFF);
    EXPECT_EQ(s.ops.Update_Firmware_Check(0, s.record, Row(2), erased.data(), erased.size(), 0), ERR_DATA_NOT_MATCH);
    EXPECT_EQ(s.ops.Update_Firmware_Check(0, s.record, Row(2), erased.data(), erased.size(), 1), ERR_DATA_NOT_MATCH);
}

// A flash that ignores programming over an image region that is all 0xFF
// still holds exactly the image after the erase: that is a pass.
TEST(Update, WriteLieOverErasedImageBytesStillHoldsTheImage) {
    TestStation s = TestStation::Flash(R"({ "part": 2, "faults": { "write_lie": { "from": 256, "to": 511 } } })");
    auto image = TestImage(512);
    std::fill(image.begin() + 256, image.end(), 0xFF);
    EXPECT_EQ(s.ops.Update_Firmware_Check(0, s.record, Row(2), image.data(), image.size(), 1), 0);
    EXPECT_EQ(s.FlashBytes(0, 512), image);
}

TEST(Update, FailedAttemptIsRepeatedFromTheErase) {
    // Beyond the blank check, 0x10040 reads wrong in all three comparisons of
    // the first attempt, then right: the second attempt passes.
    TestStation s = TestStation::Flash(R"({ "part": 2, "faults": { "read_errors": [ { "address": "0x10040", "count": 3 } ] } })");
    auto image = TestImage(0x10200);
    ScopedLogCapture log;
    EXPECT_EQ(s.ops.Update_Firmware_Check(2, s.record, Row(2), image.data(), image.size(), 1), 0);
    EXPECT_EQ(log.CountEvents("ucTargetNumber[2],Compare_Section Fail!!, ucRetry[0] "), 1u);
    EXPECT_EQ(log.CountTraces("Erease SPI Sector"), 2u);
    EXPECT_EQ(s.FlashBytes(0, image.size()), image);
}

TEST(CompareSection, ZeroCountIsEqualAndUnreadableChunkIsAMismatch) {
    TestStation s = TestStation::Flash(R"({ "part": 2, "faults": { "spi_stuck_busy": true } })", 50);
    std::vector<uint8_t> zeros(16, 0);
    ScopedLogCapture log;
    EXPECT_EQ(s.ops.Compare_Section(zeros.data(), s.record, 0, 0), 0);
    // The unread buffer holds zeros like the image: still a mismatch.
    EXPECT_EQ(s.ops.Compare_Section(zeros.data(), s.record, 0, 8), ERR_COMPARE);
    EXPECT_EQ(log.CountEvents("Read_Memory Fail, retry[2]\n"), 3u);
}

}  // namespace
}  // namespace j45x::test

namespace j45x::test {
namespace {

// An SST byte's status is read only while its longest time (20 us in the
// datasheet) may not have passed since its command ended: at 19 us an access
// the next byte's own accesses take longer, at 1 us the status is read. The
// part ignores a command sent while it is busy, so a part slower than its
// datasheet fails the update (its verify) where the reading was left out.
struct SstPacing {
    const char* name;
    uint32_t accessUs;
    const char* flash;
    bool bReadsBetweenBytes;
    int32_t code;
};
void PrintTo(const SstPacing& c, std::ostream* os) { *os << c.name; }

class SstByteTime : public ::testing::TestWithParam<SstPacing> {};

TEST_P(SstByteTime, StatusIsReadOnlyWhileTheByteMayStillBeBusy) {
    const SstPacing& c = GetParam();
    TestStation s = TestStation::Flash(c.flash, c.accessUs);
    const auto image = TestImage(4 * 1024, 3);
    s.Flash().SetCommandLog(true);
    const int32_t rc = s.ops.Update_Firmware_Check(0, s.record, Row(49), image.data(), image.size(), 1);
    size_t aaiBytes = 0, readings = 0, ignored = 0;
    for (const sim::FlashCommand& cmd : s.Flash().Commands()) {
        aaiBytes += cmd.opcode == 0xAF && cmd.bAccepted;
        readings += cmd.opcode == 0x05;
        ignored += !cmd.bAccepted;
    }
    if (c.code == 0) {
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(s.FlashBytes(0, image.size()), image);
        EXPECT_EQ(ignored, 0u) << "no command reached a busy part";
        // Without readings between bytes, only those of the erase, the
        // latches, the status writes and the last byte remain.
        if (c.bReadsBetweenBytes) EXPECT_GT(readings, aaiBytes);
        else EXPECT_LT(readings * 50, aaiBytes);
    } else {
        EXPECT_EQ(rc, c.code);
        EXPECT_GT(ignored, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SstByteTime,
    ::testing::Values(SstPacing{"FastAccessReadsTheStatus", 1, R"({ "part": 49 })", true, 0},
                      SstPacing{"ByteMayStillBeBusyAtFiveMicroseconds", 5, R"({ "part": 49 })", true, 0},
                      SstPacing{"ByteAtItsMaximumAtSevenMicroseconds", 7, R"({ "part": 49, "aai_byte_us": 20 })", true,
                                0},
                      SstPacing{"SlowAccessWaitsTheByteOut", 19, R"({ "part": 49 })", false, 0},
                      SstPacing{"ByteAtItsDatasheetMaximum", 19, R"({ "part": 49, "aai_byte_us": 20 })", false, 0},
                      SstPacing{"PartSlowerThanItsDatasheetFails", 19, R"({ "part": 49, "aai_byte_us": 45 })", false,
                                ERR_COMPARE}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace j45x::test
