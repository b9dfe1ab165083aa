// The dashboard's queries on a real PostgreSQL server holding a generated
// line: every figure equals the test's own count over the cards themselves,
// whether it came from the hourly summaries or from the cards at a
// period's edges.
#include <gtest/gtest.h>

#include <map>

#include "DashboardFixture.h"
#include "line/dashboard/Queries.h"

namespace j45x::test {
namespace {

using line::Period;

int64_t Now(GeneratedLine& line) { return line.Value<int64_t>("SELECT floor(extract(epoch FROM now()))::bigint"); }

// The periods a page may ask for, cut at odd seconds so that both the
// summaries and the edges count.
std::vector<Period> Periods(int64_t now) {
    std::vector<Period> out;
    for (const char* kind : {"8h", "today", "7d"}) {
        std::string error;
        out.push_back(*line::ResolvePeriod({kind, "", ""}, now, error));
    }
    out.push_back({"range", "", "", now - 3 * 86400 - 1234, now - 86400 + 77, "odd"});
    out.push_back({"range", "", "", now - 600, now - 20, "minutes"});
    return out;
}

std::map<std::string, std::pair<int64_t, int64_t>> Expected(GeneratedLine& line, const std::string& key, const Period& p) {
    pqxx::connection c(line.db.admin);
    pqxx::work tx(c);
    std::map<std::string, std::pair<int64_t, int64_t>> out;
    for (const auto& r : tx.exec_params("SELECT COALESCE(" + key + ", ''), count(*), count(*) FILTER (WHERE pass) FROM cards "
                                        "WHERE ended >= to_timestamp($1) AND ended < to_timestamp($2) GROUP BY 1",
                                        p.from, p.to))
        out[r[0].c_str()] = {r[1].as<int64_t>(), r[2].as<int64_t>()};
    return out;
}

std::map<std::string, std::pair<int64_t, int64_t>> Got(const std::vector<line::CountRow>& rows) {
    std::map<std::string, std::pair<int64_t, int64_t>> out;
    for (const auto& r : rows) out[r.key] = {r.cards, r.passed};
    return out;
}

TEST(DashboardQueries, YieldEqualsTheCardsOfEveryPeriod) {
    GeneratedLine line;
    pqxx::connection c(line.reader);
    pqxx::read_transaction tx(c);
    for (const Period& p : Periods(Now(line))) {
        const line::YieldRows y = line::LoadYield(tx, p);
        EXPECT_EQ(Got(y.byStation), Expected(line, "station_id", p)) << p.label;
        EXPECT_EQ(Got(y.byImage), Expected(line, "image_sha256", p)) << p.label;
        EXPECT_EQ(Got(y.byPart), Expected(line, "flash_part", p)) << p.label;
        EXPECT_EQ(Got(y.bySlot), Expected(line, "slot", p)) << p.label;
        int64_t hourly = 0;
        for (const auto& h : y.byHour) hourly += h.cards;
        int64_t total = 0;
        for (const auto& [k, v] : Expected(line, "station_id", p)) total += v.first;
        EXPECT_EQ(hourly, total) << p.label;
    }
    const auto images = line::LoadYield(tx, Periods(Now(line))[2]).byImage;
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0].key, std::string(64, 'a'));
    EXPECT_EQ(images[0].name, "fw-1.0.rom");
}

TEST(DashboardQueries, FailureCountsEqualTheFailedCardsSteps) {
    GeneratedLine line;
    pqxx::connection c(line.reader);
    pqxx::read_transaction tx(c);
    for (const Period& p : Periods(Now(line))) {
        const line::FailureCounts f = line::LoadFailureCounts(tx, p);
        std::map<std::string, int64_t> bySteps, byCodes;
        for (const auto& r : f.byStep) bySteps[r.key] = r.failures;
        for (const auto& r : f.byCode) byCodes[r.key] = r.failures;
        // The failing step computed here from the steps' own results.
        pqxx::connection own(line.db.admin);
        pqxx::work otx(own);
        std::map<std::string, int64_t> steps, codes;
        for (const auto& r : otx.exec_params(
                 "SELECT COALESCE((SELECT s->>'step' FROM jsonb_array_elements(steps) WITH ORDINALITY e(s, i) "
                 "WHERE (s->>'result')::int <> 0 ORDER BY i LIMIT 1), ''), code::text FROM cards "
                 "WHERE NOT pass AND ended >= to_timestamp($1) AND ended < to_timestamp($2)", p.from, p.to)) {
            ++steps[r[0].c_str()];
            ++codes[r[1].c_str()];
        }
        EXPECT_EQ(bySteps, steps) << p.label;
        EXPECT_EQ(byCodes, codes) << p.label;
        for (size_t i = 1; i < f.byStep.size(); ++i) EXPECT_GE(f.byStep[i - 1].failures, f.byStep[i].failures);
    }
    const auto codes = line::LoadFailureCounts(tx, Periods(Now(line))[2]).byCode;
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.front().key, "-1");
    EXPECT_EQ(codes.front().text, "flash write failed");
}

