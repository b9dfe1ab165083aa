/*
 * Gives the access library's configuration and memory calls through the kernel, limited to the
 * functions of the supported-ID table. Loading lists the bus, reads the MCFG table and the
 * lockdown mode, and opens VFIO devices; accesses before that fail. Configuration calls and ECAM
 * addresses end in the same path: Permit decides, then ConfigIo moves the bytes through VFIO or
 * the sysfs config file. Other physical addresses are read through /dev/mem, in firmware ranges
 * only. One mutex guards all state, and methods named Locked, like the other private helpers,
 * expect it to be held already.
 */
#include "pcihw/PciHardware.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" {
#include <pci/pci.h>
}

#include "base/ByteOrder.h"
#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "base/PciLocation.h"
#include "platform/Privileges.h"

namespace j45x::pcihw {

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFF;
constexpr uint32_t kConfigSpace = 256;   // what the ten operations reach by offset
// 4096 bytes for each of 32 devices with 8 functions make the 1 MB of a bus.
constexpr uint32_t kEcamFunction = 4096;  // one function's share of ECAM
// The vendor and device ID. Reads inside these bytes are answered from the bus list, without the
// kernel.
constexpr uint32_t kIdBytes = 4;
constexpr uint64_t kLoggedRefusalsMax = 32;  // later refusals are only counted

// Width 1 gives 0xFF. Width 4 is a case of its own because shifting a 32-bit value by 32 is
// undefined. The mask is also the value of a failed configuration read, the all-ones a PCI bus
// returns where nothing answers.
uint32_t WidthMask(uint32_t width) { return width >= 4 ? kAllOnes : (1u << (8 * width)) - 1; }

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

// m_kernel and m_vfio are built from m_options, so m_options must stay declared before them.
// m_index has one slot for each bus, device and function (256 * 32 * 8 = 65536) and holds a
// position in m_functions, or -1.
PciHardware::PciHardware(HardwareOptions options)
    : m_options(std::move(options)),
      m_kernel(m_options.pKernel != nullptr ? *m_options.pKernel : SystemKernel()),
      m_vfio(m_kernel, m_options.strDevVfio),
      m_index(1u << 16, -1) {}

PciHardware::~PciHardware() { UnloadZelIODriver(); }

// ---------------------------------------------------------------- loading

uint32_t PciHardware::LoadZelIODriver() {
    // Returns 1 when loaded, also if it already was, and 0 on failure. Each step runs only while
    // m_loadError is empty, so the first error is the one reported, and m_loadFailure is set ahead
    // of a stage to name it.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bLoaded) return 1;
    m_loadError.clear();
    m_loadFailure = LoadFailure::kSetup;
    if (m_options.bCheckPrivileges) m_loadError = platform::MissingHardwarePrivileges();
    const std::string devices = m_options.strSysfsRoot + "/bus/pci/devices";
    if (m_loadError.empty() && !m_kernel.IsFolder(devices))
        m_loadError = "The kernel offers no PCI bus in sysfs (" + devices + " does not exist).";
    if (m_loadError.empty() && !ListBusLocked()) m_loadError = "The PCI bus could not be listed: " + m_libpci.Error();
    if (m_loadError.empty()) {
        // Neither of these two reads can fail the load; what they find is kept in the state they
        // set.
        ReadFirmwareLocked();
        ReadLockdownLocked();
        m_loadFailure = LoadFailure::kVfio;
        m_loadError = OpenVfioLocked();
    }
    // Must follow OpenVfioLocked, since a card with an open VFIO device is exempt from the
    // refusal. Read-only work needs no such check.
    if (m_loadError.empty() && !m_options.bReadOnly) {
        m_loadFailure = LoadFailure::kLockdown;
        m_loadError = LockdownRefusalLocked();
    }
    // Undoes the partial load so that a later attempt starts clean. m_loadError and m_loadFailure
    // are kept for the caller to ask for.
    if (!m_loadError.empty()) {
        LogError({"PciHardware::LoadZelIODriver", 1}, " %s\r\n", m_loadError.c_str());
        ForgetBusLocked();
        m_vfio.Close();
        if (m_devMemFd >= 0) m_kernel.Close(m_devMemFd);
        m_devMemFd = -1;
        return 0;
    }
    m_loadFailure = LoadFailure::kNone;
    m_bLoaded = true;
    // Makes the first RescanBus after the load do nothing.
    m_bListFresh = true;
    m_refusals = m_loggedRefusals = 0;
    return 1;
}

// May be called repeatedly or without a load, as the destructor does. Windows handed out earlier
// stop working, and the failure texts of all threads are dropped.
uint32_t PciHardware::UnloadZelIODriver() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ForgetBusLocked();
    m_vfio.Close();
    if (m_devMemFd >= 0) m_kernel.Close(m_devMemFd);
    m_devMemFd = -1;
    m_windows.clear();
    m_failures.clear();
    m_bLoaded = false;
    return 1;
}

