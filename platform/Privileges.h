// What the process may do to the machine's hardware through the kernel.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace j45x::platform {

// Empty when the process may read and write PCI configuration space through
// the kernel's sysfs files and read the kernel's ACPI tables; otherwise a
// sentence for the operator naming what is missing. Those files belong to
// root, and the kernel serves configuration bytes beyond the first 64, and
// any write, only with CAP_SYS_ADMIN.
std::string MissingHardwarePrivileges();

// The decision behind it, for the given effective capability set (bit n is
// capability n, as /proc/self/status shows CapEff) and effective user id.
std::string MissingHardwarePrivileges(uint64_t effectiveCapabilities, uid_t effectiveUid);

}  // namespace j45x::platform
