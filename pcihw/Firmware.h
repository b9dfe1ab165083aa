// What the kernel tells about the machine's firmware tables and memory:
// the ECAM ranges of the ACPI MCFG table, and the physical ranges of
// /proc/iomem that hold firmware data rather than device registers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace j45x::pcihw {

// One MCFG allocation structure. The base is the address of bus 0 of the
// segment, whatever the first bus; each bus takes 1 MB.
struct EcamRange {
    uint64_t qwBase;
    uint16_t wSegment;
    uint8_t ucStartBus;
    uint8_t ucEndBus;
};

// The allocation structures of an MCFG table (each 16 bytes from byte 44).
// Empty when the bytes are not an MCFG table.
std::vector<EcamRange> ParseMcfg(const std::vector<uint8_t>& table);

struct PhysRange {
    uint64_t qwFirst;
    uint64_t qwLast;  // inclusive
};

// The ranges a firmware-table reader may read through /dev/mem: the first
// megabyte (the BIOS area), and the top-level entries of /proc/iomem named
// "System RAM", "ACPI Tables" or "ACPI Non-volatile Storage", and "Reserved"
// entries that no device claims a part of. Reading a device's registers can
// change its state, so nothing else is offered.
std::vector<PhysRange> FirmwareRanges(const std::string& iomemText);
bool Contains(const std::vector<PhysRange>& ranges, uint64_t qwFirst, uint64_t qwCount);

}  // namespace j45x::pcihw
