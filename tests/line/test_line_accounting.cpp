// Every line an upload reads is accounted for, in the database and in
// status: rows, refused lines (with reason, place and first bytes),
// conflicts and other stations' lines; record_ids held once; the cursor
// resumes only on the file it read; rotated records read to their end.
#include <gtest/gtest.h>

#include "LineFixture.h"

namespace j45x::test {
namespace {

using Json = nlohmann::json;

struct AccountingFixture : ::testing::Test {
    LineDatabase db{PgServer::Options{false, "Europe/Berlin"}};
    std::string station = db.AddStation("st01");
    std::string record = db.dir / "runs.jsonl";
    std::mt19937 random{33};

    CtlResult Upload(const std::string& extra = "") {
        return RunLine("upload --db " + Quoted(station) + " --record " + record + " " + extra);
    }
    void Append(const std::string& text) { std::ofstream(record, std::ios::app | std::ios::binary) << text; }
    int Count(const std::string& table) { return db.Value<int>("SELECT count(*) FROM " + table); }
    // The database's counts of the station: lines read, rows, refused, skipped, conflicts, newer.
    std::vector<int> DatabaseCounts(const std::string& who = "st01") {
        pqxx::connection conn(db.admin);
        pqxx::work tx(conn);
        const auto r = tx.exec_params1(
            "SELECT COALESCE(sum(lines_read), 0), COALESCE(sum(rows), 0), COALESCE(sum(refused), 0),"
            " COALESCE(sum(skipped), 0), COALESCE(sum(conflicts), 0), COALESCE(sum(newer), 0)"
            " FROM upload_counts WHERE station_id = $1", who);
        std::vector<int> out;
        for (const auto& f : r) out.push_back(f.as<int>());
        return out;
    }
    std::vector<int> StatusCounts() {
        const Json s = LineStatus(record);
        return {s["lines_read"].get<int>(), s["rows"].get<int>(), s["refused_lines"].get<int>(),
                s["skipped_lines"].get<int>(), s["conflicts"].get<int>(), s["newer_rows"].get<int>()};
    }
};

// A card line of fixed length: the lines of a real station end alike.
std::string SameLengthCard(int n, const char* day = "05") {
    char line[256];
    std::snprintf(line, sizeof line,
                  "{\"kind\":\"controller\",\"schema\":2,\"record_id\":\"00000000-0000-4000-8000-%012d\","
                  "\"ended\":\"2026-05-%sT10:00:00Z\",\"pass\":true,\"code\":0,\"code_text\":\"\"}\n",
                  n, day);
    return line;
}

std::string Nested(int depth) { return std::string(size_t(depth), '[') + std::string(size_t(depth), ']'); }

TEST_F(AccountingFixture, EveryLineIsARowARefusedLineOrAnotherStationsLine) {
    const Json card = CardLine("st01", 1, random);
    auto with = [&](const char* field, const Json& value) {
        Json j = CardLine("st01", 2, random);
        j[field] = value;
        return j.dump();
    };
    struct Case {
        const char* what;
        std::string line;
        const char* outcome;  // "row", "newer", "skipped", or a part of the refusal's reason
    };
    const Case cases[] = {
        {"a card", card.dump(), "row"},
        {"not JSON", "{\"kind\":", "not JSON"},
        {"an array", "[1,2]", "not a JSON object"},
        {"100,000 levels deep", "{\"kind\":\"controller\",\"steps\":" + Nested(100000) + "}", "nested deeper"},
        {"deep inside a card", with("options", Json::parse("{\"a\":" + Nested(40) + "}")), "nested deeper"},
        {"schema as text", with("schema", "2"), "schema"},
        {"schema 2^31", with("schema", 2147483648LL), "schema"},
        {"schema -1", with("schema", -1), "schema"},
        {"schema 0", with("schema", 0), "schema"},
        {"schema 2.5", with("schema", 2.5), "schema"},
        {"schema 3", with("schema", 3), "newer"},
        {"schema 99", with("schema", 99), "newer"},
        {"a card of 2027 BC", with("ended", "-2027-06-15T00:00:00Z"), "ended"},
        {"a card of 1999 in UTC", with("ended", "2000-01-01T00:30:00+01:00"), "ended outside"},
        {"a card of 2200 in UTC", with("ended", "2199-12-31T23:30:00-01:00"), "ended outside"},
        {"the last second of 2199", with("ended", "2199-12-31T23:59:59Z"), "row"},
        {"a card setting its upload time", with("uploaded", "2000-01-01T00:00:00Z"), "row"},
        {"another station's", CardLine("st02", 3, random).dump(), "skipped"},
        {"no kind", "{\"ended\":\"2026-01-01T00:00:00Z\",\"pass\":true}", "no kind"},
    };
    std::map<uint64_t, const Case*> byOffset;
    uint64_t offset = 0;
    int rows = 0, refused = 0, skipped = 0, newer = 0;
    for (const Case& c : cases) {
        byOffset[offset] = &c;
        Append(c.line + "\n");
        offset += c.line.size() + 1;
        const std::string outcome = c.outcome;
        rows += outcome == "row" || outcome == "newer";
        newer += outcome == "newer";
        skipped += outcome == "skipped";
        refused += outcome != "row" && outcome != "newer" && outcome != "skipped";
    }
    Append("\n");  // a line feed alone is no line
    const CtlResult r = Upload();
    ASSERT_EQ(r.status, 0) << r.err;
    const int lines = int(std::size(cases));
    const std::vector<int> expected = {lines, rows, refused, skipped, 0, newer};
    EXPECT_EQ(StatusCounts(), expected);
    EXPECT_EQ(DatabaseCounts(), expected);
    EXPECT_EQ(Count("cards"), rows);
    EXPECT_EQ(db.Value<int>("SELECT count(*) FROM cards WHERE schema_version > 2"), newer);
    // The server set every upload time.
    EXPECT_EQ(db.Value<int>("SELECT count(*) FROM cards WHERE uploaded < now() - interval '1 hour'"), 0);

    pqxx::connection conn(db.admin);
    pqxx::work tx(conn);
    const auto refusals = tx.exec(
        "SELECT byte_offset, reason, length(head), line_bytes, station_id, record_file FROM refused_lines ORDER BY 1");
    ASSERT_EQ(int(refusals.size()), refused);
    for (const auto& row : refusals) {
        const Case* c = byOffset.at(row[0].as<uint64_t>());
        EXPECT_NE(row[1].as<std::string>().find(c->outcome), std::string::npos) << c->what << ": " << row[1].c_str();
        EXPECT_EQ(row[2].as<size_t>(), std::min<size_t>(c->line.size(), 4096)) << c->what;
        EXPECT_EQ(row[3].as<size_t>(), c->line.size()) << c->what;
        EXPECT_EQ(row[4].as<std::string>(), "st01");
        EXPECT_EQ(row[5].as<std::string>(), record);
    }
}

// A line longer than the uploader reads at a time (8 MB) is refused with its
// first 4 KB; the lines around it are rows.
TEST_F(AccountingFixture, ALineLongerThanASliceIsRefusedAndTheNextOnesGoOn) {
    Append(SameLengthCard(1));
    const std::string huge = "{\"kind\":\"controller\",\"code_text\":\"" + std::string(9u << 20, 'x') + "\"}";
    Append(huge + "\n");
    Append(SameLengthCard(2));
    const CtlResult r = Upload();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Count("cards"), 2);
    EXPECT_EQ(db.Value<std::string>("SELECT byte_offset || ' ' || line_bytes || ' ' || length(head) FROM refused_lines"),
              std::to_string(SameLengthCard(1).size()) + " " + std::to_string(huge.size()) + " 4096");
    EXPECT_EQ(StatusCounts(), (std::vector<int>{3, 2, 1, 0, 0, 0}));
    EXPECT_EQ(DatabaseCounts(), StatusCounts());
    // Read again: the same line is not refused twice.
    std::filesystem::remove(record + ".cursor");
    ASSERT_EQ(Upload().status, 0);
    EXPECT_EQ(Count("refused_lines"), 1);
}

// A record read again (its cursor lost) gives no second row, no refusal and
// no row sent alone; a line whose record_id is held with other content is a
// conflict, whoever holds it.
TEST_F(AccountingFixture, ARecordIdIsHeldOnceAndOtherContentIsAConflict) {
    const std::string st02 = db.AddStation("st02");
    Json first = CardLine("st01", 1, random);
    Json otherEnded = first;
    otherEnded["ended"] = "2026-11-11T11:11:11Z";  // another month: another partition
    Json otherContent = first;
    otherContent["serial"] = "J45X-OTHER";
    Append(LineText(first));
    Append(LineText(otherEnded));
    Append(LineText(otherContent));
    Append(LineText(first));  // the same line twice: one row
    CtlResult r = Upload();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Count("cards"), 1);
    EXPECT_EQ(db.Value<std::string>("SELECT serial FROM cards"), first["serial"]);
    EXPECT_EQ(StatusCounts(), (std::vector<int>{4, 2, 2, 0, 2, 0}));
    EXPECT_EQ(db.Value<int>("SELECT count(*) FROM conflicts WHERE held_line_sha256 IS NOT NULL AND "
                            "line_sha256 <> held_line_sha256 AND held_station_id = 'st01'"), 2);

