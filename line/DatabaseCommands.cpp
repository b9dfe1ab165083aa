#include "Commands.h"

namespace j45x::line {

void AddDatabaseCommands(CLI::App&, int&) {}

}  // namespace j45x::line
