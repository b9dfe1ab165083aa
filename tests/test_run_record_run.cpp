// The run record a production run writes, the parallel run against the
// serial one, and approved base images, on a simulated station.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "RunFixture.h"
#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "image/ImageChecksum.h"
#include "run/RecordReport.h"
#include "run/RunRecord.h"

namespace j45x::test {
namespace {

// A stuck bit at 0x300, inside the image behind its configuration table
// (the image holds 0x03 there). Stuck at 0 the erased chip is not blank;
// stuck at 1 bit 2 cannot be programmed and the verify finds it.
const char* kStuck = R"({ "part": 2, "faults": { "stuck_bits": [ { "address": "0x300", "bit": 0, "value": 0 } ] } })";
const char* kStuckHigh = R"({ "part": 2, "faults": { "stuck_bits": [ { "address": "0x300", "bit": 2, "value": 1 } ] } })";

std::vector<nlohmann::json> Lines(RunRig& rig) {
    size_t skipped = 0;
    auto lines = ReadRecordLines(rig.dir / kRunRecordName, skipped);
    EXPECT_EQ(skipped, 0u);
    return lines;
}

// The controller lines by controller number, and the run lines.
std::map<int, nlohmann::json> ControllerLines(const std::vector<nlohmann::json>& lines) {
    std::map<int, nlohmann::json> out;
    for (const auto& l : lines)
        if (l["kind"] == "controller") out[l["controller"].get<int>()] = l;
    return out;
}

std::vector<nlohmann::json> RunLines(const std::vector<nlohmann::json>& lines) {
    std::vector<nlohmann::json> out;
    for (const auto& l : lines)
        if (l["kind"] == "run") out.push_back(l);
    return out;
}

const nlohmann::json* Step(const nlohmann::json& line, const std::string& name) {
    for (const auto& s : line["steps"])
        if (s["step"] == name) return &s;
    return nullptr;
}

// What must be equal between two runs of the same station: everything but
// the times and the random ids of the run and the line.
nlohmann::json WithoutTimes(nlohmann::json line) {
    line.erase("started");
    line.erase("ended");
    line.erase("run_id");
    line.erase("record_id");
    if (line.contains("steps"))
        for (auto& s : line["steps"]) s.erase("duration_ms");
    return line;
}

void UpdateAndLoopback(RunRig& rig) {
    rig.ini.fw_update_enable = 1;
    rig.ini.loopback_test_enable = 1;
    rig.ini.sataspeed_enable = 1;
    rig.ini.sataspeed = 1;
}

struct StuckCase {
    const char* name;
    const char* flash;
    const char* failingStep;
    int32_t code;
};

void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }

class RunRecordOfAStuckBit : public ::testing::TestWithParam<StuckCase> {};

TEST_P(RunRecordOfAStuckBit, ThreeControllersOneStuckBitWriteFourLinesAsTheyWent) {
    const StuckCase& k = GetParam();
    RunRig rig({CardSetup{}, CardSetup{k.flash}, CardSetup{}});
    UpdateAndLoopback(rig);
    rig.RunToEnd();
    const auto lines = Lines(rig);
    ASSERT_EQ(lines.size(), 4u);
    const auto cards = ControllerLines(lines);
    const auto runs = RunLines(lines);
    ASSERT_EQ(cards.size(), 3u);
    ASSERT_EQ(runs.size(), 1u);

    const std::string sha = Sha256Hex(ReadFileBytes(rig.ConfigRom()));
    const uint32_t size = uint32_t(ReadFileBytes(rig.ConfigRom()).size());
    for (int n : {0, 2}) {
        const auto& c = cards.at(n);
        EXPECT_EQ(c["verdict"], "PASS");
        EXPECT_EQ(c["code"], 0);
        EXPECT_EQ(c["image_sha256"], sha) << "the bytes written are the configured image";
        EXPECT_EQ(c["image_size"], size);
        EXPECT_EQ(c["image"], "Config_NewRom.rom");
        EXPECT_EQ(c["attempts"], 1);
        for (const char* step : {"erase", "write", "verify", "loopback port 0 gen 2", "loopback port 1 gen 2"}) {
            const auto* s = Step(c, step);
            ASSERT_NE(s, nullptr) << step;
            EXPECT_EQ((*s)["result"], 0) << step;
        }
        EXPECT_GT((*Step(c, "erase"))["duration_ms"].get<uint64_t>(), 0u);
        EXPECT_EQ(c["bus"], 2 + n);
        EXPECT_EQ(c["vendor_id"], 0x1F45);
        EXPECT_EQ(c["device_id"], 0x4512);
        EXPECT_EQ(c["flash_id"], "C2 20 11");
        EXPECT_EQ(c["mode"], "update+loopback");
        EXPECT_EQ(c["image_approval"], "no list");
        EXPECT_EQ(c["options"]["sata_speed_port0"], 2);
    }
    const auto& bad = cards.at(1);
    EXPECT_EQ(bad["verdict"], "FAIL");
    EXPECT_EQ(bad["code"], k.code);
    EXPECT_EQ(bad["attempts"], 3) << "three attempts, each from the erase";
    ASSERT_NE(Step(bad, k.failingStep), nullptr);
    EXPECT_EQ((*Step(bad, k.failingStep))["result"], k.code);
    EXPECT_EQ((*Step(bad, "identify"))["result"], 0);
    EXPECT_EQ(bad["image_sha256"], sha);

    EXPECT_EQ(runs[0]["controllers"], 3);
    EXPECT_EQ(runs[0]["verdict"], "FAIL");
    EXPECT_EQ(runs[0]["mode"], "update+loopback");
    EXPECT_EQ(runs[0]["exit_code"], ERR_IO);

    const StationSummary summary = SummariseRecord(lines);
    EXPECT_EQ(summary.runs, 1u);
    EXPECT_EQ(summary.cards, 3u);
    EXPECT_EQ(summary.passed, 2u);
}

INSTANTIATE_TEST_SUITE_P(Faults, RunRecordOfAStuckBit,
                         ::testing::Values(StuckCase{"StuckAtZeroFailsTheErase", kStuck, "erase", ERR_IO},
                                           StuckCase{"StuckAtOneFailsTheVerify", kStuckHigh, "verify", ERR_COMPARE}),
                         [](const auto& info) { return std::string(info.param.name); });

// Cards stopped by a confirmed close, one in the middle of its update and
// one waiting for the worker lock: no step of theirs failed, yet their lines
// carry a failure code and its text, never a failure with code 0.
TEST(RunRecordOfARun, CardsStoppedBeforeAnyStepFailedRecordAFailureCode) {
    RunRig rig(Cards(2));
    rig.lib.Arm();
    ASSERT_TRUE(rig.run.Start(MakeRunParams(rig.ini), RunOptions{}));
    while (!rig.run.WorkerBusy() || rig.view.Count("show") < 2 || rig.lib.HungBus() > 0xFF)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rig.run.Stop();
    const auto cards = ControllerLines(Lines(rig));
    ASSERT_EQ(cards.size(), 2u);
    for (const auto& [n, line] : cards) {
        EXPECT_EQ(line["verdict"], "FAIL") << n;
        EXPECT_EQ(line["code"], ERR_IO) << n;
        EXPECT_FALSE(line["code_text"].get<std::string>().empty()) << n;
    }
}

TEST(RunRecordOfARun, TheRunLogsTheImageItWritesAndShowsTimeRemaining) {
    RunRig rig(Cards(2));
    UpdateAndLoopback(rig);
    rig.RunToEnd();
    const std::string sha = Sha256Hex(ReadFileBytes(rig.ConfigRom()));
    EXPECT_EQ(rig.view.Count("log Image to write: Config_NewRom.rom, 1024 bytes, SHA-256 " + sha.substr(0, 16)), 1u);
    // Whichever card takes the worker lock first starts with nothing measured
    // (no guess); the other starts with the rates the first one measured.
    int unknownFirst = 0;
    for (int bar : {0, 1, kMainBar}) {
        const auto shown = rig.view.Remaining(bar);
        ASSERT_GE(shown.size(), 2u) << bar;
        if (bar != kMainBar) unknownFirst += shown.front() == "--:--";
        else EXPECT_EQ(shown.front(), "--:--");
        EXPECT_NE(std::find_if(shown.begin(), shown.end(), [](const std::string& t) { return t != "--:--" && !t.empty(); }),
                  shown.end())
            << bar;
    }
    EXPECT_EQ(unknownFirst, 1);
    EXPECT_EQ(rig.view.Remaining(0).back(), "") << "cleared at the verdict";
    EXPECT_EQ(rig.view.Remaining(kMainBar).back(), "0:00");
}

// One station run twice, serially and in parallel: same flash contents,
// verdicts, Result.log, record lines (but for their times) and traces.
struct RunOutcome {
    std::vector<std::vector<uint8_t>> cells;
    std::vector<int> pass;
    std::string resultLog;
    std::map<int, nlohmann::json> cards;
    nlohmann::json run;
    std::vector<std::string> traces;
};

RunOutcome RunStation(bool parallel) {
    RunOutcome out;
    RunRig rig({CardSetup{}, CardSetup{kStuck}, CardSetup{}, CardSetup{}}, BaseImage(4096));
    UpdateAndLoopback(rig);
    rig.config.parallelRun = parallel;
    {
        ScopedLogCapture capture;
        RunOptions options;
        options.bSaveResultLog = true;
        rig.RunToEnd(options);
        out.traces = capture.Traces();
    }
    for (int n = 0; n < 4; ++n) {
        out.cells.push_back(rig.Cells(n));
        out.pass.push_back(rig.run.Pass(n));
    }
    out.resultLog = rig.ResultLog();
    const auto lines = Lines(rig);
    for (auto& [n, line] : ControllerLines(lines)) out.cards[n] = WithoutTimes(line);
    const auto runs = RunLines(lines);
    if (!runs.empty()) out.run = WithoutTimes(runs[0]);
    // The controllers' lines interleave side by side; each one's own are the same.
    std::sort(out.traces.begin(), out.traces.end());
    return out;
}

TEST(ParallelRun, GivesWhatTheSerialRunGivesAndFailsOnlyTheFaultyCard) {
    const RunOutcome serial = RunStation(false);
    const RunOutcome parallel = RunStation(true);
    EXPECT_EQ(parallel.pass, (std::vector<int>{1, 0, 1, 1})) << "only the card with the stuck bit fails";
    EXPECT_EQ(parallel.pass, serial.pass);
    for (int n = 0; n < 4; ++n) EXPECT_TRUE(parallel.cells[size_t(n)] == serial.cells[size_t(n)]) << "flash " << n;
    EXPECT_EQ(parallel.resultLog, "FAIL");
    EXPECT_EQ(parallel.resultLog, serial.resultLog);
    ASSERT_EQ(parallel.cards.size(), 4u);
    for (int n = 0; n < 4; ++n) EXPECT_EQ(parallel.cards.at(n), serial.cards.at(n)) << "record of controller " << n;
    EXPECT_EQ(parallel.run, serial.run);
    EXPECT_EQ(parallel.traces, serial.traces);
}

TEST(ParallelRun, AllGoodCardsPassSideBySide) {
    RunRig rig(Cards(4));
    UpdateAndLoopback(rig);
    rig.config.parallelRun = true;
    RunOptions options;
    options.bSaveResultLog = true;
    rig.RunToEnd(options);
    for (int n = 0; n < 4; ++n) {
        EXPECT_EQ(rig.run.Pass(n), 1) << n;
        EXPECT_TRUE(rig.Holds(n, rig.ConfigRom())) << n;
    }
    EXPECT_EQ(rig.ResultLog(), "PASS");
    EXPECT_FALSE(rig.run.WorkerBusy());
}

TEST(ApprovedImages, ABaseFileOffTheListWritesNothingAndSaysWhy) {
    RunRig rig(Cards(2));
    rig.config.approvedImages = {std::string(64, 'a')};
    std::vector<std::vector<uint8_t>> before = {rig.Cells(0), rig.Cells(1)};
    RunOptions options;
    options.bSaveResultLog = true;
    rig.RunToEnd(options);
    EXPECT_EQ(rig.Cells(0), before[0]);
    EXPECT_EQ(rig.Cells(1), before[1]);
    const std::string sha = Sha256Hex(BaseImage());
    EXPECT_EQ(rig.view.Count("message The firmware file base.rom (SHA-256 " + sha +
                             ") is not on the list of approved images: nothing was written to any controller"),
              1u);
    EXPECT_EQ(rig.ResultLog(), "FAIL");
    EXPECT_FALSE(std::filesystem::exists(rig.ConfigRom())) << "nothing built either";
    const auto lines = Lines(rig);
    ASSERT_EQ(lines.size(), 1u) << "the run's line only: no controller was worked on";
    EXPECT_EQ(lines[0]["verdict"], "FAIL");
    EXPECT_EQ(lines[0]["exit_code"], ERR_INVALID_PARAMETER);
    EXPECT_EQ(lines[0]["image_approval"], "not approved");
}

TEST(ApprovedImages, ABaseFileOnTheListRunsAsBefore) {
    RunRig rig(Cards(2));
    rig.config.approvedImages = {std::string(64, 'a'), Sha256Hex(BaseImage())};
    rig.RunToEnd();
    for (int n = 0; n < 2; ++n) {
        EXPECT_EQ(rig.run.Pass(n), 1);
        EXPECT_TRUE(rig.Holds(n, rig.ConfigRom()));
    }
    const auto cards = ControllerLines(Lines(rig));
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards.at(0)["image_approval"], "approved");
    EXPECT_EQ(RunLines(Lines(rig)).at(0)["image_approval"], "approved");
}

}  // namespace
}  // namespace j45x::test

