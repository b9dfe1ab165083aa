// The run handlers of the dialog in this process, offscreen: refusals in auto
// mode, close during a run, Refresh after a run. Unlike the other dialog
// tests the station runs on a scaled clock: a run has a run thread and
// workers, and a virtual clock would let the run's time-out pass at once.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <regex>
#include <set>

#include "app/MainDlg.h"
#include "base/ErrorCodes.h"
#include "DialogBench.h"
#include "DialogRunRig.h"
#include "platform/SingleInstance.h"
#include "RunFixture.h"
#include "run/RunRecord.h"
#include "settings/Ini.h"

namespace j45x::test {
namespace {

struct RefusalCase {
    const char* name;
    CIni ini;
    const char* message;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class AutoModeRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(AutoModeRefusal, EndsWith246AfterOneMessage) {
    DialogRig rig(Cards(1), GetParam().ini, "/A /L");
    rig.dlg->OnInitDialog();
    EXPECT_EQ(rig.exitStatus, std::optional<int>(246));
    EXPECT_EQ(rig.io.messages, std::vector<std::string>{GetParam().message});
    EXPECT_EQ(ReadFileBytes(rig.dir / "Result.log"), "FAIL");
}

CIni LoopbackWithPorts(uint8_t port, uint8_t gen) {
    CIni ini = Update();
    ini.loopback_test_enable = 1;
    ini.port = port;
    ini.gen = gen;
    return ini;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoModeRefusal,
    ::testing::Values(RefusalCase{"NoAction", CIni{}, "Please select action!!"},
                      // With a firmware task the loopback choices are checked too.
                      RefusalCase{"LoopbackWithoutPort", LoopbackWithPorts(0, 0x10),
                                  "Please select LoopBack Test Port Number!!"},
                      RefusalCase{"LoopbackPortOutOfRange", LoopbackWithPorts(0x04, 0x10),
                                  "Please select LoopBack Test Port Number!!"},
                      RefusalCase{"LoopbackWithoutGeneration", LoopbackWithPorts(0x01, 0),
                                  "Please select LoopBack Test SATA Speed (Gen1/Gen2/Gen3/Auto Scan!!"}),
    [](const auto& info) { return std::string(info.param.name); });

// With require_release on and no release installed, an unattended update
// ends with 246 after one message that says why; no card is written.
TEST(RunDialog, AnUpdateWithoutAnInstalledReleaseIsRefusedInAutoMode) {
    DialogRig rig(Cards(1), Update(), "/A /L");
    rig.services.toolConfig.requireRelease = true;
    const std::vector<uint8_t> before = sim::FindSpiInterface(*rig.station, 2, 0, 0)->Flash()->Content();
    rig.dlg->OnInitDialog();
    ASSERT_TRUE(rig.Until([&] { return rig.exitStatus.has_value(); }));
    EXPECT_EQ(rig.exitStatus, std::optional<int>(246));
    EXPECT_EQ(rig.io.messages,
              std::vector<std::string>{"No verified release is installed (require_release is on): nothing was "
                                       "written to any controller"});
    EXPECT_EQ(ReadFileBytes(rig.dir / "Result.log"), "FAIL");
    EXPECT_EQ(sim::FindSpiInterface(*rig.station, 2, 0, 0)->Flash()->Content(), before);
}

TEST(RunDialog, CloseDuringARunAsksAndStopsTheWorkersKeepingTheExitCode) {
    DialogRig rig(Cards(2), Update(), "");
    rig.hang->Arm();
    rig.dlg->OnInitDialog();
    rig.dlg->OnStart();
    ASSERT_TRUE(rig.dlg->RunActive());
    ASSERT_TRUE(rig.Until([&] { return rig.dlg->Run().WorkerBusy() && rig.hang->HungBus() <= 0xFF; }));

    rig.io.bAnswerOk = false;
    static_cast<QDialog*>(rig.dlg.get())->reject();
    EXPECT_EQ(rig.io.questions.size(), 1u);
    EXPECT_FALSE(rig.dlg->Ended()) << "cancelled: the run goes on";
    EXPECT_TRUE(rig.dlg->Run().Running());

    rig.io.bAnswerOk = true;
    static_cast<QDialog*>(rig.dlg.get())->reject();
    EXPECT_FALSE(rig.dlg->Run().Running()) << "the run was stopped before the end";
    EXPECT_FALSE(rig.dlg->Run().WorkerBusy());
    EXPECT_TRUE(rig.dlg->Ended());
    EXPECT_EQ(rig.dlg->m_iExitCode.load(), 0);
}

// In auto mode a confirmed close ends as the time-out does: the workers
// unwind, the run fails, and the program ends with -1, never with the 0 a
// calling script would take for a pass.
TEST(RunDialog, ConfirmedCloseOfAnAutoRunEndsWithMinusOne) {
    DialogRig rig(Cards(2), Update(), "/A /L");
    rig.hang->Arm();
    rig.dlg->OnInitDialog();  // auto mode: the run starts by itself
    ASSERT_TRUE(rig.dlg->RunActive());
    ASSERT_TRUE(rig.Until([&] { return rig.dlg->Run().WorkerBusy() && rig.hang->HungBus() <= 0xFF; }));
    rig.io.bAnswerOk = true;
    static_cast<QDialog*>(rig.dlg.get())->reject();
    EXPECT_FALSE(rig.dlg->Run().Running());
    EXPECT_EQ(rig.exitStatus, std::optional<int>(255));
    EXPECT_EQ(ReadFileBytes(rig.dir / "Result.log"), "FAIL");
    size_t skipped = 0;
    const std::vector<nlohmann::json> lines = ReadRecordLines(rig.dir / kRunRecordName, skipped);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().value("kind", ""), "run");
    EXPECT_EQ(lines.back().value("exit_code", 0), -1);
}

// End requests of a newer instance (SIGTERM) as the program receives them:
// blocked in this thread, as the program's main blocks them, so that they
// arrive through the instance's descriptor; sent to this thread alone (other
// threads of the test binary do not block them). Threads started meanwhile
// (the run's) inherit the mask.
class EndRequests {
public:
    EndRequests() {
        sigset_t set = Set();
        ::pthread_sigmask(SIG_BLOCK, &set, &m_old);
    }
    ~EndRequests() {
        sigset_t set = Set();
        const timespec none{};
        while (::sigtimedwait(&set, nullptr, &none) > 0) {
        }
        ::pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    void Send() { ::pthread_kill(::pthread_self(), SIGTERM); }
    static bool Pending() {
        sigset_t pending;
        ::sigpending(&pending);
        return sigismember(&pending, SIGTERM) == 1;
    }

private:
    static sigset_t Set() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        return set;
    }
    sigset_t m_old;
};

// A newer instance asks an idle one to end; a dialog in the middle of a run
// takes the request and carries on, so no card is cut off mid-write. Idle
// again, it ends at the next request.
TEST(RunDialog, AnEndRequestDuringARunIsTakenAndTheRunGoesOn) {
    EndRequests requests;
    DialogRig rig(Cards(1), Update(), "");
    platform::SingleInstance instance;
    rig.services.pInstance = &instance;
    rig.services.strInstancePath = rig.dir / "dialog.instance";
    rig.hang->Arm();
    rig.dlg->OnInitDialog();
    ASSERT_TRUE(instance.Held());
    rig.dlg->OnStart();
    ASSERT_TRUE(rig.Until([&] { return rig.dlg->Run().WorkerBusy() && rig.hang->HungBus() <= 0xFF; }));
    requests.Send();
    ASSERT_TRUE(rig.Until([] { return !EndRequests::Pending(); })) << "the dialog took the request";
    QCoreApplication::processEvents();
    EXPECT_FALSE(rig.dlg->Ended());
    EXPECT_TRUE(rig.dlg->Run().Running());
    EXPECT_TRUE(rig.dlg->Run().WorkerBusy()) << "the card is still being written";
    rig.dlg->Run().Stop();
    ASSERT_TRUE(rig.Until([&] { return !rig.dlg->RunActive(); }));
    requests.Send();
    ASSERT_TRUE(rig.Until([&] { return rig.dlg->Ended(); }));
    EXPECT_EQ(rig.dlg->m_iExitCode.load(), 0);
}

TEST(RunDialog, DuringARunTheHandlersThatReachTheHardwareRefuse) {
    DialogRig rig(Cards(1), Update(), "");
    rig.hang->Arm();
    rig.dlg->OnInitDialog();
    rig.dlg->OnStart();
    ASSERT_TRUE(rig.Until([&] { return rig.dlg->Run().WorkerBusy(); }));
    const uint8_t count = rig.util.m_ucControllerCount;
    rig.util.m_ucControllerCount = 0;  // a Refresh would rescan and set it again
    rig.dlg->OnRefresh();
    rig.dlg->OnBnClickedButtonReadReg();
    rig.dlg->OnBnClickedButtonUnLock();
    EXPECT_EQ(rig.util.m_ucControllerCount, 0) << "Refresh refused";
    EXPECT_TRUE(rig.io.messages.empty());
    rig.util.m_ucControllerCount = count;
    rig.dlg->Run().Stop();
}

TEST(RunDialog, RefreshAfterARunClearsTheVerdicts) {
    DialogRig rig(Cards(1), Update(), "");
    rig.dlg->OnInitDialog();
    rig.dlg->OnStart();
    ASSERT_TRUE(rig.Until([&] { return !rig.dlg->RunActive() && rig.Icon(0) == "pass"; }));
    EXPECT_EQ(rig.dlg->Run().Pass(0), 1);
    rig.dlg->OnRefresh();
    rig.Until([&] { return rig.Icon(0).empty(); });
    EXPECT_EQ(rig.Icon(0), "");
    EXPECT_EQ(rig.dlg->Run().Pass(0), 0);
    EXPECT_EQ(qobject_cast<QProgressBar*>(rig.dlg->Control(kStatusRows[0].iProgress))->value(), 0);
}

// A parallel run of two controllers: while they work each row shows its time
// remaining under its bar and the run its own; the labels go at the end, and
// the log names the image written with its checksum.
TEST(RunDialog, RowsShowTimeRemainingDuringARunAndTheLogTheImage) {
    CIni ini = Update();
    ini.loopback_test_enable = 1;
    ini.port = 0x03;
    ini.gen = 0x30;
    ini.test_mode = 1;
    DialogRig rig(Cards(2), ini, "");
    rig.services.toolConfig.parallelRun = true;
    rig.dlg->OnInitDialog();
    std::set<std::string> shown;
    auto watch = [&] {
        for (const char* name : {"rowRemaining0", "rowRemaining1", "runRemaining"})
            if (auto* label = rig.dlg->findChild<QLabel*>(name); label && !label->isHidden())
                shown.insert(std::string(name) + " " + label->text().toStdString());
    };
    {
        // Every text a label takes is seen, however briefly it stays.
        BeforeEachEvent everyChange(watch);
        rig.dlg->OnStart();
        ASSERT_TRUE(rig.Until([&] {
            watch();
            return !rig.dlg->RunActive() && rig.Icon(0) == "pass" && rig.Icon(1) == "pass";
        }));
    }
    const std::regex known(R"((rowRemaining[01]|runRemaining) \d+:\d\d (run )?left)");
    std::set<std::string> knownRows;
    for (const std::string& text : shown)
        if (std::regex_match(text, known)) knownRows.insert(text.substr(0, text.find(' ')));
    EXPECT_EQ(knownRows, (std::set<std::string>{"rowRemaining0", "rowRemaining1", "runRemaining"}));
    EXPECT_TRUE(shown.count("runRemaining --:-- run left")) << "no guess before the first measurement";
    for (const char* name : {"rowRemaining0", "rowRemaining1", "runRemaining"}) {
        auto* label = rig.dlg->findChild<QLabel*>(name);
        ASSERT_NE(label, nullptr);
        EXPECT_TRUE(label->isHidden()) << name << " after the run";
    }
    const std::string log = qobject_cast<QTextEdit*>(rig.dlg->Control(idc::kLog))->toPlainText().toStdString();
    EXPECT_NE(log.find("Image to write: Config_NewRom.rom, 1024 bytes, SHA-256 "), std::string::npos) << log;
}

}  // namespace
}  // namespace j45x::test
