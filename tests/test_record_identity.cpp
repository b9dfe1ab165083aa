// Every card's identity in the run record: the run, station, line, operator,
// slot and serial of each line; the operator's lines at each verdict and at
// the run's end. The serial rules: test_serial_rules.cpp.
#include <gtest/gtest.h>

#include <pwd.h>

#include <fstream>
#include <regex>
#include <set>

#include "RunFixture.h"
#include "TempDir.h"
#include "base/ErrorCodes.h"
#include "platform/Host.h"
#include "platform/Uuid.h"
#include "run/OperatorLines.h"
#include "run/RecordReport.h"
#include "run/RunRecord.h"
#include "run/Serials.h"
#include "settings/ToolConfig.h"

namespace j45x::test {
namespace {

using Json = nlohmann::json;

// Lower case only, with the version digit fixed at 4 and the variant digit one of 8, 9, a or b. It
// is stricter than platform::IsUuidText, which takes either case.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Reads a whole run record and fails the calling test if the reader skipped a line. The check is
// an EXPECT, so the caller still gets the lines that were read and goes on with them.
std::vector<Json> Record(const std::string& path) {
    size_t skipped = 0;
    auto lines = ReadRecordLines(path, skipped);
    EXPECT_EQ(skipped, 0u);
    return lines;
}

TEST(RecordIdentity, RecordIdsAreVersion4UuidsUniqueOverTenThousandLines) {
    ControllerRunRecord card;
    std::set<std::string> ids;
    for (int i = 0; i < 10000; ++i) {
        // The same unchanged card is written out each time, so a fresh id has to come from
        // ToJsonLine itself and not from a value kept in the card.
        const Json line = Json::parse(ToJsonLine(card));
        const std::string id = line["record_id"];
        ASSERT_TRUE(std::regex_match(id, kUuidV4)) << id;
        ids.insert(id);
    }
    // The set drops duplicates, so a single repeated id would leave 9999 entries or fewer.
    EXPECT_EQ(ids.size(), 10000u);
    EXPECT_NE(platform::NewUuidV4(), platform::NewUuidV4());
}

// The text form every reader checks (a record's uuid columns, the dashboard's
// record search): any version, either case, the dashes in place.
TEST(RecordIdentity, UuidTextIsTheEightFourFourFourTwelveFormOnly) {
    EXPECT_TRUE(platform::IsUuidText("0b7c5c52-4a60-4d4c-9f57-6cbd8e2a1f00"));
    EXPECT_TRUE(platform::IsUuidText("0B7C5C52-4A60-4D4C-9F57-6CBD8E2A1F00"));
    // The last group has 11 digits here. The refusals below it are a wrong character where the
    // first dash belongs, a trailing blank after an otherwise good text, and a serial.
    EXPECT_FALSE(platform::IsUuidText("0b7c5c52-4a60-4d4c-9f57-6cbd8e2a1f0"));
    EXPECT_FALSE(platform::IsUuidText("0b7c5c52x4a60-4d4c-9f57-6cbd8e2a1f00"));
    EXPECT_FALSE(platform::IsUuidText("0b7c5c52-4a60-4d4c-9f57-6cbd8e2a1f00 "));
    EXPECT_FALSE(platform::IsUuidText("SN000123"));
    EXPECT_TRUE(platform::IsUuidText(platform::NewUuidV4()));
}

// Three cards give three controller lines and one run line for each run, so two runs leave eight
// lines in the one file, with the run lines at index 3 and 7.
TEST(RecordIdentity, EveryLineOfARunCarriesTheConfiguredIdentity) {
    RunRig rig(Cards(3));
    rig.ini.loopback_test_enable = 1;
    rig.config.stationId = "ST-07";
    rig.config.line = "line 2";
    // The keys are locations written as bus:device.function. A card whose location has no label is
    // recorded with the location itself as its slot, which the check on cards[1] relies on.
    rig.config.slotLabels = {{"02:00.0", "A"}, {"04:00.0", "C"}};  // 03:00.0 unmapped
    RunOptions options;
    // Entries go by controller index. The fourth stays empty because the rig has only three cards.
    options.aSerial = {std::string("SN-0002"), std::string("SN-0003"), std::string("SN-0004"), std::nullopt};
    rig.RunToEnd(options);
    // The second run appends to the same record, which is what lets the test tell ids that belong
    // to a run from ids that belong to a line.
    rig.RunToEnd(options);
    const std::vector<Json> lines = Record(rig.dir / kRunRecordName);
    ASSERT_EQ(lines.size(), 8u);
    std::set<std::string> runIds, recordIds;
    for (size_t i = 0; i < lines.size(); ++i) {
        // These checks cover the run lines as well as the controller lines, so the identity has to
        // be written for both kinds.
        const Json& l = lines[i];
        EXPECT_EQ(l["schema"], 2);
        EXPECT_EQ(l["station_id"], "ST-07");
        EXPECT_EQ(l["line"], "line 2");
        EXPECT_EQ(l["operator"], platform::OperatorName());
        EXPECT_EQ(l["release"], "none");
        EXPECT_TRUE(std::regex_match(l["run_id"].get<std::string>(), kUuidV4));
        recordIds.insert(l["record_id"].get<std::string>());
        runIds.insert(l["run_id"].get<std::string>());
        // Each run's lines share one run id: the first four lines are run one.
        EXPECT_EQ(l["run_id"], lines[i < 4 ? 0 : 4]["run_id"]);
    }
    EXPECT_EQ(runIds.size(), 2u);
    // Run lines count here too: each of the eight lines has its own record id, while only two run
    // ids appear among them.
    EXPECT_EQ(recordIds.size(), 8u);
    // Keyed by controller index, so the second run's lines replace those of the first and the slot
    // and serial checks below look at run two.
    std::map<int, Json> cards;
    for (const Json& l : lines)
        if (l["kind"] == "controller") cards[l["controller"].get<int>()] = l;
    EXPECT_EQ(cards[0]["slot"], "A");
    EXPECT_EQ(cards[1]["slot"], "03:00.0");
    EXPECT_EQ(cards[2]["slot"], "C");
    EXPECT_EQ(cards[1]["serial"], "SN-0003");
    // The run line follows its controllers' lines. It leaves the slot key out altogether, unlike a
    // missing serial, which is written as null.
    EXPECT_EQ(lines[3]["kind"], "run");
    EXPECT_FALSE(lines[3].contains("slot"));
}

TEST(RecordIdentity, WithSerialsOffAndNoLineBothAreNullAndTheStationIsTheHost) {
    RunRig rig(Cards(1));
    rig.RunToEnd();
    const std::vector<Json> lines = Record(rig.dir / kRunRecordName);
    ASSERT_EQ(lines.size(), 2u);
    // The keys must be present with a null value. The lines are const, and looking up an absent
    // key in a const nlohmann object is not allowed.
    EXPECT_TRUE(lines[0]["serial"].is_null());
    EXPECT_TRUE(lines[0]["line"].is_null());
    EXPECT_EQ(lines[0]["station_id"], platform::HostName());
    // With no labels configured the slot falls back to the card's location.
    EXPECT_EQ(lines[0]["slot"], "02:00.0");
}

TEST(RecordIdentity, OldLinesAreSummarisedBesideNewOnesAndCountedBySlot) {
    TempDir dir;
    const std::string path = dir / "runs.jsonl";
    // Schema 1: no identity, no slot.
    std::ofstream(path) << R"({"kind":"controller","bus":3,"device":0,"function":0,"pass":false,"code":-6,)"
                           R"("steps":[{"step":"verify","duration_ms":5,"result":-6}]})" "\n"
                        << R"({"kind":"run","pass":false})" "\n";
    // One card object makes both new lines. The serial and the station stay as set here, while
    // slot, pass and code are changed between the two appends, so the same serial has a pass
    // followed by a failure.
    ControllerRunRecord card;
    card.slot = "A";
    card.serial = "SN-1";
    card.pass = true;
    card.identity.stationId = "ST";
    ASSERT_TRUE(AppendRecordLine(path, ToJsonLine(card)));
    card.slot = "03:00.0";
    card.pass = false;
    card.code = ERR_IO;
    ASSERT_TRUE(AppendRecordLine(path, ToJsonLine(card)));
    // The old controller line and the two new ones make three cards. Only the old text holds a
    // line of kind run, hence one run.
    const StationSummary s = SummariseRecord(Record(path));
    EXPECT_EQ(s.runs, 1u);
    EXPECT_EQ(s.cards, 3u);
    EXPECT_EQ(s.passed, 1u);
    // Two slots for three cards: the old line has no slot, so bus 3, device 0, function 0 becomes
    // "03:00.0" and joins the new failure there. The entries come in text order, which puts
    // "03:00.0" before "A".
    ASSERT_EQ(s.bySlot.size(), 2u);
    EXPECT_EQ(s.bySlot[0].first, "03:00.0");  // the old line by its location, with the new one
    EXPECT_EQ(s.bySlot[0].second.cards, 2u);
    EXPECT_EQ(s.bySlot[0].second.passed, 0u);
    EXPECT_EQ(s.bySlot[1].first, "A");
    EXPECT_EQ(s.bySlot[1].second.passed, 1u);
    EXPECT_NE(SummaryToText(s).find("  A: 1 card(s), 1 passed, 0 failed\n"), std::string::npos);
    // The serial's history: its two lines on its station, none elsewhere.
    EXPECT_EQ(SerialHistory(Record(path), "SN-1", "ST").size(), 2u);
    // The history needs both serial and station to match. LastPass below still finds the earlier
    // pass although the newest line for SN-1 is a failure.
    EXPECT_TRUE(SerialHistory(Record(path), "SN-1", "other").empty());
    EXPECT_TRUE(LastPass(Record(path), "SN-1", "ST").has_value());
}

// The operator is the person behind sudo or pkexec, never taken from the
// environment of a process that is not root.
TEST(RecordIdentity, OperatorIsTheInvokingUser) {
    // getpwnam returns storage that a later lookup may overwrite, so the uid text and the case
    // table take their values before OperatorNameFrom is first called. The test needs a host with
    // an account named nobody.
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string uid = std::to_string(nobody->pw_uid);
    // A null pointer stands for a variable that is not set. The pointers made from uid borrow its
    // buffer, so uid has to outlive the table.
    struct Case {
        unsigned realUid;
        const char *sudoUser, *sudoUid, *pkexecUid;
        std::string expected;
    };
    // For root, a sudo name counts only with a uid that belongs to it, while a pkexec uid is
    // enough alone. A uid that is not wholly a number, such as "12x", is ignored. The last case
    // assumes no account has that uid and expects the plain number; it is above 2147483647, so it
    // must be handled as unsigned.
    const Case cases[] = {
        {0, nullptr, nullptr, nullptr, "root"},
        {0, "nobody", uid.c_str(), nullptr, "nobody"},
        {0, "nobody", "0", nullptr, "root"},             // the name does not go with the uid
        {0, "nobody", nullptr, nullptr, "root"},
        {0, nullptr, nullptr, uid.c_str(), "nobody"},
        {0, nullptr, nullptr, "12x", "root"},
        {nobody->pw_uid, "root", "0", "0", "nobody"},    // not root: the environment is anyone's
        {4123456789u, nullptr, nullptr, nullptr, "4123456789"},
    };
    // The failure message prints "-" for an unset variable, because streaming a null char pointer
    // is not allowed.
    for (const Case& c : cases)
        EXPECT_EQ(platform::OperatorNameFrom(c.realUid, c.sudoUser, c.sudoUid, c.pkexecUid), c.expected)
            << c.realUid << " " << (c.sudoUser ? c.sudoUser : "-") << " " << (c.pkexecUid ? c.pkexecUid : "-");
}

// ---------------------------------------------------------------- tool configuration

struct ConfigCase {
    // The whole content of tool.json for the case. The texts are raw strings, so a backslash needs
    // only the doubling that JSON itself asks for: \\1 in the text reaches the pattern as \1.
    const char* text;
    bool ok;
    const char* problem;  // in the message when refused
};

// Empty on purpose: it only gives the parameterised test its GetParam.
class IdentityConfig : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(IdentityConfig, IsReadOrRefusedNamingTheField) {
    TempDir dir;
    std::ofstream(dir / "tool.json") << GetParam().text;
    ToolConfig config;
    std::string error;
    EXPECT_EQ(LoadToolConfig(dir / "tool.json", config, error), GetParam().ok) << error;
    // An accepted file must leave the error text empty, so the problem field is not looked at for
    // those cases. A refused one must have that fragment somewhere in its message.
    if (!GetParam().ok) EXPECT_NE(error.find(GetParam().problem), std::string::npos) << error;
    else EXPECT_EQ(error, "");
}

// The cases sit on the edges of the rules. A device of 20 is past the highest, 1F, and a function
// of 8 is past 7. "0a:00.0" and "0A:00.0" are one location, so they count as given twice. A
// station name of 63 characters is accepted and one of 64 refused. A back reference and a
// look-ahead are refused as patterns, while nested repeats are accepted. A password is found in
// both the key=value and the URI form of the connection string.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdentityConfig,
    ::testing::Values(ConfigCase{R"({"station_id":"S1","line":"L","slots":{"02:00.0":"A","0a:1F.7":"B"},
                                    "serials":"scan","serial_pattern":"^SN[0-9]{4}$"})", true, ""},
                      ConfigCase{R"({"line":null,"serials":"file"})", true, ""},
                      ConfigCase{R"({"serials":"barcode"})", false, "serials"},
                      ConfigCase{R"({"serial_pattern":"[a-"})", false, "serial_pattern"},
                      ConfigCase{R"({"slots":{"2:0.0":"A"}})", false, "slots"},
                      ConfigCase{R"({"slots":{"02:20.0":"A"}})", false, "slots"},
                      ConfigCase{R"({"slots":{"02:00.8":"A"}})", false, "slots"},
                      ConfigCase{R"({"slots":{"02:00.0":"slot A"}})", false, "without blanks"},
                      ConfigCase{R"({"slots":{"02:00.0":""}})", false, "slots"},
                      ConfigCase{R"({"slots":{"02:00.0":"A","03:00.0":"A"}})", false, "two locations"},
                      ConfigCase{R"({"slots":{"0a:00.0":"A","0A:00.0":"B"}})", false, "twice"},
                      ConfigCase{R"({"slots":["A"]})", false, "slots"},
                      // Patterns the linear-time engine takes, and those it cannot run.
                      ConfigCase{R"({"serial_pattern":"^([A-Z0-9]+-?)+$"})", true, ""},
                      ConfigCase{R"({"serial_pattern":"^(SN)\\1[0-9]+$"})", false, "serial_pattern"},
                      ConfigCase{R"({"serial_pattern":"^(?=SN)[A-Z0-9]+$"})", false, "serial_pattern"},
                      ConfigCase{R"({"serial_pattern":""})", false, "serial_pattern"},
                      // Station and line names: the line database's rule for a station.
                      ConfigCase{R"({"station_id":"St-1.a_b","line":"Line_2.b-c"})", true, ""},
                      ConfigCase{R"({"station_id":"","line":""})", true, ""},
                      ConfigCase{R"({"station_id":"S12345678901234567890123456789012345678901234567890123456789012"})",
                                 true, ""},
                      ConfigCase{R"({"station_id":"S123456789012345678901234567890123456789012345678901234567890123"})",
                                 false, "'station_id': \"S123456789012345678901234567890123456789...\" is 64 characters"},
                      ConfigCase{R"({"station_id":"st 1"})", false, "station_id"},
                      ConfigCase{R"({"station_id":"-st"})", false, "begin with a letter or a digit"},
                      ConfigCase{R"({"station_id":"PG_st"})", false, "which the line database keeps"},
                      ConfigCase{R"({"station_id":"st\u00e9"})", false, "letters, digits"},
                      ConfigCase{R"({"line":"line/1"})", false, "line"},
                      // The line database's connection string never holds the password.
                      ConfigCase{R"({"line_database":"host=/run/db dbname=line user=st1"})", true, ""},
                      ConfigCase{R"({"line_database":"host=db password=secret"})", false, "holds a password"},
                      ConfigCase{R"({"line_database":"postgresql://st1:secret@db/line"})", false, "holds a password"},
                      ConfigCase{R"({"line_database":"host='db"})", false, "does not parse"}));

// A station_id far too long is refused with a short message.
TEST(IdentityConfig, AHugeStationIdIsRefusedQuotedShort) {
    TempDir dir;
    // The JSON is put together around the long name, because a raw string cannot hold a computed
    // part.
    std::ofstream(dir / "tool.json") << R"({"station_id":")" << std::string(100000, 'S') << R"("})";
    ToolConfig config;
    std::string error;
    EXPECT_FALSE(LoadToolConfig(dir / "tool.json", config, error));
    // The message quotes the first 40 characters and then gives the true length, so its size does
    // not grow with the input.
    EXPECT_NE(error.find("'station_id': \"" + std::string(40, 'S') + "...\" is 100000 characters long"), std::string::npos)
        << error.substr(0, 300);
    EXPECT_LT(error.size(), 300u);
}

// Needs a file that leaves out everything but slots, since each other value checked here is the
// one that loading fills in.
TEST(IdentityConfig, DefaultsAreOffAndTheHostAndLocationsAreNormalised) {
    TempDir dir;
    std::ofstream(dir / "tool.json") << R"({"slots":{"0a:1f.7":"Z"}})";
    ToolConfig config;
    std::string error;
    ASSERT_TRUE(LoadToolConfig(dir / "tool.json", config, error)) << error;
    EXPECT_EQ(config.serials, SerialMode::Off);
    EXPECT_EQ(config.serialPattern, kDefaultSerialPattern);
    EXPECT_EQ(config.stationId, platform::HostName());
    EXPECT_FALSE(config.line.has_value());
    // The file's lower-case "0a:1f.7" is found from the numbers. Function 6 has no label, so its
    // location comes back in upper case.
    EXPECT_EQ(SlotOf(config, 0x0A, 0x1F, 7), "Z");
    EXPECT_EQ(SlotOf(config, 0x0A, 0x1F, 6), "0A:1F.6");
}

// ---------------------------------------------------------------- the operator's lines

struct VerdictCase {
    // Used as the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits or underscores, as GoogleTest requires.
    const char* name;
    bool pass;
    bool stopped;
    // In run order. The last number of each entry is the step's result, where 0 means success.
    std::vector<StepRecord> steps;
    int32_t code;
    const char* line;
};

class OperatorVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(OperatorVerdict, NamesTheCardTheFailingStepAndWhy) {
    const VerdictCase& k = GetParam();
    VerdictFacts f;
    f.controller = 1;
    f.slot = "B";
    f.serial = "4711";
    f.pass = k.pass;
    f.stopped = k.stopped;
    f.steps = k.steps;
    f.code = k.code;
    // 84,900 ms must show as 1:24: the part of a second is cut off, as rounding would give 1:25.
    f.durationMs = 84'900;
    EXPECT_EQ(VerdictLine(f), k.line);
}

// The step named is the one with a result other than 0, not the first one run. The wording depends
// on the step as well as the code: -1 is an I/O error at erase but a failed loopback test at a
// loopback step, while -9 reads the same at write and at loopback. In the stopped case the steps
// that ran succeeded, so the line names no step and shows no code.
INSTANTIATE_TEST_SUITE_P(
    Cases, OperatorVerdict,
    ::testing::Values(
        VerdictCase{"Pass", true, false, {{"erase", 1, 0}, {"verify", 1, 0}}, 0,
                    "J45X 1 (slot B, SN 4711): PASS in 1:24"},
        VerdictCase{"Identify", false, false, {{"identify", 0, -3}}, -3,
                    "J45X 1 (slot B, SN 4711): FAIL at identify: No flash part identified (-3)"},
        VerdictCase{"Erase", false, false, {{"identify", 0, 0}, {"erase", 9, -1}}, -1,
                    "J45X 1 (slot B, SN 4711): FAIL at erase: Controller did not respond as expected (I/O error) (-1)"},
        VerdictCase{"Write", false, false, {{"erase", 9, 0}, {"write", 9, -9}}, -9,
                    "J45X 1 (slot B, SN 4711): FAIL at write: A wait on the controller timed out (-9)"},
        VerdictCase{"Verify", false, false, {{"erase", 9, 0}, {"write", 9, 0}, {"verify", 9, -6}}, -6,
                    "J45X 1 (slot B, SN 4711): FAIL at verify: Flash content differs from the image (-6)"},
        VerdictCase{"Check", false, false, {{"identify", 0, 0}, {"verify", 9, -6}}, -6,
                    "J45X 1 (slot B, SN 4711): FAIL at verify: Flash content differs from the image (-6)"},
        VerdictCase{"Loopback", false, false, {{"verify", 9, 0}, {"loopback port 1 gen 3", 9, -1}}, -1,
                    "J45X 1 (slot B, SN 4711): FAIL at loopback port 1 gen 3: Loopback test failed (-1)"},
        VerdictCase{"LoopbackPowerSequence", false, false, {{"loopback port 0", 0, -9}}, -9,
                    "J45X 1 (slot B, SN 4711): FAIL at loopback port 0: A wait on the controller timed out (-9)"},
        VerdictCase{"MissingImage", false, false, {{"identify", 0, -5}}, -5,
                    "J45X 1 (slot B, SN 4711): FAIL at identify: Image file not found (-5)"},
        VerdictCase{"Stopped", false, true, {{"erase", 9, 0}}, -1,
                    "J45X 1 (slot B, SN 4711): FAIL: stopped before its work was done (the run's time-out, or "
                    "the program closed)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OperatorLines, WithoutASerialTheCardIsNamedByItsSlot) {
    VerdictFacts f;
    f.slot = "02:00.0";
    f.pass = true;
    // 3,599 seconds, the last whole second under an hour. The controller number is left at its
    // default and shows as 0.
    f.durationMs = 3'599'000;
    EXPECT_EQ(VerdictLine(f), "J45X 0 (slot 02:00.0): PASS in 59:59");
}

TEST(OperatorLines, TheRunEndCountsPassesAndNamesFailedSlots) {
    // Left-out cards are not part of the total: in the second call 2 passed and 2 failed make the
    // 4, and the left-out one is named apart. The wording turns to "slots" for more than one
    // failure, a count of 0 left out is not mentioned, and seconds are padded to two digits.
    EXPECT_EQ(RunEndLine(3, 4, {"B"}, 0, 84'000), "Run: 3 of 4 passed, slot B failed, 1:24");
    EXPECT_EQ(RunEndLine(2, 4, {"B", "D"}, 1, 5'000), "Run: 2 of 4 passed, slots B, D failed, 1 card left out, 0:05");
    EXPECT_EQ(RunEndLine(2, 2, {}, 0, 0), "Run: 2 of 2 passed, 0:00");
}

TEST(OperatorLines, ALeftOutCardIsNamedWithItsSlotAndWhy) {
    ToolConfig config;
    config.slotLabels = {{"05:00.0", "C"}};
    EXPECT_EQ(LeftOutLine(config, {5, 0, 0, LeftOutReason::NoFlash}),
              "J45x card at 05:00.0 (slot C) left out: no flash identified; a run does not process it");
    // Without a label the location is given once and not repeated as a slot, unlike in the verdict
    // lines.
    EXPECT_EQ(LeftOutLine(config, {6, 0, 0, LeftOutReason::TableFull}),
              "J45x card at 06:00.0 left out: only four controllers are used; a run does not process it");
}

// A whole run: each controller's line as it finishes, with the same text as
// its row's tooltip, and the run's line after them.
TEST(OperatorLines, ARunLogsEachVerdictAndItsEnd) {
    // One bit that stays at 1 lets erase and write finish without an error, so the fault first
    // shows when verify compares the content.
    const char* kStuckHigh = R"({ "part": 2, "faults": { "stuck_bits": [ { "address": "0x300", "bit": 2, "value": 1 } ] } })";
    CardSetup noFlash;
    noFlash.flash = R"({ "part": "none" })";
    RunRig rig({CardSetup{}, CardSetup{kStuckHigh}, noFlash});
    rig.config.slotLabels = {{"02:00.0", "A"}, {"03:00.0", "B"}, {"04:00.0", "C"}};
    RunOptions options;
    // Only two serials are given, because the card without flash is left out and takes no
    // controller number.
    options.aSerial = {std::string("SN-0001"), std::string("SN-0002"), std::nullopt, std::nullopt};
    rig.RunToEnd(options);
    // Keeps the log calls alone, in the order they were made, and cuts off the four-character "log
    // " prefix.
    const std::vector<std::string> log = [&] {
        std::vector<std::string> out;
        for (const std::string& call : rig.view.On(RecordingView::kNone))
            if (call.rfind("log ", 0) == 0) out.push_back(call.substr(4));
        return out;
    }();
    auto has = [&](const std::regex& re) {
        // regex_match has to cover the whole line, so a pattern for only the start of a line must
        // end in ".*".
        return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return std::regex_match(l, re); });
    };
    EXPECT_TRUE(has(std::regex("J45x card at 04:00\\.0 \\(slot C\\) left out: no flash identified.*")));
    EXPECT_TRUE(has(std::regex("J45X 0 \\(slot A, SN SN-0001\\): PASS in \\d+:\\d\\d")));
    EXPECT_TRUE(has(std::regex("J45X 1 \\(slot B, SN SN-0002\\): FAIL at verify: Flash content differs from the "
                               "image \\(-6\\)")));
    ASSERT_FALSE(log.empty());
    // The run's line has to be the very last one logged. Its total is 2, not 3, since the card
    // without flash is not counted.
    EXPECT_TRUE(std::regex_match(log.back(), std::regex("Run: 1 of 2 passed, slot B failed, 1 card left out, \\d+:\\d\\d")))
        << log.back();
    // rfind from position 0 that returns 0 is a starts-with test. The reason shown for the row
    // must begin with the same text as the logged verdict.
    EXPECT_EQ(rig.view.Reason(1).rfind("J45X 1 (slot B, SN SN-0002): FAIL at verify", 0), 0u) << rig.view.Reason(1);
}

}  // namespace
}  // namespace j45x::test
