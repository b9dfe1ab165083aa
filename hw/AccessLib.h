// The port-and-memory access library: the only way the tool reaches hardware.
//
// Ten operations, as the driver offers them. A backend (the simulated station,
// a hardware backend) implements this interface and is chosen once at start-up.
// Nothing else in the core touches a bus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace j45x {

// An address inside a window returned by MapZelIO: the window's address plus
// the byte offset into it. Only the backend knows what it means.
using MappedAddr = uint64_t;

class IAccessLib {
public:
    virtual ~IAccessLib() = default;

    // Backend name, for the start-up trace ("simulated station", ...).
    virtual const char* BackendName() const = 0;

    // Non-zero: driver ready; zero: failure.
    virtual uint32_t LoadZelIODriver() = 0;
    virtual uint32_t UnloadZelIODriver() = 0;

    // Configuration space. Offsets are 0 to 255; an absent function reads as all ones.
    virtual uint32_t PCI_Read_BYTE(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) = 0;
    virtual uint32_t PCI_Read_DWORD(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) = 0;
    virtual uint32_t PCI_Write_Byte(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
                                    uint32_t value) = 0;
    virtual uint32_t PCI_Write_DWORD(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
                                     uint32_t value) = 0;

    // Physical memory through mapped windows; the tool always maps 4096 bytes.
    virtual MappedAddr MapZelIO(uint32_t physical, uint32_t length) = 0;
    virtual uint32_t UnmapZelIO(MappedAddr mapped, uint32_t length) = 0;
    // Width 4 or 1. 0 on success, else an error code the callers pass on unchanged.
    virtual int32_t ReadMEM(MappedAddr address, uint32_t width, uint32_t* pValue) = 0;
    virtual int32_t WriteMEM(MappedAddr address, uint32_t width, const uint32_t* pValue) = 0;

    // Two services a backend may offer beyond the driver's ten operations.
    //
    // Discovery starts over (start-up, Refresh): a backend that keeps a list
    // of the bus's functions takes it again. The default keeps nothing.
    virtual void RescanBus() {}
    // The ACPI MCFG table as the operating system exposes it, whole, for
    // machines whose BIOS area cannot be read. False: not offered (the
    // default), or the system has no such table.
    virtual bool ReadOsMcfgTable(std::vector<uint8_t>& /*table*/) { return false; }
    // The same table, telling a table that is not there (kAbsent: the
    // firmware tables in memory are the way to the base) from one the
    // kernel has but would not give (kUnreadable: LastFailure says why).
    enum class OsTable : uint8_t { kAbsent, kRead, kUnreadable };
    virtual OsTable ReadOsMcfg(std::vector<uint8_t>& table) {
        return ReadOsMcfgTable(table) ? OsTable::kRead : OsTable::kAbsent;
    }
    // Why the calling thread's last failed operation failed, in the system's
    // words ("01:00.0 offset 0xC: refused by the kernel (EPERM)"); empty when
    // the backend gives no reason (the default).
    virtual std::string LastFailure() const { return {}; }

    // The calls between BeginGroup and EndGroup belong together (one transfer
    // step: its start, its idle readings, its data). A library shared by
    // workers side by side serves them without another worker's calls in
    // between, so the workers take turns once a step, not once a call. The
    // default serves calls as they come. Never held through a pause.
    virtual void BeginGroup() {}
    virtual void EndGroup() {}
};

// Holds a group of calls for its lifetime.
class AccessGroup {
public:
    explicit AccessGroup(IAccessLib& lib) : m_lib(lib) { m_lib.BeginGroup(); }
    ~AccessGroup() { m_lib.EndGroup(); }
    AccessGroup(const AccessGroup&) = delete;
    AccessGroup& operator=(const AccessGroup&) = delete;

private:
    IAccessLib& m_lib;
};

}  // namespace j45x