// Replaces the whole list, so any Listed pointer from before is invalid afterwards. libpci is
// opened read-only because it serves just for listing; accesses use this class's own descriptors.
// On failure the list stays empty.
bool PciHardware::ListBusLocked() {
    ForgetBusLocked();
    if (!m_libpci.Open(m_options.strSysfsRoot, false)) return false;
    for (pci_dev* d = m_libpci.Handle()->devices; d != nullptr; d = d->next) {
        PciFunction info{static_cast<uint32_t>(d->domain), d->bus, d->dev, d->func, d->vendor_id, d->device_id,
                         false, false};
        // The device ID goes in the upper half, as in the first configuration dword: vendor 0x1234
        // and device 0xABCD give 0xABCD1234.
        const uint32_t word = uint32_t(d->device_id) << 16 | d->vendor_id;
        for (const SupportedId& id : m_options.supportedIds) info.bClaimed = info.bClaimed || id.MatchWord() == word;
        Listed listed;
        listed.info = info;
        m_functions.push_back(std::move(listed));
    }
    for (size_t i = 0; i < m_functions.size(); ++i) {
        const PciFunction& f = m_functions[i].info;
        // The access calls name a function by bus, device and function alone, so a second segment
        // would collide with the first. Its functions stay listed but get no index entry, and Find
        // does not return them.
        if (f.dwDomain == 0) m_index[Key(f.ucBus, f.ucDevice, f.ucFunction)] = static_cast<int32_t>(i);
        else
            Trace({"PciHardware::ListBus", 1}, " %04X:%s is in another PCI segment and cannot be reached\r\n",
                  f.dwDomain, LocationText(f.ucBus, f.ucDevice, f.ucFunction).c_str());
    }
    return true;
}

// Closes the sysfs config descriptors before the entries holding them go. VFIO descriptors are not
// closed here: a failed load and an unload call m_vfio.Close() for that.
void PciHardware::ForgetBusLocked() {
    for (Listed& fn : m_functions)
        if (fn.configFd >= 0) m_kernel.Close(fn.configFd);
    m_functions.clear();
    std::fill(m_index.begin(), m_index.end(), -1);
    m_libpci.Close();
}

void PciHardware::ReadFirmwareLocked() {
    m_osMcfg.clear();
    m_ecam.clear();
    m_osMcfgError.clear();
    const std::string path = m_options.strSysfsRoot + "/firmware/acpi/tables/MCFG";
    std::string text;
    const int error = m_kernel.ReadFile(path, text);
    // Absent and unreadable must stay apart: only an absent table opens the way to /dev/mem, while
    // an unreadable one is reported as an error.
    m_osMcfgState = error == 0 ? OsTable::kRead : error == ENOENT ? OsTable::kAbsent : OsTable::kUnreadable;
    if (m_osMcfgState == OsTable::kUnreadable) m_osMcfgError = path + ": " + KernelReason(error);
    m_osMcfg.assign(text.begin(), text.end());
    for (const EcamRange& r : ParseMcfg(m_osMcfg))
        if (r.wSegment == 0) m_ecam.push_back(r);
    // The firmware's own tables in memory are only the way to the base where
    // the kernel has no table of its own.
    m_firmware.clear();
    // Overwritten without closing, so an earlier descriptor must be closed by now; the failed load
    // and the unload both do that.
    m_devMemFd = -1;
    m_devMemError = 0;
    if (m_osMcfgState != OsTable::kAbsent) return;
    m_devMemFd = m_kernel.Open(m_options.strDevMem, O_RDONLY);
    if (m_devMemFd < 0) {
        // Open gives -errno: -13 becomes m_devMemError 13, and the descriptor goes back to the
        // plain -1 the other methods test for.
        m_devMemError = -m_devMemFd;
        m_devMemFd = -1;
        return;
    }
    std::string iomem;
    // If the memory map cannot be read, m_firmware stays empty and every address outside ECAM is
    // refused.
    if (m_kernel.ReadFile(m_options.strIomem, iomem) == 0) m_firmware = FirmwareRanges(iomem);
}

