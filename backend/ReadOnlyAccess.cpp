/*
 * Answers the three write calls with a failure value without touching the wrapped backend, after
 * Refuse has counted and perhaps logged the attempt.
 */
#include "backend/ReadOnlyAccess.h"

#include "base/ErrorCodes.h"
#include "base/Log.h"

namespace j45x::backend {

namespace {
constexpr uint64_t kLoggedRefusalsMax = 32;  // later refusals are only counted
}

void ReadOnlyAccess::Refuse(const char* what, uint32_t where) {
    // Refusal 32 is still logged; refusal 33 only raises the counter.
    if (++m_refusals <= kLoggedRefusalsMax)
        LogError({what, 1}, " Refused: read-only mode, nothing is written (%08X)\r\n", where);
}

uint32_t ReadOnlyAccess::PCI_Write_Byte(uint32_t b, uint32_t d, uint32_t f, uint32_t o, uint32_t /*v*/) {
    // Packs the location into one word: bus 1, device 2, function 3, offset 0x10 is logged as
    // 00011310.
    Refuse("ReadOnlyAccess::PCI_Write_Byte", (b & 0xFF) << 16 | (d & 0x1F) << 11 | (f & 7) << 8 | (o & 0xFF));
    return 0xFFFFFFFF;
}

uint32_t ReadOnlyAccess::PCI_Write_DWORD(uint32_t b, uint32_t d, uint32_t f, uint32_t o, uint32_t /*v*/) {
    Refuse("ReadOnlyAccess::PCI_Write_DWORD", (b & 0xFF) << 16 | (d & 0x1F) << 11 | (f & 7) << 8 | (o & 0xFF));
    return 0xFFFFFFFF;
}

int32_t ReadOnlyAccess::WriteMEM(MappedAddr address, uint32_t /*width*/, const uint32_t* /*pValue*/) {
    Refuse("ReadOnlyAccess::WriteMEM", static_cast<uint32_t>(address));
    return ERR_IO;
}

}  // namespace j45x::backend
