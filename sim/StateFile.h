// Device state that a simulated station keeps in its state folder between
// runs, written in place as it changes: a process that dies leaves the files
// as the card would be left, with every completed flash command and register
// write in them.
//
// Files of a controller at BB:DD.F (state folder of the station file):
//   flash-BB-DD-F.bin (or the flash's state_name)  the flash cells, exactly the
//                                                 part's size
//   registers-BB-DD-F.bin   kRegisterStateSize bytes: the function's register
//                           bytes 0x000-0xFFF, then byte 0x1000 'S' when byte
//                           0x1001 holds the flash's non-volatile status bits
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace j45x::sim {

inline constexpr size_t kRegisterStateSize = 0x1002;
inline constexpr size_t kStatusMarkAt = 0x1000;
inline constexpr size_t kStatusAt = 0x1001;
inline constexpr uint8_t kStatusMark = 'S';

// One state file, held open. Writes go straight to the file (the page cache
// keeps them when the process dies; no sync: the state must survive the
// program, not the machine). After a failed write the file is marked failed
// and every later write is refused.
class StateFile {
public:
    explicit StateFile(std::string path) : m_path(std::move(path)) {}
    ~StateFile();
    StateFile(const StateFile&) = delete;
    StateFile& operator=(const StateFile&) = delete;

    // Opens the file, creating the folder and the file. A regular file only
    // (no link, device or FIFO). Its content is then in Saved() (empty for a
    // new file). False with a message.
    bool Open(std::string& error);
    const std::vector<uint8_t>& Saved() const { return m_saved; }
    // Writes count bytes at offset. False (and Failed) when the file cannot take them.
    bool Write(size_t offset, const void* data, size_t count);

    const std::string& Path() const { return m_path; }
    bool Failed() const { return !m_error.empty(); }
    const std::string& Error() const { return m_error; }

private:
    void Fail(const char* what);

    int m_fd = -1;
    std::string m_path;
    std::string m_error;
    std::vector<uint8_t> m_saved;
};

}  // namespace j45x::sim
