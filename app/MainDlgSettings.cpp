// The settings binding: every settings control of the main dialog is a view
// of g_Ini. Check boxes and combos write their field when the operator
// changes them (clicked / activated: never when the program sets them);
// edits handle every change of their text, typed or set by the program.
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <cerrno>
#include <stdexcept>

#include "app/MainDlg.h"
#include "base/Log.h"
#include "hw/Utility.h"
#include "image/ImageChecksum.h"
#include "image/ManualRegister.h"
#include "run/AuditRecord.h"
#include "settings/Ini.h"

namespace j45x::app {

namespace {

// An edit's change handling reads at most this many characters.
constexpr size_t kEditReadChars = 126;

// A check box bound to one byte of CIni, with up to three controls that are enabled only while it
// is ticked. The member pointer lets one loop serve all the rows.
struct FollowBox {
    int iId;
    uint8_t CIni::*pField;
    int aDependants[3];  // 0: none
};

// This table drives only the click handling. vSetGUIByINI shows the same fields with lines of its
// own, so a box added here must be added there as well, or a loaded file will not show in it.
constexpr FollowBox kFollowBoxes[] = {
    {idc::kSubsysEnable, &CIni::subsys_enable, {idc::kSvid, idc::kSsid, 0}},
    {idc::kTwoLed, &CIni::two_led_enable, {0, 0, 0}},
    {idc::kSsc, &CIni::satassc_enable, {0, 0, 0}},
    {idc::kSpeedEnable0, &CIni::sataspeed_enable, {idc::kSpeed0, 0, 0}},
    {idc::kSpeedEnable1, &CIni::sataspeed1_enable, {idc::kSpeed1, 0, 0}},
    {idc::kDrivingPort0, &CIni::satadriving_port0_enable, {idc::kDrive0Gen1, idc::kDrive0Gen2, idc::kDrive0Gen3}},
    {idc::kDrivingPort1, &CIni::satadriving_port1_enable, {idc::kDrive1Gen1, idc::kDrive1Gen2, idc::kDrive1Gen3}},
    {idc::kRemovable0, &CIni::disable_removable_port0, {0, 0, 0}},
    {idc::kRemovable1, &CIni::disable_removable_port1, {0, 0, 0}},
    {idc::kSubclassEnable, &CIni::subclassEnable, {idc::kSubclass, 0, 0}},
    {idc::kSetModePort0, &CIni::setmode_port0_enable, {idc::kSetGen0, idc::kSetPattern0, idc::kSetPort0}},
    {idc::kSetModePort1, &CIni::setmode_port1_enable, {idc::kSetGen1, idc::kSetPattern1, idc::kSetPort1}},
};

// A check box that stands for one bit, where several boxes share a byte.
struct BitBox {
    int iId;
    uint8_t CIni::*pField;
    uint8_t ucBit;
};

// Both ports ticked gives port = 0x03; Gen1 with Gen3 gives gen = 0x10 | 0x40 = 0x50. vSetGUIByINI
// walks this same table to tick the boxes, so the two directions cannot drift apart.
constexpr BitBox kBitBoxes[] = {
    {idc::kLbPort0, &CIni::port, 0x01}, {idc::kLbPort1, &CIni::port, 0x02}, {idc::kLbGen1, &CIni::gen, 0x10},
    {idc::kLbGen2, &CIni::gen, 0x20},   {idc::kLbGen3, &CIni::gen, 0x40},
};

// A combo whose selected index is itself the stored value. The order of the entries given to
// FillCombo therefore fixes what each number means, and reordering them would change the meaning
// of saved settings.
struct ComboField {
    int iId;
    uint8_t CIni::*pField;
};

constexpr ComboField kCombos[] = {
    {idc::kSpeed0, &CIni::sataspeed},
    {idc::kSpeed1, &CIni::sataspeed1},
    {idc::kSubclass, &CIni::subclass},
    {idc::kTestMode, &CIni::test_mode},
    {idc::kSetGen0, &CIni::setmode_gen_port0},
    {idc::kSetGen1, &CIni::setmode_gen_port1},
    {idc::kSetPattern0, &CIni::setmode_mode_port0},
    {idc::kSetPattern1, &CIni::setmode_mode_port1},
};

// Ties a hexadecimal edit to its field in CIni and to the member string that mirrors its text.
struct HexEditField {
    int iId;
    IniTextField pField;
    int iText;       // -2 SVID, -1 SSID, 0-5 the driving texts
    bool bKeepLong;  // a text longer than 2 characters leaves the field as it was
};

// The driving texts are numbered port by port, three generations each: port 1 Gen2 is 3 + 1 = 4.
// The numbers index m_strDriving and must stay unique.
constexpr HexEditField kHexEdits[] = {
    {idc::kSvid, &CIni::svid, -2, false},
    {idc::kSsid, &CIni::ssid, -1, false},
    {idc::kDrive0Gen1, &CIni::satadriving_gen1_port0, 0, true},
    {idc::kDrive0Gen2, &CIni::satadriving_gen2_port0, 1, false},
    {idc::kDrive0Gen3, &CIni::satadriving_gen3_port0, 2, false},
    {idc::kDrive1Gen1, &CIni::satadriving_gen1_port1, 3, false},
    {idc::kDrive1Gen2, &CIni::satadriving_gen2_port1, 4, false},
    {idc::kDrive1Gen3, &CIni::satadriving_gen3_port1, 5, false},
};

constexpr FileDialogSpec kIniFileDialog{"Config .ini File (*.ini)|*.ini||", "INI", false};
constexpr FileDialogSpec kIniSaveDialog{"Config .ini File (*.ini)|*.ini||", "INI", true};

// Stores exactly 1 for a ticked box, because the readers of these flags largely compare with 1 and
// not with "nonzero".
uint8_t Flag(bool b) { return b ? 1 : 0; }

}  // namespace

// To be called once per dialog: the handlers are lambdas, so a second call would connect each of
// them again and every change would be handled twice.
void CZELJ45FWUpdateDlg::ConnectSettingsControls() {
    for (const FollowBox& f : kFollowBoxes) {
        connect(Box(f.iId), &QCheckBox::clicked, this, [this, f](bool checked) {
            g_Ini.*f.pField = Flag(checked);
            // The dependants follow the tick at once; their own values are left alone, so ticking
            // the box again brings them back as they were.
            for (int dep : f.aDependants)
                if (dep != 0) Control(dep)->setEnabled(checked);
        });
    }
    for (const BitBox& b : kBitBoxes) {
        connect(Box(b.iId), &QCheckBox::clicked, this, [b](bool checked) {
            // Only this box's bit changes. With gen at 0x50, clearing Gen1 gives 0x50 & ~0x10 =
            // 0x40 and Gen3 stays. The casts bring the int result of the bit operators back to a
            // byte.
            uint8_t& field = g_Ini.*b.pField;
            field = checked ? static_cast<uint8_t>(field | b.ucBit) : static_cast<uint8_t>(field & ~b.ucBit);
        });
    }
    // Driving and loopback have handlers of their own because their controls are switched as
    // groups by the enable and disable methods, not from a list of three.
    connect(Box(idc::kDrivingEnable), &QCheckBox::clicked, this, [this](bool checked) {
        g_Ini.satadriving_enable = Flag(checked);
        checked ? vEnableDrivingControls() : vDisableDrivingControls();
    });
    connect(Box(idc::kLoopBackEnable), &QCheckBox::clicked, this, [this](bool checked) {
        g_Ini.loopback_test_enable = Flag(checked);
        checked ? vEnableLoopBackControls() : vDisableLoopBackControls();
    });
    // Works the other way round from the other boxes: ticking auto scan disables the three speed
    // boxes. Their bits in gen are kept, so unticking it brings the earlier choice back.
    connect(Box(idc::kLbAutoScan), &QCheckBox::clicked, this, [this](bool checked) {
        g_Ini.autoscan_enable = Flag(checked);
        for (int id : {idc::kLbGen1, idc::kLbGen2, idc::kLbGen3}) Control(id)->setEnabled(!checked);
    });
    for (int id : {idc::kFwUpdateEnable, idc::kFwCheckEnable})
        connect(Box(id), &QCheckBox::clicked, this, [this, id] { OnTaskBoxClicked(id); });
    // An index of -1, meaning no entry, is stored as 0; cast directly to a byte it would become
    // 255.
    for (const ComboField& c : kCombos)
        connect(Combo(c.iId), &QComboBox::activated, this,
                [c](int index) { g_Ini.*c.pField = static_cast<uint8_t>(index < 0 ? 0 : index); });
    for (const HexEditField& e : kHexEdits)
        connect(Edit(e.iId), &QLineEdit::textChanged, this, [this, id = e.iId] { OnHexEditChanged(id); });
    connect(Edit(idc::kFwPath), &QLineEdit::textChanged, this, [this] { OnFwPathChanged(); });
}

// The two task boxes exclude each other.
void CZELJ45FWUpdateDlg::OnTaskBoxClicked(int iId) {
    // The handler runs after the click, so this is already the new state of the box.
    bool checked = Box(iId)->isChecked();
    if (iId == idc::kFwUpdateEnable) {
        if (checked) {
            // Must be set before vSetGUIByINI, which reads this field and would otherwise untick
            // the box and disable the options again.
            g_Ini.fw_update_enable = 1;
            // Enables the options as a group first; vSetGUIByINI then disables those whose own
            // flag is off. In the other order the controls of unticked options would end up
            // enabled.
            vEnableOptionControls();
            vSetGUIByINI();
            // setChecked does not emit clicked, so the other box's handler does not run and its
            // field has to be cleared by hand. The same holds in the check branch below.
            Box(idc::kFwCheckEnable)->setChecked(false);
            g_Ini.fw_check_enable = 0;
        } else {
            vDisableOptionControls();
            g_Ini.fw_update_enable = 0;
        }
        return;
    }
    if (checked) {
        g_Ini.fw_check_enable = 1;
        Box(idc::kFwUpdateEnable)->setChecked(false);
        g_Ini.fw_update_enable = 0;
        // Disables the option group first, then gives back the three controls a check needs to
        // choose and inspect its file. Reversed, the group call could take them away again.
        vDisableOptionControls();
        for (int id : {idc::kLoadFw, idc::kFwInfo, idc::kFwPath}) Control(id)->setEnabled(true);
    } else {
        vDisableOptionControls();
        g_Ini.fw_check_enable = 0;
    }
}

// The limit counts characters of the QString, not bytes of the result: 126 accented letters can
// give 252 bytes of UTF-8.
std::string CZELJ45FWUpdateDlg::EditText(int iId, size_t nMax) const {
    return Edit(iId)->text().left(static_cast<qsizetype>(nMax)).toStdString();
}

// Puts a text into an edit and runs its change handling once, also when the
// text is the one it already shows.
void CZELJ45FWUpdateDlg::SetEditText(int iId, const std::string& strText) {
    LimitedLineEdit* edit = Edit(iId);
    QString text = QString::fromStdString(strText);
    // Setting a text that is already there emits no textChanged. The two paths therefore split
    // here, so that the handling runs in both cases.
    if (edit->text() != text) {
        edit->SetProgramText(text);  // its textChanged runs the handling
        return;
    }
    // Emitted by hand so the bound field is written again even though the edit looks the same, as
    // when a loaded file changed the field but not the display.
    emit edit->textChanged(text);
}

void CZELJ45FWUpdateDlg::OnHexEditChanged(int iId) {
    for (const HexEditField& e : kHexEdits) {
        if (e.iId != iId) continue;
        // A reference, so the assignments below change the member itself. An iText of -2 or -1
        // picks an ID text; 0 and up index m_strDriving.
        std::string& text = e.iText == -2 ? m_strSvid : e.iText == -1 ? m_strSsid : m_strDriving[e.iText];
        text = EditText(iId, kEditReadChars);
        // Leaves before the filter and the store. After "1A", typing a third character leaves the
        // field with what "1A" had put there.
        if (e.bKeepLong && text.size() > 2) return;
        text = FilterHexEdit(text, kEditReadChars).strText;
        // The edit keeps showing what was typed; the field holds the filtered form.
        SetText(g_Ini.*e.pField, text);
        return;
    }
}

// Keeps two copies in step: bValidateStart tests m_strFWFile for being empty, while the name
// check, the report and the known files read g_Ini.fw_binary_name.
void CZELJ45FWUpdateDlg::OnFwPathChanged() {
    m_strFWFile = EditText(idc::kFwPath, kEditReadChars);
    SetText(g_Ini.fw_binary_name, m_strFWFile);
}

// Filters the typed path into m_strEditLoadINI without changing what the edit shows. The member is
// assigned only after the whole text has been filtered, so an exception before that leaves the old
// path.
void CZELJ45FWUpdateDlg::OnEnChangeEditLoadINI() {
    try {
        std::string typed = EditText(idc::kIniPath, kEditReadChars);
        std::string kept;
        for (char c : typed)
            if (static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) <= 127) kept += c;
        m_strEditLoadINI = kept;
    } catch (const std::exception&) {
        LogError({"CZELJ45FWUpdateDlg::OnEnChangeEditLoadINI", 1}, "  m_strEditLoadINI : %s , dwErrorCode %d",
                 m_strEditLoadINI.c_str(), errno);
    }
}

