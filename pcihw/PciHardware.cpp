#include "pcihw/PciHardware.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "platform/Files.h"
#include "platform/Privileges.h"

namespace j45x::pcihw {

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFF;
constexpr uint32_t kConfigSpace = 256;   // what the ten operations reach by offset
constexpr uint32_t kEcamFunction = 4096;  // one function's share of ECAM
constexpr uint32_t kIdBytes = 4;
constexpr uint64_t kLoggedRefusalsMax = 32;  // later refusals are only counted
constexpr size_t kKernelFileMax = 1 << 20;    // an MCFG table, /proc/iomem

uint32_t WidthMask(uint32_t width) { return width >= 4 ? kAllOnes : (1u << (8 * width)) - 1; }

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

PciHardware::PciHardware(HardwareOptions options) : m_options(std::move(options)), m_index(1u << 16, -1) {}

PciHardware::~PciHardware() { UnloadZelIODriver(); }

// ---------------------------------------------------------------- loading

uint32_t PciHardware::LoadZelIODriver() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bLoaded) return 1;
    m_loadError.clear();
    if (m_options.bCheckPrivileges) m_loadError = platform::MissingHardwarePrivileges();
    const std::string devices = m_options.strSysfsRoot + "/bus/pci/devices";
    if (m_loadError.empty() && !IsDirectory(devices))
        m_loadError = "The kernel offers no PCI bus in sysfs (" + devices + " does not exist).";
    if (m_loadError.empty() && !ListBusLocked()) m_loadError = "The PCI bus could not be listed: " + m_libpci.Error();
    if (!m_loadError.empty()) {
        LogError({"PciHardware::LoadZelIODriver", 1}, " %s\r\n", m_loadError.c_str());
        return 0;
    }
    ReadFirmwareLocked();
    m_bLoaded = true;
    m_bListFresh = true;
    m_refusals = m_loggedRefusals = 0;
    return 1;
}

uint32_t PciHardware::UnloadZelIODriver() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ForgetBusLocked();
    if (m_devMemFd >= 0) ::close(m_devMemFd);
    m_devMemFd = -1;
    m_windows.clear();
    m_bLoaded = false;
    return 1;
}

bool PciHardware::ListBusLocked() {
    ForgetBusLocked();
    if (!m_libpci.Open(m_options.strSysfsRoot, !m_options.bReadOnly)) return false;
    for (pci_dev* d = m_libpci.Handle()->devices; d != nullptr; d = d->next) {
        PciFunction info{static_cast<uint32_t>(d->domain), d->bus, d->dev, d->func, d->vendor_id, d->device_id,
                         false};
        const uint32_t word = uint32_t(d->device_id) << 16 | d->vendor_id;
        for (const SupportedId& id : m_options.supportedIds) info.bClaimed = info.bClaimed || id.MatchWord() == word;
        m_functions.push_back({info, d});
    }
    for (size_t i = 0; i < m_functions.size(); ++i) {
        const PciFunction& f = m_functions[i].info;
        if (f.dwDomain == 0) m_index[Key(f.ucBus, f.ucDevice, f.ucFunction)] = static_cast<int32_t>(i);
        else
            Trace({"PciHardware::ListBus", 1}, " %04X:%s is in another PCI segment and cannot be reached\r\n",
                  f.dwDomain, LocationText(f.ucBus, f.ucDevice, f.ucFunction).c_str());
    }
    return true;
}

void PciHardware::ForgetBusLocked() {
    for (Listed& fn : m_functions)
        if (fn.configFd >= 0) ::close(fn.configFd);
    m_functions.clear();
    std::fill(m_index.begin(), m_index.end(), -1);
    m_libpci.Close();
}

void PciHardware::ReadFirmwareLocked() {
    m_osMcfg.clear();
    m_ecam.clear();
    if (platform::ReadWholeFile(m_options.strSysfsRoot + "/firmware/acpi/tables/MCFG", kKernelFileMax, m_osMcfg).Ok())
        for (const EcamRange& r : ParseMcfg(m_osMcfg))
            if (r.wSegment == 0) m_ecam.push_back(r);
    m_devMemFd = ::open(m_options.strDevMem.c_str(), O_RDONLY | O_CLOEXEC);
    // A memory image in a regular file (tests) ends where the file does:
    // a mapping beyond its end would fault.
    struct stat st {};
    m_devMemLimit = m_devMemFd >= 0 && ::fstat(m_devMemFd, &st) == 0 && S_ISREG(st.st_mode)
                        ? static_cast<uint64_t>(st.st_size)
                        : UINT64_MAX;
    m_firmware.clear();
    std::string iomem;
    if (m_devMemFd >= 0 && platform::ReadWholeFile(m_options.strIomem, kKernelFileMax, iomem).Ok())
        m_firmware = FirmwareRanges(iomem);
}

