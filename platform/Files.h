// Reading input files whole, and checking where an output file may go.
//
// Every file the tool reads (images, station files, a station's initial
// images, settings and tool configuration files) is read through
// ReadWholeFile: only a regular file is read, never a FIFO that would block or
// a device that never ends, and never more than the caller's limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace j45x::platform {

enum class ReadStatus {
    Ok,
    CannotOpen,  // missing, no permission (errorNumber says which)
    NotRegular,  // a folder, FIFO, socket or device
    TooLarge,    // longer than the limit; nothing was read
    ReadFailed,  // an I/O error part-way
};

struct FileReadResult {
    ReadStatus status = ReadStatus::CannotOpen;
    int errorNumber = 0;  // errno of the failing call
    uint64_t size = 0;    // the file's size, where it could be learned
    // The size the file system gave before the read: a file of the kernel
    // (/proc, /sys) says 0 and yet has bytes.
    uint64_t statSize = 0;
    bool Ok() const { return status == ReadStatus::Ok; }
};

// Reads the regular file at path whole into out (cleared first), refusing
// one longer than maxBytes. The open does not block on a FIFO.
FileReadResult ReadWholeFile(const std::string& path, size_t maxBytes, std::string& out);
FileReadResult ReadWholeFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>& out);

// "FILE: cannot be opened (No such file or directory)", "FILE: not a regular
// file", "FILE: larger than N bytes" ...; without "FILE: " for an empty path;
// empty for Ok.
std::string DescribeRead(const std::string& path, const FileReadResult& result, size_t maxBytes);

// What a file of this mode is, for a message: "a directory", "a FIFO",
// "a device", "a socket", "not a regular file".
const char* FileKindText(unsigned mode);

// A file's identity: its device and inode (0, 0: none).
struct FileIdentity {
    uint64_t device = 0, inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Up to size bytes of the regular file at path from offset (fewer at its
// end), with the identity of the file they were read from. The open does not
// block on a FIFO.
FileReadResult ReadFileRange(const std::string& path, uint64_t offset, size_t size, std::string& out,
                             FileIdentity& identity);

// The identity of the file at path; 0, 0 when there is none.
FileIdentity IdentityOf(const std::string& path);

// True when a and b name the same existing file.
bool SameFile(const std::string& a, const std::string& b);

}  // namespace j45x::platform
