// The Linux hardware backend on the kernel's tables, libpci, and a prepared
// sysfs tree in a scratch folder (its write paths tested on files, without
// privileges); the privileges sentence. The real bus: test_pcihw_real_bus.cpp.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

extern "C" {
#include <pci/pci.h>
}

#include "FakeKernel.h"
#include "PciHwFiles.h"
#include "TempDir.h"
#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "hw/Utility.h"
#include "ops/Interctl.h"
#include "pcihw/Firmware.h"
#include "pcihw/Libpci.h"
#include "pcihw/PciHardware.h"
#include "platform/Privileges.h"
#include "spi/SpiCtl.h"

namespace fs = std::filesystem;

namespace j45x::test {
namespace {

// ---------------------------------------------------------------- the kernel's tables, parsed

TEST(PciHwFirmware, McfgAllocationStructures) {
    std::vector<uint8_t> t(76, 0);
    std::memcpy(t.data(), "MCFG", 4);
    t[4] = 76;
    const uint8_t first[16] = {0, 0, 0xC0, 0xEE, 0, 0, 0, 0, 0, 0, 0, 0x00, 0, 0, 0, 0};
    const uint8_t second[16] = {0, 0, 0, 0xF0, 1, 0, 0, 0, 1, 0, 0x10, 0x3F, 0, 0, 0, 0};
    std::memcpy(&t[44], first, 16);
    std::memcpy(&t[60], second, 16);
    std::vector<pcihw::EcamRange> r = pcihw::ParseMcfg(t);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].qwBase, 0xEEC00000u);
    EXPECT_EQ(r[0].ucEndBus, 0);
    EXPECT_EQ(r[1].qwBase, 0x1F0000000ull);
    EXPECT_EQ(r[1].wSegment, 1);
    EXPECT_EQ(r[1].ucStartBus, 0x10);
    EXPECT_EQ(r[1].ucEndBus, 0x3F);
    t[4] = 60;  // the length field bounds the structures read
    EXPECT_EQ(pcihw::ParseMcfg(t).size(), 1u);
    t[0] = 'X';
    EXPECT_TRUE(pcihw::ParseMcfg(t).empty());
}

TEST(PciHwFirmware, OnlyFirmwareMemoryIsOffered) {
    const std::string iomem =
        "00000000-00000fff : Reserved\n"
        "00001000-0009fbff : System RAM\n"
        "00100000-bfffffff : System RAM\n"
        "  01000000-02321267 : Kernel code\n"
        "c0000000-c000ffff : ACPI Tables\n"
        "c0010000-c001ffff : Reserved\n"
        "c0020000-c002ffff : Reserved\n"
        "  c0020000-c0020fff : 0000:00:1f.0\n"
        "eec00000-febfffff : PCI Bus 0000:00\n";
    std::vector<pcihw::PhysRange> r = pcihw::FirmwareRanges(iomem);
    const std::pair<uint64_t, bool> cases[] = {
        {0xF6A20, true},      // BIOS area
        {0x50000000, true},   // RAM, where an RSDT may sit
        {0xC0000100, true},   // ACPI tables
        {0xC0010100, true},   // reserved, no device in it
        {0xC0020100, false},  // reserved with a device's registers in it
        {0xEEC00000, false},  // a bus window
    };
    for (auto [address, offered] : cases) EXPECT_EQ(pcihw::Contains(r, address, 4), offered) << std::hex << address;
    EXPECT_FALSE(pcihw::Contains(r, 0xBFFFFFFE, 4)) << "an access must lie inside one range";
}

// ---------------------------------------------------------------- libpci kept in hand

// libpci's own error handler would end the process; ours returns the call
// with libpci's message.
TEST(PciHwLibpci, AnErrorInsideLibpciFailsTheCallInsteadOfEndingTheProcess) {
    TempDir dir;
    pcihw::Libpci lib;
    EXPECT_FALSE(lib.Open(dir.Path() + "/no-such-sysfs", false));
    EXPECT_NE(lib.Error().find("libpci: "), std::string::npos) << lib.Error();
    if (!fs::is_directory(kDevices)) GTEST_SKIP() << "no PCI sysfs on this machine";
    ASSERT_TRUE(lib.Open("/sys", false)) << lib.Error();
    pci_dev* dev = lib.Handle()->devices;
    ASSERT_NE(dev, nullptr);
    EXPECT_FALSE(lib.Call([dev] { pci_read_long(dev, 1); })) << "an unaligned read is an error to libpci";
    EXPECT_NE(lib.Error().find("nalign"), std::string::npos) << lib.Error();
    EXPECT_TRUE(lib.Broken());
}

