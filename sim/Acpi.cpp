/*
 * Builds small ACPI tables as byte vectors and places them in a simulated station's physical
 * memory. WriteAcpi writes the whole BIOS area first, then the RSDT and the tables it points to,
 * so the addresses in the layout are the links a reader follows. OfferAcpiAsKernel builds the same
 * MCFG bytes again and hands them over directly, with physical memory hidden. StandardAcpi
 * supplies a ready layout for either route.
 */
#include "sim/Acpi.h"

#include <cstring>
#include <vector>

#include "sim/Station.h"

namespace j45x::sim {

namespace {

// Stores the lowest byte first: 0x7FFE1000 becomes 00 10 FE 7F. The caller must leave four bytes
// of room at the offset.
void PutLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> Header(const std::string& signature, uint32_t length) {
    std::vector<uint8_t> t(length, 0);
    std::memcpy(t.data(), signature.data(), std::min<size_t>(4, signature.size()));
    PutLe32(t, 4, length);
    t[8] = 1;  // revision
    std::memcpy(&t[10], "SIMSTN", 6);
    return t;
}

std::vector<uint8_t> TableBytes(const AcpiTable& table) {
    bool mcfg = table.signature == "MCFG";
    // 60 bytes are the 36-byte header, 8 reserved bytes and one 16-byte allocation structure,
    // which therefore starts at byte 44.
    std::vector<uint8_t> t = Header(table.signature, mcfg ? 60 : 36);
    if (mcfg) {
        // Allocation structure: base address (8 bytes), segment group (2),
        // start bus, end bus, 4 reserved bytes.
        PutLe32(t, 44, table.mcfgBase);  // base address, low half
        t[52] = t[53] = 0;               // segment group 0
        t[54] = 0;                       // start bus
        t[55] = 255;                     // end bus
    }
    return t;
}

}  // namespace

void WriteAcpi(SimStation& station, const AcpiLayout& layout) {
    std::vector<uint8_t> bios(0x10000, 0);
    if (layout.rsdpAddress) {
        // The RSDP address must lie inside the BIOS area, with room for its fields; 0xF6A20
        // becomes offset 0x6A20.
        size_t at = *layout.rsdpAddress - 0xF0000;
        std::memcpy(&bios[at], "RSD PTR ", 8);
        std::memcpy(&bios[at + 9], "SIMSTN", 6);
        PutLe32(bios, at + 16, layout.rsdtAddress);
    }
    station.WritePhysical(0xF0000, bios.data(), bios.size());

    std::vector<uint8_t> rsdt = Header("RSDT", static_cast<uint32_t>(36 + 4 * layout.tables.size()));
    // Entries follow the header without gaps: two tables give a length of 44, with their addresses
    // at bytes 36 and 40.
    for (size_t i = 0; i < layout.tables.size(); ++i) PutLe32(rsdt, 36 + 4 * i, layout.tables[i].address);
    station.WritePhysical(layout.rsdtAddress, rsdt.data(), rsdt.size());

    for (const AcpiTable& table : layout.tables) {
        std::vector<uint8_t> t = TableBytes(table);
        station.WritePhysical(table.address, t.data(), t.size());
    }
}

void OfferAcpiAsKernel(SimStation& station, const AcpiLayout& layout) {
    for (const AcpiTable& table : layout.tables)
        if (table.signature == "MCFG") {
            station.HideFirmwareMemory(TableBytes(table));
            return;
        }
    station.HideFirmwareMemory({});
}

AcpiLayout StandardAcpi(uint32_t ecamBase) {
    AcpiLayout layout;
    layout.rsdpAddress = 0xF6A20;
    layout.rsdtAddress = 0x7FFE0000;
    layout.tables = {{"FACP", 0x7FFE1000, 0}, {"MCFG", 0x7FFE2000, ecamBase}};
    return layout;
}

}  // namespace j45x::sim