void PciHardware::ReadLockdownLocked() {
    std::string text;
    // A file that cannot be read counts as no lockdown; the kernel's own refusals still show up at
    // the access.
    m_lockdown = m_kernel.ReadFile(m_options.strLockdown, text) == 0 ? ActiveLockdown(text) : "none";
}

// Read-only work opens no VFIO device: vfio-pci resets a card when a
// program opens it and again when it lets it go, and the kernel serves reads
// through sysfs even under lockdown.
std::string PciHardware::OpenVfioLocked() {
    // An empty text means success, here as in the other helpers that return a reason.
    if (m_options.bReadOnly) return {};
    SysfsFunctions sysfs(m_kernel, m_options.strSysfsRoot);
    auto nameOf = [](const PciFunction& f) {
        char name[32];
        // The folder name sysfs uses, such as 0000:03:00.0.
        std::snprintf(name, sizeof name, "%04x:%02x:%02x.%x", f.dwDomain, f.ucBus, f.ucDevice, f.ucFunction);
        return std::string(name);
    };
    // Another supported card bound to vfio-pci may share the group: it is ours.
    auto mayShare = [&](const std::string& peer) {
        // Being in the ID table is not enough: the peer must be bound to vfio-pci as well,
        // otherwise it counts as foreign to the group.
        for (const Listed& other : m_functions)
            if (other.info.bClaimed && nameOf(other.info) == peer) return sysfs.Driver(peer) == kVfioDriver;
        return false;
    };
    std::string first;
    for (Listed& fn : m_functions) {
        if (!fn.info.bClaimed || fn.info.dwDomain != 0) continue;
        const std::string name = nameOf(fn.info);
        // Cards on another driver, or on none, keep vfio.fd negative and are reached through their
        // sysfs config file.
        if (sysfs.Driver(name) != kVfioDriver) continue;
        // Tells of the driver binding, not of success: opening may still fail below. Whether VFIO
        // is in use is decided by vfio.fd.
        fn.info.bVfio = true;
        const std::string where = LocationText(fn.info.ucBus, fn.info.ucDevice, fn.info.ucFunction);
        const std::string group = sysfs.Group(name);
        std::string why;
        if (group.empty()) {
            fn.unreachable = where + " is bound to vfio-pci but has no IOMMU group (the IOMMU is off)";
        } else if (std::string foreign = sysfs.ForeignPeer(name, mayShare); !foreign.empty()) {
            fn.unreachable = where + " cannot be reached through VFIO: its IOMMU group " + group + " also holds " +
                             foreign + ", which is not a bridge";
        } else if (!m_vfio.OpenDevice(name, group, fn.vfio, why)) {
            fn.unreachable = where + " cannot be reached through VFIO: " + why;
        }
        // The loop goes on after a failure so that each card gets its own text for Permit to
        // report. The first one is returned: it fails a load, but a rescan only records it.
        if (!fn.unreachable.empty() && first.empty()) first = fn.unreachable;
    }
    return first;
}

