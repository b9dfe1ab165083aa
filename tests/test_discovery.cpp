// The PCI scan, the ACPI lookup and the register snapshot.
#include <gtest/gtest.h>

#include <cstring>

#include "TestStation.h"
#include "TempDir.h"
#include "base/ErrorCodes.h"
#include "base/Log.h"

namespace j45x::test {
namespace {

// Every discovery test runs on both ways a machine offers its ACPI tables.
class Discovery : public testing::TestWithParam<TablePath> {
protected:
    // Any value other than kKernel takes the BIOS area expectations, so a further TablePath value
    // would need its own branch here and in the tests that call this.
    bool Kernel() const { return GetParam() == TablePath::kKernel; }
};
INSTANTIATE_TEST_SUITE_P(TablePaths, Discovery, testing::Values(TablePath::kBiosArea, TablePath::kKernel),
                         TablePathName);

// 255 buses of 32 devices with 8 functions each make 65280 functions, one bus short of the 256 a
// bus number can name.
constexpr uint64_t kFunctionsScanned = 255ull * 32 * 8;

// Keeps the order in which the traces were logged, and takes the "Table full" traces too, so a
// count of four also proves that no controller was turned away.
std::vector<std::string> FindLines(const ScopedLogCapture& log) {
    std::vector<std::string> out;
    for (const std::string& l : log.Traces())
        if (l.find("Find J45xController") != std::string::npos || l.find("Table full") != std::string::npos)
            out.push_back(l);
    return out;
}

TEST_P(Discovery, NumbersByIdTableFirstThenLocation) {
    TestStation b = TestStation::Empty(true, GetParam());
    // Device IDs of entries 0 (0x4510) and 1 (0x4511) of the shipped table.
    b.AddController(5, 0, 0, 0x4511);
    // Added out of order on purpose: the expected numbering below cannot come from the order of
    // insertion.
    b.AddController(7, 1, 0, 0x4510);
    b.AddController(3, 0, 0, 0x4511);
    // 0x11 is 17 in decimal, the value the first trace line is expected to show as Gen[17].
    b.AddController(7, 0, 2, 0x4510).Config()[0x92] = 0x11;
    b.station.AddFunction(0, 0, 0, 0x8086, 0x1234);  // not a controller
    ScopedLogCapture log;
    ASSERT_EQ(b.ops.ScanPciBus(b.util, 0), 0);
    ASSERT_EQ(b.util.m_ucControllerCount, 4);
    // Both 0x4510 parts come before both 0x4511 parts although their bus number is higher. Within
    // one ID the order is bus, then device, then function, so 7/0/2 precedes 7/1/0.
    const uint8_t expect[4][3] = {{7, 0, 2}, {7, 1, 0}, {3, 0, 0}, {5, 0, 0}};
    for (int i = 0; i < 4; ++i) {
        const ControllerInfo& c = b.util.m_aController[i];
        EXPECT_EQ(c.ucIndex, i);
        EXPECT_EQ((std::vector<int>{c.ucBus, c.ucDevice, c.ucFunction}),
                  (std::vector<int>{expect[i][0], expect[i][1], expect[i][2]}));
        // The bus is shifted by 20 bits, the device by 15 and the function by 12. For 7/0/2 this
        // adds 0x700000 and 0x2000 to kEcam, for 7/1/0 it adds 0x700000 and 0x8000.
        EXPECT_EQ(c.dwCfgBase, kEcam + (uint32_t(c.ucBus) << 20) + (uint32_t(c.ucDevice) << 15) +
                                   (uint32_t(c.ucFunction) << 12));
    }
    std::vector<std::string> lines = FindLines(log);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0],
              "\r\nCInterctl::ScanPciBus:74:^ Find J45xController[0], Bus[07], Device[00], Function[02], Gen[17] \t");
    EXPECT_NE(lines[3].find("Find J45xController[3], Bus[05]"), std::string::npos);
}

