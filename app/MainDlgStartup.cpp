// The dialog's start-up, in order: what a calling script relies on first,
// the single-instance rule, the window, the command line, the settings, the
// station lock, the driver and the scan, an auto-mode run, the rows.
#include "app/MainDlg.h"

#include <unistd.h>

#include <cstdio>

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTextEdit>

#include "app/CommandLine.h"
#include "app/Pictures.h"
#include "backend/Backend.h"
#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "platform/SingleInstance.h"
#include "run/OperatorLines.h"
#include "run/ResultLog.h"
#include "settings/Ini.h"

namespace j45x::app {

namespace {

constexpr const char* kDlg = "CZELJ45FWUpdateDlg::OnInitDialog";

}  // namespace

void CZELJ45FWUpdateDlg::OnInitDialog() {
    if (!ReadCommandLineFirst()) return;
    // The icons of the window; the about entry is the window's context menu.
    setWindowIcon(QIcon(AppIconPixmap(32)));
    // One dialog per station: an idle older instance is ended, a busy one kept.
    if (!ClaimSingleInstance()) return;
    // The message log: read-only, with its own context menu.
    auto* log = qobject_cast<QTextEdit*>(Control(idc::kLog));
    log->setReadOnly(true);
    log->setEnabled(true);
    log->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(log, &QTextEdit::customContextMenuRequested, this,
            [this, log](const QPoint& at) { MakeLogMenu()->exec(log->viewport()->mapToGlobal(at)); });
    // The pass and fail icons at the size of a row, and the top bitmap.
    m_hPassIcon = PassIconPixmap(m_layout->ToPixels(0, 0, 20, 20).width());
    m_hFailIcon = FailIconPixmap(m_layout->ToPixels(0, 0, 20, 20).width());
    vClearStatusIcons();
    Label(idc::kTopBitmap)->setPixmap(TopBitmap(Control(idc::kTopBitmap)->size()));
    // The command line: "/?" shows the usage and ends; /A, /L and /S are taken.
    m_strCmdLine = m_services.strOptionText;
    OptionFlags flags = ReadOptionFlags(m_strCmdLine);
    if (flags.bUsage) {
        MessageBox(UsageText());
        if (m_services.backend.lib) m_services.backend.lib->UnloadZelIODriver();
        m_iExitCode = 0;
        vEndProgram();
        return;
    }
    ApplyCommandLine();
    // The program folder becomes the current one; the window gets its title.
    Control(idc::kSpeedEnable0)->raise();
    Control(idc::kSpeedEnable0)->show();
    if (::chdir(ProgramDir().c_str()) != 0)
        Trace({kDlg, 10}, " chdir %s failed\r\n", ProgramDir().c_str());
    QString title = QString::fromLatin1("zelmark J45x MP Tool ") + kVersionText;
    if (m_services.backend.bSimulated) title += QStringLiteral(" [simulated]");
    setWindowTitle(title);
    QApplication::setApplicationDisplayName(title);
    // The default settings file beside the program.
    m_strEditLoadINI = m_services.util.ProgramPath(kDefaultIniName);
    SetEditText(idc::kIniPath, m_strEditLoadINI);
    // Manual register access off, the dialog locked, every control disabled.
    CUtility& util = m_services.util;
    util.m_bUserRegEnable = 0;
    util.m_bUserRegBackDoor = 0;
    util.m_wUserRegAddr = 0;
    util.m_wUserRegValue = 0;
    m_bUnlocked = 0;
    vDisableAllControls();
    // The settings file is read and shown; Start waits for a load that was accepted.
    m_bLastLoadAccepted = g_Ini.bReadIniFile(m_strEditLoadINI, util, m_services.io);
    if (m_bLastLoadAccepted) Button(idc::kStart)->setEnabled(true);
    vSetGUIByINI();
    // A message box of the settings load may have seen an end request.
    if (Ended()) return;
    // The station lock, the driver and the scan of the bus.
    if (!LoadDriverAndScan()) return;
    // Auto mode starts the run at once, never with refused settings.
    if (m_bAutoMode) {
        if (!m_bLastLoadAccepted) {
            // The settings were refused: an unattended run must not go ahead
            // with whatever part of them was read.
            LogError({kDlg, 17}, " Auto mode: settings file %s refused, no run\r\n",
                      m_strEditLoadINI.c_str());
            m_services.backend.lib->UnloadZelIODriver();
            m_iExitCode = ERR_INVALID_PARAMETER;
            EndProgramAfterWait();
            return;
        }
        OnStart();
        if (Ended()) return;
    }
    // The controller rows. An auto-mode run has started by now and shows the rows itself;
    // its workers may already be changing the table and their bars.
    if (RunActive()) return;
    vShowControllerInfo();
    for (int i = 0; i < util.m_ucControllerCount && i < kMaxControllers; ++i) {
        ShowRowProgress(i, true);
        SetProgressPos(i, 0);
    }
}

// What a calling script relies on comes before anything that can end the
// program: an end request is heard while a box is up, an unattended box
// closes itself, a command-line end is immediate, and with /L the verdict is
// FAIL until the whole run has passed.
bool CZELJ45FWUpdateDlg::ReadCommandLineFirst() {
    const OptionFlags flags = ReadOptionFlags(m_services.strOptionText);
    if (m_services.pInstance != nullptr) WatchStopRequests();
    if (flags.bUsage) return true;  // nothing else applies
    if (flags.bAutoMode) m_services.io.SetUnattended(m_services.toolConfig.autoMessageSeconds);
    m_bCmdLineGiven = flags.bCmdLineGiven;
    if (!flags.bSaveResultLog || bWriteResultLog(ProgramDir(), ERR_IO, m_services.util.m_protectedFiles)) return true;
    EndWithMessage(ResultLogFailureText(ProgramDir()) + ".\r\nThe MP Tool ends; nothing was written.", ERR_IO);
    return false;
}

bool CZELJ45FWUpdateDlg::ClaimSingleInstance() {
    platform::SingleInstance* inst = m_services.pInstance;
    if (inst == nullptr) return true;
    platform::InstanceClaimResult r = inst->Claim(m_services.strInstancePath);
    switch (r.claim) {
    case platform::InstanceClaim::Claimed:
        if (r.endedHolder)
            Trace({kDlg, 2}, " Ended the idle instance %d\r\n", static_cast<int>(r.holderPid));
        return true;
    case platform::InstanceClaim::HolderBusy: {
        std::string text = "Another ZELJ45xMPTool (pid " + std::to_string(r.holderPid) +
                           ") is in the middle of a run.\r\nIt is left to finish; this one ends.";
        EndWithMessage(text, ERR_IO);
        return false;
    }
    case platform::InstanceClaim::OtherProgram:
        return true;  // never ours to end
    case platform::InstanceClaim::Failed:
        LogError({kDlg, 3}, " Single instance: %s\r\n", r.strDetail.c_str());
        return true;
    }
    return true;
}

void CZELJ45FWUpdateDlg::WatchStopRequests() {
    int fd = m_services.pInstance->StopRequestFd();
    if (fd < 0) return;
    m_stopNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(m_stopNotifier.get(), &QSocketNotifier::activated, this, [this] {
        const platform::StopRequest request = m_services.pInstance->TakeStopRequest();
        if (request == platform::StopRequest::None) return;
        // A box nobody answers must not keep the program for ever.
        if (m_services.io.ShowingMessage()) return EndOnStopDuringMessage();
        if (request == platform::StopRequest::Interrupt) return EndOnInterrupt();
        // A new instance asks this one to end. It only asks an idle one; a
        // run that started meanwhile is never cut off.
        if (m_bRunActive) return;
        m_iExitCode = 0;
        vEndProgram();
    });
}

// SIGINT: a run in progress is stopped the normal way, as a confirmed close
// stops it (the workers unwind between two accesses), and the program ends
// failed. An auto run that had already ended passed, its PASS written, ends
// with its 0: the exit status and Result.log never disagree.
void CZELJ45FWUpdateDlg::EndOnInterrupt() {
    LogError({kDlg, 22}, " Interrupted%s\r\n", m_bRunActive ? ": the run is stopped" : "");
    std::fprintf(stderr, "ZELJ45xMPTool: interrupted%s\n", m_bRunActive ? ": the run is stopped" : "");
    if (m_bRunActive && m_pRun) {
        m_pRun->Stop();
        SetRunActive(false);
    }
    if (m_bDriverLoaded && Station().lib) Station().lib->UnloadZelIODriver();
    const bool bPassedRunEnded = m_bAutoMode && m_pRun && m_pRun->bDone() && m_pRun->RunPassed();
    m_iExitCode = bPassedRunEnded ? ERR_SUCCESS : ERR_IO;
    EndProgramAfterWait();
}

// SIGTERM or SIGINT while a box waits: the end the box was leading to, and never 0;
// a run in progress is stopped the normal way first.
void CZELJ45FWUpdateDlg::EndOnStopDuringMessage() {
    if (m_bRunActive && m_pRun) {
        m_pRun->Stop();
        SetRunActive(false);
    }
    const int32_t code = m_iExitCode != 0 ? m_iExitCode.load() : ERR_IO;
    LogError({kDlg, 21}, " Ended by a stop request while a message was shown (exit code %d)\r\n", code);
    std::fprintf(stderr, "ZELJ45xMPTool: ended by a stop request while a message was shown\n");
    m_iExitCode = code;
    m_ended = true;
    // The box's own loop is still running: the process ends from here.
    if (m_services.exitProcess) m_services.exitProcess(ExitStatusOf(code));
    else vEndProgram();
}

void CZELJ45FWUpdateDlg::ApplyCommandLine() {
    OptionFlags flags = ReadOptionFlags(m_strCmdLine);
    m_bCmdLineGiven = flags.bCmdLineGiven;
    m_bAutoMode = flags.bAutoMode;
    m_bSaveResultLog = flags.bSaveResultLog;
    if (flags.bHideWindow) {
        hide();
        m_bHideWindow = 1;
    }
}

bool CZELJ45FWUpdateDlg::LoadDriverAndScan() {
    // The station lock comes first: the dialog and j45xctl never drive one
    // station together. A holder is named, never signalled.
    StationRefusal refusal;
    if (m_services.takeStationLock && !m_services.takeStationLock(refusal)) {
        if (refusal.bShowBox) {
            EndWithMessage(refusal.strText, ERR_IO);
            return false;
        }
        // As j45xctl says it: the reason on standard error (the chooser has
        // written it as an error event), and j45xctl's status for it.
        std::fprintf(stderr, "%s\n", refusal.strText.c_str());
        m_iExitCode = refusal.iExitStatus;
        EndProgramAfterWait();
        return false;
    }
    IAccessLib* lib = m_services.backend.lib.get();
    bool loaded = false;
    if (lib != nullptr) {
        lib->UnloadZelIODriver();
        loaded = lib->LoadZelIODriver() != 0;
    }
    if (!loaded) {
        if (lib != nullptr) lib->UnloadZelIODriver();
        std::string reason = lib != nullptr ? backend::LoadFailureReason(*lib) : std::string("no access backend");
        // Kernel lockdown is the operator's to mend (README, "Station PCs"):
        // said in a box, with j45xctl's status for it.
        if (lib != nullptr && backend::LoadFailureStatus(*lib) == backend::kExitLockdown) {
            EndWithMessage(reason, backend::kExitLockdown);
            return false;
        }
        // Silent for the operator as before, but never a success for a script.
        LogError({kDlg, 14}, " LoadZelIODriver failed (%s)\r\n",
                 reason.empty() ? lib->BackendName() : reason.c_str());
        m_iExitCode = ERR_IO;
        EndProgramAfterWait();
        return false;
    }
    m_bDriverLoaded = true;
    vResetStatusDisplay();
    if (m_services.backend.ops->ScanPciBus(m_services.util, g_Ini.fw_update_enable) == ERR_IO &&
        !m_services.backend.ops->BaseFailure().empty()) {
        lib->UnloadZelIODriver();
        EndWithMessage("The memory-mapped configuration base could not be found: " +
                           m_services.backend.ops->BaseFailure() + "; no controller is used.",
                       ERR_IO);
        return false;
    }
    NoteCardsLeftOutAtScan();
    if (m_services.util.m_ucControllerCount == 0) {
        HideWindow();
        SetProgressColor(-1, kBarFail);
        SetProgressPos(-1, 100);
        m_iExitCode = ERR_ENTITY_NOT_FOUND;  // also the end of a stop request during the box
        MessageBox(kNotReadyText);
        lib->UnloadZelIODriver();
        Button(idc::kStart)->setEnabled(false);
        EndProgramAfterWait();
        return false;
    }
    return true;
}

void CZELJ45FWUpdateDlg::NoteCardsLeftOutAtScan() {
    for (const LeftOutCard& card : m_services.backend.ops->LeftOut())
        AppendLog(LeftOutLine(m_services.toolConfig, card) + "\r\n");
}

void CZELJ45FWUpdateDlg::EndWithMessage(const std::string& strText, int32_t iCode) {
    LogError({kDlg, 0}, " %s\r\n", strText.c_str());
    HideWindow();
    m_iExitCode = iCode;
    MessageBox(strText);
    EndProgramAfterWait();
}

}  // namespace j45x::app