    // Another station's line with st01's record_id: a conflict of st02.
    const std::string record2 = db.dir / "st02.jsonl";
    Json stolen = CardLine("st02", 5, random);
    stolen["record_id"] = first["record_id"];
    std::ofstream(record2) << LineText(stolen);
    r = RunLine("upload --db " + Quoted(st02) + " --record " + record2);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Count("cards"), 1);
    EXPECT_EQ(db.Value<int>("SELECT count(*) FROM conflicts WHERE station_id = 'st02' AND held_station_id = 'st01'"), 1);
    EXPECT_EQ(DatabaseCounts("st02"), (std::vector<int>{1, 0, 1, 0, 1, 0}));

    // Read again from the start: nothing new, nothing refused, nothing alone.
    std::filesystem::remove(record + ".cursor");
    r = Upload();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("refuse"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("one at a time"), std::string::npos) << r.err;
    EXPECT_EQ(Count("cards"), 1);
    EXPECT_EQ(Count("conflicts"), 3);
    EXPECT_EQ(StatusCounts(), (std::vector<int>{4, 2, 2, 0, 2, 0}));
}

// Lines the server refuses for their data (here a rule the owner added),
// in batches sent while the batch before was still in the server: each is
// kept as refused, and the batch sent after a refused one goes again after
// it, counted once.
TEST_F(AccountingFixture, LinesTheServerRefusesInBatchesInFlightAreKeptAndTheRestGoOn) {
    db.Exec("ALTER TABLE cards ADD CONSTRAINT cards_test_refusal CHECK (serial IS DISTINCT FROM 'J45X-REFUSED')");
    const std::set<int> refusedAt = {3, 130, 149, 150, 151, 399};  // batches of 50: the first, adjacent, the last
    std::string refusedIds;  // in the order of the record
    for (int n = 0; n < 400; ++n) {
        Json card = CardLine("st01", n, random);
        if (refusedAt.count(n)) {
            card["serial"] = "J45X-REFUSED";
            refusedIds += (refusedIds.empty() ? "" : ",") + card["record_id"].get<std::string>();
        }
        Append(LineText(card));
    }
    const CtlResult r = Upload("--batch-lines 50");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<int> expected = {400, 394, 6, 0, 0, 0};
    EXPECT_EQ(StatusCounts(), expected);
    EXPECT_EQ(DatabaseCounts(), expected);
    EXPECT_EQ(Count("cards"), 394);
    EXPECT_EQ(db.Value<int>("SELECT count(DISTINCT record_id) FROM cards"), 394);
    EXPECT_EQ(db.Value<int>("SELECT count(*) FROM refused_lines WHERE reason LIKE 'the server refused it: 23514%'"),
              6);
    EXPECT_EQ(db.Value<std::string>("SELECT string_agg(convert_from(head, 'UTF8')::jsonb ->> 'record_id', ',' "
                                    "ORDER BY byte_offset) FROM refused_lines"),
              refusedIds);
    EXPECT_EQ(LineStatus(record)["backlog_lines"], 0);
}

