// The dashboard's queries on a real PostgreSQL server holding a generated
// line: every figure equals the test's own count over the cards themselves,
// whether it came from the hourly summaries or from the cards at a
// period's edges.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "DashboardFixture.h"
#include "line/dashboard/Queries.h"

namespace j45x::test {
namespace {

using line::Period;

std::string CountSql(const std::string& where) { return "SELECT count(*) FROM cards WHERE " + where; }

// Reads the server's clock, not the test machine's, because the cards' times are compared with it.
// Whole seconds, rounded down.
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
    // Two local days in a zone of UTC+05:30: whole UTC days, hours and
    // half-hours of cards at both ends.
    const int64_t midnight = (now - 4 * 86400) / 86400 * 86400 - 19800;
    out.push_back({"range", "", "", midnight, midnight + 2 * 86400, "two days at +05:30"});
    // Edge hours more than half in the period (their summaries less the cards
    // outside it), with and without whole hours between.
    const int64_t hour = (now - 2 * 86400) / 3600 * 3600;
    out.push_back({"range", "", "", hour - 3000, hour + 5 * 3600 + 3000, "hours and most of the edge hours"});
    out.push_back({"range", "", "", hour + 600, hour + 3600 + 3000, "most of two adjacent hours"});
    out.push_back({"range", "", "", hour + 2400, hour + 3600 + 600, "less than half of two adjacent hours"});
    return out;
}

// The key is spliced into the SQL because a column name cannot be bound as a parameter; callers
// pass fixed column names only. A null key becomes the empty string before grouping, so null and
// empty share one entry. The start is inclusive and the end exclusive, so a card ending exactly at
// p.to is not counted.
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

// The map drops the rows' order, which this comparison does not test. A key listed twice keeps
// only its last row, so a query that returned the summaries and the edges as separate rows would
// show too small a count.
std::map<std::string, std::pair<int64_t, int64_t>> Got(const std::vector<line::CountRow>& rows) {
    std::map<std::string, std::pair<int64_t, int64_t>> out;
    for (const auto& r : rows) out[r.key] = {r.cards, r.passed};
    return out;
}

// The test's own first-pass and final yield of the cards first tested in
// the period, by station and ("") for the line.
std::map<std::string, std::tuple<int64_t, int64_t, int64_t>> ExpectedPasses(GeneratedLine& line, const Period& p,
                                                                            const std::string& where = "true") {
    pqxx::connection c(line.db.admin);
    pqxx::work tx(c);
    std::map<std::string, std::tuple<int64_t, int64_t, int64_t>> out;
    for (const auto& r : tx.exec(PassYieldSql(where + " AND ended >= to_timestamp(" + std::to_string(p.from) +
                                              ") AND ended < to_timestamp(" + std::to_string(p.to) + ")")))
        if (r[1].as<int64_t>() > 0) out[r[0].c_str()] = {r[1].as<int64_t>(), r[2].as<int64_t>(), r[3].as<int64_t>()};
    return out;
}

std::map<std::string, std::tuple<int64_t, int64_t, int64_t>> GotPasses(const line::PassYield& y) {
    std::map<std::string, std::tuple<int64_t, int64_t, int64_t>> out;
    for (const auto& r : y.byStation) out[r.station] = {r.cards, r.firstPassed, r.finalPassed};
    if (y.line.cards > 0) out[""] = {y.line.cards, y.line.firstPassed, y.line.finalPassed};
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
        // Hour by hour, each hour's cards in it (the hours of a long period
        // come from their own summary, not from the days).
        std::map<std::string, std::pair<int64_t, int64_t>> hours;
        for (const auto& h : y.byHour)
            if (h.cards > 0) hours[std::to_string(h.hour)] = {h.cards, h.passed};
        EXPECT_EQ(hours, Expected(line, "floor(extract(epoch FROM date_trunc('hour', ended, 'UTC')))::bigint::text", p))
            << p.label;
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
        // WITH ORDINALITY numbers the steps by their place in the array, so ORDER BY i LIMIT 1
        // takes the first one that did not return 0. Results of 0, -1, -4 give the second step. A
        // failed card without such a step is counted under the empty name.
        for (const auto& r : otx.exec_params(
                 "SELECT COALESCE((SELECT s->>'step' FROM jsonb_array_elements(steps) WITH ORDINALITY e(s, i) "
                 "WHERE (s->>'result')::int <> 0 ORDER BY i LIMIT 1), ''), code::text FROM cards "
                 "WHERE NOT pass AND ended >= to_timestamp($1) AND ended < to_timestamp($2)", p.from, p.to)) {
            // Each failed card adds one to both maps, so it is counted once by step and once by
            // code, however many of its steps failed.
            ++steps[r[0].c_str()];
            ++codes[r[1].c_str()];
        }
        EXPECT_EQ(bySteps, steps) << p.label;
        EXPECT_EQ(byCodes, codes) << p.label;
        // Most frequent first, equal counts allowed. Starting at 1 also keeps an empty list from
        // being indexed.
        for (size_t i = 1; i < f.byStep.size(); ++i) EXPECT_GE(f.byStep[i - 1].failures, f.byStep[i].failures);
    }
    const auto codes = line::LoadFailureCounts(tx, Periods(Now(line))[2]).byCode;
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.front().key, "-1");
    EXPECT_EQ(codes.front().text, "flash write failed");
}

