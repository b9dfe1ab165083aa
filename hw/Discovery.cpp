// Controller discovery: the PCI scan, the ACPI lookup of the memory-mapped
// configuration base, and the register snapshot of each controller found.
#include <cerrno>
#include <cstring>
#include <vector>

#include "hw/Discovery.h"

#include "base/ByteOrder.h"
#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "base/WorkerStop.h"

namespace j45x {

namespace {

constexpr const char* kScan = "CInterctl::ScanPciBus";
constexpr const char* kMcfg = "CInterctl::ReadMcfgBase";

constexpr uint32_t kBuses = 255;  // bus 255 is not scanned
constexpr uint32_t kDevices = 32;
constexpr uint32_t kFunctions = 8;

constexpr uint32_t kBiosArea = 0xF0000;
constexpr uint32_t kBiosAreaSize = 0x10000;
constexpr uint32_t kRsdtRead = 164;  // 36-byte header and 32 entries
constexpr uint32_t kRsdtMaxEntries = 32;
constexpr uint32_t kMcfgRead = 60;   // header, reserved bytes, first allocation structure

// A function whose offset 0 matched some table entry.
struct Candidate {
    uint8_t bus, device, function;
    uint32_t dwId;
};

}  // namespace

Discovery::Discovery(IAccessLib& lib, IClock& clock, RegisterAccess& regs)
    : m_lib(lib), m_clock(clock), m_regs(regs), m_supportedIds(ShippedSupportedIds()) {}

// The controllers are numbered in ID-table order first, then bus, device,
// function, as if the bus were walked once per table entry. Offset 0 of every
// function is read once and the passes run over the functions that matched,
// which yields the same table and the same trace lines.
int32_t Discovery::ScanPciBus(CUtility& util, uint8_t bReadFlash, const FlashIdentifier& identify) {
    std::lock_guard<std::mutex> lock(m_scanLock);
    try {
        m_lib.RescanBus();
        util.m_ucControllerCount = 0;
        util.m_ucLeftOutCount = 0;
        m_leftOut.clear();
        std::vector<Candidate> candidates;
        for (uint32_t bus = 0; bus < kBuses; ++bus)
            for (uint32_t dev = 0; dev < kDevices; ++dev)
                for (uint32_t fn = 0; fn < kFunctions; ++fn) {
                    uint32_t id = m_lib.PCI_Read_DWORD(bus, dev, fn, 0);
                    for (const SupportedId& entry : m_supportedIds) {
                        if (id != entry.MatchWord()) continue;
                        candidates.push_back({uint8_t(bus), uint8_t(dev), uint8_t(fn), id});
                        break;
                    }
                }
        for (const SupportedId& entry : m_supportedIds) {
            int skipBus = -1, skipDevice = -1;  // rest of a device whose flash was not identified
            for (const Candidate& c : candidates) {
                if (c.dwId != entry.MatchWord()) continue;
                const uint8_t before = util.m_ucControllerCount;
                bool bSkip = false;
                if (c.bus == skipBus && c.device == skipDevice) bSkip = true;
                else RecordController(util, c.bus, c.device, c.function, bReadFlash, identify, bSkip);
                if (util.m_ucControllerCount == before) NoteLeftOut(util, c.bus, c.device, c.function);
                if (bSkip) {
                    skipBus = c.bus;
                    skipDevice = c.device;
                }
            }
        }
        if (util.m_ucControllerCount == 0) return ERR_FW_VERSION_UNMATCH;
        // A controller whose configuration base was not found is not one the
        // programs may list or run: the table is emptied.
        if (ReadMcfgBase() != 0) {
            util.m_ucControllerCount = 0;
            return ERR_IO;
        }
        for (uint8_t i = 0; i < util.m_ucControllerCount; ++i) TakeSnapshot(util, util.m_aController[i]);
        return ERR_SUCCESS;
    } catch (const WorkerStopped&) {
        throw;
    } catch (...) {
        LogError({kScan, 131}, " dwErrorCode %d", errno);
        return ERR_IO;
    }
}

// A J45x card the table does not take is an error: a run would leave it untouched.
void Discovery::NoteLeftOut(CUtility& util, uint8_t bus, uint8_t dev, uint8_t fn) {
    if (util.m_ucLeftOutCount < 0xFF) ++util.m_ucLeftOutCount;
    m_leftOut.push_back({bus, dev, fn,
                         util.m_ucControllerCount >= kMaxControllers ? LeftOutReason::TableFull : LeftOutReason::NoFlash});
    LogError({kScan, 96}, " J45xController at Bus[%02d], Device[%02d], Function[%02d] left out of the table\r\n", bus, dev, fn);
}

void Discovery::RecordController(CUtility& util, uint8_t bus, uint8_t dev, uint8_t fn, uint8_t bReadFlash,
                                 const FlashIdentifier& identify, bool& skipRestOfDevice) {
    const uint8_t count = util.m_ucControllerCount;
    if (count >= kMaxControllers) {
        Trace({kScan, 68},
              " Table full, J45xController at Bus[%02d], Device[%02d], Function[%02d] "
              "not recorded\r\n",
              bus, dev, fn);
        return;
    }
    // A new record starts empty, so nothing of an earlier scan (a base, a
    // snapshot) can be taken for this controller's.
    ControllerInfo& rec = util.m_aController[count];
    rec = ControllerInfo{};
    rec.ucBus = bus;
    rec.ucDevice = dev;
    rec.ucFunction = fn;
    rec.ucLinkStatus = static_cast<uint8_t>(m_lib.PCI_Read_BYTE(bus, dev, fn, 0x92));
    Trace({kScan, 74}, " Find J45xController[%d], Bus[%02d], Device[%02d], Function[%02d], Gen[%d] \t", count, bus, dev,
          fn, rec.ucLinkStatus);
    if (bReadFlash == 1) {
        uint32_t romSizeKb = 0;
        if (!identify(rec, romSizeKb)) {
            Trace({kScan, 80}, " J45xController[%d], SPI -RoM  do not support..\r\n", count);
            skipRestOfDevice = true;
            return;
        }
        Trace({kScan, 88}, " J45xController[%d],  Found  Vendor[%10s],  Device[%s], ROM Size[%03dKB]\r\n", count,
              rec.szFlashVendor, rec.szFlashPart, static_cast<int>(romSizeKb));
    }
    rec.ucIndex = count;
    util.m_ucControllerCount = count + 1;
}

void Discovery::TakeSnapshot(CUtility& util, ControllerInfo& rec) {
    rec.dwCfgBase = 0;
    if (m_mcfgBase != 0) {
        rec.dwCfgBase = m_mcfgBase + (uint32_t(rec.ucBus) << 20) + (uint32_t(rec.ucDevice) << 15) +
                        (uint32_t(rec.ucFunction) << 12);
        uint8_t buf[4] = {};
        auto read = [&](uint16_t reg, uint8_t* out) {
            if (m_regs.ReadPhysBlock(rec.dwCfgBase + reg, out, 4) != 0) return false;
            m_clock.Pause(100);
            return true;
        };
        if (read(0x0A00, buf)) rec.wReg0A02 = LoadLe16(buf + 2);
        if (read(0x0A10, buf)) rec.wReg0A10 = LoadLe16(buf);
        read(0x0CA4, rec.abReg0CA4);
        read(0x0DA4, rec.abReg0DA4);
        if (read(0x0E5C, buf)) rec.wReg0E5C = LoadLe16(buf);
    }
    uint32_t lo = m_lib.PCI_Read_BYTE(rec.ucBus, rec.ucDevice, rec.ucFunction, 0xFE);
    uint32_t hi = m_lib.PCI_Read_BYTE(rec.ucBus, rec.ucDevice, rec.ucFunction, 0xFF);
    rec.wReg00FE = static_cast<uint16_t>((hi & 0xFF) << 8 | (lo & 0xFF));
    if (util.m_bUserRegEnable == 1) {
        uint8_t user[2] = {};
        m_regs.ReadRegister(rec, util.m_wUserRegAddr, user, 2);
        rec.wUserReg = LoadLe16(user);
    }
}

// The kernel's own MCFG table first: it is what the kernel itself found, and
// on current machines the firmware's tables in memory often cannot be read
// (a kernel that refuses /dev/mem there, a UEFI machine without an RSDP in
// the BIOS area). The walk through the BIOS area only where the kernel has
// no table. Each failure says what failed, for the operator.
int32_t Discovery::ReadMcfgBase() {
    m_mcfgBase = 0;
    m_baseFailure.clear();
    std::vector<uint8_t> table;
    switch (m_lib.ReadOsMcfg(table)) {
        case IAccessLib::OsTable::kRead: return TakeOsMcfgBase(table);
        case IAccessLib::OsTable::kUnreadable: return FailLookup("the kernel's MCFG table could not be read");
        case IAccessLib::OsTable::kAbsent: break;
    }
    std::vector<uint8_t> bios(kBiosAreaSize);
    if (int32_t rc = m_regs.ReadPhysBlock(kBiosArea, bios.data(), kBiosAreaSize); rc != 0)
        return FailLookup("the BIOS area could not be read", rc);
    uint32_t rsdp = 0;
    for (uint32_t off = 0; off + 8 <= kBiosAreaSize; off += 4) {
        if (std::memcmp(&bios[off], "RSD PTR ", 8) == 0) {
            rsdp = off;
            break;
        }
    }
    // A signature at the very start of the area is not taken for an RSDP.
    if (rsdp == 0 || rsdp + 20 > kBiosAreaSize) {
        Trace({kMcfg, 160}, " RSDP not found\r\n");
        return FailLookup("the kernel offers no MCFG table and the BIOS area holds no RSDP", ERR_IO, false);
    }
    Trace({kMcfg, 186}, " MCFG through the RSDP in the BIOS area\r\n");
    uint32_t rsdtAddr = LoadLe32(&bios[rsdp + 16]);
    uint8_t rsdt[kRsdtRead] = {};
    if (int32_t rc = m_regs.ReadPhysBlock(rsdtAddr, rsdt, kRsdtRead); rc != 0)
        return FailLookup("the RSDT could not be read", rc);
    uint32_t length = LoadLe32(rsdt + 4);
    uint32_t entries = length >= 36 ? (length - 36) / 4 : 0;
    if (entries > kRsdtMaxEntries) entries = kRsdtMaxEntries;
    uint8_t mcfg[kMcfgRead] = {};
    bool bFound = false;
    for (uint32_t i = 0; i < entries && !bFound; ++i) {
        uint32_t tableAddr = LoadLe32(rsdt + 36 + 4 * i);
        uint8_t sig[4] = {};
        if (int32_t rc = m_regs.ReadPhysBlock(tableAddr, sig, 4); rc != 0)
            return FailLookup("a table the RSDT lists could not be read", rc);
        if (std::memcmp(sig, "MCFG", 4) != 0) continue;
        if (int32_t rc = m_regs.ReadPhysBlock(tableAddr, mcfg, kMcfgRead); rc != 0)
            return FailLookup("the MCFG table could not be read", rc);
        bFound = true;
    }
    if (!bFound) return FailLookup("the firmware's RSDT lists no MCFG table", ERR_IO, false);
    m_mcfgBase = LoadLe32(mcfg + 44);
    Trace({kMcfg, 185}, " m_dwMcfgBase[%08X]\r\n", m_mcfgBase);
    if (m_mcfgBase == 0) return FailLookup("the MCFG table gives no base", ERR_IO, false);
    return ERR_SUCCESS;
}

int32_t Discovery::FailLookup(const std::string& what, int32_t rc, bool bAskLibrary) {
    m_mcfgBase = 0;
    m_baseFailure = what;
    if (std::string why = bAskLibrary ? m_lib.LastFailure() : std::string(); !why.empty()) m_baseFailure += ": " + why;
    LogError({kMcfg, 190}, " The memory-mapped configuration base could not be found: %s\r\n", m_baseFailure.c_str());
    return rc;
}

int32_t Discovery::TakeOsMcfgBase(const std::vector<uint8_t>& table) {
    if (table.size() < kMcfgRead || std::memcmp(table.data(), "MCFG", 4) != 0)
        return FailLookup("the kernel's MCFG table is too short or misnamed", ERR_IO, false);
    m_mcfgBase = LoadLe32(&table[44]);
    Trace({kMcfg, 188}, " MCFG from the kernel's table, m_dwMcfgBase[%08X]\r\n", m_mcfgBase);
    if (m_mcfgBase == 0) return FailLookup("the kernel's MCFG table gives no base", ERR_IO, false);
    return ERR_SUCCESS;
}

}  // namespace j45x
