// The Linux hardware backend on this machine's own PCI bus.
//
// Nothing here writes to a device: every test that reaches the real bus runs
// in read-only mode or with a table that claims nothing, and the ones that try
// writes compare the function's whole configuration file before and after.
// The tests skip, saying why, where there is no PCI sysfs or no root.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "CtlRunner.h"
#include "PciHwFiles.h"
#include "TempDir.h"
#include "backend/Backend.h"
#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "hw/Utility.h"
#include "ops/Interctl.h"
#include "pcihw/Firmware.h"
#include "pcihw/PciHardware.h"
#include "platform/Privileges.h"
#include "platform/StationLock.h"
#include "spi/SpiCtl.h"

namespace fs = std::filesystem;

namespace j45x::test {
namespace {

// ---------------------------------------------------------------- what sysfs shows

struct SysfsFunction {
    std::string name;  // DDDD:BB:DD.F
    // Filled by sscanf with %x, which needs unsigned int targets, so these stay 32 bits wide
    // although bus, device and function fit in a byte.
    uint32_t domain, bus, device, function;
    uint16_t vendorId, deviceId;
    std::string config;  // the path of its configuration file
};

// Reads the first word of a sysfs ID file such as "0x8086". Base 16 lets stoul take the 0x prefix.
// A missing or empty file leaves the text empty, and stoul then throws std::invalid_argument, so
// the test fails instead of going on with an ID of 0.
uint16_t ReadHexFile(const fs::path& path) {
    std::ifstream in(path);
    std::string text;
    in >> text;
    return static_cast<uint16_t>(std::stoul(text, nullptr, 16));
}

// The tests' own view of the bus, taken from directory names and ID files without the backend, so
// that the tool's output has something independent to be compared with.
std::vector<SysfsFunction> SysfsFunctions() {
    std::vector<SysfsFunction> out;
    for (const auto& entry : fs::directory_iterator(kDevices)) {
        SysfsFunction f;
        f.name = entry.path().filename().string();
        // All four fields must parse as hexadecimal: "0000:00:1f.3" gives 0, 0, 0x1F and 3. An
        // entry with another kind of name is passed over.
        if (std::sscanf(f.name.c_str(), "%x:%x:%x.%x", &f.domain, &f.bus, &f.device, &f.function) != 4) continue;
        f.vendorId = ReadHexFile(entry.path() / "vendor");
        f.deviceId = ReadHexFile(entry.path() / "device");
        f.config = (entry.path() / "config").string();
        out.push_back(f);
    }
    // Directory order is unspecified. The names are zero-padded hexadecimal, so sorting those of
    // one segment as text also sorts them by bus, device and function, the order the listing test
    // expects line by line.
    std::sort(out.begin(), out.end(), [](const SysfsFunction& a, const SysfsFunction& b) { return a.name < b.name; });
    return out;
}

// Why this machine cannot take the real-bus tests, or empty.
std::string WhyNoRealBus() {
    // A user ID of 0 is not enough: root in a container may lack CAP_SYS_ADMIN, which the third
    // check catches. The first reason found is the one returned.
    if (!fs::is_directory(kDevices)) return "no PCI sysfs on this machine";
    if (::geteuid() != 0) return "not running as root";
    if (std::string missing = platform::MissingHardwarePrivileges(); !missing.empty()) return missing;
    return {};
}

// A macro and not a function because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave only the helper, and the test body would run on. The do/while makes it one
// statement.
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
        // The count includes f itself, so 1 means unique. Two identical cards have a count of 2
        // and both drop out, as a table entry could not claim just one of them.
        if (std::count_if(all.begin(), all.end(), sameIds) != 1) continue;
        bool inRange = f.domain == 0 && std::any_of(ecam.begin(), ecam.end(), [&](const pcihw::EcamRange& r) {
                           return r.wSegment == 0 && f.bus >= r.ucStartBus && f.bus <= r.ucEndBus;
                       });
        if (!inRange) continue;
        // The first candidate is taken as it comes, then replaced only while it has fewer than
        // 4096 bytes and the new one has exactly 4096. With sizes 256, 4096, 4096 the second is
        // returned.
        if (!best || (FileOf(best->config).size() < 4096 && FileOf(f.config).size() == 4096)) best = f;
    }
    return best;
}

// A tool configuration whose ID table holds the one function.
std::string ToolConfigFor(const TempDir& dir, const SysfsFunction& f) {
    // Both IDs are 16 bits wide and print as exactly four digits, so the text is always 75
    // characters and fits.
    char text[160];
    std::snprintf(text, sizeof text,
                  R"({"supported_controllers": [{"vendor_id": "0x%04X", "device_id": "0x%04X"}]})", f.vendorId,
                  f.deviceId);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller passes its path to the tool.
    std::ofstream(dir.File("ZELJ45XMPTool.json")) << text;
    return dir.File("ZELJ45XMPTool.json");
}