std::string PciHardware::LockdownRefusalLocked() const {
    if (!Locked()) return {};
    std::string cards;
    for (const Listed& fn : m_functions) {
        // One supported card without an open VFIO device is enough to refuse the load, and the
        // message names all such cards.
        if (!fn.info.bClaimed || fn.vfio.fd >= 0) continue;
        cards += (cards.empty() ? "" : ", ") + LocationText(fn.info.ucBus, fn.info.ucDevice, fn.info.ucFunction);
    }
    if (cards.empty()) return {};
    const bool bSeveral = cards.find(',') != std::string::npos;
    return "Kernel lockdown (Secure Boot) is on (lockdown=" + m_lockdown +
           "): the kernel refuses every write to PCI configuration space except through VFIO, and " + cards +
           (bSeveral ? " are" : " is") + " not bound to vfio-pci. Nothing was written. Bind the cards to vfio-pci (as root: j45xctl vfio bind "
           "--controller all; README, \"Station PCs\"), or work with --read-only.";
}

void PciHardware::RescanBus() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bLoaded) return;
    // The list the load just took is the bus as it is now.
    if (m_bListFresh) {
        // Skips one rescan only; the next call lists the bus anew.
        m_bListFresh = false;
        return;
    }
    if (!ListBusLocked()) {
        // The old list is already gone, so until a rescan succeeds accesses find no function. The
        // library still counts as loaded.
        Fail("PciHardware::RescanBus", "the PCI bus could not be listed again: " + m_libpci.Error());
        return;
    }
    // Recorded, not fatal: the cards without an unreachable text can still be used.
    if (std::string why = OpenVfioLocked(); !why.empty()) Fail("PciHardware::RescanBus", why);
}

std::string PciHardware::Methods() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t claimed = 0, vfio = 0;
    for (const Listed& f : m_functions) {
        claimed += f.info.bClaimed ? 1 : 0;
        vfio += f.vfio.fd >= 0 ? 1 : 0;
    }
    const std::string method = pci_get_method_name(PCI_ACCESS_SYS_BUS_PCI);
    std::string text = "the bus listed through libpci (" + method + ", " + std::to_string(m_functions.size()) +
                       " functions listed, " + std::to_string(claimed) + " in the ID table, " + std::to_string(vfio) +
                       " of them through VFIO); configuration space through " + m_options.strSysfsRoot +
                       "/bus/pci/devices/*/config, or VFIO; kernel lockdown: " + m_lockdown + "; ";
    if (m_ecam.empty()) {
        text += "memory-mapped registers: none (the kernel offers no MCFG table); ";
    } else {
        for (const EcamRange& r : m_ecam) {
            char range[96];
            std::snprintf(range, sizeof range, "ECAM at %s for buses %02X-%02X", Hex(r.qwBase).c_str(),
                          r.ucStartBus, r.ucEndBus);
            text += "memory-mapped registers: " + std::string(range) + ", the same way; ";
        }
    }
    // The same order as in ReadFirmwareLocked: the kernel's table first, then its read error, and
    // /dev/mem only when there is no table.
    if (m_osMcfgState == OsTable::kRead) text += "firmware tables: the kernel's MCFG table";
    else if (m_osMcfgState == OsTable::kUnreadable) text += "firmware tables: " + m_osMcfgError;
    else if (m_devMemFd >= 0) text += "firmware tables: " + m_options.strDevMem + " (read only)";
    else text += "firmware tables: none (" + m_options.strDevMem + ": " + KernelReason(m_devMemError) + ")";
    if (m_options.bReadOnly) text += "; read-only";
    return text;
}

std::string PciHardware::LoadError() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_loadError;
}

std::vector<PciFunction> PciHardware::Functions() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<PciFunction> out;
    for (const Listed& f : m_functions) out.push_back(f.info);
    return out;
}

uint64_t PciHardware::Refusals() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refusals;
}

LoadFailure PciHardware::LoadFailureKind() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_loadFailure;
}

std::string PciHardware::Lockdown() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lockdown;
}

bool PciHardware::ReadOsMcfgTable(std::vector<uint8_t>& table) { return ReadOsMcfg(table) == OsTable::kRead; }

