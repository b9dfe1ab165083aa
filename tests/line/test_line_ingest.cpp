// What the fast path into the line database must keep: every summary equal to
// a count over cards however the rows came, every byte of a value as the
// station wrote it, and a station's rows only under its own name.
#include <gtest/gtest.h>

#include "LineFixture.h"

namespace j45x::test {
namespace {

using Json = nlohmann::json;

// Rows of a summary that a recount over cards (and runs) does not give, and
// rows of the recount the summary lacks: none when they are equal. A summary
// row whose counts all came to zero (a serial's first test moved away) is
// no row.
#define MISMATCHES(SUMMARY, RECOUNT) \
    "SELECT count(*) FROM (((" SUMMARY ") EXCEPT ALL (" RECOUNT ")) UNION ALL ((" RECOUNT ") EXCEPT ALL (" SUMMARY "))) d"

// Each serial's first test (and whether its latest passed), and each card
// without a serial, by the time (t), station, slot, image and part of that test.
#define FIRST_TESTS                                                                                                   \
    "SELECT f.ended AS t, f.station_id, COALESCE(f.slot, '') AS slot, COALESCE(f.image_sha256, '') AS image,"        \
    "       COALESCE(f.flash_part, '') AS part, f.pass AS first_pass, l.pass AS last_pass"                          \
    "  FROM (SELECT DISTINCT ON (serial) * FROM cards WHERE serial IS NOT NULL ORDER BY serial, ended, record_id) f" \
    "  JOIN (SELECT DISTINCT ON (serial) serial, pass FROM cards WHERE serial IS NOT NULL"                            \
    "         ORDER BY serial, ended DESC, record_id DESC) l USING (serial)"                                          \
    " UNION ALL "                                                                                                     \
    "SELECT ended, station_id, COALESCE(slot, ''), COALESCE(image_sha256, ''), COALESCE(flash_part, ''), pass, pass"  \
    "  FROM cards WHERE serial IS NULL"

#define FIRST_PASS_RECOUNT(UNIT)                                                                                     \
    "SELECT date_trunc('" UNIT "', t, 'UTC'), station_id, slot, image, part, count(*), count(*) FILTER (WHERE first_pass)," \
    "       count(*) FILTER (WHERE last_pass) FROM (" FIRST_TESTS ") c GROUP BY 1, 2, 3, 4, 5"

#define CARD_RECOUNT(UNIT)                                                                                            \
    "SELECT date_trunc('" UNIT "', ended, 'UTC'), station_id, COALESCE(slot, ''), COALESCE(image_sha256, ''),"      \
    "       COALESCE(image_name, ''), COALESCE(flash_part, ''), count(*), count(*) FILTER (WHERE pass)"             \
    "  FROM cards GROUP BY 1, 2, 3, 4, 5, 6"

#define FAILURE_RECOUNT(UNIT)                                                                                    \
    "SELECT date_trunc('" UNIT "', ended, 'UTC'), station_id, COALESCE(flash_part, ''), COALESCE(image_sha256, '')," \
    "       COALESCE(line_failed_step(steps), ''), code, count(*)"                                                   \
    "  FROM cards WHERE NOT pass GROUP BY 1, 2, 3, 4, 5, 6"

constexpr const char* kSummaryMismatches[] = {
    MISMATCHES("SELECT * FROM card_days", CARD_RECOUNT("day")),
    MISMATCHES("SELECT day, station_id, flash_part, image_sha256, step, code, failures FROM failure_days",
               FAILURE_RECOUNT("day")),
    MISMATCHES("SELECT hour, station_id, flash_part, image_sha256, step, code, failures FROM failure_hour_totals",
               FAILURE_RECOUNT("hour")),
    MISMATCHES("SELECT * FROM card_first_hours WHERE (cards, first_passed, final_passed) <> (0, 0, 0)",
               FIRST_PASS_RECOUNT("hour")),
    MISMATCHES("SELECT * FROM card_first_days WHERE (cards, first_passed, final_passed) <> (0, 0, 0)",
               FIRST_PASS_RECOUNT("day")),
    MISMATCHES("SELECT * FROM card_hour_totals",
               "SELECT date_trunc('hour', ended, 'UTC'), station_id, COALESCE(flash_part, ''), COALESCE(image_sha256, ''),"
               "       count(*), count(*) FILTER (WHERE pass) FROM cards GROUP BY 1, 2, 3, 4"),
    R"(SELECT count(*) FROM (
         (SELECT * FROM card_hours EXCEPT ALL
          SELECT date_trunc('hour', ended, 'UTC'), station_id, COALESCE(slot, ''), COALESCE(image_sha256, ''),
                 COALESCE(image_name, ''), COALESCE(flash_part, ''), count(*), count(*) FILTER (WHERE pass)
            FROM cards GROUP BY 1, 2, 3, 4, 5, 6)
         UNION ALL
         (SELECT date_trunc('hour', ended, 'UTC'), station_id, COALESCE(slot, ''), COALESCE(image_sha256, ''),
                 COALESCE(image_name, ''), COALESCE(flash_part, ''), count(*), count(*) FILTER (WHERE pass)
            FROM cards GROUP BY 1, 2, 3, 4, 5, 6
          EXCEPT ALL SELECT * FROM card_hours)) d)",
    R"(SELECT count(*) FROM (
         (SELECT hour, station_id, step, code, failures FROM failure_hours EXCEPT ALL
          SELECT date_trunc('hour', ended, 'UTC'), station_id, COALESCE(line_failed_step(steps), ''), code, count(*)
            FROM cards WHERE NOT pass GROUP BY 1, 2, 3, 4)
         UNION ALL
         (SELECT date_trunc('hour', ended, 'UTC'), station_id, COALESCE(line_failed_step(steps), ''), code, count(*)
            FROM cards WHERE NOT pass GROUP BY 1, 2, 3, 4
          EXCEPT ALL SELECT hour, station_id, step, code, failures FROM failure_hours)) d)",
    R"(SELECT count(*) FROM (
         (SELECT * FROM station_last EXCEPT ALL
          SELECT s.station_id, s.last_ended, f.ended, f.record_id
            FROM (SELECT station_id, max(ended) AS last_ended
                    FROM (SELECT station_id, ended FROM cards UNION ALL SELECT station_id, ended FROM runs) r
                   GROUP BY 1) s
            LEFT JOIN (SELECT DISTINCT ON (station_id) station_id, ended, record_id
                         FROM cards WHERE NOT pass ORDER BY station_id, ended DESC, record_id) f USING (station_id))
         UNION ALL
         (SELECT s.station_id, s.last_ended, f.ended, f.record_id
            FROM (SELECT station_id, max(ended) AS last_ended
                    FROM (SELECT station_id, ended FROM cards UNION ALL SELECT station_id, ended FROM runs) r
                   GROUP BY 1) s
            LEFT JOIN (SELECT DISTINCT ON (station_id) station_id, ended, record_id
                         FROM cards WHERE NOT pass ORDER BY station_id, ended DESC, record_id) f USING (station_id)
          EXCEPT ALL SELECT * FROM station_last)) d)",
};

