// Serials in the dialog: the serial dialog driven as a barcode scanner
// drives it (typed text and Enter, fast), Serials.txt in auto mode, and what
// the operator reads at each verdict: the log line, the row's tooltip, the
// cards a scan left out, and the log saved as text.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTextDocumentFragment>
#include <QTextEdit>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "DialogRunRig.h"
#include "app/SerialDialog.h"
#include "base/Log.h"
#include "run/RunRecord.h"
#include "sim/SpiFlashModel.h"

namespace j45x::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Fault setup for a card that goes through the whole run but cannot pass: bit 2 (mask 0x04) at
// address 0x300 is stuck at 1. The scan test expects this card to fail at verify with -6.
const char* kStuckHigh = R"({ "part": 2, "faults": { "stuck_bits": [ { "address": "0x300", "bit": 2, "value": 1 } ] } })";

// The settings are filled in before any dialog code runs, so each test calls OnInitDialog itself
// once its files and callbacks are in place. Slot labels are keyed by bus address: card 0 at
// 02:00.0 is slot A, card 1 at 03:00.0 is slot B.
struct SerialRig : DialogRig {
    SerialRig(SerialMode mode, const std::string& options, const std::vector<CardSetup>& cards = Cards(2))
        : DialogRig(cards, Update(), options) {
        services.toolConfig.stationId = "ST-1";
        services.toolConfig.slotLabels = {{"02:00.0", "A"}, {"03:00.0", "B"}, {"04:00.0", "C"}};
        services.toolConfig.serials = mode;
        // The snapshots must be taken here, before OnInitDialog, because in auto mode that call
        // already starts the run.
        for (size_t n = 0; n < cards.size(); ++n) before.push_back(Flash(int(n)));
    }
    // Card n sits on bus 2 + n, so card 1 is read at 03:00.0. A card without an SPI interface or
    // flash gives an empty vector, which compares equal to its equally empty snapshot.
    std::vector<uint8_t> Flash(int n) {
        auto* spi = sim::FindSpiInterface(*station, uint8_t(2 + n), 0, 0);
        return spi && spi->Flash() ? spi->Flash()->Content() : std::vector<uint8_t>{};
    }
    // Compares content only: a flash rewritten with the same bytes still counts as unchanged.
    bool FlashesAsBefore() {
        for (size_t n = 0; n < before.size(); ++n)
            if (Flash(int(n)) != before[n]) return false;
        return true;
    }
    std::vector<Json> Record() {
        size_t skipped = 0;
        return ReadRecordLines(dir / kRunRecordName, skipped);
    }
    std::string Log() { return qobject_cast<QTextEdit*>(dlg->Control(idc::kLog))->toPlainText().toStdString(); }
    // Both the dialog's and the run's own state must be idle. This is also true before a run was
    // started, so waiting on it means something only after OnStart.
    bool RunOver() { return !dlg->RunActive() && !dlg->Run().Running(); }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // dialog looks for it.
    void WriteSerials(const std::string& text) { std::ofstream(dir / kSerialsFileName) << text; }

    // One entry per card, at the same index that Flash takes.
    std::vector<std::vector<uint8_t>> before;
};

// A scanner: the serial's characters and Enter into whatever has the focus.
void Scan(CSerialDlg& d, const std::string& serial) {
    // Looked up once per scan, because Enter may move the focus: the next call then types into the
    // next card's edit.
    QWidget* at = d.focusWidget();
    // A failed assertion leaves only this helper; the callback that called it goes on.
    ASSERT_NE(at, nullptr);
    QTest::keyClicks(at, QString::fromStdString(serial));
    QTest::keyClick(at, Qt::Key_Return);
}