// A filter of a station, a flash part, an image or several: every figure
// is the test's own count over the filtered cards, whether it came from the
// summaries or the cards (the failure summaries know no part or image).
TEST(DashboardQueries, FiltersNarrowEveryFigure) {
    GeneratedLine line;
    pqxx::connection c(line.reader);
    pqxx::read_transaction tx(c);
    const std::string a = std::string(64, 'a');
    struct Case {
        line::CardFilter filter;
        std::string where;
    };
    const Case cases[] = {
        {{"ST05", "", ""}, "station_id = 'ST05'"},
        {{"", "MX25L4006E", ""}, "flash_part = 'MX25L4006E'"},
        {{"", "", a}, "image_sha256 = '" + a + "'"},
        {{"ST04", "W25X40", a}, "station_id = 'ST04' AND flash_part = 'W25X40' AND image_sha256 = '" + a + "'"},
        {{"NO-SUCH", "", ""}, "false"},
    };
    for (const Period& p : Periods(Now(line))) {
        const std::string period = " AND ended >= to_timestamp(" + std::to_string(p.from) + ") AND ended < to_timestamp(" +
                                   std::to_string(p.to) + ")";
        for (const Case& k : cases) {
            int64_t cards = 0, passed = 0, failures = 0;
            for (const auto& r : line::LoadYield(tx, p, k.filter).byStation) {
                cards += r.cards;
                passed += r.passed;
            }
            const line::YieldRows yield = line::LoadYield(tx, p, k.filter);
            int64_t hourly = 0;
            for (const auto& h : yield.byHour) hourly += h.cards;
            EXPECT_EQ(hourly, cards) << p.label << " " << k.where;
            for (const auto& r : line::LoadFailureCounts(tx, p, k.filter).byCode) failures += r.failures;
            const std::string label = p.label + " " + k.where;
            EXPECT_EQ(cards, line.Value<int64_t>(CountSql(k.where + period))) << label;
            EXPECT_EQ(passed, line.Value<int64_t>(CountSql(k.where + " AND pass" + period))) << label;
            EXPECT_EQ(failures, cards - passed) << label;
            const auto latest = line::LoadLatestFailures(tx, p, 1000000, k.filter);
            EXPECT_EQ(int64_t(latest.size()), failures) << label;
            EXPECT_EQ(GotPasses(line::LoadPassYield(tx, p, k.filter)), ExpectedPasses(line, p, k.where)) << label;
        }
    }
    const line::FilterChoices choices = line::LoadFilterChoices(tx, Periods(Now(line))[2]);
    EXPECT_EQ(choices.stations.size(), 20u);
    EXPECT_EQ(choices.parts.size(), 4u);
    ASSERT_EQ(choices.images.size(), 3u);
    EXPECT_EQ(choices.images[0], std::make_pair(a, std::string("fw-1.0.rom")));
}

