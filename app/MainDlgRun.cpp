// The production run's handlers: Start, the activity timer, Refresh, the
// hidden LoopBack button, and the run view through which the run thread and
// the workers change the dialog (every change posted to the UI thread, in
// the order issued).
#include <cstdio>

#include <QProgressBar>
#include <QPushButton>

#include "app/MainDlg.h"
#include "image/KnownFiles.h"
#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "hw/Utility.h"
#include "app/SerialDialog.h"
#include "run/ControllerRecord.h"
#include "run/ResultLog.h"
#include "settings/Ini.h"

namespace j45x::app {

namespace {

constexpr const char* kRunDlg = "CZELJ45FWUpdateDlg::OnStart";
constexpr int kRunTimerMs = 150;

constexpr char kCloseDuringRun[] =
    "A production run is in progress.\r\n"
    "Closing now stops it: controllers not yet finished get a FAIL verdict and must be run again.\r\n"
    "Close the MP Tool?";

QRgb ToQRgb(uint32_t rgb) { return qRgb(int(rgb >> 16 & 0xFF), int(rgb >> 8 & 0xFF), int(rgb & 0xFF)); }

// The dialog as the run sees it. Every call only posts; nothing here waits
// for the UI thread, so a worker holding the worker lock never stalls on
// the screen (a message box included).
class DialogRunView final : public IRunView {
public:
    explicit DialogRunView(CZELJ45FWUpdateDlg& dlg) : m_dlg(dlg) {}