// The backend with its operations objects, on a virtual clock so that the
// snapshot's pauses cost nothing.
struct RealBench {
    // Members are constructed in the order declared, and each object below is built from ones
    // above it: spi from hw and clock, ops from all three. Keep this order when adding or moving
    // members.
    VirtualClock clock;
    pcihw::PciHardware hw;
    CSPICtl spi{hw, clock};
    CInterctl ops{hw, clock, spi};
    CUtility util{fs::temp_directory_path().string()};

    // The backend and the operations get the same table, so what the scan looks for is what the
    // backend lets through. Options receives a copy in the initialiser list; the move in the body
    // comes after that and may empty ids.
    RealBench(std::vector<SupportedId> ids, bool bReadOnly) : hw(Options(ids, bReadOnly)) {
        ops.SetSupportedIds(std::move(ids));
    }
    // Static because it runs while the bench is still being constructed. Options not set here keep
    // their defaults, unlike in the tests on a prepared tree, which point the backend at scratch
    // files.
    static pcihw::HardwareOptions Options(std::vector<SupportedId> ids, bool bReadOnly) {
        pcihw::HardwareOptions o;
        o.supportedIds = std::move(ids);
        o.bReadOnly = bReadOnly;
        return o;
    }
};

std::vector<SupportedId> IdsOf(const SysfsFunction& f) { return {{f.vendorId, f.deviceId}}; }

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
    // Without a pick the test still runs: no --config is passed, and every line is expected to end
    // in "-".
    std::optional<SysfsFunction> pick = PickFunction();
    TempDir dir;
    std::string config = pick ? ToolConfigFor(dir, *pick) : "";
    const std::string configOption = config.empty() ? "" : "--config " + config + " ";
    CtlResult r = RunCtl("--wait --read-only " + configOption + "list --all-functions");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expect;
    for (const SysfsFunction& f : SysfsFunctions()) {
        // The printed lines have no segment column, and the expected list holds segment 0 only.
        if (f.domain != 0) continue;
        char line[96];
        bool claimed = pick && f.vendorId == pick->vendorId && f.deviceId == pick->deviceId;
        // Function 0000:00:1f.3 with IDs 8086 and 1234, not claimed, becomes "00:1F.3  8086:1234
        // -".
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
    // With a start position of 0, rfind can match only at the beginning, so this checks a prefix;
    // the rest of the line is left open.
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
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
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
    // Offset 0x100 is the first byte past the 256 bytes of conventional configuration space; 0x08
    // lies in the standard header, which a function with a short file has too.
    ASSERT_EQ(b.ops.ReadRegister(c, reg, bytes, 4), 0);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), std::vector<uint8_t>(&before[reg], &before[reg] + 4));
    EXPECT_EQ(b.hw.Refusals(), 0u);

    TempDir dir;
    char args[64];
    std::snprintf(args, sizeof args, " reg 0x%X -n 4", reg);
    CtlResult r = RunCtl("--wait --read-only --config " + ToolConfigFor(dir, *f) + args);
    ASSERT_EQ(r.status, 0) << r.err;
    char expect[32];
    // The four bytes print as one little-endian number: 01 00 02 15 at 0x100 gives "0100:
    // 15020001".
    std::snprintf(expect, sizeof expect, "%04X: %08X\n", reg, Le32At(before, reg));
    EXPECT_EQ(r.out, expect);
}

TEST(RealBus, ReadOnlyRefusesEveryWriteAndNoByteChanges) {
    SKIP_WITHOUT_REAL_BUS();
    std::optional<SysfsFunction> f = PickFunction();
    if (!f) GTEST_SKIP() << "no PCI function with IDs of its own inside the kernel's ECAM range";
    // Taken before the first command and compared at the very end, so it covers both the tool's
    // runs and the direct calls.
    const std::vector<uint8_t> before = FileOf(f->config);
    TempDir dir;
    const std::string config = "--wait --read-only --config " + ToolConfigFor(dir, *f) + " ";
    const std::string image = SourcePath("examples/example-fw.rom");
    // The list also holds check and read-flash, whose names do not suggest a write: read-only mode
    // turns them down as well.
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
    // One refusal for each of the three calls above; the two-byte register write counts once, not
    // once per byte.
    EXPECT_EQ(b.hw.Refusals(), 3u);
    EXPECT_EQ(log.CountEvents("Refused: read-only mode"), 3u);
    EXPECT_EQ(FileOf(f->config), before);
}

