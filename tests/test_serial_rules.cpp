// The cards' serials: one rule for every serial wherever it comes from (the
// serial dialog's scans, Serials.txt, j45xctl --serial), Serials.txt taken
// once, and the rework line of a serial that passed here before.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "TempDir.h"
#include "run/RunRecord.h"
#include "run/Serials.h"
#include "settings/ToolConfig.h"

namespace j45x::test {
namespace {


std::vector<CardSlot> ThreeCards() {
    return {{0, "A", "02:00.0"}, {1, "B", "03:00.0"}, {2, "04:00.0", "04:00.0"}};
}

struct AssignCase {
    const char* name;
    const char* text;  // Serials.txt
    bool ok;
    const char* why;
};

class SerialAssignment : public ::testing::TestWithParam<AssignCase> {};

TEST_P(SerialAssignment, EveryCardOnceWithAGoodSerialOrRefused) {
    ToolConfig config;
    std::vector<SerialEntry> entries;
    std::string why;
    CardSerials serials{};
    const bool ok = ParseSerialLines(GetParam().text, entries, why) &&
                    AssignSerials(entries, ThreeCards(), SerialRules(config), serials, why);
    EXPECT_EQ(ok, GetParam().ok) << why;
    if (ok) {
        EXPECT_EQ(serials[0], "SN-0001");
        EXPECT_EQ(serials[1], "SN-0002");
        EXPECT_EQ(serials[2], "SN-0003");
        EXPECT_FALSE(serials[3].has_value());
    } else {
        EXPECT_NE(why.find(GetParam().why), std::string::npos) << why;
        EXPECT_FALSE(serials[0].has_value()) << "nothing assigned on a refusal";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialAssignment,
    ::testing::Values(AssignCase{"ByLabel", "A SN-0001\nB SN-0002\n04:00.0 SN-0003\n", true, ""},
                      AssignCase{"ByNumberAnyOrderCrLf", "2 SN-0003\r\n\r\n0 SN-0001\r\n1 SN-0002\r\n", true, ""},
                      AssignCase{"MissingSlot", "A SN-0001\nB SN-0002\n", false, "J45X 2 (slot 04:00.0) has no serial"},
                      AssignCase{"Empty", "", false, "has no serial"},
                      AssignCase{"Repeated", "A SN-0001\nB SN-0001\n2 SN-0003\n", false,
                                 "serial SN-0001 is given to J45X 0 (slot A) and J45X 1 (slot B)"},
                      AssignCase{"SlotTwice", "A SN-0001\n0 SN-0009\nB SN-0002\n2 SN-0003\n", false,
                                 "J45X 0 (slot A) is given two serials"},
                      AssignCase{"BadPattern", "A SN-0001\nB SN/0002\n2 SN-0003\n", false, "does not match"},
                      AssignCase{"TooShort", "A SN1\nB SN-0002\n2 SN-0003\n", false, "does not match"},
                      AssignCase{"UnknownSlot", "A SN-0001\nD SN-0002\n", false, "no controller in slot D"},
                      AssignCase{"NumberBeyondTheCards", "7 SN-0001\n", false, "no controller in slot 7"},
                      AssignCase{"ThreeWords", "A SN 0001\n", false, "line 1 is not \"SLOT SERIAL\""},
                      AssignCase{"OneWord", "A SN-0001\nB\n", false, "line 2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SerialsFile, IsTakenWholeAndRemovedSoItsSerialsAreNeverUsedTwice) {
    TempDir dir;
    const std::string path = dir / kSerialsFileName;
    std::ofstream(path) << "A SN-0001\nA SN-0001\n";
    std::vector<SerialEntry> entries;
    std::string why;
    ASSERT_TRUE(TakeSerialsFile(path, entries, why)) << why;
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(TakeSerialsFile(path, entries, why));
    EXPECT_NE(why.find(kSerialsFileName), std::string::npos) << why;
    // A malformed file goes as well: the script writes a fresh one.
    std::ofstream(path) << "A\n";
    EXPECT_FALSE(TakeSerialsFile(path, entries, why));
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A Serials.txt that cannot be removed (its folder on a read-only file
// system) is refused, not used: a second run would read the same serials.
TEST(SerialsFile, OneThatCannotBeRemovedIsRefusedNotUsed) {
    TempDir dir;
    const std::string folder = dir / "ro";
    std::filesystem::create_directories(folder);
    if (std::system(("mount -t tmpfs -o size=1m tmpfs " + folder + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (the test needs root)";
    const std::string path = folder + "/" + kSerialsFileName;
    std::ofstream(path) << "A SN-0001\n";
    const bool readOnly = std::system(("mount -o remount,ro " + folder).c_str()) == 0;
    std::vector<SerialEntry> entries;
    std::string why;
    const bool taken = readOnly && TakeSerialsFile(path, entries, why);
    std::system(("umount -l " + folder).c_str());
    ASSERT_TRUE(readOnly);
    EXPECT_FALSE(taken);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(why, path + " could not be removed (Read-only file system): its serials could be used twice");
}

// Serials a backtracking engine would take seconds over, or recurse on
// once per character, are answered, and quoted by their first 40
// characters only.
TEST(SerialsFile, HostileSerialsAndPatternsAreAnsweredAndQuotedShort) {
    struct Case {
        const char* pattern;
        std::string serial;
        std::string why;  // empty: good
    } cases[] = {
        {"(a+)+$", std::string(31, 'a') + "!", "serial " + std::string(31, 'a') + "! does not match (a+)+$"},
        {"^([A-Z0-9]+-?)+$", "SN-" + std::string(27, 'A') + "a", "does not match"},
        {"^([A-Z0-9]+-?)+$", "SN-" + std::string(27, 'A') + "B", ""},
        {kDefaultSerialPattern, std::string(64, 'S'), "does not match"},
        {".*", std::string(64, 'S'), ""},
        {".*", std::string(65, 'S'), "serial " + std::string(40, 'S') + "... is longer than 64 characters"},
        {".*", std::string(40000, 'S'), "serial " + std::string(40, 'S') + "... is longer than 64 characters"},
    };
    for (const Case& c : cases) {
        ToolConfig config;
        config.serialPattern = c.pattern;
        const std::string why = SerialRules(config).Refusal(c.serial);
        SCOPED_TRACE(std::string(c.pattern) + " on " + std::to_string(c.serial.size()) + " characters");
        if (c.why.empty()) EXPECT_EQ(why, "");
        else EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_LT(why.size(), 120u);
    }
}

// A Serials.txt too large to be a script's is refused and removed like a
// malformed one.
TEST(SerialsFile, OneTooLargeIsRefusedAndRemoved) {
    TempDir dir;
    const std::string path = dir / kSerialsFileName;
    std::ofstream(path) << "A SN-0001\n" << std::string(64 * 1024, ' ');
    std::vector<SerialEntry> entries;
    std::string why;
    EXPECT_FALSE(TakeSerialsFile(path, entries, why));
    EXPECT_NE(why.find("larger than 65536 bytes"), std::string::npos) << why;
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SerialsFile, ACustomPatternIsMatchedWhole) {
    ToolConfig config;
    config.serialPattern = "SN[0-9]{4}";
    SerialRules rules(config);
    EXPECT_EQ(rules.Refusal("SN4711"), "");
    EXPECT_NE(rules.Refusal("XSN4711"), "");
    EXPECT_NE(rules.Refusal("SN47111"), "");
    EXPECT_EQ(rules.Refusal(""), "no serial");
}

TEST(SerialsFile, ASerialThatPassedHereBeforeIsReworkWithItsTime) {
    TempDir dir;
    const std::string path = dir / "runs.jsonl";
    ControllerRunRecord card;
    card.identity.stationId = "ST";
    card.serial = "SN-0002";
    card.ended = "2026-12-01T10:00:00.000Z";
    card.pass = true;
    ASSERT_TRUE(AppendRecordLine(path, ToJsonLine(card)));
    card.identity.stationId = "OTHER";
    card.serial = "SN-0001";
    ASSERT_TRUE(AppendRecordLine(path, ToJsonLine(card)));
    CardSerials serials{std::string("SN-0001"), std::string("SN-0002"), std::string("SN-0003")};
    EXPECT_EQ(ReworkLines(path, "ST", ThreeCards(), serials),
              std::vector<std::string>{"SN SN-0002 (slot B) passed on this station before, at "
                                       "2026-12-01T10:00:00.000Z: rework"});
}

// The serial dialog's scans, checked as a set before a run: the same rule
// and the same message as the same serials in Serials.txt.
TEST(SerialRules, AScannedSetMeetsTheFilesRuleWithTheFilesMessage) {
    struct Case {
        const char* name;
        std::array<const char*, 3> scanned;  // by controller; null: none
        const char* file;                    // the same serials as Serials.txt; null: a file cannot say it
        const char* why;                     // empty: accepted
    };
    const Case cases[] = {
        {"AllGood", {"SN-0001", "SN-0002", "SN-0003"}, "0 SN-0001\n1 SN-0002\n2 SN-0003\n", ""},
        {"Repeated", {"SN-0001", "SN-0001", "SN-0003"}, "0 SN-0001\n1 SN-0001\n2 SN-0003\n",
         "serial SN-0001 is given to J45X 0 (slot A) and J45X 1 (slot B)"},
        {"BadPattern", {"SN-0001", "SN/0002", "SN-0003"}, "0 SN-0001\n1 SN/0002\n2 SN-0003\n",
         "J45X 1 (slot B): serial SN/0002 does not match ^[A-Za-z0-9._-]{4,40}$"},
        {"Missing", {"SN-0001", "SN-0002", nullptr}, "0 SN-0001\n1 SN-0002\n", "J45X 2 (slot 04:00.0) has no serial"},
        {"Empty", {"SN-0001", "", "SN-0003"}, nullptr, "J45X 1 (slot B): no serial"},
    };
    const ToolConfig config;
    const SerialRules rules(config);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CardSerials scanned{};
        for (size_t i = 0; i < c.scanned.size(); ++i)
            if (c.scanned[i] != nullptr) scanned[i] = c.scanned[i];
        std::string why;
        EXPECT_EQ(CheckCardSerials(scanned, ThreeCards(), rules, why), *c.why == '\0');
        EXPECT_EQ(why, c.why);
        if (c.file == nullptr) continue;
        std::vector<SerialEntry> entries;
        CardSerials fromFile{};
        ASSERT_TRUE(ParseSerialLines(c.file, entries, why));
        why.clear();
        EXPECT_EQ(AssignSerials(entries, ThreeCards(), rules, fromFile, why), *c.why == '\0');
        EXPECT_EQ(why, c.why);
        if (*c.why == '\0') EXPECT_EQ(fromFile, scanned);
    }
}

}  // namespace
}  // namespace j45x::test
