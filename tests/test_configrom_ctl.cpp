// j45xctl generate, fw-info and settings-check, run as a script would.
#include <gtest/gtest.h>

#include <filesystem>

#include <string>

#include "CtlRunner.h"
#include "test_settings_support.h"

namespace j45x::test {
namespace {


using CtlRun = test::CtlResult;

// Gives each test a scratch folder holding the inputs of one j45xctl run: base.rom, the settings
// file s.ini that names it, and for some tests station.json. Tests write these first, run the tool
// through Ctl, then compare exit status, stdout, stderr and the generated Config_NewRom.rom.
// Without --simulate the settings and the base ROM are the only inputs, so the register tests are
// the ones that write a station.
class ImageCtl : public ::testing::Test {
protected:
    CtlRun Ctl(const std::string& args) { return test::RunCtl(args); }
    // The settings carry paths with "\", which the reader's "/" rule leaves whole.
    std::string Backslashed(std::string path) const {
        // Each slash is replaced, the leading one too: "/tmp/a/base.rom" becomes
        // "\tmp\a\base.rom". The reader has to turn it back to find the base ROM.
        for (char& c : path) c = c == '/' ? '\\' : c;
        return path;
    }
    void WriteSettings(const std::string& body) {
        WriteBytes(dir / "s.ini", "[fw]\r\nfw_binary_name=" + Backslashed(dir / "base.rom") + "\r\n" + body);
    }
    // Without the controller the station still holds the function at 00:00.0, so it stays a valid
    // station that merely has no J45x controller. The register dword 0x00030000 at 0x0A00 is
    // little-endian, which makes the word at 0x0A02 read 0x0003.
    void WriteStation(bool bController) {
        std::string controller = R"(, { "bus": 2, "device": 0, "function": 0, "vendor_id": "0x1F45",
            "device_id": "0x4512", "controller": { "registers": { "0x0A00": "0x00030000" } } })";
        WriteBytes(dir / "station.json", std::string(R"({ "time_scale": 1000, "functions": [ { "bus": 0, "device": 0, "function": 0,
            "vendor_id": "0x8086", "device_id": "0x0C00" })") + (bController ? controller : "") + "] }");
    }

    // GoogleTest builds a new fixture for every test, so the fixed file names do not clash between
    // tests. Within one test the files stay, and a second run finds what the first one left.
    ScratchDir dir;
};

TEST_F(ImageCtl, GenerateWritesTheConfiguredRomIntoTheOutDir) {
    WriteBytes(dir / "base.rom", MakeImage({}, true, 300));
    WriteSettings("sataspeed_enable=1\r\nsataspeed=1\r\n");
    CtlRun r = Ctl("generate '" + (dir / "s.ini") + "' --out-dir '" + dir.Path() + "' --manual-addr 0b00 "
                 "--manual-value 12");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Create new bin file [" + (dir / "Config_NewRom.rom") + "] Successful!!\n");
    // The entry from the settings comes first and the manual one last. The value "12" has fewer
    // than four digits and is taken as 0x0012.
    EXPECT_EQ(TableWords(ReadBytes(dir / "Config_NewRom.rom")),
              (std::vector<uint32_t>{Entry(0x0CC4, 0xA080), Entry(0x0B00, 0x0012)}));
}

// The dialog's edits hold 1-4 hex digits; the command line refuses the rest
// instead of filtering it into another entry ("zz" -> 0000, "123456" -> 3456).
TEST_F(ImageCtl, GenerateRefusesManualEntriesTheDialogCouldNotHold) {
    WriteBytes(dir / "base.rom", MakeImage({}, true, 300));
    WriteSettings("sataspeed_enable=1\r\nsataspeed=1\r\n");
    // The cases are no hex digit at all, six digits, a bad digit between good ones, and an empty
    // address. The quotes around the empty one make the shell pass it as an argument of its own.
    for (const char* args : {"--manual-addr zz --manual-value qq", "--manual-addr 123456 --manual-value 1",
                             "--manual-addr 0b00 --manual-value 1g2", "--manual-addr '' --manual-value 1"}) {
        CtlRun r = Ctl("generate '" + (dir / "s.ini") + "' --out-dir '" + dir.Path() + "' " + args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find("hexadecimal digits"), std::string::npos) << args << ": " << r.err;
        // The folder is shared by all the cases, so this holds only if none of them got as far as
        // creating the output.
        EXPECT_FALSE(std::filesystem::exists(dir / "Config_NewRom.rom")) << args;
    }
}

TEST_F(ImageCtl, GenerateTakesControllerRegistersFromTheStation) {
    WriteBytes(dir / "base.rom", MakeImage({}, true, 300));
    WriteSettings("2led_enable=1\r\n");
    WriteStation(true);
    CtlRun r = Ctl("--simulate '" + (dir / "station.json") + "' generate '" + (dir / "s.ini") + "' --out-dir '" +
                 dir.Path() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    // The value is the station's word with one bit added: 0x0003 | 0x0008 = 0x000B. An entry that
    // ignored the register would lack the low bits 0x0003.
    EXPECT_EQ(TableWords(ReadBytes(dir / "Config_NewRom.rom")), std::vector<uint32_t>{Entry(0x0A02, 0x000B)});

    // The ROM of the first run is left in place on purpose, because the check at the end needs an
    // earlier image that the failed run has to clear.
    WriteStation(false);
    r = Ctl("--simulate '" + (dir / "station.json") + "' generate '" + (dir / "s.ini") + "' --out-dir '" +
             dir.Path() + "'");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("2LED Option need to insert J45x Controller\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Generate Failed!!\n"), std::string::npos);
    EXPECT_EQ(ReadBytes(dir / "Config_NewRom.rom"), "") << "the earlier image is gone, the output empty";
}