// Fills the table only when the state is kRead and leaves it alone otherwise. An unreadable table
// also stores its reason for LastFailure. Before a load the answer is kAbsent.
IAccessLib::OsTable PciHardware::ReadOsMcfg(std::vector<uint8_t>& table) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bLoaded) return OsTable::kAbsent;
    if (m_osMcfgState == OsTable::kUnreadable) m_failures[std::this_thread::get_id()] = m_osMcfgError;
    if (m_osMcfgState == OsTable::kRead) table = m_osMcfg;
    return m_osMcfgState;
}

// The text is kept for each thread, so one thread's failure does not hide another's. A later
// success does not clear it: it has a meaning only right after a call that failed.
std::string PciHardware::LastFailure() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_failures.find(std::this_thread::get_id());
    return it == m_failures.end() ? std::string() : it->second;
}

// ---------------------------------------------------------------- the gate

PciHardware::Listed* PciHardware::Find(uint32_t bus, uint32_t device, uint32_t function) {
    // The ranges are checked before the index is used. The returned pointer holds until the bus is
    // listed again.
    if (bus > 255 || device > 31 || function > 7) return nullptr;
    const int32_t at = m_index[Key(bus, device, function)];
    return at < 0 ? nullptr : &m_functions[static_cast<size_t>(at)];
}

// The gate before ConfigIo. Null means refused, with the reason stored and counted. The checks run
// from general to particular: read-only mode, presence, the ID table, then VFIO reachability, so a
// write in read-only mode is refused before its address is even looked up.
PciHardware::Listed* PciHardware::Permit(const char* what, uint32_t bus, uint32_t device, uint32_t function,
                                         uint32_t offset, bool bWrite) {
    // The text is only made for a refusal: a permitted access stays cheap.
    auto where = [&] { return LocationText(bus, device, function) + " offset " + Hex(offset); };
    if (bWrite && m_options.bReadOnly) {
        Refuse(what, "read-only mode, nothing is written (" + where() + ")");
        return nullptr;
    }
    Listed* fn = Find(bus, device, function);
    if (fn == nullptr) {
        Refuse(what, "no function at " + where());
        return nullptr;
    }
    if (!fn->info.bClaimed) {
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04X:%04X", fn->info.wVendorId, fn->info.wDeviceId);
        Refuse(what, "the function at " + where() + " (" + ids + ") is not in the supported-controller table");
        return nullptr;
    }
    if (!fn->unreachable.empty()) {
        Refuse(what, fn->unreachable);
        return nullptr;
    }
    return fn;
}

void PciHardware::Refuse(const char* what, const std::string& why) {
    ++m_refusals;
    m_failures[std::this_thread::get_id()] = "refused: " + why;
    // The 32nd refusal is logged with the closing note; from the 33rd on they are still counted
    // and stored for LastFailure, but not logged.
    if (m_loggedRefusals >= kLoggedRefusalsMax) return;
    ++m_loggedRefusals;
    LogError({what, 1}, " Refused: %s%s\r\n", why.c_str(),
              m_loggedRefusals == kLoggedRefusalsMax ? " (further refusals are counted, not logged)" : "");
}

// For accesses that were allowed but went wrong. Unlike Refuse it does not raise the refusal
// count, and each one is logged.
void PciHardware::Fail(const char* what, const std::string& why) {
    m_failures[std::this_thread::get_id()] = why;
    LogError({what, 2}, " %s\r\n", why.c_str());
}

std::string PciHardware::Reason(int error) const {
    std::string text = KernelReason(error);
    // Both signs are tested because ConfigIo passes -errno while ReadMapped gives a positive
    // errno.
    if (Locked() && (error == EPERM || error == -EPERM))
        text += "; kernel lockdown (Secure Boot) is on: bind the card to vfio-pci (README, \"Station PCs\")";
    return text;
}

