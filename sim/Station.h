// The simulated station: a PCI bus with J45x controllers and other functions,
// physical memory with the BIOS area and ACPI tables, and the memory-mapped
// configuration space (ECAM) of every function. It serves the ten operations
// of the access library like any other backend.
//
// Register map of a simulated function:
//   config space 0x00-0xFF   bytes; 0x00-0x03 (IDs) read-only; devices of a
//                            controller (the SPI interface) claim their offsets
//   ECAM base + bus<<20 + device<<15 + function<<12 + offset:
//     offset 0x000-0x0FF     the config space above
//     offset 0x100-0xFFF     the controller's memory-mapped registers; devices
//                            (the port and loopback engine) claim theirs
//   any other physical address: RAM pages given by the station, all ones elsewhere
// Absent functions read as all ones and ignore writes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hw/AccessLib.h"
#include "platform/Clock.h"
#include "platform/WriteRule.h"

namespace j45x::sim {

// Misuse counted by the device models: commands a flash refused or could not
// parse, steps the SPI interface refused, loopback programming the engine
// would not run.
struct DeviceMisuse {
    uint64_t flash = 0, spiInterface = 0, loopback = 0;
};

// A model attached to one controller. Each hook returns true when the device
// serves that access; otherwise the function's plain register bytes do.
class IControllerDevice {
public:
    virtual ~IControllerDevice() = default;
    virtual bool ReadConfig(uint32_t /*offset*/, uint32_t /*width*/, uint32_t& /*value*/) { return false; }
    virtual bool WriteConfig(uint32_t /*offset*/, uint32_t /*width*/, uint32_t /*value*/) { return false; }
    virtual bool ReadMmio(uint32_t /*offset*/, uint32_t /*width*/, uint32_t& /*value*/) { return false; }
    virtual bool WriteMmio(uint32_t /*offset*/, uint32_t /*width*/, uint32_t /*value*/) { return false; }
    virtual void OnDriverLoad() {}
    virtual void OnDriverUnload() {}
    virtual void CountMisuse(DeviceMisuse& /*misuse*/) const {}
};

class StateFile;

class SimFunction {
public:
    SimFunction(uint8_t bus, uint8_t device, uint8_t function, uint16_t vendorId, uint16_t deviceId);

    uint8_t Bus() const { return m_bus; }
    uint8_t Device() const { return m_device; }
    uint8_t Function() const { return m_function; }
    bool IsController() const { return m_bController; }
    void MakeController() { m_bController = true; }

    // Plain register bytes, for building a station and for device models.
    std::array<uint8_t, 256>& Config() { return m_config; }
    std::array<uint8_t, 4096>& Registers() { return m_registers; }
    void SetRegister32(uint32_t offset, uint32_t value);
    uint32_t Register32(uint32_t offset) const;
    uint8_t Register8(uint32_t offset) const { return m_registers[offset & 0xFFF]; }

    // Keeps the register bytes in this state file from now on: each access
    // that changes them writes the changed bytes through.
    void KeepRegisters(std::shared_ptr<StateFile> file);
    const std::shared_ptr<StateFile>& RegisterState() const { return m_registerState; }

    void AddDevice(std::unique_ptr<IControllerDevice> device) { m_devices.push_back(std::move(device)); }
    template <typename T>
    T* FindDevice() {
        for (auto& d : m_devices)
            if (auto* p = dynamic_cast<T*>(d.get())) return p;
        return nullptr;
    }

