/*
 * Masks each number to its PCI field width, so the text is seven characters.
 */
#include "base/PciLocation.h"

#include <cstdio>

namespace j45x {

std::string LocationText(uint32_t bus, uint32_t device, uint32_t function) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X:%02X.%X", bus & 0xFF, device & 0x1F, function & 0x7);
    return text;
}

}  // namespace j45x
