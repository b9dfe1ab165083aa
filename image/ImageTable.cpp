// The configuration table at the start of an image, and the hexadecimal
// option conversion.
#include "image/ImageTable.h"

#include "base/ByteOrder.h"

namespace j45x {

std::string ImageSizeProblem(uint64_t size) {
    if (size == 0) return "the file is empty";
    // Both ends count: 256 and 131072 bytes pass, 131073 does not.
    if (size >= kMinImageBytes && size <= kImageBufferSize) return "";
    return std::to_string(size) + " bytes; an image holds 256 bytes to 128 KB";
}

uint32_t iHexStrToInt(const std::string& strText) {
    uint32_t value = 0;
    for (char c : strText) {
        uint32_t digit;
        if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
        else continue;
        // Each digit pushes the earlier ones up four bits: "1F" goes from 1 to 0x1F, and
        // "123456789" ends as 0x23456789 because the first digit is shifted out.
        value = (value << 4) | digit;
    }
    return value;
}

uint32_t TableSlot(const uint8_t* pImage, int iSlot) {
    return LoadLe32(pImage + 4 * iSlot);
}

int FindTableEnd(const uint8_t* pImage) {
    for (int slot = 0; slot < kImageTableSlots; ++slot) {
        // The first marker ends the table, whatever the later slots hold; in slot 0 it means a
        // table without entries.
        if (TableSlot(pImage, slot) == kImageTableEnd) return slot;
    }
    return -1;
}

}  // namespace j45x