// The manual register state lives in m_services.util, not in g_Ini. The three controls follow the
// box; unticking it leaves the back door flag, address and value as they are.
void CZELJ45FWUpdateDlg::OnBnClickedCheckManualSetting() {
    bool checked = Box(idc::kManualSetting)->isChecked();
    m_services.util.m_bUserRegEnable = Flag(checked);
    for (int id : {idc::kBackDoor, idc::kUserAddr, idc::kUserValue}) Control(id)->setEnabled(checked);
}

// Copies the box into util, from where vSetGUIByINI shows it again.
void CZELJ45FWUpdateDlg::OnBnClickedCheckBackDoor() {
    m_services.util.m_bUserRegBackDoor = Flag(Box(idc::kBackDoor)->isChecked());
}

namespace {

// The address and value edits show their filtered text; the caret stays
// where it was as far as the shorter text allows.
void PutBackFiltered(LimitedLineEdit& edit, const std::string& strFiltered) {
    QString filtered = QString::fromStdString(strFiltered);
    // Ends the round trip: putting a text back runs the edit's change handling again, and once the
    // filter has nothing left to remove, this return stops it.
    if (edit.text() == filtered) return;
    // Taken before the text is replaced, because replacing it moves the caret to the end.
    int caret = edit.cursorPosition();
    edit.SetProgramText(filtered);
    // If five characters are filtered down to four, a caret at 5 moves to 4 and one at 2 stays at
    // 2.
    edit.setCursorPosition(std::min(caret, static_cast<int>(filtered.size())));
}

}  // namespace