void PciHardware::RescanBus() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bLoaded) return;
    // The list the load just took is the bus as it is now.
    if (m_bListFresh) {
        m_bListFresh = false;
        return;
    }
    if (!ListBusLocked()) Fail("PciHardware::RescanBus", "the PCI bus could not be listed again: " + m_libpci.Error());
}

std::string PciHardware::Methods() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t claimed = 0;
    for (const Listed& f : m_functions) claimed += f.info.bClaimed ? 1 : 0;
    const std::string method = pci_get_method_name(PCI_ACCESS_SYS_BUS_PCI);
    std::string text = "configuration space through libpci (" + method + ", " + std::to_string(m_functions.size()) +
                       " functions listed, " + std::to_string(claimed) + " in the ID table); ";
    if (m_ecam.empty()) {
        text += "memory-mapped registers: none (the kernel offers no MCFG table); ";
    } else {
        for (const EcamRange& r : m_ecam) {
            char range[96];
            std::snprintf(range, sizeof range, "ECAM at %s for buses %02X-%02X", Hex(r.qwBase).c_str(),
                          r.ucStartBus, r.ucEndBus);
            text += "memory-mapped registers: " + std::string(range) + " through " + m_options.strSysfsRoot +
                    "/bus/pci/devices/*/config; ";
        }
    }
    if (m_devMemFd >= 0) text += "firmware tables: " + m_options.strDevMem + " (read only)";
    else if (!m_osMcfg.empty()) text += "firmware tables: no " + m_options.strDevMem + ", the kernel's MCFG table";
    else text += "firmware tables: none";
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

bool PciHardware::ReadOsMcfgTable(std::vector<uint8_t>& table) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bLoaded || m_osMcfg.empty()) return false;
    table = m_osMcfg;
    return true;
}

// ---------------------------------------------------------------- the gate

PciHardware::Listed* PciHardware::Find(uint32_t bus, uint32_t device, uint32_t function) {
    if (bus > 255 || device > 31 || function > 7) return nullptr;
    const int32_t at = m_index[Key(bus, device, function)];
    return at < 0 ? nullptr : &m_functions[static_cast<size_t>(at)];
}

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
    return fn;
}

void PciHardware::Refuse(const char* what, const std::string& why) {
    ++m_refusals;
    if (m_loggedRefusals >= kLoggedRefusalsMax) return;
    ++m_loggedRefusals;
    LogError({what, 1}, " Refused: %s%s\r\n", why.c_str(),
              m_loggedRefusals == kLoggedRefusalsMax ? " (further refusals are counted, not logged)" : "");
}

void PciHardware::Fail(const char* what, const std::string& why) {
    LogError({what, 2}, " %s\r\n", why.c_str());
}

// ---------------------------------------------------------------- configuration space

uint32_t PciHardware::ReadConfigLocked(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
                                       uint32_t width) {
    if (!m_bLoaded || offset + width > kConfigSpace) return WidthMask(width);
    if (offset + width <= kIdBytes) {
        const Listed* fn = Find(bus, device, function);
        if (fn == nullptr) return WidthMask(width);
        const uint32_t ids = uint32_t(fn->info.wDeviceId) << 16 | fn->info.wVendorId;
        return (ids >> (8 * offset)) & WidthMask(width);
    }
    Listed* fn = Permit("PciHardware::PCI_Read", bus, device, function, offset, false);
    if (fn == nullptr) return WidthMask(width);
    uint8_t bytes[4] = {};
    auto* dev = static_cast<pci_dev*>(fn->device);
    const int pos = static_cast<int>(offset), len = static_cast<int>(width);
    int ok = 0;
    if (m_libpci.Broken() || !m_libpci.Call([&] { ok = pci_read_block(dev, pos, bytes, len); }) || !ok) {
        Fail("PciHardware::PCI_Read", LocationText(bus, device, function) + " offset " + Hex(offset) + ": " +
                                          (m_libpci.Error().empty() ? "read failed" : m_libpci.Error()));
        return WidthMask(width);
    }
    return LoadLe(bytes, width);
}

