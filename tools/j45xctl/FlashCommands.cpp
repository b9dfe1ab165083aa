#include "Commands.h"

namespace j45x::ctl {

void AddFlashCommands(CLI::App&, const CommonOptions&, int&) {}

}  // namespace j45x::ctl
