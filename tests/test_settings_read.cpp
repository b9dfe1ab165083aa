// Reading the settings file: every reading rule, its messages and results.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/MessageSink.h"
#include "hw/Utility.h"
#include "settings/Ini.h"
#include "test_settings_support.h"

namespace j45x::test {
namespace {


// The fixed middle of an error entry. Before it stands the line's number, counted from 0 over the
// non-empty lines. After it comes the line's text up to any "=", in brackets, then CR LF.
const std::string kInvalid = " Line of Configuration String in INI file is invalid !";

struct ReadCase {
    const char* name;
    std::string text;
    bool bResult;
    std::function<void(CIni&)> expect;  // the fields the text sets, on a clear record
    std::vector<std::string> messages;  // "%DIR%" stands for the program directory
};

// Each test gets its own folder with two firmware files named in lower case. The reader
// upper-cases the name it is given, so a case with base.bin passes the file check only through a
// lookup that ignores case.
class SettingsRead : public ::testing::Test {
protected:
    SettingsRead() : util(dir.Path()) {
        WriteBytes(dir / "base.bin", std::string(300, '\x5A'));
        WriteBytes(dir / "fw/base.bin", std::string(300, '\x5A'));
    }

    // The same record serves every call in a test, so values left over from one read would show in
    // the next. The messages are cleared so that the list holds those of this read alone.
    bool Read(const std::string& text) {
        WriteBytes(dir / "t.ini", text);
        messages.m_messages.clear();
        return ini.bReadIniFile(dir / "t.ini", util, messages);
    }

