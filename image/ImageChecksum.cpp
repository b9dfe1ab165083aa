/*
 * Computes the SHA-256 of image bytes as hexadecimal text, checks it against the approved list and
 * words the messages that show it. Checksums are compared as plain strings, so both sides must use
 * the same letter case.
 */
#include "image/ImageChecksum.h"

#include <sodium.h>

#include <algorithm>

#include "image/ImageFile.h"

namespace j45x {

std::string HexText(const uint8_t* pData, size_t size) {
    // sodium_bin2hex also writes a closing zero, hence the extra character that pop_back removes:
    // 32 bytes need 65 characters and leave 64.
    std::string out(size * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), pData, size);
    out.pop_back();
    return out;
}

bool FromHexText(const std::string& text, uint8_t* out, size_t size) {
    size_t got = 0;
    // The length is tested first, so text of a wrong length leaves out untouched; a bad digit
    // further on may leave it partly filled.
    return text.size() == size * 2 &&
           sodium_hex2bin(out, size, text.data(), text.size(), nullptr, &got, nullptr) == 0 && got == size;
}

std::string Sha256Hex(const uint8_t* pData, size_t size) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, pData, size);
    return HexText(digest, sizeof digest);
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
