// What a line script relies on, tried as the script does it with the real
// programs on a simulated station: it starts `ZELJ45xMPTool /A /L` (or
// `j45xctl update --result-log`), waits for the end, and reads the exit
// status and Result.log. Result.log reads PASS only when the run record holds
// the finished run with every card passed; no end of a run that did not
// pass is status 0; and an unattended program never waits for ever.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CtlRunner.h"
#include "RunFixture.h"
#include "TempDir.h"
#include "platform/Paths.h"
#include "platform/StationLock.h"
#include "run/RunRecord.h"
#include "settings/Ini.h"

namespace j45x::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kKilled = 128 + SIGKILL;  // as the shell reports a program killed by SIGKILL
constexpr int kCloseSeconds = 1;        // the tool configuration's auto_message_seconds here
// An unattended program ends by itself well within this: far below the 30 s
// a box waits by default, far above a start on a loaded machine. A guard
// against waiting for a person, not a speed figure.
constexpr double kUnattendedSeconds = kCloseSeconds + 15.0;
// How long a test waits for an event before it gives up (a hang, not a speed).
constexpr int kHangGuardMs = 60000;

CIni UpdateAndLoopback() {
    CIni ini;
    ini.fw_update_enable = 1;
    SetText(ini.fw_binary_name, "base.rom");
    ini.loopback_test_enable = 1;
    ini.port = 0x03;
    ini.gen = 0x10;
    ini.test_mode = 1;
    return ini;
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A program started in the background, its output in files of the test.
struct Background {
    pid_t pid = -1;
    std::string err;    // its standard error file
    std::string trace;  // its trace lines (J45X_TRACE)

    Background() = default;
    Background(Background&& other) noexcept
        : pid(other.pid), err(std::move(other.err)), trace(std::move(other.trace)) {
        other.pid = -1;
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Exit status (128 + signal when killed), or -1 while it still runs after timeoutMs.
    int Wait(int timeoutMs) {
        for (int waited = 0; waited <= timeoutMs; waited += 10) {
            int st = 0;
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
};

// A line station's program folder: the dialog program and j45xctl copied in
// with the tool configuration, the settings and the base image; the station
// file with its state in a folder beside it. The folder can be a small
// tmpfs of its own, to be filled or made read-only.
struct LineStation {
    TempDir dir;
    fs::path program = dir.path / "program";
    fs::path stationFile = dir.path / "station" / "station.json";
    fs::path runtime = dir.path / "run";  // the dialog's instance file
    Json station;
    bool mounted = false;
    int started = 0;  // programs started in the background

    // The run's 200 s time-out is simulated time, which runs timeScale times
    // the wall clock: at 50 a loaded machine (two cores, sanitizers) is still
    // far from it; at 500 a whole run took 180 of the 200 s on one shared core.
    explicit LineStation(size_t cards = 2, double timeScale = 50) {
        fs::create_directories(program);
        fs::create_directories(stationFile.parent_path());
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        station = Json::parse(RunStationText(Cards(cards)));
        station["time_scale"] = timeScale;
        station["state_folder"] = "state";
        WriteStation();
    }
    ~LineStation() {
        if (mounted) std::system(("umount -l " + program.string()).c_str());
    }

    // Mounts a tmpfs of that many MB at the program folder; false (with why)
    // where this system does not let the test mount one.
    bool MountTmpfs(int megabytes, std::string& why) {
        const std::string cmd = "mount -t tmpfs -o size=" + std::to_string(megabytes) + "m,mode=0755 tmpfs " +
                                program.string() + " 2>" + (dir / "mount.err");
        mounted = std::system(cmd.c_str()) == 0;
        why = ReadFileBytes(dir / "mount.err");
        return mounted;
    }
    bool RemountReadOnly() {
        return std::system(("mount -o remount,ro " + program.string()).c_str()) == 0;
    }

    void Populate(const CIni& ini = UpdateAndLoopback(), int closeSeconds = kCloseSeconds) {
        const fs::path dialog(J45X_DIALOG_PATH);
        fs::copy_file(dialog, program / "ZELJ45xMPTool");
        fs::copy_file(J45XCTL_PATH, program / "j45xctl");
        std::ifstream in(dialog.parent_path() / "ZELJ45XMPTool.json");
        Json config = Json::parse(in);
        config["auto_message_seconds"] = closeSeconds;
        Write("ZELJ45XMPTool.json", config.dump(2));
        Write("ZELJ45XMPTool.ini", ComposeIniText(ini));
        Write("base.rom", BaseImage());
    }
    void Write(const std::string& name, const std::string& bytes) {
        ASSERT_TRUE(platform::WriteFileAtomically((program / name).string(), bytes)) << name;
    }
    void WriteStation() { std::ofstream(stationFile) << station.dump(2); }
    void ForgetState() {
        fs::remove_all(stationFile.parent_path() / "state");
        std::error_code ec;
        fs::remove(program / kRunRecordName, ec);
    }

    std::string Env() const { return "QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=" + runtime.string(); }
    CtlResult Dialog(const std::string& options = "/A /L") {
        return RunProgram((program / "ZELJ45xMPTool").string(), "--simulate " + stationFile.string() + " " + options,
                          Env());
    }
    CtlResult Ctl(const std::string& args) {
        return RunProgram((program / "j45xctl").string(), "--simulate " + stationFile.string() + " " + args);
    }
    Background Start(const std::string& options) {
        Background b;
        b.err = dir / ("started-" + std::to_string(++started) + ".err");
        b.trace = b.err + ".trace";
        const std::string cmd = "exec env " + Env() + " J45X_TRACE=" + b.trace + " " +
                                (program / "ZELJ45xMPTool").string() + " --simulate " + stationFile.string() + " " +
                                options + " >" + b.err + ".out 2>" + b.err;
        b.pid = ::fork();
        if (b.pid == 0) {
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return b;
    }

    std::string ResultLog() const { return ReadFileBytes(program / "Result.log"); }
    std::vector<Json> Record(size_t& skipped) const {
        return ReadRecordLines((program / kRunRecordName).string(), skipped);
    }
    std::string RecordBytes() const { return ReadFileBytes(program / kRunRecordName); }
};

// Waits until the file holds the text (or timeoutMs passes).
bool WaitForText(const std::string& file, const std::string& text, int timeoutMs = kHangGuardMs) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (ReadFileBytes(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Fills the file system of the folder to its last block.
void Fill(const fs::path& folder) {
    int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(1 << 16, 'x');
    for (size_t size : {chunk.size(), size_t(4096), size_t(1)})
        while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
        }
    ::close(fd);
}

// A line of no kind a reader counts, so that the record ends 100 bytes short
// of a page: on a full file system the next line can only be written short.
void PadToNearAPage(const fs::path& record) {
    const size_t size = fs::file_size(record);
    size_t room = 4096 - size % 4096;
    if (room < 200) room += 4096;
    const std::string head = R"({"kind":"padding","text":")", tail = "\"}\n";
    std::ofstream(record, std::ios::app) << head << std::string(room - 100 - head.size() - tail.size(), 'x') << tail;
}

// What the record says of the run that ended last: its cards that passed,
// and whether its run line is there and says pass. A record of the dialog
// ends in a run line; j45xctl writes card lines only.
struct RecordView {
    size_t cardsPassed = 0;
    size_t cards = 0;
    bool runLine = false;
    bool runPassed = false;
};

RecordView ViewOf(const std::vector<Json>& lines) {
    RecordView v;
    for (const Json& line : lines) {
        if (line.value("kind", "") == "controller") {
            ++v.cards;
            v.cardsPassed += line.value("pass", false) ? 1 : 0;
        } else if (line.value("kind", "") == "run") {
            v.runLine = true;
            v.runPassed = line.value("pass", false);
        }
    }
    return v;
}

// ---- kills at points over a whole run

// Kill -9 at points spread over a whole run, from before the first card to
// the last access (the driver's unload after the verdict), with an earlier
// run's PASS in Result.log each time: Result.log is four bytes, and PASS
// only when the record holds the finished run with every card passed.
struct KillPoints {
    uint64_t total = 0;
    int killed = 0;
    int passed = 0;
    int failedWithACardPassed = 0;  // what an early PASS would have lied about
};

template <typename RunFn>
KillPoints KillOverTheRun(LineStation& s, size_t cards, bool bRunLine, RunFn run) {
    KillPoints k;
    s.station["statistics_file"] = "stats.json";
    s.WriteStation();
    CtlResult whole = run();
    EXPECT_EQ(whole.status, 0) << whole.out << whole.err;
    EXPECT_EQ(s.ResultLog(), "PASS");
    std::ifstream stats(s.stationFile.parent_path() / "stats.json");
    k.total = Json::parse(stats)["total"].get<uint64_t>();
    s.station.erase("statistics_file");

    std::vector<uint64_t> points;
    for (int i = 1; i <= 24; ++i) points.push_back(k.total * uint64_t(i) / 25);
    for (uint64_t back : {2, 1, 0}) points.push_back(k.total - back);
    for (uint64_t at : points) {
        s.ForgetState();
        s.Write("Result.log", "PASS");
        s.station["faults"] = {{"die_at_access", at}};
        s.WriteStation();
        const CtlResult r = run();
        const std::string where = "killed at access " + std::to_string(at) + " of " + std::to_string(k.total);
        k.killed += r.status == kKilled;
        EXPECT_TRUE(r.status == kKilled || r.status == 0) << where << ": status " << r.status << "\n" << r.err;
        const std::string verdict = s.ResultLog();
        size_t skipped = 0;
        const RecordView v = ViewOf(s.Record(skipped));
        if (verdict == "PASS") {
            ++k.passed;
            EXPECT_EQ(v.cardsPassed, cards) << where;
            EXPECT_EQ(v.cards, cards) << where;
            if (bRunLine) {
                EXPECT_TRUE(v.runLine && v.runPassed) << where;
            }
        } else {
            EXPECT_EQ(verdict, "FAIL") << where;
            EXPECT_NE(r.status, 0) << where << ": status 0 with FAIL";
            k.failedWithACardPassed += v.cardsPassed > 0;
        }
    }
    s.station.erase("faults");
    s.WriteStation();
    return k;
}

TEST(ScriptVerdicts, DialogKilledAnywhereInARunNeverLeavesAFalsePass) {
    LineStation s(2);
    s.Populate();
    const KillPoints k = KillOverTheRun(s, 2, true, [&] { return s.Dialog(); });
    EXPECT_GT(k.total, 100u);
    EXPECT_GE(k.killed, 20);
    EXPECT_GE(k.failedWithACardPassed, 3) << "points after the first card's pass and before the run's end";
    RecordProperty("accesses", std::to_string(k.total));
    RecordProperty("passed_points", std::to_string(k.passed));
}

TEST(ScriptVerdicts, CtlUpdateKilledAnywhereNeverLeavesAFalsePass) {
    LineStation s(2);
    s.Populate();
    const std::string update = "update " + (s.program / "base.rom").string() + " -c all --result-log";
    const KillPoints k = KillOverTheRun(s, 2, false, [&] { return s.Ctl(update); });
    EXPECT_GE(k.killed, 20);
    EXPECT_GE(k.failedWithACardPassed, 3);
}

// ---- ends before the run: an earlier run's PASS never survives them

struct EarlyEnd {
    const char* name;
    size_t cards;
    bool loadFails;
    const char* base;  // the base file the settings name
    int status;
};

class EarlyEnds : public ::testing::TestWithParam<EarlyEnd> {};

TEST_P(EarlyEnds, LeaveFailNotAnEarlierPass) {
    const EarlyEnd& c = GetParam();
    LineStation s(c.cards);
    if (c.loadFails) s.station["faults"] = {{"load_fails", true}};
    s.WriteStation();
    CIni ini = UpdateAndLoopback();
    SetText(ini.fw_binary_name, c.base);
    s.Populate(ini);
    s.Write("Result.log", "PASS");
    const auto start = Clock::now();
    const CtlResult r = s.Dialog();
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(s.ResultLog(), "FAIL");
    EXPECT_LT(SecondsSince(start), kUnattendedSeconds);
}

INSTANTIATE_TEST_SUITE_P(ScriptVerdicts, EarlyEnds,
                         ::testing::Values(EarlyEnd{"NoController", 0, false, "base.rom", 252},
                                           EarlyEnd{"DriverLoadFails", 1, true, "base.rom", 255},
                                           EarlyEnd{"SettingsNameAMissingBaseFile", 1, false, "missing.rom", 246}),
                         [](const auto& info) { return std::string(info.param.name); });

// A command line the option parser refuses still leaves FAIL, not an
// earlier PASS: the verdict is written before the line is read.
TEST(ScriptVerdicts, CtlCommandLineRefusedWithResultLogLeavesFail) {
    LineStation s(1);
    s.Populate();
    const std::string image = (s.program / "base.rom").string();
    for (const std::string& args : {"update " + image + " -c 7 --result-log", "update " + image + " --bogus --result-log",
                                    "update " + image + " --serial A= --result-log",
                                    "--result-log check " + image + " --serial =SN-1",
                                    std::string("update --result-log")}) {
        s.Write("Result.log", "PASS");
        const CtlResult r = s.Ctl(args);
        EXPECT_EQ(r.status, 2) << args << "\n" << r.err;
        EXPECT_EQ(s.ResultLog(), "FAIL") << args;
    }
}

// ---- message boxes nobody answers

TEST(ScriptVerdicts, ABoxInAutoModeClosesItselfAndTheProgramEndsFailed) {
    LineStation s(1);
    s.Populate();
    // The station held by j45xctl.
    const std::string lockPath = platform::SimulatedStationLockPath((s.stationFile.parent_path() / "state").string());
    fs::create_directories(s.stationFile.parent_path() / "state");
    platform::StationLock ctl;
    std::string holder;
    ASSERT_TRUE(ctl.Acquire(lockPath, "j45xctl", false, holder));
    const auto start = Clock::now();
    const CtlResult r = s.Dialog();
    const double took = SecondsSince(start);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_GE(took, kCloseSeconds - 0.1) << "the box waited its time";
    EXPECT_LT(took, kUnattendedSeconds);
    EXPECT_NE(r.err.find("The station is in use by j45xctl (pid " + std::to_string(::getpid()) + ")"), std::string::npos)
        << r.err;
    EXPECT_EQ(s.ResultLog(), "FAIL");
}

TEST(ScriptVerdicts, ASecondAutoInstanceDuringARunEndsByItself) {
    LineStation s(2, 1);  // real time: the first run lasts minutes
    s.Populate();
    Background first = s.Start("/A /L");
    const std::string instance = (s.runtime / "ZELJ45xMPTool.instance").string();
    ASSERT_TRUE(WaitForText(instance, " busy")) << ReadFileBytes(first.err);
    const auto start = Clock::now();
    const CtlResult second = s.Dialog();
    EXPECT_EQ(second.status, 255) << second.err;
    EXPECT_LT(SecondsSince(start), kUnattendedSeconds);
    EXPECT_NE(second.err.find("is in the middle of a run"), std::string::npos) << second.err;
    EXPECT_EQ(first.Wait(0), -1) << "the running instance is left alone";
}

TEST(ScriptVerdicts, StopRequestEndsAProgramShowingABoxWithItsFailure) {
    for (const int signal : {SIGTERM, SIGINT}) {
        LineStation s(1);
        s.Populate(UpdateAndLoopback(), 0);  // boxes wait for a person
        const std::string state = (s.stationFile.parent_path() / "state").string();
        fs::create_directories(state);
        platform::StationLock ctl;
        std::string holder;
        ASSERT_TRUE(ctl.Acquire(platform::SimulatedStationLockPath(state), "j45xctl", false, holder));
        Background p = s.Start("/A /L");
        ASSERT_TRUE(WaitForText(p.err, "The station is in use")) << ReadFileBytes(p.err);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(p.Wait(0), -1) << "the box waits";
        ::kill(p.pid, signal);
        EXPECT_EQ(p.Wait(kHangGuardMs), 255) << "signal " << signal << "\n" << ReadFileBytes(p.err);
        EXPECT_EQ(s.ResultLog(), "FAIL");
    }
}

// SIGINT during a run: the run is stopped the normal way (its workers unwind
// between two accesses, every card gets its line, also one whose worker had
// not started yet), and the program ends failed without waiting for the run.
TEST(ScriptVerdicts, InterruptDuringARunStopsItTheNormalWayAndEndsFailed) {
    LineStation s(2, 5);  // a run of minutes
    s.Populate();
    Background p = s.Start("/A /L");
    // In the middle of the run: a worker has begun to erase its card.
    ASSERT_TRUE(WaitForText(p.trace, "Erease SPI Sector")) << ReadFileBytes(p.err);
    ::kill(p.pid, SIGINT);
    EXPECT_EQ(p.Wait(kHangGuardMs), 255) << ReadFileBytes(p.err);
    EXPECT_NE(ReadFileBytes(p.err).find("interrupted: the run is stopped"), std::string::npos) << ReadFileBytes(p.err);
    EXPECT_EQ(s.ResultLog(), "FAIL");
    size_t skipped = 0;
    const std::vector<Json> lines = s.Record(skipped);
    const RecordView v = ViewOf(lines);
    EXPECT_EQ(v.cards, 2u) << "a line for each card, stopped or not";
    EXPECT_LT(v.cardsPassed, 2u);
    ASSERT_TRUE(v.runLine);
    EXPECT_FALSE(v.runPassed);
    EXPECT_EQ(lines.back().value("exit_code", 0), -1);
}

// SIGINT just after a run ended passed (in the program's last moments): the
// exit status and Result.log give the same answer.
TEST(ScriptVerdicts, InterruptJustAfterAPassedRunEndsAsTheVerdictSays) {
    LineStation s(1, 20);  // the program's last pause after the verdict lasts 25 ms
    s.Populate();
    Background p = s.Start("/A /L");
    const std::string verdict = (s.program / "Result.log").string();
    bool passed = false;
    for (int waited = 0; waited < 20000 && !passed; ++waited) {
        passed = ReadFileBytes(verdict) == "PASS";
        if (!passed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(passed) << ReadFileBytes(p.err);
    ::kill(p.pid, SIGINT);
    const int status = p.Wait(5000);
    EXPECT_EQ(s.ResultLog(), "PASS");
    EXPECT_EQ(status, 0) << ReadFileBytes(p.err);
}

// ---- a station file that is missing or refused: said as j45xctl says it

TEST(ScriptVerdicts, RefusedStationFileIsSaidAndEndsWithTwo) {
    LineStation s(1);
    s.Populate();
    std::ofstream(s.dir / "broken.json") << "{ not json";
    for (const std::string& station : {s.dir / "missing.json", s.dir / "broken.json"}) {
        const CtlResult ctl = RunProgram((s.program / "j45xctl").string(), "--simulate " + station + " list");
        const CtlResult dialog = RunProgram((s.program / "ZELJ45xMPTool").string(), "--simulate " + station + " /A /L",
                                            s.Env());
        EXPECT_EQ(ctl.status, 2) << station;
        EXPECT_EQ(dialog.status, 2) << station << dialog.err;
        ASSERT_FALSE(ctl.err.empty());
        EXPECT_NE(dialog.err.find(ctl.err.substr(0, ctl.err.size() - 1)), std::string::npos)
            << station << "\nj45xctl: " << ctl.err << "dialog: " << dialog.err;
        EXPECT_EQ(s.ResultLog(), "FAIL");
    }
}

// ---- a program folder that cannot take the verdict or the record

struct MountedStation : LineStation {
    MountedStation() : LineStation(2) {}
    // Skips the test where no tmpfs can be mounted (it needs root). Room
    // for the two programs (of whatever build) and a few MB more.
    bool Mount() {
        const uintmax_t programs = fs::file_size(J45X_DIALOG_PATH) + fs::file_size(J45XCTL_PATH);
        std::string why;
        if (MountTmpfs(int(programs >> 20) + 8, why)) return true;
        std::printf("[  SKIPPED ] cannot mount a tmpfs for the program folder here: %s\n", why.c_str());
        return false;
    }
};

TEST(ScriptVerdicts, ReadOnlyProgramFolderNeverEndsZero) {
    MountedStation s;
    if (!s.Mount()) GTEST_SKIP() << "cannot mount a tmpfs for the program folder (the test needs root)";
    s.Populate();
    ASSERT_TRUE(s.RemountReadOnly());
    const std::string folder = s.program.string();
    const std::string image = (s.program / "base.rom").string();
    struct Case {
        std::string what;
        std::function<CtlResult()> run;
        int status;
        std::string message;
    } cases[] = {
        {"dialog /A /L", [&] { return s.Dialog(); }, 255,
         "Cannot write Result.log in " + folder + ": the folder is on a read-only file system"},
        {"dialog /A", [&] { return s.Dialog("/A"); }, 246,
         "The folder " + folder + " cannot be written (read-only file system)"},
        {"update --result-log", [&] { return s.Ctl("update " + image + " --result-log"); }, 255,
         "Cannot write Result.log in " + folder + ": the folder is on a read-only file system; nothing was done"},
        {"check --result-log", [&] { return s.Ctl("check " + image + " --result-log"); }, 255,
         "Cannot write Result.log in " + folder},
        {"update", [&] { return s.Ctl("update " + image); }, 255, "Cannot append to the run record"},
    };
    for (const Case& c : cases) {
        const auto start = Clock::now();
        const CtlResult r = c.run();
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_LT(SecondsSince(start), kUnattendedSeconds) << c.what;
        EXPECT_NE(s.ResultLog(), "PASS") << c.what;
    }
}

// A full file system: an earlier run's PASS is overwritten in place with
// FAIL, the run does not end 0, and the record keeps whole lines only (the
// append that came short was cut back).
TEST(ScriptVerdicts, FullProgramFolderNeverEndsZeroNorTearsTheRecord) {
    MountedStation s;
    if (!s.Mount()) GTEST_SKIP() << "cannot mount a tmpfs for the program folder (the test needs root)";
    s.Populate();
    const std::string image = (s.program / "base.rom").string();
    struct Case {
        std::string what;
        std::function<CtlResult()> run;
    } cases[] = {
        {"dialog /A /L", [&] { return s.Dialog(); }},
        {"update --result-log", [&] { return s.Ctl("update " + image + " -c all --result-log"); }},
        {"check --result-log", [&] { return s.Ctl("check " + image + " -c all --result-log"); }},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        fs::remove(s.program / "filler", ec);
        const CtlResult before = c.run();
        ASSERT_EQ(before.status, 0) << c.what << "\n" << before.err;
        ASSERT_EQ(s.ResultLog(), "PASS") << c.what;
        PadToNearAPage(s.program / kRunRecordName);
        const std::string record = s.RecordBytes();
        Fill(s.program);
        const CtlResult r = c.run();
        EXPECT_NE(r.status, 0) << c.what;
        EXPECT_EQ(s.ResultLog(), "FAIL") << c.what << "\n" << r.err;
        const std::string after = s.RecordBytes();
        EXPECT_EQ(after.compare(0, record.size(), record), 0) << c.what << ": the earlier lines are kept";
        EXPECT_EQ(after.back(), '\n') << c.what << ": a torn line at the end";
        size_t skipped = 0;
        s.Record(skipped);
        EXPECT_EQ(skipped, 0u) << c.what;
    }
}

// ---- the files a station knows

// A station whose program folder holds every kind of file the station knows.
struct KnownFilesStation : LineStation {
    KnownFilesStation() : LineStation(1) {
        station["statistics_file"] = "stats.json";
        WriteStation();
        Populate();
        Json config = Json::parse(ReadFileBytes(program / "ZELJ45XMPTool.json"));
        config["line_database_password_file"] = "line.pgpass";
        Write("ZELJ45XMPTool.json", config.dump(2));
        Write("line.pgpass", "*:*:*:st01:secret\n");
        Write("audit.jsonl", "{\"kind\":\"audit\",\"event\":\"unlock\"}\n");
        Write("Serials.txt", "0 SN-0\n");
        fs::create_directories(program / "releases/r1");
        Write("releases/r1/release.json", "{}\n");
        // A run first, so that the record, the state and the statistics exist.
        const CtlResult first = Ctl("check " + (program / "base.rom").string());
        EXPECT_EQ(first.status, 250) << first.err;
    }
    // Every file the station knows, but the outputs the test aims at.
    std::vector<fs::path> Known() const {
        return {program / kRunRecordName, program / "audit.jsonl", program / "ZELJ45XMPTool.ini", program / "base.rom",
                program / "ZELJ45XMPTool.json", program / "ZELJ45xMPTool", program / "j45xctl",
                program / "Serials.txt", program / "line.pgpass", program / "releases/r1/release.json", stationFile,
                stationFile.parent_path() / "stats.json", stationFile.parent_path() / "state/flash-02-00-0.bin"};
    }
};

// Result.log and Config_NewRom.rom as links to any file the station knows:
// whichever program runs, the file stays as it was and the run fails.
TEST(ScriptVerdicts, AnOutputLinkedToAKnownFileNeverReplacesIt) {
    KnownFilesStation s;
    ASSERT_TRUE(fs::exists(s.stationFile.parent_path() / "state/flash-02-00-0.bin"));
    const std::string image = (s.program / "base.rom").string();
    // The dialog's refusals show a box for a second: it is tried on a few.
    const std::vector<fs::path> some = {s.program / kRunRecordName, s.program / "j45xctl",
                                        s.stationFile.parent_path() / "state/flash-02-00-0.bin"};
    struct Output {
        const char* name;
        const char* link;
        std::vector<fs::path> targets;
        std::function<CtlResult()> run;
    } outputs[] = {
        {"update --result-log", "Result.log", s.Known(),
         [&] { return s.Ctl("update " + image + " -c all --result-log"); }},
        {"dialog /A /L", "Result.log", some, [&] { return s.Dialog(); }},
        {"dialog's configured image", "Config_NewRom.rom", some, [&] { return s.Dialog(); }},
    };
    for (const Output& o : outputs) {
        for (const fs::path& target : o.targets) {
            const std::string what = std::string(o.name) + " with " + o.link + " -> " + target.string();
            const std::string before = ReadFileBytes(target);
            std::error_code ec;
            fs::remove(s.program / "Result.log", ec);
            fs::remove(s.program / "Config_NewRom.rom", ec);
            fs::create_symlink(target, s.program / o.link);
            const CtlResult r = o.run();
            EXPECT_NE(r.status, 0) << what << "\n" << r.err;
            const std::string after = ReadFileBytes(target);
            if (target.extension() == ".jsonl") {
                EXPECT_EQ(after.compare(0, before.size(), before), 0) << what << ": the record was replaced";
            } else {
                EXPECT_EQ(after, before) << what;
            }
            EXPECT_TRUE(fs::is_symlink(s.program / o.link)) << what;
            fs::remove(s.program / o.link, ec);
        }
    }
}

// A station file's statistics_file may name no file the station knows.
TEST(ScriptVerdicts, StatisticsMayNameNoFileTheStationKnows) {
    KnownFilesStation s;
    for (const fs::path& target : s.Known()) {
        if (target == s.stationFile.parent_path() / "stats.json") continue;
        const std::string before = ReadFileBytes(target);
        s.station["statistics_file"] = target.string();
        s.WriteStation();
        const CtlResult r = s.Ctl("list");
        EXPECT_EQ(r.status, 2) << target << "\n" << r.err;
        EXPECT_NE(r.err.find("statistics_file"), std::string::npos) << target << "\n" << r.err;
        if (target != s.stationFile) {
            EXPECT_EQ(ReadFileBytes(target), before) << target;
        }
    }
    s.station["statistics_file"] = (s.program / "Result.log").string();
    s.WriteStation();
    EXPECT_EQ(s.Ctl("list").status, 2) << "Result.log";
}

// The run record and the audit record are two files, apart from every other
// the station knows: a tool configuration that names them otherwise is refused.
TEST(ScriptVerdicts, TheRecordsDifferFromEachOtherAndEveryKnownFile) {
    LineStation s(1);
    s.Populate();
    const Json shipped = Json::parse(ReadFileBytes(s.program / "ZELJ45XMPTool.json"));
    const struct {
        const char* field;
        const char* value;
    } cases[] = {{"run_record", "audit.jsonl"},         {"audit_record", "runs.jsonl"},
                 {"run_record", "ZELJ45XMPTool.ini"},   {"audit_record", "base.rom"},
                 {"run_record", "Result.log"},          {"audit_record", "j45xctl"},
                 {"run_record", "ZELJ45XMPTool.json"}};
    for (const auto& c : cases) {
        Json config = shipped;
        config[c.field] = c.value;
        s.Write("ZELJ45XMPTool.json", config.dump(2));
        const std::string what = std::string(c.field) + " " + c.value;
        const CtlResult ctl = s.Ctl("update " + (s.program / "base.rom").string());
        EXPECT_EQ(ctl.status, 2) << what << "\n" << ctl.err;
        EXPECT_NE(ctl.err.find(c.field), std::string::npos) << what << "\n" << ctl.err;
        const CtlResult dialog = s.Dialog();
        EXPECT_EQ(dialog.status, 2) << what << "\n" << dialog.err;
        EXPECT_NE(dialog.err.find(c.field), std::string::npos) << what << "\n" << dialog.err;
    }
}

// A full file system with Result.log hard-linked to another file: the
// verdict is not written over that file in place (it would be cut to four
// bytes); the program does nothing and fails.
TEST(ScriptVerdicts, FullProgramFolderLeavesAFileLinkedToResultLogAlone) {
    MountedStation s;
    if (!s.Mount()) GTEST_SKIP() << "cannot mount a tmpfs for the program folder (the test needs root)";
    s.Populate();
    s.Write("keep.bin", "a file of the site that shares Result.log's inode");
    ASSERT_EQ(::link((s.program / "keep.bin").c_str(), (s.program / "Result.log").c_str()), 0);
    Fill(s.program);
    const CtlResult r = s.Ctl("update " + (s.program / "base.rom").string() + " -c all --result-log");
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("Cannot write Result.log"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFileBytes(s.program / "keep.bin"), "a file of the site that shares Result.log's inode");
}

// ---- a J45x card discovery leaves out of the table

// Both programs keep one rule for a card found on the bus but left out of
// the table: the others are written as usual, the left-out card gets a
// failed line of its own (its slot, the serial given for it, step identify,
// a code and its text), and the run fails with FAIL in Result.log.
struct LeftOutCase {
    const char* name;
    const char* flash;  // the extra card's flash; every card before it has a good one
    size_t goodCards;   // cards before it
    int ctlStatus;
    int32_t code;
};

class LeftOutCards : public ::testing::TestWithParam<LeftOutCase> {};

// The dialog works the cards one after the other inside its 200 s run
// time-out, and the scaled clock counts the simulator's own work (the blank
// check and verify of every cell, access by access) times the scale. At 500
// that work alone comes to 30 to 45 s per card on a sanitised build under
// load, so four cards met the time-out and the last one was stopped. At 50
// a card takes some 7 s of pauses and a tenth of that work.
constexpr double kCardsInSeriesScale = 50;

TEST_P(LeftOutCards, FailTheRunOfBothProgramsWithALineOfTheirOwn) {
    const LeftOutCase& c = GetParam();
    const std::string leftOutBus = std::to_string(2 + c.goodCards);
    const std::string location = "0" + leftOutBus + ":00.0";
    for (const bool dialog : {true, false}) {
        const std::string program = dialog ? "dialog" : "j45xctl";
        LineStation s(c.goodCards, kCardsInSeriesScale);
        Json extra = s.station["functions"][0];
        extra["bus"] = 2 + c.goodCards;
        extra["controller"]["flash"] = Json::parse(c.flash);
        s.station["functions"].push_back(extra);
        s.WriteStation();
        s.Populate();
        Json config = Json::parse(ReadFileBytes(s.program / "ZELJ45XMPTool.json"));
        config["serials"] = "file";
        config["slots"] = {{location, "X"}};
        s.Write("ZELJ45XMPTool.json", config.dump(2));
        std::string serialLines, serialOptions;
        for (size_t n = 0; n < c.goodCards; ++n) {
            serialLines += std::to_string(n) + " SN-" + std::to_string(n) + "\n";
            serialOptions += " --serial " + std::to_string(n) + "=SN-" + std::to_string(n);
        }
        s.Write("Serials.txt", serialLines + "X SN-LEFT\n");
        s.Write("Result.log", "PASS");
        const CtlResult r = dialog ? s.Dialog()
                                   : s.Ctl("update " + (s.program / "base.rom").string() + " -c all --result-log" +
                                           serialOptions + " --serial X=SN-LEFT");
        EXPECT_EQ(r.status, dialog ? 255 : c.ctlStatus) << program << "\n" << r.out << r.err;
        EXPECT_EQ(s.ResultLog(), "FAIL") << program;
        if (!dialog) {
            EXPECT_NE(r.err.find("J45x card at " + location + " (slot X) left out"), std::string::npos) << r.err;
        }
        size_t skipped = 0;
        const std::vector<Json> lines = s.Record(skipped);
        size_t passed = 0;
        std::vector<Json> leftOut;
        for (const Json& line : lines) {
            if (line.value("kind", "") != "controller") continue;
            if (line.value("slot", "") == "X") leftOut.push_back(line);
            else passed += line.value("pass", false);
        }
        EXPECT_EQ(passed, c.goodCards) << program << ": the other cards are written as usual";
        ASSERT_EQ(leftOut.size(), 1u) << program;
        const Json& line = leftOut.front();
        EXPECT_FALSE(line.value("pass", true)) << program;
        EXPECT_EQ(line.value("verdict", ""), "FAIL") << program;
        EXPECT_EQ(line.value("serial", ""), "SN-LEFT") << program;
        EXPECT_TRUE(line["controller"].is_null()) << program << ": the card has no number";
        EXPECT_EQ(line.value("bus", 0), 2 + int(c.goodCards)) << program;
        EXPECT_EQ(line.value("code", 0), c.code) << program;
        EXPECT_FALSE(line.value("code_text", "").empty()) << program;
        ASSERT_EQ(line["steps"].size(), 1u) << program;
        EXPECT_EQ(line["steps"][0].value("step", ""), "identify") << program;
        EXPECT_EQ(line["steps"][0].value("result", 0), c.code) << program;
    }
}

INSTANTIATE_TEST_SUITE_P(
    ScriptVerdicts, LeftOutCards,
    ::testing::Values(LeftOutCase{"NoFlash", R"({ "part": "none" })", 1, 253, -3},
                      LeftOutCase{"UnidentifiedFlash", R"({ "part": 2, "id": ["0x12", "0x34", "0x56"] })", 1, 253, -3},
                      LeftOutCase{"FifthCard", R"({ "part": 2 })", 4, 255, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// A serial for a slot where no J45x card sits at all is refused before
// anything is written, by both programs.
TEST(ScriptVerdicts, ASerialForASlotWithNoCardIsRefused) {
    LineStation s(1);
    s.Populate();
    Json config = Json::parse(ReadFileBytes(s.program / "ZELJ45XMPTool.json"));
    config["serials"] = "file";
    s.Write("ZELJ45XMPTool.json", config.dump(2));
    s.Write("Serials.txt", "0 SN-0\n07:00.0 SN-7\n");
    const CtlResult dialog = s.Dialog();
    EXPECT_EQ(dialog.status, 246) << dialog.err;
    EXPECT_NE(dialog.err.find("no controller in slot 07:00.0"), std::string::npos) << dialog.err;
    const CtlResult ctl =
        s.Ctl("update " + (s.program / "base.rom").string() + " -c all --serial 0=SN-0 --serial 07:00.0=SN-7");
    EXPECT_EQ(ctl.status, 246) << ctl.err;
    EXPECT_NE(ctl.err.find("no controller in slot 07:00.0"), std::string::npos) << ctl.err;
    size_t skipped = 0;
    EXPECT_TRUE(s.Record(skipped).empty());
}

}  // namespace
}  // namespace j45x::test
