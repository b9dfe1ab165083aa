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

// Datasheet times of a part: typical and maximum page program (up to a whole
// page), erase of one sector of the record's sector size, and chip erase;
// byteProgramTypUs is the one-byte program of SST parts (0 for the others).
// A part without chip erase has chipEraseTypMs = chipEraseMaxMs = 0.
struct PartTiming {
    uint32_t pageProgramTypUs, pageProgramMaxUs, sectorEraseTypMs, sectorEraseMaxMs, chipEraseTypMs, chipEraseMaxMs,
        byteProgramTypUs;
};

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
    PartTiming timing;         // from the part's datasheet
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

// The chip erase command of a part that has none (M45PE10): such a part is
// erased sector by sector, each sector erase with its address.
inline constexpr uint8_t kNoChipErase = 0x00;
inline bool HasChipErase(const FlashPartInfo& part) { return part.ucChipEraseCmd != kNoChipErase; }

// Page-program page size in bytes: 32 for the two small-page parts
// (ID 0xC2 0x22 0x10 and 0xC2 0x22 0x11), 128 for the AT25F512A (ID 0x1F
// 0x65), 256 for every other part.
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
