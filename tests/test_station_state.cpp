// The simulated station keeps its state in its state folder as a card keeps
// it: every completed flash command and register write is in the files at
// once, so a j45xctl killed at any point leaves the flash as a real card would
// be left, and two programs on one station never undo each other's work.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CtlRunner.h"

namespace j45x::test {
namespace {

namespace fs = std::filesystem;

constexpr size_t kPartSize = 0x20000;  // both example flashes are 128 KB
constexpr int kKilled = 128 + SIGKILL;  // as the shell reports a program killed by SIGKILL

struct StationState : ::testing::Test {
    j45x::test::ExampleStationCopy example{100000};
    fs::path state = example.dir / "station-state";

    // The accesses a whole update of controller 0 to this image makes.
    uint64_t AccessesOfAnUpdate(const std::string& image) {
        Edit([&](nlohmann::json& d) { d["statistics_file"] = "stats.json"; });
        EXPECT_EQ(Run("update -c 0 " + image).status, 0);
        std::ifstream stats((example.dir / "stats.json").string());
        fs::remove_all(state);
        return nlohmann::json::parse(stats)["total"].get<uint64_t>();
    }
    // Changes the station file: f receives its JSON document.
    template <typename F>
    void Edit(F f) {
        std::ifstream in(example.station);
        nlohmann::json doc = nlohmann::json::parse(in);
        f(doc);
        std::ofstream(example.station) << doc.dump(2);
    }
    CtlResult Run(const std::string& args, const std::string& env = "") { return RunCtl(example.Sim() + args, env); }
    std::string Flash0() { return FileBytes(state / "flash-02-00-0.bin"); }
    // A second image of the example's size: every byte differs from the example's.
    std::string WriteOtherImage(const std::string& name) {
        std::string bytes = FileBytes(example.image);
        for (char& c : bytes) c = static_cast<char>(~c);
        std::ofstream((example.dir / name).string(), std::ios::binary) << bytes;
        return (example.dir / name).string();
    }
};

std::string Padded(const std::string& image) { return image + std::string(kPartSize - image.size(), '\xFF'); }

// How far an update to `image` from `old` has come by what the card holds: 0
// the old content (nothing erased yet), 1 + n the erase done and the first n
// bytes of the image programmed (in address order, the rest still erased);
// -1 for anything else, which no point of the update leaves.
long Progress(const std::string& flash, const std::string& old, const std::string& image) {
    if (flash == old) return 0;
    if (flash.size() != kPartSize) return -1;
    size_t p = 0;
    while (p < image.size() && flash[p] == image[p]) ++p;
    for (size_t i = p; i < kPartSize; ++i)
        if (flash[i] != '\xFF') return -1;
    return 1 + static_cast<long>(p);
}

TEST_F(StationState, SetModeIsReadBackByTheNextRun) {
    CtlResult before = Run("reg 0x0DB2 -n 1");
    ASSERT_EQ(before.status, 0) << before.err;
    EXPECT_EQ(before.out, "0DB2: 00\n");
    ASSERT_EQ(Run("set-mode -p 1 -g 2 -t LBP").status, 0);
    CtlResult after = Run("reg 0x0DB2 -n 1");
    EXPECT_EQ(after.out, "0DB2: AD\n") << "LBP (0x8D) at Gen2 (0x20), kept by the card";
}

TEST_F(StationState, ListVerboseShowsTheProtectionTheLastRunLeft) {
    CtlResult fresh = Run("list --verbose");
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_NE(fresh.out.find("MX25L100(2)5C/1006E  status 0x1C (protected)\n"), std::string::npos) << fresh.out;

    // An update killed while it programs (the flash unprotected) leaves it
    // so, and the next run sees it so.
    const std::string image = WriteOtherImage("b.rom");
    const uint64_t total = AccessesOfAnUpdate(image);
    bool seen = false;
    for (int k = 1; k < 10 && !seen; ++k) {
        Edit([&](nlohmann::json& d) { d["faults"]["die_at_access"] = total * k / 10; });
        EXPECT_EQ(Run("update -c 0 " + image).status, kKilled);
        Edit([](nlohmann::json& d) { d.erase("faults"); });
        CtlResult killed = Run("list -v");
        seen = killed.out.find("MX25L100(2)5C/1006E  status 0x00 (unprotected)\n") != std::string::npos;
    }
    EXPECT_TRUE(seen) << "no kill point left the flash unprotected";
}

// Kill -9 at points spread over a whole update: after each the flash is a
// state the update passes through, and the next update recovers the card.
// Controller 0 programs pages, controller 1 (an SST part) byte by byte.
struct KilledUpdate : StationState, ::testing::WithParamInterface<int> {};

TEST_P(KilledUpdate, LeavesACardTheNextUpdateRecovers) {
    const int controller = GetParam();
    const fs::path flashFile = state / (controller == 0 ? "flash-02-00-0.bin" : "flash-03-00-0.bin");
    const std::string old = controller == 0 ? Padded(FileBytes(example.image)) : std::string(kPartSize, '\xFF');
    const std::string image = WriteOtherImage("b.rom");
    const std::string want = Padded(FileBytes(image));
    const std::string select = " -c " + std::to_string(controller) + " ";
    Edit([&](nlohmann::json& d) { d["statistics_file"] = "stats.json"; });
    ASSERT_EQ(Run("update" + select + image).status, 0);
    std::ifstream stats((example.dir / "stats.json").string());
    const uint64_t total = nlohmann::json::parse(stats)["total"].get<uint64_t>();
    ASSERT_GT(total, 1000u);

    // Ten points spread evenly, and one among the last accesses (the end of
    // the verify, which is short beside byte-by-byte programming). The
    // count of status readings follows the machine's speed, so a run may end
    // before that last point: it has then passed, as an update not killed must.
    std::vector<uint64_t> points;
    for (int k = 1; k <= 10; ++k) points.push_back(total * k / 11);
    points.push_back(total - 20);
    long last = 0;
    int partly = 0;
    for (const uint64_t at : points) {
        fs::remove_all(state);
        Edit([&](nlohmann::json& d) { d["faults"]["die_at_access"] = at; });
        CtlResult killed = Run("update" + select + image);
        if (at == points.back() && killed.status == 0) {
            EXPECT_TRUE(FileBytes(flashFile) == want) << "ended before access " << at << ": passed";
            last = 1 + static_cast<long>(FileBytes(image).size());
            continue;
        }
        ASSERT_EQ(killed.status, kKilled) << "access " << at << ": not killed";
        // Each later point has come at least as far.
        const long progress = Progress(FileBytes(flashFile), old, FileBytes(image));
        EXPECT_GE(progress, last) << "killed at access " << at;
        last = progress;
        if (progress > 1 && progress <= static_cast<long>(FileBytes(image).size())) ++partly;

        Edit([](nlohmann::json& d) { d.erase("faults"); });
        CtlResult again = Run("update" + select + image);
        ASSERT_EQ(again.status, 0) << "after a kill at access " << at << ": " << again.out << again.err;
        EXPECT_TRUE(FileBytes(flashFile) == want) << "after a kill at access " << at;
    }
    // Some points fell inside the programming (a half-written card), and the
    // last ones after it: the points cover the whole update.
    EXPECT_GE(partly, 2);
    EXPECT_EQ(last, 1 + static_cast<long>(FileBytes(image).size())) << "the last point is after the programming";
}

INSTANTIATE_TEST_SUITE_P(PagesAndSst, KilledUpdate, ::testing::Values(0, 1),
                         [](const auto& info) { return std::string(info.param == 0 ? "Pages" : "Sst"); });

// A state file that cannot take a write ends the run with a failure, never a pass.
TEST_F(StationState, StateThatCannotBeWrittenNeverPasses) {
    ASSERT_EQ(Run("list").status, 0);  // the state files exist, at their full size
    const std::string image = WriteOtherImage("b.rom");
    // Files may not grow past 16 KB: the erase and the programs above it fail.
    const std::string cmd = "sh -c \"trap '' XFSZ; ulimit -f 32; exec " + CtlPath() + " " +
                            example.Sim() + "update -c 0 " + image + " >" + (example.dir / "out").string() + " 2>" + (example.dir / "err").string() +
                            "\"";
    const int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_NE(WEXITSTATUS(st), 0);
    const std::string err = FileBytes(example.dir / "err");
    EXPECT_NE(err.find("could not keep its state"), std::string::npos) << err;
}

TEST_F(StationState, StateFolderThatCannotBeCreatedIsRefused) {
    Edit([](nlohmann::json& d) { d["state_folder"] = "station.json/state"; });
    CtlResult r = Run("update " + example.image);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out.find("PASS"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("station.json/state"), std::string::npos) << r.err;
}

// ---- two programs on one station

// Starts j45xctl in the background; returns its pid.
pid_t Spawn(const std::string& args, const std::string& out) {
    const std::string cmd = CtlPath() + " " + args + " >" + out + " 2>&1";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

int Wait(pid_t pid) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Waits until a j45xctl holds the station's lock (its name is in the lock file).
bool WaitForHolder(const fs::path& lockFile) {
    for (int i = 0; i < 2000; ++i) {
        if (FileBytes(lockFile).rfind("j45xctl ", 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

struct TwoPrograms : StationState {
    TwoPrograms() {
        // Slow enough that the first update is still running when the second starts.
        Edit([](nlohmann::json& d) { d["time_scale"] = 10; });
    }
};

TEST_F(TwoPrograms, SecondUpdateIsRefusedAndTheFlashHoldsTheFirstImage) {
    const std::string a = WriteOtherImage("a.rom");
    const std::string b = example.image;
    pid_t first = Spawn(example.Sim() + "update -c 0 " + a, (example.dir / "first.out").string());
    ASSERT_TRUE(WaitForHolder(state / ".station.lock"));
    CtlResult second = Run("update -c 0 " + b);
    EXPECT_EQ(second.status, 75);
    EXPECT_EQ(second.out, "") << "the refused update prints no verdict";
    EXPECT_NE(second.err.find("in use by j45xctl (pid "), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("nothing was done"), std::string::npos) << second.err;
    EXPECT_EQ(Wait(first), 0) << FileBytes(example.dir / "first.out");
    EXPECT_EQ(Flash0(), Padded(FileBytes(a)));
}

TEST_F(TwoPrograms, WaitingUpdateRunsAfterTheFirstAndItsImageIsKept) {
    const std::string a = WriteOtherImage("a.rom");
    const std::string b = example.image;
    pid_t first = Spawn(example.Sim() + "update -c 0 " + a, (example.dir / "first.out").string());
    ASSERT_TRUE(WaitForHolder(state / ".station.lock"));
    CtlResult second = Run("--wait update -c 0 " + b);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(Wait(first), 0);
    EXPECT_EQ(Flash0(), Padded(FileBytes(b)));
}

TEST_F(TwoPrograms, LoopbackDuringAnUpdateCannotUndoIt) {
    const std::string a = WriteOtherImage("a.rom");
    pid_t update = Spawn(example.Sim() + "update -c 0 " + a, (example.dir / "update.out").string());
    ASSERT_TRUE(WaitForHolder(state / ".station.lock"));
    CtlResult refused = Run("loopback -c 0 -p 0");
    EXPECT_EQ(refused.status, 75);
    CtlResult waited = Run("--wait loopback -c 0 -p 0");
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_EQ(Wait(update), 0);
    EXPECT_EQ(Run("check -c 0 " + a).status, 0);
}

}  // namespace
}  // namespace j45x::test
