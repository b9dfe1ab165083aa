// Writes the ACPI tables discovery looks for into a station's RAM: an RSDP in
// the BIOS area 0xF0000-0xFFFFF, an RSDT listing tables, and an MCFG table
// whose first allocation structure holds the ECAM base.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace j45x::sim {

class SimStation;

struct AcpiTable {
    std::string signature;  // 4 characters, "MCFG" gets an allocation structure
    uint32_t address;
    uint32_t mcfgBase = 0;  // MCFG only: the base written at byte 44
};

struct AcpiLayout {
    std::optional<uint32_t> rsdpAddress;  // none: no RSDP in the BIOS area
    uint32_t rsdtAddress = 0;
    std::vector<AcpiTable> tables;        // the RSDT's entries, in order
};

// The BIOS area is always present (zeros where nothing is placed).
void WriteAcpi(SimStation& station, const AcpiLayout& layout);

// The other way a machine offers its tables, that of a kernel without
// /dev/mem: the BIOS area and all other memory outside the ECAM range cannot
// be mapped, and the layout's first MCFG table (if any) is offered whole
// through ReadOsMcfgTable. Call after WriteAcpi.
void OfferAcpiAsKernel(SimStation& station, const AcpiLayout& layout);

// A common layout: RSDP at 0xF6A20, RSDT at 0x7FFE0000, a FACP and an MCFG
// pointing at ecamBase.
AcpiLayout StandardAcpi(uint32_t ecamBase);

}  // namespace j45x::sim