TEST(SerialDialog, ScannedSerialsRunAndAreInTheRecordTheLogAndTheTooltips) {
    SerialRig rig(SerialMode::Scan, "", {CardSetup{}, CardSetup{kStuckHigh}});
    std::vector<std::string> listed;
    // Stands in for the operator while the serial dialog is up. OnStart gets the returned result
    // as the outcome of the modal dialog, so the callback has to leave the dialog accepted or
    // cancelled.
    rig.io.onModal = [&](QDialog& d) {
        auto& s = dynamic_cast<CSerialDlg&>(d);
        EXPECT_EQ(s.focusWidget(), s.Edit(0)) << "focus starts on the first card";
        Scan(s, "SN-0001");
        EXPECT_EQ(s.focusWidget(), s.Edit(1)) << "Enter moves to the next card";
        Scan(s, "SN-0002");
        // The texts are copied, so they can be checked after OnStart has returned.
        for (QLabel* l : s.findChildren<QLabel*>()) listed.push_back(l->text().toStdString());
        return d.result();
    };
    rig.dlg->OnInitDialog();
    rig.dlg->OnStart();
    ASSERT_TRUE(rig.Until([&] { return rig.RunOver(); }));
    EXPECT_EQ(rig.io.modalCount, 1);
    for (const char* text : {"J45X 0", "slot A", "02:00.0", "J45X 1", "slot B", "03:00.0"})
        EXPECT_NE(std::find(listed.begin(), listed.end(), text), listed.end()) << text;
    // Keyed by controller number, so the checks do not depend on the order in which the cards
    // finish.
    std::map<int, Json> cards;
    for (const Json& l : rig.Record())
        if (l["kind"] == "controller") cards[l["controller"].get<int>()] = l;
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0]["serial"], "SN-0001");
    EXPECT_EQ(cards[1]["serial"], "SN-0002");
    EXPECT_EQ(cards[1]["slot"], "B");
    EXPECT_EQ(cards[0]["station_id"], "ST-1");

    // The same text is expected in the log and in both tooltips of the failed card's row, so the
    // two cannot drift apart unnoticed.
    const std::string fail = "J45X 1 (slot B, SN SN-0002): FAIL at verify: Flash content differs from the image (-6)";
    const std::string log = rig.Log();
    // The elapsed time varies from run to run, so this line is matched by pattern; the failure
    // line carries no time and is searched for literally.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(J45X 0 \(slot A, SN SN-0001\): PASS in \d+:\d\d)"))) << log;
    EXPECT_NE(log.find(fail), std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(Run: 1 of 2 passed, slot B failed, \d+:\d\d\n?$)"))) << log;
    // Tooltips are read as HTML and reduced to plain text, so markup and escaped characters do not
    // affect the comparison.
    auto tip = [&](int id) {
        return QTextDocumentFragment::fromHtml(rig.dlg->Control(id)->toolTip()).toPlainText().toStdString();
    };
    // Polls instead of comparing once, so the check does not depend on the tooltip being set
    // before the run's flags drop.
    ASSERT_TRUE(rig.Until([&] { return tip(kStatusRows[1].iIcon) == fail; }));
    EXPECT_EQ(tip(kStatusRows[1].iProgress), fail);
    // rfind with position 0 is a prefix test: the time after PASS is left open.
    EXPECT_EQ(tip(kStatusRows[0].iIcon).rfind("J45X 0 (slot A, SN SN-0001): PASS", 0), 0u);
}

// One refused pair of scans for a two-card rig. The second is typed only if the first was
// accepted.
struct RefusedScan {
    const char* name;
    const char* first;
    const char* second;
    // Index of the edit that must be marked, 0 or 1, so that 1 - marked is the edit that must stay
    // unmarked.
    size_t marked;
    // Only a part of the reason shown, searched for as a substring.
    const char* why;
};

class SerialDialogRefusal : public ::testing::TestWithParam<RefusedScan> {};

// Each refusal marks its edit, says why and keeps the dialog up; the
// operator's Cancel then starts nothing and writes nothing.
TEST_P(SerialDialogRefusal, MarksTheEditAndWritesNothing) {
    const RefusedScan& k = GetParam();
    SerialRig rig(SerialMode::Scan, "");
    rig.io.onModal = [&](QDialog& d) {
        auto& s = dynamic_cast<CSerialDlg&>(d);
        Scan(s, k.first);
        // After a refusal of the first card the focus is still on its edit, so a second scan would
        // go into that same edit and blur which serial was refused.
        if (!s.Refused(0)) Scan(s, k.second);
        EXPECT_TRUE(s.isVisible()) << "a refusal starts nothing";
        EXPECT_TRUE(s.Refused(k.marked));
        EXPECT_FALSE(s.Refused(1 - k.marked));
        EXPECT_EQ(s.focusWidget(), s.Edit(k.marked));
        EXPECT_NE(s.ReasonText().toStdString().find(k.why), std::string::npos) << s.ReasonText().toStdString();
        // OK refuses the same way.
        QTest::mouseClick(s.OkButton(), Qt::LeftButton);
        EXPECT_TRUE(s.isVisible());
        QTest::mouseClick(s.CancelButton(), Qt::LeftButton);
        return d.result();
    };
    rig.dlg->OnInitDialog();
    rig.dlg->OnStart();
    // Checked straight after OnStart without waiting: the dialog was cancelled inside that call,
    // so no run may have begun.
    EXPECT_FALSE(rig.dlg->RunActive());
    EXPECT_FALSE(rig.dlg->Run().Running());
    EXPECT_FALSE(fs::exists(rig.dir / kRunRecordName));
    // The generated image must be missing too: serials are settled before anything is written to
    // the folder.
    EXPECT_FALSE(fs::exists(rig.dir / "Config_NewRom.rom"));
    EXPECT_TRUE(rig.FlashesAsBefore());
    EXPECT_NE(rig.Log().find("No serials given: the run was not started"), std::string::npos);
    EXPECT_TRUE(rig.dlg->Control(idc::kStart)->isEnabled()) << "the operator may scan again";
}

