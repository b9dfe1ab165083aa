// The tool's part table held against the simulated flash's datasheet
// description of each part: every difference is listed, and the list must be
// exactly the known one (the rows whose datasheet could not confirm the
// table, kept as they are).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/FlashDatasheet.h"
#include "spi/FlashPart.h"

namespace j45x::test {
namespace {

std::string Hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X", v);
    return text;
}

std::string Bytes(const uint8_t* p, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? " " : "") + Hex(p[i]).substr(2);
    return out;
}

// The three bytes a part answering `answer` puts on the wire after the
// command and `sentDummies` bytes.
void AnswerBytes(const sim::IdAnswer& answer, size_t sentDummies, uint8_t out[3]) {
    for (size_t i = 0; i < 3; ++i) {
        const size_t pos = sentDummies + i;  // bytes clocked after the command
        out[i] = pos < answer.dummyBytes ? 0xFF : answer.bytes[(pos - answer.dummyBytes) % answer.length];
    }
}

// Every way the row differs from the part's datasheet, one text each.
std::vector<std::string> Differences(int row, const FlashPartInfo& t, const sim::FlashDatasheet& d) {
    std::vector<std::string> out;
    const std::string at = "row " + std::to_string(row) + " " + t.szPart + ": ";
    auto note = [&](const std::string& text) { out.push_back(at + text); };

    if (FlashPartBytes(t) != d.capacity)
        note("size " + std::to_string(FlashPartBytes(t) / 1024) + " KB, datasheet " +
             std::to_string(d.capacity / 1024) + " KB");
    if (!d.sst && FlashPageSize(t) != d.pageSize)
        note("page " + std::to_string(FlashPageSize(t)) + " bytes, datasheet " + std::to_string(d.pageSize));
    if (IsSstPart(t) != d.sst) note(std::string("SST behaviour ") + (d.sst ? "missing" : "where the part has none"));

    // Identification: the command, sent as the row sends it, must be one the
    // datasheet confirms, and its answer must match the row's bytes.
    const size_t sentDummies = t.ucIdMode == kIdModeZeroAddress ? 3 : 0;
    const sim::IdAnswer* answer = nullptr;
    for (size_t i = 0; i < d.idAnswerCount; ++i)
        if (d.idAnswers[i].command == t.ucIdCmd) answer = &d.idAnswers[i];
    if (answer == nullptr) {
        note("ID command " + Hex(t.ucIdCmd) + " is not one the part answers");
    } else {
        uint8_t wire[3];
        AnswerBytes(*answer, sentDummies, wire);
        if (!IdMatches(t, wire))
            note("ID " + Bytes(t.aucId, 3) + " by " + Hex(t.ucIdCmd) + ", the part answers " + Bytes(wire, 3));
        if (answer->dummyBytes != sentDummies)
            note("ID command " + Hex(t.ucIdCmd) + " sent with " + std::to_string(sentDummies) +
                 " zero bytes, the datasheet's takes " + std::to_string(answer->dummyBytes));
        if (!answer->confirmed) note("ID answer to " + Hex(t.ucIdCmd) + " not confirmed by the datasheet");
    }
    // A JEDEC capacity byte (0x10: 64 KB ... 0x17: 8 MB) must say the listed size.
    if (t.ucIdCmd == 0x9F && t.aucId[2] >= 0x10 && t.aucId[2] <= 0x17 && (1u << t.aucId[2]) != FlashPartBytes(t))
        note("ID capacity byte " + Hex(t.aucId[2]) + " means " + std::to_string((1u << t.aucId[2]) / 1024) + " KB");

    // Erase: the chip erase command must be one the part takes (or both say none).
    bool chipKnown = false;
    for (size_t i = 0; i < d.chipEraseCount; ++i) chipKnown = chipKnown || d.chipErase[i] == t.ucChipEraseCmd;
    if (!HasChipErase(t) && d.chipEraseCount != 0) note("no chip erase listed, the part has one");
    if (HasChipErase(t) && !chipKnown) note("chip erase " + Hex(t.ucChipEraseCmd) + " is not one the part takes");
    // The sector erase command must erase a sector of the listed size.
    const uint32_t sector = uint32_t(t.ucSectorSize4K) * 4096u;
    bool sectorKnown = false;
    for (size_t i = 0; i < d.addressedEraseCount; ++i)
        sectorKnown = sectorKnown || (d.addressedErases[i].command == t.ucSectorEraseCmd && d.addressedErases[i].bytes == sector);
    if (!sectorKnown) note("sector erase " + Hex(t.ucSectorEraseCmd) + " of " + std::to_string(sector / 1024) +
                           " KB is not an erase of the part");
    if (sector != d.sectorBytes)
        note("sector " + std::to_string(sector / 1024) + " KB, datasheet erase unit " +
             std::to_string(d.sectorBytes / 1024) + " KB");

    const PartTiming& tm = t.timing;
    if (tm.pageProgramTypUs != d.pageProgramTypUs || tm.pageProgramMaxUs != d.pageProgramMaxUs ||
        tm.sectorEraseTypMs != d.sectorEraseTypMs || tm.sectorEraseMaxMs != d.sectorEraseMaxMs ||
        tm.chipEraseTypMs != d.chipEraseTypMs || tm.chipEraseMaxMs != d.chipEraseMaxMs ||
        tm.byteProgramTypUs != d.byteProgramTypUs)
        note("times differ from the datasheet's");
    return out;
}

