// Manual register entry: the edit filter, Read Reg on the first controller,
// the manual register read at discovery, and the entry in a configured ROM.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/MessageSink.h"
#include "hw/SupportedIds.h"
#include "hw/Utility.h"
#include "image/ConfigRom.h"
#include "image/ManualRegister.h"
#include "ops/Interctl.h"
#include "platform/Clock.h"
#include "settings/Ini.h"
#include "sim/StationFile.h"
#include "spi/SpiCtl.h"

namespace j45x::test {
namespace {

// Follows a hand-entered register address and value from the edit box to their uses. Typed text is
// filtered to hex digits, the resulting number lands in a CUtility member, and from there it
// steers a register read or becomes a ROM entry. The first two tests work on text and members
// alone. The others share a fixture with a simulated two-controller station, where ScanPciBus has
// to fill the controller records before a read can find a register.
TEST(ManualRegisterEdit, KeepsHexDigitsInUpperCase) {
    // The text keeps all the digits, but the value holds only the low 16 bits: 12345 gives 0x2345.
    // In 0x1F the x is dropped like any other stray character and the 0 before it stays, hence
    // 01F.
    struct Case {
        const char* typed;
        const char* text;
        uint16_t value;
    } cases[] = {
        {"1g2", "12", 0x12},      {"ab", "AB", 0xAB},       {"", "", 0},
        {"xyz", "", 0},           {"fF0a", "FF0A", 0xFF0A}, {"12345", "12345", 0x2345},
        {" 0x1F ", "01F", 0x1F},  {"\xE4" "b", "B", 0xB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        HexEdit edit = FilterHexEdit(c.typed);
        EXPECT_EQ(edit.strText, c.text);
        EXPECT_EQ(edit.wValue, c.value);
    }
    // Only the first 127 characters of an edit are read.
    EXPECT_EQ(FilterHexEdit(std::string(127, 'z') + "A").strText, "");
}

TEST(ManualRegisterEdit, HandlersSetTheirMember) {
    CUtility util("/nonexistent");
    EXPECT_EQ(OnUserRegAddrEdited(util, "1g2"), "12");
    EXPECT_EQ(util.m_wUserRegAddr, 0x12);
    EXPECT_EQ(OnUserRegValueEdited(util, "ab"), "AB");
    EXPECT_EQ(util.m_wUserRegValue, 0xAB);
    EXPECT_EQ(OnUserRegValueEdited(util, ""), "");
    EXPECT_EQ(util.m_wUserRegValue, 0);
    // Clearing the value must not disturb the address set by the earlier edit.
    EXPECT_EQ(util.m_wUserRegAddr, 0x12);
}

// Two controllers; the manual register 0x0B00 holds different values.
const char kStation[] = R"({
  "functions": [
    { "bus": 2, "device": 0, "function": 0, "vendor_id": "0x1F45", "device_id": "0x4512",
      "controller": { "registers": { "0x0B00": "0x000000AB" } } },
    { "bus": 3, "device": 0, "function": 0, "vendor_id": "0x1F45", "device_id": "0x4520",
      "controller": { "registers": { "0x0B00": "0x0000CD12" } } }
  ]
})";

// No scan runs in the fixture, so a test that wants controllers calls ScanPciBus itself.
class ManualRegisterOnStation : public ::testing::Test {
protected:
    ManualRegisterOnStation() : util("/nonexistent") {
        std::string error;
        station = sim::BuildStationFromText(kStation, ".", clock, error);
        EXPECT_NE(station, nullptr) << error;
        // The order is fixed: spi is built on the station, and ops on both.
        spi = std::make_unique<CSPICtl>(*station, clock);
        ops = std::make_unique<CInterctl>(*station, clock, *spi);
        ops->SetSupportedIds(ShippedSupportedIds());
        station->LoadZelIODriver();
    }

    // Members are destroyed in reverse order, so ops and spi go before the station and clock they
    // were built on.
    VirtualClock clock;
    std::unique_ptr<sim::SimStation> station;
    std::unique_ptr<CSPICtl> spi;
    std::unique_ptr<CInterctl> ops;
    CUtility util;
};

TEST_F(ManualRegisterOnStation, DiscoveryReadsTheManualRegisterOnlyWhileTheOptionIsOn) {
    util.m_wUserRegAddr = 0x0B00;
    // An address alone has no effect: both records stay 0 although the registers hold 0xAB and
    // 0xCD12.
    ops->ScanPciBus(util, 0);
    ASSERT_EQ(util.m_ucControllerCount, 2);
    EXPECT_EQ(util.m_aController[0].wUserReg, 0);
    EXPECT_EQ(util.m_aController[1].wUserReg, 0);

    util.m_bUserRegEnable = 1;
    ops->ScanPciBus(util, 0);
    ASSERT_EQ(util.m_ucControllerCount, 2);
    EXPECT_EQ(util.m_aController[0].wUserReg, 0x00AB);
    EXPECT_EQ(util.m_aController[1].wUserReg, 0xCD12);
}

TEST_F(ManualRegisterOnStation, ReadRegShowsTheValueAndTheNextRomCarriesIt) {
    ops->ScanPciBus(util, 0);
    ASSERT_EQ(util.m_ucControllerCount, 2);
    OnUserRegAddrEdited(util, "0b00");
    // With Manual Setting off the register is read all the same.
    std::string shown = ReadUserRegister(*ops, util);
    // The read gives four lower-case digits, and also stores the number in the first controller's
    // record.
    EXPECT_EQ(shown, "00ab");
    EXPECT_EQ(util.m_aController[0].wUserReg, 0x00AB);
    // The value edit's handler turns the text to upper case and sets the value.
    EXPECT_EQ(OnUserRegValueEdited(util, shown), "00AB");
    EXPECT_EQ(util.m_wUserRegValue, 0x00AB);

    util.m_bUserRegEnable = 1;
    CIni ini;
    CollectingMessageSink messages;
    ConfigEntryList list;
    ASSERT_TRUE(BuildConfigEntries(ini, util, messages, list));
    // With a default CIni the manual pair is the only entry.
    ASSERT_EQ(list.iCount, 1);
    EXPECT_EQ(list.aEntries[0], (ConfigEntry{0x0B00, 0x00AB}));
}

TEST_F(ManualRegisterOnStation, ReadRegOfConfigurationSpace) {
    ops->ScanPciBus(util, 0);
    // The read goes to the first controller, so 4512 is expected, not the second one's 4520.
    OnUserRegAddrEdited(util, "2");  // the device ID word
    EXPECT_EQ(ReadUserRegister(*ops, util), "4512");
}

TEST_F(ManualRegisterOnStation, ReadRegWithNoControllerTouchesNothing) {
    util.m_wUserRegAddr = 0x0B00;
    // A stale value is planted so that the 0 expected below proves the call cleared it.
    util.m_aController[0].wUserReg = 0x7777;
    // Resetting here leaves the fixture's own accesses out of the total.
    station->ResetStats();
    EXPECT_EQ(ReadUserRegister(*ops, util), "0000");
    EXPECT_EQ(util.m_aController[0].wUserReg, 0);
    EXPECT_EQ(station->Stats().Total(), 0u);
}

}  // namespace
}  // namespace j45x::test
