// Until the loopback engine lands, the port registers are plain memory.
#include "sim/Components.h"

namespace j45x::sim {

void AttachLoopback(SimFunction&, const Json&, const std::string&, const BuildContext&) {}

}  // namespace j45x::sim