std::vector<std::string> AllDifferences() {
    std::vector<std::string> all;
    for (size_t i = 0; i < kFlashPartCount; ++i) {
        const FlashPartInfo& t = g_aFlashPartTable[i];
        const sim::FlashDatasheet& d = sim::kFlashDatasheets[i];
        if (std::string(t.szPart) != d.part) {
            all.push_back("row " + std::to_string(i + 1) + ": table " + t.szPart + ", datasheet " + d.part);
            continue;
        }
        for (std::string& text : Differences(static_cast<int>(i + 1), t, d)) all.push_back(std::move(text));
    }
    return all;
}

TEST(PartDatasheets, EveryDifferenceFromTheTableIsAKnownUnconfirmedRow) {
    const std::vector<std::string> known = {
        "row 16 LE25FU206A: sector erase 0xD8 of 4 KB is not an erase of the part",
        "row 17 LE25FU406B: ID answer to 0x9F not confirmed by the datasheet",
        "row 17 LE25FU406B: sector erase 0xD8 of 4 KB is not an erase of the part",
        "row 35 AT25FS010: ID answer to 0x15 not confirmed by the datasheet",
        "row 38 PM25LD512C: ID answer to 0x90 not confirmed by the datasheet",
        "row 39 PM25LD010x: ID answer to 0x90 not confirmed by the datasheet",
        "row 40 PM25L(W)D020C: ID answer to 0x90 not confirmed by the datasheet",
        "row 41 Pm25WD040: ID answer to 0x90 not confirmed by the datasheet",
        "row 42 Pm25LD040: ID answer to 0x90 not confirmed by the datasheet",
        "row 43 Pm25LQ010A: ID command 0x9F sent with 3 zero bytes, the datasheet's takes 0",
    };
    const std::vector<std::string> found = AllDifferences();
    for (const std::string& text : found) std::printf("%s\n", text.c_str());
    EXPECT_EQ(found, known);
}

// The comparison itself sees what the corrected rows were: a table row put
// back as it was shows up.
TEST(PartDatasheets, ComparisonFindsTheOldRowFaults) {
    struct Case {
        int row;
        void (*spoil)(FlashPartInfo&);
        const char* expected;
    };
    const Case cases[] = {
        {50, [](FlashPartInfo& p) { p.wSize4K = 16; }, "row 50 M25P80: size 64 KB, datasheet 1024 KB"},
        {48, [](FlashPartInfo& p) { p.wSize4K = 128; }, "row 48 SST25VF512X: size 512 KB, datasheet 64 KB"},
        {18, [](FlashPartInfo& p) { p.wSize4K = 128; }, "row 18 F25L01PA: ID capacity byte 0x11 means 128 KB"},
        {28, [](FlashPartInfo& p) { p.ucChipEraseCmd = 0xD8; }, "row 28 M45PE10: chip erase 0xD8 is not one the part takes"},
        {48, [](FlashPartInfo& p) { p.aucId[1] = 0x49; }, "row 48 SST25VF512X: ID BF 49 BF by 0x90, the part answers BF 48 BF"},
        {2, [](FlashPartInfo& p) { p.ucIdMode = kIdModeZeroAddress; }, "row 2 MX25L100(2)5C/1006E: ID command 0x9F sent with 3 zero bytes, the datasheet's takes 0"},
        {12, [](FlashPartInfo& p) { p.ucChipEraseCmd = 0x62; }, "row 12 W25X10B(C)L(V): chip erase 0x62 is not one the part takes"},
        {34, [](FlashPartInfo& p) { p.ucIdCmd = 0x9F; }, "row 34 AT25F512A(B): ID command 0x9F is not one the part answers"},
    };
    for (const Case& c : cases) {
        FlashPartInfo spoilt = g_aFlashPartTable[c.row - 1];
        c.spoil(spoilt);
        const std::vector<std::string> found = Differences(c.row, spoilt, sim::kFlashDatasheets[c.row - 1]);
        EXPECT_NE(std::find(found.begin(), found.end(), c.expected), found.end()) << c.expected;
    }
}

TEST(PartDatasheets, EveryUnconfirmedPartSaysWhat) {
    for (const sim::FlashDatasheet& d : sim::kFlashDatasheets) {
        bool unconfirmedAnswer = false;
        for (size_t i = 0; i < d.idAnswerCount; ++i) unconfirmedAnswer = unconfirmedAnswer || !d.idAnswers[i].confirmed;
        if (unconfirmedAnswer) {
            EXPECT_NE(d.unconfirmed, nullptr) << d.part;
        }
        EXPECT_NE(sim::FindFlashDatasheet(d.part), nullptr);
    }
}

}  // namespace
}  // namespace j45x::test
