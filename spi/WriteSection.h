// Programming a range of the flash: page by page, each page after its own
// write enable, or on SST parts byte by byte with auto-address-increment; the
// part is unprotected before and protected again after.
#pragma once

#include <cstdint>

namespace j45x {

class CSPICtl;
struct ControllerInfo;
struct FlashPartInfo;

// 0; or the first failing step's code (-1 a wait failed or the flash never
// finished). A count of 0 touches nothing.
int32_t WriteFlashSection(CSPICtl& spi, const ControllerInfo& record, const FlashPartInfo& part,
                          const uint8_t* pData, uint32_t dwAddr, uint32_t dwCount);

}  // namespace j45x
