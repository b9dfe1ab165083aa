#include "Commands.h"

namespace j45x::ctl {

void AddLoopbackCommands(CLI::App&, const CommonOptions&, int&) {}

}  // namespace j45x::ctl
