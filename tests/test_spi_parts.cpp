// The part table's invariants and identification.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "TestStation.h"

namespace j45x::test {
namespace {

// Part names and sizes (4 KB units) in table order, as listed.
struct Listed {
    const char* part;
    // 32 units are 128 KB, and a sector value of 8 means 32 KB.
    uint16_t size4K;
    uint8_t sector4K;
};
// The order matters as much as the values: the row numbers in station texts are positions in this
// list counted from 1, and identification takes the first row that matches. Inserting a part in
// the middle would renumber all the rows after it.
constexpr Listed kListed[kFlashPartCount] = {
    {"MX25L(V)512(C)", 16, 1}, {"MX25L100(2)5C/1006E", 32, 1}, {"MX25L5121E", 16, 1}, {"MX25L1021E", 32, 1},
    {"MX25L2006E", 64, 1},     {"MX25x4006E", 128, 1},         {"MX25U4035", 128, 1}, {"MX25U8035", 256, 1},
    {"W25Q20BW", 64, 1},       {"W25Q40BW", 128, 1},           {"W25X05CL", 16, 1},   {"W25X10B(C)L(V)", 32, 1},
    {"W25X20B(C)L(V)", 64, 1}, {"W25X40B(C)L(V)", 128, 1},     {"W25Q40BL(V)", 128, 1}, {"LE25FU206A", 64, 1},
    {"LE25FU406B", 128, 1},    {"F25L01PA", 32, 1},           {"F25L05PA", 16, 1},  {"GD25Q40", 128, 1},
    {"GD25Q20/1", 64, 1},      {"GD25Q10/D10B", 32, 1},        {"GD25Q512/D05B", 16, 1}, {"M25P05A", 16, 8},
    {"M25P10A", 32, 8},        {"M25PE10", 32, 16},            {"M25PE20", 64, 16},   {"M45PE10", 32, 16},
    {"EN25xF05", 16, 1},       {"EN25(L)F10", 32, 1},          {"EN25S10", 32, 1},    {"EN25F20", 64, 1},
    {"EN25F40", 128, 1},       {"AT25F512A(B)", 16, 8},        {"AT25FS010", 32, 1},  {"PM25LV512A", 16, 1},
    {"PM25LV010A", 32, 1},     {"PM25LD512C", 16, 1},          {"PM25LD010x", 32, 1}, {"PM25L(W)D020C", 64, 1},
    {"Pm25WD040", 128, 1},     {"Pm25LD040", 128, 1},          {"Pm25LQ010A", 32, 1}, {"A25L512", 16, 1},
    {"A25L010", 32, 1},        {"A25L020", 64, 1},             {"A25L040", 128, 1},   {"SST25VF512X", 16, 1},
    {"SST25VF010A", 32, 1},    {"M25P80", 256, 16},
};

// Taking the array by reference keeps its length of 255 for sizeof. An empty field fails, and so
// does one without a terminator, where strnlen gives 255. The bytes after the terminator must be
// zero as well, because a string comparison would never notice leftovers there.
bool NulPadded(const char (&field)[255]) {
    size_t n = strnlen(field, sizeof field);
    if (n == 0 || n == sizeof field) return false;
    for (size_t i = n; i < sizeof field; ++i)
        if (field[i] != '\0') return false;
    return true;
}

TEST(PartTable, HoldsTheFiftyListedRows) {
    std::set<std::string> names;
    for (size_t i = 0; i < kFlashPartCount; ++i) {
        const FlashPartInfo& p = g_aFlashPartTable[i];
        SCOPED_TRACE("row " + std::to_string(i + 1));
        EXPECT_STREQ(p.szPart, kListed[i].part);
        EXPECT_EQ(p.wSize4K, kListed[i].size4K);
        EXPECT_EQ(p.ucSectorSize4K, kListed[i].sector4K);
        EXPECT_TRUE(NulPadded(p.szVendor));
        EXPECT_TRUE(NulPadded(p.szPart));
        // insert reports false in second when the name is already in the set. Names have to be
        // unique, or the lookup by name below would return the earlier row for the later one.
        EXPECT_TRUE(names.insert(p.szPart).second) << "duplicate name";
        EXPECT_TRUE(p.ucIdCmd == 0x9F || p.ucIdCmd == 0x15 || p.ucIdCmd == 0xAB || p.ucIdCmd == 0x90);
        EXPECT_TRUE(p.ucIdMode == 0 || p.ucIdMode == 3);
        // The record for no part is filled with 0xFF, so a real row must not hold that value as
        // its erase command.
        EXPECT_NE(p.ucChipEraseCmd, 0xFF);
        EXPECT_EQ(FindFlashPartByName(p.szPart), &p);
    }
    // The loop follows kFlashPartCount, so the literal 50 is what notices a change in the size of
    // the table itself.
    EXPECT_EQ(sizeof g_aFlashPartTable / sizeof g_aFlashPartTable[0], 50u);
}

// Both lists hold row numbers counted from 1. A wrong page size would make a page program wrap
// inside the page or be split needlessly, so a new part with unusual pages has to be entered here
// deliberately.
TEST(PartTable, OnlyTheTwoSmallPagePartsHave32BytePagesAndTheAT25F512A128) {
    std::vector<int> small, half;
    for (size_t i = 0; i < kFlashPartCount; ++i)
        if (FlashPageSize(g_aFlashPartTable[i]) == 32) small.push_back(static_cast<int>(i + 1));
        else if (FlashPageSize(g_aFlashPartTable[i]) == 128) half.push_back(static_cast<int>(i + 1));
        else EXPECT_EQ(FlashPageSize(g_aFlashPartTable[i]), 256u);
    EXPECT_EQ(small, (std::vector<int>{3, 4}));
    EXPECT_EQ(half, (std::vector<int>{34}));
}

TEST(PartTable, NoPartRecordIsAllOnes) {
    FlashPartInfo none = NoFlashPart();
    // The record is checked as raw bytes, so numbers, text fields and any padding between them are
    // all included.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&none);
    for (size_t i = 0; i < sizeof none; ++i) ASSERT_EQ(bytes[i], 0xFF) << i;
    EXPECT_TRUE(IsNoPart(none));
    EXPECT_FALSE(IsNoPart(g_aFlashPartTable[0]));
}

struct IdCase {
    const char* name;
    const char* flash;
    int row;  // 0: no part
    uint32_t pageSize;
};

void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

class Identify : public ::testing::TestWithParam<IdCase> {};

TEST_P(Identify, FindsTheFirstMatchingRow) {
    const IdCase& c = GetParam();
    TestStation s = TestStation::Flash(c.flash);
    FlashPartInfo part = IdentifyFlashPart(s.spi, s.record);
    // This case must return early: Row(0) would index before the start of the table. For the same
    // reason the pageSize of these cases is never used.
    if (c.row == 0) {
        EXPECT_TRUE(IsNoPart(part));
        return;
    }
    EXPECT_STREQ(part.szPart, Row(c.row).szPart);
    // Equal names alone would not show that the commands, sizes and identification bytes were
    // copied too, so the whole record is compared.
    EXPECT_EQ(std::memcmp(&part, &Row(c.row), sizeof part), 0) << "a copy of the row";
    EXPECT_EQ(FlashPageSize(part), c.pageSize);
}

// The id entries replace the answer the named row would give. Row 34 must match although its third
// byte is arbitrary, while 12 34 56 matches no row even though the flash is otherwise row 2. An
// empty text leaves out the flash object altogether.
const IdCase kIdCases[] = {
    {"Row2", R"({ "part": 2 })", 2, 256},
    {"Row4SmallPages", R"({ "part": 4 })", 4, 32},
    {"Row34AnyThirdByte", R"({ "part": 34, "id": [ "0x1F", "0x65", "0x42" ] })", 34, 128},
    {"Row48ZeroAddressMode", R"({ "part": 48 })", 48, 256},
    {"AbsentFlash", R"({ "part": "none" })", 0, 0},
    {"NoFlashObject", "", 0, 0},
    {"UnknownAnswer", R"({ "part": 2, "id": [ "0x12", "0x34", "0x56" ] })", 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Rows, Identify, ::testing::ValuesIn(kIdCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Identify, EveryRowIsFoundByAFlashAnsweringAsThatRow) {
    // Each row gets a fresh station. If an earlier row accepted the same answer, the search would
    // stop there and the name comparison would fail, so this also checks that no row is hidden
    // behind another.
    for (int row = 1; row <= 50; ++row) {
        TestStation s = TestStation::Flash("{ \"part\": " + std::to_string(row) + " }", 0);
        FlashPartInfo part = IdentifyFlashPart(s.spi, s.record);
        EXPECT_STREQ(part.szPart, Row(row).szPart) << "row " << row;
    }
}

TEST(Identify, AbsentFlashIsAskedWithEveryRowsCommand) {
    TestStation s = TestStation::Flash(R"({ "part": "none" })", 0);
    s.station.SetJournal(true);
    EXPECT_TRUE(IsNoPart(IdentifyFlashPart(s.spi, s.record)));
    size_t ends = 0;
    std::multiset<uint32_t> commands;
    for (const sim::Access& a : s.station.Journal()) {
        if (a.kind == sim::Access::CfgWriteByte && a.address == 0xF4 && a.value == 0x10) ++ends;
        // The opcode is the lowest byte of the command word; the mask drops the address bytes
        // above it.
        if (a.kind == sim::Access::CfgWriteDword && a.address == 0xF0) commands.insert(a.value & 0xFF);
    }
    // Without a match every row is tried and each attempt is ended once. The four counts below add
    // up to the same number: 39 + 2 + 2 + 7 = 50.
    EXPECT_EQ(ends, 50u);
    EXPECT_EQ(commands.count(0x9F), 39u);
    EXPECT_EQ(commands.count(0x15), 2u);
    EXPECT_EQ(commands.count(0xAB), 2u);
    EXPECT_EQ(commands.count(0x90), 7u);
}

TEST(Identify, StuckBusyInterfaceYieldsNoPart) {
    TestStation s = TestStation::Flash(R"({ "part": 2, "faults": { "spi_stuck_busy": true } })", 50);
    const uint64_t start = s.clock.NowMs();
    EXPECT_TRUE(IsNoPart(IdentifyFlashPart(s.spi, s.record)));
    // One time-out takes at most about two seconds. Going on through all fifty rows, at more than
    // one second each, would take over 50 s.
    EXPECT_LE(s.clock.NowMs() - start, 2100u) << "gave up at the first busy time-out";
}

}  // namespace
}  // namespace j45x::test
