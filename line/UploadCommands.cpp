#include "UploadCommands.h"

namespace j45x::line {

void AddUploadCommands(CLI::App&, int&) {}

}  // namespace j45x::line
