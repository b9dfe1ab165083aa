#include "Commands.h"

namespace j45x::line {

void AddServeCommand(CLI::App&, int&) {}

}  // namespace j45x::line
