// Identification of the flash behind a controller, and the part helpers.
#include <cstring>

#include "spi/FlashPart.h"
#include "spi/SpiCtl.h"

namespace j45x {

FlashPartInfo NoFlashPart() {
    FlashPartInfo part;
    std::memset(&part, 0xFF, sizeof part);
    return part;
}

uint32_t FlashPageSize(const FlashPartInfo& part) {
    const bool bSmallPage = part.aucId[0] == 0xC2 && part.aucId[1] == 0x22 &&
                            (part.aucId[2] == 0x10 || part.aucId[2] == 0x11);
    if (bSmallPage) return 32;
    if (part.aucId[0] == 0x1F && part.aucId[1] == 0x65) return 128;  // AT25F512A: 128-byte pages
    return 256;
}

bool IdMatches(const FlashPartInfo& part, const uint8_t aucAnswer[3]) {
    return aucAnswer[0] == part.aucId[0] && aucAnswer[1] == part.aucId[1] &&
           (part.aucId[2] == 0xFF || aucAnswer[2] == part.aucId[2]);
}

const FlashPartInfo* FindFlashPartByName(const char* pszPart) {
    for (const FlashPartInfo& row : g_aFlashPartTable)
        if (std::strncmp(row.szPart, pszPart, sizeof row.szPart) == 0) return &row;
    return nullptr;
}

// One identification transaction per row tried; a flash ignores the commands
// it does not know, so an unknown part is asked with every row's command.
FlashPartInfo IdentifyFlashPart(CSPICtl& spi, const ControllerInfo& record) {
    for (const FlashPartInfo& row : g_aFlashPartTable) {
        uint8_t answer[3] = {};
        if (spi.ReadFlashId(record, row.ucIdCmd, row.ucIdMode, answer) != 0) return NoFlashPart();
        if (IdMatches(row, answer)) return row;
    }
    return NoFlashPart();
}

}  // namespace j45x