// First-pass and final yield count cards, not tests, each in the hour of
// its first test: a card retested after a failure passed finally but not at
// first; one retested on another station counts on its first; an older
// record that arrives late moves the card to its hour; records without a
// serial are cards of their own.
TEST(DashboardQueries, FirstPassAndFinalYieldCountEachCardOnce) {
    GeneratedLine line;
    struct Test {
        const char* station;
        const char* serial;  // empty: a record without a serial
        bool pass;
        int secondsAgo;
    };
    auto insert = [&line](const std::vector<Test>& tests) {
        pqxx::connection c(line.db.admin);
        pqxx::work tx(c);
        std::string values;
        for (const Test& t : tests)
            values += std::string(values.empty() ? "" : ", ") + "('" + t.station + "', NULLIF('" + t.serial + "', ''), " +
                      (t.pass ? "true" : "false") + ", " + std::to_string(t.secondsAgo) + ")";
        // One statement: the summaries see the rows together.
        tx.exec("INSERT INTO cards (record_id, schema_version, station_id, slot, serial, pass, code, ended, steps) "
                "SELECT gen_random_uuid(), 2, s, 'A', n, p, 0, now() - make_interval(secs => a), '[]' FROM (VALUES " +
                values + ") v(s, n, p, a)");
        tx.commit();
    };
    insert({{"ST21", "R1", false, 300}, {"ST21", "R1", true, 200},                            // failed, then passed
            {"ST21", "R2", true, 300},  {"ST21", "R2", false, 200},                           // passed, then failed
            {"ST21", "R3", false, 300}, {"ST21", "R3", false, 250}, {"ST21", "R3", true, 200},
            {"ST21", "", false, 300},   {"ST21", "", true, 300},                              // two cards
            {"ST21", "R4", true, 300},  {"ST21", "R5", true, 100},
            {"ST21", "R6", false, 90000}});                                                   // yesterday
    insert({{"ST22", "R4", false, 100},                                                       // R4 retested elsewhere
            {"ST22", "R5", false, 350},                                                       // R5's older record, late
            {"ST22", "R6", true, 100}});                                                      // R6 passes today
    pqxx::connection c(line.reader);
    pqxx::read_transaction tx(c);
    const int64_t now = Now(line);
    const Period minutes{"range", "", "", now - 400, now + 1, "minutes"};
    const auto got = GotPasses(line::LoadPassYield(tx, minutes));
    // R1 R2 R3 R4 and two without a serial on ST21; R5 first tested on ST22.
    EXPECT_EQ(got.at("ST21"), std::make_tuple(6, 3, 3));
    EXPECT_EQ(got.at("ST22"), std::make_tuple(1, 0, 1));
    EXPECT_EQ(got, ExpectedPasses(line, minutes));
    // Every period, the summaries' hours and the edges, against the test's own count.
    for (const Period& p : Periods(now)) EXPECT_EQ(GotPasses(line::LoadPassYield(tx, p)), ExpectedPasses(line, p)) << p.label;
}

