#include "image/ImageChecksum.h"

#include <sodium.h>

#include <algorithm>

#include "image/ImageFile.h"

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

std::string ImageChecksumLine(const std::string& path, const std::string& baseDir) {
    std::vector<uint8_t> image;
    if (ReadImageFile(path, baseDir, "ImageChecksumLine", image) != 0) return "";
    return "SHA-256\t\t:" + ShortChecksum(Sha256Hex(image.data(), image.size())) + ", " +
           std::to_string(image.size()) + " bytes";
}

std::string NotApprovedText(const std::string& path, const std::string& sha256Hex, const std::string& consequence) {
    return "The firmware file " + path + " (SHA-256 " + sha256Hex + ") is not on the list of approved images: " +
           consequence;
}

}  // namespace j45x