// A function the table does not claim: its IDs can be read, nothing else.
TEST(RealBus, AFunctionOutsideTheTableIsReadOnlyAtItsIds) {
    SKIP_WITHOUT_REAL_BUS();
    std::optional<SysfsFunction> f = PickFunction();
    if (!f) GTEST_SKIP() << "no PCI function with IDs of its own inside the kernel's ECAM range";
    // An empty table claims nothing, so the picked function is foreign to this backend.
    RealBench b({}, true);
    ASSERT_NE(b.hw.LoadZelIODriver(), 0u) << b.hw.LoadError();
    ScopedLogCapture log;
    // The vendor ID is the low half: vendor 0x8086 and device 0x1234 read as 0x12348086, and byte
    // 2 is then 0x34.
    EXPECT_EQ(b.hw.PCI_Read_DWORD(f->bus, f->device, f->function, 0), uint32_t(f->deviceId) << 16 | f->vendorId);
    EXPECT_EQ(b.hw.PCI_Read_BYTE(f->bus, f->device, f->function, 2), f->deviceId & 0xFFu);
    EXPECT_EQ(b.hw.Refusals(), 0u);
    EXPECT_EQ(b.hw.PCI_Read_DWORD(f->bus, f->device, f->function, 0x08), 0xFFFFFFFFu);
    ControllerInfo rec;
    rec.ucBus = static_cast<uint8_t>(f->bus);
    rec.ucDevice = static_cast<uint8_t>(f->device);
    rec.ucFunction = static_cast<uint8_t>(f->function);
    ASSERT_EQ(b.ops.ReadMcfgBase(), 0);
    // ECAM gives each function 4096 bytes, each device 8 functions and each bus 32 devices, hence
    // the shifts. Function 02:1F.3 lies at base + 0x200000 + 0xF8000 + 0x3000 = base + 0x2FB000.
    // The record is filled by hand because no scan is run here.
    rec.dwCfgBase = b.ops.m_dwMcfgBase + (f->bus << 20) + (f->device << 15) + (f->function << 12);
    uint8_t bytes[4];
    EXPECT_EQ(b.ops.ReadPhysBlock(rec.dwCfgBase + 8, bytes, 4), ERR_IO);
    // The configuration read at 0x08 and the memory-mapped read of the same register: both paths
    // apply the table.
    EXPECT_EQ(b.hw.Refusals(), 2u);
    EXPECT_EQ(log.CountEvents("is not in the supported-controller table"), 2u);
}

TEST(RealBus, McfgBaseThroughTheBackendEqualsTheKernelTable) {
    SKIP_WITHOUT_REAL_BUS();
    std::vector<uint8_t> table = FileOf(kKernelMcfg);
    // The first allocation structure starts at 44, after the 36-byte header and 8 reserved bytes;
    // the low half of its base ends at byte 47, so 48 bytes are the least the comparison below can
    // use.
    if (table.size() < 48) GTEST_SKIP() << "the kernel offers no MCFG table";
    RealBench b({}, true);
    ASSERT_NE(b.hw.LoadZelIODriver(), 0u) << b.hw.LoadError();
    ScopedLogCapture log;
    ASSERT_EQ(b.ops.ReadMcfgBase(), 0);
    EXPECT_EQ(b.ops.m_dwMcfgBase, Le32At(table, 44));
    // An equal base would not tell which way it was found, so the traces are counted too.
    EXPECT_EQ(log.CountTraces("MCFG from the kernel's table"), 1u) << "the kernel's table comes first";
    EXPECT_EQ(log.CountTraces("MCFG through the RSDP"), 0u);
}

// The hardware has one lock per machine; a program that finds it held ends.
TEST(RealBus, AnotherProgramOnTheHardwareEndsTheCommandWith75) {
    SKIP_WITHOUT_REAL_BUS();
    platform::StationLock held;
    std::string holder;
    ASSERT_TRUE(held.Acquire(platform::HardwareLockPath(), "ZELJ45xMPTool", true, holder)) << holder;
    // No --wait here, unlike in the other runs: this test itself holds the lock until it ends, so
    // the command must give up at once. For the same reason the holder's pid is this process's
    // own.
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
    // 126 and 127 are the customary statuses for a program that cannot be executed or is not
    // found, for instance when the build folder is closed to other users.
    if (r.status == 126 || r.status == 127) GTEST_SKIP() << "the program cannot be run by an unprivileged user here";
    EXPECT_EQ(r.status, 77) << r.err;
    EXPECT_NE(r.err.find("Root privileges are missing"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("CAP_SYS_ADMIN"), std::string::npos) << r.err;
}

// The same refusal inside one process that gave its privileges up: the
// chooser hands out no backend, and the backend itself will not load.
TEST(RealBus, WithoutRootNoBackendLoads) {
    SKIP_WITHOUT_REAL_BUS();
    // Privileges given up cannot be regained, so a child gives them up and the later tests in this
    // process keep theirs. The child reports through its exit status, a different number for each
    // failed check, and leaves with _exit so that it neither runs the parent's exit handlers nor
    // flushes its copied buffers.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user ID has changed, the process may no longer change its
        // group.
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
    // WEXITSTATUS means something only after a normal exit, so a child ended by a signal is sorted
    // out first.
    ASSERT_TRUE(WIFEXITED(status)) << "the child crashed";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace j45x::test
