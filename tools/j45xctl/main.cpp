// j45xctl: the headless companion of the MP tool for service engineers and
// scripts. Results go to standard output, messages to standard error, and the
// exit status is the operation's code in its low 8 bits.
#include <CLI/CLI.hpp>

#include "Commands.h"

int main(int argc, char** argv) {
    using namespace j45x::ctl;
    CLI::App app{"J45x MP Tool command line: discovery, flash, loopback and image services"};
    app.require_subcommand(1);
    app.fallthrough();
    CommonOptions options;
    AddCommonOptions(app, options);
    int exitStatus = 0;
    AddDiscoveryCommands(app, options, exitStatus);
    AddFlashCommands(app, options, exitStatus);
    AddLoopbackCommands(app, options, exitStatus);
    AddImageCommands(app, options, exitStatus);
    AddReportCommands(app, options, exitStatus);
    CLI11_PARSE(app, argc, argv);
    return exitStatus;
}