// The text goes to OnUserRegAddrEdited together with util, and what comes back is what the edit
// should show.
void CZELJ45FWUpdateDlg::OnEnChangeEditAddress() {
    PutBackFiltered(*Edit(idc::kUserAddr),
                    OnUserRegAddrEdited(m_services.util, EditText(idc::kUserAddr, kEditReadMax)));
}

// The same round trip for the value. A value read by the Read Reg button arrives here too, since
// that handler sets it through SetEditText.
void CZELJ45FWUpdateDlg::OnEnChangeEditValue() {
    PutBackFiltered(*Edit(idc::kUserValue),
                    OnUserRegValueEdited(m_services.util, EditText(idc::kUserValue, kEditReadMax)));
}

// Clears first, so it can be called each time the settings are shown without doubling the entries.
// Filling and selecting by program emits no activated signal, so g_Ini is not written.
void CZELJ45FWUpdateDlg::FillCombo(int iId, std::initializer_list<const char*> entries, int iSelect) {
    QComboBox* combo = Combo(iId);
    combo->clear();
    for (const char* e : entries) combo->addItem(QString::fromLatin1(e));
    // An index outside the list selects nothing: with three entries, 3 gives -1 and an empty
    // combo, where 2 selects the last entry.
    combo->setCurrentIndex(iSelect >= 0 && iSelect < combo->count() ? iSelect : -1);
}