// The summaries of a database whose cards came before them: each
// migration's own filling, run again over its emptied summaries, gives what
// the triggers kept as the rows came.
TEST(DashboardQueries, TheSummariesOfEarlierCardsEqualTheTriggers) {
    struct Case {
        const char* migration;
        const char* fill;      // the comment that begins the filling
        const char* emptied;   // the tables it fills
        const char* rows;      // their rows, whose counts are not all zero
    };
    const Case cases[] = {
        {"070_first_pass.sql", "-- The cards already there when this migration runs.", "card_serials, card_first_hours",
         "SELECT hour, station_id, slot, image_sha256, flash_part, cards, first_passed, final_passed FROM card_first_hours "
         "WHERE cards > 0"},
        {"071_card_days.sql", "-- The days and hour totals of the cards already there",
         "card_days, failure_days, card_first_days, card_hour_totals, failure_hour_totals",
         "SELECT 'd', day, station_id, slot, image_sha256 || image_name, flash_part, cards, passed, 0 FROM card_days "
         "UNION ALL SELECT 'f', day, station_id, step || ' ' || code, image_sha256, flash_part, failures, 0, 0 "
         "FROM failure_days "
         "UNION ALL SELECT 'h', hour, station_id, step || ' ' || code, image_sha256, flash_part, failures, 0, 0 "
         "FROM failure_hour_totals "
         "UNION ALL SELECT 'p', day, station_id, slot, image_sha256, flash_part, cards, first_passed, final_passed "
         "FROM card_first_days WHERE cards > 0 "
         "UNION ALL SELECT 't', hour, station_id, '', image_sha256, flash_part, cards, passed, 0 FROM card_hour_totals"},
    };
    GeneratedLine line;
    for (const Case& c : cases) {
        // The rows in one text (its digest, so that a failure says little).
        const std::string digest = std::string("SELECT md5(string_agg(r::text, '; ' ORDER BY r::text)) || ' ' || count(*) "
                                               "FROM (") + c.rows + ") r";
        const std::string kept = line.Value<std::string>(digest);
        std::ifstream file(std::string(J45X_SOURCE_DIR) + "/line/migrations/" + c.migration);
        const std::string sql((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const size_t fill = sql.find(c.fill);
        ASSERT_NE(fill, std::string::npos) << c.migration;
        {
            pqxx::connection conn(line.db.admin);
            pqxx::work tx(conn);
            tx.exec(std::string("TRUNCATE ") + c.emptied);
            tx.exec(sql.substr(fill, sql.find("GRANT", fill) - fill));
            tx.commit();
        }
        EXPECT_EQ(line.Value<std::string>(digest), kept) << c.migration;
    }
}

// Cards that ended exactly on the edges between periods, whole UTC days,
// whole hours and odd seconds: each is counted in one period of a row of
// adjacent ones, by the summaries' days and hours, by the cards at the
// edges and by the latest failures alike.
TEST(DashboardQueries, ACardOnTheEdgeOfTwoPeriodsCountsInTheLaterOnly) {
    GeneratedLine line;
    const int64_t hour = (Now(line) - 3 * 86400) / 86400 * 86400, day = 86400;
    const std::vector<int64_t> edges = {hour - 3600 + 5, hour,           hour + 17,          hour + 3600,
                                        hour + 3600 + 17, hour + 7200,   hour + 7200 + 17,   hour + day,
                                        hour + day + 17,  hour + 2 * day};
    {
        pqxx::connection c(line.db.admin);
        pqxx::work tx(c);
        for (int64_t t : edges) {
            for (bool pass : {true, false})
                tx.exec_params("INSERT INTO cards (record_id, schema_version, station_id, slot, serial, flash_part, pass, code, "
                               "ended, steps) VALUES (gen_random_uuid(), 2, 'ST01', 'A', 'EDGE' || $3::text || $1::boolean::text, "
                               "'EDGE-PART', $1::boolean, $2::int, to_timestamp($3::bigint), "
                               "'[{\"step\": \"write\", \"duration_ms\": 1, \"result\": -1}]')",
                               pass, pass ? 0 : -1, t);
        }
        tx.commit();
    }
    pqxx::connection c(line.reader);
    pqxx::read_transaction tx(c);
    // The edge cards alone (their flash part) as well: the distinct cards
    // and the failures read from the cards.
    struct Counts {
        int64_t cards = 0, passed = 0, failures = 0, latest = 0, edgeCards = 0, edgeFailures = 0;
        bool operator==(const Counts&) const = default;
    };
    const line::CardFilter edge{"", "EDGE-PART", ""};
    auto count = [&tx, &edge](int64_t from, int64_t to) {
        const Period p{"range", "", "", from, to, "edges"};
        Counts n;
        for (const auto& r : line::LoadYield(tx, p).byStation) {
            n.cards += r.cards;
            n.passed += r.passed;
        }
        for (const auto& r : line::LoadFailureCounts(tx, p).byStep) n.failures += r.failures;
        n.latest = int64_t(line::LoadLatestFailures(tx, p, 1000000).size());
        n.edgeCards = line::LoadPassYield(tx, p, edge).line.cards;
        for (const auto& r : line::LoadFailureCounts(tx, p, edge).byStep) n.edgeFailures += r.failures;
        return n;
    };
    Counts sum;
    for (size_t i = 0; i + 1 < edges.size(); ++i) {
        const Counts part = count(edges[i], edges[i + 1]);
        const int64_t cards = line.Value<int64_t>("SELECT count(*) FROM cards WHERE ended >= to_timestamp(" +
                                                  std::to_string(edges[i]) + ") AND ended < to_timestamp(" +
                                                  std::to_string(edges[i + 1]) + ")");
        EXPECT_EQ(part.cards, cards) << edges[i] - hour << " to " << edges[i + 1] - hour;
        sum.cards += part.cards;
        sum.passed += part.passed;
        sum.failures += part.failures;
        sum.latest += part.latest;
        sum.edgeCards += part.edgeCards;
        sum.edgeFailures += part.edgeFailures;
    }
    // Every span of edges, by the test's own count of the cards and of the
    // edge cards' failures.
    for (size_t i = 0; i < edges.size(); ++i) {
        for (size_t j = i + 1; j < edges.size(); ++j) {
            const std::string span = " AND ended >= to_timestamp(" + std::to_string(edges[i]) + ") AND ended < to_timestamp(" +
                                     std::to_string(edges[j]) + ")";
            const Counts n = count(edges[i], edges[j]);
            EXPECT_EQ(n.cards, line.Value<int64_t>("SELECT count(*) FROM cards WHERE true" + span)) << i << " " << j;
            EXPECT_EQ(n.edgeFailures, line.Value<int64_t>("SELECT count(*) FROM cards WHERE NOT pass AND flash_part = "
                                                          "'EDGE-PART'" + span))
                << i << " " << j;
        }
    }
    const Counts whole = count(edges.front(), edges.back());
    EXPECT_EQ(sum, whole);
    EXPECT_EQ(whole.failures, whole.cards - whole.passed);
    EXPECT_EQ(whole.latest, whole.failures);
    EXPECT_EQ(whole.edgeCards, 2 * int64_t(edges.size()) - 2);  // the last edge ends the whole period
    EXPECT_EQ(whole.edgeFailures, int64_t(edges.size()) - 1);
}

TEST(DashboardQueries, LatestFailuresStationsAndCards) {
    GeneratedLine line;
    pqxx::connection c(line.reader);
    pqxx::read_transaction tx(c);
    // Taken once and used again for the silence check below, so both judge by the same moment.
    const int64_t now = Now(line);
    const auto latest = line::LoadLatestFailures(tx, Periods(now)[2], 100);
    // Exactly the limit: the generated week must hold at least 100 failures, and the query must
    // stop there.
    ASSERT_EQ(latest.size(), 100u);
    EXPECT_EQ(latest.front().serial, kHostileSerial);
    EXPECT_EQ(latest.front().step, "write");
    for (size_t i = 1; i < latest.size(); ++i) EXPECT_GE(latest[i - 1].ended, latest[i].ended);

    // Stations come sorted by name, so index 2 is ST03; the tests below rely on this too.
    const auto stations = line::LoadStations(tx);
    ASSERT_EQ(stations.size(), 20u);
    EXPECT_EQ(stations.front().station, "ST01");
    for (const auto& s : stations) {
        // An assertion that ends the test, because a lastFailure is dereferenced after the loop.
        ASSERT_TRUE(s.lastFailure) << s.station;
        EXPECT_EQ(s.lastRecord, line.Value<int64_t>("SELECT floor(extract(epoch FROM max(ended)))::bigint FROM cards "
                                                    "WHERE station_id = '" + s.station + "'"));
        // Compares two truth values, so it fails both when ST20 is not silent and when another
        // station is.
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
    // A record id leads to its card's whole history: asking with the later record returns the
    // earlier one as well, in the same order.
    const auto byRecord = line::LoadCardByRecord(tx, card[1].recordId, 500);
    ASSERT_EQ(byRecord.size(), 2u);
    EXPECT_EQ(byRecord[0].recordId, card[0].recordId);
    // Spliced into the SQL text, this serial would make the condition true for every row. Passed
    // as a value, it matches no card.
    EXPECT_TRUE(line::LoadCardBySerial(tx, "SN' OR '1'='1", 500).empty());
    // A well-formed id that no card has gives an empty list, not an error.
    EXPECT_TRUE(line::LoadCardByRecord(tx, "00000000-0000-4000-8000-000000000000", 500).empty());
}

TEST(DashboardQueries, SummariesFollowRowsAddedLater) {
    GeneratedLine line;
    const std::string station = line.db.AddStation("ST21");
    {
        // As a station adds them: its own role, through the trigger.
        pqxx::connection s(station);
        pqxx::work tx(s);
        // Of i = 1 to 5, the even 2 and 4 pass, which gives the 5 cards and 2 passes expected
        // below. now() stands still within a transaction, so all five end at the same time.
        tx.exec("INSERT INTO cards (record_id, schema_version, station_id, pass, code, ended, steps) "
                "SELECT gen_random_uuid(), 2, 'ST21', i % 2 = 0, CASE WHEN i % 2 = 0 THEN 0 ELSE -4 END, now(), "
                "'[{\"step\": \"identify\", \"duration_ms\": 1, \"result\": -4}]' FROM generate_series(1, 5) i");
        // Without the commit, the destructor would roll the rows back and the reader would never
        // see them.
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
    // ST21 sorts after the twenty generated stations, hence back().
    EXPECT_EQ(stations.back().station, "ST21");
    ASSERT_TRUE(stations.back().lastFailure);
    EXPECT_EQ(stations.back().lastFailure->step, "identify");
}

TEST(DashboardQueries, AStationsLastFailureIsItsLatestWhateverTheOrderOfArrival) {
    GeneratedLine line;
    // Adds one failed card to ST03, ended the given age ago by the server's clock. Both strings go
    // into the SQL unescaped, so pass plain literals only.
    auto add = [&](const std::string& serial, const std::string& age) {
        pqxx::connection c(line.db.admin);
        pqxx::work tx(c);
        tx.exec("INSERT INTO cards (record_id, schema_version, station_id, serial, pass, code, ended) VALUES "
                "(gen_random_uuid(), 2, 'ST03', '" + serial + "', false, -2, now() - interval '" + age + "')");
        tx.commit();
    };
    // Opens a new connection for each call, so it sees whatever add has committed before.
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

// Every right that could change what the pages show makes the role a
// writer, whichever table of the records or the summaries it is on, and
// whether the role holds it or may become a role that does.
TEST(DashboardQueries, OnlyARoleThatMayChangeNothingShownIsAReader) {
    GeneratedLine line;
    const std::string partition = line.Value<std::string>(
        "SELECT relid::text FROM pg_partition_tree('cards') WHERE isleaf ORDER BY 1 LIMIT 1");
    struct Case {
        std::string grant;  // run as the owner; @ is the role checked
        std::string why;    // the reason given; empty: a reader
    };
    const Case cases[] = {
        {"GRANT j45x_reader TO @", ""},
        {"GRANT INSERT ON cards TO @", "may INSERT cards"},
        {"GRANT INSERT (record_id, station_id, ended) ON cards TO @", "may INSERT cards"},  // columns only
        {"GRANT UPDATE (pass) ON cards TO @", "may UPDATE cards"},
        {"GRANT INSERT ON upload_counts TO @", "may INSERT upload_counts"},
        {"GRANT UPDATE ON runs TO @", "may UPDATE runs"},
        {"GRANT DELETE ON cards TO @", "may DELETE cards"},
        {"GRANT TRUNCATE ON cards TO @", "may TRUNCATE cards"},
        {"GRANT TRIGGER ON cards TO @", "may TRIGGER cards"},
        {"GRANT INSERT ON card_hours TO @", "may INSERT card_hours"},
        {"GRANT UPDATE ON station_last TO @", "may UPDATE station_last"},
        {"GRANT UPDATE ON card_days TO @", "may UPDATE card_days"},
        {"GRANT DELETE ON failure_days TO @", "may DELETE failure_days"},
        {"GRANT INSERT ON card_first_days TO @", "may INSERT card_first_days"},
        {"GRANT TRUNCATE ON card_hour_totals TO @", "may TRUNCATE card_hour_totals"},
        {"GRANT INSERT ON failure_hour_totals TO @", "may INSERT failure_hour_totals"},
        {"GRANT INSERT ON " + partition + " TO @", "may INSERT " + partition},
        {"ALTER TABLE failure_hours OWNER TO @", "owns failure_hours"},
        {"ALTER ROLE @ SUPERUSER", "is a superuser"},
        {"ALTER ROLE @ BYPASSRLS", "bypasses row-level security"},
        {"CREATE ROLE @_w NOLOGIN; GRANT INSERT ON cards TO @_w; ALTER ROLE @ NOINHERIT; "
         "GRANT @_w TO @",
         "@_w may INSERT cards"},
        {"GRANT pg_write_all_data TO @", "pg_write_all_data may INSERT"},
        {"GRANT CREATE ON SCHEMA public TO @", "may create tables in schema public"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string role = "checked" + std::to_string(n++);
        auto named = [&role](std::string sql) {
            for (size_t at = sql.find('@'); at != std::string::npos; at = sql.find('@', at)) sql.replace(at, 1, role);
            return sql;
        };
        {
            pqxx::connection owner(line.db.admin);
            pqxx::work tx(owner);
            tx.exec("CREATE ROLE " + role + " LOGIN");
            tx.exec(named(c.grant));
            tx.commit();
        }
        pqxx::connection owner(line.db.admin);
        pqxx::work tx(owner);
        tx.exec("SET ROLE " + role);
        const std::string why = line::RoleMayChange(tx);
        if (c.why.empty()) EXPECT_EQ(why, "") << c.grant;
        else EXPECT_NE(why.find(named(c.why)), std::string::npos) << c.grant << ": " << why;
    }
    // The dashboard's own login role of the fixture, and the owner.
    pqxx::connection reader(line.reader), owner(line.db.admin);
    pqxx::read_transaction rtx(reader);
    EXPECT_EQ(line::RoleMayChange(rtx), "");
    pqxx::read_transaction otx(owner);
    EXPECT_NE(line::RoleMayChange(otx), "");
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