TEST_F(ImageCtl, GenerateRefusesAnUnusableSettingsFileAndAShortBase) {
    WriteSettings("bogus\r\n");
    CtlRun r = Ctl("generate '" + (dir / "s.ini") + "' --out-dir '" + dir.Path() + "'");
    EXPECT_EQ(r.status, 246);
    EXPECT_NE(r.err.find("2 Line of Configuration String in INI file is invalid !(bogus)"), std::string::npos);

    WriteBytes(dir / "base.rom", std::string(10, '\0'));
    WriteSettings("");
    r = Ctl("generate '" + (dir / "s.ini") + "' --out-dir '" + dir.Path() + "'");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("too short for a configuration table"), std::string::npos) << r.err;
}

// On the command line a backslash is part of a file name, as the shell gave it.
TEST_F(ImageCtl, FwInfoTakesACommandLinePathAsItIs) {
    WriteBytes(dir / "fw\\v2.rom", MakeImage({Entry(0x002E, 0x12AB)}, true, 256));
    // The single quotes keep the shell from treating the backslash as an escape.
    CtlRun r = Ctl("fw-info '" + (dir / "fw\\v2.rom") + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    // A search backwards from position 0 can match only at the start, so this tests a prefix. The
    // printed name keeps "fw\", which shows that the backslash was not taken as a folder
    // separator.
    EXPECT_EQ(r.out.rfind("Firmware Name\t:fw\\v2.rom\nSSID\t\t:12AB\n", 0), 0u) << r.out;
}

TEST_F(ImageCtl, FwInfoPrintsTheReport) {
    WriteBytes(dir / "x.rom", MakeImage({Entry(0x002E, 0x12AB)}, true, 256));
    CtlRun r = Ctl("fw-info '" + (dir / "x.rom") + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Firmware Name\t:x.rom\nSSID\t\t:12AB\nSVID\t\t:\n", 0), 0u) << r.out;
    // The expected tail is 23 characters: 20 for the name, one colon and two newlines. The raw
    // form below is also 23, with CR LF in front and no newline at the end. Output shorter than
    // that would make substr throw.
    EXPECT_EQ(r.out.substr(r.out.size() - 23), "\nDisableRemovablePort:\n");
    r = Ctl("fw-info --raw '" + (dir / "x.rom") + "'");
    EXPECT_EQ(r.out.substr(r.out.size() - 23), "\r\nDisableRemovablePort:");

    r = Ctl("fw-info '" + (dir / "none.rom") + "'");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("none.rom File/Path is not exist"), std::string::npos);
}

// A base of 128 KB without a table gets one in front: 131,328 bytes. fw-info
// reads every ROM generate writes, and generate says that no run can write
// this one (a run's buffer holds 128 KB).
TEST_F(ImageCtl, FwInfoReadsEveryGeneratedRomAndGenerateWarnsOfOneNoRunCanWrite) {
    WriteBytes(dir / "base.rom", MakeImage({}, false, 0x20000));
    WriteSettings("sataspeed_enable=1\r\nsataspeed=1\r\n");
    CtlRun gen = Ctl("generate '" + (dir / "s.ini") + "' --out-dir '" + dir.Path() + "'");
    // Must stop the test on failure, since file_size throws when the ROM does not exist.
    ASSERT_EQ(gen.status, 0) << gen.err;
    // 0x20000 is 131,072 bytes, and the table put in front adds 256.
    ASSERT_EQ(std::filesystem::file_size(dir / "Config_NewRom.rom"), 131328u);
    EXPECT_NE(gen.err.find("no run can write this ROM"), std::string::npos) << gen.err;
    CtlRun info = Ctl("fw-info '" + (dir / "Config_NewRom.rom") + "'");
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out.rfind("Firmware Name\t:Config_NewRom.rom\n", 0), 0u) << info.out;

    WriteBytes(dir / "base.rom", MakeImage({}, true, 0x20000));  // a table in place: 128 KB, no warning
    gen = Ctl("generate '" + (dir / "s.ini") + "' --out-dir '" + dir.Path() + "'");
    EXPECT_EQ(gen.err.find("no run can write"), std::string::npos) << gen.err;
}

TEST_F(ImageCtl, SettingsCheckPrintsTheRecordAndEveryMessage) {
    WriteSettings("port=1\r\nsvid=ab // vendor\r\n;note\r\n");
    CtlRun r = Ctl("settings-check '" + (dir / "s.ini") + "'");
    EXPECT_EQ(r.status, 246);
    EXPECT_NE(r.out.find("\nsvid=AB\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nresult=not usable\n"), std::string::npos);
    // The whole of stderr is compared, so the port and svid lines, and the base ROM this test has
    // not written yet, must add no message. The record is still printed for an unusable file, with
    // svid in upper case and its trailing comment cut.
    EXPECT_EQ(r.err, "4 Line of Configuration String in INI file is invalid !(;note)\n");

    WriteBytes(dir / "base.rom", MakeImage({}, true, 300));
    WriteSettings("fw_update_enable=1\r\n");
    r = Ctl("settings-check '" + (dir / "s.ini") + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nresult=usable\n"), std::string::npos);
}

TEST_F(ImageCtl, HelpOnEveryCommand) {
    for (const char* command : {"generate", "fw-info", "settings-check"}) {
        SCOPED_TRACE(command);
        CtlRun r = Ctl(std::string(command) + " --help");
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("Usage:"), std::string::npos);
    }
}

}  // namespace
}  // namespace j45x::test
