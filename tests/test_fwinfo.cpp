// The firmware information report.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/Log.h"
#include "base/MessageSink.h"
#include "hw/Utility.h"
#include "image/ConfigRom.h"
#include "image/FirmwareInfo.h"
#include "settings/Ini.h"
#include "test_settings_support.h"

namespace j45x::test {
namespace {


// Builds firmware images in memory or in a scratch folder and compares the text report made from
// them with the exact expected lines. The parsing tests pass an image through this helper, which
// copies its first 256 bytes into the table handed to ParseFirmwareInfo, so an image given to it
// must hold at least that many. Some then format the whole report, others look at one field of the
// parsed result. The FirmwareInfoFile tests go through real files instead: they write a ROM, call
// BuildFirmwareInfoReport, and check the report together with the user messages and the error
// events, because the two kinds of refusal are told through different channels.
FirmwareInfo Parse(const std::string& image) {
    uint8_t table[256];
    std::memcpy(table, image.data(), 256);
    return ParseFirmwareInfo(table);
}

// The name does not come from the table, so it is set after parsing. Every label must appear even
// when its value is empty, and the last line has no line break behind it.
TEST(FirmwareInfoReport, AnEmptyTableShowsOnlyTheName) {
    FirmwareInfo info = Parse(MakeImage({}, true, 256));
    info.strName = "base.rom";
    EXPECT_EQ(FormatFirmwareInfo(info),
              "Firmware Name\t:base.rom\r\nSSID\t\t:\r\nSVID\t\t:\r\nSATAPort 0\t:\r\nSATAPort 1\t:\r\n2LED\t\t:\r\n"
              "SATADrivingGen1Port0:\r\nSATADrivingGen2Port0:\r\nSATADrivingGen3Port0:\r\n"
              "SATADrivingGen1Port1:\r\nSATADrivingGen2Port1:\r\nSATADrivingGen3Port1:\r\n"
              "SATA SSC\t:\r\nDisableRemovablePort:");
}

// A later entry for the same address replaces the earlier one only if its value is recognised:
// 0x0CC4 gets 0xC080 and then 0x1234, and port 0 still shows SATA GEN3. Driving values are packed
// by byte: 0x2A0F at 0x0CA4 gives 0x0f for Gen1 and 0x2a for Gen2, while 0x3A07 at 0x0CA6 gives
// its low byte, 0x07, for Gen3.
TEST(FirmwareInfoReport, EveryFieldAndTheLastEntryWins) {
    FirmwareInfo info = Parse(MakeImage(
        {Entry(0x00EC, 7), Entry(0x002C, 0x1F45), Entry(0x002E, 0x12AB), Entry(0x00EC, 3), Entry(0x0A02, 0x0008),
         Entry(0x0A10, 0x002C), Entry(0x0A10, 0x002D), Entry(0x0CC4, 0xC080), Entry(0x0CC4, 0x1234),
         Entry(0x0DC4, 0x9080), Entry(0x0CA4, 0x2A0F), Entry(0x0CA6, 0x3A07), Entry(0x0DA4, 0x1B0B),
         Entry(0x0DA6, 0x3BFE), Entry(0x0E5C, 0x0040), Entry(0x00FE, 0x03A2), Entry(0x000A, 0x0104)},
        true));
    info.strName = "x.rom";
    EXPECT_EQ(FormatFirmwareInfo(info),
              "Firmware Name\t:x.rom\r\nSSID\t\t:12AB\r\nSVID\t\t:1F45\r\nSATAPort 0\t:SATA GEN3\r\n"
              "SATAPort 1\t:SATA GEN1\r\n2LED\t\t:2 LED\r\n"
              "SATADrivingGen1Port0:0x0f\r\nSATADrivingGen2Port0:0x2a\r\nSATADrivingGen3Port0:0x07\r\n"
              "SATADrivingGen1Port1:0x0b\r\nSATADrivingGen2Port1:0x1b\r\nSATADrivingGen3Port1:0xfe\r\n"
              "SATA SSC\t:Enable\r\nDisableRemovablePort:0x03");
}

// Each case names its field through a member pointer and is parsed from an image of its own, so no
// value carries over. Speeds need the whole word to match: 0xC080 is GEN3, but 0xC081 leaves the
// text empty. The LED text follows bit 3 alone, since 0xFFF7, with only that bit clear, gives 1
// LED. The removable port is the high byte, so 0x01FF gives 0x01.
TEST(FirmwareInfoReport, FieldValuesTable) {
    struct Case {
        uint32_t entry;
        std::string FirmwareInfo::*field;
        const char* text;
    } cases[] = {
        {Entry(0x0CC4, 0x9080), &FirmwareInfo::strSpeedPort0, "SATA GEN1"},
        {Entry(0x0CC4, 0xA080), &FirmwareInfo::strSpeedPort0, "SATA GEN2"},
        {Entry(0x0DC4, 0xC080), &FirmwareInfo::strSpeedPort1, "SATA GEN3"},
        {Entry(0x0DC4, 0xC081), &FirmwareInfo::strSpeedPort1, ""},
        {Entry(0x0A02, 0xFFF7), &FirmwareInfo::strLed, "1 LED"},
        {Entry(0x0A10, 0x0000), &FirmwareInfo::strSsc, "Disable"},
        {Entry(0x00FE, 0x01FF), &FirmwareInfo::strRemovable, "0x01"},
        {Entry(0x00FE, 0x0200), &FirmwareInfo::strRemovable, "0x02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Parse(MakeImage({c.entry}, true)).*(c.field), c.text);
    }
}

// The table is 256 bytes of 4-byte words, so index 63 is the last slot. Without an end marker the
// parser must reach it; with the marker in slot 62 it must stop one word earlier and leave the
// SSID empty.
TEST(FirmwareInfoReport, NoEndMarkerReadsAllSixtyFourSlots) {
    std::string image = MakeImage({}, false, 256);
    PutWord(image, 63, Entry(0x002E, 0xBEEF));  // firmware code that looks like an entry
    FirmwareInfo info = Parse(image);
    EXPECT_EQ(info.strSsid, "BEEF");
    // Behind an end marker the same word is not an entry.
    PutWord(image, 62, kEnd);
    EXPECT_EQ(Parse(image).strSsid, "");
}

// Both slash kinds count as separators, and a path that ends in one has an empty name rather than
// the folder's.
TEST(FirmwareInfoReport, FirmwareNameIsThePartAfterTheLastSeparator) {
    EXPECT_EQ(FirmwareName("C:\\fw\\base.rom"), "base.rom");
    EXPECT_EQ(FirmwareName("base.rom"), "base.rom");
    EXPECT_EQ(FirmwareName("/opt/fw/base.rom"), "base.rom");
    EXPECT_EQ(FirmwareName("C:\\fw\\"), "");
}

// The order of the members matters: dir is declared before util, so the folder exists when util is
// constructed with its path.
class FirmwareInfoFile : public ::testing::Test {
protected:
    FirmwareInfoFile() : util(dir.Path()) {}
    ScratchDir dir;
    CUtility util;
    CollectingMessageSink messages;
    ScopedLogCapture log;
    std::string report;
};

TEST_F(FirmwareInfoFile, ReportsAConfiguredRom) {
    // The base image is longer than the 256-byte table, so the report has to come from its
    // beginning only.
    WriteBytes(dir / "base.rom", MakeImage({}, false, 300));
    CIni ini;
    ini.subsys_enable = 1;
    SetText(ini.svid, "1F45");
    SetText(ini.ssid, "0001");
    // Only port 1 is enabled. Its setting of 1 must come back as SATA GEN2, while port 0 stays
    // blank because no entry was written for it.
    ini.sataspeed1_enable = 1;
    ini.sataspeed1 = 1;
    std::string romPath;
    ASSERT_TRUE(bWriteConfigRomFile("base.rom", ini, util, messages, romPath));
    // The configured file is asked for by bare name, so it is found through the folder that util
    // was given.
    ASSERT_TRUE(BuildFirmwareInfoReport("Config_NewRom.rom", util, messages, report));
    EXPECT_NE(report.find("Firmware Name\t:Config_NewRom.rom\r\nSSID\t\t:0001\r\nSVID\t\t:1F45\r\n"), std::string::npos);
    EXPECT_NE(report.find("SATAPort 0\t:\r\nSATAPort 1\t:SATA GEN2\r\n"), std::string::npos);
    EXPECT_TRUE(messages.m_messages.empty());
}

// This refusal reaches the user as a message, leading space included, and is logged as one event
// too. The report stays empty.
TEST_F(FirmwareInfoFile, AnEmptyNameFailsTheFileCheck) {
    EXPECT_FALSE(BuildFirmwareInfoReport("", util, messages, report));
    EXPECT_EQ(messages.m_messages, std::vector<std::string>{" File/Path is not exist"});
    EXPECT_EQ(log.CountEvents("FW file not found"), 1u);
    EXPECT_TRUE(report.empty());
}

// The file exists, so the file check passes and no message is shown. The refusal comes from the
// size, 100 against the 256 bytes needed, and only the event log tells of it, with the name as the
// caller gave it.
TEST_F(FirmwareInfoFile, AShortFileIsRefusedWithAnEvent) {
    WriteBytes(dir / "short.rom", std::string(100, '\xFF'));
    EXPECT_FALSE(BuildFirmwareInfoReport("short.rom", util, messages, report));
    EXPECT_TRUE(messages.m_messages.empty());
    ASSERT_EQ(log.Events().size(), 1u);
    EXPECT_NE(log.Events()[0].find("CZELJ45FWUpdateDlg::OnBnClickedButtonFWInfo"), std::string::npos);
    EXPECT_NE(log.Events()[0].find("strFWFilePath[short.rom], size=100, need 256 bytes"), std::string::npos);
    EXPECT_TRUE(report.empty());
}

// The smallest size accepted, with no byte behind the table. The file is passed with its folder
// here, which must work as well as a bare name.
TEST_F(FirmwareInfoFile, AnImageOfExactly256BytesIsReported) {
    WriteBytes(dir / "table.rom", MakeImage({Entry(0x0A02, 8)}, true, 256));
    EXPECT_TRUE(BuildFirmwareInfoReport(dir / "table.rom", util, messages, report));
    EXPECT_NE(report.find("2LED\t\t:2 LED\r\n"), std::string::npos);
}

}  // namespace
}  // namespace j45x::test