// Moves the bytes of one access that Permit has let through and returns the reason, empty on
// success. The caller adds the address and records the failure.
std::string PciHardware::ConfigIo(Listed& fn, uint32_t offset, uint32_t width, uint8_t* bytes, bool bWrite) {
    ssize_t done;
    if (fn.vfio.fd >= 0) {
        // With 256 bytes served, 4 bytes at 0xFD would end at 257 and are turned down here. The
        // check matters because configuration space is one region within the VFIO descriptor,
        // starting at qwConfigOffset.
        if (offset + width > fn.vfio.qwConfigSize) return "VFIO serves no such bytes of this function";
        const uint64_t at = fn.vfio.qwConfigOffset + offset;
        done = bWrite ? m_kernel.Pwrite(fn.vfio.fd, bytes, width, at) : m_kernel.Pread(fn.vfio.fd, bytes, width, at);
    } else {
        const int fd = ConfigFile(fn);
        if (fd < 0) return ConfigPath(fn) + ": " + Reason(fd);
        done = bWrite ? m_kernel.Pwrite(fd, bytes, width, offset) : m_kernel.Pread(fd, bytes, width, offset);
    }
    if (done < 0) return Reason(static_cast<int>(done));
    // A short transfer is a failure too: a read past the end of the config file returns 0 bytes,
    // not an error, and would otherwise pass as zeros.
    if (done != static_cast<ssize_t>(width)) return "the kernel serves no such bytes of this function";
    return {};
}

// ---------------------------------------------------------------- configuration space

uint32_t PciHardware::ReadConfigLocked(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
                                       uint32_t width) {
    // A failed read returns all ones of its width, which a register may also hold. This early
    // return stores no reason; the later refusals and failures do.
    if (!m_bLoaded || offset + width > kConfigSpace) return WidthMask(width);
    // IDs are given for any listed function, supported or not, so a caller can scan the bus
    // without being refused. With 0xABCD1234 stored, one byte at offset 2 is 0xCD. An absent
    // function reads all ones and is not counted as a refusal.
    if (offset + width <= kIdBytes) {
        const Listed* fn = Find(bus, device, function);
        if (fn == nullptr) return WidthMask(width);
        const uint32_t ids = uint32_t(fn->info.wDeviceId) << 16 | fn->info.wVendorId;
        return (ids >> (8 * offset)) & WidthMask(width);
    }
    Listed* fn = Permit("PciHardware::PCI_Read", bus, device, function, offset, false);
    if (fn == nullptr) return WidthMask(width);
    uint8_t bytes[4] = {};
    if (std::string why = ConfigIo(*fn, offset, width, bytes, false); !why.empty()) {
        Fail("PciHardware::PCI_Read", LocationText(bus, device, function) + " offset " + Hex(offset) + ": " + why);
        return WidthMask(width);
    }
    return LoadLe(bytes, width);
}

uint32_t PciHardware::WriteConfigLocked(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
                                        uint32_t width, uint32_t value) {
    if (!m_bLoaded) return kAllOnes;
    // There is no shortcut for the ID bytes here: a write to them passes the gate like any other.
    // The result is 0 on success and all ones on failure.
    Listed* fn = Permit("PciHardware::PCI_Write", bus, device, function, offset, true);
    if (fn == nullptr) return kAllOnes;
    if (offset + width > kConfigSpace) {
        Fail("PciHardware::PCI_Write", "offset " + Hex(offset) + " is beyond configuration space");
        return kAllOnes;
    }
    uint8_t bytes[4];
    StoreLe(bytes, value, width);
    if (std::string why = ConfigIo(*fn, offset, width, bytes, true); !why.empty()) {
        Fail("PciHardware::PCI_Write", LocationText(bus, device, function) + " offset " + Hex(offset) + ": " + why);
        return kAllOnes;
    }
    return 0;
}

// The public calls take the mutex and hand over to the Locked methods. Those must not call back
// into a public method, since std::mutex cannot be locked twice by one thread.
uint32_t PciHardware::PCI_Read_BYTE(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return ReadConfigLocked(bus, device, function, offset, 1);
}

uint32_t PciHardware::PCI_Read_DWORD(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return ReadConfigLocked(bus, device, function, offset, 4);
}

uint32_t PciHardware::PCI_Write_Byte(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
                                     uint32_t value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return WriteConfigLocked(bus, device, function, offset, 1, value);
}

uint32_t PciHardware::PCI_Write_DWORD(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
                                      uint32_t value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return WriteConfigLocked(bus, device, function, offset, 4, value);
}

