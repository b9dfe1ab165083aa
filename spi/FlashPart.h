// SPI flash part records, the table of supported parts, and identification.
//
// The table is constant data searched in order; the first row whose
// identification command, sent in the row's mode, is answered with the row's
// bytes names the part behind a controller.
#pragma once

#include <cstddef>
#include <cstdint>

namespace j45x {

struct ControllerInfo;
class CSPICtl;

struct FlashPartInfo {
    uint8_t ucIdCmd;           // identification command; 0xFF marks "no part"
    uint8_t ucIdMode;          // 0: command alone; 3: command and three 0x00 bytes
    uint8_t ucChipEraseCmd;
    uint8_t ucSectorSize4K;    // erase sector in 4 KB units; the update's section size
    uint16_t wSize4K;          // part size in 4 KB units, as listed (not derived from the ID)
    uint8_t ucSectorEraseCmd;  // never sent
    uint8_t ucExtra;           // never read
    uint8_t aucId[3];          // manufacturer, device, device; a third byte 0xFF matches any
    char szVendor[255];        // NUL-padded
    char szPart[255];          // NUL-padded
};

inline constexpr size_t kFlashPartCount = 50;
extern const FlashPartInfo g_aFlashPartTable[kFlashPartCount];

inline constexpr uint8_t kIdModeAlone = 0;
inline constexpr uint8_t kIdModeZeroAddress = 3;

// The "no part" record: every byte 0xFF.
FlashPartInfo NoFlashPart();
inline bool IsNoPart(const FlashPartInfo& part) { return part.ucIdCmd == 0xFF; }

// SST parts (manufacturer byte 0xBF) program one byte per command with
// auto-address-increment and take 0x50 before a status write.
inline bool IsSstPart(const FlashPartInfo& part) { return part.aucId[0] == 0xBF; }

// Page-program page size in bytes: 32 for the two small-page parts
// (ID 0xC2 0x22 0x10 and 0xC2 0x22 0x11), 256 for every other part.
uint32_t FlashPageSize(const FlashPartInfo& part);

// Part size in bytes, from the listed size.
inline uint32_t FlashPartBytes(const FlashPartInfo& part) { return uint32_t(part.wSize4K) * 4096u; }

// True when a 3-byte identification answer matches the row's bytes.
bool IdMatches(const FlashPartInfo& part, const uint8_t aucAnswer[3]);

// The row of the table with this part name, or null.
const FlashPartInfo* FindFlashPartByName(const char* pszPart);

// Asks the flash behind the controller with each table row's identification
// command in turn; a copy of the first matching row, or the "no part" record
// (also when the SPI interface stays busy). Its page size is FlashPageSize.
FlashPartInfo IdentifyFlashPart(CSPICtl& spi, const ControllerInfo& record);

}  // namespace j45x
