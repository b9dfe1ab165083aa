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
#include "backend/Backend.h"
#include "hw/Utility.h"
#include "platform/Paths.h"
#include "platform/SingleInstance.h"
#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "image/KnownFiles.h"
#include "run/ResultLog.h"

using namespace j45x;
using namespace j45x::app;

int main(int argc, char** argv) {
    // Before any thread exists: an end request of a newer instance is read
    // by the dialog, not acted on by the default handler.
    platform::BlockStopSignal();
    std::vector<std::string> args(argv + 1, argv + argc);

    // The event source, the program directory, an empty controller table.
    EnsureEventLog();
    CUtility util(platform::ProgramDirectory());

    ProgramArguments arguments = SplitProgramArguments(args);
    // A station file named on the command line is the shell's path: the
    // dialog makes the program directory current before it opens the file.
    if (!arguments.backend.strSimulate.empty()) {
        std::error_code ec;
        const std::filesystem::path given(arguments.backend.strSimulate);
        const std::filesystem::path absolute = std::filesystem::absolute(given, ec);
        if (!ec) arguments.backend.strSimulate = absolute.string();
    }

    // With /L the script's verdict is FAIL before anything can end the
    // program, Qt's start included; the dialog writes it again, and says
    // so when it cannot.
    const std::string strOptionText = BuildOptionText(arguments.strRawText);
    const OptionFlags early = ReadOptionFlags(strOptionText);
    // Never through a link at a file the station knows, nor at the station's
    // files. The tool configuration is read for its names of files only: a
    // refused one ends the program below, with FAIL already written.
    ToolConfig config;
    std::string error;
    const ToolConfigStatus configStatus = ReadToolConfig(util.ProgramPath(kToolConfigName), config, error);
    const StationPlaces places{util.ProgramDir(), util.ProgramPath(kToolConfigName), &config, {}, {}};
    util.m_protectedFiles = KnownFiles(places);
    arguments.backend.programFiles = util.m_protectedFiles;
    util.m_protectedFiles.Add(backend::StationFiles(arguments.backend.strSimulate));
    if (std::string why = StartTrace(util.m_protectedFiles); !why.empty()) std::cerr << why << "\n";
    if (early.bSaveResultLog && !early.bUsage) bWriteResultLog(util.ProgramDir(), ERR_IO, util.m_protectedFiles);
    if (!arguments.strError.empty()) {
        std::cerr << arguments.strError << "\n";
        return 2;
    }

    // Qt sees only the program name: every argument is the operator's.
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    // A tool configuration that cannot be read whole is not used in part: an
    // approval list or ID table half read would let the wrong image or card through.
    if (configStatus != ToolConfigStatus::kLoaded) std::cerr << error << "\n";
    if (configStatus == ToolConfigStatus::kRefused) return 2;
    if (std::string problem = RecordPlacesProblem(places); !problem.empty()) {
        std::cerr << problem << "\n";
        return 2;
    }

    // The backend is chosen at the driver-load step, after the station lock.
    Backend backend;
    backend.bSimulated = !arguments.backend.strSimulate.empty();
    SystemClock clock;  // the pauses before a command-line end

    QtDialogIo io;
    platform::SingleInstance instance;
    DialogServices services{io, util, backend, clock};
    services.strOptionText = strOptionText;
    services.toolConfig = config;
    services.pInstance = &instance;
    services.strInstancePath = platform::InstanceFilePath("ZELJ45xMPTool");
    // Taken before the driver loads, so the dialog and j45xctl never drive
    // one station together; the station is built once the lock is held.
    services.takeStationLock = [&](StationRefusal& refusal) {
        const bool taken = TakeStationLock(backend, arguments.backend, config, refusal);
        util.m_protectedFiles.Add(backend.stationFiles);
        return taken;
    };
    services.exitProcess = [](int status) {
        std::fflush(nullptr);
        std::_Exit(status);
    };

    // The dialog starts up; unless that ended the program, the operator works with it.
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
