// The controller record and the controller table.
#pragma once

#include <cstdint>

namespace j45x {

inline constexpr int kMaxControllers = 4;
inline constexpr int kNameField = 255;

struct ControllerInfo {
    uint8_t ucIndex = 0;       // controller number 0-3, in order of discovery
    uint8_t ucBus = 0;
    uint8_t ucDevice = 0;
    uint8_t ucFunction = 0;
    uint8_t ucLinkStatus = 0;  // config byte 0x92: 0x11 Gen1, 0x12 Gen2
    uint32_t dwCfgBase = 0;    // physical address of the function's 4 KB config space; 0: none
    char szFlashVendor[kNameField] = {};
    char szFlashPart[kNameField] = {};
    uint16_t wReg0A02 = 0;
    uint8_t abReg0CA4[4] = {};  // port 0 driving values at discovery
    uint8_t abReg0DA4[4] = {};  // port 1 driving values at discovery
    uint16_t wReg0A10 = 0;
    uint16_t wReg0E5C = 0;
    uint16_t wReg00FE = 0;      // config bytes 0xFE (low) and 0xFF (high)
    uint16_t wUserReg = 0;      // the manual register, read while that option is on
};

// Link generation as the dialog and the tools show it: "1", "2" or "UnKnow".
const char* LinkGeneration(uint8_t ucLinkStatus);

}  // namespace j45x
