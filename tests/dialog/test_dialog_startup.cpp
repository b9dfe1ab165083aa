// Start-up, the end paths with their exit codes, the template and the status rows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QTextEdit>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "CtlRunner.h"
#include "DialogBench.h"
#include "FakeKernel.h"
#include "app/CommandLine.h"
#include "backend/Backend.h"
#include "sim/Acpi.h"
#include "base/Log.h"
#include "platform/StationLock.h"

namespace j45x::test {
namespace {

// Runs the dialog inside the test process and checks what an operator or calling script would see
// of it. A DialogBench is built from controller link codes, a settings text and an option string;
// Init then runs the start-up, and the checks read the widgets, the recorded message boxes, the
// exit code and the recorded process exits. Whatever the start-up reads, such as the station, the
// backend or the lock service, has to be changed on the bench before Init. Control ids tie the
// tests to the dialog template, whose own consistency is checked first.
TEST(DialogTemplate, IdsAreUniqueAndEveryGroupMemberExists) {
    std::set<int> ids;
    for (const CtlTemplate& c : MainDialogTemplate().controls) {
        // Several controls may share kNoId, so it would be reported as a duplicate; skipping it
        // also leaves those controls out of the bounds checks.
        if (c.iId == kNoId) continue;
        EXPECT_TRUE(ids.insert(c.iId).second) << "duplicate id " << c.iId;
        EXPECT_LE(c.x + c.cx, MainDialogTemplate().cx) << c.iId;
        EXPECT_LE(c.y + c.cy, MainDialogTemplate().cy) << c.iId;
    }
    for (auto group : {AllControlIds(), OptionControlIds(), DrivingControlIds(), LoopBackControlIds()})
        for (int id : group) EXPECT_TRUE(ids.count(id)) << id;
    // Only membership of the group is ruled out here; the template itself may still hold these
    // ids.
    for (int never : {1004, 1103, 1109, 1113, 1002, 1000})
        for (int id : AllControlIds()) EXPECT_NE(id, never);
}

TEST(DialogStartup, LockedWithTheDefaultSettingsAndTheRowsFilled) {
    DialogBench b;
    b.Init();
    ASSERT_FALSE(b.dlg->Ended());
    EXPECT_TRUE(b.io.messages.empty());
    EXPECT_EQ(b.dlg->windowTitle().toStdString(), "zelmark J45x MP Tool Ver 1.4.0.0 [simulated]");
    EXPECT_EQ(b.Edit(idc::kIniPath)->text().toStdString(), b.dir / "ZELJ45XMPTool.ini");
    for (int id : AllControlIds())
        if (id != idc::kStart) {
            EXPECT_FALSE(b.Enabled(id)) << id;
        }
    EXPECT_TRUE(b.Enabled(idc::kStart));
    // These four stay usable while locked, so they cannot be members of AllControlIds, whose
    // members other than Start were all just expected to be disabled.
    for (int id : {idc::kIniPath, idc::kUnlock, idc::kManualSetting, idc::kReadReg}) EXPECT_TRUE(b.Enabled(id)) << id;
    for (int hidden : {1008, 1010, idc::kLoopBack, idc::kCancel}) EXPECT_FALSE(b.dlg->Control(hidden)->isVisible());
    EXPECT_TRUE(qobject_cast<QTextEdit*>(b.dlg->Control(idc::kLog))->isReadOnly());
}

TEST(DialogStartup, NoSettingsFileLeavesStartDisabled) {
    // With nullopt there is no settings text at all. Without options the dialog stays open in this
    // state, while the same state under /A ends with -10 in the table of end paths below.
    DialogBench b({0x12}, std::nullopt);
    b.Init();
    EXPECT_FALSE(b.dlg->Ended());
    EXPECT_FALSE(b.Enabled(idc::kStart));
}

TEST(DialogStartup, EndPathsAndTheirExitCodes) {
    // One row is one start-up. links has one code per controller, so an empty list means none is
    // found; code is the signed value kept in the dialog, and immediateExit tells whether a
    // process exit must be recorded too.
    struct Case {
        const char* name;
        std::vector<uint8_t> links;
        bool settings;
        bool loadFails;
        const char* options;
        int32_t code;
        std::vector<std::string> messages;
        bool immediateExit;
    } cases[] = {
        {"usage", {0x12}, true, false, "/? /A", 0, {UsageText()}, false},
        {"no controller", {}, true, false, "", -4, {kNotReadyText}, false},
        {"no controller, command line", {}, true, false, "/x", -4, {kNotReadyText}, true},
        {"driver load failure", {0x12}, true, true, "", -1, {}, false},
        {"auto mode, settings refused", {0x12}, false, false, "/A", -10, {"<ini> File/Path is not exist"}, true},
        {"auto mode, validation refused", {0x12}, true, false, "/A", -10, {}, true},
    };
    for (const Case& c : cases) {
        // Made anew for each row and before the bench, so the event count further down belongs to
        // this start-up alone.
        ScopedLogCapture log;
        std::optional<std::string> settings;
        if (c.settings)
            settings = std::string(c.name) == "auto mode, validation refused"
                           ? SettingsText({{"loopback_test_enable", "0"}})
                           : SettingsText();
        DialogBench b(c.links, settings, c.options);
        // Set before Init, because the driver is loaded during the start-up.
        b.station->SetLoadFails(c.loadFails);
        b.Init();
        EXPECT_TRUE(b.dlg->Ended()) << c.name;
        EXPECT_EQ(b.dlg->m_iExitCode, c.code) << c.name;
        std::vector<std::string> expected = c.messages;
        // The settings path is known only once the bench has its folder, so the table holds a
        // placeholder. "<ini>" is 5 characters, and substr(5) keeps the rest: "<ini> File/Path is
        // not exist" becomes the full path followed by " File/Path is not exist".
        for (auto& m : expected)
            if (m.rfind("<ini>", 0) == 0) m = b.dir / "ZELJ45XMPTool.ini" + m.substr(5);
        if (std::string(c.name) == "auto mode, validation refused") expected = {"Please select action!!"};
        EXPECT_EQ(b.io.messages, expected) << c.name;
        if (c.immediateExit) {
            // A process status keeps only the low 8 bits: -4 is recorded as 252 and -10 as 246,
            // while m_iExitCode keeps the signed value.
            EXPECT_EQ(b.exits, std::vector<int>{c.code & 0xFF}) << c.name;
            EXPECT_GE(b.clock.PausedMs(), 500u) << c.name;
        } else {
            EXPECT_TRUE(b.exits.empty()) << c.name;
        }
        // This end shows no message box, so the log is checked for the reason, which must be there
        // exactly once.
        if (c.loadFails) {
            EXPECT_EQ(log.CountEvents("LoadZelIODriver failed"), 1u);
        }
    }
}

// What the operator must mend on a station PC is said in a box, and the
// program ends with j45xctl's status for it: kernel lockdown with a card not
// bound to vfio-pci (the machine's backend on a locked-down kernel's files),
// and firmware that gives no configuration base.
TEST(DialogStartup, AStationPcThatCannotBeWrittenEndsWithTheReasonInABox) {
    {
        DialogBench b;
        FakeSysfs sys;
        sys.AddFunction(2, 0, 0, 0x1F45, 0x4510);
        sys.AddMcfg();
        // The brackets mark the active mode, as in the Linux lockdown file; the message expected
        // below therefore names integrity.
        sys.SetLockdown("none [integrity] confidentiality");
        FakeKernel kernel(sys);
        pcihw::HardwareOptions options = sys.Options(ShippedSupportedIds());
        options.pKernel = &kernel;
        // Replaces the bench's simulated station with the hardware backend. The operations are
        // attached after this, and both must be done before Init.
        b.backend.lib = std::make_unique<pcihw::PciHardware>(options);
        AttachOperations(b.backend, b.clock, ToolConfig{});
        b.Init();
        EXPECT_TRUE(b.dlg->Ended());
        EXPECT_EQ(b.dlg->m_iExitCode, backend::kExitLockdown);
        ASSERT_EQ(b.io.messages.size(), 1u);
        // rfind from position 0 compared with 0 is a prefix test, so the wording after this
        // opening is left free.
        EXPECT_EQ(b.io.messages[0].rfind("Kernel lockdown (Secure Boot) is on (lockdown=integrity)", 0), 0u)
            << b.io.messages[0];
        EXPECT_FALSE(kernel.WasOpened("/config")) << "nothing of the card was touched";
        // The bench is declared before sys and kernel, so at the end of the block it would be
        // destroyed after them. Its users of the library are released first, then the library,
        // while the kernel still exists.
        b.backend.ops.reset();
        b.backend.spi.reset();
        b.dlg.reset();
        b.backend.lib.reset();  // it closes its kernel files: before the kernel goes
    }
    DialogBench b;
    sim::AcpiLayout layout = sim::StandardAcpi(0xE0000000);
    // Removal is by position: it depends on MCFG being the last table that StandardAcpi lists.
    layout.tables.pop_back();  // no MCFG
    sim::WriteAcpi(*b.station, layout);
    b.Init();
    EXPECT_TRUE(b.dlg->Ended());
    EXPECT_EQ(b.dlg->m_iExitCode, ERR_IO);
    EXPECT_EQ(b.io.messages, std::vector<std::string>{"The memory-mapped configuration base could not be found: the "
                                                      "firmware's RSDT lists no MCFG table; no controller is used."});
}

TEST(DialogStartup, NoControllerLeavesEveryRowBlankAndTheMainBarRed) {
    DialogBench b(std::vector<uint8_t>{});
    b.Init();
    // The start-up has already ended with -4 here, but the dialog object still exists and its
    // controls can be read.
    for (const StatusRowIds& row : kStatusRows) {
        EXPECT_EQ(b.Text(row.iBusLabel), "");
        EXPECT_EQ(b.Text(row.iRowLabel), "");
        EXPECT_FALSE(b.dlg->Control(row.iProgress)->isVisible());
    }
    auto* bar = b.Ctl<QProgressBar>(idc::kMainProgress);
    // The value is full so that the failure colour covers the whole bar.
    EXPECT_EQ(bar->value(), 100);
    EXPECT_EQ(bar->property("barColour").toUInt(), kBarFail);
}

TEST(DialogStatusRows, RowsForTwoAndFourControllers) {
    for (std::vector<uint8_t> links :
         {std::vector<uint8_t>{0x12, 0x14}, std::vector<uint8_t>{0x11, 0x12, 0x14, 0x11}}) {
        DialogBench b(links);
        b.Init();
        for (size_t i = 0; i < 4; ++i) {
            const StatusRowIds& row = kStatusRows[i];
            // Rows fill from the top: with two controllers, rows 0 and 1 are shown and rows 2 and
            // 3 must be blank and without a bar.
            bool present = i < links.size();
            EXPECT_EQ(b.Text(row.iBusLabel), present ? "Bus:" : "");
            EXPECT_EQ(b.Text(row.iLinkLabel), present ? "PCI Gen:" : "");
            EXPECT_EQ(b.Text(row.iRowLabel), present ? "J45X " + std::to_string(i) + ":" : "");
            EXPECT_EQ(b.dlg->Control(row.iProgress)->isVisible(), present);
            if (!present) continue;
            // The bench's controllers sit on consecutive buses from 2, so four of them read 02,
            // 03, 04 and 05.
            EXPECT_EQ(b.Text(row.iBus), QString::asprintf("%02d", int(2 + i)).toStdString());
            EXPECT_EQ(b.Text(row.iDevice), "00");
            // 0x11 shows as 1 and 0x12 as 2; 0x14 has no number of its own and gives the fallback
            // text, compared letter for letter.
            const char* link = links[i] == 0x11 ? "1" : links[i] == 0x12 ? "2" : "UnKnow";
            EXPECT_EQ(b.Text(row.iLink), link);
            EXPECT_EQ(b.Ctl<QProgressBar>(row.iProgress)->value(), 0);
        }
    }
}

TEST(DialogStatusRows, BarColoursAndIcons) {
    DialogBench b;
    b.Init();
    b.dlg->SetProgressColor(0, kBarPass);
    b.dlg->SetStatusIcon(0, true);
    b.dlg->SetStatusIcon(1, false);
    // Raw ids of the status rows: 1033 is the bar of row 0, and 1037 and 1038 are the icons of
    // rows 0 and 1.
    EXPECT_EQ(b.Ctl<QProgressBar>(1033)->property("barColour").toUInt(), kBarPass);
    EXPECT_EQ(b.Ctl<QLabel>(1037)->property("statusIcon").toString(), "pass");
    EXPECT_EQ(b.Ctl<QLabel>(1038)->property("statusIcon").toString(), "fail");
    b.dlg->vResetProgressBars();
    b.dlg->vClearStatusIcons();
    // A reset does two things: it puts the running colour back and hides the bar.
    EXPECT_EQ(b.Ctl<QProgressBar>(1033)->property("barColour").toUInt(), kBarRunning);
    EXPECT_FALSE(b.dlg->Control(1033)->isVisible());
    EXPECT_TRUE(b.Ctl<QLabel>(1037)->pixmap().isNull());
}

TEST(DialogEnd, EscapeEndsWithTheExitCodeAndAnyThreadMayEnd) {
    {
        DialogBench b;
        b.Init();
        QTest::keyClick(b.dlg.get(), Qt::Key_Escape);
        EXPECT_TRUE(b.dlg->Ended());
        EXPECT_FALSE(b.dlg->isVisible());
        EXPECT_EQ(b.dlg->m_iExitCode, 0);
    }
    {
        DialogBench b({0x12}, SettingsText(), "/x");
        b.Init();
        b.dlg->m_iExitCode = -1;
        std::thread worker([&] { b.dlg->vEndProgram(); });
        // Joined before exits is read, so the worker's record is complete and there is no race on
        // the vector. The -1 set above arrives as 255.
        worker.join();
        EXPECT_EQ(b.exits, std::vector<int>{255});
    }
    {
        DialogBench b;
        b.Init();
        b.dlg->SetRunActive(true);
        QTest::keyClick(b.dlg.get(), Qt::Key_Escape);  // a run in progress is not cut short
        EXPECT_FALSE(b.dlg->Ended());
    }
}

TEST(DialogKeyboard, TabOrderFollowsTheTemplate) {
    DialogBench b;
    b.Init();
    // While locked, most of the controls are disabled and would drop out of the expected list.
    b.Unlock();
    std::vector<int> expected;
    for (const CtlTemplate& c : MainDialogTemplate().controls) {
        QWidget* w = c.iId == kNoId ? nullptr : b.dlg->Control(c.iId);
        if (w && w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) expected.push_back(c.iId);
    }
    // Guards against a comparison that passes on a nearly empty list; at least 21 controls must
    // take part.
    ASSERT_GT(expected.size(), 20u);
    b.dlg->Control(expected.front())->setFocus();
    std::vector<int> seen{expected.front()};
    for (size_t i = 1; i < expected.size(); ++i) {
        QWidget* next = b.dlg->Control(seen.back())->nextInFocusChain();
        // The focus chain also runs through hidden, disabled and inner widgets. The same filter as
        // for the expected list is applied, plus a non-empty object name, because the name holds
        // the control id as decimal text and is turned back into a number below.
        while (next && !(next->isVisible() && next->isEnabled() && (next->focusPolicy() & Qt::TabFocus) &&
                         !next->objectName().isEmpty()))
            next = next->nextInFocusChain();
        ASSERT_NE(next, nullptr);
        seen.push_back(next->objectName().toInt());
    }
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace j45x::test

namespace j45x::test {
namespace {

TEST(DialogStationLock, HeldByTheCommandLineToolTheDialogSaysSoAndEnds) {
    ExampleStationCopy copy(1000);
    // The example station keeps its state, and its lock, in station-state/ beside it.
    std::string lockPath = platform::SimulatedStationLockPath((copy.dir / "station-state").string());
    std::filesystem::create_directories(copy.dir / "station-state");
    platform::StationLock ctl;
    std::string holder;
    // The lock is taken by this very process under the other tool's name, which is why the message
    // below must show the test's own pid.
    ASSERT_TRUE(ctl.Acquire(lockPath, "j45xctl", false, holder));
    DialogBench b;
    // Emptied first, so that a library found after Init can only have come from TakeStationLock.
    b.backend.lib.reset();
    BackendChoice choice{copy.station, false};
    b.services.takeStationLock = [&](StationRefusal& r) { return TakeStationLock(b.backend, choice, ToolConfig{}, r); };
    b.Init();
    EXPECT_TRUE(b.dlg->Ended());
    EXPECT_EQ(b.dlg->m_iExitCode, -1);
    ASSERT_EQ(b.io.messages.size(), 1u);
    EXPECT_EQ(b.io.messages[0], "The station is in use by j45xctl (pid " + std::to_string(::getpid()) +
                                    ").\r\nThe MP Tool ends; start it again when that program has finished.");
    // The refused dialog must not have released or taken over the holder's lock.
    EXPECT_TRUE(ctl.Held());
    EXPECT_FALSE(b.backend.lib);  // nothing of the station was built
}

TEST(DialogStationLock, FreeLockIsTakenAndTheStationBuiltBeforeTheDriverLoads) {
    ExampleStationCopy copy(1000);
    // The bench itself has no controllers; the two counted at the end come from the example
    // station, which proves that it was built and scanned after the lock was taken.
    DialogBench b({}, SettingsText());
    b.backend.lib.reset();
    BackendChoice choice{copy.station, false};
    b.services.takeStationLock = [&](StationRefusal& r) { return TakeStationLock(b.backend, choice, ToolConfig{}, r); };
    b.Init();
    EXPECT_FALSE(b.dlg->Ended()) << (b.io.messages.empty() ? "" : b.io.messages[0]);
    // An assertion, since the next line dereferences the lock.
    ASSERT_TRUE(b.backend.lock);
    EXPECT_TRUE(b.backend.lock->Held());
    EXPECT_EQ(b.util.m_ucControllerCount, 2);
}

}  // namespace
}  // namespace j45x::test

namespace j45x::test {
namespace {

TEST(DialogStartup, ExampleSettingsLockedLeavesOnlyStartOfTheGroups) {
    // Read in binary so that the line ends reach the settings reader unchanged.
    std::ifstream in(std::string(J45X_SOURCE_DIR) + "/examples/ZELJ45XMPTool.ini", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    DialogBench b({0x12}, text);
    b.WriteFile("example-fw.rom", std::string(512, '\xFF'));
    b.Init();
    for (int id : AllControlIds())
        if (id != idc::kStart) {
            EXPECT_FALSE(b.Enabled(id)) << id;
        }
}

}  // namespace
}  // namespace j45x::test

namespace j45x::test {
namespace {

TEST(DialogStartup, HiddenModeKeepsTheWindowHiddenUntilARunShowsIt) {
    DialogBench b({0x12}, SettingsText(), "/s");
    b.Init();  // shows the window, as the start-up does
    EXPECT_EQ(b.dlg->m_bHideWindow, 1);
    EXPECT_FALSE(b.dlg->isVisible());
    // A second plain show must have no effect either: hidden mode holds after the start-up, until
    // ShowWindowForRun lifts it.
    b.dlg->show();
    EXPECT_FALSE(b.dlg->isVisible());
    b.dlg->ShowWindowForRun();
    EXPECT_TRUE(b.dlg->isVisible());
}

}  // namespace
}  // namespace j45x::test