// Offset 0 of every function is read once, not once per table entry.
TEST_P(Discovery, ReadsEachFunctionIdOnce) {
    TestStation b = TestStation::Empty(true, GetParam());
    b.AddController(2);
    b.station.ResetStats();
    ASSERT_EQ(b.ops.ScanPciBus(b.util, 0), 0);
    // The count is exact, so any further double word read of configuration space, even for the
    // controller that was found, would break it.
    EXPECT_EQ(b.station.Stats().cfgReadDword, kFunctionsScanned);
    EXPECT_EQ(kFunctionsScanned, 65280u);
}

TEST_P(Discovery, WithoutFlashIdentificationNamesAreZeroAndNoSpiCommandIsSent) {
    TestStation b = TestStation::Empty(true, GetParam());
    b.AddController(2);
    // Filled beforehand so that the zeros checked below must have been written by the scan and are
    // not just left from the start.
    std::memset(b.util.m_aController[0].szFlashVendor, 'x', kNameField);
    b.station.ResetStats();
    ASSERT_EQ(b.ops.ScanPciBus(b.util, 0), 0);
    const ControllerInfo& c = b.util.m_aController[0];
    EXPECT_TRUE(std::all_of(std::begin(c.szFlashVendor), std::end(c.szFlashVendor), [](char ch) { return ch == 0; }));
    EXPECT_TRUE(std::all_of(std::begin(c.szFlashPart), std::end(c.szFlashPart), [](char ch) { return ch == 0; }));
    EXPECT_EQ(b.station.Stats().cfgWriteByte + b.station.Stats().cfgWriteDword, 0u);
}

TEST_P(Discovery, SnapshotOfRegistersWithItsPauses) {
    TestStation b = TestStation::Empty(true, GetParam());
    sim::SimFunction& f = b.AddController(2);
    // The registers are little-endian: the word at 0x0A02 is the upper half of this double word,
    // hence 0xBEEF, while 0x0A10 below yields its lower half, 0x1234.
    f.SetRegister32(0x0A00, 0xBEEF0000);
    f.SetRegister32(0x0A10, 0x00001234);
    f.SetRegister32(0x0CA4, 0x44332211);
    f.SetRegister32(0x0DA4, 0x88776655);
    f.SetRegister32(0x0E5C, 0x00000020);
    f.Config()[0xFE] = 0x01;
    f.Config()[0xFF] = 0x02;
    ASSERT_EQ(b.ops.ScanPciBus(b.util, 0), 0);
    const ControllerInfo& c = b.util.m_aController[0];
    EXPECT_EQ(c.wReg0A02, 0xBEEF);
    EXPECT_EQ(c.wReg0A10, 0x1234);
    EXPECT_EQ(c.abReg0CA4[0], 0x11);
    EXPECT_EQ(c.abReg0CA4[3], 0x44);
    EXPECT_EQ(c.abReg0DA4[3], 0x88);
    EXPECT_EQ(c.wReg0E5C, 0x0020);
    // The byte at 0xFE is the low one, so 0x01 and 0x02 read as 0x0201.
    EXPECT_EQ(c.wReg00FE, 0x0201);
    EXPECT_EQ(c.ucLinkStatus, 0x12);
    // This is the sum of the pauses on the station's own clock for a scan with one controller;
    // changing the length of a pause changes it.
    EXPECT_EQ(b.clock.PausedMs(), 500u);
}

TEST_P(Discovery, ManualRegisterIsReadWhileTheOptionIsOn) {
    TestStation b = TestStation::Empty(true, GetParam());
    b.AddController(2).SetRegister32(0x0C40, 0x0000ABCD);
    b.util.m_wUserRegAddr = 0x0C40;
    ASSERT_EQ(b.ops.ScanPciBus(b.util, 0), 0);
    // The address alone must not cause a read: with the option off the field stays 0 although the
    // register holds 0xABCD.
    EXPECT_EQ(b.util.m_aController[0].wUserReg, 0);
    b.util.m_bUserRegEnable = 1;
    ASSERT_EQ(b.ops.ScanPciBus(b.util, 0), 0);
    EXPECT_EQ(b.util.m_aController[0].wUserReg, 0xABCD);
}

