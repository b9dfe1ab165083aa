// Discovery with flash identification: each controller's part is named, and a
// controller whose flash is not identified is left out.
#include <gtest/gtest.h>

#include "base/Log.h"
#include "hw/Utility.h"
#include "TestStation.h"

namespace j45x::test {
namespace {

constexpr const char* kThreeControllers = R"({ "access_time_us": 1, "functions": [
  { "bus": 2, "device": 0, "function": 0, "vendor_id": "0x1F45", "device_id": "0x4512",
    "controller": { "flash": { "part": 2 } } },
  { "bus": 3, "device": 0, "function": 0, "vendor_id": "0x1F45", "device_id": "0x4512",
    "controller": { "flash": { "part": "none" } } },
  { "bus": 4, "device": 0, "function": 0, "vendor_id": "0x1F45", "device_id": "0x4512",
    "controller": { "flash": { "part": "SST25VF010A" } } } ] })";

// Both ways a machine offers its ACPI tables: the BIOS area, or the kernel's
// MCFG table alone.
class DiscoveryWithFlash : public testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(TablePaths, DiscoveryWithFlash, testing::Values("bios_area", "kernel"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(DiscoveryWithFlash, NamesEachPartAndLeavesOutTheUnidentified) {
    VirtualClock clock;
    std::string text = kThreeControllers;
    text.insert(1, std::string(" \"firmware_tables\": \"") + GetParam() + "\",");
    auto station = TestStation::Build(text, ".", clock);
    ASSERT_TRUE(station);
    station->LoadZelIODriver();
    CSPICtl spi(*station, clock);
    CInterctl ops(*station, clock, spi);
    CUtility util(".");
    ScopedLogCapture log;
    EXPECT_EQ(ops.ScanPciBus(util, 1), 0);
    EXPECT_EQ(ops.m_dwMcfgBase, 0xE0000000u);
    ASSERT_EQ(util.m_ucControllerCount, 2);
    EXPECT_EQ(util.m_aController[0].ucBus, 2);
    EXPECT_STREQ(util.m_aController[0].szFlashVendor, "MXIC");
    EXPECT_STREQ(util.m_aController[0].szFlashPart, "MX25L100(2)5C/1006E");
    EXPECT_EQ(util.m_aController[1].ucBus, 4);
    EXPECT_EQ(util.m_aController[1].ucIndex, 1);
    EXPECT_STREQ(util.m_aController[1].szFlashPart, "SST25VF010A");
    EXPECT_EQ(log.CountTraces("J45xController[1], SPI -RoM  do not support..\r\n"), 1u);
    EXPECT_EQ(log.CountTraces("ROM Size[128KB]"), 2u);

    // Without flash identification all three are listed, without names.
    EXPECT_EQ(ops.ScanPciBus(util, 0), 0);
    EXPECT_EQ(util.m_ucControllerCount, 3);
    EXPECT_STREQ(util.m_aController[1].szFlashPart, "");
}

// Several functions on one bus: a device whose flash is not identified loses
// its later functions, and only those; the next device of the same bus is
// recorded.
constexpr const char* kOneBus = R"({ "access_time_us": 1, "functions": [
  { "bus": 5, "device": 0, "function": 0, "vendor_id": "0x1F45", "device_id": "0x4512",
    "controller": { "flash": { "part": 2 } } },
  { "bus": 5, "device": 1, "function": 0, "vendor_id": "0x1F45", "device_id": "0x4512",
    "controller": { "flash": { "part": "none" } } },
  { "bus": 5, "device": 1, "function": 1, "vendor_id": "0x1F45", "device_id": "0x4512",
    "controller": { "flash": { "part": 2 } } },
  { "bus": 5, "device": 2, "function": 0, "vendor_id": "0x1F45", "device_id": "0x4512",
    "controller": { "flash": { "part": 49 } } },
  { "bus": 5, "device": 2, "function": 3, "vendor_id": "0x1F45", "device_id": "0x4512",
    "controller": { "flash": { "part": 2 } } } ] })";

TEST(DiscoveryWithFlash, AnUnidentifiedFlashSkipsTheRestOfItsDeviceOnly) {
    VirtualClock clock;
    auto station = TestStation::Build(kOneBus, ".", clock);
    ASSERT_TRUE(station);
    station->LoadZelIODriver();
    CSPICtl spi(*station, clock);
    CInterctl ops(*station, clock, spi);
    CUtility util(".");
    ScopedLogCapture log;
    EXPECT_EQ(ops.ScanPciBus(util, 1), 0);
    std::vector<std::pair<int, int>> found;
    for (uint8_t i = 0; i < util.m_ucControllerCount; ++i)
        found.emplace_back(util.m_aController[i].ucDevice, util.m_aController[i].ucFunction);
    EXPECT_EQ(found, (std::vector<std::pair<int, int>>{{0, 0}, {2, 0}, {2, 3}}));
}

}  // namespace
}  // namespace j45x::test
