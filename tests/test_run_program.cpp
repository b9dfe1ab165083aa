// The dialog program's production run end to end, as a calling script runs
// it: the built program copied into a scratch folder with its settings file,
// a base image and a station file, started with --simulate and /A /L
// offscreen; then its exit status, Result.log and the flash contents the
// station saved, against the Config_NewRom.rom it built.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/MessageSink.h"
#include "hw/Utility.h"
#include "platform/Paths.h"
#include "RunFixture.h"
#include "settings/Ini.h"
#include "TempDir.h"

namespace j45x::test {
namespace {

namespace fs = std::filesystem;

// A station on a clock 50 times real time, flash state kept in "state".
std::string ProgramStation(const std::vector<CardSetup>& cards) {
    std::string text = RunStationText(cards);
    return R"({ "time_scale": 50, "state_folder": "state", )" + text.substr(1);
}

struct ProgramFolder {
    TempDir dir;

    ProgramFolder(const std::vector<CardSetup>& cards, const CIni& ini, const std::string& base = BaseImage()) {
        const fs::path program(J45X_DIALOG_PATH);
        fs::copy_file(program, dir / "ZELJ45xMPTool");
        fs::copy_file(program.parent_path() / "ZELJ45XMPTool.json", dir / "ZELJ45XMPTool.json");
        if (!base.empty()) platform::WriteFileAtomically(dir / "base.rom", base);
        platform::WriteFileAtomically(dir / "station.json", ProgramStation(cards));
        platform::WriteFileAtomically(dir / "ZELJ45XMPTool.ini", ComposeIniText(ini));
    }

    // The program's exit status; trace lines go to trace.txt. The station
    // file is named relative to the folder the program is started from.
    // Fails at once, without starting the program, when the program would
    // refuse the settings file: it would then wait in a message box that no
    // one answers offscreen. A program still running after kRunLimit is
    // ended and fails the test.
    int Run(const std::string& options = "/A /L") {
        if (std::string why = SettingsRefusal(); !why.empty()) {
            ADD_FAILURE() << "the program refuses its settings file: " << why;
            return -1;
        }
        const std::string cmd = "cd " + dir.path.parent_path().string() +
                                " && QT_QPA_PLATFORM=offscreen J45X_TRACE=" + (dir / "trace.txt") + " exec " +
                                (dir / "ZELJ45xMPTool") + " --simulate " + dir.path.filename().string() +
                                "/station.json " + options + " >" + (dir / "out.txt") + " 2>&1";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid < 0) return -1;
        const auto end = std::chrono::steady_clock::now() + kRunLimit;
        int st = 0;
        while (::waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &st, 0);
                ADD_FAILURE() << "the program was still running after " << kRunLimit.count() << " s: "
                              << ReadFileBytes(dir / "out.txt");
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    // Why the program's settings reader refuses the file, or empty.
    std::string SettingsRefusal() {
        CIni ini;
        CUtility util(dir.Path());
        CollectingMessageSink messages;
        const bool accepted = ini.bReadIniFile(dir / "ZELJ45XMPTool.ini", util, messages);
        std::string why = accepted ? "" : "not accepted";
        for (const std::string& m : messages.m_messages) why += (why.empty() ? "" : "; ") + m;
        return why;
    }

    // Runs here take seconds; a program waiting for an answer never ends.
    static constexpr std::chrono::seconds kRunLimit{60};

