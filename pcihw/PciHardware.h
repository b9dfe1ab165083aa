// The machine's own PCI bus, through the Linux kernel: a backend of the
// access library like the simulated station.
//
//   the bus listing       libpci, sysfs method (/sys/bus/pci), read only;
//                         taken at LoadZelIODriver and on RescanBus. A
//                         function that is not listed reads as all ones
//                         without a system call. The ID double word (offsets
//                         0-3) comes from that list.
//   a card's registers    configuration space (offsets 0-255) and the
//                         memory-mapped windows inside the ECAM range of the
//                         kernel's MCFG table (segment 0), all 4096 bytes:
//                         a card bound to vfio-pci through VFIO (its
//                         device's configuration region), any other through
//                         its sysfs "config" file; one pread/pwrite of
//                         exactly the width asked
//   firmware tables       the kernel's MCFG table
//                         (/sys/firmware/acpi/tables/MCFG) whenever it
//                         exists; only where it does not, /dev/mem, read
//                         only, mapped page by page, only the BIOS area and
//                         the ranges /proc/iomem shows as firmware memory
//
// Safe by default: beyond the ID double word, a function is touched only
// when its IDs are in the supported-controller table given at construction.
// Every other access is refused before it reaches the kernel, counted, and
// reported as an error event (the first 32 after each load; later ones are
// only counted, so a runaway caller cannot flood the system log); so is every
// write in read-only mode. A refused read answers all ones (configuration
// space) or ERR_IO (ReadMEM); a refused configuration write returns all ones.
// A failed kernel call fails the access in the same way, and LastFailure
// gives the kernel's reason to the thread that made it.
//
// A card bound to vfio-pci is reached through VFIO unless the backend is
// read-only (opening it resets the card; reads go through sysfs). Under
// kernel lockdown the kernel refuses every write to configuration space
// except through VFIO: the load fails (LoadFailure::kLockdown) when a
// supported card is not bound to vfio-pci, unless the backend is read-only.
// A card bound to vfio-pci whose IOMMU group holds a function that is
// neither a bridge nor another such card fails the load too: its group
// cannot be opened without taking that function from its driver.
//
// The ECAM range is taken from the kernel's MCFG table; the access library
// passes 32-bit physical addresses, so a range above 4 GB cannot be reached.
//
// Every kernel call goes through an IKernel (the running kernel unless the
// options name another). One lock serialises every operation (libpci is not
// thread-safe).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hw/AccessLib.h"
#include "hw/SupportedIds.h"
#include "pcihw/Firmware.h"
#include "pcihw/Kernel.h"
#include "pcihw/Libpci.h"
#include "pcihw/Vfio.h"

namespace j45x::pcihw {

struct HardwareOptions {
    std::vector<SupportedId> supportedIds;  // the functions the tool may drive
    bool bReadOnly = false;                 // refuse every write
    // Where the kernel's files are; other roots serve tests.
    std::string strSysfsRoot = "/sys";
    std::string strDevMem = "/dev/mem";
    std::string strIomem = "/proc/iomem";
    std::string strLockdown = "/sys/kernel/security/lockdown";
    std::string strDevVfio = "/dev/vfio";
    bool bCheckPrivileges = true;
    IKernel* pKernel = nullptr;  // null: the running kernel
};

// Why the last LoadZelIODriver failed.
enum class LoadFailure : uint8_t {
    kNone,
    kSetup,     // privileges, no PCI bus in sysfs, the listing
    kLockdown,  // kernel lockdown, and a supported card not reachable through VFIO
    kVfio,      // a card bound to vfio-pci that VFIO does not give
};

// One function the bus listing holds.
struct PciFunction {
    uint32_t dwDomain;
    uint8_t ucBus, ucDevice, ucFunction;
    uint16_t wVendorId, wDeviceId;
    bool bClaimed;  // its IDs are in the supported-controller table
    bool bVfio;     // reached through VFIO (bound to vfio-pci)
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
    LoadFailure LoadFailureKind() const;
    // The kernel's lockdown mode as the load found it: "none", "integrity",
    // "confidentiality".
    std::string Lockdown() const;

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
    OsTable ReadOsMcfg(std::vector<uint8_t>& table) override;
    std::string LastFailure() const override;

    // ---- observation
    std::vector<PciFunction> Functions() const;
    uint64_t Refusals() const;
    bool ReadOnly() const { return m_options.bReadOnly; }

private:
    struct Listed {
        PciFunction info{};
        int configFd = -1;
        VfioDevice vfio;          // fd >= 0: reached through VFIO
        std::string unreachable;  // why a card bound to vfio-pci cannot be reached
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
    void ReadLockdownLocked();
    // Opens every claimed function bound to vfio-pci; the first failure, or empty.
    std::string OpenVfioLocked();
    // The lockdown refusal for the claimed functions VFIO does not reach, or empty.
    std::string LockdownRefusalLocked() const;
    bool Locked() const { return m_lockdown != "none"; }
    Listed* Find(uint32_t bus, uint32_t device, uint32_t function);
    // The function that may take an access beyond its IDs, or null (refused).
    Listed* Permit(const char* what, uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
                   bool bWrite);
    void Refuse(const char* what, const std::string& why);
    void Fail(const char* what, const std::string& why);
    // The kernel's reason for errno error, naming lockdown where it is the cause.
    std::string Reason(int error) const;
    // One configuration-space access of a permitted function: 0, or the reason it failed.
    std::string ConfigIo(Listed& fn, uint32_t offset, uint32_t width, uint8_t* bytes, bool bWrite);
    uint32_t ReadConfigLocked(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, uint32_t width);
    uint32_t WriteConfigLocked(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, uint32_t width,
                               uint32_t value);
    bool Translate(MappedAddr address, uint32_t width, uint32_t& physical);
    // The function and offset behind an ECAM address; false outside ECAM.
    bool DecodeEcam(uint64_t physical, uint32_t& bus, uint32_t& device, uint32_t& function, uint32_t& offset) const;
    std::string ConfigPath(const Listed& fn) const;
    // A descriptor, or -errno.
    int ConfigFile(Listed& fn);
    int32_t EcamAccess(uint64_t physical, uint32_t width, uint32_t* pValue, bool bWrite);

    HardwareOptions m_options;
    IKernel& m_kernel;
    mutable std::mutex m_mutex;
    Libpci m_libpci;
    bool m_bLoaded = false;
    bool m_bListFresh = false;  // listed by the load, no scan since
    std::string m_loadError;
    LoadFailure m_loadFailure = LoadFailure::kNone;
    std::string m_lockdown = "none";
    VfioContainer m_vfio;
    std::map<std::thread::id, std::string> m_failures;  // LastFailure, by thread
    std::vector<Listed> m_functions;
    std::vector<int32_t> m_index;  // by Key: entry of m_functions (segment 0), or -1
    std::vector<uint8_t> m_osMcfg;
    OsTable m_osMcfgState = OsTable::kAbsent;
    std::string m_osMcfgError;  // kUnreadable: why
    std::vector<EcamRange> m_ecam;  // segment 0
    int m_devMemFd = -1;
    int m_devMemError = 0;  // why /dev/mem is not open (ENOENT: not there); 0: not needed
    std::vector<PhysRange> m_firmware;
    std::map<uint32_t, WindowInfo> m_windows;
    uint32_t m_nextWindow = 1;
    uint64_t m_refusals = 0;
    uint64_t m_loggedRefusals = 0;
};

}  // namespace j45x::pcihw
