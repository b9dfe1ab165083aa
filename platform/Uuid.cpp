#include "platform/Uuid.h"

#include <sodium.h>

#include <cctype>
#include <cstdint>

namespace j45x::platform {

std::string NewUuidV4() {
    // sodium_init is safe to call again and from several threads; it only
    // fails when the system offers no random source, and then randombytes
    // aborts rather than hand out predictable bytes.
    (void)sodium_init();
    uint8_t b[16];
    randombytes_buf(b, sizeof b);
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 1 (RFC 4122)
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0x0F];
    }
    return out;
}

bool IsUuidText(const std::string& strText) {
    if (strText.size() != 36) return false;
    for (size_t i = 0; i < strText.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? strText[i] != '-' : !std::isxdigit(static_cast<unsigned char>(strText[i]))) return false;
    }
    return true;
}

}  // namespace j45x::platform
