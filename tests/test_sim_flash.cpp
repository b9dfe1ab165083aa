// The simulated SPI flash and SPI interface, driven on the wire and through
// station files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "TempDir.h"
#include "TestStation.h"

namespace j45x::test {
namespace {

namespace fs = std::filesystem;
using sim::SpiFlashModel;

// One command frame: the bytes sent, then `reads` bytes clocked in.
std::vector<uint8_t> Frame(SpiFlashModel& f, std::vector<uint8_t> out, size_t reads = 0) {
    // Exchange is full duplex, so what comes back during the command bytes is dropped. The answer
    // is clocked in by sending 0x00 fillers before Deselect closes the frame.
    f.Select();
    for (uint8_t b : out) f.Exchange(b);
    std::vector<uint8_t> in;
    for (size_t i = 0; i < reads; ++i) in.push_back(f.Exchange(0x00));
    f.Deselect();
    return in;
}

// The 24-bit address goes out high byte first: 0x10010 becomes 03 01 00 10.
std::vector<uint8_t> Read(SpiFlashModel& f, uint32_t a, size_t n) {
    return Frame(f, {0x03, uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)}, n);
}

// Sends neither the write enable (0x06) nor a wait. The caller sets the latch first and lets the
// clock run afterwards if it wants the cycle to end.
void PageProgram(SpiFlashModel& f, uint32_t a, std::vector<uint8_t> data) {
    std::vector<uint8_t> out = {0x02, uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
    out.insert(out.end(), data.begin(), data.end());
    Frame(f, out);
}

// `row` counts datasheet rows from 1, hence the `- 1`. Protection starts cleared, so a refused
// write in a test has some other cause unless the test sets the protection bits itself.
struct FlashOnWire : ::testing::Test {
    explicit FlashOnWire(int row = 2) : flash(sim::kFlashDatasheets[row - 1], clock) {
        flash.SetStatusRegister(0x00);
        flash.SetCommandLog(true);
    }
    // Bit 0 is busy, bit 1 the write enable latch, bits 2-4 the protection bits, so 0x03 means
    // busy with the latch set.
    uint8_t Status() { return Frame(flash, {0x05}, 1)[0]; }
    // The clock counts microseconds, so this is 10 s of simulated time with no real waiting. The
    // 20 s chip erase of row 50 would outlast it.
    void Settle() { clock.Advance(10'000'000); }
    // Must stay declared ahead of `flash`: members are built in declaration order, and the
    // constructor hands this clock to the model.
    VirtualClock clock;
    SpiFlashModel flash;
};

TEST_F(FlashOnWire, ProgrammingNeedsTheLatchAndOnlyClearsBits) {
    PageProgram(flash, 0x10, {0x00});
    EXPECT_EQ(Read(flash, 0x10, 1)[0], 0xFF) << "no write enable";
    Frame(flash, {0x06});
    // Only the latch bit is up; a write enable starts no cycle, so no wait is needed before the
    // next frame.
    EXPECT_EQ(Status(), 0x02);
    PageProgram(flash, 0x10, {0xF0});
    EXPECT_EQ(Status() & 0x01, 0x01) << "busy";
    EXPECT_EQ(Read(flash, 0x10, 1)[0], 0xFF) << "reads during a program cycle are ignored";
    Settle();
    EXPECT_EQ(Status(), 0x00) << "latch cleared at the end";
    // The finished program cycle dropped the latch, so the second program needs its own write
    // enable.
    Frame(flash, {0x06});
    PageProgram(flash, 0x10, {0x3C});
    Settle();
    // Programming can turn ones into zeros but not back: 0xF0 already stored AND 0x3C sent gives
    // 0x30.
    EXPECT_EQ(Read(flash, 0x10, 1)[0], 0x30);
}

TEST_F(FlashOnWire, WriteDisableClearsTheLatch) {
    Frame(flash, {0x06});
    Frame(flash, {0x04});
    EXPECT_EQ(Status(), 0x00);
}

// Describes a program that runs past the end of its page. `wrapsTo` has to be the first address of
// the page holding `address`, because the overrun continues there and not in the next page.
struct WrapCase {
    const char* name;
    int row;
    uint32_t address;
    uint32_t count;
    uint32_t wrapsTo;  // where the bytes past the page end land
};
// GoogleTest finds this by argument lookup and prints the case by name instead of dumping its raw
// bytes.
void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class PageWrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(PageWrap, ProgramWrapsInsideItsPage) {
    const WrapCase c = GetParam();
    VirtualClock clock;
    SpiFlashModel flash(sim::kFlashDatasheets[c.row - 1], clock);
    flash.SetStatusRegister(0);
    std::vector<uint8_t> data = TestImage(c.count);
    Frame(flash, {0x06});
    PageProgram(flash, c.address, data);
    const uint32_t page = flash.PageSize();
    // Bytes that still fit before the page end. For address 0x1F8 and a 256-byte page the offset
    // is 0xF8, which leaves 8.
    const uint32_t before = page - c.address % page;
    for (uint32_t i = 0; i < c.count; ++i) {
        uint32_t at = i < before ? c.address + i : c.wrapsTo + (i - before);
        // Peek looks into the array directly, so it needs no clock advance here, whereas a read on
        // the wire would be ignored while the part is busy.
        ASSERT_EQ(flash.Peek(at), data[i]) << i;
    }
}

// Row 2 puts 8 bytes at 0x1F8-0x1FF and the other 8 at 0x100-0x107. Row 4 has offset 0x1C in a
// 32-byte page, so 4 bytes go to 0x3C-0x3F and 4 to 0x20-0x23.
INSTANTIATE_TEST_SUITE_P(Pages, PageWrap,
                         ::testing::Values(WrapCase{"Row2AcrossA256BytePage", 2, 0x1F8, 16, 0x100},
                                           WrapCase{"Row4AcrossA32BytePage", 4, 0x3C, 8, 0x20}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlashOnWire, MoreThanAPageKeepsTheLastPagesWorth) {
    Frame(flash, {0x06});
    std::vector<uint8_t> data = TestImage(260);
    // 0x200 is the start of a 256-byte page, so the whole page is covered once before the wrap
    // begins: address 0x202 first takes data[2] and ends up with data[258].
    PageProgram(flash, 0x200, data);
    // 260 bytes from offset 0: the first four are overwritten by the last four.
    for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(flash.Peek(0x200 + i), data[i < 4 ? 256 + i : i]) << i;
}

TEST_F(FlashOnWire, ProtectionBlocksProgramAndErase) {
    // A value other than 0xFF makes an erase visible: if the chip erase got through, this byte
    // would read 0xFF.
    flash.Content()[0] = 0x12;
    flash.SetStatusRegister(0x1C);
    Frame(flash, {0x06});
    PageProgram(flash, 0x10, {0x00});
    // A fresh write enable before the erase, so that its refusal can be put down to protection and
    // not to a missing latch.
    Frame(flash, {0x06});
    Frame(flash, {0x60});
    Settle();
    EXPECT_EQ(flash.Peek(0x10), 0xFF);
    EXPECT_EQ(flash.Peek(0), 0x12);
    // Protection covers the array but not the status register, so a status write with the latch
    // set can lift it. The same erase that was refused above then runs.
    Frame(flash, {0x06});
    Frame(flash, {0x01, 0x00});
    Settle();
    EXPECT_EQ(Status(), 0x00);
    Frame(flash, {0x06});
    Frame(flash, {0x60});
    EXPECT_EQ(Status(), 0x03) << "erasing, latch still set";
    Settle();
    EXPECT_EQ(flash.Peek(0), 0xFF);
    EXPECT_EQ(Status(), 0x00);
}

// With the latch down the data byte 0x1C is dropped. The second attempt shows that 0x50, the
// enable used by the SST part, does not stand in for 0x06 on this one.
TEST_F(FlashOnWire, StatusWriteNeedsTheLatch) {
    Frame(flash, {0x01, 0x1C});
    Settle();
    EXPECT_EQ(Status(), 0x00);
    Frame(flash, {0x50});  // not an SST part: unknown, ignored
    Frame(flash, {0x01, 0x1C});
    EXPECT_EQ(Status(), 0x00);
}

TEST_F(FlashOnWire, UnknownCommandsAreIgnoredAndReadAllOnes) {
    // A zero byte that a chip erase would turn into 0xFF; the last check on it proves that 0x62
    // did nothing.
    flash.Content()[0] = 0x00;
    EXPECT_EQ(Frame(flash, {0x15}, 3), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
    // The identification is three bytes long and starts over when the host keeps clocking, so the
    // fourth byte repeats the first.
    EXPECT_EQ(Frame(flash, {0x9F}, 4), (std::vector<uint8_t>{0xC2, 0x20, 0x11, 0xC2}));
    Frame(flash, {0x06});
    Frame(flash, {0x62});  // a chip erase command, but not one this part knows
    EXPECT_EQ(flash.Peek(0), 0x00);
    // Relies on the command log switched on by the fixture; the last logged frame is the 0x62.
    EXPECT_FALSE(flash.Commands().back().bAccepted);
}

struct SstOnWire : FlashOnWire {
    SstOnWire() : FlashOnWire(49) {}
};

TEST_F(SstOnWire, IdentifiesAfterAZeroAddressAndNeedsEnableBeforeStatusWrite) {
    // Two identification bytes alternate from address 0, so the third one read is the first again.
    EXPECT_EQ(Frame(flash, {0x90, 0, 0, 0}, 3), (std::vector<uint8_t>{0xBF, 0x49, 0xBF}));
    EXPECT_EQ(Frame(flash, {0x9F}, 3), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
    // Neither 0x06 nor 0x50 went ahead, so this write is dropped. Sent again right after 0x50 it
    // takes effect.
    Frame(flash, {0x01, 0x1C});
    Settle();
    EXPECT_EQ(Status(), 0x00);
    Frame(flash, {0x50});
    Frame(flash, {0x01, 0x1C});
    Settle();
    EXPECT_EQ(Status(), 0x1C);
}

TEST_F(SstOnWire, AutoAddressIncrementProgramsByteAfterByteUntilWriteDisable) {
    Frame(flash, {0x06});
    // The first frame carries the address 0x000100 and one data byte. Later frames carry data
    // alone, and the model supplies the next address itself. Each byte is a write cycle of its
    // own, so the clock has to run between frames.
    Frame(flash, {0xAF, 0x00, 0x01, 0x00, 0x11});
    EXPECT_EQ(Status() & 0x01, 0x01);
    Settle();
    Frame(flash, {0xAF, 0x22});
    Settle();
    Frame(flash, {0xAF, 0x33});
    Settle();
    Frame(flash, {0x01, 0x00});  // refused in this mode
    // An ordinary page program drops the latch when its cycle ends; here it stays up until the
    // write disable, which also leaves the mode.
    EXPECT_EQ(Status(), 0x02) << "latch held through the sequence";
    Frame(flash, {0x04});
    EXPECT_EQ(Status(), 0x00);
    Frame(flash, {0xAF, 0x44});  // no longer in the mode: ignored
    // The fourth byte still being 0xFF shows that 0x44 was not programmed after the mode ended.
    EXPECT_EQ(Read(flash, 0x100, 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0xFF}));
}

// Stuck bits are given as address, mask and level: 0xFF with mask 0x04 held low reads 0xFB, and
// 0x00 with mask 0x80 held high reads 0x80. The read error flips mask 0x01 for two readings, so
// 0xFF shows as 0xFE twice.
TEST_F(FlashOnWire, StuckBitsReadErrorsAndEraseLeftovers) {
    flash.Faults().stuckBits.push_back({0x20, 0x04, false});
    flash.Faults().stuckBits.push_back({0x21, 0x80, true});
    flash.Faults().readErrors.push_back({0x22, 2, 0x01});
    flash.Faults().eraseLeaves.push_back({0x23, 0x5A});
    flash.Content()[0x21] = 0x00;
    EXPECT_EQ(Read(flash, 0x20, 3), (std::vector<uint8_t>{0xFB, 0x80, 0xFE}));
    // This is the second and last faulty reading of 0x22; the three-byte read above used up the
    // first.
    EXPECT_EQ(Read(flash, 0x22, 1)[0], 0xFE);
    EXPECT_EQ(Read(flash, 0x22, 1)[0], 0xFF) << "then the truth";
    Frame(flash, {0x06});
    Frame(flash, {0x60});
    Settle();
    EXPECT_EQ(Read(flash, 0x23, 1)[0], 0x5A);
}

TEST_F(FlashOnWire, WriteLieLooksFinishedAndWritesNothing) {
    flash.Faults().bWriteLie = true;
    flash.Faults().writeLieFrom = 0x100;
    flash.Faults().writeLieTo = 0x1FF;
    Frame(flash, {0x06});
    PageProgram(flash, 0x100, {0x00, 0x00});
    // Read without advancing the clock: a real program cycle would show busy here, but a lied
    // write reports completion at once.
    EXPECT_EQ(Status(), 0x00) << "not busy, latch clear";
    Frame(flash, {0x06});
    // 0x200 lies just past the end of the lying range, so this program must reach the array.
    PageProgram(flash, 0x200, {0x00});
    Settle();
    EXPECT_EQ(flash.Peek(0x100), 0xFF);
    EXPECT_EQ(flash.Peek(0x200), 0x00);
}

TEST_F(FlashOnWire, StuckProtectionCannotBeCleared) {
    flash.Faults().bProtectionStuck = true;
    flash.SetStatusRegister(0x1C);
    Frame(flash, {0x06});
    Frame(flash, {0x01, 0x00});
    Settle();
    // The write runs to its end, since the latch bit is down again, yet the protection bits keep
    // their value.
    EXPECT_EQ(Status(), 0x1C);
}


// ---- the rules a real part keeps

TEST_F(SstOnWire, AutoAddressIncrementStopsAtTheTopOfTheArray) {
    // Starts two bytes below the end of the array, so the second data byte fills the last address.
    const uint32_t top = flash.Size() - 2;
    Frame(flash, {0x06});
    Frame(flash, {0xAF, uint8_t(top >> 16), uint8_t(top >> 8), uint8_t(top), 0x11});
    Settle();
    Frame(flash, {0xAF, 0x22});  // the last byte of the array ends the sequence
    Settle();
    Frame(flash, {0xAF, 0x33});  // refused: no wrap to address 0
    Settle();
    EXPECT_EQ(flash.Peek(top), 0x11);
    EXPECT_EQ(flash.Peek(top + 1), 0x22);
    EXPECT_EQ(flash.Peek(0), 0xFF);
    EXPECT_FALSE(flash.Commands().back().bAccepted);
    // The sequence ended by itself at the top: the latch is down although no write disable was
    // sent.
    EXPECT_EQ(Status(), 0x00) << "out of the mode, latch clear";
}

// 0x50 counts only for the very next frame. A status read, a write disable and an array read are
// tried in between, and each leaves 0x1C in place.
TEST_F(SstOnWire, AnyCommandBetweenEnableWriteStatusAndTheStatusWriteCancelsIt) {
    flash.SetStatusRegister(0x1C);
    for (const std::vector<uint8_t>& between :
         {std::vector<uint8_t>{0x05, 0x00}, std::vector<uint8_t>{0x04}, std::vector<uint8_t>{0x03, 0, 0, 0, 0}}) {
        Frame(flash, {0x50});
        Frame(flash, between);
        Frame(flash, {0x01, 0x00});
        Settle();
        EXPECT_EQ(Status(), 0x1C) << "after " << int(between[0]);
    }
    // The same pair with nothing in between goes through, which shows that the frames in the loop
    // were what cancelled it.
    Frame(flash, {0x50});
    Frame(flash, {0x01, 0x00});
    Settle();
    EXPECT_EQ(Status(), 0x00);
}

// A status write needs exactly one data byte. Two bytes and none are both counted as misuse and
// leave the latch up, so the register reads 0x1C with 0x02 added, 0x1E.
TEST_F(FlashOnWire, StatusWriteWithMoreOrNoDataBytesIsNotExecuted) {
    flash.SetStatusRegister(0x1C);
    Frame(flash, {0x06});
    Frame(flash, {0x01, 0x00, 0x00});
    Frame(flash, {0x01});
    Settle();
    EXPECT_EQ(Status(), 0x1E) << "still protected, latch still set";
    EXPECT_EQ(flash.Misuse(), 2u);
    // No new write enable is needed, because the malformed frames did not use up the latch.
    Frame(flash, {0x01, 0x00});
    Settle();
    EXPECT_EQ(Status(), 0x00);
}

// The protection rule: any of bits 2-4 protects the whole array; bit 7 is
// kept as written but protects nothing; bits 5-6 are not kept.
TEST_F(FlashOnWire, ProtectionMaskOfTheStatusRegister) {
    struct Case {
        uint8_t status;
        bool bProtected;
    };
    for (const Case c : {Case{0x04, true}, Case{0x08, true}, Case{0x10, true}, Case{0x80, false}, Case{0x60, false}}) {
        // Reset on each pass: an unprotected pass leaves 0x00 here, and programming could not
        // bring it back to 0xFF for the next one.
        flash.Content()[0x40] = 0xFF;
        flash.SetStatusRegister(c.status);
        Frame(flash, {0x06});
        PageProgram(flash, 0x40, {0x00});
        Settle();
        EXPECT_EQ(flash.Peek(0x40), c.bProtected ? 0xFF : 0x00) << int(c.status);
    }
    flash.SetStatusRegister(0x00);
    Frame(flash, {0x06});
    // Of 0xFF, bit 7 and bits 2-4 survive: 0x80 + 0x1C = 0x9C. Bits 0 and 1 report busy and latch
    // and are not set by the write.
    Frame(flash, {0x01, 0xFF});
    Settle();
    EXPECT_EQ(Status(), 0x9C) << "only the protection bits and bit 7 are kept";
}

struct M45PE10OnWire : FlashOnWire {
    M45PE10OnWire() : FlashOnWire(28) {}
};

TEST_F(M45PE10OnWire, AnEraseThatNeedsAnAddressIsIgnoredWithoutOne) {
    // One zero byte in each of two 64 KB sectors, to tell a sector erase from a chip erase.
    flash.Content()[0x10] = 0x00;
    flash.Content()[0x10010] = 0x00;
    Frame(flash, {0x06});
    Frame(flash, {0xD8});  // no address: not a chip erase, nothing at all
    Settle();
    EXPECT_EQ(flash.Peek(0x10), 0x00);
    EXPECT_EQ(flash.Misuse(), 1u);
    Frame(flash, {0x06});
    // Any address inside a sector selects it: 0x12345 erases 0x10000-0x1FFFF, which takes in
    // 0x10010 but not 0x10.
    Frame(flash, {0xD8, 0x01, 0x23, 0x45});  // the 64 KB sector holding 0x12345
    EXPECT_EQ(Status() & 0x01, 0x01);
    Settle();
    EXPECT_EQ(flash.Peek(0x10), 0x00);
    EXPECT_EQ(flash.Peek(0x10010), 0xFF);
    for (uint8_t op : {0x60, 0xC7}) {
        Frame(flash, {0x06});
        Frame(flash, {op});
        Settle();
        EXPECT_EQ(flash.Peek(0x10), 0x00) << "no chip erase: " << int(op);
    }
}

TEST_F(M45PE10OnWire, HasNoStatusWriteAndNoProtection) {
    // Even setting the register from the test side has no effect on this part, so the register
    // reads 0x00.
    flash.SetStatusRegister(0x1C);
    EXPECT_EQ(Status(), 0x00);
    Frame(flash, {0x06});
    Frame(flash, {0x01, 0x1C});
    Settle();
    // A refused command does not consume the latch, so bit 1 from the 0x06 remains.
    EXPECT_EQ(Status(), 0x02) << "ignored; the latch stays";
}

TEST(SimFlashDatasheet, ChipEraseTakesTheDatasheetMaximum) {
    VirtualClock clock;
    for (int row : {2, 28, 49, 50}) {
        const sim::FlashDatasheet& d = sim::kFlashDatasheets[row - 1];
        SpiFlashModel flash(d, clock);
        // The datasheet table holds milliseconds and the model's timing microseconds.
        EXPECT_EQ(flash.Timing().chipEraseUs, d.chipEraseMaxMs * 1000u) << row;
        EXPECT_EQ(flash.Size(), d.capacity);
    }
    // Index 49 is row 50.
    EXPECT_EQ(sim::kFlashDatasheets[49].chipEraseMaxMs, 20000u) << "M25P80: 20 s";
}

// ---- through station files

TEST(SimFlashStation, FlashIsSavedAtDriverUnloadAndLoadedByTheNextStation) {
    TempDir dir;
    {
        // The temporary stream is closed at the end of this statement, so the four bytes are on
        // disk before the station loads them. The rest of the part reads 0xFF.
        std::ofstream(dir.path / "initial.bin", std::ios::binary) << "ABCD";
        TestStation s = TestStation::Flash(R"({ "part": 2, "image": "initial.bin" })", 1, dir.path.string(), "state");
        EXPECT_EQ(s.FlashBytes(0, 5), (std::vector<uint8_t>{'A', 'B', 'C', 'D', 0xFF}));
        auto image = TestImage(300);
        ASSERT_EQ(s.ops.Update_Firmware_Check(0, s.record, Row(2), image.data(), image.size(), 1), 0);
        // Unloading the driver is what writes the state file, so it must come before the checks on
        // that file.
        s.station.UnloadZelIODriver();
    }
    ASSERT_TRUE(fs::exists(dir.path / "state" / "flash-02-00-0.bin"));
    // The whole 128 KB array is saved, not just the 300 bytes written.
    EXPECT_EQ(fs::file_size(dir.path / "state" / "flash-02-00-0.bin"), 0x20000u);
    // Given the same image again, so reading the test data back and not "ABCD" shows which source
    // was used.
    TestStation again = TestStation::Flash(R"({ "part": 2, "image": "initial.bin" })", 1, dir.path.string(), "state");
    EXPECT_EQ(again.FlashBytes(0, 300), TestImage(300)) << "the state file wins over the image";
}

// `flash` is the JSON object put into the station text, and `field` a piece of the path that the
// error message must contain.
struct RefusalCase {
    const char* name;
    const char* flash;
    const char* field;  // named in the message
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
class SimFlashRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SimFlashRefusal, RefusesTheStationNamingTheField) {
    TempDir dir;
    // One byte more than the 0x10000 bytes of part 1. It is written for every case, though a
    // single case names it.
    std::ofstream(dir.path / "big.bin", std::ios::binary) << std::string(0x10001, 'x');
    VirtualClock clock;
    std::string error;
    auto station = sim::BuildStationFromText(OneControllerStation(GetParam().flash, 0), dir.path.string(), clock, error);
    EXPECT_FALSE(station);
    EXPECT_NE(error.find(GetParam().field), std::string::npos) << error;
}

// Each value sits just outside what is accepted: row 51, address 0x10000 in a part that ends at
// 0xFFFF, a stall of 0 ms, and control 0x10, which lacks the start bit 0x20.
INSTANTIATE_TEST_SUITE_P(
    Fields, SimFlashRefusal,
    ::testing::Values(RefusalCase{"UnknownPart", R"({ "part": "W25Q999" })", "controller.flash.part"},
                      RefusalCase{"RowOutOfRange", R"({ "part": 51 })", "controller.flash.part"},
                      RefusalCase{"ImageLargerThanPart", R"({ "part": 1, "image": "big.bin" })", "flash.image"},
                      RefusalCase{"MissingImage", R"({ "part": 1, "image": "nope.bin" })", "flash.image"},
                      RefusalCase{"IdOfTwoBytes", R"({ "part": 1, "id": [1, 2] })", "flash.id"},
                      RefusalCase{"StallOnNoTransferStep",
                                  R"({ "part": 1, "faults": { "spi_stalls": [ { "control": "0x10" } ] } })",
                                  "faults.spi_stalls[0].control"},
                      RefusalCase{"StallOfNoTime",
                                  R"({ "part": 1, "faults": { "spi_stalls": [ { "control": "0x2C", "stall_ms": 0 } ] } })",
                                  "faults.spi_stalls[0].stall_ms"},
                      RefusalCase{"FaultBeyondPart",
                                  R"({ "part": 1, "faults": { "stuck_bits": [ { "address": "0x10000", "bit": 1, "value": 0 } ] } })",
                                  "faults.stuck_bits[0].address"}),
    [](const auto& info) { return std::string(info.param.name); });

// In the control byte at 0xF4, 0x20 starts a transfer and reads back as busy, 0x10 ends the frame
// and the low bits hold the byte count, 4 at the most. Neither write starts anything, so busy
// stays down.
TEST(SimFlashStation, InterfaceRecordsMisuseAndIgnoresIt) {
    TestStation s = TestStation::Flash(R"({ "part": 2 })");
    s.station.PCI_Write_Byte(2, 0, 0, 0xF4, 0x30);  // start with the end bit
    s.station.PCI_Write_Byte(2, 0, 0, 0xF4, 0x25);  // count 5
    EXPECT_EQ(s.Interface().Misuse(), 2u);
    EXPECT_EQ(s.station.PCI_Read_BYTE(2, 0, 0, 0xF4) & 0x20, 0u);
}

TEST(SimFlashStation, TheDataRegisterHoldsTheResultOnlyOnceTheInterfaceIsIdle) {
    TestStation s = TestStation::Flash(R"({ "part": 2, "spi_busy_readings": 2 })");
    s.Fill({0x11, 0x22, 0x33, 0x44});
    // Sent low byte first, 0x03 as four bytes is the read command followed by address 0.
    ASSERT_EQ(s.spi.SpiSend(s.record, 4, 0x03), 0);
    // A marker value, so that a result showing up too early could be told from the old register
    // content.
    s.station.PCI_Write_DWORD(2, 0, 0, 0xF0, 0xAAAAAAAA);
    s.station.PCI_Write_Byte(2, 0, 0, 0xF4, 0x24);
    EXPECT_EQ(s.station.PCI_Read_DWORD(2, 0, 0, 0xF0), 0xAAAAAAAAu) << "busy: not there yet";
    EXPECT_EQ(s.Interface().Misuse(), 1u);
    EXPECT_EQ(s.spi.WaitSpiIdle(s.record), 0);
    // The first byte read lands in the lowest byte of the register, so 11 22 33 44 reads as
    // 0x44332211.
    EXPECT_EQ(s.station.PCI_Read_DWORD(2, 0, 0, 0xF0), 0x44332211u);
    s.spi.SpiEnd(s.record);
}

// With no setting given, a one-byte transfer shows busy on two readings and idle on the third.
TEST(SimFlashStation, DefaultInterfaceShowsBusyAfterEveryStep) {
    TestStation s = TestStation::Flash(R"({ "part": 2 })");
    s.station.PCI_Write_Byte(2, 0, 0, 0xF4, 0x21);
    EXPECT_EQ(s.station.PCI_Read_BYTE(2, 0, 0, 0xF4) & 0x20, 0x20u);
    EXPECT_EQ(s.station.PCI_Read_BYTE(2, 0, 0, 0xF4) & 0x20, 0x20u);
    EXPECT_EQ(s.station.PCI_Read_BYTE(2, 0, 0, 0xF4) & 0x20, 0u);
}

TEST(SimFlashStation, MisuseOfFlashAndInterfaceGoesIntoTheStatisticsFile) {
    TempDir dir;
    TestStation s = TestStation::Flash(R"({ "part": 2, "status": 0 })", 1, dir.path.string());
    s.station.PCI_Write_Byte(2, 0, 0, 0xF4, 0x25);  // count 5: the interface
    // Status 0 in the station rules out protection as the cause. SpiEnd closes the frame before
    // the counts are written, and the two kinds of misuse are kept apart, one each.
    ASSERT_EQ(s.spi.SpiSend(s.record, 1, 0x60), 0);  // chip erase without write enable: the flash
    s.spi.SpiEnd(s.record);
    const std::string stats = (dir.path / "stats.json").string();
    ASSERT_TRUE(s.station.WriteStatistics(stats));
    const auto j = nlohmann::json::parse(ReadFileBytes(stats));
    EXPECT_EQ(j["flash_misuse"], 1);
    EXPECT_EQ(j["spi_interface_misuse"], 1);
}

TEST(SimFlashStation, BusyBitHoldsForTheConfiguredReadings) {
    TestStation s = TestStation::Flash(R"({ "part": 2, "spi_busy_readings": 2 })");
    s.station.PCI_Write_Byte(2, 0, 0, 0xF4, 0x21);
    EXPECT_EQ(s.station.PCI_Read_BYTE(2, 0, 0, 0xF4) & 0x20, 0x20u);
    EXPECT_EQ(s.station.PCI_Read_BYTE(2, 0, 0, 0xF4) & 0x20, 0x20u);
    EXPECT_EQ(s.station.PCI_Read_BYTE(2, 0, 0, 0xF4) & 0x20, 0u);
}

// An empty flash object leaves the interface without a part. The read still returns 0, so the
// return value alone does not tell a missing flash from a blank one.
TEST(SimFlashStation, NoFlashReadsAllOnes) {
    TestStation s = TestStation::Flash("");
    EXPECT_EQ(s.Interface().Flash(), nullptr);
    uint8_t out[8];
    ASSERT_EQ(s.spi.Read_Memory(s.record, 0, 8, out), 0);
    for (uint8_t b : out) EXPECT_EQ(b, 0xFF);
}

}  // namespace
}  // namespace j45x::test