// A batch of no rows (another station's lines) right behind a batch of
// cards still in the server: its counts go in after that one's, and both
// are counted.
TEST_F(AccountingFixture, ABatchWithoutRowsBehindOneInTheServerCountsAfterIt) {
    for (int n = 0; n < 1600; ++n) Append(LineText(CardLine((n / 40) % 2 ? "st02" : "st01", n, random)));
    const CtlResult r = Upload("--batch-lines 40");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<int> expected = {1600, 800, 0, 800, 0, 0};
    EXPECT_EQ(DatabaseCounts(), expected);
    EXPECT_EQ(StatusCounts(), expected);
    EXPECT_EQ(Count("cards"), 800);
}

// Another station's role inserts a run row carrying st01's next record_id
// ahead of it: st01's own run is kept as a conflict, not lost.
TEST_F(AccountingFixture, ARecordIdTakenAheadByAnotherStationLeavesAConflict) {
    const std::string st02 = db.AddStation("st02");
    const std::string id = "6f1c2a44-0d7e-4a59-9a55-3b8e2f4c1d99";
    {
        pqxx::connection conn(st02);
        pqxx::work tx(conn);
        tx.exec_params("INSERT INTO runs (record_id, schema_version, station_id, pass, ended) "
                       "VALUES ($1, 2, 'st02', true, now())", id);
        tx.commit();
    }
    const Json run = {{"kind", "run"}, {"schema", 2}, {"record_id", id}, {"station_id", "st01"},
                      {"ended", "2026-03-01T10:00:00Z"}, {"pass", true}};
    Append(LineText(run));
    ASSERT_EQ(Upload().status, 0);
    EXPECT_EQ(db.Value<int>("SELECT count(*) FROM conflicts WHERE station_id = 'st01' AND held_station_id = 'st02' "
                            "AND held_line_sha256 IS NULL AND length(head) > 0"), 1);
    EXPECT_EQ(StatusCounts(), (std::vector<int>{1, 0, 1, 0, 1, 0}));
}

