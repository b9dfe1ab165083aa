// The hardware backend where a real station PC differs from a plain one:
// writes the kernel refuses, firmware tables it will not give, kernel
// lockdown, and cards reached through VFIO. All on a prepared tree of the
// kernel's files with a kernel that answers in the real one's place.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <thread>

#include "CtlRunner.h"
#include "FakeKernel.h"
#include "base/ByteOrder.h"
#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "hw/Utility.h"
#include "ops/Interctl.h"
#include "pcihw/PciHardware.h"
#include "pcihw/VfioBinding.h"
#include "platform/Files.h"
#include "spi/FlashPart.h"
#include "spi/SpiCtl.h"

namespace fs = std::filesystem;

namespace j45x::test {
namespace {

// A 32-bit read at offset 0 returns these two as one value, the device in the high half and the
// vendor in the low half: 0x45101F45.
constexpr SupportedId kCard{0x1F45, 0x4510};
const std::string kCardName = "0000:02:00.0";

std::vector<uint8_t> FileOf(const std::string& path) {
    std::vector<uint8_t> bytes;
    // Read straight from disk, not through the FakeKernel: the snapshot meets no injected fault
    // and does not count as an open, so a test can call this and still expect WasOpened to be
    // false for the same path.
    platform::ReadWholeFile(path, 1 << 20, bytes);
    return bytes;
}

void PokeConfig(const FakeSysfs& sys, const std::string& name, uint32_t offset, uint8_t value) {
    // Opening for both reading and writing keeps the existing bytes; an output-only stream would
    // truncate the file and leave the function without its other registers.
    std::fstream f(sys.Folder(name) + "/config", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f.put(static_cast<char>(value));
}

bool Contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// One card at 02:00.0 (its SPI interface idle), a foreign function at
// 00:19.0, the kernel's MCFG table; the backend on the fake kernel.
struct Station {
    // Declaration order matters: the kernel is built on the tree, and the backend objects below
    // hold on to the kernel and the clock. Members are destroyed in reverse, so hw, spi and ops go
    // before what they use.
    FakeSysfs sys;
    FakeKernel kernel{sys};
    VirtualClock clock;
    // These three stay empty until Build, so that a test can first change the tree, bind drivers
    // or add faults that loading and scanning must meet.
    std::optional<pcihw::PciHardware> hw;
    std::optional<CSPICtl> spi;
    std::optional<CInterctl> ops;
    CUtility util{fs::temp_directory_path().string()};

    Station() {
        sys.AddFunction(2, 0, 0, kCard.dwVendorId, kCard.dwDeviceId);
        PokeConfig(sys, kCardName, 0xF4, 0);  // SPI interface idle
        sys.AddFunction(0, 0x19, 0, 0x8086, 0x10D3, 0, "0x020000");
        sys.AddMcfg();
    }
    // Nothing is loaded here. Tests that expect the load itself to fail call this and then
    // LoadZelIODriver themselves; the others go through Ready.
    void Build(bool bReadOnly = false) {
        pcihw::HardwareOptions o = sys.Options({kCard}, bReadOnly);
        o.pKernel = &kernel;
        // The order is fixed: the SPI control takes the hardware, and the operations take both, so
        // each object must exist before the next one is made.
        hw.emplace(o);
        spi.emplace(*hw, clock);
        ops.emplace(*hw, clock, *spi);
        ops->SetSupportedIds({kCard});
    }
    // Builds, loads and scans; the card's record.
    const ControllerInfo& Ready(bool bReadOnly = false) {
        Build(bReadOnly);
        // EXPECT, not ASSERT: a fatal assertion needs a function returning void, and this one
        // returns a reference. After a failure here the test goes on, and the later messages
        // follow from this one.
        EXPECT_NE(hw->LoadZelIODriver(), 0u) << hw->LoadError();
        EXPECT_EQ(ops->ScanPciBus(util, 0), 0) << ops->BaseFailure();
        // Exactly one, although the tree also holds the network function at 00:19.0: only IDs
        // given to SetSupportedIds become controllers.
        EXPECT_EQ(util.m_ucControllerCount, 1);
        // The reference points into this Station's util, so it is valid only as long as the
        // Station is, and a new scan may change what it shows.
        return util.m_aController[0];
    }
    // The card bound to vfio-pci, alone in IOMMU group 7 but for peers.
    void BindCardToVfio(const std::vector<std::string>& peers = {}) {
        // To be called before Build or Ready, since loading looks at the binding. Only the card's
        // own driver is set; a peer keeps the driver that the test gave it.
        sys.SetDriver(kCardName, "vfio-pci");
        std::vector<std::string> members = {kCardName};
        members.insert(members.end(), peers.begin(), peers.end());
        sys.SetGroup("7", members);
    }
    std::string CardConfig() const { return sys.Folder(kCardName) + "/config"; }
};

// ---------------------------------------------------------------- refused writes

// The kernel refuses every configuration write (as under lockdown when
// nothing says so): each operation that writes fails with the kernel's
// reason, and nothing changes on the card.
TEST(StationPc, ARefusedWriteFailsEveryOperationWithTheKernelsReason) {
    struct Case {
        const char* name;
        // The station comes in as an argument because each case gets a fresh one; the lambdas
        // capture nothing but the data bytes above the table.
        std::function<int32_t(Station&, const ControllerInfo&)> run;
    };
    const uint8_t one = 0x5A, four[4] = {1, 2, 3, 4};
    const Case cases[] = {
        {"configuration register", [&](Station& s, const ControllerInfo& c) { return s.ops->WriteRegister(c, 0x0C, &one, 1); }},
        {"memory-mapped register", [&](Station& s, const ControllerInfo& c) { return s.ops->WriteRegister(c, 0x0CA4, four, 4); }},
        {"read back", [&](Station& s, const ControllerInfo& c) {
             uint8_t back = 0;
             return s.ops->WriteRegisterVerified(c, 0x0C, &one, 1, &back);
         }},
        {"SPI command", [](Station& s, const ControllerInfo& c) {
             // Reading the ID belongs among the writes: the fault hits Pwrite alone, so this can
             // fail only because the command has to be written to the card before the answer is
             // read.
             uint8_t id[3] = {};
             return s.spi->ReadFlashId(c, 0x9F, 0, id);
         }},
        {"flash write enable", [](Station& s, const ControllerInfo& c) { return s.spi->WriteEnable(c); }},
        {"page program", [&](Station& s, const ControllerInfo& c) { return s.spi->PageProgram(c, 0, four, 4); }},
        {"byte program", [&](Station& s, const ControllerInfo& c) { return s.spi->AaiProgram(c, 0, four, 4); }},
        {"chip erase", [](Station& s, const ControllerInfo& c) { return s.spi->ChipErase(c, g_aFlashPartTable[1]); }},
        {"section write", [&](Station& s, const ControllerInfo& c) {
             return s.ops->Write_Section(c, g_aFlashPartTable[1], four, 0, 4);
         }},
        {"set mode", [](Station& s, const ControllerInfo& c) { return s.ops->SetTestMode(c, 0, 1, 0x10); }},
        {"loopback", [](Station& s, const ControllerInfo& c) { return s.ops->LoopBackTest(c, 0, 0, 0x10); }},
        {"port reset", [](Station& s, const ControllerInfo& c) { return s.ops->PulseControlBits(c); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree, kernel and backend for each case, so that neither a fault nor a last failure
        // carries over from the case before.
        Station s;
        const ControllerInfo& rec = s.Ready();
        const std::vector<uint8_t> before = FileOf(s.CardConfig());
        // Added after Ready, so loading and scanning have run without it and the refusal that is
        // reported comes from the operation under test.
        s.kernel.AddFault(FakeKernel::Op::Pwrite, "/config", EPERM);
        ScopedLogCapture log;
        // Only the sign is checked: the operations may return different negative codes, while the
        // reason is held to the same words below.
        EXPECT_LT(c.run(s, rec), 0);
        // The offset is left open because each operation meets its first refused write at a
        // register of its own.
        EXPECT_TRUE(Contains(s.hw->LastFailure(), "02:00.0 offset 0x")) << s.hw->LastFailure();
        EXPECT_TRUE(Contains(s.hw->LastFailure(), "refused by the kernel (EPERM)")) << s.hw->LastFailure();
        // At least one, not exactly one: an operation may run into the refusal more than once
        // before it gives up.
        EXPECT_GE(log.CountEvents("refused by the kernel (EPERM)"), 1u);
        EXPECT_EQ(FileOf(s.CardConfig()), before);
    }
}

// A refused read answers as an absent register would, never as data, and
// says why.
TEST(StationPc, ARefusedReadFailsWithTheKernelsReason) {
    Station s;
    const ControllerInfo& c = s.Ready();
    s.kernel.AddFault(FakeKernel::Op::Pread, "/config", EPERM);
    // All ones is what a PCI read returns when nothing answers, so a caller that only looks at the
    // value already takes it as absent.
    EXPECT_EQ(s.hw->PCI_Read_DWORD(2, 0, 0, 0x40), 0xFFFFFFFFu);
    EXPECT_TRUE(Contains(s.hw->LastFailure(), "02:00.0 offset 0x40: refused by the kernel (EPERM)"))
        << s.hw->LastFailure();
    uint8_t bytes[4] = {};
    // The register interface has a return code and uses it, where the raw read above can only show
    // the failure in its value. Offset 0xA00 lies beyond the first 256 bytes, yet it fails on the
    // same config file.
    EXPECT_EQ(s.ops->ReadRegister(c, 0x0A00, bytes, 4), ERR_IO);
    EXPECT_TRUE(Contains(s.hw->LastFailure(), "offset 0xA00: refused by the kernel (EPERM)")) << s.hw->LastFailure();
    // Still answered with the fault in place, so this value cannot come from a read of the config
    // file.
    EXPECT_EQ(s.hw->PCI_Read_DWORD(2, 0, 0, 0), 0x45101F45u) << "the IDs come from the listing";
}

// Each thread has its own last failure: a worker never reports another's.
TEST(StationPc, TheLastFailureIsTheCallingThreads) {
    Station s;
    s.Ready();
    s.kernel.AddFault(FakeKernel::Op::Pwrite, "/config", EPERM);
    EXPECT_NE(s.hw->PCI_Write_Byte(2, 0, 0, 0x0C, 1), 0u);
    // A value that is neither empty nor a failure text: finding "" afterwards proves that the
    // thread ran and had no failure of its own.
    std::string other = "unset";
    // The join comes before the comparison, so the string is written and read without a race.
    std::thread([&] { other = s.hw->LastFailure(); }).join();
    EXPECT_EQ(other, "");
    // Asking from the other thread has not cleared this thread's failure either.
    EXPECT_FALSE(s.hw->LastFailure().empty());
}

// ---------------------------------------------------------------- firmware tables

// The kernel's table comes first; /dev/mem is opened only where it is absent,
// and every way the lookup can fail says what failed.
TEST(StationPc, TheConfigurationBaseFromTheKernelsTableOrTheFirmwareWalk) {
    struct Case {
        const char* name;
        // The Station constructor always adds the table; false makes the loop remove it again
        // before Build.
        bool bKernelTable;
        std::function<void(Station&)> setup;
        int32_t scan;
        const char* failure;  // in BaseFailure; empty: none
        // An attempt counts as opened, even one that fails: the case without the file and the case
        // with the refused open both expect true.
        bool bDevMemOpened;
    };
    const Case cases[] = {
        {"the kernel's table", true, [](Station&) {}, 0, "", false},
        {"the kernel's table is read even when /dev/mem is there", true,
         [](Station& s) { std::ofstream(s.sys.Root() + "/no-dev-mem") << "x"; }, 0, "", false},
        {"the kernel's table cannot be read", true,
         [](Station& s) { s.kernel.AddFault(FakeKernel::Op::ReadFile, "/MCFG", EPERM); }, ERR_IO,
         "the kernel's MCFG table could not be read: ", false},
        {"no table, no /dev/mem", false, [](Station&) {}, ERR_IO,
         "the BIOS area could not be read: physical address 0xF0000 cannot be mapped: ", true},
        {"no table, /dev/mem refused", false,
         [](Station& s) { s.kernel.AddFault(FakeKernel::Op::Open, "/no-dev-mem", EPERM); }, ERR_IO,
         "no-dev-mem: refused by the kernel (EPERM)", true},
        {"no table, a mapping of /dev/mem refused", false,
         [](Station& s) {
             // The file and the memory map together let the walk get as far as the mapping:
             // 0xF0000 lies inside the listed range 00000000-000fffff, so the ReadMapped fault is
             // what stops it.
             std::ofstream(s.sys.Root() + "/no-dev-mem") << std::string(4096, '\0');
             std::ofstream(s.sys.Root() + "/iomem") << "00000000-000fffff : Reserved\n";
             s.kernel.AddFault(FakeKernel::Op::ReadMapped, "/no-dev-mem", EPERM);
         },
         ERR_IO, "the BIOS area could not be read: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Station s;
        if (!c.bKernelTable) fs::remove(s.sys.Root() + "/firmware/acpi/tables/MCFG");
        c.setup(s);
        s.Build();
        // Loading succeeds in every case, also where no base can be found; that failure belongs to
        // the scan.
        ASSERT_NE(s.hw->LoadZelIODriver(), 0u) << s.hw->LoadError();
        // Started after the load, so the count below sees events of the scan alone.
        ScopedLogCapture log;
        EXPECT_EQ(s.ops->ScanPciBus(s.util, 0), c.scan);
        EXPECT_EQ(s.util.m_ucControllerCount, c.scan == 0 ? 1 : 0) << "no controller without its base";
        // An empty piece is found in any text, so for the successful cases this line proves
        // nothing; the next one does, by demanding an empty failure exactly when the scan returns
        // 0.
        EXPECT_TRUE(Contains(s.ops->BaseFailure(), c.failure)) << s.ops->BaseFailure();
        EXPECT_EQ(s.ops->BaseFailure().empty(), c.scan == 0) << s.ops->BaseFailure();
        if (c.scan != 0) {
            EXPECT_EQ(log.CountEvents("The memory-mapped configuration base could not be found: "), 1u);
        } else {
            EXPECT_EQ(s.ops->m_dwMcfgBase, FakeSysfs::kBase);
        }
        EXPECT_EQ(s.kernel.WasOpened("/no-dev-mem"), c.bDevMemOpened);
    }
    // The refused mapping names the kernel's refusal.
    Station s;
    fs::remove(s.sys.Root() + "/firmware/acpi/tables/MCFG");
    std::ofstream(s.sys.Root() + "/no-dev-mem") << std::string(4096, '\0');
    std::ofstream(s.sys.Root() + "/iomem") << "00000000-000fffff : Reserved\n";
    s.kernel.AddFault(FakeKernel::Op::ReadMapped, "/no-dev-mem", EPERM);
    s.Build();
    ASSERT_NE(s.hw->LoadZelIODriver(), 0u);
    // Calls the lookup directly instead of scanning. The table above checks only the start of this
    // message; here the address and the kernel's reason must be in it too.
    EXPECT_EQ(s.ops->ReadMcfgBase(), ERR_IO);
    EXPECT_TRUE(Contains(s.ops->BaseFailure(), "at 0xF0000: refused by the kernel (EPERM)")) << s.ops->BaseFailure();
}

// ---------------------------------------------------------------- lockdown

TEST(StationPc, KernelLockdownRefusesWritingUnlessReadOnlyOrThroughVfio) {
    struct Case {
        // The kernel lists every mode and puts the active one in brackets, so "none [integrity]
        // confidentiality" means integrity. The word alone, without brackets, says nothing.
        const char* lockdown;  // the file's text; null: no such file
        bool bReadOnly;
        bool bVfio;
        bool bLoads;
    };
    // Either active mode stops a plain load, and either exception, read-only or a card bound to
    // vfio-pci, is enough to lift it.
    const Case cases[] = {
        {nullptr, false, false, true},
        {"[none] integrity confidentiality", false, false, true},
        {"none [integrity] confidentiality", false, false, false},
        {"none integrity [confidentiality]", false, false, false},
        {"none [integrity] confidentiality", true, false, true},
        {"none integrity [confidentiality]", true, false, true},
        {"none [integrity] confidentiality", false, true, true},
        {"none integrity [confidentiality]", false, true, true},
    };
    for (const Case& c : cases) {
        // The null check is needed: building a std::string from a null pointer is undefined.
        SCOPED_TRACE(std::string(c.lockdown ? c.lockdown : "(no file)") + (c.bReadOnly ? ", read-only" : "") +
                     (c.bVfio ? ", VFIO" : ""));
        Station s;
        if (c.lockdown) s.sys.SetLockdown(c.lockdown);
        if (c.bVfio) s.BindCardToVfio();
        s.Build(c.bReadOnly);
        ScopedLogCapture log;
        EXPECT_EQ(s.hw->LoadZelIODriver() != 0, c.bLoads) << s.hw->LoadError();
        if (c.bLoads) {
            EXPECT_EQ(s.hw->LoadFailureKind(), pcihw::LoadFailure::kNone);
            // The case with the null text loads and leaves the loop here, so the text can be used
            // below without another check.
            continue;
        }
        const std::string mode = Contains(c.lockdown, "[integrity]") ? "integrity" : "confidentiality";
        EXPECT_EQ(s.hw->LoadFailureKind(), pcihw::LoadFailure::kLockdown);
        EXPECT_TRUE(Contains(s.hw->LoadError(), "Kernel lockdown (Secure Boot) is on (lockdown=" + mode + ")"))
            << s.hw->LoadError();
        // The message must name the card and both ways out, binding it to vfio-pci or working
        // read-only, since the user can act on nothing else in it.
        EXPECT_TRUE(Contains(s.hw->LoadError(), "02:00.0 is not bound to vfio-pci")) << s.hw->LoadError();
        EXPECT_TRUE(Contains(s.hw->LoadError(), "j45xctl vfio bind")) << s.hw->LoadError();
        EXPECT_TRUE(Contains(s.hw->LoadError(), "--read-only")) << s.hw->LoadError();
        EXPECT_EQ(log.CountEvents("Kernel lockdown (Secure Boot) is on"), 1u);
        EXPECT_FALSE(s.kernel.WasOpened("/config")) << "refused before the first access to a card";
    }
}

// Under lockdown the kernel's refusal says that lockdown is the cause.
TEST(StationPc, ARefusalUnderLockdownNamesIt) {
    Station s;
    s.sys.SetLockdown("none [integrity] confidentiality");
    // Read-only, because under lockdown an unbound card would otherwise be refused at load and
    // there would be no later read to fail.
    const ControllerInfo& c = s.Ready(true);
    s.kernel.AddFault(FakeKernel::Op::Pread, "/config", EPERM);
    uint8_t byte = 0;
    // The return code is ignored on purpose; the test is about the wording. The kernel answers the
    // same EPERM as without lockdown, so the cause must be added from the lockdown file.
    s.ops->ReadRegister(c, 0x40, &byte, 1);
    EXPECT_TRUE(Contains(s.hw->LastFailure(), "kernel lockdown (Secure Boot) is on")) << s.hw->LastFailure();
    EXPECT_TRUE(Contains(s.hw->Methods(), "kernel lockdown: integrity")) << s.hw->Methods();
}

// ---------------------------------------------------------------- VFIO

// A card bound to vfio-pci is reached through its VFIO device alone, under
// lockdown: its sysfs file is never opened, the foreign function is never
// touched, and everything is closed at unload.
TEST(StationPc, ACardBoundToVfioIsReachedThroughItsDeviceOnly) {
    Station s;
    s.sys.SetLockdown("none [integrity] confidentiality");
    s.sys.AddFunction(0, 0x1C, 0, 0x8086, 0x2948, 0, "0x060400");  // the root port above it
    s.BindCardToVfio({FakeSysfs::Name(0, 0x1C, 0)});
    // The path covers the sysfs devices only. Writes through VFIO still pass, so one that strayed
    // to sysfs would fail the checks below.
    s.kernel.AddFault(FakeKernel::Op::Pwrite, "/bus/pci/devices/", EPERM);  // what lockdown does
    const std::vector<uint8_t> foreign = FileOf(s.sys.Config(0, 0x19, 0));
    const ControllerInfo& c = s.Ready();
    EXPECT_TRUE(Contains(s.hw->Methods(), "1 of them through VFIO")) << s.hw->Methods();

    const uint8_t one = 0x5A, four[4] = {1, 2, 3, 4};
    uint8_t back[4] = {};
    // Offset 0x0C lies in the first 256 bytes and 0x0CA4 in extended space, so the two writes
    // cover both parts of the configuration region.
    ASSERT_EQ(s.ops->WriteRegisterVerified(c, 0x0C, &one, 1, back), 0) << s.hw->LastFailure();
    ASSERT_EQ(s.ops->WriteRegisterVerified(c, 0x0CA4, four, 4, back), 0) << s.hw->LastFailure();
    // What is written through the fake VFIO device lands in the tree's config file, which is why
    // the file can confirm it.
    const std::vector<uint8_t> config = FileOf(s.CardConfig());
    EXPECT_EQ(config[0x0C], 0x5A);
    EXPECT_EQ(std::vector<uint8_t>(config.begin() + 0xCA4, config.begin() + 0xCA8), std::vector<uint8_t>(four, four + 4));
    // Little-endian: the byte at 0xA02 is the low half, so bytes 0x34, 0x12 would give 0x1234. The
    // record was filled by the scan, and the two writes above do not touch these bytes.
    EXPECT_EQ(c.wReg0A02, uint16_t(config[0xA02] | config[0xA03] << 8)) << "extended space through VFIO";

    EXPECT_FALSE(s.kernel.WasOpened(s.CardConfig()));
    EXPECT_FALSE(s.kernel.WasOpened(s.sys.Config(0, 0x19, 0)));
    // The whole list is compared: the root port shares the group, but its device must not be asked
    // for.
    EXPECT_EQ(s.kernel.VfioDevicesGiven(), std::vector<std::string>{kCardName});
    EXPECT_TRUE(s.kernel.IommuSet());
    EXPECT_EQ(FileOf(s.sys.Config(0, 0x19, 0)), foreign);
    s.hw->UnloadZelIODriver();
    EXPECT_EQ(s.kernel.OpenDescriptors(), 0u);
}

// A first look opens no VFIO device (opening one resets the card): the
// bound card is read through sysfs, which the kernel serves under lockdown.
TEST(StationPc, ReadOnlyWorkReadsABoundCardWithoutOpeningIt) {
    Station s;
    s.sys.SetLockdown("none [integrity] confidentiality");
    s.BindCardToVfio();
    const ControllerInfo& c = s.Ready(true);
    uint8_t bytes[4] = {};
    ASSERT_EQ(s.ops->ReadRegister(c, 0x0A00, bytes, 4), 0);
    // The read starts at 0xA00, so index 2 is the byte at 0xA02.
    EXPECT_EQ(bytes[2], FileOf(s.CardConfig())[0xA02]);
    EXPECT_FALSE(s.kernel.WasOpened(s.sys.DevVfio()));
    EXPECT_TRUE(Contains(s.hw->Methods(), "0 of them through VFIO")) << s.hw->Methods();
}

// A function whose configuration region has no extended space: its first
// 256 bytes are served, the memory-mapped registers fail and say why.
TEST(StationPc, AConfigurationRegionWithoutExtendedSpace) {
    Station s;
    s.BindCardToVfio();
    // 256 bytes end at 0xFF, so the dword at 0xFC is the last one served and anything from 0x100
    // on is not. The scan in Ready still has to find the card.
    s.kernel.SetConfigRegionSize(256);
    const ControllerInfo& c = s.Ready();
    // The temporary vector lives until the whole expression is done, so the pointer into it is
    // valid while LoadLe32 reads.
    EXPECT_EQ(s.hw->PCI_Read_DWORD(2, 0, 0, 0xFC), LoadLe32(&FileOf(s.CardConfig())[0xFC]));
    uint8_t bytes[4] = {};
    EXPECT_EQ(s.ops->ReadRegister(c, 0x0A00, bytes, 4), ERR_IO);
    EXPECT_TRUE(Contains(s.hw->LastFailure(), "offset 0xA00: VFIO serves no such bytes")) << s.hw->LastFailure();
}

// vfio-pci takes some writes without their landing: the read-back tells.
TEST(StationPc, AWriteThatDoesNotLandIsNotReportedWritten) {
    Station s;
    s.BindCardToVfio();
    s.kernel.DropVfioWrites(kCardName, 0x0C);
    const ControllerInfo& c = s.Ready();
    const uint8_t before = FileOf(s.CardConfig())[0x0C];
    // Flipping every bit makes sure that the old content cannot pass for the new: 0x10 becomes
    // 0xEF.
    const uint8_t value = static_cast<uint8_t>(before ^ 0xFF);
    uint8_t back = 0;
    // A mismatch, not ERR_IO: the write itself raised no error, and only comparing the byte read
    // back shows the loss. That byte is handed to the caller as well.
    EXPECT_EQ(s.ops->WriteRegisterVerified(c, 0x0C, &value, 1, &back), ERR_DATA_NOT_MATCH);
    EXPECT_EQ(back, before);
}

// The group must hold nothing but the card, bridges and other supported
// cards bound to vfio-pci; anything else is named and nothing is opened.
TEST(StationPc, AGroupWithAForeignFunctionIsRefused) {
    struct Case {
        const char* name;
        uint16_t vendor, device;
        const char* classCode;
        const char* driver;
        bool bRefused;
    };
    // A supported ID is not enough: the same card passes with vfio-pci and is refused with ahci.
    // Having no driver does not help a foreign function either.
    const Case cases[] = {
        {"a bridge", 0x8086, 0x2948, "0x060400", "pcieport", false},
        {"another card bound to vfio-pci", kCard.dwVendorId, kCard.dwDeviceId, "0x010601", "vfio-pci", false},
        {"another card with its own driver", kCard.dwVendorId, kCard.dwDeviceId, "0x010601", "ahci", true},
        {"a network function", 0x8086, 0x10D3, "0x020000", "e1000e", true},
        {"a function without a driver", 0x8086, 0x2922, "0x010601", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Station s;
        s.sys.AddFunction(3, 0, 0, c.vendor, c.device, 0, c.classCode);
        const std::string peer = FakeSysfs::Name(3, 0, 0);
        s.sys.SetDriver(peer, c.driver);
        s.BindCardToVfio({peer});
        const std::vector<uint8_t> peerConfig = FileOf(s.sys.Folder(peer) + "/config");
        s.Build();
        const bool bLoaded = s.hw->LoadZelIODriver() != 0;
        EXPECT_EQ(bLoaded, !c.bRefused) << s.hw->LoadError();
        if (c.bRefused) {
            EXPECT_EQ(s.hw->LoadFailureKind(), pcihw::LoadFailure::kVfio);
            char ids[16];
            // Four lowercase hex digits each, as in 8086:10d3: nine characters and the terminator,
            // which fit the buffer.
            std::snprintf(ids, sizeof ids, "%04x:%04x", c.vendor, c.device);
            EXPECT_TRUE(Contains(s.hw->LoadError(), "02:00.0 cannot be reached through VFIO: its IOMMU group 7 also "
                                                    "holds 0000:03:00.0 (" + std::string(ids) + "), which is not a bridge"))
                << s.hw->LoadError();
            EXPECT_FALSE(s.kernel.WasOpened(s.sys.DevVfio())) << "no VFIO file opened";
        }
        // Checked for the accepted groups too: sharing a group with the card never lets the
        // backend open or change the peer through sysfs.
        EXPECT_EQ(FileOf(s.sys.Folder(peer) + "/config"), peerConfig);
        EXPECT_FALSE(s.kernel.WasOpened(s.sys.Folder(peer) + "/config"));
    }
}

TEST(StationPc, ACardBoundToVfioWithoutAGroupOrAViableGroupIsRefused) {
    {
        Station s;
        // The driver alone, without BindCardToVfio, so the card is bound but has no group.
        s.sys.SetDriver(kCardName, "vfio-pci");
        s.Build();
        EXPECT_EQ(s.hw->LoadZelIODriver(), 0u);
        EXPECT_TRUE(Contains(s.hw->LoadError(), "has no IOMMU group (the IOMMU is off)")) << s.hw->LoadError();
    }
    Station s;
    s.BindCardToVfio();
    s.kernel.SetGroupViable("7", false);
    s.Build();
    EXPECT_EQ(s.hw->LoadZelIODriver(), 0u);
    EXPECT_TRUE(Contains(s.hw->LoadError(), "IOMMU group 7 is not viable")) << s.hw->LoadError();
    // Unlike the foreign function, which is found before anything is opened, viability is learned
    // from the group itself, so this path has descriptors to give back.
    EXPECT_EQ(s.kernel.OpenDescriptors(), 0u) << "what was opened is closed again";
}

// ---------------------------------------------------------------- binding on request

TEST(VfioBinding, CardsAreNumberedAsDiscoveryNumbersThem) {
    FakeSysfs sys;
    sys.AddFunction(5, 0, 0, 0x1F45, 0x4510);
    sys.AddFunction(3, 0, 0, 0x1F45, 0x4520);
    sys.AddFunction(2, 0, 0, 0x1F45, 0x4520);
    sys.AddFunction(1, 0, 0, 0x1F45, 0x4510, 1);  // another segment: not reached
    sys.AddFunction(4, 0, 0, 0x8086, 0x10D3);
    FakeKernel kernel(sys);
    // The order of the ID list comes first and the address second: the 4510 at bus 5 leads, then
    // the 4520s at buses 2 and 3. The functions were added as 5, 3, 2, so the order of adding
    // cannot give this result.
    EXPECT_EQ(pcihw::SupportedFunctionNames(kernel, sys.Root(), {{0x1F45, 0x4510}, {0x1F45, 0x4520}}),
              (std::vector<std::string>{"0000:05:00.0", "0000:02:00.0", "0000:03:00.0"}));
}

TEST(VfioBinding, BindAndUnbindChangeOnlyWhatTheySayAndRefuseBeforeAnyChange) {
    struct Case {
        const char* name;
        std::function<void(FakeSysfs&)> setup;
        bool bOk;
        const char* text;
        const char* driverAfter;
    };
    const Case cases[] = {
        {"from its driver", [](FakeSysfs&) {}, true, "02:00.0 bound to vfio-pci (was ahci)", "vfio-pci"},
        {"already bound", [](FakeSysfs& s) { s.SetDriver(kCardName, "vfio-pci"); }, true,
         "02:00.0 is already bound to vfio-pci", "vfio-pci"},
        {"without a driver", [](FakeSysfs& s) { s.SetDriver(kCardName, ""); }, true,
         "02:00.0 bound to vfio-pci (had no driver)", "vfio-pci"},
        {"vfio-pci not loaded", [](FakeSysfs& s) { fs::remove_all(s.Root() + "/bus/pci/drivers/vfio-pci"); }, false,
         "the vfio-pci driver is not loaded (modprobe vfio-pci); nothing was changed", "ahci"},
        {"no IOMMU", [](FakeSysfs& s) { fs::remove(s.Folder(kCardName) + "/iommu_group"); }, false,
         "no IOMMU group: the IOMMU is off", "ahci"},
        {"a foreign function in its group",
         [](FakeSysfs& s) {
             s.AddFunction(0, 0x19, 0, 0x8086, 0x10D3, 0, "0x020000");
             // The common setup has already put the card in group 7; that link goes first, so that
             // the card is in group 8 alone.
             fs::remove(s.Folder(kCardName) + "/iommu_group");
             s.SetGroup("8", {kCardName, "0000:00:19.0"});
         },
         false, "its IOMMU group 8 also holds 0000:00:19.0 (8086:10d3), which is not a bridge", "ahci"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSysfs sys;
        sys.AddFunction(2, 0, 0, kCard.dwVendorId, kCard.dwDeviceId);
        sys.AddDriver("vfio-pci");
        sys.SetDriver(kCardName, "ahci");
        sys.SetGroup("7", {kCardName});
        // The case's change comes after the common start, a card on ahci in group 7 with vfio-pci
        // loaded, and before the fake kernel is made.
        c.setup(sys);
        FakeKernel kernel(sys);
        // The driver that the fake kernel gives the card once it is released. It is ahci also for
        // the cases that start with vfio-pci or with no driver, so all of them end the same way.
        kernel.SetNativeDriver(kCardName, "ahci");
        std::string overrideBefore;
        // Read with the system's kernel object, straight from the tree, so the check does not
        // depend on the fake that carries out the binding.
        pcihw::SystemKernel().ReadFile(sys.Folder(kCardName) + "/driver_override", overrideBefore);
        const pcihw::BindOutcome out = pcihw::BindToVfio(kernel, sys.Root(), kCardName, {kCardName});
        EXPECT_EQ(out.bOk, c.bOk);
        EXPECT_TRUE(Contains(out.strText, c.text)) << out.strText;
        EXPECT_EQ(pcihw::SystemKernel().LinkName(sys.Folder(kCardName) + "/driver"), c.driverAfter);
        if (!c.bOk) {
            // The driver link alone would not show a half-done bind: an override left behind would
            // still decide which driver the card gets next.
            std::string overrideAfter;
            pcihw::SystemKernel().ReadFile(sys.Folder(kCardName) + "/driver_override", overrideAfter);
            EXPECT_EQ(overrideAfter, overrideBefore) << "nothing was changed";
            continue;
        }
        // And back: the driver that matches it, the override cleared.
        const pcihw::BindOutcome back = pcihw::UnbindFromVfio(kernel, sys.Root(), kCardName);
        EXPECT_TRUE(back.bOk);
        EXPECT_EQ(back.strText, "02:00.0 unbound from vfio-pci, now ahci");
        EXPECT_EQ(pcihw::SystemKernel().LinkName(sys.Folder(kCardName) + "/driver"), "ahci");
        // A second unbind finds nothing to do and says so, instead of releasing the card from
        // ahci.
        EXPECT_EQ(pcihw::UnbindFromVfio(kernel, sys.Root(), kCardName).strText, "02:00.0 is not bound to vfio-pci");
    }
}

}  // namespace
}  // namespace j45x::test

namespace j45x::test {
namespace {

// ---------------------------------------------------------------- the command line

// Firmware without an MCFG table: no command lists or works on a controller,
// and each says what failed.
TEST(StationPcCommandLine, NoCommandUsesAControllerWithoutItsBase) {
    ExampleStationCopy example(1000);
    // The RSDT now lists only a FACP table, so the walk through the firmware's tables works and
    // ends without an MCFG.
    example.EditStation([](nlohmann::json& doc) {
        doc["acpi"] = {{"rsdp_address", "0xF6A20"},
                       {"rsdt_address", "0x7FFE0000"},
                       {"tables", {{{"signature", "FACP"}, {"address", "0x7FFE1000"}}}}};
    });
    // Reads, writes, port tests and a flash update: whatever a command would do, it must stop at
    // the scan.
    const std::vector<std::string> commands = {"list", "list --no-flash", "reg 0x0A00 -n 4", "reg 0x0C -n 1 --write 0x10",
                                               "set-mode -p 0", "loopback", "update " + example.image};
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        CtlResult r = RunCtl(example.Sim() + command);
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        // Nothing on standard output, so a script that reads the list or a verdict there cannot
        // take the failure for a result.
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(Contains(r.err, "The memory-mapped configuration base could not be found: the firmware's RSDT "
                                    "lists no MCFG table; no controller is used"))
            << r.err;
    }
}

TEST(StationPcCommandLine, VfioBindingIsRefusedOnASimulatedStationAndWithoutAController) {
    ExampleStationCopy example;
    // The literals are wrapped because every element of the braced list must have the same type,
    // and the first two are strings already. The last two run without the simulated station.
    for (const std::string& command : {example.Sim() + "vfio bind --controller all", example.Sim() + "vfio unbind -c 0",
                                       std::string("vfio bind"), std::string("vfio bind -c 4")}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(RunCtl(command).status, 2);
    }
}

}  // namespace
}  // namespace j45x::test
