#include "app/MainDlg.h"

#include <unistd.h>

#include <cstdio>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTextEdit>
#include <QThread>

#include "app/CommandLine.h"
#include "app/Pictures.h"
#include "app/SerialDialog.h"
#include "backend/Backend.h"
#include "hw/Utility.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/WriteRule.h"
#include "platform/SingleInstance.h"
#include "run/AuditRecord.h"
#include "run/OperatorLines.h"
#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "run/ResultLog.h"
#include "settings/Ini.h"

namespace j45x::app {

CZELJ45FWUpdateDlg* g_pMainDlg = nullptr;

namespace {

constexpr const char* kDlg = "CZELJ45FWUpdateDlg::OnInitDialog";

}  // namespace

CZELJ45FWUpdateDlg::CZELJ45FWUpdateDlg(DialogServices& services, QWidget* pParent)
    : QDialog(pParent),
      m_LoginDlg(m_bUnlocked, services.toolConfig.strPasswordHash, this),
      m_services(services) {
    m_layout = std::make_unique<TemplateLayout>(*this, MainDialogTemplate());
    setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint);
    // A row's tooltip says why its card failed; the operator points at it
    // while the run's message box or another window has the focus.
    setAttribute(Qt::WA_AlwaysShowToolTips);
    m_runTimer.setInterval(150);
    connect(&m_runTimer, &QTimer::timeout, this, &CZELJ45FWUpdateDlg::OnRunTimer);

    auto onClick = [this](int id, void (CZELJ45FWUpdateDlg::*handler)()) {
        connect(Button(id), &QPushButton::clicked, this, [this, handler] { (this->*handler)(); });
    };
    onClick(idc::kStart, &CZELJ45FWUpdateDlg::OnStart);
    onClick(idc::kRefresh, &CZELJ45FWUpdateDlg::OnRefresh);
    onClick(idc::kLoopBack, &CZELJ45FWUpdateDlg::OnLoopBack);
    onClick(idc::kCancel, &CZELJ45FWUpdateDlg::vEndProgram);
    onClick(idc::kGenerate, &CZELJ45FWUpdateDlg::OnBnClickedButtonGenerateBin);
    onClick(idc::kLoadFw, &CZELJ45FWUpdateDlg::OnBnClickedButtonLoadFW);
    onClick(idc::kFwInfo, &CZELJ45FWUpdateDlg::OnBnClickedButtonFWInfo);
    onClick(idc::kLoadIni, &CZELJ45FWUpdateDlg::OnBnClickedButtonLoadini);
    onClick(idc::kSaveIni, &CZELJ45FWUpdateDlg::OnBnClickedButtonSaveini);
    onClick(idc::kUnlock, &CZELJ45FWUpdateDlg::OnBnClickedButtonUnLock);
    onClick(idc::kReadReg, &CZELJ45FWUpdateDlg::OnBnClickedButtonReadReg);
    onClick(idc::kSetPort0, &CZELJ45FWUpdateDlg::OnBnSetModePort0);
    onClick(idc::kSetPort1, &CZELJ45FWUpdateDlg::OnBnSetModePort1);
    connect(Box(idc::kManualSetting), &QCheckBox::clicked, this, &CZELJ45FWUpdateDlg::OnBnClickedCheckManualSetting);
    connect(Box(idc::kBackDoor), &QCheckBox::clicked, this, &CZELJ45FWUpdateDlg::OnBnClickedCheckBackDoor);
    connect(Edit(idc::kUserAddr), &QLineEdit::textChanged, this, &CZELJ45FWUpdateDlg::OnEnChangeEditAddress);
    connect(Edit(idc::kUserValue), &QLineEdit::textChanged, this, &CZELJ45FWUpdateDlg::OnEnChangeEditValue);
    connect(Edit(idc::kIniPath), &QLineEdit::textChanged, this, &CZELJ45FWUpdateDlg::OnEnChangeEditLoadINI);
    ConnectSettingsControls();
}

CZELJ45FWUpdateDlg::~CZELJ45FWUpdateDlg() {
    if (g_pMainDlg == this) g_pMainDlg = nullptr;
}

const std::string& CZELJ45FWUpdateDlg::ProgramDir() const { return m_services.util.ProgramDir(); }

// ---------------------------------------------------------------- start-up