// Shows g_Ini and the manual register state in the controls. For most options it only disables
// what is switched off; enabling a group is the caller's part, as OnRunTimer does with
// vEnableAllControls just before.
void CZELJ45FWUpdateDlg::vSetGUIByINI() {
    // Called from another thread, it posts itself and returns at once, so that caller cannot count
    // on the controls being up to date yet.
    if (!OnUiThread()) return PostToUi([this] { vSetGUIByINI(); });
    // A reference to the live record, not a copy. Each SetEditText below runs the edit's handling,
    // which writes the filtered text back into this same record while the method is still reading
    // it.
    const CIni& ini = g_Ini;
    const CUtility& util = m_services.util;
    auto check = [this](int id, bool on) { Box(id)->setChecked(on); };
    auto disable = [this](std::initializer_list<int> ids) {
        for (int id : ids) Control(id)->setEnabled(false);
    };
    try {
        // 1
        SetEditText(idc::kFwPath, IniText(ini.fw_binary_name));
        // 2
        check(idc::kFwUpdateEnable, ini.fw_update_enable == 1);
        // Without the update task the options are disabled as a group; the check task then gets
        // back its file controls, as in OnTaskBoxClicked.
        if (ini.fw_update_enable != 1) {
            vDisableOptionControls();
            if (ini.fw_check_enable == 1)
                for (int id : {idc::kLoadFw, idc::kFwInfo, idc::kFwPath}) Control(id)->setEnabled(true);
        }
        // A file may set both tasks to 1. Update wins then and the check box stays clear, so the
        // two boxes are never shown ticked together.
        check(idc::kFwCheckEnable, ini.fw_update_enable != 1 && ini.fw_check_enable == 1);
        // 3, 4
        check(idc::kSubsysEnable, ini.subsys_enable == 1);
        if (ini.subsys_enable != 1) disable({idc::kSvid, idc::kSsid});
        SetEditText(idc::kSvid, IniText(ini.svid));
        SetEditText(idc::kSsid, IniText(ini.ssid));
        // 5
        check(idc::kTwoLed, ini.two_led_enable == 1);
        check(idc::kSsc, ini.satassc_enable == 1);
        // 6, 7
        check(idc::kSpeedEnable0, ini.sataspeed_enable == 1);
        if (ini.sataspeed_enable != 1) disable({idc::kSpeed0});
        check(idc::kSpeedEnable1, ini.sataspeed1_enable == 1);
        if (ini.sataspeed1_enable != 1) disable({idc::kSpeed1});
        // A speed above 2 has no entry and is shown as the first one. This sets the display only;
        // the field changes when the operator picks an entry.
        FillCombo(idc::kSpeed0, {"SATA GEN1", "SATA GEN2", "SATA GEN3"}, ini.sataspeed > 2 ? 0 : ini.sataspeed);
        FillCombo(idc::kSpeed1, {"SATA GEN1", "SATA GEN2", "SATA GEN3"}, ini.sataspeed1 > 2 ? 0 : ini.sataspeed1);
        // 8, 9
        check(idc::kDrivingPort0, ini.satadriving_port0_enable == 1);
        if (ini.satadriving_port0_enable != 1) disable({idc::kDrive0Gen1, idc::kDrive0Gen2, idc::kDrive0Gen3});
        check(idc::kDrivingPort1, ini.satadriving_port1_enable == 1);
        if (ini.satadriving_port1_enable != 1) disable({idc::kDrive1Gen1, idc::kDrive1Gen2, idc::kDrive1Gen3});
        check(idc::kDrivingEnable, ini.satadriving_enable == 1);
        // Comes after the port flags, so that with driving switched off its group is disabled
        // whatever the two ports say.
        if (ini.satadriving_enable != 1) vDisableDrivingControls();
        // 10
        SetEditText(idc::kDrive0Gen1, IniText(ini.satadriving_gen1_port0));
        SetEditText(idc::kDrive0Gen2, IniText(ini.satadriving_gen2_port0));
        SetEditText(idc::kDrive0Gen3, IniText(ini.satadriving_gen3_port0));
        SetEditText(idc::kDrive1Gen1, IniText(ini.satadriving_gen1_port1));
        SetEditText(idc::kDrive1Gen2, IniText(ini.satadriving_gen2_port1));
        SetEditText(idc::kDrive1Gen3, IniText(ini.satadriving_gen3_port1));
        // 11, 12, 13
        check(idc::kRemovable0, ini.disable_removable_port0 == 1);
        check(idc::kRemovable1, ini.disable_removable_port1 == 1);
        check(idc::kSubclassEnable, ini.subclassEnable == 1);
        if (ini.subclassEnable != 1) disable({idc::kSubclass});
        // Any value but 0 is shown as RAID, so the index is always one of the two entries.
        FillCombo(idc::kSubclass, {"AHCI", "RAID"}, ini.subclass != 0 ? 1 : 0);
        // 14: the manual register state, not the settings record
        bool manual = util.m_bUserRegEnable == 1;
        check(idc::kManualSetting, manual);
        // Sets both states, unlike most options here, so these controls need no enabling by the
        // caller.
        for (int id : {idc::kBackDoor, idc::kUserAddr, idc::kUserValue}) Control(id)->setEnabled(manual);
        check(idc::kBackDoor, util.m_bUserRegBackDoor == 1);
        // Both values are read before either edit is set, because setting the address runs its
        // change handling on the same util.
        uint16_t addr = util.m_wUserRegAddr, value = util.m_wUserRegValue;
        // Always four digits, with leading zeros: 0x1A is shown as 001a.
        SetEditText(idc::kUserAddr, QString::asprintf("%04x", addr).toStdString());
        SetEditText(idc::kUserValue, QString::asprintf("%04x", value).toStdString());
        // 15, 16
        check(idc::kLoopBackEnable, ini.loopback_test_enable == 1);
        if (ini.loopback_test_enable != 1) vDisableLoopBackControls();
        // All six are cleared first, because the loop after this only ticks boxes and would leave
        // those of earlier settings standing.
        for (int id : {idc::kLbPort0, idc::kLbPort1, idc::kLbGen1, idc::kLbGen2, idc::kLbGen3, idc::kLbAutoScan})
            check(id, false);
        // With port at 0x02 and gen at 0x30 this ticks port 1, Gen1 and Gen2.
        for (const BitBox& b : kBitBoxes)
            if (ini.*b.pField & b.ucBit) check(b.iId, true);
        // Any nonzero value counts as auto scan here, where most flags must be exactly 1. The
        // speed boxes are disabled but keep the ticks just set from gen.
        if (ini.autoscan_enable != 0) {
            check(idc::kLbAutoScan, true);
            disable({idc::kLbGen1, idc::kLbGen2, idc::kLbGen3});
        }
        // 17
        FillCombo(idc::kTestMode, {"ExternalMode", "InternalMode"}, ini.test_mode == 1 ? 1 : 0);
        // 18
        check(idc::kSetModePort0, false);
        check(idc::kSetModePort1, false);
        // An option switched off takes its generation, its pattern and its Set button with it, so
        // the port cannot be set from the dialog until the box is ticked.
        if (ini.setmode_port0_enable == 1)
            check(idc::kSetModePort0, true);
        else
            disable({idc::kSetGen0, idc::kSetPattern0, idc::kSetPort0});
        if (ini.setmode_port1_enable == 1)
            check(idc::kSetModePort1, true);
        else
            disable({idc::kSetGen1, idc::kSetPattern1, idc::kSetPort1});
        // 19
        FillCombo(idc::kSetGen0, {"GEN1", "GEN2", "GEN3"}, ini.setmode_gen_port0);
        // The setmode indexes are passed on unchanged, so a number past the last entry leaves the
        // combo without a selection instead of showing the first one.
        FillCombo(idc::kSetGen1, {"GEN1", "GEN2", "GEN3"}, ini.setmode_gen_port1);
        FillCombo(idc::kSetPattern0, {"HFTP", "MFTP", "LFTP", "LBP"}, ini.setmode_mode_port0);
        FillCombo(idc::kSetPattern1, {"HFTP", "MFTP", "LFTP", "LBP"}, ini.setmode_mode_port1);
    } catch (const std::exception&) {
        LogError({"CZELJ45FWUpdateDlg::vSetGUIByINI", 1}, "  iFWBrowseCurCount : %d , dwErrorCode %d", 0, errno);
    }
}