    std::string Flash(int n) { return ReadFileBytes(dir.path / "state" / ("flash-0" + std::to_string(2 + n) + "-00-0.bin")); }
    // The saved flash of controller n begins with the configured image.
    bool HoldsConfigRom(int n) {
        const std::string rom = ReadFileBytes(dir.path / "Config_NewRom.rom");
        const std::string flash = Flash(n);
        return !rom.empty() && flash.size() >= rom.size() && flash.compare(0, rom.size(), rom) == 0;
    }
    std::string ResultLog() { return ReadFileBytes(dir.path / "Result.log"); }
    size_t TraceCount(const std::string& piece) {
        const std::string text = ReadFileBytes(dir.path / "trace.txt");
        size_t n = 0;
        for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
        return n;
    }
};

CIni UpdateAndLoopback() {
    CIni ini;
    ini.fw_update_enable = 1;
    SetText(ini.fw_binary_name, "base.rom");
    ini.subsys_enable = 1;
    SetText(ini.ssid, "4512");
    SetText(ini.svid, "1F45");
    ini.loopback_test_enable = 1;
    ini.port = 0x03;
    ini.gen = 0x30;
    ini.test_mode = 1;
    return ini;
}

const char* kStuckFlash = R"({ "part": 2, "faults": { "stuck_bits": [ { "address": "0x300", "bit": 0, "value": 0 } ] } })";

TEST(RunProgram, UpdateWithAnOptionAndLoopbackOfEveryControllerPasses) {
    ProgramFolder f(Cards(2), UpdateAndLoopback());
    EXPECT_EQ(f.Run(), 0) << ReadFileBytes(f.dir.path / "out.txt");
    EXPECT_EQ(f.ResultLog(), "PASS");
    EXPECT_TRUE(f.HoldsConfigRom(0));
    EXPECT_TRUE(f.HoldsConfigRom(1));
    EXPECT_NE(ReadFileBytes(f.dir.path / "Config_NewRom.rom"), BaseImage()) << "the option is in the image";
    EXPECT_EQ(f.TraceCount("Update Finished!!!"), 2u) << "mode 3: updated, then tested";
    EXPECT_EQ(f.TraceCount("Loop Back Test Finished!!!"), 4u);
}

// The dialog decides its trace file by the write rule too: trace.txt as a
// link to its settings file gets no line, says so in one line, and the run
// goes on as ever.
TEST(RunProgram, ATraceFileThatIsTheSettingsFileIsRefusedAndTheRunGoesOn) {
    ProgramFolder f(Cards(1), UpdateAndLoopback());
    fs::create_symlink(f.dir / "ZELJ45XMPTool.ini", f.dir / "trace.txt");
    const std::string settings = ReadFileBytes(f.dir / "ZELJ45XMPTool.ini");
    EXPECT_EQ(f.Run(), 0) << ReadFileBytes(f.dir.path / "out.txt");
    EXPECT_EQ(f.ResultLog(), "PASS");
    EXPECT_EQ(ReadFileBytes(f.dir / "ZELJ45XMPTool.ini"), settings);
    EXPECT_NE(ReadFileBytes(f.dir / "out.txt")
                  .find("J45X_TRACE: no trace is written to " + f.dir / "trace.txt" + ": it is " +
                        platform::kKnownSettings + "\n"),
              std::string::npos)
        << ReadFileBytes(f.dir / "out.txt");
}

class ProgramStuckBit : public ::testing::TestWithParam<int> {};

TEST_P(ProgramStuckBit, FailsTheRunAndUpdatesTheOthers) {
    std::vector<CardSetup> cards = Cards(3);
    cards[size_t(GetParam())].flash = kStuckFlash;
    CIni ini = UpdateAndLoopback();
    ini.loopback_test_enable = 0;
    ProgramFolder f(cards, ini);
    EXPECT_EQ(f.Run(), 255);
    EXPECT_EQ(f.ResultLog(), "FAIL");
    for (int n = 0; n < 3; ++n) {
        if (n != GetParam()) {
            EXPECT_TRUE(f.HoldsConfigRom(n)) << n;
        }
    }
    EXPECT_FALSE(f.HoldsConfigRom(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(FirstAndLast, ProgramStuckBit, ::testing::Values(0, 2),
                         [](const auto& info) { return "Controller" + std::to_string(info.param); });

TEST(RunProgram, LoopbackFailingOnPortZeroGenTwo) {
    std::vector<CardSetup> cards = Cards(1);
    cards[0].port0 = R"({ "gen2": "fail" })";
    CIni ini = UpdateAndLoopback();
    ini.fw_update_enable = 0;
    ini.subsys_enable = 0;
    ProgramFolder f(cards, ini);
    EXPECT_EQ(f.Run(), 255);
    EXPECT_EQ(f.ResultLog(), "FAIL");
    EXPECT_EQ(f.TraceCount("Port 1, Gen 2 Failed"), 1u);
    EXPECT_EQ(f.TraceCount("Port 2"), 0u) << "port 1 untested";
}

TEST(RunProgram, CheckOfADifferingFlashFailsItsRowWithoutARunSummary) {
    CIni ini;
    ini.fw_check_enable = 1;
    SetText(ini.fw_binary_name, "base.rom");
    ProgramFolder f(Cards(1), ini);
    EXPECT_EQ(f.Run(), 255);
    EXPECT_EQ(f.ResultLog(), "FAIL");
    EXPECT_EQ(f.TraceCount("Firmware Update Failed!!!"), 0u);
    EXPECT_EQ(f.TraceCount("Loop Back Test Failed!!!"), 0u);
    EXPECT_EQ(f.Flash(0), std::string(128 * 1024, '\xFF')) << "a check writes nothing";
}

TEST(RunProgram, AutoScanHandsTheWorkersGenerationMaskZero) {
    CIni ini = UpdateAndLoopback();
    ini.fw_update_enable = 0;
    ini.port = 0x01;
    ini.gen = 0x10;
    ini.autoscan_enable = 1;
    ProgramFolder f(Cards(1), ini);
    EXPECT_EQ(f.Run(), 0);
    EXPECT_EQ(f.TraceCount("Auto scan Gen Mode."), 1u);
    EXPECT_EQ(f.TraceCount("Select GenSet"), 0u);
}

// (A base file missing when the settings are loaded refuses the settings;
// the run itself is not reached. The core run tests cover a base that is gone
// by the time the run starts.)
TEST(RunProgram, AMissingImageForACheckEndsWithoutTouchingAFlash) {
    CIni ini;
    ini.fw_check_enable = 1;
    SetText(ini.fw_binary_name, "base.rom");
    ProgramFolder f(Cards(2), ini, "");
    ASSERT_TRUE(platform::WriteFileAtomically(f.dir / "Result.log", "PASS"));
    EXPECT_EQ(f.Run(), 246);
    EXPECT_EQ(f.ResultLog(), "FAIL") << "not the previous run's PASS";
    for (int n = 0; n < 2; ++n) EXPECT_EQ(f.Flash(n), std::string(128 * 1024, '\xFF')) << n;
}

TEST(RunProgram, AConfiguredImageThatCannotBeBuiltWritesNothing) {
    // A base shorter than its configuration table is no image.
    ProgramFolder f(Cards(2), UpdateAndLoopback(), std::string(100, '\x5A'));
    EXPECT_EQ(f.Run(), 246);
    EXPECT_EQ(f.ResultLog(), "FAIL");
    for (int n = 0; n < 2; ++n) EXPECT_EQ(f.Flash(n), std::string(128 * 1024, '\xFF')) << n;
    ASSERT_TRUE(fs::exists(f.dir.path / "Config_NewRom.rom"));
    EXPECT_EQ(fs::file_size(f.dir.path / "Config_NewRom.rom"), 0u) << "emptied, as a failed generation leaves it";
}

// The line's cycle: a fresh Serials.txt per start, consumed by the run; a
// start without one (or with a bad one) writes nothing and ends with 246.
TEST(RunProgram, SerialsFromTheLineScriptAreConsumedCycleByCycle) {
    CIni ini = UpdateAndLoopback();
    ini.loopback_test_enable = 0;
    ProgramFolder f(Cards(2), ini);
    nlohmann::json config = nlohmann::json::parse(ReadFileBytes(f.dir / "ZELJ45XMPTool.json"));
    config["serials"] = "file";
    config["slots"] = {{"02:00.0", "A"}, {"03:00.0", "B"}};
    ASSERT_TRUE(platform::WriteFileAtomically(f.dir / "ZELJ45XMPTool.json", config.dump()));
    const fs::path serials = f.dir / "Serials.txt";
    const fs::path record = f.dir / "runs.jsonl";

    ASSERT_TRUE(platform::WriteFileAtomically(serials, "A SN-1001\nB SN-1002\n"));
    EXPECT_EQ(f.Run(), 0) << ReadFileBytes(f.dir / "out.txt");
    EXPECT_FALSE(fs::exists(serials));
    EXPECT_TRUE(f.HoldsConfigRom(0) && f.HoldsConfigRom(1));
    const std::string after = f.Flash(0);

    struct Bad {
        const char* text;  // nullptr: none written
    };
    for (const Bad& bad : {Bad{nullptr}, Bad{"A SN-2001\n"}, Bad{"A SN-2001\nB SN-2001\n"}, Bad{"A SN 1\nB SN-2\n"}}) {
        if (bad.text) {
            ASSERT_TRUE(platform::WriteFileAtomically(serials, bad.text));
        }
        const std::string before = ReadFileBytes(record);
        EXPECT_EQ(f.Run(), 246) << (bad.text ? bad.text : "no file");
        EXPECT_NE(ReadFileBytes(f.dir / "out.txt").find("ZELJ45xMPTool: Serials refused: "), std::string::npos)
            << "the calling script is told why";
        EXPECT_EQ(f.ResultLog(), "FAIL");
        EXPECT_FALSE(fs::exists(serials));
        EXPECT_EQ(ReadFileBytes(record), before) << "nothing recorded";
        EXPECT_EQ(f.Flash(0), after);
    }

    ASSERT_TRUE(platform::WriteFileAtomically(serials, "1 SN-1004\n0 SN-1003\n"));
    EXPECT_EQ(f.Run(), 0);
    std::vector<std::string> got;
    std::set<std::string> runs;
    std::istringstream lines(ReadFileBytes(record));
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json j = nlohmann::json::parse(line);
        runs.insert(j["run_id"].get<std::string>());
        if (j["kind"] == "controller") got.push_back(j["slot"].get<std::string>() + " " + j["serial"].get<std::string>());
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"A SN-1001", "A SN-1003", "B SN-1002", "B SN-1004"}));
    EXPECT_EQ(runs.size(), 2u);
}

}  // namespace
}  // namespace j45x::test