    void SetBarPos(int iBar, int iPos) override { m_dlg.SetProgressPos(iBar, iPos); }
    void SetBarColour(int iBar, uint32_t dwRgb) override { m_dlg.SetProgressColor(iBar, ToQRgb(dwRgb)); }
    void SetRemaining(int iBar, const std::string& strText) override { m_dlg.SetRemaining(iBar, strText); }
    void SetRowIcon(int iRow, RowIcon icon) override {
        if (icon == RowIcon::None)
            m_dlg.ClearStatusIcon(iRow);
        else
            m_dlg.SetStatusIcon(iRow, icon == RowIcon::Pass);
    }
    void AppendLog(const std::string& strLine) override { m_dlg.AppendLog(strLine + "\r\n"); }
    void SetRowReason(int iRow, const std::string& strText) override { m_dlg.SetRowReason(iRow, strText); }
    void ShowControllerInfo(const ControllerTable& table) override { m_dlg.vShowControllerInfo(table); }
    void ShowMainWindow() override { m_dlg.ShowWindowForRun(); }
    void HideMainWindow() override { m_dlg.HideWindow(); }
    void StopRunTimer() override {
        CZELJ45FWUpdateDlg* dlg = &m_dlg;
        m_dlg.PostToUi([dlg] { dlg->RunTimer().stop(); });
    }
    void ShowMessage(const std::string& strText) override {
        CZELJ45FWUpdateDlg* dlg = &m_dlg;
        m_dlg.PostToUi([dlg, strText] { dlg->Io().ShowMessage(strText); });
    }
    void RestoreControls() override {
        m_dlg.SetRemaining(kMainBar, "");
        m_dlg.RestoreControlsAfterRun();
        CZELJ45FWUpdateDlg* dlg = &m_dlg;
        m_dlg.PostToUi([dlg] { dlg->SetRunActive(false); });
    }
    // Posted behind the run's last changes, so the verdicts are shown before
    // the program ends.
    void EndProgram(int32_t iExitCode) override {
        CZELJ45FWUpdateDlg* dlg = &m_dlg;
        m_dlg.PostToUi([dlg, iExitCode] {
            dlg->m_iExitCode = iExitCode;
            dlg->vEndProgram();
        });
    }

private:
    CZELJ45FWUpdateDlg& m_dlg;
};

}  // namespace

RunControl& CZELJ45FWUpdateDlg::Run() {
    if (!m_pRun) {
        Backend& b = m_services.backend;
        m_pRunView = std::make_unique<DialogRunView>(*this);
        m_pRun = std::make_unique<RunControl>(
            RunServices{*b.lib, *b.clock, *b.ops, m_services.util, g_Ini, *m_pRunView, &m_services.toolConfig});
    }
    return *m_pRun;
}

bool CZELJ45FWUpdateDlg::RefuseDuringRun(const char* pszHandler) {
    if (!m_bRunActive) return false;
    Trace({"CZELJ45FWUpdateDlg::RefuseDuringRun", 1}, " Refused during a run: %s\r\n", pszHandler);
    return true;
}

// A settings file can carry a port or generation that no box shows, and the
// start checks look at the boxes only when no firmware task is chosen; a
// loopback test that would test nothing must not pass.
bool CZELJ45FWUpdateDlg::ValidateLoopBackChoice() {
    if (g_Ini.loopback_test_enable != 1) return true;
    switch (CheckLoopbackChoice(g_Ini.port, g_Ini.gen, g_Ini.autoscan_enable)) {
        case LoopbackChoice::Ok:
            return true;
        case LoopbackChoice::NoPort:
            m_services.io.ShowMessage("Please select LoopBack Test Port Number!!");
            return false;
        case LoopbackChoice::NoGeneration:
            m_services.io.ShowMessage("Please select LoopBack Test SATA Speed (Gen1/Gen2/Gen3/Auto Scan!!");
            return false;
    }
    return false;
}

bool CZELJ45FWUpdateDlg::ConfirmCloseDuringRun() {
    if (!m_services.io.AskOkCancel(kCloseDuringRun)) return false;
    LogError({"CZELJ45FWUpdateDlg::vEndProgram", 2}, " Closed during a run: the run is stopped\r\n");
    if (m_pRun) m_pRun->Stop();
    SetRunActive(false);
    // The stopped workers have unwound: an auto run ends as at the time-out,
    // failed, never with the 0 a script would take for a pass.
    if (m_bAutoMode) {
        if (Station().lib) Station().lib->UnloadZelIODriver();
        m_iExitCode = ERR_IO;
    }
    return true;
}

void CZELJ45FWUpdateDlg::OnStart() {
    if (RefuseDuringRun("OnStart")) return;
    vResetProgressBars();
    vClearStatusIcons();
    ClearLog();
    NoteKnownFiles();
    // A refused start leaves no earlier run's "PASS" for the calling script.
    if (m_bSaveResultLog) bWriteResultLog(ProgramDir(), ERR_IO, m_services.util.m_protectedFiles);
    if (!bValidateStart() || !ValidateLoopBackChoice()) {
        if (m_bAutoMode) {
            Station().lib->UnloadZelIODriver();
            m_iExitCode = ERR_INVALID_PARAMETER;
            EndProgramAfterWait();
        }
        return;
    }
    CardSerials serials;
    LeftOutSerials leftOutSerials;
    if (!TakeRunSerials(serials, leftOutSerials)) {
        if (m_bAutoMode) {
            Station().lib->UnloadZelIODriver();
            m_iExitCode = ERR_INVALID_PARAMETER;
            EndProgramAfterWait();
        }
        return;
    }
    vDisableAllControls();
    m_runTimer.start(kRunTimerMs);
    RunOptions options;
    options.aSerial = serials;
    options.leftOutSerials = leftOutSerials;
    m_lastSerials = serials;
    m_lastLeftOutSerials = leftOutSerials;
    options.bAutoMode = m_bAutoMode != 0;
    options.bSaveResultLog = m_bSaveResultLog != 0;
    options.bCmdLineGiven = m_bCmdLineGiven != 0;
    SetRunActive(true);
    if (!Run().Start(MakeRunParams(g_Ini), options)) {
        Trace({kRunDlg, 6}, " A run is still in progress\r\n");
        SetRunActive(false);
    }
}

void CZELJ45FWUpdateDlg::NoteKnownFiles() {
    if (!m_bStartKnownTaken) {
        m_startKnownFiles = m_services.util.m_protectedFiles;
        m_bStartKnownTaken = true;
    }
    platform::ProtectedFiles known = m_startKnownFiles;
    known.Add(KnownFiles({ProgramDir(), m_services.util.ProgramPath(kToolConfigName), &m_services.toolConfig,
                          {m_strEditLoadINI}, {IniText(g_Ini.fw_binary_name)}}));
    m_services.util.m_protectedFiles = known;
}

bool CZELJ45FWUpdateDlg::TakeRunSerials(CardSerials& out, LeftOutSerials& leftOut) {
    out = CardSerials{};
    leftOut.clear();
    const ToolConfig& config = m_services.toolConfig;
    if (config.serials == SerialMode::Off) return true;
    const std::vector<CardSlot> cards = CardSlots(m_services.util, config);
    const SerialRules rules(config);
    std::string why;
    bool bGood = false;
    if (config.serials == SerialMode::Scan && !m_bAutoMode) {
        CSerialDlg dialog(cards, rules, this);
        if (m_services.io.ExecModal(dialog) != QDialog::Accepted) {
            AppendLog("No serials given: the run was not started\r\n");
            return false;
        }
        // The dialog checked each edit by the same rule; the whole set is
        // checked again as a file's would be.
        out = dialog.Serials();
        bGood = CheckCardSerials(out, cards, rules, why);
    } else {
        // Unattended, or the line's script gives them: Serials.txt, taken
        // whole and removed before anything is written.
        const std::string path = m_services.util.ProgramPath(kSerialsFileName);
        std::vector<SerialEntry> entries;
        const std::vector<CardSlot> leftOutCards = LeftOutSlots(m_services.backend.ops->LeftOut(), config);
        bGood = TakeSerialsFile(path, entries, why) &&
                AssignSerials(entries, cards, leftOutCards, rules, out, leftOut, why);
    }
    if (!bGood) {
        const std::string line = "Serials refused: " + why + "; nothing was written";
        LogError({kRunDlg, 7}, " %s\r\n", line.c_str());
        AppendLog(line + "\r\n");
        // An unattended run ends with its status and tells the calling
        // script why on standard error; an operator is told.
        if (m_bAutoMode) std::fprintf(stderr, "ZELJ45xMPTool: %s\n", line.c_str());
        else m_services.io.ShowMessage(line);
        out = CardSerials{};
        leftOut.clear();
        return false;
    }
    const RunIdentity station = NewRunIdentity(config);
    for (const std::string& line :
         ReworkLines(RunRecordPathOf(config, ProgramDir()), station.stationId, cards, out))
        AppendLog(line + "\r\n");
    return true;
}

void CZELJ45FWUpdateDlg::OnRunTimer() {
    QProgressBar* bar = qobject_cast<QProgressBar*>(Control(idc::kMainProgress));
    bar->setValue(bar->value() >= 100 ? 0 : bar->value() + 1);
    if (!m_pRun || !m_pRun->bDone()) return;
    m_runTimer.stop();
    SetProgressPos(-1, 100);
    if (m_bUnlocked) {
        SetProgressPos(-1, 0);
        vEnableAllControls();
        vSetGUIByINI();
    } else {
        vDisableAllControls();
    }
    UpdateStartButton();
}

void CZELJ45FWUpdateDlg::OnRefresh() {
    if (RefuseDuringRun("OnRefresh")) return;
    ClearLog();
    // The last run's verdicts belong to the controllers it saw.
    vResetProgressBars();
    vClearStatusIcons();
    if (m_pRun) m_pRun->ClearResults();
    m_lastSerials = CardSerials{};  // the cards may have changed
    m_lastLeftOutSerials.clear();
    if (m_services.backend.ops->ScanPciBus(m_services.util, g_Ini.fw_update_enable) == ERR_IO &&
        !m_services.backend.ops->BaseFailure().empty())
        AppendLog("The memory-mapped configuration base could not be found: " + m_services.backend.ops->BaseFailure() +
                  "; no controller is used\r\n");
    if (m_services.util.m_ucLeftOutCount != 0)
        AppendLog(std::to_string(m_services.util.m_ucLeftOutCount) +
                   " J45x controller(s) found on the bus are not in the table (no flash identified, or more than "
                   "four): a run does not process them\r\n");
    NoteCardsLeftOutAtScan();
    vShowControllerInfo();
    UpdateStartButton();
}

void CZELJ45FWUpdateDlg::OnLoopBack() {
    if (RefuseDuringRun("OnLoopBack")) return;
    vResetProgressBars();
    vClearStatusIcons();
    ClearLog();
    m_runTimer.start(kRunTimerMs);
    RunOptions options;
    options.bAutoMode = m_bAutoMode != 0;
    options.bSaveResultLog = m_bSaveResultLog != 0;
    options.bCmdLineGiven = m_bCmdLineGiven != 0;
    options.aSerial = m_lastSerials;
    options.leftOutSerials = m_lastLeftOutSerials;
    SetRunActive(true);
    RunParams params = Run().Params();
    if (!Run().Start(params, options)) SetRunActive(false);
}

}  // namespace j45x::app
