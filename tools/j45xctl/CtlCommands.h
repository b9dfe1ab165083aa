// The subcommand groups of j45xctl. Each adds its subcommands to the program;
// a subcommand's callback leaves its exit status in exitStatus.
#pragma once

#include <CLI/CLI.hpp>

#include "Session.h"

namespace j45x::ctl {

void AddDiscoveryCommands(CLI::App& app, const CommonOptions& options, int& exitStatus);
void AddFlashCommands(CLI::App& app, const CommonOptions& options, int& exitStatus);
void AddLoopbackCommands(CLI::App& app, const CommonOptions& options, int& exitStatus);
void AddImageCommands(CLI::App& app, const CommonOptions& options, int& exitStatus);
void AddReportCommands(CLI::App& app, const CommonOptions& options, int& exitStatus);
void AddPasswordCommands(CLI::App& app, const CommonOptions& options, int& exitStatus);
void AddReleaseCommands(CLI::App& app, const CommonOptions& options, int& exitStatus);
void AddVfioCommands(CLI::App& app, const CommonOptions& options, int& exitStatus);

// With --result-log among the arguments, Result.log says FAIL before the
// option parser reads them, so that no refusal of theirs (nor anything
// after) leaves an earlier PASS. 0, or after a message the exit status of a
// program that cannot write FAIL and does nothing.
int WriteResultLogFailFirst(int argc, const char* const* argv);

}  // namespace j45x::ctl