// ---------------------------------------------------------------- a prepared sysfs tree

TEST(PciHwFake, WithoutPciSysfsTheDriverDoesNotLoad) {
    FakeSysfs sys;
    ScopedLogCapture log;
    pcihw::PciHardware hw(sys.Options({}));
    EXPECT_EQ(hw.LoadZelIODriver(), 0u);
    EXPECT_NE(hw.LoadError().find("offers no PCI bus"), std::string::npos) << hw.LoadError();
    EXPECT_EQ(log.CountEvents("offers no PCI bus"), 1u);
}

// Configuration writes and memory-mapped writes through the
// config file land in the claimed function's file, each of exactly its width;
// the unclaimed function's file never changes.
TEST(PciHwFake, WritesReachOnlyTheClaimedFunctionWithExactlyTheirWidth) {
    FakeSysfs sys;
    sys.AddFunction(2, 0, 0, 0x1F45, 0x4510);
    sys.AddFunction(3, 0, 0, 0x8086, 0x1234);
    sys.AddMcfg();
    const std::vector<uint8_t> foreign = FileOf(sys.Config(3, 0, 0));
    std::vector<uint8_t> expect = FileOf(sys.Config(2, 0, 0));
    pcihw::PciHardware hw(sys.Options({{0x1F45, 0x4510}}));
    VirtualClock clock;
    CSPICtl spi(hw, clock);
    CInterctl ops(hw, clock, spi);
    CUtility util(sys.Root());
    ASSERT_NE(hw.LoadZelIODriver(), 0u) << hw.LoadError();
    ASSERT_EQ(ops.ScanPciBus(util, 0), 0);
    ASSERT_EQ(util.m_ucControllerCount, 1);
    const ControllerInfo& c = util.m_aController[0];
    EXPECT_EQ(c.dwCfgBase, FakeSysfs::kBase + (2u << 20));
    EXPECT_EQ(c.wReg0A02, uint16_t(expect[0xA02] | expect[0xA03] << 8));

    EXPECT_EQ(hw.PCI_Write_DWORD(2, 0, 0, 0x40, 0xA1B2C3D4), 0u);
    const uint8_t one = 0x5A;
    ASSERT_EQ(ops.WriteRegister(c, 0x0A02, &one, 1), 0);
    const uint8_t four[4] = {1, 2, 3, 4};
    ASSERT_EQ(ops.WriteRegister(c, 0x0CA4, four, 4), 0);
    expect[0x40] = 0xD4, expect[0x41] = 0xC3, expect[0x42] = 0xB2, expect[0x43] = 0xA1;
    expect[0xA02] = 0x5A;
    std::memcpy(&expect[0xCA4], four, 4);
    EXPECT_EQ(FileOf(sys.Config(2, 0, 0)), expect);
    uint8_t back[4] = {};
    ASSERT_EQ(ops.ReadRegister(c, 0x0CA4, back, 4), 0);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(four, four + 4));

    ScopedLogCapture log;
    EXPECT_EQ(hw.PCI_Write_Byte(3, 0, 0, 0x40, 0), 0xFFFFFFFFu);
    ControllerInfo other = c;
    other.ucBus = 3;
    other.dwCfgBase = FakeSysfs::kBase + (3u << 20);
    EXPECT_EQ(ops.WriteRegister(other, 0x0A02, &one, 1), ERR_IO);
    EXPECT_EQ(hw.PCI_Write_Byte(9, 0, 0, 0x40, 0), 0xFFFFFFFFu) << "an absent function";
    EXPECT_EQ(hw.PCI_Read_DWORD(9, 0, 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(hw.Refusals(), 3u);
    EXPECT_EQ(log.CountEvents("Refused: "), 3u);
    EXPECT_EQ(FileOf(sys.Config(3, 0, 0)), foreign);
}

TEST(PciHwFake, ReadOnlyOpensNothingForWriting) {
    FakeSysfs sys;
    sys.AddFunction(2, 0, 0, 0x1F45, 0x4510);
    sys.AddMcfg();
    const std::vector<uint8_t> before = FileOf(sys.Config(2, 0, 0));
    pcihw::PciHardware hw(sys.Options({{0x1F45, 0x4510}}, true));
    ASSERT_NE(hw.LoadZelIODriver(), 0u) << hw.LoadError();
    EXPECT_EQ(hw.PCI_Read_DWORD(2, 0, 0, 0x100 - 4), Le32At(before, 0xFC));
    MappedAddr w = hw.MapZelIO(FakeSysfs::kBase + (2u << 20), 4096);
    ASSERT_NE(w, 0u);
    uint32_t v = 0;
    ASSERT_EQ(hw.ReadMEM(w + 0x100, 4, &v), 0);
    EXPECT_EQ(v, Le32At(before, 0x100));
    EXPECT_EQ(hw.WriteMEM(w + 0x100, 4, &v), ERR_IO);
    EXPECT_EQ(hw.PCI_Write_Byte(2, 0, 0, 0x40, 1), 0xFFFFFFFFu);
    EXPECT_EQ(hw.Refusals(), 2u);
    EXPECT_EQ(FileOf(sys.Config(2, 0, 0)), before);
}

// A memory image for the /dev/mem path: bytes at physical addresses of a
// sparse file that ends at the given address.
void WriteMemoryAt(const std::string& path, uint32_t physical, const std::vector<uint8_t>& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!f) f.open(path, std::ios::out | std::ios::binary);
    f.seekp(physical);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> AcpiTable(const char* signature, size_t length) {
    std::vector<uint8_t> t(length, 0);
    std::memcpy(t.data(), signature, 4);
    StoreLe32(&t[4], static_cast<uint32_t>(length));
    return t;
}

// The firmware tables where a virtual PC's firmware keeps them: the RSDP in
// the BIOS area, the RSDT across a page boundary in the reserved range just
// above the last usable RAM, the MCFG table after it. The kernel's read() of
// /dev/mem serves no address above the end of RAM, so the backend maps the
// pages; a memory image in a file shows every byte arrives, across pages and
// at every width, and that a page beyond the image is refused, not a fault.
TEST(PciHwFake, FirmwareTablesAboveTheEndOfRamAreReadThroughDevMem) {
    constexpr uint32_t kRsdp = 0xF59D0, kRsdt = 0x1FFE2FE0, kMcfg = 0x1FFE3100, kWalkBase = 0xD0000000;
    FakeSysfs sys;
    sys.AddFunction(2, 0, 0, 0x1F45, 0x4510);  // no kernel table: the walk is the way to the base
    const std::string mem = sys.Root() + "/mem", iomem = sys.Root() + "/iomem";
    std::vector<uint8_t> rsdp(20, 0);
    std::memcpy(rsdp.data(), "RSD PTR ", 8);
    StoreLe32(&rsdp[16], kRsdt);
    std::vector<uint8_t> rsdt = AcpiTable("RSDT", 36 + 4);
    for (size_t i = 8; i < 36; ++i) rsdt[i] = static_cast<uint8_t>(0xA0 + i);  // the header's names, a pattern
    StoreLe32(&rsdt[36], kMcfg);
    std::vector<uint8_t> mcfg = AcpiTable("MCFG", 60);
    StoreLe32(&mcfg[44], kWalkBase);
    WriteMemoryAt(mem, kRsdp, rsdp);
    WriteMemoryAt(mem, kRsdt, rsdt);
    WriteMemoryAt(mem, kMcfg, mcfg);
    fs::resize_file(mem, 0x20000000);
    std::ofstream(iomem) << "00000000-0009fbff : System RAM\n"
                            "000f0000-000fffff : Reserved\n"
                            "  000f0000-000fffff : System ROM\n"
                            "00100000-1ffdffff : System RAM\n"
                            "1ffe0000-1fffffff : Reserved\n"
                            "30000000-3000ffff : ACPI Tables\n";
    pcihw::HardwareOptions options = sys.Options({{0x1F45, 0x4510}}, true);
    options.strDevMem = mem;
    options.strIomem = iomem;
    pcihw::PciHardware hw(options);
    VirtualClock clock;
    CSPICtl spi(hw, clock);
    CInterctl ops(hw, clock, spi);
    ASSERT_NE(hw.LoadZelIODriver(), 0u) << hw.LoadError();
    ScopedLogCapture log;
    ASSERT_EQ(ops.ReadMcfgBase(), 0);
    EXPECT_EQ(ops.m_dwMcfgBase, kWalkBase);
    EXPECT_EQ(log.CountTraces("MCFG through the RSDP in the BIOS area"), 1u);

    // Four bytes across the page boundary, in one access and in single bytes.
    const uint32_t across = kRsdt + 30;  // RSDT bytes 30-33, two on each page
    MappedAddr m = hw.MapZelIO(across, 4096);
    ASSERT_NE(m, 0u);
    uint32_t value = 0;
    ASSERT_EQ(hw.ReadMEM(m, 4, &value), 0);
    EXPECT_EQ(value, LoadLe32(&rsdt[30]));
    for (uint32_t i = 0; i < 4; ++i) {
        ASSERT_EQ(hw.ReadMEM(m + i, 1, &value), 0);
        EXPECT_EQ(value, rsdt[30 + i]);
    }
    hw.UnmapZelIO(m, 4096);

    MappedAddr beyond = hw.MapZelIO(0x30000000, 4096);
    ASSERT_NE(beyond, 0u) << "a firmware range of /proc/iomem";
    EXPECT_EQ(hw.ReadMEM(beyond, 4, &value), ERR_IO);
    hw.UnmapZelIO(beyond, 4096);
}

// Memory outside the ECAM range is not reachable without /dev/mem; the
// kernel's table is offered instead, and the range it gives bounds the path.
TEST(PciHwFake, WithoutDevMemOnlyTheKernelsTableIsOffered) {
    FakeSysfs sys;
    sys.AddFunction(2, 0, 0, 0x1F45, 0x4510);
    sys.AddMcfg(1);  // buses 0 and 1 only
    pcihw::PciHardware hw(sys.Options({{0x1F45, 0x4510}}));
    ASSERT_NE(hw.LoadZelIODriver(), 0u);
    EXPECT_EQ(hw.MapZelIO(0xF0000, 4096), 0u);
    EXPECT_EQ(hw.MapZelIO(FakeSysfs::kBase + (2u << 20), 4096), 0u) << "bus 2 lies beyond the table's range";
    std::vector<uint8_t> table;
    ASSERT_TRUE(hw.ReadOsMcfgTable(table));
    EXPECT_EQ(table, FileOf(sys.Root() + "/firmware/acpi/tables/MCFG"));
    EXPECT_NE(hw.Methods().find("the kernel's MCFG table"), std::string::npos) << hw.Methods();
}

// The scan's ID reads come from the listing: with the kernel's files gone
// after the load they still answer, present function or absent.
TEST(PciHwFake, IdReadsTouchNoFile) {
    FakeSysfs sys;
    sys.AddMcfg();
    sys.AddFunction(2, 0, 0, 0x1F45, 0x4510);
    sys.AddFunction(0, 0x1F, 3, 0x8086, 0x1234);
    pcihw::PciHardware hw(sys.Options({}));
    ASSERT_NE(hw.LoadZelIODriver(), 0u) << hw.LoadError();
    fs::remove_all(sys.Root() + "/bus");
    EXPECT_EQ(hw.PCI_Read_DWORD(2, 0, 0, 0), 0x45101F45u);
    EXPECT_EQ(hw.PCI_Read_DWORD(0, 0x1F, 3, 0), 0x12348086u);
    EXPECT_EQ(hw.PCI_Read_BYTE(0, 0x1F, 3, 3), 0x12u);
    EXPECT_EQ(hw.PCI_Read_DWORD(2, 1, 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(hw.Refusals(), 0u);
}

// A function of another PCI segment is listed but never taken for the
// function at the same bus, device and function of segment 0.
TEST(PciHwFake, AnotherSegmentIsListedButNotReachable) {
    FakeSysfs sys;
    sys.AddMcfg();
    sys.AddFunction(2, 0, 0, 0x1F45, 0x4510, 1);
    pcihw::PciHardware hw(sys.Options({{0x1F45, 0x4510}}));
    ScopedLogCapture log;
    ASSERT_NE(hw.LoadZelIODriver(), 0u) << hw.LoadError();
    std::vector<pcihw::PciFunction> all = hw.Functions();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].dwDomain, 1u);
    EXPECT_TRUE(all[0].bClaimed);
    EXPECT_EQ(hw.PCI_Read_DWORD(2, 0, 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(log.CountTraces("0001:02:00.0 is in another PCI segment and cannot be reached"), 1u);
}

// The bus is listed at load and again when discovery starts over, except
// for the first scan right after the load.
TEST(PciHwFake, ACardAddedAfterLoadIsSeenOnRefresh) {
    FakeSysfs sys;
    sys.AddMcfg();
    sys.AddFunction(0, 0, 0, 0x8086, 0x1234);
    pcihw::PciHardware hw(sys.Options({{0x1F45, 0x4510}}));
    ASSERT_NE(hw.LoadZelIODriver(), 0u);
    sys.AddFunction(2, 0, 0, 0x1F45, 0x4510);
    hw.RescanBus();  // the first scan: the load's list is fresh
    EXPECT_EQ(hw.PCI_Read_DWORD(2, 0, 0, 0), 0xFFFFFFFFu);
    hw.RescanBus();  // a Refresh
    EXPECT_EQ(hw.PCI_Read_DWORD(2, 0, 0, 0), 0x45101F45u);
    EXPECT_EQ(hw.Functions().size(), 2u);
}

// Configuration space ends at 0x100 for the ten operations: an access that
// would run past it is refused whole, never cut short or carried into the
// bytes beyond.
TEST(PciHwFake, ConfigurationAccessesAcrossTheEndOfConfigurationSpaceAreRefused) {
    FakeSysfs sys;
    sys.AddFunction(2, 0, 0, 0x1F45, 0x4510);
    sys.AddMcfg();
    const std::vector<uint8_t> before = FileOf(sys.Config(2, 0, 0));
    pcihw::PciHardware hw(sys.Options({{0x1F45, 0x4510}}));
    ASSERT_NE(hw.LoadZelIODriver(), 0u) << hw.LoadError();
    EXPECT_EQ(hw.PCI_Read_DWORD(2, 0, 0, 0xFC), Le32At(before, 0xFC)) << "the last double word";
    EXPECT_EQ(hw.PCI_Read_BYTE(2, 0, 0, 0xFF), before[0xFF]);
    for (uint32_t offset : {0xFDu, 0xFEu, 0xFFu, 0x100u}) {
        EXPECT_EQ(hw.PCI_Read_DWORD(2, 0, 0, offset), 0xFFFFFFFFu) << std::hex << offset;
        EXPECT_EQ(hw.PCI_Write_DWORD(2, 0, 0, offset, 0), 0xFFFFFFFFu) << std::hex << offset;
    }
    EXPECT_EQ(hw.PCI_Write_Byte(2, 0, 0, 0x100, 0), 0xFFFFFFFFu);
    EXPECT_EQ(FileOf(sys.Config(2, 0, 0)), before);
}

// A window reaches exactly its length: a double word at its last byte would
// read or write three bytes past it, and one that would cross the end of a
// function's 4096 bytes is refused before any byte is written.
TEST(PciHwFake, MemoryAccessesStayInsideTheirWindowAndTheirFunction) {
    FakeSysfs sys;
    sys.AddFunction(2, 0, 0, 0x1F45, 0x4510);
    sys.AddMcfg();
    const std::vector<uint8_t> before = FileOf(sys.Config(2, 0, 0));
    pcihw::PciHardware hw(sys.Options({{0x1F45, 0x4510}}));
    ASSERT_NE(hw.LoadZelIODriver(), 0u) << hw.LoadError();
    const uint32_t function = FakeSysfs::kBase + (2u << 20);
    MappedAddr small = hw.MapZelIO(function + 0x100, 16);
    ASSERT_NE(small, 0u);
    uint32_t v = 0;
    ASSERT_EQ(hw.ReadMEM(small + 12, 4, &v), 0);
    EXPECT_EQ(v, Le32At(before, 0x10C));
    ASSERT_EQ(hw.ReadMEM(small + 15, 1, &v), 0);
    EXPECT_EQ(v, before[0x10F]);
    EXPECT_EQ(hw.ReadMEM(small + 15, 4, &v), ERR_IO);
    EXPECT_EQ(hw.ReadMEM(small + 16, 1, &v), ERR_IO);
    EXPECT_EQ(hw.WriteMEM(small + 13, 4, &v), ERR_IO);
    MappedAddr wide = hw.MapZelIO(function, 8192);  // this function and the next one's
    ASSERT_NE(wide, 0u);
    v = 0;
    for (uint32_t at : {0xFFDu, 0xFFEu, 0xFFFu}) {
        EXPECT_EQ(hw.ReadMEM(wide + at, 4, &v), ERR_IO) << std::hex << at;
        EXPECT_EQ(hw.WriteMEM(wide + at, 4, &v), ERR_IO) << std::hex << at;
    }
    EXPECT_EQ(FileOf(sys.Config(2, 0, 0)), before);
}

// Outside the ECAM range only firmware memory is read, and all of every
// access must lie in it: a long window opened at a firmware table does not
// reach the device memory beyond the table's range.
TEST(PciHwFake, PhysicalReadsStayInsideFirmwareMemory) {
    FakeSysfs sys;
    sys.AddFunction(2, 0, 0, 0x1F45, 0x4510);
    // Physical memory as a sparse file: the BIOS area below 1 MB, then a
    // device's registers that /proc/iomem shows as claimed.
    const std::string mem = sys.Root() + "/mem";
    {
        std::ofstream out(mem, std::ios::binary);
        out.seekp(0xFFFFC);
        out.write("\x11\x22\x33\x44\xDE\xAD\xBE\xEF", 8);
    }
    std::ofstream(sys.Root() + "/iomem") << "00100000-00100fff : Reserved\n  00100000-00100fff : 0000:02:00.0\n";
    pcihw::HardwareOptions options = sys.Options({{0x1F45, 0x4510}});
    options.strDevMem = mem;
    options.strIomem = sys.Root() + "/iomem";
    pcihw::PciHardware hw(options);
    ASSERT_NE(hw.LoadZelIODriver(), 0u) << hw.LoadError();
    MappedAddr w = hw.MapZelIO(0xFFF00, 0x1000);
    ASSERT_NE(w, 0u);
    uint32_t v = 0;
    ASSERT_EQ(hw.ReadMEM(w + 0xFC, 4, &v), 0);
    EXPECT_EQ(v, 0x44332211u);
    v = 0;
    EXPECT_EQ(hw.ReadMEM(w + 0x100, 4, &v), ERR_IO);
    EXPECT_EQ(hw.ReadMEM(w + 0xFE, 4, &v), ERR_IO) << "half of it beyond the BIOS area";
    EXPECT_EQ(v, 0u);
}

// The sentence for the operator, from the process's effective capabilities
// and user: both privileges are needed, and the sentence names each missing one.
TEST(Privileges, WhatIsMissingFromCapabilitiesAndUser) {
    constexpr uint64_t kDacOverride = 1ull << 1, kSysAdmin = 1ull << 21, kAll = ~0ull;
    const std::string files = "the files of PCI configuration space and the ACPI tables belong to root";
    const std::string admin = "the kernel serves PCI configuration space beyond its first 64 bytes, and any write, "
                              "only with the capability CAP_SYS_ADMIN";
    auto sentence = [](const std::string& what) {
        return "Root privileges are missing: " + what + ". Run the program as root (for example with sudo).";
    };
    const struct {
        const char* name;
        uint64_t caps;
        uid_t uid;
        std::string missing;
    } cases[] = {
        {"root", kAll, 0, ""},
        {"root without CAP_SYS_ADMIN (a container)", kAll & ~kSysAdmin, 0, sentence(admin)},
        {"root with no capability", 0, 0, sentence(admin)},
        {"a user with both capabilities", kDacOverride | kSysAdmin, kNobody, ""},
        {"a user with CAP_SYS_ADMIN alone", kSysAdmin, kNobody, sentence(files)},
        {"a user with CAP_DAC_OVERRIDE alone", kDacOverride, kNobody, sentence(admin)},
        {"a user", 0, kNobody, sentence(files + ", and " + admin)},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::MissingHardwarePrivileges(c.caps, c.uid), c.missing) << c.name;
}

}  // namespace
}  // namespace j45x::test
