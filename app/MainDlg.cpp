#include "app/MainDlg.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <QThread>

#include "base/ErrorCodes.h"
#include "platform/SingleInstance.h"
#include "run/AuditRecord.h"

namespace j45x::app {

CZELJ45FWUpdateDlg* g_pMainDlg = nullptr;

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
