#include "image/ImageChecksum.h"

#include <sodium.h>

#include <algorithm>

namespace j45x {

std::string Sha256Hex(const uint8_t* pData, size_t size) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, pData, size);
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

bool IsApprovedImage(const std::vector<std::string>& approvedSha256, const std::string& sha256Hex) {
    if (approvedSha256.empty()) return true;
    return std::find(approvedSha256.begin(), approvedSha256.end(), sha256Hex) != approvedSha256.end();
}

}  // namespace j45x