TEST(DashboardQueries, LatestFailuresStationsAndCards) {
    GeneratedLine line;
    pqxx::connection c(line.reader);
    pqxx::read_transaction tx(c);
    const int64_t now = Now(line);
    const auto latest = line::LoadLatestFailures(tx, Periods(now)[2], 100);
    ASSERT_EQ(latest.size(), 100u);
    EXPECT_EQ(latest.front().serial, kHostileSerial);
    EXPECT_EQ(latest.front().step, "write");
    for (size_t i = 1; i < latest.size(); ++i) EXPECT_GE(latest[i - 1].ended, latest[i].ended);

    const auto stations = line::LoadStations(tx);
    ASSERT_EQ(stations.size(), 20u);
    EXPECT_EQ(stations.front().station, "ST01");
    for (const auto& s : stations) {
        ASSERT_TRUE(s.lastFailure) << s.station;
        EXPECT_EQ(s.lastRecord, line.Value<int64_t>("SELECT floor(extract(epoch FROM max(ended)))::bigint FROM cards "
                                                    "WHERE station_id = '" + s.station + "'"));
        EXPECT_EQ(s.station == "ST20", now - s.lastRecord > kSilentAfter) << s.station;
    }
    EXPECT_EQ(stations[2].lastFailure->serial, kHostileSerial);

    // SN000123 is the 246th and 247th card: two stations, oldest first.
    const auto card = line::LoadCardBySerial(tx, "SN000123", 500);
    ASSERT_EQ(card.size(), 2u);
    EXPECT_LT(card[0].ended, card[1].ended);
    EXPECT_NE(card[0].station, card[1].station);
    ASSERT_EQ(card[0].steps.size(), 4u);
    EXPECT_EQ(card[0].steps[1].step, "write");
    EXPECT_EQ(card[0].steps[1].durationMs, 900);
    const auto byRecord = line::LoadCardByRecord(tx, card[1].recordId, 500);
    ASSERT_EQ(byRecord.size(), 2u);
    EXPECT_EQ(byRecord[0].recordId, card[0].recordId);
    EXPECT_TRUE(line::LoadCardBySerial(tx, "SN' OR '1'='1", 500).empty());
    EXPECT_TRUE(line::LoadCardByRecord(tx, "00000000-0000-4000-8000-000000000000", 500).empty());
}

TEST(DashboardQueries, SummariesFollowRowsAddedLater) {
    GeneratedLine line;
    const std::string station = line.db.AddStation("ST21");
    {
        // As a station adds them: its own role, through the trigger.
        pqxx::connection s(station);
        pqxx::work tx(s);
        tx.exec("INSERT INTO cards (record_id, schema_version, station_id, pass, code, ended, steps) "
                "SELECT gen_random_uuid(), 2, 'ST21', i % 2 = 0, CASE WHEN i % 2 = 0 THEN 0 ELSE -4 END, now(), "
                "'[{\"step\": \"identify\", \"duration_ms\": 1, \"result\": -4}]' FROM generate_series(1, 5) i");
        tx.commit();
    }
    // The period is taken after the rows: taken before, it could end before
    // their time (and across an hour's end, before their hour).
    const Period today = Periods(Now(line))[1];
    pqxx::connection c(line.reader);
    pqxx::read_transaction tx(c);
    const auto y = Got(line::LoadYield(tx, today).byStation);
    EXPECT_EQ(y.at("ST21"), (std::pair<int64_t, int64_t>{5, 2}));
    const auto stations = line::LoadStations(tx);
    EXPECT_EQ(stations.back().station, "ST21");
    ASSERT_TRUE(stations.back().lastFailure);
    EXPECT_EQ(stations.back().lastFailure->step, "identify");
}

TEST(DashboardQueries, AStationsLastFailureIsItsLatestWhateverTheOrderOfArrival) {
    GeneratedLine line;
    auto add = [&](const std::string& serial, const std::string& age) {
        pqxx::connection c(line.db.admin);
        pqxx::work tx(c);
        tx.exec("INSERT INTO cards (record_id, schema_version, station_id, serial, pass, code, ended) VALUES "
                "(gen_random_uuid(), 2, 'ST03', '" + serial + "', false, -2, now() - interval '" + age + "')");
        tx.commit();
    };
    auto lastFailure = [&] {
        pqxx::connection c(line.reader);
        pqxx::read_transaction tx(c);
        return line::LoadStations(tx)[2].lastFailure->serial;
    };
    add("LATE-UPLOAD", "2 hours");  // an old record that arrives late changes nothing
    EXPECT_EQ(lastFailure(), kHostileSerial);
    add("NEWER", "0 seconds");
    EXPECT_EQ(lastFailure(), "NEWER");
}