namespace j45x::test {
namespace {

// A run the record or Result.log cannot hold is not a passing run, though
// every card passed: the main bar ends red, the log says why, Result.log is
// not left reading PASS, and an auto run ends with -1.
TEST(UnwrittenVerdict, ARecordThatCannotBeWrittenFailsTheRun) {
    RunRig rig(Cards(2));
    std::filesystem::create_directories(rig.dir / "record-folder");
    rig.config.runRecordPath = rig.dir / "record-folder";  // a folder takes no line
    RunOptions options;
    options.bAutoMode = true;
    options.bSaveResultLog = true;
    rig.RunToEnd(options);
    EXPECT_EQ(rig.run.Pass(0), 1);
    EXPECT_EQ(rig.run.Pass(1), 1);
    EXPECT_FALSE(rig.run.RunPassed());
    EXPECT_EQ(rig.ResultLog(), "FAIL");
    EXPECT_EQ(rig.view.Last(kMainBar), "pos 100");
    EXPECT_GE(rig.view.Count("red"), 1u);
    EXPECT_EQ(rig.view.Count("log A controller's line of the run record could not be written: the run fails"), 1u);
    EXPECT_EQ(rig.view.Count("end -1"), 1u);
}

TEST(UnwrittenVerdict, AResultLogThatCannotSayFailWritesNoController) {
    RunRig rig(Cards(2));
    ASSERT_TRUE(platform::WriteFileAtomically(rig.dir / "Result.log", "PASS"));
    std::filesystem::permissions(rig.dir / "Result.log", std::filesystem::perms::owner_read);
    const std::vector<std::vector<uint8_t>> before = {rig.Cells(0), rig.Cells(1)};
    RunOptions options;
    options.bAutoMode = true;
    options.bSaveResultLog = true;
    rig.RunToEnd(options);
    EXPECT_EQ(rig.Cells(0), before[0]);
    EXPECT_EQ(rig.Cells(1), before[1]);
    EXPECT_EQ(rig.view.Count("log Cannot write Result.log in " + rig.dir.Path() +
                             ": the file is read-only; no controller was written"),
              1u);
    EXPECT_EQ(rig.view.Count("end -1"), 1u);
    const auto runs = RunLines(Lines(rig));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["exit_code"], ERR_IO);
}

}  // namespace
}  // namespace j45x::test
