// Placeholder until the part table lands: every flash is unidentified.
#include <cstring>

#include "spi/FlashPart.h"

namespace j45x {

FlashPartInfo NoFlashPart() {
    FlashPartInfo part;
    std::memset(&part, 0xFF, sizeof part);
    return part;
}

FlashPartInfo IdentifyFlashPart(CSPICtl&, const ControllerInfo&) { return NoFlashPart(); }

}  // namespace j45x