// ---------------------------------------------------------------- physical memory

bool PciHardware::DecodeEcam(uint64_t physical, uint32_t& bus, uint32_t& device, uint32_t& function,
                             uint32_t& offset) const {
    for (const EcamRange& r : m_ecam) {
        // The base belongs to bus 0 even when the range starts later: base 0xE0000000 with start
        // bus 0x10 begins at 0xE1000000. One is added to the end bus before the shift, so the last
        // bus counts in full.
        const uint64_t first = r.qwBase + (uint64_t(r.ucStartBus) << 20);
        const uint64_t end = r.qwBase + ((uint64_t(r.ucEndBus) + 1) << 20);
        if (physical < first || physical >= end) continue;
        // With base 0xE0000000, address 0xE0312004 leaves 0x312004: bus 3, device 2, function 2,
        // offset 4.
        const uint64_t rel = physical - r.qwBase;
        bus = static_cast<uint32_t>(rel >> 20);
        device = static_cast<uint32_t>(rel >> 15) & 0x1F;
        function = static_cast<uint32_t>(rel >> 12) & 0x7;
        offset = static_cast<uint32_t>(rel) & 0xFFF;
        return true;
    }
    return false;
}

// Maps no memory: it records a window and returns a handle, or 0 on failure. An ECAM address is
// taken whatever function it belongs to, because the ID table is applied at each access.
MappedAddr PciHardware::MapZelIO(uint32_t physical, uint32_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bLoaded || length == 0) return 0;
    uint32_t b, d, f, o;
    if (!DecodeEcam(physical, b, d, f, o)) {
        if (m_devMemFd < 0) {
            Fail("PciHardware::MapZelIO",
                 "physical address " + Hex(physical) + " cannot be mapped: " +
                     (m_osMcfgState != OsTable::kAbsent ? "firmware memory is only read where the kernel has no MCFG table"
                                                        : m_options.strDevMem + ": " + Reason(m_devMemError)));
            return 0;
        }
        // Only the first byte is checked here; ReadMEM checks the full width of each read.
        if (!Contains(m_firmware, physical, 1)) {
            Refuse("PciHardware::MapZelIO", "physical address " + Hex(physical) + " holds no firmware table");
            return 0;
        }
    }
    uint32_t id = m_nextWindow++;
    // Zero is skipped when the counter wraps, because an id of 0 with physical address 0 would
    // look like a failed mapping.
    if (m_nextWindow == 0) m_nextWindow = 1;
    m_windows[id] = {physical, length};
    // The id is in the upper half and the address in the lower: id 5 at 0xE0000000 gives
    // 0x5E0000000. A caller can add an offset to the handle and still name the same window.
    return (MappedAddr(id) << 32) | physical;
}

uint32_t PciHardware::UnmapZelIO(MappedAddr mapped, uint32_t /*length*/) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An unknown id erases nothing, and the result is 0 either way.
    m_windows.erase(static_cast<uint32_t>(mapped >> 32));
    return 0;
}

// Turns a handle plus offset back into a physical address, provided that the window exists, the
// width is 1 or 4 and the access lies fully inside.
bool PciHardware::Translate(MappedAddr address, uint32_t width, uint32_t& physical) {
    auto it = m_windows.find(static_cast<uint32_t>(address >> 32));
    if (it == m_windows.end() || (width != 1 && width != 4)) return false;
    physical = static_cast<uint32_t>(address);
    const uint64_t offset = uint64_t(physical) - it->second.physical;
    // The lower bound needs its own test: one byte below the window the unsigned offset wraps, and
    // adding width 4 gives 3, which would pass the length test.
    return physical >= it->second.physical && offset + width <= it->second.length;
}

std::string PciHardware::ConfigPath(const Listed& fn) const {
    char name[64];
    std::snprintf(name, sizeof name, "/bus/pci/devices/%04x:%02x:%02x.%x/config", fn.info.dwDomain, fn.info.ucBus,
                  fn.info.ucDevice, fn.info.ucFunction);
    return m_options.strSysfsRoot + name;
}

