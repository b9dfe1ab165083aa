/*
 * Turns system calls into result-or-errno answers for the hardware backend, with two helpers that
 * put kernel text and error numbers into words. The descriptor calls (open, pread, pwrite, ioctl)
 * give a negative errno on failure, the mapped read and the whole-file calls a positive one, so a
 * caller must know which sign it holds; KernelReason takes both. The implementation has no fields:
 * a descriptor belongs to the caller that opened it until that caller closes it.
 */
#include "pcihw/Kernel.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

namespace j45x::pcihw {

namespace {

constexpr size_t kFileMax = 1 << 20;  // an ACPI table, /proc/iomem

class System final : public IKernel {
public:
    int Open(const std::string& path, int flags) override {
        // O_CLOEXEC is added to the caller's flags so that a program this process starts does not
        // inherit the descriptor.
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        return fd < 0 ? -errno : fd;
    }
    void Close(int fd) override {
        // A negative descriptor is ignored, so the result of a failed Open may be passed here.
        if (fd >= 0) ::close(fd);
    }
    ssize_t Pread(int fd, void* buffer, size_t count, uint64_t offset) override {
        // The offset travels with the call and the descriptor's own position stays put, so one
        // open descriptor serves accesses in any order.
        const ssize_t n = ::pread(fd, buffer, count, static_cast<off_t>(offset));
        return n < 0 ? -errno : n;
    }
    ssize_t Pwrite(int fd, const void* buffer, size_t count, uint64_t offset) override {
        const ssize_t n = ::pwrite(fd, buffer, count, static_cast<off_t>(offset));
        return n < 0 ? -errno : n;
    }
    int Ioctl(int fd, unsigned long request, void* argument) override {
        const int rc = ::ioctl(fd, request, argument);
        return rc < 0 ? -errno : rc;
    }
    int IoctlValue(int fd, unsigned long request, unsigned long argument) override {
        const int rc = ::ioctl(fd, request, argument);
        return rc < 0 ? -errno : rc;
    }
    int ReadMapped(int fd, uint64_t offset, uint32_t width, uint8_t* out) override;
    int ReadFile(const std::string& path, std::string& text) override;
    int WriteFile(const std::string& path, const std::string& text) override;
    std::string LinkName(const std::string& path) override {
        std::error_code ec;
        const std::filesystem::path target = std::filesystem::read_symlink(path, ec);
        return ec ? std::string() : target.filename().string();
    }
    std::vector<std::string> List(const std::string& path) override {
        std::vector<std::string> names;
        std::error_code ec;
        // An error midway ends the loop and keeps the names read until then.
        for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    bool IsFolder(const std::string& path) override {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
};

// Through a mapping, not read(): the kernel's read() of /dev/mem serves only
// addresses below the end of RAM, and firmware often keeps its ACPI tables
// above it. Without O_SYNC the mapping is write-back like the kernel's own
// mapping of those tables (an uncached one would be refused there).
int System::ReadMapped(int fd, uint64_t offset, uint32_t width, uint8_t* out) {
    // A memory image in a regular file (tests) ends where the file does: a
    // mapping beyond its end would fault.
    struct stat st {};
    // A 4-byte read at offset 4094 of a 4096-byte file would end at 4098 and gets EFAULT.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && offset + width > static_cast<uint64_t>(st.st_size))
        return EFAULT;
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // mmap takes page-aligned offsets only. With 4096-byte pages, 4 bytes at 0x1FFE map from
    // 0x1000 with length 0x1002, which reaches into the second page.
    const uint64_t first = offset & ~(page - 1);
    const size_t length = static_cast<size_t>(offset + width - first);
    void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(first));
    if (map == MAP_FAILED) return errno;
    const volatile uint8_t* at = static_cast<const uint8_t*>(map) + (offset - first);
    // One load of the width asked where it is aligned, as a driver would make.
    if (width == 4 && offset % 4 == 0) {
        // The volatile access keeps the compiler from splitting or dropping this load.
        const uint32_t v = *reinterpret_cast<const volatile uint32_t*>(at);
        std::memcpy(out, &v, 4);
    } else {
        for (uint32_t i = 0; i < width; ++i) out[i] = at[i];
    }
    ::munmap(map, length);
    return 0;
}

int System::ReadFile(const std::string& path, std::string& text) {
    text.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char buffer[4096];
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        // Checked after the append, so a file of exactly 1 MB passes. On EFBIG or a read error the
        // text keeps what was read so far; callers must look at the code first.
        if (text.size() > kFileMax) {
            error = EFBIG;
            break;
        }
    }
    ::close(fd);
    return error;
}

int System::WriteFile(const std::string& path, const std::string& text) {
    // Without O_CREAT a missing attribute gives ENOENT instead of a new file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const ssize_t n = ::write(fd, text.data(), text.size());
    // errno is taken before close, which may change it. A short write counts as EIO, because the
    // rest is not sent in a second write.
    const int error = n < 0 ? errno : (static_cast<size_t>(n) == text.size() ? 0 : EIO);
    ::close(fd);
    return error;
}

}  // namespace

IKernel& SystemKernel() {
    static System kernel;
    return kernel;
}

std::string ActiveLockdown(const std::string& text) {
    const size_t open = text.find('['), close = text.find(']');
    if (open == std::string::npos || close == std::string::npos || close < open) return "none";
    // In "none [integrity] confidentiality" the brackets are at 5 and 15, so 9 characters are
    // taken from position 6.
    return text.substr(open + 1, close - open - 1);
}

std::string KernelReason(int error) {
    if (error < 0) error = -error;
    switch (error) {
        case EPERM: return "refused by the kernel (EPERM)";
        case EACCES: return "permission denied (EACCES)";
        case ENOENT: return "does not exist (ENOENT)";
        default: break;
    }
    // A GNU extension that gives null for an unknown number; the number itself is then printed.
    const char* name = strerrorname_np(error);
    return std::string(std::strerror(error)) + " (" + (name != nullptr ? name : std::to_string(error)) + ")";
}

}  // namespace j45x::pcihw