uint32_t PciHardware::WriteConfigLocked(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
                                        uint32_t width, uint32_t value) {
    if (!m_bLoaded) return kAllOnes;
    Listed* fn = Permit("PciHardware::PCI_Write", bus, device, function, offset, true);
    if (fn == nullptr) return kAllOnes;
    if (offset + width > kConfigSpace) {
        Fail("PciHardware::PCI_Write", "offset " + Hex(offset) + " is beyond configuration space");
        return kAllOnes;
    }
    uint8_t bytes[4];
    StoreLe(bytes, value, width);
    auto* dev = static_cast<pci_dev*>(fn->device);
    const int pos = static_cast<int>(offset), len = static_cast<int>(width);
    int ok = 0;
    if (m_libpci.Broken() || !m_libpci.Call([&] { ok = pci_write_block(dev, pos, bytes, len); }) || !ok) {
        Fail("PciHardware::PCI_Write", LocationText(bus, device, function) + " offset " + Hex(offset) + ": " +
                                           (m_libpci.Error().empty() ? "write failed" : m_libpci.Error()));
        return kAllOnes;
    }
    return 0;
}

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
        const uint64_t first = r.qwBase + (uint64_t(r.ucStartBus) << 20);
        const uint64_t end = r.qwBase + ((uint64_t(r.ucEndBus) + 1) << 20);
        if (physical < first || physical >= end) continue;
        const uint64_t rel = physical - r.qwBase;
        bus = static_cast<uint32_t>(rel >> 20);
        device = static_cast<uint32_t>(rel >> 15) & 0x1F;
        function = static_cast<uint32_t>(rel >> 12) & 0x7;
        offset = static_cast<uint32_t>(rel) & 0xFFF;
        return true;
    }
    return false;
}

MappedAddr PciHardware::MapZelIO(uint32_t physical, uint32_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bLoaded || length == 0) return 0;
    uint32_t b, d, f, o;
    if (!DecodeEcam(physical, b, d, f, o)) {
        if (m_devMemFd < 0) {
            // The usual case on current kernels; discovery then asks for the
            // kernel's MCFG table.
            Trace({"PciHardware::MapZelIO", 3}, " No %s: physical address %08X cannot be mapped\r\n",
                  m_options.strDevMem.c_str(), physical);
            return 0;
        }
        if (!Contains(m_firmware, physical, 1)) {
            Refuse("PciHardware::MapZelIO", "physical address " + Hex(physical) + " holds no firmware table");
            return 0;
        }
    }
    uint32_t id = m_nextWindow++;
    if (m_nextWindow == 0) m_nextWindow = 1;
    m_windows[id] = {physical, length};
    return (MappedAddr(id) << 32) | physical;
}

uint32_t PciHardware::UnmapZelIO(MappedAddr mapped, uint32_t /*length*/) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_windows.erase(static_cast<uint32_t>(mapped >> 32));
    return 0;
}

bool PciHardware::Translate(MappedAddr address, uint32_t width, uint32_t& physical) {
    auto it = m_windows.find(static_cast<uint32_t>(address >> 32));
    if (it == m_windows.end() || (width != 1 && width != 4)) return false;
    physical = static_cast<uint32_t>(address);
    const uint64_t offset = uint64_t(physical) - it->second.physical;
    return physical >= it->second.physical && offset + width <= it->second.length;
}

