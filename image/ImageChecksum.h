// SHA-256 of the bytes written to a flash, for the run record, the dialog's
// message log and the site's list of approved base images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace j45x {

// The bytes as lower-case hexadecimal text, two digits each.
std::string HexText(const uint8_t* pData, size_t size);
// Hexadecimal text of exactly size bytes into out; false for anything else.
bool FromHexText(const std::string& text, uint8_t* out, size_t size);

// Lower-case hexadecimal SHA-256 of the bytes (64 digits).
std::string Sha256Hex(const uint8_t* pData, size_t size);
inline std::string Sha256Hex(const std::string& bytes) {
    return Sha256Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The first 16 digits, as the message log shows a checksum.
inline std::string ShortChecksum(const std::string& sha256Hex) { return sha256Hex.substr(0, 16); }

// True when the list is empty (no approval in force) or holds the checksum.
// Both are lower-case hexadecimal (the tool configuration reader lower-cases
// the list).
bool IsApprovedImage(const std::vector<std::string>& approvedSha256, const std::string& sha256Hex);

inline constexpr char kNothingWritten[] = "nothing was written to any controller";

// The line the firmware information report of the dialog ends with:
// "SHA-256\t\t:<first 16 digits>, <size> bytes"; empty when the file cannot
// be read (the report has said why).
std::string ImageChecksumLine(const std::string& path, const std::string& baseDir);

// The refusal of a base file that is not on the approved list.
std::string NotApprovedText(const std::string& path, const std::string& sha256Hex,
                            const std::string& consequence = kNothingWritten);

}  // namespace j45x
