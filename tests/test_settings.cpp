// The settings record, its key table, and writing the settings file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/MessageSink.h"
#include "hw/Utility.h"
#include "platform/WriteRule.h"
#include "settings/Ini.h"
#include "test_settings_support.h"

namespace j45x::test {
namespace {


// The example record of the settings-file description and its file text.
CIni ExampleRecord() {
    // Fields not set here keep the clear record's 0 or empty text, so the expected file shows both
    // forms, such as sataspeed1=0 beside sataspeed=2. A change here needs the same change in
    // kExampleText.
    CIni ini;
    ini.fw_update_enable = 1;
    SetText(ini.fw_binary_name, "C:\\TOOL\\FW.BIN");
    ini.subsys_enable = 1;
    SetText(ini.svid, "ABCD");
    SetText(ini.ssid, "EF01");
    ini.satassc_enable = 1;
    ini.sataspeed_enable = 1;
    ini.sataspeed = 2;
    ini.satadriving_enable = 1;
    ini.satadriving_port0_enable = 1;
    SetText(ini.satadriving_gen1_port0, "0A");
    SetText(ini.satadriving_gen2_port0, "1F");
    ini.disable_removable_port1 = 1;
    ini.loopback_test_enable = 1;
    ini.port = 3;
    ini.gen = 112;
    ini.test_mode = 1;
    ini.setmode_port0_enable = 1;
    ini.setmode_gen_port0 = 2;
    return ini;
}

// All 41 lines in file order: 4 headers and 37 key lines, each ended by CR LF. satassc_enable
// appears twice with the value of the one field. port and gen have at least two digits, so 3
// becomes 03, while the other numbers are not padded.
const char kExampleText[] =
    "[fw]\r\nfw_update_enable=1\r\nfw_binary_name=C:\\TOOL\\FW.BIN\r\nfw_check_enable=0\r\n"
    "[config]\r\nsubsys_enable=1\r\nsvid=ABCD\r\nssid=EF01\r\n2led_enable=0\r\nsatassc_enable=1\r\n"
    "sataspeed_enable=1\r\nsataspeed=2\r\nsataspeed1_enable=0\r\nsataspeed1=0\r\nsatadriving_enable=1\r\n"
    "satadriving_port0_enable=1\r\nsatadriving_gen1_port0=0A\r\nsatadriving_gen2_port0=1F\r\n"
    "satadriving_gen3_port0=\r\nsatadriving_port1_enable=0\r\nsatadriving_gen1_port1=\r\n"
    "satadriving_gen2_port1=\r\nsatadriving_gen3_port1=\r\nsatassc_enable=1\r\ndisable_removable_port0=0\r\n"
    "disable_removable_port1=1\r\nsubclassEnable=0\r\nsubclass=0\r\n"
    "[test]\r\nloopback_test_enable=1\r\nport=03\r\ngen=112\r\nautoscan_enable=0\r\ntest_mode=1\r\n"
    "[setmode]\r\nsetmode_port0_enable=1\r\nsetmode_gen_port0=2\r\nsetmode_mode_port0=0\r\n"
    "setmode_port1_enable=0\r\nsetmode_gen_port1=0\r\nsetmode_mode_port1=0\r\n";

// Ties several counts together: 41 lines less 4 headers leave 37 key lines, the one repeated key
// brings that to 36 names, and 27 number fields plus 9 text fields make 36 again. A single-line
// key pointed at another key's field would lower a count.
TEST(SettingsTable, HoldsTheFortyOneLinesOverEveryFieldOnce) {
    auto lines = IniFileLines();
    ASSERT_EQ(lines.size(), 41u);
    std::set<std::string> keys, headers;
    // Pointers to members have no order; distinct ones are counted by hand.
    std::vector<IniNumberField> numbers;
    std::vector<IniTextField> texts;
    for (size_t i = 0; i < lines.size(); ++i) {
        const IniLine& line = lines[i];
        // Stops the test here, because building a std::string from a null key below would be
        // undefined.
        ASSERT_NE(line.pszKey, nullptr);
        if (line.form == IniForm::Header) {
            EXPECT_TRUE(line.pNumber == nullptr && line.pText == nullptr) << line.pszKey;
            headers.insert(line.pszKey);
            continue;
        }
        // The two null tests must differ, so a key line has exactly one target field. The next
        // check ties the kind of target to the line's form.
        EXPECT_NE(line.pNumber == nullptr, line.pText == nullptr) << line.pszKey;
        EXPECT_EQ(line.form == IniForm::Text, line.pText != nullptr) << line.pszKey;
        bool fresh = keys.insert(line.pszKey).second;
        // Only "satassc_enable" is written twice, on lines 10 and 24.
        EXPECT_TRUE(fresh || (std::string(line.pszKey) == "satassc_enable" && i == 23)) << line.pszKey;
        if (line.pNumber && std::find(numbers.begin(), numbers.end(), line.pNumber) == numbers.end())
            numbers.push_back(line.pNumber);
        if (line.pText && std::find(texts.begin(), texts.end(), line.pText) == texts.end())
            texts.push_back(line.pText);
    }
    EXPECT_EQ(headers, (std::set<std::string>{"[fw]", "[config]", "[test]", "[setmode]"}));
    EXPECT_EQ(keys.size(), 36u);
    EXPECT_EQ(numbers.size(), 27u);
    EXPECT_EQ(texts.size(), 9u);
    EXPECT_STREQ(lines[9].pszKey, "satassc_enable");
}

TEST(SettingsRecord, StartsClearAndClearsToDefaults) {
    CIni fresh;
    CIni ini = ExampleRecord();
    // Without this, a comparison that answers true for any two records would let the check after
    // Clear pass.
    EXPECT_FALSE(ini == fresh);
    ini.Clear();
    EXPECT_TRUE(ini == fresh);
    EXPECT_EQ(ini.fw_binary_name[0], '\0');
    EXPECT_EQ(ini.gen, 0);
}

TEST(SettingsRecord, TextsAreCutAt254AndNeverRunPastTheField) {
    CIni ini;
    std::string longText(300, 'A');
    SetText(ini.svid, longText);
    // Of 300 letters the last 46 are lost, and the terminator takes index 254.
    EXPECT_EQ(IniText(ini.svid), std::string(254, 'A'));
    EXPECT_EQ(ini.svid[254], '\0');
    // The neighbour field is untouched.
    EXPECT_EQ(ini.ssid[0], '\0');
    // A cut that leaves a blank at the end drops it, so the field reads back.
    SetText(ini.svid, std::string(253, 'B') + "  C");
    // 253 letters, two blanks and a C are 256 characters. The cut at 254 keeps one blank, and
    // dropping it leaves 253. The reader trims blanks at the end of a value, so a kept one would
    // not survive a round trip.
    EXPECT_EQ(IniText(ini.svid), std::string(253, 'B'));
}

TEST(SettingsWrite, ExampleRecordGivesTheExampleFileByteForByte) {
    EXPECT_EQ(ComposeIniText(ExampleRecord()), kExampleText);

    ScratchDir dir;
    CUtility util(dir.Path());
    CollectingMessageSink messages;
    std::string path = dir / "ZELJ45XMPTool.ini";
    WriteBytes(path, std::string(5000, 'x'));  // an older, longer file
    EXPECT_TRUE(ExampleRecord().bWriteIniFile(path, util, messages));
    EXPECT_EQ(ReadBytes(path), kExampleText);
    EXPECT_TRUE(messages.m_messages.empty());
}

TEST(SettingsWrite, FormsOfNumbersAndPaths) {
    CIni ini;
    ini.port = 255;
    // One digit is padded to 07, while port keeps all three digits of 255: two is the least width,
    // not a limit.
    ini.gen = 7;
    ini.setmode_gen_port1 = 200;
    SetText(ini.fw_binary_name, "/opt/fw/base.bin");
    // The part after the line feed looks like a setting. If it were written, it would switch
    // fw_update_enable on at the next read, since the later of two equal keys wins.
    SetText(ini.ssid, "AB\nfw_update_enable=1");
    // The searches below include the line ends on both sides, so a key matches only from its start
    // and a value only in full.
    std::string text = ComposeIniText(ini);
    EXPECT_NE(text.find("\r\nport=255\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\ngen=07\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nsetmode_gen_port1=200\r\n"), std::string::npos);
    // "/" would start a comment when read back.
    EXPECT_NE(text.find("\r\nfw_binary_name=\\opt\\fw\\base.bin\r\n"), std::string::npos);
    // A line feed in a text cannot add a line of its own.
    EXPECT_NE(text.find("\r\nssid=AB\r\n"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 41);
}

TEST(SettingsWrite, CreatesAMissingFileAndRefusesAReadOnlyOne) {
    ScratchDir dir;
    CUtility util(dir.Path());
    CollectingMessageSink messages;
    std::string fresh = dir / "new.ini";
    EXPECT_TRUE(ExampleRecord().bWriteIniFile(fresh, util, messages));
    EXPECT_EQ(ReadBytes(fresh), kExampleText);

    std::string locked = dir / "locked.ini";
    WriteBytes(locked, "old text");
    // The folder stays writable, and renaming a new file over this one needs no more than that. A
    // writer that replaces files by renaming must therefore look at the file's own permissions to
    // refuse.
    std::filesystem::permissions(locked, std::filesystem::perms::owner_read);
    messages.m_messages.clear();
    EXPECT_FALSE(ExampleRecord().bWriteIniFile(locked, util, messages));
    EXPECT_EQ(ReadBytes(locked), "old text");
    ASSERT_EQ(messages.m_messages.size(), 1u);
    EXPECT_EQ(messages.m_messages[0], locked + " File/Path is not exist");
}

TEST(SettingsWrite, AReplacedFileKeepsItsPermissions) {
    ScratchDir dir;
    CUtility util(dir.Path());
    CollectingMessageSink messages;
    std::string path = dir / "private.ini";
    WriteBytes(path, "old");
    namespace fs = std::filesystem;
    // Owner-only access is narrower than what a new file usually gets, so a replacement left with
    // default permissions would fail the check below.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(ExampleRecord().bWriteIniFile(path, util, messages));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ReadBytes(path), kExampleText);
}

TEST(SettingsWrite, ADanglingLinkToAKnownFileCreatesNothingAndSaysWhy) {
    ScratchDir dir;
    CUtility util(dir.Path());
    CollectingMessageSink messages;
    const std::string record = dir / "run-record.jsonl";
    util.m_protectedFiles.AddKnown(record, platform::kKnownRunRecord);
    const std::string link = dir / "chosen.ini";
    std::filesystem::create_symlink(record, link);
    EXPECT_FALSE(ExampleRecord().bWriteIniFile(link, util, messages));
    EXPECT_FALSE(std::filesystem::exists(record));
    ASSERT_EQ(messages.m_messages.size(), 1u);
    EXPECT_EQ(messages.m_messages[0],
              link + " could not be written (it is the run record); the file was not changed.");
}

TEST(SettingsWrite, ATargetThatIsAFolderStaysAsItWas) {
    ScratchDir dir;
    CUtility util(dir.Path());
    CollectingMessageSink messages;
    std::string folder = dir / "settings.ini";
    // A file below the path makes the path itself a folder with content. The checks cover the
    // false result and that content, not the messages.
    WriteBytes(folder + "/inside", "kept");
    EXPECT_FALSE(ExampleRecord().bWriteIniFile(folder, util, messages));
    EXPECT_EQ(ReadBytes(folder + "/inside"), "kept");
}

}  // namespace
}  // namespace j45x::test
