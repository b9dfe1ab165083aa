// The Linux hardware backend, on this machine's own PCI bus.
//
// Nothing here writes to a device: every test that reaches the real bus runs
// in read-only mode or with a table that claims nothing, and the ones that try
// writes compare the function's whole configuration file before and after.
// The tests skip, saying why, where there is no PCI sysfs or no root.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

extern "C" {
#include <pci/pci.h>
}

#include "CtlRunner.h"
#include "FakeKernel.h"
#include "TempDir.h"
#include "backend/Backend.h"
#include "base/ByteOrder.h"
#include "ops/Interctl.h"
#include "hw/Utility.h"
#include "pcihw/Firmware.h"
#include "pcihw/Libpci.h"
#include "pcihw/PciHardware.h"
#include "platform/Files.h"
#include "platform/Privileges.h"
#include "platform/StationLock.h"
#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "spi/SpiCtl.h"

namespace fs = std::filesystem;

namespace j45x::test {
namespace {

constexpr const char* kDevices = "/sys/bus/pci/devices";
constexpr const char* kKernelMcfg = "/sys/firmware/acpi/tables/MCFG";
constexpr uid_t kNobody = 65534;

// ---------------------------------------------------------------- what sysfs shows

struct SysfsFunction {
    std::string name;  // DDDD:BB:DD.F
    uint32_t domain, bus, device, function;
    uint16_t vendorId, deviceId;
    std::string config;  // the path of its configuration file
};

uint16_t ReadHexFile(const fs::path& path) {
    std::ifstream in(path);
    std::string text;
    in >> text;
    return static_cast<uint16_t>(std::stoul(text, nullptr, 16));
}

std::vector<SysfsFunction> SysfsFunctions() {
    std::vector<SysfsFunction> out;
    for (const auto& entry : fs::directory_iterator(kDevices)) {
        SysfsFunction f;
        f.name = entry.path().filename().string();
        if (std::sscanf(f.name.c_str(), "%x:%x:%x.%x", &f.domain, &f.bus, &f.device, &f.function) != 4) continue;
        f.vendorId = ReadHexFile(entry.path() / "vendor");
        f.deviceId = ReadHexFile(entry.path() / "device");
        f.config = (entry.path() / "config").string();
        out.push_back(f);
    }
    std::sort(out.begin(), out.end(), [](const SysfsFunction& a, const SysfsFunction& b) { return a.name < b.name; });
    return out;
}

std::vector<uint8_t> FileOf(const std::string& path) {
    std::vector<uint8_t> bytes;
    platform::ReadWholeFile(path, 1 << 20, bytes);
    return bytes;
}

uint32_t Le32At(const std::vector<uint8_t>& b, size_t at) { return LoadLe32(&b[at]); }

// Why this machine cannot take the real-bus tests, or empty.
std::string WhyNoRealBus() {
    if (!fs::is_directory(kDevices)) return "no PCI sysfs on this machine";
    if (::geteuid() != 0) return "not running as root";
    if (std::string missing = platform::MissingHardwarePrivileges(); !missing.empty()) return missing;
    return {};
}

#define SKIP_WITHOUT_REAL_BUS()                                   \
    do {                                                          \
        if (std::string why = WhyNoRealBus(); !why.empty()) GTEST_SKIP() << why; \
    } while (0)

// A function present here in segment 0 and inside the kernel's ECAM range,
// the only one with its IDs (so a table of its IDs claims it alone), one with
// the full 4096 configuration bytes where there is one.
std::optional<SysfsFunction> PickFunction() {
    std::vector<pcihw::EcamRange> ecam = pcihw::ParseMcfg(FileOf(kKernelMcfg));
    const std::vector<SysfsFunction> all = SysfsFunctions();
    std::optional<SysfsFunction> best;
    for (const SysfsFunction& f : all) {
        auto sameIds = [&](const SysfsFunction& g) { return g.vendorId == f.vendorId && g.deviceId == f.deviceId; };
        if (std::count_if(all.begin(), all.end(), sameIds) != 1) continue;
        bool inRange = f.domain == 0 && std::any_of(ecam.begin(), ecam.end(), [&](const pcihw::EcamRange& r) {
                           return r.wSegment == 0 && f.bus >= r.ucStartBus && f.bus <= r.ucEndBus;
                       });
        if (!inRange) continue;
        if (!best || (FileOf(best->config).size() < 4096 && FileOf(f.config).size() == 4096)) best = f;
    }
    return best;
}

// A tool configuration whose ID table holds the one function.
std::string ToolConfigFor(const TempDir& dir, const SysfsFunction& f) {
    char text[160];
    std::snprintf(text, sizeof text,
                  R"({"supported_controllers": [{"vendor_id": "0x%04X", "device_id": "0x%04X"}]})", f.vendorId,
                  f.deviceId);
    std::ofstream(dir.File("ZELJ45XMPTool.json")) << text;
    return dir.File("ZELJ45XMPTool.json");
}

// The backend with its operations objects, on a virtual clock so that the
// snapshot's pauses cost nothing.
struct RealBench {
    VirtualClock clock;
    pcihw::PciHardware hw;
    CSPICtl spi{hw, clock};
    CInterctl ops{hw, clock, spi};
    CUtility util{fs::temp_directory_path().string()};

