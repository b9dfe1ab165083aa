// The settings binding, as an engineer types and clicks on an unlocked dialog.
#include <gtest/gtest.h>

#include <QClipboard>

#include <filesystem>

#include "DialogBench.h"
#include "image/ConfigRom.h"
#include "image/ImageChecksum.h"
#include "platform/WriteRule.h"
#include "run/ResultLog.h"
#include "run/RunControl.h"
#include "run/Serials.h"

namespace j45x::test {
namespace {

// Turns the fixed-size character array into a std::string, so that EXPECT_EQ compares texts and
// not addresses.
std::string Field(const char (&f)[kIniTextField]) { return IniText(f); }

// Ready for typing: the settings are loaded and the controls unlocked. A test that needs the
// locked state, or something changed before Init, uses DialogBench directly.
struct Unlocked : DialogBench {
    explicit Unlocked(std::optional<std::string> settings = SettingsText()) : DialogBench({0x12, 0x11}, settings) {
        Init();
        Unlock();
        // If unlocking failed, later clicks would land on disabled controls and do nothing.
        // Checking here shows the real cause.
        EXPECT_EQ(dlg->m_bUnlocked, 1);
    }
};

TEST(DialogSettings, HexEditsKeepWhatWasTypedAndStoreTheFilteredText) {
    // The options that own the edited fields are switched on, since a disabled edit takes no
    // typing.
    Unlocked b(SettingsText({{"fw_update_enable", "1"},
                             {"fw_binary_name", "base.rom"},
                             {"subsys_enable", "1"},
                             {"satadriving_enable", "1"},
                             {"satadriving_port0_enable", "1"}}));
    // In "1g2h" the g and h are not hex digits, so the edit goes on showing them while the record
    // gets "12". "gggg" leaves nothing and is stored as empty. In the Gen2 edit the limit of two
    // characters acts first, so "abc" becomes "ab" and is stored as "AB".
    struct Case {
        int id;
        const char* typed;
        const char* shown;
        // A pointer to a member array. It lets one loop reach a different field of g_Ini for each
        // case.
        const char (CIni::*field)[kIniTextField];
        const char* stored;
    } cases[] = {
        {idc::kSvid, "1g2h", "1g2h", &CIni::svid, "12"},
        {idc::kSvid, "ab", "ab", &CIni::svid, "AB"},
        {idc::kSsid, "gggg", "gggg", &CIni::ssid, ""},
        {idc::kDrive0Gen2, "abc", "ab", &CIni::satadriving_gen2_port0, "AB"},  // the typing limit cuts
        {idc::kDrive0Gen1, "x1", "x1", &CIni::satadriving_gen1_port0, "1"},
    };
    for (const Case& c : cases) {
        b.Type(c.id, c.typed);
        EXPECT_EQ(b.Edit(c.id)->text().toStdString(), c.shown) << c.typed;
        EXPECT_EQ(Field(g_Ini.*c.field), c.stored) << c.typed;
    }
    // A paste is cut to what the limit leaves.
    b.Edit(idc::kDrive0Gen3)->clear();
    QApplication::clipboard()->setText("9abc");
    // The paste goes through the focused edit with Ctrl+V, because setting the text from code
    // would not be the path an operator takes. The edit was cleared first, so both of its places
    // are free and "9abc" leaves "9a".
    b.Edit(idc::kDrive0Gen3)->setFocus();
    QTest::keyClick(b.Edit(idc::kDrive0Gen3), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(b.Edit(idc::kDrive0Gen3)->text().toStdString(), "9a");
}

TEST(DialogSettings, LoadedValuesAsTheControlsShowThem) {
    std::string longPath = "C:\\" + std::string(124, 'P');  // 127 characters
    // The dialog stays locked here. What is checked comes from loading alone, with no typing that
    // could have filtered the values.
    DialogBench b({0x12},
                  SettingsText({{"sataspeed_enable", "1"},
                                {"sataspeed", "7"},
                                {"sataspeed1", "1"},
                                {"fw_update_enable", "1"},
                                {"fw_check_enable", "1"},
                                {"fw_binary_name", longPath},
                                {"satadriving_gen1_port0", "A1G"},
                                {"satadriving_gen2_port0", "A1G"},
                                {"svid", "1G2H"}}));
    b.Init();
    // The 7 has no entry of its own in the list, so the combo shows the first one while the record
    // still holds 7. What is on screen and what is stored can therefore differ after a load.
    EXPECT_EQ(b.Combo(idc::kSpeed0)->currentText().toStdString(), "SATA GEN1");
    EXPECT_EQ(g_Ini.sataspeed, 7);
    // The stored number counts from 0: 1 is the second entry, GEN2.
    EXPECT_EQ(b.Combo(idc::kSpeed1)->currentText().toStdString(), "SATA GEN2");
    // The file switches on both tasks. The boxes can show one, and update is shown, but loading
    // does not clear the other flag in the record.
    EXPECT_TRUE(b.Box(idc::kFwUpdateEnable)->isChecked());
    EXPECT_FALSE(b.Box(idc::kFwCheckEnable)->isChecked());
    EXPECT_EQ(g_Ini.fw_update_enable, 1);
    EXPECT_EQ(g_Ini.fw_check_enable, 1);
    // One character less than the 127 in the file: the record cuts the path to 126.
    EXPECT_EQ(Field(g_Ini.fw_binary_name).size(), 126u);
    EXPECT_EQ(b.Edit(idc::kDrive0Gen1)->text().toStdString(), "A1G");  // shown whole
    EXPECT_EQ(Field(g_Ini.satadriving_gen1_port0), "A1G");             // kept as loaded
    // Both fields were loaded with the same A1G, yet this one is filtered while the Gen1 field
    // above keeps its G.
    EXPECT_EQ(Field(g_Ini.satadriving_gen2_port0), "A1");
    EXPECT_EQ(b.Edit(idc::kSvid)->text().toStdString(), "1G2H");
    EXPECT_EQ(Field(g_Ini.svid), "12");
}

TEST(DialogSettings, BoxesSwitchTheirDependants) {
    Unlocked b(SettingsText({{"fw_update_enable", "1"}, {"fw_binary_name", "base.rom"}, {"gen", "112"}}));
    // FW Check Enable leaves only the firmware file controls of the option group.
    b.Click(idc::kFwCheckEnable);
    // The two tasks exclude each other: ticking one must untick the other and clear its flag in
    // the record.
    EXPECT_FALSE(b.Box(idc::kFwUpdateEnable)->isChecked());
    EXPECT_EQ(g_Ini.fw_check_enable, 1);
    EXPECT_EQ(g_Ini.fw_update_enable, 0);
    // One comparison covers both directions: the three file controls must be enabled and the rest
    // of the group disabled.
    for (int id : OptionControlIds())
        EXPECT_EQ(b.Enabled(id), id == idc::kLoadFw || id == idc::kFwInfo || id == idc::kFwPath) << id;
    // Auto Scan disables the generation boxes; their bits stay.
    b.Click(idc::kLbAutoScan);
    EXPECT_EQ(g_Ini.autoscan_enable, 1);
    for (int id : {idc::kLbGen1, idc::kLbGen2, idc::kLbGen3}) EXPECT_FALSE(b.Enabled(id));
    EXPECT_EQ(g_Ini.gen, 112);
    // SATA Driving Enable enables all six edits, the port boxes unchecked.
    b.Click(idc::kFwUpdateEnable);
    // Going back to update gives the option group its controls again, which the driving box below
    // needs before it can be clicked.
    EXPECT_FALSE(b.Box(idc::kFwCheckEnable)->isChecked());
    EXPECT_FALSE(b.Box(idc::kDrivingPort0)->isChecked());
    b.Click(idc::kDrivingEnable);
    EXPECT_EQ(g_Ini.satadriving_enable, 1);
    for (int id : DrivingControlIds()) EXPECT_TRUE(b.Enabled(id)) << id;
    // A combo writes the position the operator chose.
    b.Click(idc::kSpeedEnable0);
    b.Combo(idc::kSpeed0)->setFocus();
    // One step down from the first entry gives position 1, and the record must follow at once,
    // without a separate apply.
    QTest::keyClick(b.Combo(idc::kSpeed0), Qt::Key_Down);
    EXPECT_EQ(g_Ini.sataspeed, 1);
    // Reapplying the record runs no box handler: the loopback bits stay.
    b.dlg->vSetGUIByINI();
    EXPECT_EQ(g_Ini.autoscan_enable, 1);
    EXPECT_EQ(g_Ini.port, 3);
}

// The task the boxes show is the task Start runs: switching from check to
// update must leave an update (writing firmware), and back again a check.
TEST(DialogSettings, SwitchingTheTaskBoxesSwitchesWhatStartRuns) {
    // Starting from check makes the first click a real change of task, so a stale check flag would
    // show up in the mode.
    Unlocked b(SettingsText({{"fw_check_enable", "1"}, {"fw_binary_name", "base.rom"}}));
    ASSERT_TRUE(b.Box(idc::kFwCheckEnable)->isChecked());
    // Just these two bits are compared, so other mode bits that the settings may bring along do
    // not matter.
    const uint8_t kTasks = MODE_UPDATE | MODE_CHECK;
    b.Click(idc::kFwUpdateEnable);
    EXPECT_FALSE(b.Box(idc::kFwCheckEnable)->isChecked());
    EXPECT_EQ(MakeRunParams(g_Ini).ucMode & kTasks, MODE_UPDATE);
    b.Click(idc::kFwCheckEnable);
    EXPECT_FALSE(b.Box(idc::kFwUpdateEnable)->isChecked());
    EXPECT_EQ(MakeRunParams(g_Ini).ucMode & kTasks, MODE_CHECK);
}

TEST(DialogSettings, LoadAndSaveIni) {
    Unlocked b;
    std::string loaded = b.dir / "loaded.ini";
    b.WriteFile("loaded.ini", SettingsText({{"subsys_enable", "1"}, {"svid", "1g2h"}, {"ssid", "ab"}}));
    b.WriteFile("broken.ini", "[fw]\r\nnonsense=1\r\n");
    // A copy of the global record, taken so that the cancelled dialogs can be shown to leave it
    // equal.
    CIni before = g_Ini;

    // Cancelled dialogs change nothing.
    b.io.openAnswers = {std::nullopt};
    b.Click(idc::kLoadIni);
    // An empty optional stands for the operator pressing Cancel, for loading above and for saving
    // here.
    b.io.saveAnswers = {std::nullopt};
    b.Click(idc::kSaveIni);
    EXPECT_TRUE(g_Ini == before);
    EXPECT_TRUE(b.io.messages.empty());
    // Both dialogs must really have opened. Without this count, a button that did nothing would
    // also leave the record unchanged.
    ASSERT_EQ(b.io.asked.size(), 2u);
    EXPECT_STREQ(b.io.asked[0].pszFilter, "Config .ini File (*.ini)|*.ini||");
    EXPECT_STREQ(b.io.asked[0].pszDefaultExt, "INI");
    EXPECT_TRUE(b.io.asked[1].bConfirmOverwrite);

    // A refused file leaves Start disabled, also after the controls are enabled again.
    b.io.openAnswers = {b.dir / "broken.ini"};
    b.Click(idc::kLoadIni);
    EXPECT_FALSE(b.io.messages.empty());
    EXPECT_FALSE(b.Enabled(idc::kStart));
    // The same button locks and unlocks. Unlocking enables the controls again, and Start must not
    // come back with them as long as no valid settings are loaded.
    b.Click(idc::kUnlock);  // lock
    b.Unlock();
    EXPECT_FALSE(b.Enabled(idc::kStart));

    // Load, then save: the texts are written filtered and upper case.
    b.io.messages.clear();
    b.io.openAnswers = {loaded};
    b.Click(idc::kLoadIni);
    // A good load lifts the block that the refused file had put on Start.
    EXPECT_TRUE(b.Enabled(idc::kStart));
    EXPECT_EQ(b.Edit(idc::kIniPath)->text().toStdString(), loaded);
    std::string saved = b.dir / "saved.ini";
    b.io.saveAnswers = {saved};
    b.Click(idc::kSaveIni);
    EXPECT_TRUE(b.io.messages.empty());
    std::string text = ReadFileBytes(saved);
    // The file held "1g2h" and "ab". Saving writes the record and not the edit's text, so the g
    // and h are gone, and lines end in CR LF.
    EXPECT_NE(text.find("svid=12\r\n"), std::string::npos);
    EXPECT_NE(text.find("ssid=AB\r\n"), std::string::npos);

    // A save that cannot be written says so.
    b.io.saveAnswers = {b.dir / "no-such-folder/x.ini"};
    b.Click(idc::kSaveIni);
    ASSERT_EQ(b.io.messages.size(), 1u);
    EXPECT_NE(b.io.messages[0].find("no-such-folder"), std::string::npos);

    // The path edit only changes the remembered path.
    CIni record = g_Ini;
    b.Type(idc::kIniPath, "abc");
    EXPECT_EQ(b.dlg->m_strEditLoadINI, "abc");
    EXPECT_TRUE(g_Ini == record);
    // The literals are split because a hex escape takes as many hex digits as follow: "\x01b"
    // would be one character. The two bytes C3 A9 are a single accented letter in UTF-8, so one
    // character is dropped there and "abc" remains.
    static_cast<LimitedLineEdit*>(b.Edit(idc::kIniPath))->SetProgramText(QString::fromUtf8("a\x01" "b\xC3\xA9" "c"));
    EXPECT_EQ(b.dlg->m_strEditLoadINI, "abc");  // control characters and codes above 127 dropped
}

// Save ini through a link that dangles towards a file the station knows:
// nothing may be created there, and the refusal names the file's kind.
TEST(DialogSettings, SaveIniThroughADanglingLinkToAKnownFileCreatesNothing) {
    struct Case {
        const char* target;  // in the program folder, missing
        const char* kind;    // as the refusal names it
    };
    const Case cases[] = {
        {kResultLogName, platform::kKnownResultLog},
        {kConfigRomName, platform::kKnownConfigRom},
        {kSerialsFileName, platform::kKnownSerials},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Unlocked b;
        const std::string target = b.dir / c.target;
        const std::string link = b.dir / "chosen.ini";
        ASSERT_FALSE(std::filesystem::exists(target));
        std::filesystem::create_symlink(target, link);
        b.io.saveAnswers = {link};
        b.Click(idc::kSaveIni);
        EXPECT_FALSE(std::filesystem::exists(target));
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        ASSERT_EQ(b.io.messages.size(), 1u);
        EXPECT_NE(b.io.messages[0].find(link), std::string::npos) << b.io.messages[0];
        EXPECT_NE(b.io.messages[0].find(std::string("it is ") + c.kind), std::string::npos) << b.io.messages[0];
    }
}

// A dangling link towards a new file of no known kind is followed, as a
// plain new file would be created.
TEST(DialogSettings, SaveIniThroughADanglingLinkToANewFileWritesIt) {
    Unlocked b;
    const std::string target = b.dir / "elsewhere.ini";
    const std::string link = b.dir / "chosen.ini";
    std::filesystem::create_symlink(target, link);
    b.io.saveAnswers = {link};
    b.Click(idc::kSaveIni);
    EXPECT_TRUE(b.io.messages.empty());
    EXPECT_NE(ReadFileBytes(target).find("svid="), std::string::npos);
}

TEST(DialogActions, ValidationReadsTheFilteredIdsAndGenerateReports) {
    Unlocked b(SettingsText({{"fw_update_enable", "1"}, {"subsys_enable", "1"}, {"fw_binary_name", "base.rom"}}));
    b.Type(idc::kSsid, "12ab");
    // The edit shows four letters, but the filtered id is empty. Validation reads the filtered one
    // and so reports it as missing.
    b.Type(idc::kSvid, "gggg");
    b.Click(idc::kGenerate);
    EXPECT_EQ(b.io.messages, std::vector<std::string>{"Please Input SVID!!"});
    b.io.messages.clear();
    b.Type(idc::kSvid, "1F45");
    b.Click(idc::kGenerate);
    EXPECT_EQ(b.io.messages,
              std::vector<std::string>{"Create new bin file [" + (b.dir / "Config_NewRom.rom") + "] Successful!!"});
    // The last case writes the name in lower case and is still refused, so the comparison with the
    // generated file's name ignores case.
    struct Case {
        std::vector<std::pair<std::string, std::string>> settings;
        const char* message;
    } cases[] = {
        {{}, "Please select action!!"},
        {{{"fw_update_enable", "1"}, {"fw_binary_name", ""}}, "Please select FW bin file"},
        {{{"fw_check_enable", "1"}}, "Please select FW bin file"},
        {{{"loopback_test_enable", "1"}, {"port", "0"}}, "Please select LoopBack Test Port Number!!"},
        {{{"loopback_test_enable", "1"}, {"gen", "0"}},
         "Please select LoopBack Test SATA Speed (Gen1/Gen2/Gen3/Auto Scan!!"},
        {{{"fw_update_enable", "1"}, {"fw_binary_name", "config_newrom.rom"}},
         "FW File can not be named as \"Config_NewRom.rom \"   "},
    };
    for (const Case& c : cases) {
        auto settings = c.settings;
        // Unless a case is about the loopback test, it is switched off, since it would otherwise
        // count as a chosen action. Only the first setting is looked at, so a new loopback case
        // must list loopback_test_enable first.
        if (settings.empty() || settings[0].first != "loopback_test_enable")
            settings.push_back({"loopback_test_enable", "0"});
        b.WriteFile("case.ini", SettingsText(settings));
        b.io.openAnswers = {b.dir / "case.ini"};
        b.Click(idc::kLoadIni);
        // Cleared after loading, so that what remains comes from bValidateStart alone.
        b.io.messages.clear();
        EXPECT_FALSE(b.dlg->bValidateStart()) << c.message;
        EXPECT_EQ(b.io.messages, std::vector<std::string>{c.message});
    }
}

TEST(DialogActions, FirmwareInfoSetAndReadRegister) {
    Unlocked b;
    b.Click(idc::kFwInfo);  // enabled only with a firmware task; the handler itself:
    b.dlg->OnBnClickedButtonFWInfo();
    // Exactly one message is expected from the click and the direct call together, so the click on
    // the disabled button must have shown none.
    EXPECT_EQ(b.io.messages, std::vector<std::string>{" File/Path is not exist"});
    b.io.messages.clear();
    b.dlg->OnBnSetModePort0();
    EXPECT_TRUE(b.io.messages.empty());
    // The 32-bit register at 0x0A00 is read back below as 16 bits from 0x0A02. That is its upper
    // half, which gives 00AB.
    b.station->Controllers()[0]->SetRegister32(0x0A00, 0x00AB0000);
    b.Click(idc::kManualSetting);
    b.Type(idc::kUserAddr, "a0g2");
    // Unlike the id edits, this one shows the filtered text itself: the g disappears from the
    // control as well as from the stored address.
    EXPECT_EQ(b.Edit(idc::kUserAddr)->text().toStdString(), "A02");
    EXPECT_EQ(b.util.m_wUserRegAddr, 0x0A02);
    b.Click(idc::kReadReg);
    EXPECT_EQ(b.Edit(idc::kUserValue)->text().toStdString(), "00AB");
    EXPECT_EQ(b.util.m_wUserRegValue, 0x00AB);
}

}  // namespace
}  // namespace j45x::test

namespace j45x::test {
namespace {

// With a list of approved images, Generate refuses a base file off it and
// names the file and its checksum; on the list it generates as before. The
// firmware information report ends with the loaded image's checksum.
TEST(DialogApprovedImages, GenerateRefusesABaseFileOffTheListAndTheReportShowsTheChecksum) {
    Unlocked b(SettingsText({{"fw_update_enable", "1"}, {"fw_binary_name", "base.rom"}}));
    // The expected checksum is worked out from 512 bytes of FF, the content the bench's base.rom
    // must have for this test to pass.
    const std::string sha = Sha256Hex(std::string(512, '\xFF'));
    // One entry that matches nothing is enough to switch the check on and have base.rom refused.
    b.services.toolConfig.approvedImages = {std::string(64, 'a')};
    b.Click(idc::kGenerate);
    EXPECT_EQ(b.io.messages, std::vector<std::string>{"The firmware file BASE.ROM (SHA-256 " + sha +
                                                      ") is not on the list of approved images: "
                                                      "Config_NewRom.rom was not generated"});
    EXPECT_FALSE(std::filesystem::exists(b.dir / "Config_NewRom.rom"));
    b.io.messages.clear();
    // The list is changed while the dialog is open, and the next Generate must already use it.
    b.services.toolConfig.approvedImages.push_back(sha);
    b.Click(idc::kGenerate);
    EXPECT_EQ(b.io.messages,
              std::vector<std::string>{"Create new bin file [" + (b.dir / "Config_NewRom.rom") + "] Successful!!"});
    b.io.messages.clear();
    b.Click(idc::kFwInfo);
    ASSERT_EQ(b.io.messages.size(), 1u);
    const std::string& report = b.io.messages[0];
    // The report's last line starts two characters after its last CR LF pair. It carries the first
    // 16 digits of the checksum, not the whole of it.
    EXPECT_EQ(report.substr(report.rfind("\r\n") + 2), "SHA-256\t\t:" + sha.substr(0, 16) + ", 512 bytes");
}

}  // namespace
}  // namespace j45x::test
