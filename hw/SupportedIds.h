// The supported-controller ID table: which PCI functions are J45x controllers.
//
// A function matches an entry when the double word at configuration offset 0
// equals (device ID << 16) | vendor ID. The table is a site setting (the tool
// configuration file); the shipped defaults are below and in the README.
#pragma once

#include <cstdint>
#include <vector>

namespace j45x {

struct SupportedId {
    uint32_t dwVendorId;  // 16-bit PCI vendor ID, kept as a 32-bit word
    uint32_t dwDeviceId;  // 16-bit PCI device ID

    uint32_t MatchWord() const { return (dwDeviceId << 16) | dwVendorId; }
    bool operator==(const SupportedId&) const = default;
};

inline constexpr int kMaxSupportedIds = 8;

// Seven device IDs of the family under one vendor ID, then one of another vendor.
inline constexpr SupportedId kShippedSupportedIds[kMaxSupportedIds] = {
    {0x1F45, 0x4510}, {0x1F45, 0x4511}, {0x1F45, 0x4512}, {0x1F45, 0x4520},
    {0x1F45, 0x4521}, {0x1F45, 0x4530}, {0x1F45, 0x4531}, {0x1E7C, 0x0450},
};

std::vector<SupportedId> ShippedSupportedIds();

}  // namespace j45x