// While another session inserts the same row, the upload waits for it and
// then leaves the row out, without a refusal or a row sent alone.
TEST_F(AccountingFixture, ARowInsertedMeanwhileByAnotherSessionIsLeftOutQuietly) {
    const Json card = CardLine("st01", 7, random);
    Json second = CardLine("st01", 7, random);  // the same month: no partition to make
    Append(LineText(card));
    Append(LineText(second));
    db.Exec("SELECT j45x_cards_month('" + card["ended"].get<std::string>() + "')");
    pqxx::connection owner(db.admin);
    pqxx::work held(owner);
    held.exec_params("INSERT INTO cards (record_id, schema_version, station_id, pass, code, ended, line_sha256) "
                     "VALUES ($1, 2, 'st01', true, 0, $2, sha256(convert_to($3, 'UTF8')))",
                     card["record_id"].get<std::string>(), card["ended"].get<std::string>(), card.dump());
    const std::string log = db.dir / "upload.log";
    LineProcess upload({"upload", "--db", station, "--record", record}, log);
    ASSERT_TRUE(Eventually([&] {
        return db.Value<int>("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND usename = 'st01'") > 0;
    })) << ReadFileBytes(log);
    held.commit();
    EXPECT_EQ(upload.Wait(), 0) << ReadFileBytes(log);
    const std::string said = ReadFileBytes(log);
    EXPECT_EQ(said.find("one at a time"), std::string::npos) << said;
    EXPECT_EQ(said.find("kept as refused"), std::string::npos) << said;
    EXPECT_EQ(Count("cards"), 2);
    EXPECT_EQ(StatusCounts(), (std::vector<int>{2, 2, 0, 0, 0, 0}));
}

