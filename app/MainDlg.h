// The main dialog CZELJ45FWUpdateDlg: the operator's one window.
//
// Threads: every widget is touched on the UI thread only. The members the
// production run calls from its threads (marked "any thread") post their work
// to the UI thread, which carries it out in the order issued.
#pragma once

#include <array>

#include <QColor>
#include <QDialog>
#include <QPixmap>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/AuxDialogs.h"
#include "app/Backend.h"
#include "app/DialogIo.h"
#include "app/TemplateLayout.h"
#include "run/RunControl.h"
#include "run/RunView.h"
#include "settings/ToolConfig.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QSocketNotifier;
class QTextEdit;

namespace j45x {
class CUtility;
namespace platform {
class SingleInstance;
}
}  // namespace j45x

namespace j45x::app {

// Bar colours of the progress bars.
inline constexpr QRgb kBarRunning = qRgb(0, 150, 75);
inline constexpr QRgb kBarPass = qRgb(50, 50, 255);
inline constexpr QRgb kBarFail = qRgb(255, 50, 50);

inline constexpr char kNotReadyText[] = "J45X SATA/PATA Controller is not ready";

// What the dialog works with, made by the start-up (or by a test).
struct DialogServices {
    DialogServices(IDialogIo& rIo, CUtility& rUtil, Backend& rBackend, IClock& rClock)
        : io(rIo), util(rUtil), backend(rBackend), clock(rClock) {}
    IDialogIo& io;
    CUtility& util;
    Backend& backend;            // backend.lib null: no backend, the driver load fails
    IClock& clock;               // the 500 ms waits before a command-line end
    std::string strOptionText;   // the option text built from the command line
    ToolConfig toolConfig;       // ID table and unlock password hash
    platform::SingleInstance* pInstance = nullptr;  // null: no single-instance rule
    std::string strInstancePath;                    // the instance file pInstance claims
    // Takes the station lock (and builds the station) before the driver
    // loads. False with the refusal; null: no lock to take.
    std::function<bool(StationRefusal& refusal)> takeStationLock;
    // Ends the process at once with the exit status (a command-line end).
    std::function<void(int)> exitProcess;
};

class CZELJ45FWUpdateDlg : public QDialog {
    Q_OBJECT
public:
    explicit CZELJ45FWUpdateDlg(DialogServices& services, QWidget* pParent = nullptr);
    ~CZELJ45FWUpdateDlg() override;

    // The start-up in order: window icons, the single-instance rule, log,
    // icons, command line, title, default settings file, locked controls,
    // settings load, station lock, driver and scan, the auto-mode run, the
    // controller rows. Afterwards the program either ended (Ended(), exit
    // code in m_iExitCode) or the operator phase begins.
    void OnInitDialog();
    bool Ended() const { return m_ended.load(); }

    // ---- end of program (any thread)
    void vEndProgram();
    // The 500 ms pause every command-line end makes first, then vEndProgram.
    void EndProgramAfterWait();

    // ---- control groups
    void vEnableAllControls();
    void vDisableAllControls();
    void vEnableOptionControls();
    void vDisableOptionControls();
    void vEnableDrivingControls();
    void vDisableDrivingControls();
    void vEnableLoopBackControls();
    void vDisableLoopBackControls();
    // Start is enabled only while the last settings load was accepted and a
    // controller is present.
    void UpdateStartButton();
    // The controls at the end of a run: all enabled, the settings reapplied,
    // then the lock state applied last (any thread).
    void RestoreControlsAfterRun();

    // ---- settings binding
    void vSetGUIByINI();

    // ---- status display (any thread)
    void vShowControllerInfo();
    // The rows from a copy of the table, taken where no worker changes it.
    void vShowControllerInfo(const ControllerTable& table);
    void vShowFlashInfo(const ControllerTable& table);
    void vClearControllerInfo();
    void vResetProgressBars();
    void vClearStatusIcons();
    void vResetStatusDisplay();
    // Row 0-3; row -1 is the overall bar 1000.
    void SetProgressPos(int iRow, int iPos);
    void SetProgressColor(int iRow, QRgb colour);
    void ShowRowProgress(int iRow, bool bShow);
    // The time remaining shown beside a row's bar (row -1: the run's, by the
    // overall bar); "" hides it (MainDlgRemaining.cpp).
    void SetRemaining(int iRow, const std::string& strText);
    void SetStatusIcon(int iRow, bool bPass);
    void ClearStatusIcon(int iRow);
    void AppendLog(const std::string& strText);
    void ClearLog();
    // The verdict line of a row as the tooltip of its bar and icon ("" clears).
    void SetRowReason(int iRow, const std::string& strText);
    // The log window's context menu: its own entries and "Save log...".
    std::unique_ptr<QMenu> MakeLogMenu();
    // Saves the log window's text as plain text where the operator says.
    void OnSaveLog();
    // Shows the window, past the hidden-mode filter (a run's start).
    void ShowWindowForRun();
    void HideWindow();
    // A message box; from another thread it waits until it is answered.
    void MessageBox(const std::string& strText);
    // Runs fn on the UI thread: now when called there, else queued in order.
    void PostToUi(std::function<void()> fn);

    // ---- lock
    void vApplyLockState();
    void OnBnClickedButtonUnLock();

    // ---- single instance: whether a run is in progress (any thread)
    void SetRunActive(bool bActive);
    bool RunActive() const { return m_bRunActive.load(); }

