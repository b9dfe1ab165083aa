// j45xctl update, check and read-flash on a copy of the example station.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "CtlRunner.h"

namespace j45x::test {
namespace {

namespace fs = std::filesystem;

struct ExampleStation : ::testing::Test {
    j45x::test::ExampleStationCopy example;
    const fs::path& dir = example.dir;
    const std::string sim = example.Sim();
    const std::string& image = example.image;
};

TEST_F(ExampleStation, UpdateThenCheckPassAndReadFlashReturnsTheImage) {
    CtlResult update = RunCtl(sim + "update " + image);
    EXPECT_EQ(update.status, 0) << update.out;
    EXPECT_NE(update.out.find("0  PASS  MXIC MX25L100(2)5C/1006E"), std::string::npos) << update.out;
    EXPECT_NE(update.out.find("1  PASS  SST SST25VF010A"), std::string::npos) << update.out;

    // A later run sees what this one wrote (state folder beside the station copy).
    CtlResult check = RunCtl(sim + "check " + image + " -c all");
    EXPECT_EQ(check.status, 0) << check.out;

    const fs::path out = dir / "backup.bin";
    CtlResult read = RunCtl(sim + "read-flash -c 1 -o " + out.string());
    EXPECT_EQ(read.status, 0) << read.out;
    const std::string want = FileBytes(image);
    const std::string got = FileBytes(out);
    ASSERT_EQ(got.size(), 0x20000u);
    EXPECT_EQ(got.substr(0, want.size()), want);
    EXPECT_EQ(got.substr(want.size()), std::string(0x20000 - want.size(), '\xFF'));
}

TEST_F(ExampleStation, CheckOfAnotherImageFailsWithTheCompareCode) {
    std::string other = FileBytes(image);
    other[0x1234] ^= 0x01;
    const fs::path otherPath = dir / "other.rom";
    std::ofstream(otherPath, std::ios::binary) << other;
    CtlResult check = RunCtl(sim + "check " + otherPath.string() + " -c 0");
    EXPECT_EQ(check.status, 250) << check.out;  // -6 in its low 8 bits
    EXPECT_NE(check.out.find("0  FAIL  -6"), std::string::npos) << check.out;
}

// A controller's FAIL line ends with the backend's reason when it gave one:
// the station's own words for its fault, or its default naming the fault;
// a controller that failed on its own (a compare) has none.
TEST_F(ExampleStation, AFailLineGivesTheBackendsReason) {
    struct Case {
        const char* command;
        const char* reason;  // the fault's "reason"; null: none given
        const char* line0;
        const char* line1;  // controller 1, on a flash without a fault
    } cases[] = {
        {"update", "bus error on the bench", "0  FAIL  -1 (IO error): bus error on the bench\n",
         "1  PASS  SST SST25VF010A\n"},
        {"check", nullptr, "0  FAIL  -1 (IO error): the station's config_write fault at 02:00.0 offset 0xF4\n",
         "1  FAIL  -6 (Flash content differs from the image)\n"},  // blank; 0's reason is not its own
    };
    for (const Case& c : cases) {
        fs::remove_all(dir / "station-state");
        example.EditStation([&](nlohmann::json& doc) {
            nlohmann::json fault = {{"bus", 2}, {"device", 0}, {"function", 0}, {"offset", "0xF4"}, {"skip", 200}};
            if (c.reason != nullptr) fault["reason"] = c.reason;
            doc["faults"] = {{"config_write", {fault}}};
        });
        const CtlResult r = RunCtl(sim + c.command + " " + image + " -c all");
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        EXPECT_NE(r.out.find(c.line0), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.line1), std::string::npos) << r.out;
    }
}

TEST_F(ExampleStation, RefusesBadSelectionsAndOversizedImages) {
    EXPECT_EQ(RunCtl(sim + "check " + image + " -c 7").status, 2);  // not a controller number: the command line
    const fs::path big = dir / "big.rom";
    std::ofstream(big, std::ios::binary) << std::string(0x20001, '\0');
    EXPECT_EQ(RunCtl(sim + "update " + big.string()).status, 246);
    // Both flashes hold what they held at start: the example image, and nothing.
    const std::string want = FileBytes(image);
    EXPECT_EQ(FileBytes(dir / "station-state" / "flash-02-00-0.bin").substr(0, want.size()), want);
    EXPECT_EQ(FileBytes(dir / "station-state" / "flash-03-00-0.bin"), std::string(0x20000, '\xFF'));
}

TEST(FlashCommandHelp, EverySubcommandHasHelp) {
    for (const char* sub : {"read-flash", "check", "update"}) {
        CtlResult r = RunCtl(std::string(sub) + " --help");
        EXPECT_EQ(r.status, 0) << sub;
        EXPECT_NE(r.out.find("--controller"), std::string::npos) << sub;
    }
}

// j45xctl copied into a folder of its own and started through a link, as a
// station starts it from /usr/bin: Result.log lands beside the program, holds
// FAIL as soon as a run fails and PASS only after a run in which all passed.
TEST_F(ExampleStation, ResultLogLandsBesideTheProgramFoundThroughTheLink) {
    const fs::path program = dir / "program";
    const fs::path bin = dir / "bin";
    fs::create_directories(program);
    fs::create_directories(bin);
    fs::copy_file(J45XCTL_PATH, program / "j45xctl");
    fs::copy_file(fs::path(J45XCTL_PATH).parent_path() / "ZELJ45XMPTool.json", program / "ZELJ45XMPTool.json");
    fs::create_symlink(program / "j45xctl", bin / "j45xctl");
    const std::string ctl = (bin / "j45xctl").string();
    const fs::path resultLog = program / "Result.log";

    std::string other = FileBytes(image);
    other[0x40] ^= 0x01;
    const fs::path otherPath = dir / "other.rom";
    std::ofstream(otherPath, std::ios::binary) << other;

    CtlResult update = RunProgram(ctl, sim + "update " + image + " --result-log");
    EXPECT_EQ(update.status, 0) << update.err;
    EXPECT_EQ(FileBytes(resultLog), "PASS");
    EXPECT_EQ(RunProgram(ctl, sim + "check " + otherPath.string() + " --result-log").status, 250);
    EXPECT_EQ(FileBytes(resultLog), "FAIL");
    // A run that cannot start does not leave an earlier PASS behind either.
    ASSERT_EQ(RunProgram(ctl, sim + "check " + image + " --result-log").status, 0);
    EXPECT_EQ(RunProgram(ctl, sim + "check " + (dir / "missing.rom").string() + " --result-log").status, 251);
    EXPECT_EQ(FileBytes(resultLog), "FAIL");
    EXPECT_FALSE(fs::exists(bin / "Result.log"));
    // Without the option nothing is written.
    fs::remove(resultLog);
    EXPECT_EQ(RunProgram(ctl, sim + "check " + image).status, 0);
    EXPECT_FALSE(fs::exists(resultLog));
}

}  // namespace
}  // namespace j45x::test
