// j45xctl: the headless companion of the MP tool for service engineers and
// scripts. Results go to standard output, messages to standard error, and the
// exit status is the operation's code in its low 8 bits.
#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>

#include "CtlCommands.h"
#include "base/ErrorCodes.h"
#include "base/Log.h"

int main(int argc, char** argv) {
    using namespace j45x::ctl;
    if (int status = WriteResultLogFailFirst(argc, argv)) return status;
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
    AddPasswordCommands(app, options, exitStatus);
    AddReleaseCommands(app, options, exitStatus);
    AddVfioCommands(app, options, exitStatus);
    // A trace file is decided once the command line names the station's
    // files, before any command runs.
    app.parse_complete_callback([&options] {
        if (!j45x::TraceNamesFile()) return;
        if (std::string why = j45x::StartTrace(ProtectedFilesFor(options)); !why.empty()) std::cerr << why << "\n";
    });
    // Every way out is a documented status: a refusal of CLI11 (its own codes
    // 100-110) is a command-line refusal, 2; an exception a command did not
    // expect ends it with -1's status after its session unloaded the driver.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : kExitCommandLine;
    } catch (const std::exception& e) {
        std::cerr << "j45xctl: the command ended on an unexpected error: " << e.what() << "\n";
        return j45x::ExitStatusOf(j45x::ERR_IO);
    } catch (...) {
        std::cerr << "j45xctl: the command ended on an unexpected error\n";
        return j45x::ExitStatusOf(j45x::ERR_IO);
    }
    return exitStatus;
}