    // ---- the production run (MainDlgRun.cpp)
    RunControl& Run();
    // True (with a trace) when a run is in progress: the handlers that reach
    // the access library or the settings refuse then.
    bool RefuseDuringRun(const char* pszHandler);
    // The loopback choices, checked whenever the loopback test is on.
    bool ValidateLoopBackChoice();
    // The close box and Escape during a run: asks, and when confirmed stops
    // the run cooperatively. True when the program may end now.
    bool ConfirmCloseDuringRun();
    // The cards' serials for the run about to start, as the tool
    // configuration's serials say: none (off), the serial dialog (scan), or
    // Serials.txt (file, and scan in auto mode). False when the run must not
    // start: refused (the log says why) or cancelled.
    bool TakeRunSerials(CardSerials& out, LeftOutSerials& leftOut);
    // The write rule's list of the station's files, with the settings file
    // and base file now in use; before every write of the dialog's own.
    void NoteKnownFiles();

    // A line of the audit record; a line that cannot be written is an error event.
    void Audit(const char* pszEvent, const nlohmann::json& details = nlohmann::json::object());

    // ---- what the run and the tests reach
    QWidget* Control(int iId) const { return m_layout->Control(iId); }
    CUtility& Util() { return m_services.util; }
    Backend& Station() { return m_services.backend; }
    IDialogIo& Io() { return m_services.io; }
    IClock& Clock() { return m_services.clock; }
    const std::string& ProgramDir() const;
    QTimer& RunTimer() { return m_runTimer; }
    bool LastLoadAccepted() const { return m_bLastLoadAccepted; }

    // Start-up members
    std::string m_strCmdLine;
    uint8_t m_bCmdLineGiven = 0;
    std::atomic<uint8_t> m_bAutoMode{0};
    uint8_t m_bSaveResultLog = 0;
    uint8_t m_bHideWindow = 0;
    std::atomic<int32_t> m_iExitCode{0};
    uint8_t m_bUnlocked = 0;
    QPixmap m_hPassIcon, m_hFailIcon;

    // Dialog texts
    std::string m_strEditLoadINI;
    std::string m_strFWFile;
    std::string m_strSvid, m_strSsid;
    std::string m_strDriving[6];  // 1084, 1085, 1086, 1091, 1092, 1093
    std::string strNewRomPath;
    const std::string m_strLog;  // empty: what clears the log window


    CLoginDlg m_LoginDlg;

    // ---- handlers (public so tests and the run may call them)
    void OnStart();
    void OnRunTimer();
    void OnLoopBack();
    void OnRefresh();
    bool bValidateStart();
    void OnBnClickedButtonLoadFW();
    void OnBnClickedButtonGenerateBin();
    void OnBnClickedButtonFWInfo();
    void OnBnClickedButtonLoadini();
    void OnBnClickedButtonSaveini();
    void OnEnChangeEditLoadINI();
    void OnBnClickedCheckManualSetting();
    void OnBnClickedCheckBackDoor();
    void OnEnChangeEditAddress();
    void OnEnChangeEditValue();
    void OnBnClickedButtonReadReg();
    void OnBnSetModePort0();
    void OnBnSetModePort1();
    void OnAbout();

protected:
    void setVisible(bool bVisible) override;
    void reject() override;  // Escape and the close box
    void closeEvent(QCloseEvent* pEvent) override;
    void contextMenuEvent(QContextMenuEvent* pEvent) override;

private:
    bool OnUiThread() const;
    QCheckBox* Box(int iId) const;
    QComboBox* Combo(int iId) const;
    LimitedLineEdit* Edit(int iId) const;
    QPushButton* Button(int iId) const;
    QLabel* Label(int iId) const;
    QProgressBar* Bar(int iRow) const;
    void SetGroupEnabled(std::span<const int> ids, bool bEnable);
    void SetEditText(int iId, const std::string& strText);
    std::string EditText(int iId, size_t nMax) const;

    // start-up pieces
    bool ReadCommandLineFirst();
    bool ClaimSingleInstance();
    void ApplyCommandLine();
    void EndOnStopDuringMessage();
    void EndOnInterrupt();
    bool LoadDriverAndScan();
    // A line in the log window for each J45x card the last scan left out.
    void NoteCardsLeftOutAtScan();
    void WatchStopRequests();
    void EndWithMessage(const std::string& strText, int32_t iCode);

    // settings binding (MainDlgSettings.cpp)
    void ConnectSettingsControls();
    void OnTaskBoxClicked(int iId);
    void OnHexEditChanged(int iId);
    void OnFwPathChanged();
    void FillCombo(int iId, std::initializer_list<const char*> entries, int iSelect);

    DialogServices& m_services;
    std::unique_ptr<TemplateLayout> m_layout;
    QTimer m_runTimer;
    std::unique_ptr<QSocketNotifier> m_stopNotifier;
    std::atomic<bool> m_ended{false};
    std::atomic<bool> m_bRunActive{false};
    bool m_bLastLoadAccepted = false;
    bool m_bDriverLoaded = false;
    bool m_bShowForRun = false;
    // The serials of the last Start: the hidden LoopBack button repeats its
    // run on the same cards.
    CardSerials m_lastSerials{};
    LeftOutSerials m_lastLeftOutSerials{};
    platform::ProtectedFiles m_startKnownFiles;  // the program's and the station's, as the start-up made them
    bool m_bStartKnownTaken = false;
    // The run with its worker lock m_csWorker; lives as long as the dialog,
    // so ending the program never takes the lock from a worker that holds it.
    std::unique_ptr<IRunView> m_pRunView;
    std::unique_ptr<RunControl> m_pRun;
    // The time-remaining labels of rows 0-3 and of the run (index 4), made
    // when first needed.
    std::array<QLabel*, kMaxControllers + 1> m_apRemaining{};
    QLabel* RemainingLabel(int iRow);
};

// The program's one main dialog; set before the dialog opens.
extern CZELJ45FWUpdateDlg* g_pMainDlg;

}  // namespace j45x::app