// The cases cover both edits. In TwiceInOneRun the first SN-0001 is accepted and the second is
// refused, so edit 1 is marked and the reason names both cards. The TooLong serial has 41
// characters, all of kinds that the accepted serials use too, so only its length can be at fault.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialDialogRefusal,
    ::testing::Values(RefusedScan{"EmptyFirst", "", "", 0, "J45X 0 (slot A): no serial"},
                      RefusedScan{"EmptySecond", "SN-0001", "", 1, "J45X 1 (slot B): no serial"},
                      RefusedScan{"NotMatchingThePattern", "SN/0001", "", 0, "does not match"},
                      RefusedScan{"TooLong", "SN-0001", "SN-12345678901234567890123456789012345678", 1, "does not match"},
                      RefusedScan{"TwiceInOneRun", "SN-0001", "SN-0001", 1,
                                  "serial SN-0001 is given to J45X 0 (slot A) and J45X 1 (slot B)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SerialDialog, CancelStartsNothing) {
    SerialRig rig(SerialMode::Scan, "");
    rig.io.onModal = [](QDialog& d) {
        // Sent to the dialog itself: QDialog turns Escape into a reject, the keyboard's
        // counterpart to the Cancel button.
        QTest::keyClick(&d, Qt::Key_Escape);
        return d.result();
    };
    rig.dlg->OnInitDialog();
    rig.dlg->OnStart();
    EXPECT_EQ(rig.io.modalCount, 1);
    EXPECT_FALSE(rig.dlg->Run().Running());
    EXPECT_FALSE(fs::exists(rig.dir / kRunRecordName));
    EXPECT_TRUE(rig.FlashesAsBefore());
}

// A held Enter: the press accepts, its repeats and any later Enter do not
// start a second run, in the dialog or in the main window behind it.
TEST(SerialDialog, AHeldEnterAfterTheLastSerialStartsOneRunOnly) {
    SerialRig rig(SerialMode::Scan, "");
    rig.io.onModal = [](QDialog& d) {
        auto& s = dynamic_cast<CSerialDlg&>(d);
        Scan(s, "SN-0001");
        // Kept in a variable because the press below accepts the dialog, after which the focus can
        // no longer be relied on to find this edit.
        QWidget* last = s.focusWidget();
        QTest::keyClicks(last, "SN-0002");
        QTest::keyPress(last, Qt::Key_Return);
        for (int i = 0; i < 5; ++i) {
            // The last argument marks the event as an auto-repeat, which QTest::keyClick cannot
            // do. sendEvent delivers it at once, while the key still counts as held.
            QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), true);
            QApplication::sendEvent(last, &repeat);
        }
        // A fresh press rather than a repeat, so filtering out auto-repeats alone would not be
        // enough to pass.
        QTest::keyClick(last, Qt::Key_Return);
        QTest::keyRelease(last, Qt::Key_Return);
        return d.result();
    };
    rig.dlg->OnInitDialog();
    rig.dlg->show();
    rig.dlg->OnStart();
    // The run must still be active when the keys below arrive; otherwise they would not test Enter
    // during a run.
    ASSERT_TRUE(rig.dlg->RunActive());
    // The rest of the held key lands in the main window.
    for (int i = 0; i < 5; ++i) {
        // The focus widget can be null, in which case the dialog itself takes the key.
        QWidget* at = rig.dlg->focusWidget() ? rig.dlg->focusWidget() : rig.dlg.get();
        QTest::keyClick(at, Qt::Key_Return);
        // Key_Enter is the keypad key, a different code from Key_Return, so both are tried.
        QTest::keyClick(rig.dlg.get(), Qt::Key_Enter);
    }
    ASSERT_TRUE(rig.Until([&] { return rig.RunOver(); }));
    // A second start would have asked for serials again, and a second run would add another "run"
    // line to the record.
    EXPECT_EQ(rig.io.modalCount, 1);
    size_t runs = 0;
    for (const Json& l : rig.Record()) runs += l["kind"] == "run";
    EXPECT_EQ(runs, 1u);
}