TEST(DashboardQueries, TheReaderRoleCannotWrite) {
    GeneratedLine line;
    pqxx::connection reader(line.reader), owner(line.db.admin);
    pqxx::read_transaction rtx(reader);
    EXPECT_FALSE(line::RoleCanWrite(rtx));
    pqxx::read_transaction otx(owner);
    EXPECT_TRUE(line::RoleCanWrite(otx));
}

TEST(DashboardQueries, RecordIdsAreUuidsOnly) {
    EXPECT_TRUE(line::IsRecordId("0b7c5c52-4a60-4d4c-9f57-6cbd8e2a1f00"));
    EXPECT_TRUE(line::IsRecordId("0B7C5C52-4A60-4D4C-9F57-6CBD8E2A1F00"));
    EXPECT_FALSE(line::IsRecordId("0b7c5c52-4a60-4d4c-9f57-6cbd8e2a1f0"));
    EXPECT_FALSE(line::IsRecordId("0b7c5c52x4a60-4d4c-9f57-6cbd8e2a1f00"));
    EXPECT_FALSE(line::IsRecordId("SN000123"));
}

// Uploaded by the line's own uploader: a card discovery left out of the
// table (no controller number, failed at identify) is a failure like any
// other, and the uploads' counts account for every line read.
TEST(DashboardQueries, UploadsAccountForEveryLineAndALeftOutCardIsAFailure) {
    LineDatabase db;
    const std::string station = db.AddStation("st01");
    const std::string record = db.dir / "runs.jsonl";
    const std::string now = db.Value<std::string>("SELECT to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')");
    const nlohmann::json leftOut = {
        {"kind", "controller"}, {"schema", 2}, {"record_id", "5e1ec7ed-0000-4000-8000-000000000001"},
        {"station_id", "st01"}, {"slot", "B"}, {"serial", "J45X-NOFLASH"}, {"controller", nullptr},
        {"bus", 3}, {"device", 0}, {"function", 0}, {"started", now}, {"ended", now}, {"pass", false},
        {"code", -3}, {"code_text", "no flash identified"}, {"steps", {{{"step", "identify"}, {"duration_ms", 0}, {"result", -3}}}}};
    nlohmann::json good = leftOut;
    good.update({{"record_id", "5e1ec7ed-0000-4000-8000-000000000002"}, {"slot", "A"}, {"serial", "J45X-GOOD"},
                 {"controller", 0}, {"pass", true}, {"code", 0}, {"code_text", ""},
                 {"steps", {{{"step", "write"}, {"duration_ms", 900}, {"result", 0}}}}});
    nlohmann::json conflicting = good;
    conflicting["serial"] = "J45X-OTHER";
    nlohmann::json other = good;
    other.update({{"station_id", "st02"}, {"record_id", "5e1ec7ed-0000-4000-8000-000000000003"}});
    std::ofstream(record) << good.dump() << "\n" << leftOut.dump() << "\n{garbage\n" << conflicting.dump() << "\n"
                          << other.dump() << "\n";
    const CtlResult r = RunLine("upload --db " + Quoted(station) + " --record " + record);
    ASSERT_EQ(r.status, 0) << r.err;

    pqxx::connection c(AddReader(db, "dashboard"));
    pqxx::read_transaction tx(c);
    const auto uploads = line::LoadUploads(tx);
    ASSERT_EQ(uploads.size(), 1u);
    const line::UploadRow& u = uploads[0];
    EXPECT_EQ(u.station, "st01");
    EXPECT_EQ((std::vector<int64_t>{u.lines, u.rows, u.refused, u.skipped, u.conflicts, u.newer}),
              (std::vector<int64_t>{5, 2, 2, 1, 1, 0}));

    const int64_t t = db.Value<int64_t>("SELECT floor(extract(epoch FROM now()))::bigint");
    const Period day{"range", "", "", t - 86400, t + 60, "day"};
    const auto latest = line::LoadLatestFailures(tx, day, 10);
    ASSERT_EQ(latest.size(), 1u);
    EXPECT_EQ(latest[0].serial, "J45X-NOFLASH");
    EXPECT_EQ(latest[0].slot, "B");
    EXPECT_EQ(latest[0].step, "identify");
    EXPECT_EQ(latest[0].code, -3);
    const auto counts = line::LoadFailureCounts(tx, day);
    ASSERT_EQ(counts.byStep.size(), 1u);
    EXPECT_EQ(counts.byStep[0].key, "identify");
    const auto stations = line::LoadStations(tx);
    ASSERT_EQ(stations.size(), 1u);
    ASSERT_TRUE(stations[0].lastFailure);
    EXPECT_EQ(stations[0].lastFailure->step, "identify");
}

}  // namespace
}  // namespace j45x::test
