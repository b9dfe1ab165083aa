// Configured ROM generation: the entries of every option, the three outcomes,
// and the file written.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/Log.h"
#include "base/MessageSink.h"
#include "hw/Utility.h"
#include "image/ConfigRom.h"
#include "settings/Ini.h"
#include "test_settings_support.h"

namespace j45x::test {
namespace {


// The first controller's registers as discovery would have read them.
void SetController(CUtility& util) {
    // Options that change single bits start from these values, so the expected entries follow from
    // them: 0x0003 with bit 3 set is 0x000B, and 0x0062 with bit 5 cleared is 0x0042.
    util.m_ucControllerCount = 1;
    ControllerInfo& c = util.m_aController[0];
    c.wReg0A02 = 0x0003;
    c.wReg0A10 = 0x0031;
    // Each byte differs, so an expected word shows which port and position it came from. Bytes 0
    // to 2 are the Gen1 to Gen3 driving values; byte 3 has no setting and passes through as the
    // high half of the second word.
    const uint8_t port0[4] = {0x0A, 0x1A, 0x2A, 0x3A}, port1[4] = {0x0B, 0x1B, 0x2B, 0x3B};
    std::memcpy(c.abReg0CA4, port0, 4);
    std::memcpy(c.abReg0DA4, port1, 4);
    c.wReg0E5C = 0x0062;
    c.wReg00FE = 0x0012;
}

std::vector<uint32_t> Words(const ConfigEntryList& list) {
    // Packing address and value into one word lets a single comparison cover content, order and
    // count.
    std::vector<uint32_t> words;
    for (int i = 0; i < list.iCount; ++i) words.push_back(Entry(list.aEntries[i].wAddr, list.aEntries[i].wValue));
    return words;
}

// One row of the table: set changes fresh settings and a utility whose controller is already
// filled in, and entries is the exact list expected.
struct EntryCase {
    const char* name;
    std::function<void(CIni&, CUtility&)> set;
    std::vector<uint32_t> entries;
};

TEST(ConfigRomEntries, EveryOptionInOrder) {
    // These two entries bracket the writes to 0x002C, 0x002E and 0x000A, and a manual entry marked
    // as behind the back door. Other registers are written without them.
    const uint32_t open = Entry(0x00EC, 0x0007), close = Entry(0x00EC, 0x0003);
    // Text longer than its field keeps its low digits: "1EF01" becomes 0xEF01 and "17F" becomes
    // 0x7F. For SSC, 0x0031 without bit 4 is 0x0021, and with bits 2 and 3 it is 0x002D; bit 0 is
    // already set, so the second entry repeats the first. Speed selections 0, 1 and 2 give 0x9080,
    // 0xA080 and 0xC080. A flag counts as on at exactly 1, so 2 and 255 add nothing.
    const EntryCase cases[] = {
        {"subsystem IDs", [](CIni& i, CUtility&) { i.subsys_enable = 1; SetText(i.svid, "ABCD"); SetText(i.ssid, "1EF01"); },
         {open, Entry(0x002C, 0xABCD), Entry(0x002E, 0xEF01), close}},
        {"two LEDs set bit 3", [](CIni& i, CUtility&) { i.two_led_enable = 1; }, {Entry(0x0A02, 0x000B)}},
        {"SSC: bit 4 cleared, bits 2 and 3 set, then bit 0",
         [](CIni& i, CUtility&) { i.satassc_enable = 1; }, {Entry(0x0A10, 0x002D), Entry(0x0A10, 0x002D)}},
        {"speed only, selection 1", [](CIni& i, CUtility&) { i.sataspeed_enable = 1; i.sataspeed = 1; },
         {Entry(0x0CC4, 0xA080)}},
        {"speeds of both ports; an unknown selection is Gen1",
         [](CIni& i, CUtility&) { i.sataspeed_enable = 1; i.sataspeed = 2; i.sataspeed1_enable = 1; i.sataspeed1 = 7; },
         {Entry(0x0CC4, 0xC080), Entry(0x0DC4, 0x9080)}},
        {"driving port 0: an empty text keeps the controller's byte",
         [](CIni& i, CUtility&) {
             // Gen2 is left empty, so its byte comes from the controller: 0x1A over the new 0x05
             // gives 0x1A05. In the next word 0x3A stays above the new 0x7F.
             i.satadriving_enable = 1; i.satadriving_port0_enable = 1;
             SetText(i.satadriving_gen1_port0, "5"); SetText(i.satadriving_gen3_port0, "17F");
         },
         {Entry(0x0CA4, 0x1A05), Entry(0x0CA6, 0x3A7F)}},
        {"driving port 1 only",
         [](CIni& i, CUtility&) { i.satadriving_enable = 1; i.satadriving_port1_enable = 1; SetText(i.satadriving_gen2_port1, "C3"); },
         {Entry(0x0DA4, 0xC30B), Entry(0x0DA6, 0x3B2B)}},
        {"driving on with no port adds nothing", [](CIni& i, CUtility&) { i.satadriving_enable = 1; }, {}},
        {"removable port 1 alone sets bit 9, bit 8 as the controller has it",
         [](CIni& i, CUtility&) { i.disable_removable_port1 = 1; }, {Entry(0x0E5C, 0x0042), Entry(0x00FE, 0x0212)}},
        {"removable port 1 alone keeps a set bit 8",
         [](CIni& i, CUtility& u) { i.disable_removable_port1 = 1; u.m_aController[0].wReg00FE = 0x0112; },
         {Entry(0x0E5C, 0x0042), Entry(0x00FE, 0x0312)}},
        {"removable port 0", [](CIni& i, CUtility&) { i.disable_removable_port0 = 1; },
         {Entry(0x0E5C, 0x0042), Entry(0x00FE, 0x0112)}},
        {"sub-class 0 is AHCI", [](CIni& i, CUtility&) { i.subclassEnable = 1; i.subclass = 0; },
         {open, Entry(0x000A, 0x0106), close}},
        {"sub-class 1 is RAID", [](CIni& i, CUtility&) { i.subclassEnable = 1; i.subclass = 1; },
         {open, Entry(0x000A, 0x0104), close}},
        {"manual entry", [](CIni&, CUtility& u) { u.m_bUserRegEnable = 1; u.m_wUserRegAddr = 0x0B00; u.m_wUserRegValue = 0x00AB; },
         {Entry(0x0B00, 0x00AB)}},
        {"manual entry behind the back door",
         [](CIni&, CUtility& u) { u.m_bUserRegEnable = 1; u.m_bUserRegBackDoor = 1; u.m_wUserRegAddr = 0x44; u.m_wUserRegValue = 1; },
         {open, Entry(0x0044, 0x0001), close}},
        {"a flag of 2 is off", [](CIni& i, CUtility&) { i.sataspeed_enable = 2; i.subsys_enable = 255; }, {}},
        {"all options in their fixed order",
         [](CIni& i, CUtility& u) {
             // The value fields stay at their defaults here. Empty subsystem texts become 0, while
             // empty driving texts keep the controller's bytes. Both removable flags together set
             // bits 8 and 9: 0x0012 becomes 0x0312.
             i.subsys_enable = i.two_led_enable = i.satassc_enable = i.sataspeed_enable = i.sataspeed1_enable = 1;
             i.satadriving_enable = i.satadriving_port0_enable = i.satadriving_port1_enable = 1;
             i.disable_removable_port0 = i.disable_removable_port1 = i.subclassEnable = 1;
             u.m_bUserRegEnable = u.m_bUserRegBackDoor = 1;
             u.m_wUserRegAddr = 0x0100;
         },
         {open, Entry(0x002C, 0), Entry(0x002E, 0), close, Entry(0x0A02, 0x000B), Entry(0x0A10, 0x002D),
          Entry(0x0A10, 0x002D), Entry(0x0CC4, 0x9080), Entry(0x0DC4, 0x9080), Entry(0x0CA4, 0x1A0A),
          Entry(0x0CA6, 0x3A2A), Entry(0x0DA4, 0x1B0B), Entry(0x0DA6, 0x3B2B), Entry(0x0E5C, 0x0042),
          Entry(0x00FE, 0x0312), open, Entry(0x000A, 0x0106), close, open, Entry(0x0100, 0), close}},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        CIni ini;
        CUtility util("/nonexistent");
        // Must come before the case's own set, which may replace a register, as the case with bit
        // 8 already set does.
        SetController(util);
        c.set(ini, util);
        CollectingMessageSink messages;
        ConfigEntryList list;
        EXPECT_TRUE(BuildConfigEntries(ini, util, messages, list));
        EXPECT_EQ(Words(list), c.entries);
        // Success must be silent as well: a message here would mean that an option complained and
        // still returned true.
        EXPECT_TRUE(messages.m_messages.empty());
    }
}

TEST(ConfigRomEntries, TheSSCValueFromAControllerWithBitZeroClear) {
    CIni ini;
    ini.satassc_enable = 1;
    CUtility util("/nonexistent");
    SetController(util);
    // With bit 0 clear the two SSC entries differ, which the shared controller values cannot show:
    // 0x0010 without bit 4 is 0, bits 2 and 3 make 0x000C, and bit 0 then makes 0x000D.
    util.m_aController[0].wReg0A10 = 0x0010;
    ConfigEntryList list;
    CollectingMessageSink messages;
    ASSERT_TRUE(BuildConfigEntries(ini, util, messages, list));
    EXPECT_EQ(Words(list), (std::vector<uint32_t>{Entry(0x0A10, 0x000C), Entry(0x0A10, 0x000D)}));
}

TEST(ConfigRomEntries, OptionsThatNeedAControllerFailWithTheirMessage) {
    struct Case {
        std::function<void(CIni&)> set;
        const char* message;
    } cases[] = {
        {[](CIni& i) { i.two_led_enable = 1; }, "2LED Option need to insert J45x Controller\r\n"},
        {[](CIni& i) { i.satassc_enable = 1; }, " SATA SSC Option need to insert J45x Controller\r\n"},
        {[](CIni& i) { i.satadriving_enable = 1; }, "SATA Driving Option need to insert J45x Controller\r\n"},
        {[](CIni& i) { i.disable_removable_port0 = 1; }, " disable removable port Option need to insert J45x Controller\r\n"},
        {[](CIni& i) { i.disable_removable_port1 = 1; }, " disable removable port Option need to insert J45x Controller\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        CIni ini;
        c.set(ini);
        ini.sataspeed_enable = 1;  // needs none, but the whole generation fails
        // SetController is left out on purpose, so the utility has no controller to take register
        // values from.
        CUtility util("/nonexistent");
        CollectingMessageSink messages;
        std::string image = MakeImage({Entry(0x1234, 0x5678)}, true, 256);
        uint8_t header[256];
        std::memcpy(header, image.data(), 256);
        EXPECT_EQ(vCreateConfigRomFile(header, ini, util, messages), ConfigRomOutcome::Failed);
        EXPECT_EQ(messages.m_messages, std::vector<std::string>{c.message});
        // A failed generation must leave the caller's header as it was, with no part of the speed
        // entry in it.
        EXPECT_EQ(std::memcmp(header, image.data(), 256), 0);
    }
    // Subsystem IDs, speed, sub-class and the manual entry need none.
    CIni ini;
    ini.subsys_enable = ini.sataspeed_enable = ini.sataspeed1_enable = ini.subclassEnable = 1;
    CUtility util("/nonexistent");
    util.m_bUserRegEnable = 1;
    CollectingMessageSink messages;
    ConfigEntryList list;
    EXPECT_TRUE(BuildConfigEntries(ini, util, messages, list));
    // Four entries for the subsystem IDs with their bracket, two for the speeds, three for the
    // sub-class with its bracket and one manual entry make 10.
    EXPECT_EQ(list.iCount, 10);
}

// Runs the table step on a bare 256-byte header without touching a file. The members are new for
// each test, but within one test the settings and messages carry over from one Create call to the
// next.
class ConfigRomTable : public ::testing::Test {
protected:
    ConfigRomTable() : util("/nonexistent") { SetController(util); }

    ConfigRomOutcome Create(const std::string& image) {
        // The table area is 64 slots of 4 bytes, so the images given here must have at least 256
        // bytes.
        std::memcpy(header, image.data(), 256);
        return vCreateConfigRomFile(header, ini, util, messages);
    }
    std::string Header() const { return std::string(reinterpret_cast<const char*>(header), 256); }

    CIni ini;
    CUtility util;
    CollectingMessageSink messages;
    uint8_t header[256];
};

TEST_F(ConfigRomTable, NoOptionLeavesTheHeaderAsItIs) {
    // The image has no end marker, yet the outcome is TableInPlace and not TablePrepend: with
    // nothing to add, no table is needed and the header goes back unchanged.
    std::string image = MakeImage({}, false, 256);
    EXPECT_EQ(Create(image), ConfigRomOutcome::TableInPlace);
    EXPECT_EQ(Header(), image);
}

TEST_F(ConfigRomTable, ExistingEntriesStayAndTheRestIsFilledWithFF) {
    ini.sataspeed_enable = 1;
    std::string image = MakeImage({Entry(0x0001, 0x0002), Entry(0x0003, 0x0004)}, true, 256);
    EXPECT_EQ(Create(image), ConfigRomOutcome::TableInPlace);
    EXPECT_EQ(TableWords(Header()),
              (std::vector<uint32_t>{Entry(0x0001, 0x0002), Entry(0x0003, 0x0004), Entry(0x0CC4, 0x9080)}));
    // The two old entries take bytes 0 to 7 and the new one 8 to 11, so the end marker moves to 12
    // to 15 and 0xFF fills the other 240 bytes.
    EXPECT_EQ(Header().substr(12, 4), "\xAA\x55\xAA\x55");
    EXPECT_EQ(Header().substr(16), std::string(240, '\xFF'));
}

TEST_F(ConfigRomTable, NoEndMarkerGivesAFreshTableToPrepend) {
    ini.subclassEnable = 1;
    EXPECT_EQ(Create(MakeImage({Entry(0x0001, 0x0002)}, false, 256)), ConfigRomOutcome::TablePrepend);
    // The word at the start of the image does not survive in the table: without an end marker
    // those bytes count as firmware, which the caller keeps by putting the new table in front of
    // them.
    EXPECT_EQ(TableWords(Header()),
              (std::vector<uint32_t>{Entry(0x00EC, 7), Entry(0x000A, 0x0106), Entry(0x00EC, 3)}));
    EXPECT_EQ(Header().substr(16), std::string(240, '\xFF'));
}

TEST_F(ConfigRomTable, AnExtensionPastSixtyFourSlotsIsRefused) {
    ini.sataspeed_enable = ini.sataspeed1_enable = 1;
    std::string full = MakeImage({}, false, 256);
    // Fills slots 0 to 60 with distinct values, which leaves three slots: two for the speed
    // entries and one for the marker.
    for (size_t slot = 0; slot < 61; ++slot) PutWord(full, slot, Entry(0x0100, uint16_t(slot)));
    // 61 entries, 2 new ones and the end marker: exactly 64 slots.
    PutWord(full, 61, kEnd);
    EXPECT_EQ(Create(full), ConfigRomOutcome::TableInPlace);
    // Byte 252 is slot 63, the last one, so the table is full and has no 0xFF filling.
    EXPECT_EQ(Header().substr(252), "\xAA\x55\xAA\x55");

    // One entry more and the table would run into the firmware.
    PutWord(full, 61, Entry(0x0100, 61));
    // 62 entries, 2 new ones and the marker would need 65 slots.
    PutWord(full, 62, kEnd);
    EXPECT_EQ(Create(full), ConfigRomOutcome::Failed);
    EXPECT_EQ(Header(), full);
    // The messages are not cleared between the two calls, so a count of one also shows that the
    // exact fit raised none.
    ASSERT_EQ(messages.m_messages.size(), 1u);
    EXPECT_NE(messages.m_messages[0].find("62 entries and 2 new ones"), std::string::npos);
}

class ConfigRomFile : public ::testing::Test {
protected:
    // Members are built in the order they are declared, so dir must stay above util, which takes
    // its path from it.
    ConfigRomFile() : util(dir.Path()) { SetController(util); }

    // The starting text "former" in strNewRomPath tells a call that set the path from one that
    // left it alone.
    bool Generate(const std::string& base) { return bWriteConfigRomFile(base, ini, util, messages, strNewRomPath); }
    std::string Output() const { return ReadBytes(dir / "Config_NewRom.rom"); }
    bool OutputExists() const { return std::filesystem::exists(dir / "Config_NewRom.rom"); }

    ScratchDir dir;
    CUtility util;
    CIni ini;
    CollectingMessageSink messages;
    std::string strNewRomPath = "former";
};

TEST_F(ConfigRomFile, NoOptionCopiesTheBaseByteForByte) {
    std::string base = MakeImage({}, false, 700);
    WriteBytes(dir / "base.rom", base);
    // A bare file name is looked up in the utility's own folder, and the output is placed there
    // too.
    EXPECT_TRUE(Generate("base.rom"));
    EXPECT_EQ(strNewRomPath, dir / "Config_NewRom.rom");
    EXPECT_EQ(Output(), base);
}

TEST_F(ConfigRomFile, ABaseWithoutATableGrowsBy256Bytes) {
    std::string base = MakeImage({}, false, 300);
    WriteBytes(dir / "base.rom", base);
    ini.sataspeed_enable = 1;
    ini.sataspeed = 1;
    EXPECT_TRUE(Generate(dir / "BASE.ROM"));  // found without regard to case
    std::string out = Output();
    // The 256-byte table goes in front of the 300-byte base, giving 556 bytes, and the old content
    // follows it unchanged.
    ASSERT_EQ(out.size(), 556u);
    EXPECT_EQ(TableWords(out), std::vector<uint32_t>{Entry(0x0CC4, 0xA080)});
    EXPECT_EQ(out.substr(256), base);
}

TEST_F(ConfigRomFile, RegeneratingAppendsAfterTheOlderEntries) {
    std::string base = MakeImage({Entry(0x0001, 0x0001)}, true, 400);
    WriteBytes(dir / "base.rom", base);
    ini.sataspeed_enable = 1;
    ASSERT_TRUE(Generate("base.rom"));
    // The first output has to be renamed before it can serve as a base, because a base with the
    // output's own name is refused.
    std::filesystem::rename(dir / "Config_NewRom.rom", dir / "first.rom");
    // Switching the speed option off does not take its entry away: the entry is already part of
    // the base, and the new ones go after it. As the base has a table by now, the size stays at
    // 400 bytes.
    ini.sataspeed_enable = 0;
    ini.subclassEnable = 1;
    ini.subclass = 1;
    ASSERT_TRUE(Generate("first.rom"));
    std::string out = Output();
    EXPECT_EQ(TableWords(out), (std::vector<uint32_t>{Entry(0x0001, 0x0001), Entry(0x0CC4, 0x9080), Entry(0x00EC, 7),
                                                      Entry(0x000A, 0x0104), Entry(0x00EC, 3)}));
    EXPECT_EQ(out.size(), 400u);
    EXPECT_EQ(out.substr(256), base.substr(256));
}

TEST_F(ConfigRomFile, TheOutputCannotBeItsOwnBase) {
    WriteBytes(dir / "Config_NewRom.rom", "old output");
    // The spellings cover a bare name in other cases, a full path in another case, and a path with
    // an extra "./" that names the same file.
    const std::string names[] = {"config_newrom.rom", "CONFIG_NEWROM.ROM", dir / "CONFIG_NEWROM.rom",
                                 dir.Path() + "/./Config_NewRom.rom"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        messages.m_messages.clear();
        EXPECT_FALSE(Generate(name));
        EXPECT_EQ(messages.m_messages, std::vector<std::string>{"FW File can not be named as \"Config_NewRom.rom \"   "});
        // The refusal comes before anything is touched: neither the path variable nor the old
        // output changes.
        EXPECT_EQ(strNewRomPath, "former");
        EXPECT_EQ(Output(), "old output");
    }
}

// A base that is the output by another route, a link or a second name of
// the same file, is refused before the old output is removed: removing it
// would destroy the base before it is read.
TEST_F(ConfigRomFile, ABaseThatIsTheOutputByAnotherNameIsRefused) {
    WriteBytes(dir / "Config_NewRom.rom", MakeImage({}, true, 300));
    std::filesystem::create_symlink(dir / "Config_NewRom.rom", dir / "link.rom");
    // A hard link has no target to follow and its name shares nothing with the output's, so
    // comparing names or resolved paths would miss it; the files themselves have to be compared.
    std::filesystem::create_hard_link(dir / "Config_NewRom.rom", dir / "second-name.rom");
    ini.sataspeed_enable = 1;
    for (const char* name : {"link.rom", "second-name.rom"}) {
        SCOPED_TRACE(name);
        messages.m_messages.clear();
        EXPECT_FALSE(Generate(name));
        EXPECT_EQ(messages.m_messages, std::vector<std::string>{"FW File can not be named as \"Config_NewRom.rom \"   "});
        // The whole old image must still be there, since the base and the output are the same
        // data.
        EXPECT_EQ(Output(), MakeImage({}, true, 300));
    }
}

TEST_F(ConfigRomFile, FailuresLeaveNoStaleOutput) {
    // 255 bytes is one short of the 256 that the table area takes.
    WriteBytes(dir / "short.rom", std::string(255, '\0'));
    WriteBytes(dir / "base.rom", MakeImage({}, true, 300));
    struct Case {
        const char* name;
        std::string base;
        std::function<void(CIni&, CUtility&)> set;
        const char* event;  // a piece of the error event, or null
    } cases[] = {
        {"missing base", "missing.rom", [](CIni&, CUtility&) {}, "theFile.Open Failed, strFWFilePath[missing.rom]"},
        {"short base", "short.rom", [](CIni&, CUtility&) {}, "too short for a configuration table, strFWFilePath[short.rom], size=255"},
        {"a folder as base", dir.Path(), [](CIni&, CUtility&) {}, "theFile.Open Failed"},
        {"no controller", "base.rom", [](CIni& i, CUtility& u) { i.two_led_enable = 1; u.m_ucControllerCount = 0; }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts with a full old output, so that an empty file at the end can come only
        // from this call.
        WriteBytes(dir / "Config_NewRom.rom", "stale image");
        CIni saved = ini;
        c.set(ini, util);
        ScopedLogCapture log;
        EXPECT_FALSE(Generate(c.base));
        // Unlike a refused name, a failure at this later stage has already set the path, and it
        // points to the emptied file.
        EXPECT_EQ(strNewRomPath, dir / "Config_NewRom.rom");
        // Emptied before the base is read: an empty output, never the stale image.
        ASSERT_TRUE(OutputExists());
        EXPECT_EQ(ReadBytes(dir / "Config_NewRom.rom"), "");
        // The case without a controller reports through the message sink, so it has no event to
        // look for.
        if (c.event) {
            ASSERT_EQ(log.Events().size(), 1u);
            EXPECT_NE(log.Events()[0].find(c.event), std::string::npos) << log.Events()[0];
        }
        // Settings and controller are both put back, as the last case changes one of each: it
        // turns an option on and sets the controller count to 0.
        ini = saved;
        SetController(util);
    }
}

TEST_F(ConfigRomFile, AnOutDirectoryOfItsOwn) {
    ScratchDir out;
    WriteBytes(dir / "base.rom", MakeImage({}, true, 300));
    ini.sataspeed_enable = 1;
    // The last argument moves just the output; the bare base name is still found in the utility's
    // folder, where no output may appear.
    EXPECT_TRUE(bWriteConfigRomFile("base.rom", ini, util, messages, strNewRomPath, out.Path()));
    EXPECT_EQ(strNewRomPath, out / "Config_NewRom.rom");
    EXPECT_EQ(TableWords(ReadBytes(out / "Config_NewRom.rom")), std::vector<uint32_t>{Entry(0x0CC4, 0x9080)});
    EXPECT_FALSE(OutputExists());
}

// On a station the program folder holds a link into the data folder: the old
// image there is removed and the new one written there, and the link stays.
TEST_F(ConfigRomFile, ThroughALinkBesideTheProgram) {
    ScratchDir data;
    WriteBytes(dir / "base.rom", MakeImage({}, true, 300));
    // The link points at a file that does not exist yet, as before the first generation.
    std::filesystem::create_symlink(data / "Config_NewRom.rom", dir / "Config_NewRom.rom");
    ini.sataspeed_enable = 1;
    for (const char* old : {"", "stale image"}) {
        SCOPED_TRACE(old);
        // The first round leaves the link dangling. The second puts a stale image where the first
        // round's output was, so both a new and a replaced target are covered.
        if (*old) WriteBytes(data / "Config_NewRom.rom", old);
        ASSERT_TRUE(Generate("base.rom"));
        EXPECT_TRUE(std::filesystem::is_symlink(dir / "Config_NewRom.rom"));
        EXPECT_EQ(TableWords(ReadBytes(data / "Config_NewRom.rom")), std::vector<uint32_t>{Entry(0x0CC4, 0x9080)});
    }
}

}  // namespace
}  // namespace j45x::test
