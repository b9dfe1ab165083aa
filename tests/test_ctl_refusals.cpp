// j45xctl and the station, round two: links followed to the file they name,
// no file written over that belongs to the station or the program, and every
// bad input refused with its reason and its documented status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "CtlRunner.h"

namespace j45x::test {
namespace {

namespace fs = std::filesystem;

struct CtlRefusals : ::testing::Test {
    ExampleStationCopy example{100000};
    CtlResult Run(const std::string& args) { return RunCtl(example.Sim() + args); }
    std::string In(const std::string& name) const { return (example.dir / name).string(); }
    std::string State(const std::string& name) const { return In("station-state/" + name); }
    template <typename F>
    void Edit(F f) {
        example.EditStation(f);
    }
    // A tool configuration in the scratch folder: the shipped one with changes.
    template <typename F>
    std::string Config(F f) {
        std::ifstream in(SourcePath("config/ZELJ45XMPTool.json"));
        nlohmann::json doc = nlohmann::json::parse(in);
        f(doc);
        std::ofstream(In("tool.json")) << doc.dump(2);
        return "--config " + In("tool.json") + " ";
    }
    void SetUp() override { ASSERT_EQ(Run("list").status, 0) << "the state folder and its files exist"; }
};

// Links at a flash's state file: read-flash and generate refuse them before
// anything is read, and both flashes keep their own content.
TEST_F(CtlRefusals, LinksIntoTheStateFolderAreRefusedByTheirTarget) {
    const std::string flash0 = FileBytes(State("flash-02-00-0.bin"));
    const std::string flash1 = FileBytes(State("flash-03-00-0.bin"));
    fs::create_symlink(State("flash-02-00-0.bin"), In("backup.rom"));
    CtlResult single = Run("read-flash -c 1 -o " + In("backup.rom"));
    EXPECT_EQ(single.status, 246) << single.err;
    EXPECT_NE(single.err.find("one of the simulated station's own files"), std::string::npos) << single.err;

    fs::create_symlink(State("flash-02-00-0.bin"), In("out-1.bin"));
    CtlResult all = Run("read-flash -c all -o " + In("out.bin"));
    EXPECT_EQ(all.status, 246) << all.err;
    EXPECT_FALSE(fs::exists(In("out-0.bin"))) << "refused before the first controller was read";

    fs::create_directory(In("program"));
    fs::create_symlink(State("flash-03-00-0.bin"), In("program/Config_NewRom.rom"));
    std::string base = example.image;
    std::ofstream(In("s.ini"), std::ios::binary) << "[fw]\r\nfw_binary_name=" << base << "\r\n";
    CtlResult generate = Run("generate " + In("s.ini") + " --out-dir " + In("program"));
    EXPECT_EQ(generate.status, 246) << generate.err;

    EXPECT_TRUE(FileBytes(State("flash-02-00-0.bin")) == flash0);
    EXPECT_TRUE(FileBytes(State("flash-03-00-0.bin")) == flash1);
    EXPECT_EQ(Run("list").status, 0) << "the station is still whole";
}

// The program's own files and a read-only file are no outputs, even for root.
TEST_F(CtlRefusals, ReadFlashLeavesTheProgramsOwnFilesAndReadOnlyFiles) {
    // The program is run from the scratch folder, by a name of its own there
    // (a hard link, else a copy): a write would rename a new file over that
    // name, never over the built program.
    fs::create_directory(In("bin"));
    std::error_code linked;
    fs::create_hard_link(J45XCTL_PATH, In("bin/j45xctl"), linked);
    if (linked) fs::copy_file(J45XCTL_PATH, In("bin/j45xctl"));
    fs::copy_file(SourcePath("config/ZELJ45XMPTool.json"), In("bin/ZELJ45XMPTool.json"));
    std::ofstream(In("ro.rom")) << "read-only";
    fs::permissions(In("ro.rom"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::create_symlink(In("bin/j45xctl"), In("program-link"));
    struct stat before {};
    ASSERT_EQ(::stat(In("bin/j45xctl").c_str(), &before), 0);
    const std::string config = FileBytes(In("bin/ZELJ45XMPTool.json"));
    for (const std::string& out :
         {In("bin/j45xctl"), In("program-link"), In("bin/ZELJ45XMPTool.json"), In("ro.rom")}) {
        CtlResult r = RunProgram(In("bin/j45xctl"), example.Sim() + "read-flash -c 0 -o " + out);
        EXPECT_EQ(r.status, 246) << out << ": " << r.err;
        EXPECT_NE(r.err.find("Will not write " + out), std::string::npos) << r.err;
    }
    struct stat after {};
    ASSERT_EQ(::stat(In("bin/j45xctl").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the program's file was not replaced";
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_TRUE(FileBytes(In("bin/ZELJ45XMPTool.json")) == config);
    EXPECT_EQ(FileBytes(In("ro.rom")), "read-only");
}

// Numbered outputs are made only beside a regular file, never beside a
// device (as root "/dev/null" with -c all once made "/dev/null-0").
TEST_F(CtlRefusals, NumberedOutputsBesideADeviceAreRefusedBeforeAnyRead) {
    fs::create_directory(In("devices"));
    ASSERT_TRUE(MakeOwnDevice(In("devices/null")));
    fs::create_symlink(In("devices/null"), In("null-link"));
    ASSERT_EQ(::mkfifo(In("devices/fifo").c_str(), 0600), 0);
    for (const std::string& base : {In("devices/null"), In("null-link"), In("devices/fifo")}) {
        CtlResult r = Run("read-flash -c all -o " + base);
        EXPECT_EQ(r.status, 246) << base << ": " << r.err;
        EXPECT_NE(r.err.find("Will not write " + base), std::string::npos) << r.err;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(In("devices")), fs::directory_iterator()), 2)
        << "no numbered file beside the device";
    EXPECT_FALSE(fs::exists(In("null-link-0")));
}

// An output that cannot be written is said to be that, not a failed read.
TEST_F(CtlRefusals, AnOutputInAMissingFolderIsRefusedBeforeTheRead) {
    fs::create_symlink(In("gone/x.rom"), In("dangling"));
    for (const std::string& out : {In("gone/x.rom"), In("dangling")}) {
        CtlResult r = Run("read-flash -c 0 -o " + out);
        EXPECT_EQ(r.status, 251) << out << ": " << r.err;
        EXPECT_NE(r.err.find("does not exist"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("flash read failed"), std::string::npos) << r.err;
    }
}

// The statistics file follows the rule too: refused at start (status 2, with
// the reason), never a silent 0 or one of the station's files overwritten.
TEST_F(CtlRefusals, StatisticsFilesThatCannotBeWrittenRefuseTheStation) {
    ASSERT_TRUE(MakeOwnDevice(In("full.dev"), 7));
    ASSERT_EQ(::mkfifo(In("stats.fifo").c_str(), 0600), 0);
    fs::create_directory(In("folder"));
    const std::string station = FileBytes(example.station);
    const std::string image = FileBytes(example.image);
    const std::string state = FileBytes(State("flash-02-00-0.bin"));
    const std::string lock = FileBytes(State(".station.lock"));
    for (const std::string& stats :
         {std::string("station.json"), std::string("example-fw.rom"), std::string("station-state/flash-02-00-0.bin"),
          std::string("station-state/registers-02-00-0.bin"), std::string("station-state/.station.lock"),
          std::string("full.dev"), std::string("stats.fifo"), std::string("folder"), std::string("gone/stats.json")}) {
        Edit([&](nlohmann::json& d) { d["statistics_file"] = stats; });
        CtlResult r = Run("list");
        EXPECT_EQ(r.status, 2) << stats << ": " << r.err;
        EXPECT_NE(r.err.find("statistics_file"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("cannot be written"), std::string::npos) << r.err;
        std::ofstream(example.station) << station;
    }
    EXPECT_TRUE(FileBytes(example.image) == image);
    EXPECT_TRUE(FileBytes(State("flash-02-00-0.bin")) == state);
    EXPECT_TRUE(FileBytes(State(".station.lock")) == lock);
    EXPECT_TRUE(fs::is_character_file(In("full.dev")));
    Edit([&](nlohmann::json& d) { d["statistics_file"] = "station-state/stats.json"; });
    EXPECT_EQ(Run("list").status, 0) << "a file of its own beside the state files is fine";
}

TEST_F(CtlRefusals, TwoFlashesWithOneStateNameAreRefused) {
    Edit([](nlohmann::json& d) {
        d["functions"][2]["controller"]["flash"]["state_name"] = "shared.bin";
        d["functions"][3]["controller"]["flash"]["state_name"] = "shared.bin";
        d["functions"][3]["controller"]["flash"]["part"] = d["functions"][2]["controller"]["flash"]["part"];
    });
    CtlResult r = Run("list");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("functions[3].controller.flash.state_name"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("already the state file of functions[2]"), std::string::npos) << r.err;
}

// A run record that is something else is neither cut nor appended to.
TEST_F(CtlRefusals, ARunRecordThatIsNoRunRecordIsLeftByteForByte) {
    // A text, an image and a station file that are not this station's own.
    std::ofstream(In("notes.txt")) << "first line\nsecond line without its end";
    fs::copy_file(example.image, In("other-fw.rom"));
    fs::copy_file(example.station, In("other-station.json"));
    const std::string files[] = {In("notes.txt"), In("other-fw.rom"), In("other-station.json")};
    for (const std::string& record : files) {
        const std::string before = FileBytes(record);
        const std::string config = Config([&](nlohmann::json& d) { d["run_record"] = record; });
        CtlResult r = RunCtl(config + example.Sim() + "check -c 0 " + example.image);
        EXPECT_EQ(r.status, 255) << "a card the record does not hold does not pass: " << r.err;
        EXPECT_NE(r.err.find("Cannot append to the run record " + record + ": it is not a run record"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(FileBytes(record) == before) << record;
    }
    // A real record with a torn tail is still repaired and appended to.
    std::ofstream(In("runs.jsonl")) << "{\"kind\":\"run\"}\n{\"kind\":\"xq";
    const std::string config = Config([&](nlohmann::json& d) { d["run_record"] = In("runs.jsonl"); });
    EXPECT_EQ(RunCtl(config + example.Sim() + "check -c 0 " + example.image).status, 0);
    const std::string record = FileBytes(In("runs.jsonl"));
    EXPECT_EQ(record.rfind("{\"kind\":\"run\"}\n{", 0), 0u) << record;
    EXPECT_EQ(record.find("xq"), std::string::npos) << "the torn tail was cut";
}

// A tool configuration that cannot be read whole is refused, never half used:
// an image off the approved list is never written because of it.
TEST_F(CtlRefusals, AToolConfigurationThatCannotBeReadWholeIsRefused) {
    const std::string good(64, 'a');
    const std::string flash = FileBytes(State("flash-02-00-0.bin"));
    struct Case {
        const char* name;
        nlohmann::json approved;
        const char* field;
    };
    const Case cases[] = {
        {"one bad hash", {good, "xyz"}, "approved_images[1]"},
        {"not a list", "abc", "approved_images"},
    };
    std::ofstream(In("other.rom"), std::ios::binary) << std::string(1024, '\x42');
    for (const Case& c : cases) {
        const std::string config = Config([&](nlohmann::json& d) { d["approved_images"] = c.approved; });
        CtlResult r = RunCtl(config + example.Sim() + "update -c 0 " + In("other.rom"));
        EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.field), std::string::npos) << r.err;
    }
    const std::string typed[] = {R"("parallel_run": "yes")", R"("run_record": 5)", R"("aproved_images": [])"};
    const char* fields[] = {"parallel_run", "run_record", "aproved_images"};
    for (size_t i = 0; i < std::size(typed); ++i) {
        std::ofstream(In("tool.json")) << "{" << typed[i] << "}";
        CtlResult r = RunCtl("--config " + In("tool.json") + " " + example.Sim() + "list");
        EXPECT_EQ(r.status, 2) << typed[i] << ": " << r.err;
        EXPECT_NE(r.err.find(fields[i]), std::string::npos) << r.err;
    }
    EXPECT_TRUE(FileBytes(State("flash-02-00-0.bin")) == flash) << "nothing was written";
    // Only an absent file means the shipped defaults.
    EXPECT_EQ(RunCtl("--config " + In("no-such.json") + " " + example.Sim() + "list").status, 0);
}

// update and check hold images to the run's size rule, 256 bytes to 128 KB.
TEST_F(CtlRefusals, ImagesOutsideTheRunsSizeRuleAreRefused) {
    const std::string flash = FileBytes(State("flash-02-00-0.bin"));
    for (size_t size : {size_t(1), size_t(100), size_t(255), size_t(128 * 1024 + 1)}) {
        std::ofstream(In("small.rom"), std::ios::binary) << std::string(size, '\x42');
        for (const char* cmd : {"update", "check"}) {
            CtlResult r = Run(std::string(cmd) + " -c 0 " + In("small.rom"));
            EXPECT_EQ(r.status, 246) << cmd << " " << size << ": " << r.err;
            EXPECT_NE(r.err.find("Cannot use the image " + In("small.rom")), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "") << "no controller was worked on";
        }
    }
    std::ofstream(In("small.rom"), std::ios::binary) << std::string(255, '\x42');
    EXPECT_NE(Run("update -c 0 " + In("small.rom")).err.find("255 bytes; an image holds 256 bytes to 128 KB"),
              std::string::npos);
    EXPECT_TRUE(FileBytes(State("flash-02-00-0.bin")) == flash);
}

// Each bad input ends with a message that says what is wrong, and the
// status of its class: 2 for the command line and the station file, 251 for
// a file that cannot be read, 246 for a refused value.
TEST_F(CtlRefusals, BadInputsEndWithTheirMessageAndStatus) {
    ASSERT_EQ(::mkfifo(In("fifo").c_str(), 0600), 0);
    ASSERT_TRUE(MakeOwnDevice(In("zero.dev"), 5));
    fs::create_directory(In("folder"));
    std::ofstream(In("big.ini")) << std::string((1 << 20) + 1, ';');
    struct Case {
        std::string args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"--simulate '' list", 2, "a station file must be named"},
        {"reg 0x0A02 -n ''", 2, "a number must be given"},
        {"read-flash -c 0 -o x.rom -n ''", 2, "a number must be given"},
        {"settings-check " + In("big.ini"), 246, "larger than 1048576 bytes"},
        {"settings-check " + In("fifo"), 246, "a FIFO, not a file that can be read"},
        {"settings-check " + In("folder"), 246, "a directory, not a file that can be read"},
        {"settings-check " + In("zero.dev"), 246, "a device, not a file that can be read"},
        {"report " + In("missing.jsonl"), 251, "cannot be opened"},
        {"report " + In("folder"), 251, "a directory"},
        {"report " + In("fifo"), 251, "a FIFO"},
        {"report " + In("zero.dev"), 251, "a device"},
        {"fw-info /proc/self/status", 251, "/proc/self/status"},
        {example.Sim() + "update -c 0 /proc/self/status", 251, "Cannot use the image /proc/self/status"},
    };
    for (const Case& c : cases) {
        CtlResult r = RunCtl(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    }
}

// Station values that used to be taken: a status register wider than a byte,
// and a time scale that makes a plain list take many minutes.
TEST_F(CtlRefusals, StationValuesOutOfRangeAreRefusedWithTheRange) {
    struct Case {
        std::function<void(nlohmann::json&)> edit;
        const char* message;
    };
    const Case cases[] = {
        {[](nlohmann::json& d) { d["functions"][2]["controller"]["flash"]["status"] = "0x1FF"; },
         "functions[2].controller.flash.status"},
        {[](nlohmann::json& d) { d["time_scale"] = 0.001; }, "must lie between 0.1 and"},
        {[](nlohmann::json& d) { d["time_scale"] = 0.09; }, "must lie between 0.1 and"},
    };
    const std::string station = FileBytes(example.station);
    for (const Case& c : cases) {
        Edit(c.edit);
        CtlResult r = Run("list");
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        std::ofstream(example.station) << station;
    }
}

// A failed generation leaves the output empty, through the link the
// program folder holds, and the link stays.
TEST_F(CtlRefusals, AFailedGenerateLeavesAnEmptyOutputThroughItsLink) {
    fs::create_directories(In("program"));
    fs::create_directories(In("data"));
    std::ofstream(In("data/Config_NewRom.rom")) << "the earlier image";
    fs::create_symlink(In("data/Config_NewRom.rom"), In("program/Config_NewRom.rom"));
    std::ofstream(In("s.ini"), std::ios::binary) << "[fw]\r\nfw_binary_name=" << In("gone.rom") << "\r\n";
    CtlResult r = RunCtl("generate " + In("s.ini") + " --out-dir " + In("program"));
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_TRUE(fs::is_symlink(In("program/Config_NewRom.rom")));
    ASSERT_TRUE(fs::is_regular_file(In("data/Config_NewRom.rom"))) << "emptied, not removed";
    EXPECT_EQ(fs::file_size(In("data/Config_NewRom.rom")), 0u);
}

}  // namespace
}  // namespace j45x::test