    RealBench(std::vector<SupportedId> ids, bool bReadOnly) : hw(Options(ids, bReadOnly)) {
        ops.SetSupportedIds(std::move(ids));
    }
    static pcihw::HardwareOptions Options(std::vector<SupportedId> ids, bool bReadOnly) {
        pcihw::HardwareOptions o;
        o.supportedIds = std::move(ids);
        o.bReadOnly = bReadOnly;
        return o;
    }
};

std::vector<SupportedId> IdsOf(const SysfsFunction& f) { return {{f.vendorId, f.deviceId}}; }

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

// ---------------------------------------------------------------- the real bus

// j45xctl takes the machine's hardware lock; the tests that run it in
// parallel wait for each other (--wait).

TEST(RealBus, ListWithTheShippedTableFindsNoController) {
    SKIP_WITHOUT_REAL_BUS();
    for (const SysfsFunction& f : SysfsFunctions())
        for (const SupportedId& id : ShippedSupportedIds())
            if (id.dwVendorId == f.vendorId && id.dwDeviceId == f.deviceId)
                GTEST_SKIP() << "this machine has a function with a shipped controller ID (" << f.name << ")";
    // Read-only even so: no test writes to a device it did not create.
    CtlResult r = RunCtl("--wait --read-only list");
    EXPECT_EQ(r.status, 252) << r.err;
    EXPECT_NE(r.err.find("J45X SATA/PATA Controller is not ready"), std::string::npos) << r.err;
}

TEST(RealBus, AllFunctionsAreListedWithTheirIds) {
    SKIP_WITHOUT_REAL_BUS();
    std::optional<SysfsFunction> pick = PickFunction();
    TempDir dir;
    std::string config = pick ? ToolConfigFor(dir, *pick) : "";
    const std::string configOption = config.empty() ? "" : "--config " + config + " ";
    CtlResult r = RunCtl("--wait --read-only " + configOption + "list --all-functions");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expect;
    for (const SysfsFunction& f : SysfsFunctions()) {
        if (f.domain != 0) continue;
        char line[96];
        bool claimed = pick && f.vendorId == pick->vendorId && f.deviceId == pick->deviceId;
        std::snprintf(line, sizeof line, "%02X:%02X.%u  %04X:%04X  %s\n", f.bus, f.device, f.function, f.vendorId,
                      f.deviceId, claimed ? "in the ID table" : "-");
        expect += line;
    }
    EXPECT_EQ(r.out, expect);
}

TEST(RealBus, ReadOnlyListShowsTheClaimedFunctionWhereSysfsHasIt) {
    SKIP_WITHOUT_REAL_BUS();
    std::optional<SysfsFunction> f = PickFunction();
    if (!f) GTEST_SKIP() << "no PCI function with IDs of its own inside the kernel's ECAM range";
    TempDir dir;
    CtlResult r =
        RunCtl("--wait --read-only --config " + ToolConfigFor(dir, *f) + " list", "J45X_TRACE=" + dir.File("t"));
    ASSERT_EQ(r.status, 0) << r.err;
    char location[32];
    std::snprintf(location, sizeof location, "0  %02X:%02X.%u  ", f->bus, f->device, f->function);
    EXPECT_EQ(r.out.rfind(location, 0), 0u) << r.out;
    std::string trace = ReadFileBytes(dir.File("t"));
    EXPECT_NE(trace.find("Access backend: Linux PCI hardware: the bus listed through libpci"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("read-only"), std::string::npos);
}

// Every byte the function's configuration file holds, read through the
// memory-mapped path (MapZelIO/ReadMEM) and through the register space.
TEST(RealBus, MemoryMappedReadsEqualTheConfigFile) {
    SKIP_WITHOUT_REAL_BUS();
    std::optional<SysfsFunction> f = PickFunction();
    if (!f) GTEST_SKIP() << "no PCI function with IDs of its own inside the kernel's ECAM range";
    RealBench b(IdsOf(*f), true);
    ASSERT_NE(b.hw.LoadZelIODriver(), 0u) << b.hw.LoadError();
    ASSERT_EQ(b.ops.ScanPciBus(b.util, 0), 0);
    ASSERT_EQ(b.util.m_ucControllerCount, 1);
    const ControllerInfo& c = b.util.m_aController[0];
    EXPECT_EQ((std::vector<uint32_t>{c.ucBus, c.ucDevice, c.ucFunction}),
              (std::vector<uint32_t>{f->bus, f->device, f->function}));
    ASSERT_NE(c.dwCfgBase, 0u);
    const std::vector<uint8_t> before = FileOf(f->config);
    std::vector<uint8_t> mapped(before.size());
    ASSERT_EQ(b.ops.ReadPhysBlock(c.dwCfgBase, mapped.data(), static_cast<uint32_t>(mapped.size())), 0);
    EXPECT_EQ(mapped, before);
    // A register above the configuration space, where the function has one.
    const uint16_t reg = before.size() == 4096 ? 0x100 : 0x08;
    uint8_t bytes[4] = {};
    ASSERT_EQ(b.ops.ReadRegister(c, reg, bytes, 4), 0);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), std::vector<uint8_t>(&before[reg], &before[reg] + 4));
    EXPECT_EQ(b.hw.Refusals(), 0u);

