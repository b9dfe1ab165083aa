// Record lines as database rows: what the uploader sends, before any server.
#include <gtest/gtest.h>

#include "RecordRows.h"
#include "platform/Uuid.h"

namespace j45x::line {
namespace {

using Json = nlohmann::json;

TEST(RecordRows, RecordTimesAreWhatTheServerTakes) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Each refused text breaks one rule. 2025 has no 29 February while 2024 has one, April ends at
    // 30, hour 24 is not taken for midnight, and 1899 is too early a year. A dot needs digits
    // after it, three of them pass and ten are too many, and an offset needs two-digit hours. A
    // time with no zone at all still passes.
    const Case cases[] = {
        {"2026-12-25T20:05:50Z", true},          {"2026-12-25T20:05:50.123Z", true},
        {"2026-12-25 20:05:50+02:00", true},     {"2024-02-29T00:00:00Z", true},
        {"2026-12-25T20:05:50", true},           {"2025-02-29T00:00:00Z", false},
        {"2026-13-01T00:00:00Z", false},         {"2026-04-31T00:00:00Z", false},
        {"2026-12-25T24:00:00Z", false},         {"1899-12-31T23:59:59Z", false},
        {"2026-12-25T20:05:50.Z", false},        {"2026-12-25T20:05:50ZZ", false},
        {"2026-12-25T20:05:50+2:00", false},     {"26-12-25T20:05:50Z", false},
        {"2026-12-25T20:05:50.1234567890Z", false}, {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsRecordTime(c.text), c.ok) << c.text;
}

TEST(RecordRows, DerivedIdentityDependsOnStationAndEveryByte) {
    const std::string line = R"({"kind":"run","ended":"2026-01-01T00:00:00Z","pass":true})";
    const std::string id = DerivedRecordId("st01", line);
    EXPECT_TRUE(platform::IsUuidText(id));
    // UUID text is grouped 8-4-4-4-12, so index 14 is the version digit and index 19 the variant
    // digit, whose two top bits 10 leave only 8, 9, a or b.
    EXPECT_EQ(id[14], '8');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(DerivedRecordId("st01", line), id);
    EXPECT_NE(DerivedRecordId("st02", line), id);
    // One trailing space leaves the JSON value the same but must change the id: the identity comes
    // from the line's text, not from its parsed fields.
    EXPECT_NE(DerivedRecordId("st01", line + " "), id);
}

TEST(RecordRows, AnAuditLineIsARowOfAuditWithItsOwnFieldsAsDetails) {
    const Json line = {{"kind", "audit"}, {"record_id", "0BADC0DE-0000-4000-8000-000000000001"},
                       {"time", "2026-12-25T20:05:50.123Z"}, {"event", "release installed"},
                       {"operator", "alice"}, {"station_id", "st01"}, {"host", "h"}, {"program", "j45xctl"},
                       {"release", "line-a 2.1"}, {"manifest_sha256", std::string(64, 'a')}};
    const LineRow row = RowOfLine(line.dump(), "st01");
    ASSERT_EQ(row.verdict, LineVerdict::Row) << row.reason;
    EXPECT_EQ(row.table, RowTable::Audit);
    // The id went in with upper-case hex digits and comes out in lower case, so one id has one
    // spelling in the rows.
    EXPECT_EQ(row.row["record_id"], "0badc0de-0000-4000-8000-000000000001");
    // The comparison is exact: a header field such as host or program that slipped into the
    // details would fail it, as would a lost release field.
    EXPECT_EQ(row.row["details"], (Json{{"release", "line-a 2.1"}, {"manifest_sha256", std::string(64, 'a')}}));
    EXPECT_EQ(RowOfLine(line.dump(), "st02").verdict, LineVerdict::OtherStation);
    for (const char* essential : {"time", "event"}) {
        Json without = line;
        without.erase(essential);
        EXPECT_EQ(RowOfLine(without.dump(), "st01").verdict, LineVerdict::NotRecord) << essential;
    }
}

TEST(RecordRows, WrongTypesBecomeNullAndMissingEssentialsAreNoRecord) {
    // The essentials (ended, pass, code) are right, so the line stays a record whatever the other
    // fields hold. The image size is 2^32, one more than 32 unsigned bits can carry.
    const Json line = {{"kind", "controller"}, {"ended", "2026-01-01T00:00:00Z"}, {"pass", true}, {"code", 0},
                       {"vendor_id", "1B4B"}, {"image_size", 4294967296LL}, {"serial", 12}, {"steps", "none"},
                       {"run_id", "not-a-uuid"}, {"started", "yesterday"}, {"bus", 3}, {"device", 0}, {"function", 1}};
    const LineRow row = RowOfLine(line.dump(), "st01");
    ASSERT_EQ(row.verdict, LineVerdict::Row);
    EXPECT_EQ(row.table, RowTable::Cards);
    // The row is const, so looking up a key does not create it: each of these must be in the row
    // with an explicit null. That goes for release_name too, which the line never had.
    for (const char* f : {"vendor_id", "image_size", "serial", "run_id", "started", "release_name"})
        EXPECT_TRUE(row.row[f].is_null()) << f;
    // Steps of the wrong type turn into an empty array instead of null.
    EXPECT_EQ(row.row["steps"], Json::array());
    // Built from the three numbers: bus 3, device 0 and function 1 give 03:00.1.
    EXPECT_EQ(row.row["location"], "03:00.1");
    EXPECT_EQ(row.row["schema_version"], 1);

    struct Case {
        const char* what;
        Json line;
        LineVerdict verdict;
    };
    // A malformed record_id refuses the whole line, whereas the malformed run_id above only became
    // null. The array is valid JSON but not an object, and gets the same verdict as text that does
    // not parse.
    const Case cases[] = {
        {"no kind", {{"ended", "2026-01-01T00:00:00Z"}, {"pass", true}}, LineVerdict::NotRecord},
        {"another kind", {{"kind", "note"}, {"ended", "2026-01-01T00:00:00Z"}, {"pass", true}}, LineVerdict::NotRecord},
        {"pass as text", {{"kind", "run"}, {"ended", "2026-01-01T00:00:00Z"}, {"pass", "true"}}, LineVerdict::NotRecord},
        {"no code", {{"kind", "controller"}, {"ended", "2026-01-01T00:00:00Z"}, {"pass", true}}, LineVerdict::NotRecord},
        {"bad record_id", {{"kind", "run"}, {"ended", "2026-01-01T00:00:00Z"}, {"pass", true}, {"record_id", "x"}},
         LineVerdict::NotRecord},
        {"NUL in a step", {{"kind", "run"}, {"ended", "2026-01-01T00:00:00Z"}, {"pass", true},
                           {"steps", {{{"step", std::string("a\0", 2)}}}}}, LineVerdict::NotRecord},
        {"other station", {{"kind", "run"}, {"ended", "2026-01-01T00:00:00Z"}, {"pass", true}, {"station_id", "st02"}},
         LineVerdict::OtherStation},
        {"an array", Json::array({1, 2}), LineVerdict::NotJson},
    };
    for (const Case& c : cases) EXPECT_EQ(RowOfLine(c.line.dump(), "st01").verdict, c.verdict) << c.what;
    EXPECT_EQ(RowOfLine("{\"kind\":\"run\"", "st01").verdict, LineVerdict::NotJson);
    // The byte 0xFF never occurs in UTF-8. The line is written out by hand because dump() would
    // throw on such a string.
    EXPECT_EQ(RowOfLine("{\"kind\":\"run\",\"x\":\"\xff\"}", "st01").verdict, LineVerdict::NotJson);
}

// Which month partition a card falls in, its zone applied: only the first
// and last days of a month can move to another.
TEST(RecordRows, TheUtcMonthOfATimeAppliesItsZoneAcrossMonthAndYearEnds) {
    struct Case {
        const char* time;
        const char* month;
    };
    // UTC is the local time minus the offset: 00:30 on 1 March at +01:00 is 23:30 on 28 February.
    // At 23:00-02:00 on 28 February two hours are added, which reaches March in 2026 but only the
    // 29th in 2024. A time without a zone counts as UTC.
    const Case cases[] = {
        {"2026-03-15T10:00:00Z", "2026-03"},       {"2026-03-01T00:30:00+01:00", "2026-02"},
        {"2026-03-01T00:00:00-05:00", "2026-03"},  {"2026-01-01T00:00:00+00:01", "2025-12"},
        {"2026-12-31T23:30:00-01:00", "2027-01"},  {"2026-02-28T23:00:00-02:00", "2026-03"},
        {"2024-02-28T23:00:00-02:00", "2024-02"},  {"2024-02-29T23:00:00-02:00", "2024-03"},
        {"2026-04-30T22:00:00.5-02:00", "2026-05"}, {"2026-03-31T23:59:59", "2026-03"},
        {"2026-05-31T23:59:59-00:01", "2026-06"},  {"2026-06-01 00:00:00+14:00", "2026-05"},
    };
    for (const Case& c : cases) EXPECT_EQ(line::UtcMonthOf(c.time), c.month) << c.time;
}

}  // namespace
}  // namespace j45x::line
