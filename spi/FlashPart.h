// SPI flash part records and identification.
#pragma once

#include <cstdint>

namespace j45x {

struct ControllerInfo;
class CSPICtl;

struct FlashPartInfo {
    uint8_t ucIdCmd;           // identification command; 0xFF marks "no part"
    uint8_t ucIdMode;          // 0: command alone; 3: command and three 0x00 bytes
    uint8_t ucChipEraseCmd;
    uint8_t ucSectorSize4K;    // erase sector in 4 KB units; the update's section size
    uint16_t wSize4K;          // part size in 4 KB units
    uint8_t ucSectorEraseCmd;  // never sent
    uint8_t ucExtra;           // never read
    uint8_t aucId[3];          // manufacturer, device, device; a third byte 0xFF matches any
    char szVendor[255];
    char szPart[255];
};

// The "no part" record: every byte 0xFF.
FlashPartInfo NoFlashPart();
inline bool bIsNoPart(const FlashPartInfo& part) { return part.ucIdCmd == 0xFF; }

// Asks the flash behind the controller with each table row's identification
// command in turn; the first matching row, or the "no part" record.
FlashPartInfo IdentifyFlashPart(CSPICtl& spi, const ControllerInfo& record);

}  // namespace j45x
