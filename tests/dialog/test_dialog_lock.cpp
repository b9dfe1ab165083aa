// The engineering lock, the login dialog and the about box.
#include <gtest/gtest.h>

#include "DialogBench.h"

namespace j45x::test {
namespace {

// Works the engineering lock through its button and the login dialog and checks which controls it
// leaves usable. Tests put a handler into io.onModal, directly or through Unlock(), and then
// compare m_bUnlocked and the enabled state of the controls; AllDisabled checks the locked state
// over AllControlIds(). Start is a case of its own: it needs a controller to be present, and after
// a run it comes back even while locked. The about box is tested through the same modal hook.
bool AllDisabled(const DialogBench& b) {
    for (int id : AllControlIds())
        if (b.Enabled(id)) return false;
    return true;
}

// Each case gets a fresh bench and so starts locked. Letter case does not count. "  abc  " is
// exactly 7 characters long, so it passes the edit's limit whole and is then trimmed to "abc".
TEST(DialogLock, PasswordCases) {
    struct Case {
        const char* password;  // the stored one
        const char* typed;
        bool unlocks;
    } cases[] = {
        {"SERVICE", "service", true},
        {"SERVICE", "SERVICE", true},
        {"ABC", "  abc  ", true},  // blanks around the typed text are removed
        {"SERVICE", "servic", false},
        {"SERVICE", "", false},
        {"SERVICE", "SERVICEX", true},  // the edit takes 7 characters: the 8th never arrives
    };
    for (const Case& c : cases) {
        DialogBench b;
        b.services.toolConfig.strPasswordHash = HashOf(c.password);
        b.Init();
        b.Unlock(c.typed);
        EXPECT_EQ(b.dlg->m_bUnlocked, c.unlocks ? 1 : 0) << c.typed;
        EXPECT_TRUE(b.dlg->m_LoginDlg.m_strPassword.empty());  // wiped after the comparison
        EXPECT_TRUE(qobject_cast<QLineEdit*>(b.dlg->m_LoginDlg.Control(kLoginPassword))->text().isEmpty());
        if (c.unlocks) {
            EXPECT_EQ(b.Button(idc::kUnlock)->text(), "Lock MP Tool");
            EXPECT_TRUE(b.Enabled(idc::kStart));
            EXPECT_TRUE(b.Enabled(idc::kLoadIni));
        } else {
            EXPECT_EQ(b.Button(idc::kUnlock)->text(), "Unlock MP Tool");
            EXPECT_TRUE(AllDisabled(b)) << c.typed;  // Start included
        }
    }
}

TEST(DialogLock, CancelLockingAndNoController) {
    DialogBench b;
    b.Init();
    b.io.onModal = [](QDialog& d) {
        QTest::mouseClick(dynamic_cast<CLoginDlg&>(d).Control(kLoginCancel), Qt::LeftButton);
        return d.result();
    };
    b.Click(idc::kUnlock);
    EXPECT_EQ(b.dlg->m_bUnlocked, 0);
    EXPECT_TRUE(AllDisabled(b));

    b.Unlock();
    ASSERT_EQ(b.dlg->m_bUnlocked, 1);
    // Remembered so that an unchanged count proves that locking opened no dialog.
    int modals = b.io.modalCount;
    b.Click(idc::kUnlock);  // locks without asking
    EXPECT_EQ(b.io.modalCount, modals);
    EXPECT_EQ(b.dlg->m_bUnlocked, 0);
    EXPECT_TRUE(AllDisabled(b));

    // Unlocking with no controller present: everything else, but not Start.
    b.util.m_ucControllerCount = 0;
    // The count was cleared after start-up, so the lock has to look at it at the moment of
    // unlocking.
    b.Unlock();
    EXPECT_EQ(b.dlg->m_bUnlocked, 1);
    EXPECT_TRUE(b.Enabled(idc::kLoadIni));
    EXPECT_FALSE(b.Enabled(idc::kStart));
}

// Types the password that unlocks in the cases above, so only the empty stored hash can be the
// reason for the refusal.
TEST(DialogLock, NoStoredHashNeverUnlocks) {
    DialogBench b;
    b.services.toolConfig.strPasswordHash.clear();
    b.Init();
    b.Unlock("service");
    EXPECT_EQ(b.dlg->m_bUnlocked, 0);
}

// vDisableAllControls() puts the controls into the state of a run. Restoring while locked may
// bring back Start alone, so the next run needs no password; once unlocked, the settings controls
// return too.
TEST(DialogLock, EndOfRunAppliesTheLockLast) {
    DialogBench b;
    b.Init();
    b.dlg->vDisableAllControls();
    b.dlg->RestoreControlsAfterRun();
    EXPECT_TRUE(b.Enabled(idc::kStart));
    for (int id : AllControlIds())
        if (id != idc::kStart) {
            EXPECT_FALSE(b.Enabled(id)) << id;
        }
    // The lock button must still react here, although every listed control except Start is off.
    b.Unlock();
    b.dlg->vDisableAllControls();
    b.dlg->RestoreControlsAfterRun();
    EXPECT_TRUE(b.Enabled(idc::kLoadIni));
    EXPECT_TRUE(b.Enabled(idc::kStart));
}

TEST(DialogAbout, TextsOfTheBox) {
    DialogBench b;
    b.Init();
    std::string version, ok, title;
    // Capturing by reference works because the handler runs inside OnAbout(), while the locals
    // exist. The texts are copied out before the click on Ok closes the box.
    b.io.onModal = [&](QDialog& d) {
        auto& about = dynamic_cast<CAboutDlg&>(d);
        title = about.windowTitle().toStdString();
        version = qobject_cast<QLabel*>(about.Control(kAboutVersionLine))->text().toStdString();
        ok = qobject_cast<QPushButton*>(about.Control(kAboutOk))->text().toStdString();
        QTest::mouseClick(about.Control(kAboutOk), Qt::LeftButton);
        return d.result();
    };
    b.dlg->OnAbout();
    EXPECT_EQ(title, "About MPTool");
    EXPECT_EQ(version, "ZELJ45xMPTool.exe Ver 1.4.0.0");
    EXPECT_EQ(ok, "Ok");
}

}  // namespace
}  // namespace j45x::test

namespace j45x::test {
namespace {

// The lock from the keyboard alone: Space on the lock button, the password
// typed into the field that has the focus, Return for the default button.
TEST(DialogKeyboard, UnlockWithTheKeyboardAlone) {
    DialogBench b;
    b.Init();
    b.io.onModal = [](QDialog& d) {
        // Asks the dialog for its focus widget instead of fetching the field by id, so the test
        // fails if the login no longer opens with the password field focused.
        QWidget* field = d.focusWidget();
        EXPECT_EQ(field, dynamic_cast<CLoginDlg&>(d).Control(kLoginPassword));
        QTest::keyClicks(field, "service");
        QTest::keyClick(field, Qt::Key_Return);
        return d.result();
    };
    b.Button(idc::kUnlock)->setFocus();
    QTest::keyClick(b.Button(idc::kUnlock), Qt::Key_Space);
    EXPECT_EQ(b.dlg->m_bUnlocked, 1);
    EXPECT_TRUE(b.Enabled(idc::kLoadIni));
}

}  // namespace
}  // namespace j45x::test