// Loads a settings file chosen by the operator. Refused during a run, which works from the same
// g_Ini. If the program directory cannot be entered, the exception goes to the log and nothing is
// loaded; a cancelled dialog changes nothing.
void CZELJ45FWUpdateDlg::OnBnClickedButtonLoadini() {
    if (RefuseDuringRun("OnBnClickedButtonLoadini")) return;
    try {
        if (::chdir(ProgramDir().c_str()) != 0) throw std::runtime_error("chdir");
        std::string path;
        if (!m_services.io.GetOpenFileName(kIniFileDialog, path) || path.empty()) return;
        CUtility& util = m_services.util;
        if (!util.bCheckFileAccess(true, path, &m_services.io)) return;
        // The result is kept before UpdateStartButton is called, so the button can follow this
        // load. The controls are refreshed either way, so they show what g_Ini holds after a
        // refused file too.
        m_bLastLoadAccepted = g_Ini.bReadIniFile(path, util, m_services.io);
        UpdateStartButton();
        vSetGUIByINI();
        // NoteKnownFiles takes the settings file from this member, so from here on the loaded file
        // counts among the known ones.
        m_strEditLoadINI = path;
        SetEditText(idc::kIniPath, path);
    } catch (const std::exception&) {
        LogError({"CZELJ45FWUpdateDlg::OnBnClickedButtonLoadini", 1}, " OnBnClickedButtonLoadini: dwErrorCode %d",
                 errno);
    }
}