int PciHardware::ConfigFile(Listed& fn) {
    if (fn.configFd >= 0) return fn.configFd;
    char name[64];
    std::snprintf(name, sizeof name, "/bus/pci/devices/%04x:%02x:%02x.%x/config", fn.info.dwDomain, fn.info.ucBus,
                  fn.info.ucDevice, fn.info.ucFunction);
    const std::string path = m_options.strSysfsRoot + name;
    fn.configFd = ::open(path.c_str(), (m_options.bReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fn.configFd < 0) Fail("PciHardware::ConfigFile", path + ": " + std::strerror(errno));
    return fn.configFd;
}

int32_t PciHardware::EcamAccess(uint64_t physical, uint32_t width, uint32_t* pValue, bool bWrite) {
    uint32_t bus, device, function, offset;
    DecodeEcam(physical, bus, device, function, offset);
    const char* what = bWrite ? "PciHardware::WriteMEM" : "PciHardware::ReadMEM";
    if (offset + width > kEcamFunction) {
        Fail(what, "an access across the end of a function's configuration space");
        return ERR_IO;
    }
    if (!bWrite && offset + width <= kIdBytes) {
        *pValue = ReadConfigLocked(bus, device, function, offset, width);
        return ERR_SUCCESS;
    }
    Listed* fn = Permit(what, bus, device, function, offset, bWrite);
    if (fn == nullptr) return ERR_IO;
    const int fd = ConfigFile(*fn);
    if (fd < 0) return ERR_IO;
    uint8_t bytes[4] = {};
    ssize_t done;
    if (bWrite) {
        StoreLe(bytes, *pValue, width);
        done = ::pwrite(fd, bytes, width, offset);
    } else {
        done = ::pread(fd, bytes, width, offset);
    }
    if (done != static_cast<ssize_t>(width)) {
        Fail(what, LocationText(bus, device, function) + " offset " + Hex(offset) + ": " +
                       (done < 0 ? std::strerror(errno) : "the kernel serves no such bytes of this function"));
        return ERR_IO;
    }
    if (!bWrite) *pValue = LoadLe(bytes, width);
    return ERR_SUCCESS;
}

int32_t PciHardware::ReadMEM(MappedAddr address, uint32_t width, uint32_t* pValue) {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint32_t physical = 0;
    if (!m_bLoaded || !Translate(address, width, physical)) return ERR_IO;
    uint32_t b, d, f, o;
    if (DecodeEcam(physical, b, d, f, o)) return EcamAccess(physical, width, pValue, false);
    if (m_devMemFd < 0 || !Contains(m_firmware, physical, width)) {
        Refuse("PciHardware::ReadMEM", "physical address " + Hex(physical) + " holds no firmware table");
        return ERR_IO;
    }
    uint8_t bytes[4] = {};
    if (int error = ReadDevMem(physical, width, bytes)) {
        Fail("PciHardware::ReadMEM", m_options.strDevMem + " at " + Hex(physical) + ": " + std::strerror(error));
        return ERR_IO;
    }
    *pValue = LoadLe(bytes, width);
    return ERR_SUCCESS;
}

// Through a mapping, not read(): the kernel's read() of /dev/mem serves only
// addresses below the end of RAM, and firmware often keeps its ACPI tables
// above it, in the reserved range after the last usable RAM. The descriptor
// has no O_SYNC, so the mapping is write-back like the kernel's own mapping
// of those tables (an uncached one would be refused there).
int PciHardware::ReadDevMem(uint64_t physical, uint32_t width, uint8_t* bytes) {
    if (physical + width > m_devMemLimit) return EFAULT;
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t first = physical & ~(page - 1);
    const size_t length = static_cast<size_t>(physical + width - first);
    void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, m_devMemFd, static_cast<off_t>(first));
    if (map == MAP_FAILED) return errno;
    const volatile uint8_t* at = static_cast<const uint8_t*>(map) + (physical - first);
    // One load of the width asked where it is aligned, as a driver would make.
    if (width == 4 && physical % 4 == 0) StoreLe32(bytes, *reinterpret_cast<const volatile uint32_t*>(at));
    else
        for (uint32_t i = 0; i < width; ++i) bytes[i] = at[i];
    ::munmap(map, length);
    return 0;
}

int32_t PciHardware::WriteMEM(MappedAddr address, uint32_t width, const uint32_t* pValue) {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint32_t physical = 0;
    if (!m_bLoaded || !Translate(address, width, physical)) return ERR_IO;
    uint32_t b, d, f, o;
    if (!DecodeEcam(physical, b, d, f, o)) {
        Refuse("PciHardware::WriteMEM", "physical memory outside the ECAM range is never written (" + Hex(physical) +
                                            ")");
        return ERR_IO;
    }
    uint32_t value = *pValue & WidthMask(width);
    return EcamAccess(physical, width, &value, true);
}

}  // namespace j45x::pcihw
