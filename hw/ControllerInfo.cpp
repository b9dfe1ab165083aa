/*
 * Maps a link status byte to constant generation text by exact match.
 */
#include "hw/ControllerInfo.h"

namespace j45x {

const char* LinkGeneration(uint8_t ucLinkStatus) {
    switch (ucLinkStatus) {
        case 0x11: return "1";
        case 0x12: return "2";
        // Also reached when only the low digit matches, as with 0x21.
        default: return "UnKnow";
    }
}

}  // namespace j45x