// Cut and written again with lines that end alike, or replaced by another
// file: read again from the start, every new record uploaded.
TEST_F(AccountingFixture, TheCursorResumesOnlyOnTheFileItRead) {
    for (int n = 0; n < 150; ++n) Append(SameLengthCard(n));
    ASSERT_EQ(Upload().status, 0);
    std::filesystem::resize_file(record, 0);
    for (int n = 150; n < 300; ++n) Append(SameLengthCard(n));
    CtlResult r = Upload();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("replaced or cut"), std::string::npos) << r.err;
    EXPECT_EQ(Count("cards"), 300);
    // The same bytes in a new file: a new reading; its rows are held already.
    for (int n = 300; n < 310; ++n) Append(SameLengthCard(n));
    std::filesystem::copy_file(record, record + ".new");
    std::filesystem::rename(record + ".new", record);
    r = Upload();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Count("cards"), 310);
    const std::vector<int> counts = StatusCounts();
    EXPECT_EQ(counts[0], counts[1] + counts[2] + counts[3]);
    EXPECT_EQ(DatabaseCounts(), counts);
    EXPECT_EQ(LineStatus(record)["backlog_lines"], 0);
}

// The same while a following uploader waits out a server outage.
TEST_F(AccountingFixture, FollowReadsARecordCutAndWrittenAgainDuringAnOutage) {
    const std::string log = db.dir / "follow.log";
    LineProcess follow({"upload", "--follow", "--db", station, "--record", record, "--time-scale", "50"}, log);
    for (int n = 0; n < 150; ++n) Append(SameLengthCard(n));
    ASSERT_TRUE(Eventually([&] { return Count("cards") == 150; })) << ReadFileBytes(log);
    db.server.Stop();
    std::filesystem::resize_file(record, 0);
    for (int n = 150; n < 300; ++n) Append(SameLengthCard(n));
    db.server.Start();
    ASSERT_TRUE(Eventually([&] { return Count("cards") == 300; })) << Count("cards") << ReadFileBytes(log);
    follow.Signal(SIGTERM);
    EXPECT_EQ(follow.Wait(), 0);
}

// A record renamed while the station appends: the renamed file is read to
// its end before the new one, whether the uploader runs or comes later.
TEST_F(AccountingFixture, ARotatedRecordIsReadToItsEndBeforeTheNewOne) {
    int n = 0;
    for (const char* rotatedName : {".1", "-20270104"}) {
        const int before = n;
        for (int i = 0; i < 40; ++i) Append(SameLengthCard(n++));
        ASSERT_EQ(Upload().status, 0);
        for (int i = 0; i < 30; ++i) Append(SameLengthCard(n++));
        Append("{\"kind\":\"controller\",\"torn");  // a writer killed mid-line
        std::filesystem::rename(record, record + rotatedName);
        for (int i = 0; i < 20; ++i) Append(SameLengthCard(n++));
        EXPECT_EQ(LineStatus(record)["backlog_lines"], 50) << rotatedName;
        const CtlResult r = Upload();
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Count("cards"), n) << rotatedName << r.err;
        EXPECT_EQ(Count("refused_lines"), before == 0 ? 1 : 2) << rotatedName;
        EXPECT_EQ(LineStatus(record)["backlog_lines"], 0);
    }
    EXPECT_EQ(StatusCounts(), (std::vector<int>{n + 2, n, 2, 0, 0, 0}));
    EXPECT_EQ(DatabaseCounts(), StatusCounts());
}

TEST_F(AccountingFixture, FollowReadsARecordRotatedUnderIt) {
    const std::string log = db.dir / "follow.log";
    LineProcess follow({"upload", "--follow", "--db", station, "--record", record, "--time-scale", "50"}, log);
    int n = 0;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(AppendRecordLine(record, SameLengthCard(n++)));
        std::filesystem::rename(record, record + "." + std::to_string(round + 1));
    }
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(AppendRecordLine(record, SameLengthCard(n++)));
    ASSERT_TRUE(Eventually([&] { return Count("cards") == n; })) << Count("cards") << ReadFileBytes(log);
    follow.Signal(SIGTERM);
    EXPECT_EQ(follow.Wait(), 0);
    EXPECT_EQ(LineStatus(record)["lines_read"], n);
}

