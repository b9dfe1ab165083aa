// Small fixtures shared by the settings, configured ROM, firmware information
// and manual register tests: a scratch folder and image builders.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "TempDir.h"

namespace j45x::test {

using ScratchDir = j45x::test::TempDir;

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadBytes(const std::string& path) { return j45x::test::ReadFileBytes(path); }

inline void PutWord(std::string& image, size_t slot, uint32_t word) {
    for (int i = 0; i < 4; ++i) image[4 * slot + i] = static_cast<char>(word >> (8 * i));
}

inline uint32_t Entry(uint16_t addr, uint16_t value) { return uint32_t(addr) << 16 | value; }

inline constexpr uint32_t kEnd = 0x55AA55AA;

// An image of `size` bytes: the given words from slot 0 on, then the end
// marker when asked, the rest of the table 0xEE and a body counting up, so
// that every byte of it is recognisable.
inline std::string MakeImage(std::initializer_list<uint32_t> words, bool bMarker, size_t size = 320) {
    std::string image(size, '\0');
    for (size_t i = 0; i < size; ++i) image[i] = static_cast<char>(i < 256 ? 0xEE : i);
    size_t slot = 0;
    for (uint32_t w : words) PutWord(image, slot++, w);
    if (bMarker) PutWord(image, slot, kEnd);
    return image;
}

// The table words of an image up to (without) its end marker.
inline std::vector<uint32_t> TableWords(const std::string& image) {
    std::vector<uint32_t> words;
    for (size_t slot = 0; slot < 64 && 4 * slot + 4 <= image.size(); ++slot) {
        uint32_t w = 0;
        for (int i = 3; i >= 0; --i) w = w << 8 | static_cast<uint8_t>(image[4 * slot + i]);
        if (w == kEnd) break;
        words.push_back(w);
    }
    return words;
}

}  // namespace j45x::test
