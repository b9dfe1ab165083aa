// The production run on a simulated station: run control, workers, verdicts,
// the result log and the auto-mode end, on a scaled clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "RunFixture.h"
#include "sim/LoopbackModel.h"
#include "sim/Station.h"

namespace j45x::test {
namespace {

// The exact order of events on a row. The update takes the bar up to 50 and the loopback step sets
// 50 again itself, as runs without an update show, so that position appears twice.
const std::vector<std::string> kUpdateAndBothPortsPass = {"pos 0",  "pos 10", "pos 12", "pos 25",
                                                          "pos 33", "pos 50", "pos 50", "pos 75",
                                                          "blue",   "pos 100", "pass icon"};

// The values are given by position: a change in the order of the option fields would alter their
// meaning without an error. Tests that expect an end code or a result log start their run with
// this.
constexpr RunOptions kAutoWithLog{true, true, true};

// A stuck bit at 0x300, inside the image behind its configuration table.
const char* kStuckFlash = R"({ "part": 2, "faults": { "stuck_bits": [ { "address": "0x300", "bit": 0, "value": 0 } ] } })";

TEST(RunParams, FromTheSettingsRecord) {
    struct Case {
        // Switches as the settings record holds them; port and generation are the same for all
        // rows and are set in the loop.
        uint8_t update, check, loopback, autoscan;
        uint8_t mode;
    } cases[] = {
        {0, 0, 0, 0, 0},
        {1, 0, 0, 0, MODE_UPDATE},
        {1, 1, 0, 0, MODE_CHECK},  // the check replaces the update
        {1, 0, 1, 0, MODE_UPDATE | MODE_LOOPBACK},
        {0, 1, 1, 1, MODE_CHECK | MODE_LOOPBACK},
    };
    for (const Case& c : cases) {
        CIni ini;
        ini.fw_update_enable = c.update;
        ini.fw_check_enable = c.check;
        ini.loopback_test_enable = c.loopback;
        // Set even where the loopback test is off, to show that the masks then come out as 0. With
        // it on they pass through: port 2, generation 0x20. Auto scan does not clear the
        // generation mask at this stage, as the last row shows.
        ini.port = 2, ini.gen = 0x20, ini.test_mode = 1, ini.autoscan_enable = c.autoscan;
        RunParams p = MakeRunParams(ini);
        EXPECT_EQ(p.ucMode, c.mode);
        EXPECT_EQ(p.ucPortMask, c.loopback ? 2 : 0);
        EXPECT_EQ(p.ucGenMask, c.loopback ? 0x20 : 0);
        EXPECT_EQ(p.bAutoScan, c.loopback ? c.autoscan : 0);
    }
}

TEST(RunParams, LoopbackChoicesThatTestNothingAreRefused) {
    // Ports are valid as 1, 2 or 3, and a stray bit spoils the whole mask: 0x05 is refused
    // although it includes port bit 0. Generations use bits 0x10 to 0x40, so 0x80 and 0x11 fail.
    // An empty generation mask is accepted only when auto scan is exactly 1; the value 2 does not
    // count as on.
    struct Case {
        uint8_t port, gen, autoscan;
        LoopbackChoice want;
    } cases[] = {
        {0x01, 0x10, 0, LoopbackChoice::Ok},           {0x03, 0x70, 0, LoopbackChoice::Ok},
        {0x02, 0x00, 1, LoopbackChoice::Ok},           {0x00, 0x10, 0, LoopbackChoice::NoPort},
        {0x04, 0x10, 0, LoopbackChoice::NoPort},       {0x05, 0x10, 0, LoopbackChoice::NoPort},
        {0x01, 0x00, 0, LoopbackChoice::NoGeneration}, {0x01, 0x80, 0, LoopbackChoice::NoGeneration},
        {0x01, 0x11, 0, LoopbackChoice::NoGeneration}, {0x01, 0x00, 2, LoopbackChoice::NoGeneration},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CheckLoopbackChoice(c.port, c.gen, c.autoscan), c.want)
            << int(c.port) << " " << int(c.gen) << " " << int(c.autoscan);
}

// The stop reaches a worker in a long pause and one waiting for the lock.
TEST(WorkerStop, EndsALongPauseAndALockWait) {
    // Runs at real speed, so the pause below would last a full minute if the stop did not reach
    // it.
    ScaledClock clock(1.0);
    // Each thread has its own signal, so the pause and the lock wait are ended separately.
    StopSignal pausing, waiting;
    StoppableClock pauses(clock, pausing);
    WorkerLock lock;
    StopSignal holder;
    // Taken by the main thread under a signal that is not raised, which leaves the second thread
    // nothing to do but wait.
    lock.Acquire(holder);
    std::atomic<int> stopped{0};
    std::thread a([&] {
        try {
            pauses.Pause(60 * 1000);
        } catch (const WorkerStopped&) {
            ++stopped;
        }
    });
    std::thread b([&] {
        try {
            lock.Acquire(waiting);
        } catch (const WorkerStopped&) {
            ++stopped;
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    // Gives both threads time to reach their waits. A thread that is late still stops, because a
    // raised signal stays raised.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pausing.Stop();
    waiting.Stop();
    // The signal is raised first and the waiters woken second, so that a waiter that wakes finds
    // its own signal already set.
    lock.WakeWaiters();
    a.join();
    b.join();
    EXPECT_EQ(stopped, 2);
    // Far below the 60 s of the pause, yet wide enough for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_TRUE(lock.Held()) << "the holder keeps it";
    lock.Release();
    // The stop lasts: even a pause of 10 microseconds begun afterwards throws, so a stopped worker
    // cannot carry on at its next step.
    EXPECT_THROW(pauses.PauseUs(10), WorkerStopped);
}

TEST(Run, UpdateAndLoopbackOfTwoControllersPass) {
    RunRig rig(Cards(2));
    // Asserted first, because the loops below index two rows.
    ASSERT_EQ(rig.util.m_ucControllerCount, 2);
    rig.ini.loopback_test_enable = 1;
    SetText(rig.ini.ssid, "4512");  // a configured option: the subsystem IDs
    SetText(rig.ini.svid, "1F45");
    rig.ini.subsys_enable = 1;
    ScopedLogCapture log;
    rig.RunToEnd(kAutoWithLog);

    // Both rows must show the whole sequence, although the workers take turns under one lock.
    for (int n = 0; n < 2; ++n) {
        EXPECT_EQ(rig.view.On(n), kUpdateAndBothPortsPass) << n;
        EXPECT_TRUE(rig.Holds(n, rig.ConfigRom())) << n;
        EXPECT_EQ(rig.run.FwOk(n), 1);
        EXPECT_EQ(rig.run.Pass(n), 1);
    }
    EXPECT_NE(ReadFileBytes(rig.ConfigRom()), BaseImage()) << "the option went into the image";
    EXPECT_EQ(rig.ResultLog(), "PASS");
    EXPECT_EQ(rig.view.Last(kMainBar), "pos 100");
    EXPECT_EQ(rig.view.Count("red"), 0u);
    EXPECT_EQ(rig.view.Count("end 0"), 1u);
    EXPECT_EQ(rig.view.On(RecordingView::kNone).back(), "end 0") << "the end comes after the controls are back";
    EXPECT_EQ(rig.view.Count("show"), 2u);
    // Written once for the run, while the update trace appears once for each controller.
    EXPECT_EQ(log.CountTraces("Thread Finish!!!"), 1u);
    EXPECT_EQ(log.CountTraces("Update Finished!!!"), 2u);
    EXPECT_TRUE(rig.run.bDone());
    EXPECT_TRUE(rig.run.RunPassed());
    EXPECT_FALSE(rig.station->DriverLoaded()) << "auto mode unloads the driver before the end";
}

// The workers pause after register accesses as the run thread's operations
// object does: a lower pause the card copes with (the simulated loopback run
// takes 50 ms, which three status readings 20 ms apart still see) changes
// none of the run's results. Judged by the pauses the workers asked for,
// which a busy machine does not change, not by how long the run lasted.
TEST(Run, TheWorkersTakeTheConfiguredRegisterPause) {
    std::vector<std::vector<std::string>> shown;
    const uint32_t pauses[2] = {kDefaultRegisterPauseMs, 10};
    size_t taken[2][2] = {};  // [run][pause]: pauses of each length in each run
    for (int i = 0; i < 2; ++i) {
        RunRig rig(Cards(1));
        rig.ini.loopback_test_enable = 1;
        rig.ops.SetRegisterPauseMs(pauses[i]);
        rig.RunToEnd(kAutoWithLog);
        for (int p = 0; p < 2; ++p) taken[i][p] = rig.pauses.Of(pauses[p]);
        shown.push_back(rig.view.On(0));
        EXPECT_EQ(rig.ResultLog(), "PASS") << pauses[i];
    }
    EXPECT_EQ(shown[1], shown[0]);
    // The loopback test alone makes about a hundred register accesses: their
    // pauses move from 100 ms to 10 ms (other steps pause 100 ms too; how many
    // status readings a wait takes follows the machine's speed).
    EXPECT_EQ(taken[0][1], 0u);
    EXPECT_GT(taken[1][1], 50u);
    EXPECT_LT(taken[1][0] * 2, taken[0][0]) << taken[0][0] << " pauses of 100 ms at 100, " << taken[1][0] << " at 10";
}

class StuckBit : public ::testing::TestWithParam<int> {};

// A stuck flash bit on the first or the last controller fails that row, and
// the run, while the other controllers are still updated.
TEST_P(StuckBit, FailsItsControllerOnly) {
    const int bad = GetParam();
    std::vector<CardSetup> cards(3);
    // Only this card gets the fault; the others keep the default setup.
    cards[size_t(bad)].flash = kStuckFlash;
    RunRig rig(cards);
    ScopedLogCapture log;
    rig.RunToEnd(kAutoWithLog);
    for (int n = 0; n < 3; ++n) {
        const bool ok = n != bad;
        EXPECT_EQ(rig.view.Last(n), ok ? "pass icon" : "fail icon") << n;
        // The firmware verdict is held per controller, so the bad row must not change its
        // neighbours.
        EXPECT_EQ(rig.run.FwOk(n), ok ? 1 : 0) << n;
        if (ok) {
            EXPECT_TRUE(rig.Holds(n, rig.ConfigRom())) << n;
        }
    }
    EXPECT_EQ(rig.ResultLog(), "FAIL");
    EXPECT_EQ(rig.view.Count("end -1"), 1u);
    EXPECT_EQ(rig.view.Last(kMainBar), "pos 100");
    // The main bar turns red before it reaches 100: one bad controller is enough to fail the run.
    EXPECT_EQ(rig.view.On(kMainBar).front(), "red");
    EXPECT_EQ(log.CountTraces("Firmware Update Failed!!!"), 1u);
}

// With three cards these are the two ends. A failure on the first shows that later workers still
// run, one on the last that earlier passes do not hide it.
INSTANTIATE_TEST_SUITE_P(FirstAndLast, StuckBit, ::testing::Values(0, 2),
                         [](const auto& info) { return "Controller" + std::to_string(info.param); });

TEST(Run, LoopbackFailingOnPortZeroGenTwoLeavesPortOneUntested) {
    CardSetup card;
    // Generation 1 still passes on this port, so the test gets as far as generation 2 before it
    // stops.
    card.port0 = R"({ "gen2": "fail" })";
    RunRig rig(std::vector<CardSetup>{card});
    rig.ini.fw_update_enable = 0;
    rig.ini.loopback_test_enable = 1;
    ScopedLogCapture log;
    rig.RunToEnd(kAutoWithLog);
    // There is no position 75: the failure goes from 50 straight to red and 100.
    EXPECT_EQ(rig.view.On(0), (std::vector<std::string>{"pos 0", "pos 50", "red", "pos 100", "fail icon"}));
    // The trace counts ports from 1, so its Port 1 is the port numbered 0 in the engine's runs.
    EXPECT_EQ(log.CountTraces("LoopBackTest[0] InternalMode, Port 1, Gen 2 Failed , dwErrorCode"), 1u);
    EXPECT_EQ(log.CountTraces("Gen 1 Failed"), 0u);
    EXPECT_EQ(log.CountTraces("Loop Back Test Failed!!!"), 1u);
    // The simulated engine keeps a list of its runs, which shows what the card was really asked to
    // do and not just what was reported.
    auto* engine = rig.station->FindFunction(2, 0, 0)->FindDevice<sim::LoopbackEngine>();
    for (const auto& r : engine->Runs()) EXPECT_EQ(r.port, 0) << "port 1 was tested";
    EXPECT_EQ(rig.view.Count("end -1"), 1u);
    EXPECT_EQ(rig.ResultLog(), "FAIL");
}

TEST(Run, LoopbackOfPortOneAloneMovesTheBarThroughSeventyFive) {
    RunRig rig(Cards(1));
    rig.ini.fw_update_enable = 0;
    rig.ini.loopback_test_enable = 1;
    // The port mask has one bit for each port, so 0x02 selects port 1 alone.
    rig.ini.port = 0x02;
    rig.RunToEnd();
    EXPECT_EQ(rig.view.On(0), (std::vector<std::string>{"pos 0", "pos 50", "pos 75", "blue", "pos 100", "pass icon"}));
}

TEST(Run, AFailedUpdateFailsTheRowEvenWhenTheLoopbackPasses) {
    std::vector<CardSetup> cards = Cards(1);
    cards[0].flash = kStuckFlash;
    RunRig rig(cards);
    rig.ini.loopback_test_enable = 1;
    ScopedLogCapture log;
    rig.RunToEnd(kAutoWithLog);
    // The row's verdict joins both steps: a passing loopback test does not make up for the failed
    // update, and a failed update does not skip the loopback test.
    EXPECT_EQ(rig.view.Last(0), "fail icon");
    EXPECT_EQ(rig.run.FwOk(0), 0);
    EXPECT_EQ(rig.run.Pass(0), 0);
    EXPECT_EQ(log.CountTraces("Loop Back Test Finished!!!"), 2u) << "both ports were still tested";
    EXPECT_EQ(rig.ResultLog(), "FAIL");
}

TEST(Run, CheckOfADifferingFlashFailsTheRowWithoutARunSummary) {
    RunRig rig(Cards(2));
    rig.ini.fw_update_enable = 0;
    rig.ini.fw_check_enable = 1;
    // Controller 1 holds the image, controller 0 an erased flash.
    const std::string image = BaseImage();
    // Covers only the start of the flash. The check must compare the image's length and take no
    // notice of the erased remainder.
    std::copy(image.begin(), image.end(), rig.Flash(1).Content().begin());
    const auto before = rig.Cells(0);
    ScopedLogCapture log;
    rig.RunToEnd();
    EXPECT_EQ(rig.view.Last(0), "fail icon");
    EXPECT_EQ(rig.view.Last(1), "pass icon");
    EXPECT_EQ(rig.run.FwOk(0), 0);
    EXPECT_EQ(rig.run.FwOk(1), 1);
    EXPECT_EQ(rig.Cells(0), before) << "a check writes nothing";
    // The failed row is reported on screen, but the summary traces of failed update and loopback
    // runs stay out of a check.
    EXPECT_EQ(log.CountTraces("Firmware Update Failed!!!"), 0u);
    EXPECT_EQ(log.CountTraces("Loop Back Test Failed!!!"), 0u);
    EXPECT_EQ(rig.view.On(kMainBar), (std::vector<std::string>{"red", "pos 100", "pos 100"}))
        << "a failed check ends with the main bar red";
    EXPECT_EQ(rig.view.Count("end 0") + rig.view.Count("end -1"), 0u) << "not an auto-mode run";
}

TEST(Run, AutoScanGivesTheWorkersGenerationMaskZero) {
    RunRig rig(Cards(1));
    rig.ini.fw_update_enable = 0;
    rig.ini.loopback_test_enable = 1;
    rig.ini.port = 0x01;
    // Asks for generation 1 only, a choice that auto scan has to override.
    rig.ini.gen = 0x10;
    rig.ini.autoscan_enable = 1;
    rig.RunToEnd();
    auto* engine = rig.station->FindFunction(2, 0, 0)->FindDevice<sim::LoopbackEngine>();
    std::vector<int> gens;
    for (const auto& r : engine->Runs()) gens.push_back(r.genCode);
    // One run for each generation on the single selected port, from the lowest code up.
    EXPECT_EQ(gens, (std::vector<int>{0x10, 0x20, 0x40})) << "every generation the card supports, not Gen1 alone";
    EXPECT_EQ(rig.view.Last(0), "pass icon");
}

// The first controller worked on hangs inside its update; the other two wait
// for the worker lock. At the 200 s time-out all three are stopped, unwind
// with failing verdicts, and the next run takes the lock and completes.
TEST(Run, TimeOutStopsEveryUnfinishedWorkerAndTheNextRunCompletes) {
    RunRig rig(Cards(3));
    // Makes the library hang inside an update, as a dead card would, until it is disarmed.
    rig.lib.Arm();
    ScopedLogCapture log;
    const uint64_t t0 = rig.clock.NowMs();
    rig.RunToEnd(kAutoWithLog);
    // The rig's clock is scaled, so the 200 s, or 200000 ms, pass in simulated time.
    EXPECT_GE(rig.clock.NowMs() - t0, RUN_TIMEOUT_SECONDS * 1000);
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(rig.view.Last(n), "fail icon") << n;
        EXPECT_EQ(rig.run.Pass(n), 0) << n;
    }
    EXPECT_EQ(log.CountTraces("Thread Time Out, Fail!!!"), 1u);
    // All three count: the one that hung and the two that had only waited for the lock.
    EXPECT_EQ(log.CountEvents("stopped before its work was done"), 3u);
    EXPECT_EQ(rig.view.On(kMainBar), (std::vector<std::string>{"red", "pos 100"}));
    EXPECT_EQ(rig.view.Count("stop timer"), 1u);
    EXPECT_EQ(rig.view.Count("end -1"), 1u);
    EXPECT_EQ(rig.ResultLog(), "FAIL");
    // A lock left held here would block each worker of the next run, which is what the second half
    // tries out.
    EXPECT_FALSE(rig.run.WorkerBusy()) << "no stopped worker keeps the lock";

    rig.lib.Disarm();
    // Drops the first run's events, so the checks below can see only the second run.
    rig.view.Clear();
    // The end of an auto-mode run unloads the driver, so it must be loaded again before another
    // run on the same rig.
    rig.lib.LoadZelIODriver();
    rig.RunToEnd();
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(rig.view.Last(n), "pass icon") << n;
        EXPECT_TRUE(rig.Holds(n, rig.ConfigRom())) << n;
    }
}

// Closing the program during a run: Stop returns once everything unwound.
TEST(Run, StopDuringAWriteUnwindsEveryWorkerWithoutEndingTheProgram) {
    RunRig rig(Cards(2));
    rig.lib.Arm();
    // Started without waiting for the end, since the test has to act while the run is under way.
    ASSERT_TRUE(rig.run.Start(MakeRunParams(rig.ini), kAutoWithLog));
    // Both workers started, one of them writing.
    while (!rig.run.WorkerBusy() || rig.view.Count("show") < 2 || rig.lib.HungBus() > 0xFF)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Returns after the workers have unwound, which is why the checks below need no waiting.
    rig.run.Stop();
    EXPECT_FALSE(rig.run.Running());
    EXPECT_FALSE(rig.run.WorkerBusy());
    EXPECT_EQ(rig.view.Count("fail icon"), 2u);
    // Holds even with the auto-mode options, which otherwise end the program when a run is over.
    EXPECT_EQ(rig.view.CountPrefix("end "), 0u) << "the closing dialog ends the program itself";
    EXPECT_EQ(rig.ResultLog(), "FAIL");
}

// Without a usable image nothing is written: every flash stays byte for byte.
struct NoImageCase {
    const char* name;
    // The text empty is a marker for a file of zero bytes, needed because an empty string already
    // stands for no file at all.
    std::string base;  // written as base.rom; empty: no file
    // Non-zero turns the run into a check, where the base file itself is compared and no image is
    // generated.
    uint8_t bCheck;
};
// Found by the test library through the argument's type; it prints the short name in place of the
// raw bytes of the record.
void PrintTo(const NoImageCase& c, std::ostream* os) { *os << c.name; }

class NoImage : public ::testing::TestWithParam<NoImageCase> {};

TEST_P(NoImage, LeavesEveryFlashAsItWas) {
    RunRig rig(Cards(2), GetParam().base);
    if (GetParam().bCheck) {
        rig.ini.fw_update_enable = 0;
        rig.ini.fw_check_enable = 1;
    }
    // The rig has written the marker text as the file's content by now; this replaces it with
    // nothing.
    if (GetParam().base == "empty") {
        ASSERT_TRUE(platform::WriteFileAtomically(rig.dir / "base.rom", ""));
    }
    // Switched on to show that the loopback test does not start either once the image is unusable.
    rig.ini.loopback_test_enable = 1;
    const auto before0 = rig.Cells(0), before1 = rig.Cells(1);
    // Stands for the log of an earlier good run, which must not be taken for this one's result.
    ASSERT_TRUE(platform::WriteFileAtomically(rig.dir / "Result.log", "PASS"));
    rig.RunToEnd(kAutoWithLog);
    EXPECT_EQ(rig.Cells(0), before0);
    EXPECT_EQ(rig.Cells(1), before1);
    EXPECT_EQ(rig.view.CountPrefix("message "), 1u) << "one message says why";
    EXPECT_EQ(rig.view.Count("show"), 0u) << "no worker started";
    // Not even position 0 is shown, because the image is judged before the first worker exists.
    EXPECT_EQ(rig.view.On(0), std::vector<std::string>{});
    EXPECT_EQ(rig.view.On(kMainBar).front(), "red");
    EXPECT_EQ(rig.view.Count("end -10"), 1u);
    EXPECT_EQ(rig.ResultLog(), "FAIL") << "not the previous run's PASS";
    // An update run's failed generation leaves the output empty; a check builds none.
    if (GetParam().bCheck) EXPECT_FALSE(std::filesystem::exists(rig.ConfigRom()));
    else EXPECT_EQ(j45x::test::ReadFileBytes(rig.ConfigRom()), "");
    EXPECT_FALSE(rig.run.RunPassed());
}

// The table takes 256 bytes, so the 255 byte image falls short by a single byte; the next test
// takes the size that just fits.
INSTANTIATE_TEST_SUITE_P(Cases, NoImage,
                         ::testing::Values(NoImageCase{"MissingBase", "", 0},
                                           NoImageCase{"BaseShorterThanItsTable", std::string(100, '\xAA'), 0},
                                           NoImageCase{"EmptyBase", "empty", 0},
                                           NoImageCase{"MissingCheckImage", "", 1},
                                           NoImageCase{"CheckImageShorterThanATable", std::string(255, '\x11'), 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The smallest image there is: its configuration table alone.
TEST(Run, AnImageOfExactlyItsTableIsWritten) {
    // 256 bytes is the lower limit, one more than the largest size refused above.
    RunRig rig(Cards(1), BaseImage(256));
    rig.RunToEnd(kAutoWithLog);
    ASSERT_EQ(ReadFileBytes(rig.ConfigRom()).size(), 256u);
    EXPECT_EQ(rig.run.Pass(0), 1);
    EXPECT_TRUE(rig.Holds(0, rig.ConfigRom()));
    EXPECT_EQ(rig.ResultLog(), "PASS");
}

TEST(Run, ACardLeftOutOfTheTableFailsTheRun) {
    CardSetup noFlash;
    // A controller without a flash part cannot be updated and so gets no row.
    noFlash.flash = R"({ "part": "none" })";
    // Set up before the rig, unlike elsewhere, because the card is left out and logged while the
    // rig is being built.
    ScopedLogCapture log;
    RunRig rig(std::vector<CardSetup>{CardSetup{}, noFlash});
    ASSERT_EQ(rig.util.m_ucControllerCount, 1);
    EXPECT_EQ(rig.util.m_ucLeftOutCount, 1);
    EXPECT_EQ(log.CountEvents("left out of the table"), 1u);
    rig.RunToEnd(kAutoWithLog);
    // The one listed controller passes, yet the run fails: a card that was found but not worked on
    // must not go out under a PASS.
    EXPECT_EQ(rig.view.Last(0), "pass icon");
    EXPECT_EQ(rig.view.CountPrefix("log 1 J45x controller(s) found on the bus are not in the table"), 1u);
    EXPECT_EQ(rig.view.Count("end -1"), 1u);
    EXPECT_EQ(rig.ResultLog(), "FAIL");
    EXPECT_EQ(rig.view.On(kMainBar).front(), "red");
}

TEST(Run, NoControllerHidesTheWindowAndSaysSo) {
    RunRig rig(Cards(1));
    // The card is still on the simulated bus; only the count the run goes by is cleared.
    rig.util.m_ucControllerCount = 0;
    rig.RunToEnd();
    // The order is part of the check: the timer stops and the window hides before the message, and
    // the window returns once the message is done.
    EXPECT_EQ(rig.view.On(RecordingView::kNone),
              (std::vector<std::string>{"stop timer", "hide", "message J45X SATA/PATA Controller is not ready",
                                        "restore"}));
    EXPECT_EQ(rig.view.On(kMainBar), (std::vector<std::string>{"red", "pos 100"}));
}

TEST(Run, AMissingImageFileAtTheFirmwareStepFailsThatControllerWithoutAMessage) {
    RunRig rig(Cards(2));
    rig.ini.fw_update_enable = 0;
    rig.ini.fw_check_enable = 1;
    // Gives each worker a second step, which shows whether a failed firmware step ends the worker
    // early.
    rig.ini.loopback_test_enable = 1;
    // The first worker finds the file gone (as if removed after it was read).
    std::filesystem::path image = rig.dir / "base.rom";
    std::filesystem::permissions(image, std::filesystem::perms::owner_write, std::filesystem::perm_options::remove);
    rig.RunToEnd();
    EXPECT_EQ(rig.view.CountPrefix("message "), 0u) << "a worker never shows a box";
    // Each worker says why, then its verdict; the run's line comes last.
    EXPECT_EQ(rig.view.Count("log " + image.string() + " File/Path is not exist"), 2u);
    EXPECT_EQ(rig.view.CountPrefix("log J45X "), 2u);
    EXPECT_EQ(rig.view.CountPrefix("log Run: 0 of 2 passed"), 1u);
    // Two reasons, two verdicts and one line for the run make five, so nothing else was logged.
    EXPECT_EQ(rig.view.CountPrefix("log "), 5u);
    for (int n = 0; n < 2; ++n) {
        EXPECT_EQ(rig.run.FwOk(n), 0);
        EXPECT_EQ(rig.view.Last(n), "fail icon");
        EXPECT_NE(std::find(rig.view.On(n).begin(), rig.view.On(n).end(), "pos 75"), rig.view.On(n).end())
            << "the loopback test still runs";
    }
}

}  // namespace
}  // namespace j45x::test
