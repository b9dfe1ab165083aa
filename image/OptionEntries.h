// The entries that the options put in an image's configuration table, as the
// configured ROM writes them and the firmware information reads them back:
// the registers they address (configuration space below 0x100, memory-mapped
// registers above) and the values with a meaning of their own.
#pragma once

#include <cstdint>

namespace j45x {

// Back-door entries that bracket the subsystem IDs, the class code and,
// when asked, the manual entry.
inline constexpr uint16_t kBackDoorAddr = 0x00EC;
inline constexpr uint16_t kBackDoorOpen = 0x0007;
inline constexpr uint16_t kBackDoorClose = 0x0003;

inline constexpr uint16_t kClassCodeAddr = 0x000A;
inline constexpr uint16_t kClassAhci = 0x0106;
inline constexpr uint16_t kClassRaid = 0x0104;

inline constexpr uint16_t kSubsysVendorAddr = 0x002C;
inline constexpr uint16_t kSubsysIdAddr = 0x002E;

inline constexpr uint16_t kLedAddr = 0x0A02;
inline constexpr uint16_t kLedTwoBit = 1u << 3;  // set: two LEDs

inline constexpr uint16_t kSscAddr = 0x0A10;
inline constexpr uint16_t kSscEnableBit = 1u << 0;

// SATA speed of a port: one of the three speed words.
inline constexpr uint16_t kSpeedPort0Addr = 0x0CC4;
inline constexpr uint16_t kSpeedPort1Addr = 0x0DC4;
inline constexpr uint16_t kSpeedGen1 = 0x9080;
inline constexpr uint16_t kSpeedGen2 = 0xA080;
inline constexpr uint16_t kSpeedGen3 = 0xC080;

// Driving values of a port: Gen1 and Gen2 at the address, Gen3 (low byte) two
// bytes above it.
inline constexpr uint16_t kDrivingPort0Addr = 0x0CA4;
inline constexpr uint16_t kDrivingPort1Addr = 0x0DA4;
inline constexpr uint16_t kDrivingGen3Offset = 2;

inline constexpr uint16_t kRemovableMaskAddr = 0x0E5C;
// Port flags in bits 8 (port 0) and 9 (port 1); the low byte is the
// controller's own configuration byte 0xFE.
inline constexpr uint16_t kRemovableAddr = 0x00FE;

}  // namespace j45x
