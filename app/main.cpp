// ZELJ45xMPTool: the operator's dialog program. Start-up: the event source,
// the program directory and the controller table, the option text, the
// backend, the main dialog (modal, the program's one window) and the exit code.
#include <QApplication>
#include <QStyleFactory>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "app/CommandLine.h"
#include "app/MainDlg.h"
#include "hw/Utility.h"
#include "platform/Paths.h"
#include "platform/SingleInstance.h"
#include "base/ErrorCodes.h"
#include "base/Log.h"

using namespace j45x;
using namespace j45x::app;

namespace {

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists: an end request of a newer instance is read
    // by the dialog, not acted on by the default handler.
    platform::BlockStopSignal();
    std::vector<std::string> args(argv + 1, argv + argc);

    // A1: event source, program directory, empty controller table.
    EnsureEventLog();
    CUtility util(platform::ProgramDirectory());

    // Qt sees only the program name: every argument is the operator's.
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    ProgramArguments arguments = SplitProgramArguments(args);
    if (!arguments.strError.empty()) {
        std::cerr << arguments.strError << "\n";
        return 2;
    }

    // A station file named on the command line is the shell's path: the
    // dialog makes the program directory current before it opens the file.
    if (!arguments.backend.strSimulate.empty()) {
        std::error_code ec;
        const std::filesystem::path given(arguments.backend.strSimulate);
        const std::filesystem::path absolute = std::filesystem::absolute(given, ec);
        if (!ec) arguments.backend.strSimulate = absolute.string();
    }

    // A tool configuration that cannot be read whole is not used in part: an
    // approval list or ID table half read would let the wrong image or card through.
    ToolConfig config;
    std::string error;
    const ToolConfigStatus configStatus = ReadToolConfig(util.ProgramPath(kToolConfigName), config, error);
    if (configStatus != ToolConfigStatus::kLoaded) std::cerr << error << "\n";
    if (configStatus == ToolConfigStatus::kRefused) return 2;
    util.m_protectedFiles.AddFile(util.ProgramPath(kToolConfigName), platform::kProgramOwner);
    arguments.backend.programFiles = util.m_protectedFiles;

    // The backend is chosen at the driver-load step, after the station lock.
    Backend backend;
    backend.bSimulated = !arguments.backend.strSimulate.empty();
    SystemClock clock;  // the pauses before a command-line end

    QtDialogIo io;
    platform::SingleInstance instance;
    DialogServices services{io, util, backend, clock};
    services.strOptionText = BuildOptionText(arguments.strRawText);  // A3
    services.toolConfig = config;
    services.pInstance = &instance;
    services.strInstancePath = platform::InstanceFilePath("ZELJ45xMPTool");
    // Taken before the driver loads, so the dialog and j45xctl never drive
    // one station together; the station is built once the lock is held.
    services.takeStationLock = [&](std::string& holder) {
        const bool taken = TakeStationLock(backend, arguments.backend, config, holder);
        util.m_protectedFiles.Add(backend.stationFiles);
        return taken;
    };
    services.exitProcess = [](int status) {
        std::fflush(nullptr);
        std::_Exit(status);
    };

    // A4
    CZELJ45FWUpdateDlg dlg(services);
    io.SetOwner(&dlg);
    g_pMainDlg = &dlg;
    dlg.OnInitDialog();
    if (!dlg.Ended()) {
        dlg.setWindowModality(Qt::ApplicationModal);
        dlg.show();  // hidden mode drops this
        app.exec();
    }
    int32_t code = dlg.m_iExitCode;
    g_pMainDlg = nullptr;
    return ExitStatusOf(code);
}
