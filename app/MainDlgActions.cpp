// The action handlers of the main dialog outside the run: Load FW, Generate
// with the start validation, Firmware Info, Read Reg and the two Set buttons
// (Refresh belongs to the run, MainDlgRun.cpp).
#include <unistd.h>

#include <QCheckBox>
#include <QPushButton>

#include "app/MainDlg.h"
#include "base/Log.h"
#include "hw/Utility.h"
#include "image/ConfigRom.h"
#include "image/FirmwareInfo.h"
#include "image/ImageChecksum.h"
#include "image/ManualRegister.h"
#include "image/Release.h"
#include "run/AuditRecord.h"
#include "run/WriteGate.h"
#include "ops/SetMode.h"
#include "settings/Ini.h"

namespace j45x::app {

namespace {

constexpr FileDialogSpec kFwFileDialog{"Config .ini File (*.ROM)|*.rom||", "INI", false};

}  // namespace

// Hands the chosen path to the edit rather than to the settings: SetEditText runs OnFwPathChanged,
// which fills both m_strFWFile and g_Ini.fw_binary_name. A cancelled dialog, an empty path or a
// failed access check returns before that, so the earlier choice stays.
void CZELJ45FWUpdateDlg::OnBnClickedButtonLoadFW() {
    (void)!::chdir(ProgramDir().c_str());
    std::string path;
    if (!m_services.io.GetOpenFileName(kFwFileDialog, path) || path.empty()) return;
    if (!m_services.util.bCheckFileAccess(true, path, &m_services.io)) return;
    SetEditText(idc::kFwPath, path);  // its handling copies the path into fw_binary_name
}

// Shared by OnStart and Generate. The branches rank the tasks as update, check, loopback: the
// first ticked box decides which choices are examined, and the first failed check shows its one
// message and returns false.
bool CZELJ45FWUpdateDlg::bValidateStart() {
    auto checked = [this](int id) { return Box(id)->isChecked(); };
    auto refuse = [this](const char* text) {
        m_services.io.ShowMessage(text);
        return false;
    };
    if (checked(idc::kFwUpdateEnable)) {
        if (m_strFWFile.empty()) return refuse("Please select FW bin file");
        // Driving values belong to a port, so the driving box alone selects nothing. One of the
        // two ports is enough.
        if (checked(idc::kDrivingEnable) && !checked(idc::kDrivingPort0) && !checked(idc::kDrivingPort1))
            return refuse("Please select SATA Driving action!!");
        // The IDs are checked as the image will carry them: an edit holding
        // no hexadecimal digit would otherwise write 0000 to every card.
        if (checked(idc::kSubsysEnable)) {
            // Read from g_Ini and not from the edits, because OnHexEditChanged stores the filtered
            // text there while the edit goes on showing what was typed.
            if (IniText(g_Ini.ssid).empty()) return refuse("Please Input SSID!!");
            if (IniText(g_Ini.svid).empty()) return refuse("Please Input SVID!!");
        }
    } else if (checked(idc::kFwCheckEnable)) {
        if (m_strFWFile.empty()) return refuse("Please select FW bin file");
    } else if (checked(idc::kLoopBackEnable)) {
        if (!checked(idc::kLbPort0) && !checked(idc::kLbPort1))
            return refuse("Please select LoopBack Test Port Number!!");
        // Auto scan counts as a speed choice, so it passes with no generation box ticked.
        if (!checked(idc::kLbAutoScan) && !checked(idc::kLbGen1) && !checked(idc::kLbGen2) && !checked(idc::kLbGen3))
            return refuse("Please select LoopBack Test SATA Speed (Gen1/Gen2/Gen3/Auto Scan!!");
    } else {
        return refuse("Please select action!!");
    }
    // Stands after the branches, so it holds for each task, loopback included. Generate writes its
    // result under kConfigRomName, and a base file of that name would be replaced by its own
    // output.
    if (NamesConfigRomOutput(IniText(g_Ini.fw_binary_name), m_services.util, ProgramDir())) {
        m_services.io.ShowMessage(std::string("FW File can not be named as \"") + kConfigRomName + " \"   ");
        return false;
    }
    return true;
}

// Runs validation, then the list of known files, then the gate. NoteKnownFiles has to come before
// the gate, so that the protected files match the paths in use now.
void CZELJ45FWUpdateDlg::OnBnClickedButtonGenerateBin() {
    if (!bValidateStart()) return;
    NoteKnownFiles();
    // The run's own gate: the base file read once, checked, built from.
    const GateRequest gate{m_services.toolConfig, ProgramDir(), "ZELJ45xMPTool", "generate",
                           std::string(kConfigRomName) + " was not generated"};
    GatedImage image;
    std::string approval, refusal;
    if (!PassBuildGate(gate, g_Ini, m_services.util, m_services.io, ProgramDir(), image, approval, refusal)) {
        // A refusal with a reason is shown as it stands; the general text serves only when the
        // gate gave none.
        m_services.io.ShowMessage(refusal.empty() ? std::string("Generate Failed!!") : refusal);
        return;
    }
    // Set only after the gate has passed, so a failed attempt leaves the path of the last image
    // that was built.
    strNewRomPath = image.path;
    m_services.io.ShowMessage("Create new bin file [" + m_services.util.ProgramPath(kConfigRomName) +
                              "] Successful!!");
}

// A record that cannot be written is logged and nothing more: the caller gets no result, and the
// action being recorded stands.
void CZELJ45FWUpdateDlg::Audit(const char* pszEvent, const nlohmann::json& details) {
    if (!AppendAudit(m_services.toolConfig, ProgramDir(), "ZELJ45xMPTool", pszEvent, details))
        LogError({"CZELJ45FWUpdateDlg::Audit", 1}, " The audit record %s could not be written\r\n",
                 AuditRecordPathOf(m_services.toolConfig, ProgramDir()).c_str());
}

// Shows nothing of its own when the report cannot be built. The checksum is an extra line: if it
// comes back empty, the report appears without it.
void CZELJ45FWUpdateDlg::OnBnClickedButtonFWInfo() {
    std::string report;
    if (BuildFirmwareInfoReport(IniText(g_Ini.fw_binary_name), m_services.util, m_services.io, report)) {
        // The loaded image's checksum, to compare with the site's release list.
        const std::string checksum = ImageChecksumLine(IniText(g_Ini.fw_binary_name), ProgramDir());
        if (!checksum.empty()) report += "\r\n" + checksum;
        m_services.io.ShowMessage(report);
    }
}

// Refused during a run because it uses the same backend ops as the run. The value goes through the
// edit, so a value read from the card and a typed one take the same path.
void CZELJ45FWUpdateDlg::OnBnClickedButtonReadReg() {
    if (RefuseDuringRun("OnBnClickedButtonReadReg")) return;
    ClearLog();
    std::string value = ReadUserRegister(*m_services.backend.ops, m_services.util);
    SetEditText(idc::kUserValue, value);  // its handling sets the manual value
}

// The generation and mode are combo indexes as stored by the settings binding: choosing GEN2 and
// LFTP passes 1 and 2. The 0 before them is the port.
void CZELJ45FWUpdateDlg::OnBnSetModePort0() {
    if (RefuseDuringRun("OnBnSetModePort0")) return;
    SetModeAllControllers(*m_services.backend.ops, m_services.util, 0, g_Ini.setmode_gen_port0,
                          g_Ini.setmode_mode_port0, m_services.io);
}

// Same path for port 1, with its own pair of fields, so the two ports can hold different choices.
void CZELJ45FWUpdateDlg::OnBnSetModePort1() {
    if (RefuseDuringRun("OnBnSetModePort1")) return;
    SetModeAllControllers(*m_services.backend.ops, m_services.util, 1, g_Ini.setmode_gen_port1,
                          g_Ini.setmode_mode_port1, m_services.io);
}

}  // namespace j45x::app
