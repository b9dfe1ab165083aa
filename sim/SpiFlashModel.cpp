// Until the SPI interface model lands, a controller has no flash: the SPI
// registers are plain configuration bytes.
#include "sim/Components.h"

namespace j45x::sim {

void AttachSpiFlash(SimFunction&, const Json&, const std::string&, const BuildContext&) {}

}  // namespace j45x::sim
