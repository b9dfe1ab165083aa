// The configuration table an image carries in its first 256 bytes: 64 slots
// of (value low, value high, address low, address high), ended by the first
// slot holding 0x55AA55AA. And the image buffer of a run.
#pragma once

#include <cstdint>
#include <string>

namespace j45x {

inline constexpr uint32_t kImageTableBytes = 256;
inline constexpr int kImageTableSlots = 64;
inline constexpr uint32_t kImageTableEnd = 0x55AA55AA;
// The run's image buffer; larger files cannot be written or checked.
inline constexpr uint32_t kImageBufferSize = 0x20000;
// An image holds at least its configuration table.
inline constexpr uint32_t kMinImageBytes = kImageTableBytes;

// Why an image of this many bytes cannot be written or compared by a run
// ("the file is empty", "...: an image holds 256 bytes to 128 KB"); empty
// when the size is one a run takes.
std::string ImageSizeProblem(uint64_t size);

// Hexadecimal text to a number, four bits per digit; higher digits fall away
// past eight. Characters other than 0-9, A-F and a-f are skipped.
uint32_t iHexStrToInt(const std::string& strText);

// Number of entries of the configuration table (0-63), or -1 when none of
// the 64 slots holds the end marker. pImage holds at least 256 bytes.
int FindTableEnd(const uint8_t* pImage);

// Slot n of the configuration table as its little-endian 32-bit word.
uint32_t TableSlot(const uint8_t* pImage, int iSlot);

}  // namespace j45x
