// The kernel calls of the hardware backend, behind one small interface: the
// files of sysfs and /dev, their reads and writes, the VFIO ioctls and the
// mapping of physical memory. The backend makes no such call of its own, so
// a test can answer in the kernel's place (a refusal, a VFIO device).
//
// Every call returns its result or -errno, never sets errno.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace j45x::pcihw {

class IKernel {
public:
    virtual ~IKernel() = default;

    // open(2): a descriptor, or -errno.
    virtual int Open(const std::string& path, int flags) = 0;
    virtual void Close(int fd) = 0;
    // Bytes moved, or -errno.
    virtual ssize_t Pread(int fd, void* buffer, size_t count, uint64_t offset) = 0;
    virtual ssize_t Pwrite(int fd, const void* buffer, size_t count, uint64_t offset) = 0;
    // ioctl(2) with a pointer or an integer argument: its result, or -errno.
    virtual int Ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual int IoctlValue(int fd, unsigned long request, unsigned long argument) = 0;
    // Reads width bytes at offset of fd through a read-only shared mapping of
    // its pages (physical memory): 0, or the errno of the mapping.
    virtual int ReadMapped(int fd, uint64_t offset, uint32_t width, uint8_t* out) = 0;

    // A small file whole (sysfs attributes, ACPI tables, /proc/iomem): 0 or
    // errno (ENOENT: it does not exist).
    virtual int ReadFile(const std::string& path, std::string& text) = 0;
    // Writes text to an existing attribute file in one write: 0 or errno.
    virtual int WriteFile(const std::string& path, const std::string& text) = 0;
    // The last part of a symbolic link's target ("vfio-pci" for a driver
    // link); empty when path is no link.
    virtual std::string LinkName(const std::string& path) = 0;
    // The names in a folder, sorted; empty when it cannot be read.
    virtual std::vector<std::string> List(const std::string& path) = 0;
    virtual bool IsFolder(const std::string& path) = 0;
};

// The running kernel.
IKernel& SystemKernel();

// The lockdown mode in force from the text of /sys/kernel/security/lockdown
// ("none [integrity] confidentiality" -> "integrity"); "none" without one.
std::string ActiveLockdown(const std::string& text);

// What an errno means for the operator: "refused by the kernel (EPERM)",
// "does not exist (ENOENT)", "permission denied (EACCES)", else the
// system's text with its name.
std::string KernelReason(int error);

}  // namespace j45x::pcihw
