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

namespace j45x::testing_support {

// A fresh folder under the system's temporary folder, removed at the end.
class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "j45x-set-XXXXXX").string();
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        m_path = ::mkdtemp(name.data());
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(m_path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return (std::filesystem::path(m_path) / name).string(); }

private:
    std::string m_path;
};

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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

}  // namespace j45x::testing_support