// A scanner that holds Enter after the first card's serial: the key's
// repeats reach the next card's edit, which has the focus by then, before
// anything was scanned into it. Only the press counts: the next card is not
// refused for an empty serial, nor skipped, and its scan then goes through.
TEST(SerialDialog, AHeldEnterOnAnEarlierCardCountsOnce) {
    // Three cards, so that a repeat that skips card 1 lands on another edit instead of ending the
    // dialog.
    SerialRig rig(SerialMode::Scan, "", Cards(3));
    // Shows that the callback reached its end; the expectations inside it would otherwise go
    // missing silently.
    bool checked = false;
    rig.io.onModal = [&](QDialog& d) {
        auto& s = dynamic_cast<CSerialDlg&>(d);
        QTest::keyClicks(s.Edit(0), "SN-0001");
        QTest::keyPress(s.Edit(0), Qt::Key_Return);
        for (int i = 0; i < 5; ++i) {
            QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), true);
            // The focus is looked up again for each repeat, as a real keyboard would deliver it:
            // the press has already moved it to edit 1.
            QApplication::sendEvent(s.focusWidget(), &repeat);
        }
        QTest::keyRelease(s.focusWidget(), Qt::Key_Return);
        EXPECT_EQ(s.focusWidget(), s.Edit(1)) << "one press moves one card on";
        EXPECT_FALSE(s.Refused(1)) << s.ReasonText().toStdString();
        EXPECT_TRUE(s.ReasonText().isEmpty()) << s.ReasonText().toStdString();
        Scan(s, "SN-0002");
        EXPECT_EQ(s.focusWidget(), s.Edit(2));
        Scan(s, "SN-0003");
        checked = true;
        return d.result();
    };
    rig.dlg->OnInitDialog();
    rig.dlg->OnStart();
    ASSERT_TRUE(checked);
    ASSERT_TRUE(rig.Until([&] { return rig.RunOver(); }));
    std::map<int, std::string> serials;
    for (const Json& l : rig.Record())
        if (l["kind"] == "controller") serials[l["controller"].get<int>()] = l["serial"].get<std::string>();
    EXPECT_EQ(serials, (std::map<int, std::string>{{0, "SN-0001"}, {1, "SN-0002"}, {2, "SN-0003"}}));
}

// ---------------------------------------------------------------- auto mode

TEST(SerialsFileAutoMode, AGoodFileRunsAndIsConsumed) {
    // In auto mode the file is used even when the station is set to Scan, since nobody is there to
    // scan.
    for (SerialMode mode : {SerialMode::File, SerialMode::Scan}) {
        SerialRig rig(mode, "/A /L");
        // Slot B comes first on purpose: serials are matched by slot label, not by line order, so
        // card 0 in slot A still gets SN-0001.
        rig.WriteSerials("B SN-0002\nA SN-0001\n");
        rig.dlg->OnInitDialog();
        // OnInitDialog alone starts the auto run, and the exit status appears when it ends.
        ASSERT_TRUE(rig.Until([&] { return rig.exitStatus.has_value(); }));
        EXPECT_EQ(rig.exitStatus, std::optional<int>(0)) << rig.Log();
        EXPECT_EQ(rig.io.modalCount, 0) << "no dialog in auto mode";
        EXPECT_FALSE(fs::exists(rig.dir / kSerialsFileName));
        EXPECT_EQ(ReadFileBytes(rig.dir / "Result.log"), "PASS");
        std::map<int, std::string> serials;
        for (const Json& l : rig.Record())
            if (l["kind"] == "controller") serials[l["controller"].get<int>()] = l["serial"];
        EXPECT_EQ(serials, (std::map<int, std::string>{{0, "SN-0001"}, {1, "SN-0002"}}));
        // One changed card is enough for this; it shows that the run really wrote to flash.
        EXPECT_FALSE(rig.FlashesAsBefore());
    }
}

struct BadFile {
    const char* name;
    const char* text;  // nullptr: no file
    // A part of the logged reason; for the missing file it is just the file's name.
    const char* why;
};

class SerialsFileRefusal : public ::testing::TestWithParam<BadFile> {};