// Opened at the first access and kept until the bus is listed again or the library unloaded. A
// failed open is not remembered, so the next access tries again.
int PciHardware::ConfigFile(Listed& fn) {
    if (fn.configFd >= 0) return fn.configFd;
    const int fd = m_kernel.Open(ConfigPath(fn), m_options.bReadOnly ? O_RDONLY : O_RDWR);
    if (fd >= 0) fn.configFd = fd;
    return fd;
}

int32_t PciHardware::EcamAccess(uint64_t physical, uint32_t width, uint32_t* pValue, bool bWrite) {
    uint32_t bus, device, function, offset;
    // The result is not looked at: both callers have already decoded this address with success.
    DecodeEcam(physical, bus, device, function, offset);
    const char* what = bWrite ? "PciHardware::WriteMEM" : "PciHardware::ReadMEM";
    // Four bytes at 0xFFE would end at 4098, inside the next function, which Permit would not have
    // checked.
    if (offset + width > kEcamFunction) {
        Fail(what, "an access across the end of a function's configuration space");
        return ERR_IO;
    }
    // ID reads succeed here even for an absent function, with all ones as the value, just as a
    // scan through ECAM expects.
    if (!bWrite && offset + width <= kIdBytes) {
        *pValue = ReadConfigLocked(bus, device, function, offset, width);
        return ERR_SUCCESS;
    }
    // From here offsets up to 4095 can be reached, where the PCI_Read and PCI_Write calls stop at
    // 256.
    Listed* fn = Permit(what, bus, device, function, offset, bWrite);
    if (fn == nullptr) return ERR_IO;
    uint8_t bytes[4] = {};
    if (bWrite) StoreLe(bytes, *pValue, width);
    if (std::string why = ConfigIo(*fn, offset, width, bytes, bWrite); !why.empty()) {
        Fail(what, LocationText(bus, device, function) + " offset " + Hex(offset) + ": " + why);
        return ERR_IO;
    }
    // On failure the caller's value is left as it was.
    if (!bWrite) *pValue = LoadLe(bytes, width);
    return ERR_SUCCESS;
}

int32_t PciHardware::ReadMEM(MappedAddr address, uint32_t width, uint32_t* pValue) {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint32_t physical = 0;
    // A bad handle or width returns ERR_IO without storing a reason, so LastFailure may still hold
    // an older text.
    if (!m_bLoaded || !Translate(address, width, physical)) return ERR_IO;
    uint32_t b, d, f, o;
    // ECAM comes first: its registers are read through the config file or VFIO, not through
    // /dev/mem.
    if (DecodeEcam(physical, b, d, f, o)) return EcamAccess(physical, width, pValue, false);
    if (m_devMemFd < 0 || !Contains(m_firmware, physical, width)) {
        Refuse("PciHardware::ReadMEM", "physical address " + Hex(physical) + " holds no firmware table");
        return ERR_IO;
    }
    uint8_t bytes[4] = {};
    if (int error = m_kernel.ReadMapped(m_devMemFd, physical, width, bytes)) {
        Fail("PciHardware::ReadMEM", m_options.strDevMem + " at " + Hex(physical) + ": " + Reason(error));
        return ERR_IO;
    }
    *pValue = LoadLe(bytes, width);
    return ERR_SUCCESS;
}

int32_t PciHardware::WriteMEM(MappedAddr address, uint32_t width, const uint32_t* pValue) {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint32_t physical = 0;
    if (!m_bLoaded || !Translate(address, width, physical)) return ERR_IO;
    uint32_t b, d, f, o;
    // Memory outside ECAM has no write path at all; /dev/mem itself is opened with O_RDONLY.
    if (!DecodeEcam(physical, b, d, f, o)) {
        Refuse("PciHardware::WriteMEM", "physical memory outside the ECAM range is never written (" + Hex(physical) +
                                            ")");
        return ERR_IO;
    }
    // A masked copy, because EcamAccess takes one non-const pointer for both directions. For width
    // 1, 0x1FF becomes 0xFF.
    uint32_t value = *pValue & WidthMask(width);
    return EcamAccess(physical, width, &value, true);
}

}  // namespace j45x::pcihw