TEST_P(Discovery, RefreshThatFindsFewerLeavesTheNewCount) {
    TestStation b = TestStation::Empty(true, GetParam());
    b.AddController(2);
    b.AddController(3);
    ASSERT_EQ(b.ops.ScanPciBus(b.util, 0), 0);
    EXPECT_EQ(b.util.m_ucControllerCount, 2);
    // The second station scans into the first one's util, which still holds two controllers. The
    // count must be replaced, and slot 0 must change from bus 2 to bus 3.
    TestStation fewer = TestStation::Empty(true, GetParam());
    fewer.AddController(3);
    ASSERT_EQ(fewer.ops.ScanPciBus(b.util, 0), 0);
    EXPECT_EQ(b.util.m_ucControllerCount, 1);
    EXPECT_EQ(b.util.m_aController[0].ucBus, 3);
}

TEST_P(Discovery, NoControllerGivesMinusTwo) {
    TestStation b = TestStation::Empty(true, GetParam());
    b.station.AddFunction(0, 0, 0, 0x8086, 0x1234);
    // A stale count, to show that a scan that finds nothing resets it to 0 as well as returning
    // the error.
    b.util.m_ucControllerCount = 3;
    EXPECT_EQ(b.ops.ScanPciBus(b.util, 0), ERR_FW_VERSION_UNMATCH);
    EXPECT_EQ(b.util.m_ucControllerCount, 0);
}

TEST_P(Discovery, AFifthControllerIsNeverWrittenPastTheTable) {
    TestStation b = TestStation::Empty(true, GetParam());
    for (uint8_t bus = 1; bus <= 5; ++bus) b.AddController(bus);
    ScopedLogCapture log;
    // A full table is not an error: the scan still returns 0, keeps buses 1 to 4 and reports bus 5
    // only in the trace.
    ASSERT_EQ(b.ops.ScanPciBus(b.util, 0), 0);
    EXPECT_EQ(b.util.m_ucControllerCount, 4);
    EXPECT_EQ(b.util.m_aController[3].ucBus, 4);
    EXPECT_EQ(log.CountTraces("Table full, J45xController at Bus[05]"), 1u);
}

// The ACPI lookup, through each layout the BIOS area can have.
struct AcpiCase {
    const char* name;
    // Without a value the layout has no RSDP.
    std::optional<uint32_t> rsdp;
    int extraTablesBeforeMcfg;
    bool withMcfg;
    int32_t expectScan;
    // 0 stands for no base found, which can go with a scan result of 0.
    uint32_t expectBase;
    // The kernel offers the MCFG table wherever the RSDT lists it, and none
    // when it lists none.
    int32_t expectScanKernel;
    uint32_t expectBaseKernel;
};

TEST_P(Discovery, AcpiLayouts) {
    const AcpiCase cases[] = {
        {"standard", 0xF6A20, 1, true, 0, kEcam, 0, kEcam},
        {"rsdp at the area's last double word that fits", 0xFFFE0, 0, true, 0, kEcam, 0, kEcam},
        {"no rsdp", std::nullopt, 1, true, ERR_IO, 0, 0, kEcam},
        {"rsdp at offset 0 is not taken", 0xF0000, 1, true, ERR_IO, 0, 0, kEcam},
        {"rsdt without mcfg", 0xF6A20, 3, false, ERR_IO, 0, ERR_IO, 0},
        {"mcfg as entry 32", 0xF6A20, 31, true, 0, kEcam, 0, kEcam},
        {"mcfg as entry 33 is not examined", 0xF6A20, 32, true, ERR_IO, 0, 0, kEcam},
    };
    for (const AcpiCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestStation b = TestStation::Empty(false, GetParam());
        sim::AcpiLayout layout;
        layout.rsdpAddress = c.rsdp;
        layout.rsdtAddress = 0x7FFE0000;
        for (int i = 0; i < c.extraTablesBeforeMcfg; ++i)
            layout.tables.push_back({"SSDT", 0x7FFE1000u + 0x100u * i, 0});
        if (c.withMcfg) layout.tables.push_back({"MCFG", 0x7FFF0000, kEcam});
        b.UseAcpi(layout);
        b.AddController(2);
        b.station.ResetStats();
        const uint32_t base = Kernel() ? c.expectBaseKernel : c.expectBase;
        const int32_t scan = Kernel() ? c.expectScanKernel : c.expectScan;
        EXPECT_EQ(b.ops.ScanPciBus(b.util, 0), scan);
        EXPECT_EQ(b.ops.m_dwMcfgBase, base);
        // A controller without its base is not one a program may use.
        EXPECT_EQ(b.util.m_ucControllerCount, scan == 0 ? 1 : 0);
        EXPECT_EQ(b.ops.BaseFailure().empty(), scan == 0);
        EXPECT_EQ(b.util.m_aController[0].dwCfgBase, base == 0 ? 0u : base + (2u << 20));
        const bool bNoRsdp = !c.rsdp || *c.rsdp == 0xF0000;
        if (!Kernel() && bNoRsdp) {
            EXPECT_EQ(b.station.Stats().readMem, 16384u) << "only the BIOS area is read when there is no RSDP";
        }
    }
}

