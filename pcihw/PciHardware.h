// The machine's own PCI bus, through the Linux kernel: a backend of the
// access library like the simulated station.
//
//   configuration space   libpci, sysfs method (/sys/bus/pci); the bus is
//                         listed at LoadZelIODriver and on RescanBus, and a
//                         function that is not listed reads as all ones
//                         without a system call. The ID double word (offsets
//                         0-3) comes from that list.
//   memory-mapped windows inside the ECAM range of the kernel's MCFG table
//                         (segment 0): the function's sysfs "config" file,
//                         all 4096 bytes, one pread/pwrite of exactly the
//                         width asked
//   other physical memory /dev/mem, read only, mapped page by page; only the
//                         BIOS area and the ranges /proc/iomem shows as
//                         firmware memory; where
//                         /dev/mem does not exist, not at all (discovery then
//                         takes the kernel's MCFG table, ReadOsMcfgTable)
//
// Safe by default: beyond the ID double word, a function is touched only
// when its IDs are in the supported-controller table given at construction.
// Every other access is refused before it reaches the kernel, counted, and
// reported as an error event (the first 32 after each load; later ones are
// only counted, so a runaway caller cannot flood the system log); so is every
// write in read-only mode. A refused read answers all ones (configuration
// space) or ERR_IO (ReadMEM); a refused configuration write returns all ones.
//
// The ECAM range is taken from the kernel's MCFG table; the access library
// passes 32-bit physical addresses, so a range above 4 GB cannot be reached.
//
// One lock serialises every operation (libpci is not thread-safe).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hw/AccessLib.h"
#include "hw/SupportedIds.h"
#include "pcihw/Firmware.h"
#include "pcihw/Libpci.h"

namespace j45x::pcihw {

struct HardwareOptions {
    std::vector<SupportedId> supportedIds;  // the functions the tool may drive
    bool bReadOnly = false;                 // refuse every write
    // Where the kernel's files are; other roots serve tests.
    std::string strSysfsRoot = "/sys";
    std::string strDevMem = "/dev/mem";
    std::string strIomem = "/proc/iomem";
    bool bCheckPrivileges = true;
};

// One function the bus listing holds.
struct PciFunction {
    uint32_t dwDomain;
    uint8_t ucBus, ucDevice, ucFunction;
    uint16_t wVendorId, wDeviceId;
    bool bClaimed;  // its IDs are in the supported-controller table
};

class PciHardware final : public IAccessLib {
public:
    explicit PciHardware(HardwareOptions options);
    ~PciHardware() override;
    PciHardware(const PciHardware&) = delete;
    PciHardware& operator=(const PciHardware&) = delete;

    const char* BackendName() const override { return "Linux PCI hardware"; }
    // The methods in use, for the start-up trace; complete after loading.
    std::string Methods() const;
    // Why the last LoadZelIODriver failed; empty after a success.
    std::string LoadError() const;

    uint32_t LoadZelIODriver() override;
    uint32_t UnloadZelIODriver() override;
    uint32_t PCI_Read_BYTE(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) override;
    uint32_t PCI_Read_DWORD(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) override;
    // 0 when written; all ones when refused or failed.
    uint32_t PCI_Write_Byte(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
                            uint32_t value) override;
    uint32_t PCI_Write_DWORD(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
                             uint32_t value) override;
    MappedAddr MapZelIO(uint32_t physical, uint32_t length) override;
    uint32_t UnmapZelIO(MappedAddr mapped, uint32_t length) override;
    int32_t ReadMEM(MappedAddr address, uint32_t width, uint32_t* pValue) override;
    int32_t WriteMEM(MappedAddr address, uint32_t width, const uint32_t* pValue) override;
    void RescanBus() override;
    bool ReadOsMcfgTable(std::vector<uint8_t>& table) override;

    // ---- observation
    std::vector<PciFunction> Functions() const;
    uint64_t Refusals() const;
    bool ReadOnly() const { return m_options.bReadOnly; }

private:
    struct Listed {
        PciFunction info;
        void* device;  // libpci's pci_dev
        int configFd = -1;
    };
    struct WindowInfo {
        uint32_t physical;
        uint32_t length;
    };

    static uint32_t Key(uint32_t bus, uint32_t device, uint32_t function) {
        return (bus & 0xFF) << 8 | (device & 0x1F) << 3 | (function & 0x7);
    }
    bool ListBusLocked();
    void ForgetBusLocked();
    void ReadFirmwareLocked();
    Listed* Find(uint32_t bus, uint32_t device, uint32_t function);
    // The function that may take an access beyond its IDs, or null (refused).
    Listed* Permit(const char* what, uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
                   bool bWrite);
    void Refuse(const char* what, const std::string& why);
    void Fail(const char* what, const std::string& why);
    uint32_t ReadConfigLocked(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, uint32_t width);
    uint32_t WriteConfigLocked(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, uint32_t width,
                               uint32_t value);
    bool Translate(MappedAddr address, uint32_t width, uint32_t& physical);
    // The function and offset behind an ECAM address; false outside ECAM.
    bool DecodeEcam(uint64_t physical, uint32_t& bus, uint32_t& device, uint32_t& function, uint32_t& offset) const;
    int ConfigFile(Listed& fn);
    int32_t EcamAccess(uint64_t physical, uint32_t width, uint32_t* pValue, bool bWrite);
    // 0, or the errno of the mapping that failed.
    int ReadDevMem(uint64_t physical, uint32_t width, uint8_t* bytes);

    HardwareOptions m_options;
    mutable std::mutex m_mutex;
    Libpci m_libpci;
    bool m_bLoaded = false;
    bool m_bListFresh = false;  // listed by the load, no scan since
    std::string m_loadError;
    std::vector<Listed> m_functions;
    std::vector<int32_t> m_index;  // by Key: entry of m_functions (segment 0), or -1
    std::vector<uint8_t> m_osMcfg;
    std::vector<EcamRange> m_ecam;  // segment 0
    int m_devMemFd = -1;
    uint64_t m_devMemLimit = UINT64_MAX;  // the end of a memory image in a regular file
    std::vector<PhysRange> m_firmware;
    std::map<uint32_t, WindowInfo> m_windows;
    uint32_t m_nextWindow = 1;
    uint64_t m_refusals = 0;
    uint64_t m_loggedRefusals = 0;
};

}  // namespace j45x::pcihw
