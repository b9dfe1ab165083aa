#include "Commands.h"

namespace j45x::ctl {

void AddImageCommands(CLI::App&, const CommonOptions&, int&) {}

}  // namespace j45x::ctl