    uint32_t ReadConfig(uint32_t offset, uint32_t width);
    void WriteConfig(uint32_t offset, uint32_t width, uint32_t value);
    uint32_t ReadMmio(uint32_t offset, uint32_t width);
    void WriteMmio(uint32_t offset, uint32_t width, uint32_t value);
    void DriverLoaded();
    void DriverUnloaded();
    void CountMisuse(DeviceMisuse& misuse) const;

private:
    uint8_t m_bus, m_device, m_function;
    bool m_bController = false;
    std::array<uint8_t, 256> m_config{};
    std::array<uint8_t, 4096> m_registers{};
    std::vector<std::unique_ptr<IControllerDevice>> m_devices;
    void WriteRegistersThrough();
    std::shared_ptr<StateFile> m_registerState;
    std::array<uint8_t, 4096> m_savedRegisters{};  // as the state file holds them
};

// One injected ReadMEM or WriteMEM failure: any access that covers the address
// fails with the code, the first `remaining` times (negative: always), after
// the first `skip` such accesses have gone through. The failing thread's
// LastFailure is then the reason, or says which fault it was.
struct MemFault {
    uint32_t dwAddress;
    int32_t iCode;
    int32_t iRemaining;
    uint32_t dwSkip = 0;
    std::string strReason = {};
};

// One injected PCI_Write_Byte or PCI_Write_DWORD failure of one function:
// `at` as a MemFault's, its address the config offset (its code unused). The
// write changes nothing and returns 1.
struct ConfigWriteFault {
    uint8_t bus, device, function;
    MemFault at;
};

// Operation counts; written to the statistics file at unload.
struct StationStats {
    uint64_t load = 0, unload = 0;
    uint64_t cfgReadByte = 0, cfgReadDword = 0, cfgWriteByte = 0, cfgWriteDword = 0;
    uint64_t map = 0, unmap = 0, readMem = 0, writeMem = 0;
    uint64_t misuse = 0;  // accesses outside a live window, unknown widths

    uint64_t Total() const {
        return load + unload + cfgReadByte + cfgReadDword + cfgWriteByte + cfgWriteDword + map + unmap + readMem +
               writeMem;
    }
};

// One access as the station served it, recorded while the journal is on.
struct Access {
    enum Kind { CfgReadByte, CfgReadDword, CfgWriteByte, CfgWriteDword, ReadMem, WriteMem } kind;
    uint8_t bus, device, function;
    uint32_t address;  // config offset, or physical address
    uint32_t width;
    uint32_t value;
};

class SimStation final : public IAccessLib {
public:
    explicit SimStation(IClock& clock);
    ~SimStation() override;
    SimStation(const SimStation&) = delete;
    SimStation& operator=(const SimStation&) = delete;

    // ---- building
    SimFunction& AddFunction(uint8_t bus, uint8_t device, uint8_t function, uint16_t vendorId, uint16_t deviceId);
    SimFunction* FindFunction(uint8_t bus, uint8_t device, uint8_t function);
    std::vector<SimFunction*> Controllers();
    void SetEcamBase(uint32_t base) { m_ecamBase = base; }
    uint32_t EcamBase() const { return m_ecamBase; }
    // Plain RAM; pages that were never written read as all ones.
    void WritePhysical(uint32_t address, const void* data, size_t count);
    void ReadPhysical(uint32_t address, void* out, size_t count) const;
    void AddReadMemFault(const MemFault& fault) { m_readFaults.push_back(fault); }
    void AddWriteMemFault(const MemFault& fault) { m_writeFaults.push_back(fault); }
    // A WriteMEM covering the address succeeds but leaves that byte as it was
    // (a write that does not land); the code is not used.
    void AddLostWrite(const MemFault& fault) { m_lostWrites.push_back(fault); }
    void AddConfigWriteFault(const ConfigWriteFault& fault) { m_configWriteFaults.push_back(fault); }
    void SetLoadFails(bool fails) { m_bLoadFails = fails; }
    void SetAccessTimeUs(uint32_t us) { m_accessTimeUs = us; }
    // The statistics file written at unload, and the files it must never be
    // (the write rule of platform/WriteRule.h judges it again then).
    void SetStatisticsFile(std::string path, platform::ProtectedFiles protect = {}) {
        m_statisticsFile = std::move(path);
        m_statisticsProtect = std::move(protect);
    }
    // As on a kernel without /dev/mem: physical memory outside the ECAM
    // range cannot be mapped, and the MCFG table (empty: none) is offered
    // the way the kernel exposes it.
    void HideFirmwareMemory(std::vector<uint8_t> osMcfgTable) {
        m_bFirmwareHidden = true;
        m_osMcfg = std::move(osMcfgTable);
    }
    IClock& Clock() { return m_clock; }