// Writes g_Ini to a file chosen by the operator. Edits, boxes and combos have already stored their
// changes there, so nothing is collected from the controls first.
void CZELJ45FWUpdateDlg::OnBnClickedButtonSaveini() {
    try {
        if (::chdir(ProgramDir().c_str()) != 0) throw std::runtime_error("chdir");
        std::string path;
        if (!m_services.io.GetSaveFileName(kIniSaveDialog, path) || path.empty()) return;
        // Nothing is opened or created here: the writer asks the write rule
        // first. A failed save says so once: the writer's own message for a
        // file that may not be written, else ours. The old file stays as it was.
        CollectingMessageSink said;
        // Brings the protected list up to date just before the write that is checked against it,
        // as the firmware or settings path may have changed since.
        NoteKnownFiles();
        // The writer's messages go into the collecting sink and not to the screen; only the first
        // is shown, and ours only if there is none.
        if (!g_Ini.bWriteIniFile(path, m_services.util, said)) {
            m_services.io.ShowMessage(said.m_messages.empty() ? "Save ini failed: " + path +
                                                                    " could not be written; the file was not changed."
                                                              : said.m_messages.front());
            return;
        }
        // Reached only after a successful write. The hash is taken over the text composed from
        // g_Ini, not over the file read back.
        Audit(kAuditSettingsSaved, {{"file", path}, {"settings_sha256", Sha256Hex(ComposeIniText(g_Ini))}});
    } catch (const std::exception&) {
    }
}

}  // namespace j45x::app