// Ways of renaming the record away; round is 1 for the first rotation.
void RotateNumberedUp(const std::string& record, int round) {
    std::filesystem::rename(record, record + "." + std::to_string(round));
}
void RotateShifting(const std::string& record, int round) {  // the newest is .1
    for (int k = round - 1; k >= 1; --k)
        std::filesystem::rename(record + "." + std::to_string(k), record + "." + std::to_string(k + 1));
    std::filesystem::rename(record, record + ".1");
}
void RotateDated(const std::string& record, int round) {
    std::filesystem::rename(record, record + "-2027010" + std::to_string(round));
}

struct RotationCase {
    const char* name;
    void (*rotate)(const std::string& record, int round);
};
constexpr RotationCase kRotations[] = {
    {"numbered up", RotateNumberedUp}, {"shifting", RotateShifting}, {"dated", RotateDated}};

// Three rotations, an hour of writing apart (as a station's are), with 100
// cards each; 50 cards of the record the cursor is in were read before.
// Returns the cards written.
int WriteAndRotateThreeTimes(const std::string& record, const RotationCase& how, int n) {
    const auto hour = std::filesystem::file_time_type::clock::now() - std::chrono::hours(10);
    for (int round = 1; round <= 3; ++round) {
        for (int i = 0; i < (round == 1 ? 50 : 100); ++i) EXPECT_TRUE(AppendRecordLine(record, SameLengthCard(n++)));
        std::filesystem::last_write_time(record, hour + std::chrono::hours(round));
        how.rotate(record, round);
    }
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(AppendRecordLine(record, SameLengthCard(n++)));
    return n;
}

TEST_F(AccountingFixture, AnUploadReadsEveryRecordRotatedSinceItLastRan) {
    int first = 0;  // each case's cards are new ones
    for (const RotationCase& how : kRotations) {
        SCOPED_TRACE(how.name);
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(record).parent_path()))
            if (entry.path().filename().string().rfind("runs.jsonl", 0) == 0) std::filesystem::remove(entry.path());
        const int held = Count("cards");
        int n = first;
        for (; n < first + 50; ++n) ASSERT_TRUE(AppendRecordLine(record, SameLengthCard(n)));
        ASSERT_EQ(Upload().status, 0);
        n = WriteAndRotateThreeTimes(record, how, n);
        EXPECT_EQ(LineStatus(record)["backlog_lines"], n - first - 50);  // every rotated file's rest counted
        const CtlResult up = Upload();
        ASSERT_EQ(up.status, 0) << up.err;
        EXPECT_EQ(Count("cards") - held, n - first) << up.err;
        EXPECT_EQ(LineStatus(record)["backlog_lines"], 0);
        // Nothing read twice: an upload after it finds no file left to read.
        ASSERT_EQ(Upload().status, 0);
        EXPECT_EQ(LineStatus(record)["lines_read"], n - first);
        first = n;
    }
}

TEST_F(AccountingFixture, FollowReadsEveryRecordRotatedWhileItWasStopped) {
    const std::string log = db.dir / "follow.log";
    LineProcess follow({"upload", "--follow", "--db", station, "--record", record, "--time-scale", "50"}, log);
    int n = 0;
    for (; n < 50; ++n) ASSERT_TRUE(AppendRecordLine(record, SameLengthCard(n)));
    ASSERT_TRUE(Eventually([&] { return Count("cards") == n; })) << ReadFileBytes(log);
    follow.Signal(SIGSTOP);
    n = WriteAndRotateThreeTimes(record, kRotations[0], n);
    follow.Signal(SIGCONT);
    ASSERT_TRUE(Eventually([&] { return Count("cards") == n; })) << Count("cards") << ReadFileBytes(log);
    follow.Signal(SIGTERM);
    EXPECT_EQ(follow.Wait(), 0);
    EXPECT_EQ(LineStatus(record)["lines_read"], n);
}

}  // namespace
}  // namespace j45x::test