void CZELJ45FWUpdateDlg::OnInitDialog() {
    if (!ReadCommandLineFirst()) return;
    // B1: the icons of the window; the about entry is the window's context menu.
    setWindowIcon(QIcon(AppIconPixmap(32)));
    // B2
    if (!ClaimSingleInstance()) return;
    // B3
    auto* log = qobject_cast<QTextEdit*>(Control(idc::kLog));
    log->setReadOnly(true);
    log->setEnabled(true);
    log->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(log, &QTextEdit::customContextMenuRequested, this,
            [this, log](const QPoint& at) { MakeLogMenu()->exec(log->viewport()->mapToGlobal(at)); });
    // B4
    m_hPassIcon = PassIconPixmap(m_layout->ToPixels(0, 0, 20, 20).width());
    m_hFailIcon = FailIconPixmap(m_layout->ToPixels(0, 0, 20, 20).width());
    vClearStatusIcons();
    Label(idc::kTopBitmap)->setPixmap(TopBitmap(Control(idc::kTopBitmap)->size()));
    // B5 to B9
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
    // B10
    Control(idc::kSpeedEnable0)->raise();
    Control(idc::kSpeedEnable0)->show();
    if (::chdir(ProgramDir().c_str()) != 0)
        Trace({kDlg, 10}, " chdir %s failed\r\n", ProgramDir().c_str());
    QString title = QString::fromLatin1("zelmark J45x MP Tool ") + kVersionText;
    if (m_services.backend.bSimulated) title += QStringLiteral(" [simulated]");
    setWindowTitle(title);
    QApplication::setApplicationDisplayName(title);
    // B11
    m_strEditLoadINI = m_services.util.ProgramPath(kDefaultIniName);
    SetEditText(idc::kIniPath, m_strEditLoadINI);
    // B12
    CUtility& util = m_services.util;
    util.m_bUserRegEnable = 0;
    util.m_bUserRegBackDoor = 0;
    util.m_wUserRegAddr = 0;
    util.m_wUserRegValue = 0;
    m_bUnlocked = 0;
    vDisableAllControls();
    // B13
    m_bLastLoadAccepted = g_Ini.bReadIniFile(m_strEditLoadINI, util, m_services.io);
    if (m_bLastLoadAccepted) Button(idc::kStart)->setEnabled(true);
    vSetGUIByINI();
    // A message box of the settings load may have seen an end request.
    if (Ended()) return;
    // B14 to B16
    if (!LoadDriverAndScan()) return;
    // B17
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
    // B18. An auto-mode run has started by now and shows the rows itself;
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

// ---------------------------------------------------------------- end of program

void CZELJ45FWUpdateDlg::EndProgramAfterWait() {
    if (m_bCmdLineGiven) m_services.clock.Pause(500);
    vEndProgram();
}

void CZELJ45FWUpdateDlg::vEndProgram() {
    // The worker lock is not deleted: it lives with the dialog, so a worker
    // that still holds it is never left with a destroyed lock.
    m_ended = true;
    int32_t code = m_iExitCode;
    if (m_bCmdLineGiven && m_services.exitProcess) {
        m_services.exitProcess(ExitStatusOf(code));
        return;
    }
    PostToUi([this, code] {
        QDialog::done(code);
        QCoreApplication::exit(ExitStatusOf(code));
    });
}

void CZELJ45FWUpdateDlg::reject() {
    if (m_bRunActive) {
        if (!ConfirmCloseDuringRun()) return;
        EndProgramAfterWait();
        return;
    }
    vEndProgram();
}

void CZELJ45FWUpdateDlg::closeEvent(QCloseEvent* pEvent) {
    if (Ended()) {
        pEvent->accept();
        return;
    }
    pEvent->ignore();
    reject();
}

void CZELJ45FWUpdateDlg::setVisible(bool bVisible) {
    // Hidden mode: every ordinary request to show the window is dropped;
    // only a run's start shows it.
    if (bVisible && m_bHideWindow && !m_bShowForRun) return;
    QDialog::setVisible(bVisible);
}

void CZELJ45FWUpdateDlg::contextMenuEvent(QContextMenuEvent* pEvent) {
    // The window menu of this platform has no room for an entry of ours; the
    // about entry is the dialog's own context menu (right click, or the menu
    // key), after a separator as on the system menu.
    QMenu menu(this);
    menu.addSeparator();
    QAction* about = menu.addAction(QStringLiteral("&About ZELJ45FWUpdate..."));
    about->setData(0x10);
    connect(about, &QAction::triggered, this, &CZELJ45FWUpdateDlg::OnAbout);
    menu.exec(pEvent->globalPos());
}

void CZELJ45FWUpdateDlg::OnAbout() {
    CAboutDlg about(this);
    about.OnInitDialog();
    m_services.io.ExecModal(about);
}

// ---------------------------------------------------------------- threads

bool CZELJ45FWUpdateDlg::OnUiThread() const { return QThread::currentThread() == thread(); }

void CZELJ45FWUpdateDlg::PostToUi(std::function<void()> fn) {
    if (OnUiThread())
        fn();
    else
        QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void CZELJ45FWUpdateDlg::MessageBox(const std::string& strText) {
    if (OnUiThread())
        m_services.io.ShowMessage(strText);
    else
        QMetaObject::invokeMethod(this, [this, strText] { m_services.io.ShowMessage(strText); },
                                  Qt::BlockingQueuedConnection);
}

void CZELJ45FWUpdateDlg::SetRunActive(bool bActive) {
    m_bRunActive = bActive;
    if (m_services.pInstance != nullptr && m_services.pInstance->Held()) m_services.pInstance->SetBusy(bActive);
}

// ---------------------------------------------------------------- controls

QCheckBox* CZELJ45FWUpdateDlg::Box(int iId) const { return m_layout->As<QCheckBox>(iId); }
QComboBox* CZELJ45FWUpdateDlg::Combo(int iId) const { return m_layout->As<QComboBox>(iId); }
LimitedLineEdit* CZELJ45FWUpdateDlg::Edit(int iId) const { return m_layout->As<LimitedLineEdit>(iId); }
QPushButton* CZELJ45FWUpdateDlg::Button(int iId) const { return m_layout->As<QPushButton>(iId); }
QLabel* CZELJ45FWUpdateDlg::Label(int iId) const { return m_layout->As<QLabel>(iId); }

QProgressBar* CZELJ45FWUpdateDlg::Bar(int iRow) const {
    return m_layout->As<QProgressBar>(iRow < 0 ? idc::kMainProgress : kStatusRows[iRow].iProgress);
}

void CZELJ45FWUpdateDlg::SetGroupEnabled(std::span<const int> ids, bool bEnable) {
    for (int id : ids) Control(id)->setEnabled(bEnable);
}

void CZELJ45FWUpdateDlg::vEnableAllControls() {
    PostToUi([this] { SetGroupEnabled(AllControlIds(), true); });
}
void CZELJ45FWUpdateDlg::vDisableAllControls() {
    PostToUi([this] { SetGroupEnabled(AllControlIds(), false); });
}
void CZELJ45FWUpdateDlg::vEnableOptionControls() { SetGroupEnabled(OptionControlIds(), true); }
void CZELJ45FWUpdateDlg::vDisableOptionControls() { SetGroupEnabled(OptionControlIds(), false); }
void CZELJ45FWUpdateDlg::vEnableDrivingControls() { SetGroupEnabled(DrivingControlIds(), true); }
void CZELJ45FWUpdateDlg::vDisableDrivingControls() { SetGroupEnabled(DrivingControlIds(), false); }
void CZELJ45FWUpdateDlg::vEnableLoopBackControls() { SetGroupEnabled(LoopBackControlIds(), true); }
void CZELJ45FWUpdateDlg::vDisableLoopBackControls() { SetGroupEnabled(LoopBackControlIds(), false); }

void CZELJ45FWUpdateDlg::UpdateStartButton() {
    PostToUi([this] {
        Button(idc::kStart)->setEnabled(m_bLastLoadAccepted && m_services.util.m_ucControllerCount > 0);
    });
}

void CZELJ45FWUpdateDlg::RestoreControlsAfterRun() {
    PostToUi([this] {
        vEnableAllControls();
        vSetGUIByINI();
        // The lock state comes last, so a locked dialog never ends a run with
        // the engineering controls enabled.
        Button(idc::kUnlock)->setText(m_bUnlocked ? QStringLiteral("Lock MP Tool") : QStringLiteral("Unlock MP Tool"));
        if (!m_bUnlocked) vDisableAllControls();
        UpdateStartButton();
    });
}

// ---------------------------------------------------------------- status display

void CZELJ45FWUpdateDlg::vClearControllerInfo() {
    PostToUi([this] {
        Label(idc::kUpdateToStatic)->setText(QString());
        for (const StatusRowIds& row : kStatusRows)
            for (int id : {row.iBusLabel, row.iBus, row.iDeviceLabel, row.iDevice, row.iFunctionLabel, row.iFunction,
                           row.iLinkLabel, row.iLink, row.iRowLabel, row.iFlashPart})
                Label(id)->setText(QString());
    });
}

void CZELJ45FWUpdateDlg::vShowControllerInfo() { vShowControllerInfo(TakeControllerTable(m_services.util)); }

void CZELJ45FWUpdateDlg::vShowControllerInfo(const ControllerTable& table) {
    PostToUi([this, table] {
        vClearControllerInfo();
        auto two = [](uint8_t v) { return QString::asprintf("%02d", v); };
        for (int i = 0; i < table.ucCount && i < kMaxControllers; ++i) {
            const StatusRowIds& row = kStatusRows[i];
            const ControllerInfo& c = table.aController[size_t(i)];
            Label(row.iBusLabel)->setText(QStringLiteral("Bus:"));
            Label(row.iDeviceLabel)->setText(QStringLiteral("Device:"));
            Label(row.iFunctionLabel)->setText(QStringLiteral("Function:"));
            Label(row.iLinkLabel)->setText(QStringLiteral("PCI Gen:"));
            for (int id : {row.iBus, row.iDevice, row.iFunction, row.iLink}) Control(id)->setEnabled(true);
            Label(row.iBus)->setText(two(c.ucBus));
            Label(row.iDevice)->setText(two(c.ucDevice));
            Label(row.iFunction)->setText(two(c.ucFunction));
            Label(row.iLink)->setText(QString::fromLatin1(LinkGeneration(c.ucLinkStatus)));
            Control(row.iProgress)->show();
        }
        vShowFlashInfo(table);
    });
}

void CZELJ45FWUpdateDlg::vShowFlashInfo(const ControllerTable& table) {
    PostToUi([this, table] {
        for (int i = 0; i < table.ucCount && i < kMaxControllers; ++i) {
            const ControllerInfo& c = table.aController[size_t(i)];
            Control(kStatusRows[i].iRowLabel)->setEnabled(true);
            Label(kStatusRows[i].iRowLabel)->setText(QString::asprintf("J45X %01d:", i));
            Label(kStatusRows[i].iFlashPart)->setText(QString::asprintf("%s:[%s]", c.szFlashVendor, c.szFlashPart));
        }
    });
}

void CZELJ45FWUpdateDlg::vResetProgressBars() {
    PostToUi([this] {
        for (int row = -1; row < kMaxControllers; ++row) {
            if (row >= 0) Bar(row)->hide();
            if (row >= 0) Bar(row)->setToolTip(QString());
            Bar(row)->setRange(0, 100);
            Bar(row)->setValue(0);
            SetProgressColor(row, kBarRunning);
        }
    });
}

void CZELJ45FWUpdateDlg::vClearStatusIcons() {
    PostToUi([this] {
        for (int row = 0; row < kMaxControllers; ++row) ClearStatusIcon(row);
    });
}

void CZELJ45FWUpdateDlg::vResetStatusDisplay() {
    PostToUi([this] {
        vResetProgressBars();
        vClearStatusIcons();
        vClearControllerInfo();
        Label(idc::kNewStatic)->setText(QString());
    });
}

void CZELJ45FWUpdateDlg::SetProgressPos(int iRow, int iPos) {
    PostToUi([this, iRow, iPos] { Bar(iRow)->setValue(iPos); });
}

void CZELJ45FWUpdateDlg::SetProgressColor(int iRow, QRgb colour) {
    PostToUi([this, iRow, colour] {
        QProgressBar* bar = Bar(iRow);
        bar->setProperty("barColour", QVariant::fromValue(colour));
        bar->setStyleSheet(QString::asprintf("QProgressBar::chunk { background-color: rgb(%d, %d, %d); }",
                                             qRed(colour), qGreen(colour), qBlue(colour)));
    });
}

void CZELJ45FWUpdateDlg::ShowRowProgress(int iRow, bool bShow) {
    PostToUi([this, iRow, bShow] { Bar(iRow)->setVisible(bShow); });
}

void CZELJ45FWUpdateDlg::SetStatusIcon(int iRow, bool bPass) {
    PostToUi([this, iRow, bPass] {
        QLabel* icon = Label(kStatusRows[iRow].iIcon);
        icon->setPixmap(bPass ? m_hPassIcon : m_hFailIcon);
        icon->setProperty("statusIcon", bPass ? QStringLiteral("pass") : QStringLiteral("fail"));
    });
}

void CZELJ45FWUpdateDlg::ClearStatusIcon(int iRow) {
    PostToUi([this, iRow] {
        QLabel* icon = Label(kStatusRows[iRow].iIcon);
        icon->clear();
        icon->setProperty("statusIcon", QString());
        icon->setToolTip(QString());
    });
}

void CZELJ45FWUpdateDlg::AppendLog(const std::string& strText) {
    PostToUi([this, strText] {
        auto* log = qobject_cast<QTextEdit*>(Control(idc::kLog));
        log->moveCursor(QTextCursor::End);
        log->insertPlainText(QString::fromStdString(MessageBoxText(strText)));
        log->ensureCursorVisible();
    });
}

void CZELJ45FWUpdateDlg::SetRowReason(int iRow, const std::string& strText) {
    if (iRow < 0 || iRow >= kMaxControllers) return;
    PostToUi([this, iRow, strText] {
        // Escaped, so that a serial is never read as markup; one line, unwrapped.
        const QString tip = strText.empty() ? QString()
                                            : QStringLiteral("<p style='white-space:pre'>") +
                                                  QString::fromStdString(strText).toHtmlEscaped() +
                                                  QStringLiteral("</p>");
        Bar(iRow)->setToolTip(tip);
        Label(kStatusRows[iRow].iIcon)->setToolTip(tip);
    });
}

std::unique_ptr<QMenu> CZELJ45FWUpdateDlg::MakeLogMenu() {
    auto* log = qobject_cast<QTextEdit*>(Control(idc::kLog));
    std::unique_ptr<QMenu> menu(log->createStandardContextMenu());
    menu->addSeparator();
    QAction* save = menu->addAction(QStringLiteral("Save log..."));
    connect(save, &QAction::triggered, this, &CZELJ45FWUpdateDlg::OnSaveLog);
    return menu;
}

void CZELJ45FWUpdateDlg::OnSaveLog() {
    static constexpr FileDialogSpec kLogSaveDialog{"Log File (*.txt)|*.txt||", "txt", true};
    std::string path;
    if (!m_services.io.GetSaveFileName(kLogSaveDialog, path) || path.empty()) return;
    const std::string text = qobject_cast<QTextEdit*>(Control(idc::kLog))->toPlainText().toStdString();
    std::string why;
    if (!platform::WriteFileChecked(path, text, m_services.util.m_protectedFiles, why))
        m_services.io.ShowMessage("Save log failed: " + path + " could not be written" +
                                  (why.empty() ? std::string() : " (" + why + ")") + ".");
}

void CZELJ45FWUpdateDlg::ClearLog() {
    PostToUi([this] { qobject_cast<QTextEdit*>(Control(idc::kLog))->setPlainText(QString::fromStdString(m_strLog)); });
}

void CZELJ45FWUpdateDlg::ShowWindowForRun() {
    PostToUi([this] {
        m_bShowForRun = true;
        if (!isVisible()) show();
        m_bShowForRun = false;
        m_bHideWindow = 0;  // a run has shown it: from now on it is an ordinary window
    });
}

void CZELJ45FWUpdateDlg::HideWindow() {
    PostToUi([this] { hide(); });
}

// ---------------------------------------------------------------- lock

void CZELJ45FWUpdateDlg::OnBnClickedButtonUnLock() {
    if (RefuseDuringRun("OnBnClickedButtonUnLock")) return;
    if (m_bUnlocked == 1) {
        m_bUnlocked = 0;
    } else {
        m_LoginDlg.OnInitDialog();
        m_services.io.ExecModal(m_LoginDlg);
        // Cancel is no attempt; a password tried and refused is.
        if (m_bUnlocked == 1) Audit(kAuditUnlock);
        else if (m_LoginDlg.Tried()) Audit(kAuditUnlockFailed);
    }
    vApplyLockState();
}

void CZELJ45FWUpdateDlg::vApplyLockState() {
    PostToUi([this] {
        if (!m_bUnlocked) {
            Button(idc::kUnlock)->setText(QStringLiteral("Unlock MP Tool"));
            vDisableAllControls();
            return;
        }
        Button(idc::kUnlock)->setText(QStringLiteral("Lock MP Tool"));
        m_runTimer.stop();
        SetProgressPos(-1, 0);
        vEnableAllControls();
        vSetGUIByINI();
        UpdateStartButton();
    });
}

}  // namespace j45x::app