    TempDir dir;
    char args[64];
    std::snprintf(args, sizeof args, " reg 0x%X -n 4", reg);
    CtlResult r = RunCtl("--wait --read-only --config " + ToolConfigFor(dir, *f) + args);
    ASSERT_EQ(r.status, 0) << r.err;
    char expect[32];
    std::snprintf(expect, sizeof expect, "%04X: %08X\n", reg, Le32At(before, reg));
    EXPECT_EQ(r.out, expect);
}

TEST(RealBus, ReadOnlyRefusesEveryWriteAndNoByteChanges) {
    SKIP_WITHOUT_REAL_BUS();
    std::optional<SysfsFunction> f = PickFunction();
    if (!f) GTEST_SKIP() << "no PCI function with IDs of its own inside the kernel's ECAM range";
    const std::vector<uint8_t> before = FileOf(f->config);
    TempDir dir;
    const std::string config = "--wait --read-only --config " + ToolConfigFor(dir, *f) + " ";
    const std::string image = SourcePath("examples/example-fw.rom");
    const std::vector<std::string> writers = {"update " + image, "check " + image, "set-mode -p 0", "loopback",
                                              "read-flash -o " + dir.File("f.bin")};
    for (const std::string& cmd : writers) {
        CtlResult r = RunCtl(config + cmd);
        EXPECT_EQ(r.status, 246) << cmd << ": " << r.err;
        EXPECT_NE(r.err.find("Read-only mode: "), std::string::npos) << r.err;
    }
    RealBench b(IdsOf(*f), true);
    ASSERT_NE(b.hw.LoadZelIODriver(), 0u) << b.hw.LoadError();
    ASSERT_EQ(b.ops.ScanPciBus(b.util, 0), 0);
    const ControllerInfo& c = b.util.m_aController[0];
    ScopedLogCapture log;
    const uint8_t value[2] = {0x5A, 0xA5};
    EXPECT_EQ(b.ops.WriteRegister(c, 0x40, value, 1), ERR_IO) << "a refused write is never reported written";
    EXPECT_NE(b.ops.WriteRegister(c, 0x0A02, value, 2), 0);
    EXPECT_EQ(b.hw.PCI_Write_DWORD(c.ucBus, c.ucDevice, c.ucFunction, 0x04, 0), 0xFFFFFFFFu);
    EXPECT_EQ(b.hw.Refusals(), 3u);
    EXPECT_EQ(log.CountEvents("Refused: read-only mode"), 3u);
    EXPECT_EQ(FileOf(f->config), before);
}

// A function the table does not claim: its IDs can be read, nothing else.
TEST(RealBus, AFunctionOutsideTheTableIsReadOnlyAtItsIds) {
    SKIP_WITHOUT_REAL_BUS();
    std::optional<SysfsFunction> f = PickFunction();
    if (!f) GTEST_SKIP() << "no PCI function with IDs of its own inside the kernel's ECAM range";
    RealBench b({}, true);
    ASSERT_NE(b.hw.LoadZelIODriver(), 0u) << b.hw.LoadError();
    ScopedLogCapture log;
    EXPECT_EQ(b.hw.PCI_Read_DWORD(f->bus, f->device, f->function, 0), uint32_t(f->deviceId) << 16 | f->vendorId);
    EXPECT_EQ(b.hw.PCI_Read_BYTE(f->bus, f->device, f->function, 2), f->deviceId & 0xFFu);
    EXPECT_EQ(b.hw.Refusals(), 0u);
    EXPECT_EQ(b.hw.PCI_Read_DWORD(f->bus, f->device, f->function, 0x08), 0xFFFFFFFFu);
    ControllerInfo rec;
    rec.ucBus = static_cast<uint8_t>(f->bus);
    rec.ucDevice = static_cast<uint8_t>(f->device);
    rec.ucFunction = static_cast<uint8_t>(f->function);
    ASSERT_EQ(b.ops.ReadMcfgBase(), 0);
    rec.dwCfgBase = b.ops.m_dwMcfgBase + (f->bus << 20) + (f->device << 15) + (f->function << 12);
    uint8_t bytes[4];
    EXPECT_EQ(b.ops.ReadPhysBlock(rec.dwCfgBase + 8, bytes, 4), ERR_IO);
    EXPECT_EQ(b.hw.Refusals(), 2u);
    EXPECT_EQ(log.CountEvents("is not in the supported-controller table"), 2u);
}

TEST(RealBus, McfgBaseThroughTheBackendEqualsTheKernelTable) {
    SKIP_WITHOUT_REAL_BUS();
    std::vector<uint8_t> table = FileOf(kKernelMcfg);
    if (table.size() < 48) GTEST_SKIP() << "the kernel offers no MCFG table";
    RealBench b({}, true);
    ASSERT_NE(b.hw.LoadZelIODriver(), 0u) << b.hw.LoadError();
    ScopedLogCapture log;
    ASSERT_EQ(b.ops.ReadMcfgBase(), 0);
    EXPECT_EQ(b.ops.m_dwMcfgBase, Le32At(table, 44));
    EXPECT_EQ(log.CountTraces("MCFG from the kernel's table"), 1u) << "the kernel's table comes first";
    EXPECT_EQ(log.CountTraces("MCFG through the RSDP"), 0u);
}

// The hardware has one lock per machine; a program that finds it held ends.
TEST(RealBus, AnotherProgramOnTheHardwareEndsTheCommandWith75) {
    SKIP_WITHOUT_REAL_BUS();
    platform::StationLock held;
    std::string holder;
    ASSERT_TRUE(held.Acquire(platform::HardwareLockPath(), "ZELJ45xMPTool", true, holder)) << holder;
    CtlResult r = RunCtl("--read-only list");
    EXPECT_EQ(r.status, 75) << r.err;
    EXPECT_NE(r.err.find("in use by ZELJ45xMPTool (pid " + std::to_string(::getpid()) + ")"), std::string::npos)
        << r.err;
}

// ---------------------------------------------------------------- without root

TEST(RealBus, WithoutRootTheToolSaysWhatIsMissing) {
    SKIP_WITHOUT_REAL_BUS();
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to drop privileges with";
    CtlResult r = RunCtl("--read-only list", "-u HOME /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups");
    if (r.status == 126 || r.status == 127) GTEST_SKIP() << "the program cannot be run by an unprivileged user here";
    EXPECT_EQ(r.status, 77) << r.err;
    EXPECT_NE(r.err.find("Root privileges are missing"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("CAP_SYS_ADMIN"), std::string::npos) << r.err;
}

// The same refusal inside one process that gave its privileges up: the
// chooser hands out no backend, and the backend itself will not load.
TEST(RealBus, WithoutRootNoBackendLoads) {
    SKIP_WITHOUT_REAL_BUS();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
        ScopedLogCapture log;
        backend::BackendChoice choice = backend::ChooseBackend({"", true, {}});
        if (choice.status != backend::BackendStatus::kNoPrivileges || choice.lib) ::_exit(11);
        if (log.CountEvents("No access backend: Root privileges are missing") != 1) ::_exit(16);
        if (backend::ExitStatusOf(choice.status) != 77) ::_exit(12);
        pcihw::PciHardware hw(pcihw::HardwareOptions{});
        if (hw.LoadZelIODriver() != 0) ::_exit(13);
        if (hw.LoadError().find("Root privileges are missing") == std::string::npos) ::_exit(14);
        if (hw.PCI_Read_DWORD(0, 0, 0, 0) != 0xFFFFFFFFu) ::_exit(15);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child crashed";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

}  // namespace j45x::test