TEST_P(Discovery, WithoutABaseNoRegisterOfTheControllerIsTouched) {
    TestStation b = TestStation::Empty(false, GetParam());
    sim::AcpiLayout layout = sim::StandardAcpi(kEcam);
    layout.tables.pop_back();  // no MCFG
    b.UseAcpi(layout);
    b.AddController(2).SetRegister32(0x0A00, 0x12340000);
    b.station.SetJournal(true);
    ScopedLogCapture log;
    // Firmware without an MCFG table gives no base, whichever way it is read:
    // the scan fails and leaves no controller to use.
    ASSERT_EQ(b.ops.ScanPciBus(b.util, 0), ERR_IO);
    EXPECT_EQ(b.util.m_ucControllerCount, 0);
    for (const sim::Access& a : b.station.Journal())
        if (a.kind == sim::Access::ReadMem) {
            EXPECT_LT(a.address, kEcam);
        }
    EXPECT_EQ(b.util.m_aController[0].wReg0A02, 0);
    EXPECT_EQ(log.CountEvents("The memory-mapped configuration base could not be found: "), 1u);
}

TEST_P(Discovery, FailedBiosReadEndsTheLookupWithItsCode) {
    TestStation b = TestStation::Empty(true, GetParam());
    b.AddController(2);
    // The fault hits one read at 0xF8000 with code -42. The lookup must pass that code on
    // unchanged, and the scan further down must succeed because the fault is used up.
    b.station.AddReadMemFault({0xF8000, -42, 1});
    // The kernel's table is what is left when the BIOS area cannot be read.
    EXPECT_EQ(b.ops.ReadMcfgBase(), Kernel() ? 0 : -42);
    EXPECT_EQ(b.ops.m_dwMcfgBase, Kernel() ? kEcam : 0u);
    EXPECT_EQ(b.ops.ScanPciBus(b.util, 0), 0) << "the fault was for one read only";
}

TEST_P(Discovery, AStaleBaseOfAnEarlierScanIsNotKept) {
    TestStation b = TestStation::Empty(true, GetParam());
    b.AddController(2);
    ASSERT_EQ(b.ops.ScanPciBus(b.util, 0), 0);
    // Makes sure there is a base to lose, otherwise the final check for 0 would prove nothing.
    ASSERT_NE(b.util.m_aController[0].dwCfgBase, 0u);
    b.FailNextLookup();
    EXPECT_EQ(b.ops.ScanPciBus(b.util, 0), ERR_IO);
    // The failed lookup must clear the base of the controller it finds again, or later register
    // accesses would use an address from the earlier scan.
    EXPECT_EQ(b.util.m_aController[0].dwCfgBase, 0u);
}

// The trace says which way the base was found.
TEST_P(Discovery, TraceNamesThePathToTheBase) {
    TestStation b = TestStation::Empty(true, GetParam());
    b.AddController(2);
    ScopedLogCapture log;
    ASSERT_EQ(b.ops.ScanPciBus(b.util, 0), 0);
    EXPECT_EQ(log.CountTraces("MCFG through the RSDP in the BIOS area"), Kernel() ? 0u : 1u);
    EXPECT_EQ(log.CountTraces("MCFG from the kernel's table, m_dwMcfgBase[E0000000]"), Kernel() ? 1u : 0u);
}

}  // namespace
}  // namespace j45x::test
