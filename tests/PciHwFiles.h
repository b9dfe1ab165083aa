// What the backend's tests of this machine's kernel files share: where
// sysfs lists the functions, the kernel's MCFG table, a user without
// privileges, and a file's bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/ByteOrder.h"
#include "platform/Files.h"

namespace j45x::test {

inline constexpr const char* kDevices = "/sys/bus/pci/devices";
inline constexpr const char* kKernelMcfg = "/sys/firmware/acpi/tables/MCFG";
inline constexpr uid_t kNobody = 65534;

inline std::vector<uint8_t> FileOf(const std::string& path) {
    std::vector<uint8_t> bytes;
    platform::ReadWholeFile(path, 1 << 20, bytes);
    return bytes;
}

inline uint32_t Le32At(const std::vector<uint8_t>& b, size_t at) { return LoadLe32(&b[at]); }

}  // namespace j45x::test
