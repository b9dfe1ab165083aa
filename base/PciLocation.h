// A PCI function's location as every text of the tool writes it: "02:00.0",
// bus and device in two upper-case hexadecimal digits, the function in one.
#pragma once

#include <cstdint>
#include <string>

namespace j45x {

std::string LocationText(uint32_t bus, uint32_t device, uint32_t function);

}  // namespace j45x
