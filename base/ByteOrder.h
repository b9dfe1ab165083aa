// Little-endian words in byte buffers: the order of the controller's
// registers, the SPI data register, the image's configuration table and the
// ACPI tables (first byte least significant).
#pragma once

#include <cstdint>

namespace j45x {

// The first count bytes (0 to 4) at p as one word; the missing high bytes are zero.
inline uint32_t LoadLe(const uint8_t* p, uint32_t count) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < count; ++i) value |= uint32_t(p[i]) << (8 * i);
    return value;
}

// The low count bytes (0 to 4) of value to p, least significant first.
inline void StoreLe(uint8_t* p, uint32_t value, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint16_t LoadLe16(const uint8_t* p) { return static_cast<uint16_t>(LoadLe(p, 2)); }
inline uint32_t LoadLe32(const uint8_t* p) { return LoadLe(p, 4); }
inline void StoreLe16(uint8_t* p, uint16_t value) { StoreLe(p, value, 2); }
inline void StoreLe32(uint8_t* p, uint32_t value) { StoreLe(p, value, 4); }

}  // namespace j45x
