// The subcommands of j45x-line, each adding itself to the command line.
#pragma once

#include <CLI/CLI.hpp>

namespace j45x::line {

// init-db, add-station, upload, status: the line database and its uploader.
void AddDatabaseCommands(CLI::App& app, int& exitStatus);

// serve: the line dashboard.
void AddServeCommand(CLI::App& app, int& exitStatus);

}  // namespace j45x::line
