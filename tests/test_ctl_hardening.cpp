// j45xctl as a careless or hostile user drives it: files that are not what
// they seem, paths that point at the station itself, numbers it must not
// guess at, and inputs that used to end it with an uncaught exception.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "CtlRunner.h"

namespace j45x::test {
namespace {

namespace fs = std::filesystem;

struct CtlHardening : ::testing::Test {
    j45x::test::ExampleStationCopy example{100000};
    CtlResult Run(const std::string& args) { return RunCtl(example.Sim() + args); }
    std::string In(const std::string& name) const { return (example.dir / name).string(); }
    template <typename F>
    void Edit(F f) {
        example.EditStation(f);
    }
};

TEST_F(CtlHardening, EmptyImageNameEndsWithFileNotFoundNotAnAbort) {
    for (const char* cmd : {"update ''", "check ''"}) {
        CtlResult r = Run(cmd);
        EXPECT_EQ(r.status, 251) << cmd << ": " << r.err;
        EXPECT_NE(r.err.find("No image file named"), std::string::npos) << r.err;
    }
}

TEST_F(CtlHardening, ImagesThatAreNoFilesAreRefusedWithoutWaiting) {
    ASSERT_EQ(::mkfifo(In("fifo.rom").c_str(), 0600), 0);
    fs::create_directory(In("folder.rom"));
    for (const std::string& path : {In("fifo.rom"), In("folder.rom"), std::string("/dev/zero")}) {
        CtlResult r = Run("update -c 0 " + path);
        EXPECT_EQ(r.status, 251) << path;
        EXPECT_NE(r.err.find("Cannot use the image " + path), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << path;
    }
}

TEST_F(CtlHardening, EmptyImageIsRefusedOnceNamingTheFile) {
    std::ofstream(In("empty.rom")).close();
    CtlResult r = Run("update " + In("empty.rom"));
    EXPECT_EQ(r.status, 246);
    EXPECT_EQ(r.err, "Cannot use the image " + In("empty.rom") + ": the file is empty\n");
    EXPECT_EQ(r.out, "") << "no per-controller FAIL lines";
}

TEST_F(CtlHardening, StationFilesThatAreNoFilesAreRefused) {
    ASSERT_EQ(::mkfifo(In("fifo.json").c_str(), 0600), 0);
    CtlResult fifo = RunCtl("--simulate " + In("fifo.json") + " list");
    EXPECT_EQ(fifo.status, 2);
    EXPECT_NE(fifo.err.find("a FIFO"), std::string::npos) << fifo.err;

    Edit([](nlohmann::json& d) { d["functions"][2]["controller"]["flash"]["image"] = "/dev/zero"; });
    CtlResult zero = Run("list");
    EXPECT_EQ(zero.status, 2);
    EXPECT_NE(zero.err.find("/dev/zero"), std::string::npos) << zero.err;
}

TEST_F(CtlHardening, ReadFlashWritesOnlyRegularFilesAndNeverTheStationsOwn) {
    Edit([](nlohmann::json& d) { d["statistics_file"] = "stats.json"; });
    ASSERT_EQ(::mkfifo(In("out.fifo").c_str(), 0600), 0);
    // Device nodes of the test's own behind links in the scratch folder: a
    // tool that got this wrong could only replace these, never the machine's.
    ASSERT_TRUE(MakeOwnDevice(In("full.dev"), 7));
    ASSERT_TRUE(MakeOwnDevice(In("null.dev"), 3));
    fs::create_symlink(In("full.dev"), In("full"));
    fs::create_symlink(In("null.dev"), In("null"));
    ASSERT_EQ(Run("list").status, 0);  // the state folder and its files exist
    const std::string station = FileBytes(example.station);
    const std::string image = FileBytes(example.image);
    const std::string state = FileBytes(example.dir / "station-state" / "flash-02-00-0.bin");
    for (const std::string& out :
         {In("full"), In("null"), In("out.fifo"), example.dir.string(), example.station,
          In("station-state/flash-02-00-0.bin"), In("station-state/new.bin"), In("stats.json"), example.image}) {
        CtlResult r = Run("read-flash -c 0 -o " + out);
        EXPECT_EQ(r.status, 246) << out;
        EXPECT_NE(r.err.find("Will not write " + out), std::string::npos) << r.err;
        // Nothing was read from the controller: the refusal came first.
        std::ifstream stats(In("stats.json"));
        if (stats) {
            EXPECT_EQ(nlohmann::json::parse(stats)["PCI_Read_DWORD"], 0) << out;
        }
    }
    EXPECT_TRUE(fs::is_symlink(In("full"))) << "the link to the device is still a link";
    EXPECT_TRUE(fs::is_character_file(In("full.dev")));
    EXPECT_TRUE(fs::is_character_file(In("null.dev")));
    EXPECT_EQ(FileBytes(example.station), station);
    EXPECT_EQ(FileBytes(example.image), image) << "the station's initial image";
    EXPECT_EQ(FileBytes(example.dir / "station-state" / "flash-02-00-0.bin"), state);
    EXPECT_FALSE(fs::exists(In("station-state/new.bin")));
}

TEST_F(CtlHardening, BackslashInACommandLinePathIsPartOfTheName) {
    fs::copy_file(example.image, In("fw\\v2.rom"));
    CtlResult r = Run("update -c 0 '" + In("fw\\v2.rom") + "'");
    EXPECT_EQ(r.status, 0) << r.err;
}

// One rule for a controller in every subcommand: a digit 0-3 (or "all");
// anything else is the command line's fault (2), a number without a
// controller behind it is refused after the scan (246).
TEST_F(CtlHardening, ControllerNumbersFollowOneRule) {
    struct Case {
        std::string args;
        int status;
    };
    const Case cases[] = {
        {"reg 0x0A02 -c 0x1", 2},     {"update " + example.image + " -c 0x1", 2},
        {"loopback -c 0x1", 2},       {"reg 0x0A02 -c 7", 2},
        {"check " + example.image + " -c -1", 2}, {"reg 0x0A02 -c all", 2},
        {"reg 0x0A02 -c 3", 246},     {"check " + example.image + " -c 3", 246},
        {"loopback -c 3", 246},       {"reg 0x0A02 -c 1", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(Run(c.args).status, c.status) << c.args;
}

TEST_F(CtlHardening, CommandLineRefusalsExitWith2AndHelpWith0) {
    for (const char* args : {"reg 0x5000", "reg", "list --no-such-option", "no-such-command", "loopback -p 9", ""}) {
        CtlResult r = Run(args);
        EXPECT_EQ(r.status, 2) << args << ": " << r.err;
    }
    EXPECT_EQ(Run("update --help").status, 0);
}

TEST_F(CtlHardening, CompareFailureHasItsText) {
    std::string other = FileBytes(example.image);
    other[10] ^= 0x01;
    std::ofstream(In("other.rom"), std::ios::binary) << other;
    CtlResult r = Run("check -c 0 " + In("other.rom"));
    EXPECT_EQ(r.status, 250);
    EXPECT_EQ(r.out, "0  FAIL  -6 (Flash content differs from the image)\n");
}

TEST_F(CtlHardening, ControllersPastTheFourthAreReportedAsLeftOut) {
    Edit([](nlohmann::json& d) {
        nlohmann::json extra = d["functions"][3];
        for (int bus = 4; bus <= 6; ++bus) {
            extra["bus"] = bus;
            d["functions"].push_back(extra);
        }
    });
    CtlResult list = Run("list --no-flash");
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.err, "Controller at 06:00.0 left out: only the first four controllers are used\n");
    CtlResult update = Run("check " + example.image + " -c all");
    EXPECT_NE(update.err.find("06:00.0 left out"), std::string::npos) << update.err;
}

}  // namespace

namespace {

// A run record named as a FIFO is neither waited on nor written: the update
// still ends, says it could not append, fails (a run the record does not
// hold is not a passing run), and report reads nothing from it.
TEST_F(CtlHardening, RunRecordThatIsAFifoNeitherHangsNorIsWritten) {
    ASSERT_EQ(::mkfifo(In("runs.fifo").c_str(), 0600), 0);
    std::ifstream in(j45x::test::SourcePath("config/ZELJ45XMPTool.json"));
    nlohmann::json config = nlohmann::json::parse(in);
    config["run_record"] = In("runs.fifo");
    std::ofstream(In("tool.json")) << config.dump();
    CtlResult update = Run("--config " + In("tool.json") + " update -c 0 " + example.image);
    EXPECT_EQ(update.status, 255) << update.err;
    EXPECT_NE(update.err.find("Cannot append to the run record"), std::string::npos) << update.err;
    CtlResult report = Run("--config " + In("tool.json") + " report");
    EXPECT_NE(report.status, -1);
}

}  // namespace

namespace {

TEST_F(CtlHardening, GenerateDoesNotWriteIntoTheStationsStateFolder) {
    ASSERT_EQ(Run("list").status, 0);
    std::string base = example.image;
    for (char& c : base) c = c == '/' ? '\\' : c;  // the settings file's own separator
    std::ofstream(In("s.ini"), std::ios::binary) << "[fw]\r\nfw_binary_name=" << base << "\r\n";
    CtlResult r = Run("generate " + In("s.ini") + " --out-dir " + In("station-state"));
    EXPECT_EQ(r.status, 246) << r.err;
    EXPECT_NE(r.err.find("one of the simulated station's own files"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(In("station-state/Config_NewRom.rom")));
    EXPECT_EQ(Run("generate " + In("s.ini") + " --out-dir " + example.dir.string()).status, 0);
}

}  // namespace

}  // namespace j45x::test