    // Must stay above util: members are built in the order of their declaration, and util takes
    // its folder from dir.Path().
    ScratchDir dir;
    CUtility util;
    CIni ini;
    CollectingMessageSink messages;
};

TEST_F(SettingsRead, EveryReadingRule) {
    const std::string fw = "fw_binary_name=base.bin\r\n";
    const ReadCase cases[] = {
        {"empty file", "", true, [](CIni&) {}, {}},
        {"only empty lines", "\r\n\n\r\n\n", true, [](CIni&) {}, {}},
        {"blank-only line is counted and unrecognised", "port=1\r\n   \r\n", false, [](CIni& e) { e.port = 1; },
         {"1" + kInvalid + "()\r\n"}},
        {"case-blind key and blanks; no firmware name checks the folder", "FW_Update_Enable = 1\r\n", false,
         [](CIni& e) { e.fw_update_enable = 1; }, {"%DIR%/ File/Path is not exist"}},
        {"comment after a value, text upper-cased", "svid=abcd // vendor\r\n", true,
         [](CIni& e) { SetText(e.svid, "ABCD"); }, {}},
        {"value ends at the first slash", "fw_binary_name=C:/fw/base.bin\r\n", true,
         [](CIni& e) { SetText(e.fw_binary_name, "C:"); }, {}},
        {"gen=112 stores 0x70", "gen=112\n", true, [](CIni& e) { e.gen = 0x70; }, {}},
        {"257 keeps the low 8 bits", fw + "fw_update_enable=257\r\n", true,
         [](CIni& e) { e.fw_update_enable = 1; SetText(e.fw_binary_name, "BASE.BIN"); }, {}},
        {"no digits give 0", fw + "fw_update_enable=yes\r\n", true,
         [](CIni& e) { SetText(e.fw_binary_name, "BASE.BIN"); }, {}},
        {"-1 gives 255", fw + "fw_update_enable=-1", true,
         [](CIni& e) { e.fw_update_enable = 255; SetText(e.fw_binary_name, "BASE.BIN"); }, {}},
        {"digits up to the first non-digit, huge numbers by their low byte", "port=+12abc\r\ngen=99999999999999999999\r\n",
         true, [](CIni& e) { e.port = 12; e.gen = 255; /* 10^20 - 1 mod 256 */ }, {}},
        {"byte-order mark makes line 0 unrecognised", "\xEF\xBB\xBF[fw]\r\nport=2\r\n", false,
         [](CIni& e) { e.port = 2; }, {"0" + kInvalid + "(\xEF\xBB\xBF[fw])\r\n"}},
        {"headers with comments and comment lines, all in one message",
         "[fw] // firmware\r\n[config]\r\n// note\r\n\r\n; note\r\n", false, [](CIni&) {},
         {"0" + kInvalid + "([fw] // firmware)\r\n2" + kInvalid + "(// note)\r\n3" + kInvalid + "(; note)\r\n"}},
        {"headers anywhere, any case, with no effect", "[TEST]\r\nsvid=1\r\n[fw]\r\n[SetMode]\r\n", true,
         [](CIni& e) { SetText(e.svid, "1"); }, {}},
        {"repeated keys: the later wins, texts replaced whole", "svid=ABCDEF\r\nsvid=1\r\nport=1\r\nport=2\r\n", true,
         [](CIni& e) { SetText(e.svid, "1"); e.port = 2; }, {}},
        {"further '=' belong to the value, key without '=' reads empty", "ssid=A=B\r\nsubclass\r\n", true,
         [](CIni& e) { SetText(e.ssid, "A=B"); }, {}},
        {"a lone CR belongs to the line; LF and CR LF end lines", "port=3\rgen=16\nsvid=ab\r\n", true,
         [](CIni& e) { e.port = 3; SetText(e.svid, "AB"); }, {}},
        {"missing keys stay clear", "sataspeed=7\r\n", true, [](CIni& e) { e.sataspeed = 7; }, {}},
        {"relative path resolved case-blind", "fw_update_enable=1\r\nfw_binary_name=fw\\base.bin\r\n", true,
         [](CIni& e) { e.fw_update_enable = 1; SetText(e.fw_binary_name, "FW\\BASE.BIN"); }, {}},
        {"relative path missing", "fw_update_enable=1\r\nfw_binary_name=fw\\other.bin\r\n", false,
         [](CIni& e) { e.fw_update_enable = 1; SetText(e.fw_binary_name, "FW\\OTHER.BIN"); },
         {"%DIR%/FW\\OTHER.BIN File/Path is not exist"}},
        {"a base file that is a folder is named as one", "fw_update_enable=1\r\nfw_binary_name=fw\r\n", false,
         [](CIni& e) { e.fw_update_enable = 1; SetText(e.fw_binary_name, "FW"); },
         {"%DIR%/FW: a directory, not a file that can be read"}},
        {"unrecognised line fails with the firmware file present too", fw + "fw_update_enable=1\r\nbogus=1\r\n", false,
         [](CIni& e) { e.fw_update_enable = 1; SetText(e.fw_binary_name, "BASE.BIN"); },
         {"2" + kInvalid + "(bogus)\r\n"}},
        {"long value cut to 254", "ssid=" + std::string(400, 'e') + "\r\n", true,
         [](CIni& e) { SetText(e.ssid, std::string(254, 'E')); }, {}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetText(ini.svid, "STALE");  // every read starts from a clear record
        EXPECT_EQ(Read(c.text), c.bResult);
        CIni expected;
        c.expect(expected);
        EXPECT_TRUE(ini == expected) << "svid=" << ini.svid << " port=" << int(ini.port);
        std::vector<std::string> want;
        for (std::string m : c.messages) {
            if (m.rfind("%DIR%", 0) == 0) m.replace(0, 5, dir.Path());
            want.push_back(m);
        }
        EXPECT_EQ(messages.m_messages, want);
    }
}

TEST_F(SettingsRead, FortyTwoLinesApplyAllThenFailTheCount) {
    CIni written;
    written.port = 1;
    // The composed text has 41 lines, a number that is still accepted, with gen=00 among them. The
    // added line makes 42 and, being the later one, sets gen to 16.
    std::string text = ComposeIniText(written) + "gen=16\r\n";
    EXPECT_FALSE(Read(text));
    EXPECT_EQ(ini.port, 1);
    EXPECT_EQ(ini.gen, 16);
    // The count is judged after the lines are applied, which is why port and gen hold their values
    // although the read failed.
    EXPECT_EQ(messages.m_messages, std::vector<std::string>{"Load Ini file failed. Parameters[42] was wrong!!"});
    // The missing firmware file is judged first and hides the count.
    EXPECT_FALSE(Read(text + "fw_update_enable=1\r\nfw_binary_name=none.bin\r\n"));
    EXPECT_EQ(messages.m_messages, std::vector<std::string>{dir / "NONE.BIN File/Path is not exist"});
}

TEST_F(SettingsRead, AMissingOrUnreadableFileClearsTheRecord) {
    SetText(ini.svid, "STALE");
    EXPECT_FALSE(ini.bReadIniFile(dir / "missing.ini", util, messages));
    EXPECT_TRUE(ini == CIni{});
    EXPECT_EQ(messages.m_messages, std::vector<std::string>{dir / "missing.ini File/Path is not exist"});

    // A folder in its place is named as one.
    messages.m_messages.clear();
    EXPECT_FALSE(ini.bReadIniFile(dir / "fw", util, messages));
    EXPECT_EQ(messages.m_messages, std::vector<std::string>{dir / "fw: a directory, not a file that can be read"});

    std::string readOnly = dir / "ro.ini";
    WriteBytes(readOnly, "port=1\r\n");
    std::filesystem::permissions(readOnly, std::filesystem::perms::owner_read);
    messages.m_messages.clear();
    EXPECT_FALSE(ini.bReadIniFile(readOnly, util, messages));
    EXPECT_EQ(ini.port, 0);
    EXPECT_EQ(messages.m_messages.size(), 1u);
}

TEST_F(SettingsRead, AWrittenFileReadsBackWithAnAbsoluteFirmwarePath) {
    // A firmware path of this platform, with "/" and lower case: the file
    // carries it with "\" and the reader upper-cases it; opening resolves it.
    std::string fwPath = dir / "fw/base.bin";
    CIni original;
    original.fw_update_enable = 1;
    SetText(original.fw_binary_name, fwPath);
    original.subsys_enable = 1;
    SetText(original.svid, "abcd");
    SetText(original.ssid, "Ef01");
    SetText(original.satadriving_gen3_port1, "7f");
    original.two_led_enable = 1;
    original.satassc_enable = 1;
    original.sataspeed1_enable = 1;
    original.sataspeed1 = 2;
    original.subclassEnable = 1;
    original.subclass = 1;
    original.port = 2;
    original.gen = 0x70;
    original.autoscan_enable = 1;
    original.setmode_port1_enable = 1;
    original.setmode_gen_port1 = 1;
    original.setmode_mode_port1 = 3;
    original.setmode_mode_port0 = 2;
    std::string path = dir / "round.ini";
    WriteBytes(path, "");  // an empty file already there is replaced
    ASSERT_TRUE(original.bWriteIniFile(path, util, messages));
    EXPECT_TRUE(messages.m_messages.empty());
    std::string text = ReadBytes(path);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 41);

    EXPECT_TRUE(ini.bReadIniFile(path, util, messages)) << (messages.m_messages.empty() ? "" : messages.m_messages[0]);
    CIni expected = original;
    std::string upper = fwPath;
    for (char& c : upper) c = c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    SetText(expected.fw_binary_name, upper);
    SetText(expected.svid, "ABCD");
    SetText(expected.ssid, "EF01");
    SetText(expected.satadriving_gen3_port1, "7F");
    EXPECT_TRUE(ini == expected) << ini.fw_binary_name;
    EXPECT_TRUE(messages.m_messages.empty());
}

TEST(SettingsText, ParseCountsEveryNonEmptyLineOnce) {
    CIni ini;
    IniParseResult r = ParseIniText("[fw]\r\n\r\nport=1\r\nport=1\r\nx\r\n", ini);
    // The header, the two port lines and x make 4; the empty line is left out and the repeated key
    // counts again. x is the fourth, so its entry carries number 3.
    EXPECT_EQ(r.iCountedLines, 4);
    EXPECT_TRUE(r.bUnrecognised);
    EXPECT_EQ(r.strErrors, "3" + kInvalid + "(x)\r\n");
}

}  // namespace
}  // namespace j45x::test