struct IngestFixture : ::testing::Test {
    LineDatabase db;
    std::mt19937 random{34};
    int n = 0;

    // A card line of station ended at the time, passed or failed at step;
    // every card of the same slot, image and part, so that cards of one hour
    // share their summary rows.
    Json Card(const std::string& station, const std::string& ended, const char* failedStep = nullptr) {
        Json line = CardLine(station, n++, random);
        line["slot"] = "S1";
        line["image"] = "fw.rom";
        line["image_sha256"] = std::string(64, 'c');
        line["ended"] = ended;
        line["pass"] = failedStep == nullptr;
        line["code"] = failedStep == nullptr ? 0 : -7;
        line["code_text"] = failedStep == nullptr ? "" : "failed";
        line["steps"] = Json::array({{{"step", "erase"}, {"result", 0}},
                                     {{"step", failedStep == nullptr ? "verify" : failedStep},
                                      {"result", failedStep == nullptr ? 0 : -7}}});
        return line;
    }
    // The lines appended to the station's record, then one upload of it.
    void Upload(const std::string& station, const std::string& conninfo, const std::vector<Json>& lines) {
        const std::string record = db.dir / (station + ".jsonl");
        for (const Json& l : lines) ASSERT_TRUE(AppendRecordLine(record, LineText(l)));
        const CtlResult r = RunLine("upload --db " + Quoted(conninfo) + " --record " + record);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void ExpectSummariesEqualCounts(const std::string& after) {
        for (const char* sql : kSummaryMismatches) EXPECT_EQ(db.Value<int64_t>(sql), 0) << after << ":\n" << sql;
    }
};

// Each step adds rows to hours and stations the steps before filled: a
// summary that set its count instead of adding to it would hold only the
// last step's cards.
TEST_F(IngestFixture, EverySummaryEqualsACountOverCardsAfterEachUpload) {
    const std::string st01 = db.AddStation("st01"), st02 = db.AddStation("st02");
    Upload("st01", st01, {Card("st01", "2026-03-02T10:05:00Z"), Card("st01", "2026-03-02T10:20:00Z", "verify"),
                          Card("st01", "2026-03-02T11:00:00Z", "erase")});
    ExpectSummariesEqualCounts("a first upload");
    Upload("st01", st01, {Card("st01", "2026-03-02T10:40:00Z", "verify"), Card("st01", "2026-03-02T10:59:59.999Z")});
    ExpectSummariesEqualCounts("a second upload into the same hours");
    Upload("st02", st02, {Card("st02", "2026-03-02T10:30:00+02:00", "verify"), Card("st02", "2026-03-02T10:31:00Z")});
    ExpectSummariesEqualCounts("another station in the same hour");
    Json bare = Card("st01", "2026-03-02T10:41:00Z", "verify");
    for (const char* f : {"slot", "image", "image_sha256", "flash_part", "code_text"}) bare.erase(f);
    Json noFailedStep = Card("st01", "2026-03-02T10:42:00Z", "verify");
    noFailedStep["steps"] = Json::array({{{"step", "erase"}, {"result", 0}}});
    Upload("st01", st01, {bare, noFailedStep, Card("st01", "2026-02-28T23:59:59Z", "verify")});
    ExpectSummariesEqualCounts("cards without slot, image, part or failing step, and an older month");
    // A serial failed on one day and retested the next; another's older test
    // arrives late, a day earlier, from another station: its first test moves
    // to that day and station.
    Json failed = Card("st01", "2026-03-02T23:59:59Z", "verify"), retest = Card("st01", "2026-03-03T00:00:00Z");
    retest["serial"] = failed["serial"];
    Upload("st01", st01, {failed, retest});
    ExpectSummariesEqualCounts("a retest on the next UTC day");
    Json late = Card("st02", "2026-03-01T12:00:00Z", "erase");
    late["serial"] = retest["serial"];
    Upload("st02", st02, {late});
    ExpectSummariesEqualCounts("a serial's older test, late, on an earlier day and another station");
    {
        // The owner's own statement, as a site's import would send it.
        pqxx::connection conn(db.admin);
        pqxx::work tx(conn);
        tx.exec(R"(INSERT INTO cards (record_id, schema_version, station_id, slot, pass, code, ended, steps)
                   SELECT gen_random_uuid(), 2, 'st03', 'S' || (i % 2), i % 3 = 0, CASE WHEN i % 3 = 0 THEN 0 ELSE -3 END,
                          '2026-03-02T10:00:00Z'::timestamptz + i * interval '7 minutes',
                          jsonb_build_array(jsonb_build_object('step', 'loopback', 'result', CASE WHEN i % 3 = 0 THEN 0 ELSE -3 END))
                     FROM generate_series(1, 40) i)");
        tx.exec("INSERT INTO runs (record_id, schema_version, station_id, pass, ended) "
                "VALUES (gen_random_uuid(), 2, 'st03', true, '2026-03-03T09:00:00Z')");
        tx.commit();
    }
    ExpectSummariesEqualCounts("an owner's insert of many rows and a later run");
    EXPECT_EQ(db.Value<int64_t>("SELECT sum(failures) FROM failure_hours WHERE station_id = 'st01' AND "
                                "hour = '2026-03-02T10:00:00Z'"),
              4);
}

TEST_F(IngestFixture, TheFailedStepIsTheFirstStepWithANonZeroNumericResult) {
    struct Case {
        const char* steps;
        const char* step;  // nullptr: none
    };
    const Case cases[] = {
        {R"([{"step":"a","result":0},{"step":"b","result":-3},{"step":"c","result":1}])", "b"},
        {R"([{"step":"a","result":"x"},{"step":"b","result":null},{"step":"c","result":2}])", "c"},
        {R"([{"step":"a","result":0.0},{"step":"b","result":1e-30}])", "b"},
        {R"([1,"x",[{"step":"a","result":1}],{"step":"b","result":[1]},{"step":"c","result":{"r":1}}])", nullptr},
        {R"([{"result":5},{"step":"b","result":6}])", nullptr},  // the first failing step has no name
        {R"([{"step":7,"result":1}])", "7"},
        {R"({"step":"a","result":1})", nullptr},  // not an array
        {R"([])", nullptr},
        {R"(null)", nullptr},
    };
    pqxx::connection conn(db.admin);
    pqxx::work tx(conn);
    for (const Case& c : cases) {
        const pqxx::row r = tx.exec_params1("SELECT line_failed_step($1::jsonb)", c.steps);
        if (c.step == nullptr) EXPECT_TRUE(r[0].is_null()) << c.steps;
        else EXPECT_EQ(r[0].as<std::string>(""), c.step) << c.steps;
    }
}

// Values that the text form of COPY must escape, and text that looks like
// its escapes, arrive as the station wrote them.
TEST_F(IngestFixture, AwkwardTextArrivesByteForByte) {
    const std::string st01 = db.AddStation("st01");
    const std::string values[] = {
        "tab\there",  "line\nfeed",   "carriage\rreturn", "back\\slash", "\\N",         "\\.",
        "\\x41",      "quote\"d",     "comma, semicolon;", "",           " spaced ",    "ünïcødé ✓ 中文",
        "\\\\t\\n",   "{\"a\":\"b\"}", "end\\",
    };
    std::vector<Json> lines;
    for (const std::string& v : values) {
        Json line = Card("st01", "2026-05-01T08:00:00Z", "verify");
        line["code_text"] = v;
        line["serial"] = v;
        line["steps"][1]["note"] = v;
        line["options"] = {{v, v}};
        lines.push_back(line);
    }
    Upload("st01", st01, lines);
    pqxx::connection conn(db.admin);
    pqxx::work tx(conn);
    for (const Json& line : lines) {
        const pqxx::row r = tx.exec_params1(
            "SELECT code_text, serial, steps::text, options::text FROM cards WHERE record_id = $1::uuid",
            line["record_id"].get<std::string>());
        const std::string v = line["code_text"];
        EXPECT_EQ(r[0].as<std::string>(), v);
        EXPECT_EQ(r[1].as<std::string>(), v);
        EXPECT_EQ(Json::parse(r[2].as<std::string>()), line["steps"]) << v;
        EXPECT_EQ(Json::parse(r[3].as<std::string>()), line["options"]) << v;
    }
}

// The tables take a station's COPY (the uploader's way in), and a statement
// with one row of another station's name fails whole, however it is sent.
TEST_F(IngestFixture, AStationsStatementWithAnotherStationsRowFailsWhole) {
    const std::string st01 = db.AddStation("st01");
    db.AddStation("st02");
    pqxx::connection conn(st01);
    struct Case {
        const char* what;
        std::string sql;
    };
    const std::string card = "INSERT INTO cards (record_id, schema_version, station_id, pass, code, ended) VALUES ";
    {
        pqxx::connection owner(db.admin);
        pqxx::nontransaction(owner).exec("SELECT j45x_cards_month('2026-06-01T00:00:00Z')");
    }
    const Case cases[] = {
        {"a card of another station beside one of its own",
         card + "(gen_random_uuid(), 2, 'st01', true, 0, '2026-06-01T01:00:00Z'), "
                "(gen_random_uuid(), 2, 'st02', false, -3, '2026-06-01T01:00:00Z')"},
        {"a run of another station", "INSERT INTO runs (record_id, schema_version, station_id, pass, ended) "
                                     "VALUES (gen_random_uuid(), 2, 'st02', true, now())"},
        {"an audit row of another station", "INSERT INTO audit (record_id, station_id, time, event) "
                                            "VALUES (gen_random_uuid(), 'st02', now(), 'unlock')"},
    };
    for (const Case& c : cases) {
        pqxx::work tx(conn);
        EXPECT_THROW(tx.exec(c.sql), pqxx::sql_error) << c.what;
    }
    const std::string csv = db.dir / "two.csv";
    std::ofstream(csv) << "6f1c2a44-0d7e-4a59-9a55-3b8e2f4c1d01,2,st01,t,0,2026-06-01T01:00:00Z\n"
                          "6f1c2a44-0d7e-4a59-9a55-3b8e2f4c1d02,2,st02,f,-3,2026-06-01T01:00:00Z\n";
    const CtlResult copy = RunProgram("psql", Quoted(st01) + " -v ON_ERROR_STOP=1 -c " +
                                                  Quoted("\\copy cards (record_id, schema_version, station_id, pass, "
                                                         "code, ended) FROM " + csv + " WITH (FORMAT csv)"));
    EXPECT_NE(copy.status, 0) << "a COPY with a card of another station";
    EXPECT_NE(copy.err.find("station st01 may add only rows of its own station_id to cards"), std::string::npos)
        << copy.err;
    EXPECT_EQ(db.Value<int64_t>("SELECT (SELECT count(*) FROM cards) + (SELECT count(*) FROM runs) + "
                                "(SELECT count(*) FROM audit) + (SELECT count(*) FROM card_hours)"),
              0);
    // Its own rows, by COPY as the uploader sends them.
    Upload("st01", st01, {Card("st01", "2026-06-01T02:00:00Z")});
    EXPECT_EQ(db.Value<int64_t>("SELECT count(*) FROM cards WHERE station_id = 'st01'"), 1);
}

// A record_id already held fails its statement at once, even while another
// of the station's uploads holds the summary rows and the serials it would
// add to until it commits: the statement waits for nobody before it fails.
TEST_F(IngestFixture, AHeldRecordIdFailsWithoutWaitingForAnUploadThatHasNotCommitted) {
    const std::string st01 = db.AddStation("st01");
    {
        pqxx::connection owner(db.admin);
        pqxx::nontransaction(owner).exec("SELECT j45x_cards_month('2026-06-01T00:00:00Z')");
    }
    const std::string card = "INSERT INTO cards (record_id, schema_version, station_id, pass, code, ended, serial) VALUES ";
    const std::string held = "6f1c2a44-0d7e-4a59-9a55-3b8e2f4c1d03";
    pqxx::connection first(st01), second(st01);
    {
        pqxx::work tx(first);
        tx.exec(card + "('" + held + "', 2, 'st01', true, 0, '2026-06-01T01:00:00Z', 'J45X1')");
        tx.commit();
    }
    pqxx::work open(first);
    open.exec(card + "(gen_random_uuid(), 2, 'st01', false, -3, '2026-06-01T01:10:00Z', 'J45X2')");
    pqxx::work tx(second);
    // Only if it waited: then it fails on the time-out instead.
    tx.exec("SET LOCAL lock_timeout = '5s'");
    try {
        tx.exec(card + "('" + held + "', 2, 'st01', true, 0, '2026-06-01T01:20:00Z', 'J45X3')");
        ADD_FAILURE() << "a held record_id went in";
    } catch (const pqxx::sql_error& e) {
        EXPECT_EQ(e.sqlstate(), "23505") << e.what();
    }
}

// A following uploader remembers the month partitions it made; one dropped
// since (a site's clean-up of a month) is made again, and its card is no
// refused line.
TEST_F(IngestFixture, AFollowingUploaderMakesAgainAMonthDroppedAfterItMadeIt) {
    const std::string st01 = db.AddStation("st01");
    const std::string record = db.dir / "st01.jsonl";
    LineProcess follow({"upload", "--follow", "--db", st01, "--record", record}, db.dir / "follow.log");
    const auto cardsOfJuly = [&] { return db.Value<int64_t>("SELECT count(*) FROM cards WHERE ended >= '2026-07-01Z'"); };
    ASSERT_TRUE(AppendRecordLine(record, LineText(Card("st01", "2026-07-10T00:00:00Z"))));
    ASSERT_TRUE(Eventually([&] { return cardsOfJuly() == 1; }));
    {
        pqxx::connection owner(db.admin);
        pqxx::nontransaction(owner).exec("DROP TABLE cards_2026_07");
    }
    ASSERT_TRUE(AppendRecordLine(record, LineText(Card("st01", "2026-07-11T00:00:00Z", "verify"))));
    EXPECT_TRUE(Eventually([&] { return cardsOfJuly() == 1; })) << FileBytes(db.dir / "follow.log");
    EXPECT_EQ(db.Value<int64_t>("SELECT count(*) FROM refused_lines"), 0) << FileBytes(db.dir / "follow.log");
}

}  // namespace
}  // namespace j45x::test
