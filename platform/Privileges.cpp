/*
 * Decides whether the process can reach PCI configuration space and the ACPI tables, and words the
 * refusal for the operator. The form without arguments reads the effective capability mask from
 * /proc and passes it, with the effective user id, to the other form, which decides from its
 * arguments alone.
 */
#include "platform/Privileges.h"

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace j45x::platform {

namespace {

constexpr int kCapDacOverride = 1;
constexpr int kCapSysAdmin = 21;

// The effective capability set, as the kernel reports it for this process.
uint64_t EffectiveCapabilities() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("CapEff:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    // An unreadable status file or one without the line gives the empty set, so doubt ends in a
    // refusal.
    return 0;
}

// With caps 0x200000, cap 21 gives true and cap 1 gives false.
bool Has(uint64_t caps, int cap) { return (caps >> cap & 1u) != 0; }

}  // namespace

std::string MissingHardwarePrivileges() {
    uint64_t caps = 0;
    try {
        caps = EffectiveCapabilities();
    } catch (...) {
        // stoull throws on text that is not hexadecimal; that too counts as no capability.
        caps = 0;
    }
    return MissingHardwarePrivileges(caps, ::geteuid());
}

std::string MissingHardwarePrivileges(uint64_t caps, uid_t euid) {
    const bool admin = Has(caps, kCapSysAdmin);
    // User id 0 satisfies the file test only: root with an empty set still fails on CAP_SYS_ADMIN.
    const bool files = euid == 0 || Has(caps, kCapDacOverride);
    if (admin && files) return {};
    std::string what;
    if (!files) what = "the files of PCI configuration space and the ACPI tables belong to root";
    if (!admin) {
        if (!what.empty()) what += ", and ";
        what += "the kernel serves PCI configuration space beyond its first 64 bytes, and any write, "
                "only with the capability CAP_SYS_ADMIN";
    }
    return "Root privileges are missing: " + what + ". Run the program as root (for example with sudo).";
}

}  // namespace j45x::platform