TEST_P(SerialsFileRefusal, EndsWith246AndLeavesEveryFlashAsItWas) {
    SerialRig rig(SerialMode::File, "/A /L");
    if (GetParam().text) rig.WriteSerials(GetParam().text);
    // Must exist before OnInitDialog, because the refusal is logged during that call.
    ScopedLogCapture events;
    rig.dlg->OnInitDialog();
    // No waiting here: the refusal ends the program within OnInitDialog, before a run exists.
    EXPECT_EQ(rig.exitStatus, std::optional<int>(246));
    EXPECT_TRUE(rig.io.messages.empty()) << "an unattended run shows no box";
    EXPECT_EQ(rig.io.modalCount, 0);
    EXPECT_FALSE(fs::exists(rig.dir / kSerialsFileName)) << "never used by a later run";
    EXPECT_EQ(ReadFileBytes(rig.dir / "Result.log"), "FAIL");
    EXPECT_FALSE(fs::exists(rig.dir / kRunRecordName));
    EXPECT_FALSE(fs::exists(rig.dir / "Config_NewRom.rom"));
    EXPECT_TRUE(rig.FlashesAsBefore());
    EXPECT_NE(rig.Log().find("Serials refused: "), std::string::npos);
    EXPECT_NE(rig.Log().find(GetParam().why), std::string::npos) << rig.Log();
    EXPECT_EQ(events.CountEvents("Serials refused"), 1u);
}

// Short gives card 0 a serial and card 1 none; one card without a serial refuses the whole file.
// Malformed puts two pairs on one line, which is refused rather than split.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialsFileRefusal,
    ::testing::Values(BadFile{"Missing", nullptr, "Serials.txt"},
                      BadFile{"Short", "A SN-0001\n", "J45X 1 (slot B) has no serial"},
                      BadFile{"Repeated", "A SN-0001\nB SN-0001\n", "serial SN-0001 is given to"},
                      BadFile{"BadPattern", "A SN-0001\nB SN#2\n", "does not match"},
                      BadFile{"Malformed", "A SN-0001 B SN-0002\n", "is not \"SLOT SERIAL\""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- what the operator sees

TEST(OperatorLog, ACardLeftOutIsNamedWithItsSlotAtStartUpAndRefresh) {
    // The card itself is present on the bus; only its flash chip is missing.
    CardSetup noFlash;
    noFlash.flash = R"({ "part": "none" })";
    SerialRig rig(SerialMode::Off, "", {CardSetup{}, noFlash});
    const std::string line = "J45x card at 03:00.0 (slot B) left out: no flash identified; a run does not process it";
    rig.dlg->OnInitDialog();
    EXPECT_NE(rig.Log().find(line), std::string::npos) << rig.Log();
    rig.dlg->OnRefresh();
    EXPECT_NE(rig.Log().find(line), std::string::npos) << rig.Log();
}

TEST(OperatorLog, SaveLogWritesTheLogAsPlainText) {
    SerialRig rig(SerialMode::Off, "");
    rig.dlg->OnInitDialog();
    rig.dlg->OnStart();
    // Also waits for the summary line, so the log is complete and does not grow between saving it
    // and comparing it below.
    ASSERT_TRUE(rig.Until([&] { return rig.RunOver() && rig.Log().find("Run: ") != std::string::npos; }));
    // The actions belong to the menu, so the menu has to outlive the trigger call.
    std::unique_ptr<QMenu> menu = rig.dlg->MakeLogMenu();
    QAction* save = nullptr;
    for (QAction* a : menu->actions())
        if (a->text() == "Save log...") save = a;
    ASSERT_NE(save, nullptr);
    const std::string path = rig.dir / "run-log.txt";
    // The answer is queued first, because triggering the action asks for the path right away.
    rig.io.saveAnswers.push_back(path);
    save->trigger();
    ASSERT_EQ(rig.io.asked.size(), 1u);
    EXPECT_STREQ(rig.io.asked[0].pszDefaultExt, "txt");
    EXPECT_TRUE(rig.io.asked[0].bConfirmOverwrite);
    // Read back byte for byte against the log's plain text, so stray markup or changed line ends
    // would show up.
    EXPECT_EQ(ReadFileBytes(path), rig.Log());
    EXPECT_NE(ReadFileBytes(path).find("J45X 0 (slot A): PASS in "), std::string::npos);
    // A folder is no place for it: said once, nothing written.
    rig.io.saveAnswers.push_back(rig.dir.Path());
    rig.dlg->OnSaveLog();
    // The count covers the whole test: the earlier successful save must not have shown a message
    // either.
    ASSERT_EQ(rig.io.messages.size(), 1u);
    // Only the prefix is fixed; the rest of the message is left open.
    EXPECT_EQ(rig.io.messages[0].rfind("Save log failed: ", 0), 0u);
}

}  // namespace
}  // namespace j45x::test
