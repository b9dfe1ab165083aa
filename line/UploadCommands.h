// upload and status: the station's record into the line database.
#pragma once

#include <CLI/CLI.hpp>

namespace j45x::line {

void AddUploadCommands(CLI::App& app, int& exitStatus);

}  // namespace j45x::line
