// A fresh scratch folder under /tmp, removed with everything in it at the end
// (even where a test took its own write permission away).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace j45x::test {

struct TempDir {
    std::filesystem::path path;

    TempDir() {
        char name[] = "/tmp/j45x-test-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string Path() const { return path.string(); }
    std::string File(const std::string& name) const { return (path / name).string(); }
    std::string operator/(const std::string& name) const { return File(name); }
};

inline std::string ReadFileBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A character device of the test's own in its folder, with the numbers of
// the null device (minor 3), the zero device (5) or the full device (7): a
// regression that writes to it can only replace this node, never the
// machine's /dev/null. Needs root, as the suite runs.
inline bool MakeOwnDevice(const std::filesystem::path& path, unsigned minor = 3) {
    return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0;
}

}  // namespace j45x::test