    // ---- observation
    const StationStats& Stats() const { return m_stats; }
    DeviceMisuse Misuse() const;  // summed over every function's devices
    void ResetStats() { m_stats = StationStats{}; }
    void SetJournal(bool on) { m_bJournal = on; }
    const std::vector<Access>& Journal() const { return m_journal; }
    void ClearJournal() { m_journal.clear(); }
    bool DriverLoaded() const { return m_bLoaded; }
    // Writes the counts and the simulated time; done at unload when a file is
    // named. False, with the reason in StateError, when it cannot be written.
    bool WriteStatistics(const std::string& path);
    // Why the station's state could not be kept in its state folder (first
    // failure, naming the file); empty when every write went through.
    std::string StateError();
    // Test helper of the station file ("faults.die_at_access"): the process
    // kills itself with SIGKILL when it is about to serve this access
    // (counted from 1 over all ten operations); 0: never.
    void SetDieAtAccess(uint64_t n) { m_dieAtAccess = n; }

    // ---- the access library
    const char* BackendName() const override { return "simulated station"; }
    uint32_t LoadZelIODriver() override;
    uint32_t UnloadZelIODriver() override;
    uint32_t PCI_Read_BYTE(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) override;
    uint32_t PCI_Read_DWORD(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) override;
    uint32_t PCI_Write_Byte(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
                            uint32_t value) override;
    uint32_t PCI_Write_DWORD(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
                             uint32_t value) override;
    MappedAddr MapZelIO(uint32_t physical, uint32_t length) override;
    uint32_t UnmapZelIO(MappedAddr mapped, uint32_t length) override;
    int32_t ReadMEM(MappedAddr address, uint32_t width, uint32_t* pValue) override;
    int32_t WriteMEM(MappedAddr address, uint32_t width, const uint32_t* pValue) override;
    bool ReadOsMcfgTable(std::vector<uint8_t>& table) override;
    // The calling thread's last access failed by an injected fault: why.
    std::string LastFailure() const override;

private:
    struct WindowInfo {
        uint32_t physical;
        uint32_t length;
    };

    static uint32_t Key(uint32_t bus, uint32_t device, uint32_t function) {
        return (bus & 0xFF) << 8 | (device & 0x1F) << 3 | (function & 0x7);
    }
    SimFunction* Lookup(uint32_t bus, uint32_t device, uint32_t function);
    bool Translate(MappedAddr address, uint32_t width, uint32_t& physical);
    // The code of the fault this access meets, or 0; what meets one is noted
    // as the calling thread's failure.
    int32_t TakeFault(std::vector<MemFault>& faults, const char* kind, uint32_t physical, uint32_t width);
    // True when this config write meets a fault (noted as the failure).
    bool TakeConfigWriteFault(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, uint32_t width);
    void NoteFailure(const MemFault& fault, const std::string& text);
    // The bytes (a mask of the value) of this write that do not land.
    uint32_t LostBytes(uint32_t physical, uint32_t width);
    uint32_t ReadPhysicalLocked(uint32_t physical, uint32_t width);
    void WritePhysicalLocked(uint32_t physical, uint32_t width, uint32_t value);
    // The function behind an ECAM address, or null outside the ECAM range.
    bool DecodeEcam(uint32_t physical, SimFunction*& function, uint32_t& offset);
    void Note(Access::Kind kind, uint32_t bus, uint32_t device, uint32_t function, uint32_t address,
              uint32_t width, uint32_t value);
    void Charge();

    IClock& m_clock;
    mutable std::mutex m_mutex;
    std::map<uint32_t, std::unique_ptr<SimFunction>> m_functions;
    std::map<uint32_t, std::array<uint8_t, 4096>> m_ram;  // by page number
    std::map<uint32_t, WindowInfo> m_windows;             // by window id
    uint32_t m_nextWindow = 1;
    uint32_t m_ecamBase = 0;
    std::vector<MemFault> m_readFaults, m_writeFaults, m_lostWrites;
    std::vector<ConfigWriteFault> m_configWriteFaults;
    std::map<std::thread::id, std::string> m_failures;  // LastFailure, by thread
    bool m_bLoadFails = false;
    bool m_bLoaded = false;
    bool m_bFirmwareHidden = false;
    std::vector<uint8_t> m_osMcfg;
    uint32_t m_accessTimeUs = 0;
    uint64_t m_dieAtAccess = 0;
    std::string m_statisticsFile;
    platform::ProtectedFiles m_statisticsProtect;
    std::string m_statisticsError;  // the last unload's failed statistics write
    StationStats m_stats;
    bool m_bJournal = false;
    std::vector<Access> m_journal;
};

}  // namespace j45x::sim
