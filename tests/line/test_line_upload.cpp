// j45x-line upload and status against a real server, as a station's role.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "Cursor.h"
#include "LineFixture.h"
#include "run/AuditRecord.h"

namespace j45x::test {
namespace {

using Json = nlohmann::json;

struct UploadFixture : ::testing::Test {
    // Durable: the server is crashed under the uploader, and a commit it
    // acknowledged must survive that (with synchronous_commit off it may not).
    LineDatabase db{PgServer::Options{true, "America/New_York"}};
    std::string station = db.AddStation("st01");
    std::string record = db.dir / "runs.jsonl";
    // A fixed seed, so each run of a test draws the same cards.
    std::mt19937 random{2026};

    // Uploads as the station's role. The counts below go through db instead, since a station may
    // not read cards.
    CtlResult Upload(const std::string& extra = "") {
        return RunLine("upload --db " + Quoted(station) + " --record " + record + " " + extra);
    }
    void Append(const std::string& text) { ASSERT_TRUE(AppendRecordLine(record, text)); }
    // Writes the bytes as they are, for broken or partial lines. The stream closes at the end of
    // the statement, so an uploader started next sees them all.
    void AppendRaw(const std::string& bytes) { std::ofstream(record, std::ios::app | std::ios::binary) << bytes; }
    int Cards() { return db.Value<int>("SELECT count(*) FROM cards"); }
    // Equal to Cards() when no record was stored twice.
    int DistinctCards() { return db.Value<int>("SELECT count(DISTINCT record_id) FROM cards"); }
};

std::string UtcNowText() {
    const std::time_t t = std::time(nullptr);
    std::tm tm {};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Every column of every schema-2 row against the line it came from.
void ExpectRowsEqualLines(LineDatabase& db, const std::vector<Json>& lines) {
    // The query gives no order, so each row finds its line by record_id.
    std::map<std::string, Json> byId;
    for (const Json& l : lines) byId[l["record_id"]] = l;
    pqxx::connection conn(db.admin);
    pqxx::work tx(conn);
    // Rows of schema 1 are left out because their lines lack some of these fields. The casts, the
    // coalesce defaults and the UTC format turn the columns into the form in which the lines hold
    // them.
    const pqxx::result rows = tx.exec(
        "SELECT record_id::text, run_id::text, schema_version, station_id, line, slot, serial, controller, location,"
        " vendor_id, device_id, link_gen, flash_part, flash_id, image_name, image_size, image_sha256, image_approval,"
        " coalesce(release_name, 'none'), coalesce(release_version, ''), mode, pass, code, code_text, attempts,"
        " to_char(ended AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), host, version, operator,"
        " steps::text, options::text FROM cards WHERE schema_version = 2");
    ASSERT_EQ(rows.size(), lines.size());
    for (const auto& r : rows) {
        const std::string id = r[0].as<std::string>();
        ASSERT_EQ(byId.count(id), 1u) << id;
        const Json& l = byId[id];
        char location[16];
        // The bus number is written as two hexadecimal digits: bus 26 gives "1A:00.0".
        std::snprintf(location, sizeof location, "%02X:00.0", l["bus"].get<int>());
        EXPECT_EQ(r[1].as<std::string>(), l["run_id"]);
        EXPECT_EQ(r[2].as<int>(), 2);
        EXPECT_EQ(r[3].as<std::string>(), l["station_id"]);
        EXPECT_EQ(r[4].as<std::string>(), l["line"]);
        EXPECT_EQ(r[5].as<std::string>(), l["slot"]);
        EXPECT_EQ(r[6].as<std::string>(), l["serial"]);
        EXPECT_EQ(r[7].as<int>(), l["controller"]);
        EXPECT_EQ(r[8].as<std::string>(), location);
        EXPECT_EQ(r[9].as<int>(), l["vendor_id"]);
        EXPECT_EQ(r[10].as<int>(), l["device_id"]);
        EXPECT_EQ(r[11].as<int>(), l["link_gen"]);
        EXPECT_EQ(r[12].as<std::string>(), l["flash_part"]);
        EXPECT_EQ(r[13].as<std::string>(), l["flash_id"]);
        EXPECT_EQ(r[14].as<std::string>(), l["image"]);
        EXPECT_EQ(r[15].as<int>(), l["image_size"]);
        EXPECT_EQ(r[16].as<std::string>(), l["image_sha256"]);
        EXPECT_EQ(r[17].as<std::string>(), l["image_approval"]);
        // A line without a release object must have left NULLs, which the query turned into "none"
        // and an empty string.
        EXPECT_EQ(r[18].as<std::string>(), l["release"].is_object() ? l["release"]["name"] : Json("none"));
        EXPECT_EQ(r[19].as<std::string>(), l["release"].is_object() ? l["release"]["version"] : Json(""));
        EXPECT_EQ(r[20].as<std::string>(), l["mode"]);
        EXPECT_EQ(r[21].as<bool>(), l["pass"]);
        EXPECT_EQ(r[22].as<int>(), l["code"]);
        EXPECT_EQ(r[23].as<std::string>(), l["code_text"]);
        EXPECT_EQ(r[24].as<int>(), l["attempts"]);
        EXPECT_EQ(r[25].as<std::string>(), l["ended"]);
        EXPECT_EQ(r[26].as<std::string>(), l["host"]);
        EXPECT_EQ(r[27].as<std::string>(), l["version"]);
        EXPECT_EQ(r[28].as<std::string>(), l["operator"]);
        // Both sides are compared as parsed JSON, so key order and spacing don't matter.
        EXPECT_EQ(Json::parse(r[29].as<std::string>()), l["steps"]);
        EXPECT_EQ(Json::parse(r[30].as<std::string>()), l["options"]);
    }
}

TEST_F(UploadFixture, EveryKindOfLineOnceGarbageCountedTornLineOnlyWhenWhole) {
    std::vector<Json> cards;
    for (int n = 0; n < 6; ++n) cards.push_back(CardLine("st01", n, random));
    Json schema1 = cards[0];
    for (const char* f : {"schema", "record_id", "run_id", "station_id", "line", "operator", "slot", "serial", "release"})
        schema1.erase(f);
    schema1["ended"] = "2025-11-30T23:59:59Z";
    const Json run = {{"kind", "run"}, {"schema", 2}, {"record_id", "aaaaaaaa-0000-4000-8000-000000000001"},
                      {"station_id", "st01"}, {"ended", "2026-03-01T10:00:00+02:00"}, {"pass", false},
                      {"controllers", 2}, {"exit_code", 255}, {"mode", "update"}};
    Append(LineText(cards[0]));
    Append(LineText(cards[1]));
    AppendRaw("{not json\n");
    AppendRaw("\n");
    Append(LineText(Json{{"kind", "controller"}, {"pass", true}}));               // no ended time: not a record
    Append(LineText(CardLine("st02", 9, random)));                                 // another station's
    Append(LineText(Json{{"kind", "run"}, {"ended", "2026-02-30T00:00:00Z"}, {"pass", true}}));  // no such day
    Append(LineText(Json{{"kind", "controller"}, {"ended", "2026-02-03T00:00:00Z"}, {"pass", true}, {"code", 0},
                         {"serial", std::string("A\0B", 3)}}));                    // a NUL the database cannot hold
    Append(LineText(schema1));
    Append(LineText(run));
    for (int n = 2; n < 6; ++n) Append(LineText(cards[n]));
    const std::string torn = LineText(CardLine("st01", 40, random));
    AppendRaw(torn.substr(0, torn.size() / 2));

    CtlResult r = Upload();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Cards(), 7);
    EXPECT_EQ(db.Value<int>("SELECT count(*) FROM runs"), 1);
    EXPECT_EQ(db.Value<std::string>("SELECT (ended AT TIME ZONE 'UTC')::text FROM runs"), "2026-03-01 08:00:00");
    ExpectRowsEqualLines(db, {cards[0], cards[1], cards[2], cards[3], cards[4], cards[5]});
    Json status = LineStatus(record);
    EXPECT_EQ(status["backlog_lines"], 0);
    EXPECT_EQ(status["torn_bytes"], torn.size() / 2);
    // Every line is accounted for: not JSON, not a record (twice), a NUL are
    // refused; the other station's line is skipped; the blank line is none.
    EXPECT_EQ(status["refused_lines"], 4) << status;
    EXPECT_EQ(status["skipped_lines"], 1) << status;
    EXPECT_EQ(status["rows"], 8) << status;
    EXPECT_EQ(status["lines_read"], 13) << status;
    EXPECT_EQ(db.Value<int>("SELECT count(*) FROM refused_lines"), 4);
    EXPECT_NE(status["last_success"], nullptr);

    // The line once whole; uploading again adds it and nothing else.
    AppendRaw(torn.substr(torn.size() / 2));
    r = Upload();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Cards(), 8);
    std::remove((record + ".cursor").c_str());
    r = Upload();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Cards(), 8);
    EXPECT_EQ(DistinctCards(), 8);
    EXPECT_EQ(LineStatus(record)["backlog_lines"], 0);
}

TEST_F(UploadFixture, ALineWithoutRecordIdGetsTheSameIdentityEveryTime) {
    Json line = CardLine("st01", 3, random);
    line.erase("record_id");
    line.erase("station_id");
    line.erase("schema");
    Append(LineText(line));
    ASSERT_EQ(Upload().status, 0);
    const std::string id = db.Value<std::string>("SELECT record_id::text FROM cards");
    // In the text form of a UUID, index 14 is the first digit of the third group (8 + 1 + 4 + 1
    // characters come before it), which holds the version.
    EXPECT_EQ(id[14], '8');  // version 8: derived
    // A line with no schema field counts as version 1.
    EXPECT_EQ(db.Value<int>("SELECT schema_version FROM cards"), 1);
    // The line no longer names a station, so this value was supplied by the upload.
    EXPECT_EQ(db.Value<std::string>("SELECT station_id FROM cards"), "st01");
    // A copy of the record (new file, same lines) is read from its start.
    const std::string copy = record + ".new";
    // The rename puts a different file with the same bytes at the old path, so the length alone
    // cannot show the change.
    std::filesystem::copy_file(record, copy);
    std::filesystem::rename(copy, record);
    const CtlResult r = Upload();
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("replaced or cut"), std::string::npos) << r.err;
    // The line was read twice, and its derived id kept the second reading from adding a row.
    EXPECT_EQ(Cards(), 1);
}

TEST_F(UploadFixture, ACutRecordIsReadAgainFromItsBeginning) {
    std::vector<Json> lines;
    for (int n = 0; n < 4; ++n) lines.push_back(CardLine("st01", n, random));
    for (int n = 0; n < 3; ++n) Append(LineText(lines[n]));
    ASSERT_EQ(Upload().status, 0);
    // Cut to nothing, then one line longer than the three before.
    std::filesystem::resize_file(record, 0);
    // The cut keeps the same file, and this line makes it longer than the old cursor position.
    // Neither the file's identity nor its size then shows that the content is new.
    Json longer = lines[3];
    longer["code_text"] = std::string(3 * LineText(lines[0]).size(), 'x');
    Append(LineText(longer));
    // Status must notice it before an upload has moved the cursor.
    EXPECT_EQ(LineStatus(record)["starts_over"], true);
    ASSERT_EQ(Upload().status, 0);
    // Three cards from before the cut and the long one after it.
    EXPECT_EQ(Cards(), 4);
    EXPECT_EQ(LineStatus(record)["backlog_lines"], 0);
}

TEST_F(UploadFixture, TheToolConfigurationNamesDatabasePasswordFileAndRecord) {
    Append(LineText(CardLine("st01", 1, random)));
    const std::string config = db.dir / "ZELJ45XMPTool.json";
    // The connection string holds no password; the file is named by a separate key.
    const Json doc = {{"run_record", record},
                      {"line_database", db.server.Conninfo("st01", "line")},
                      {"line_database_password_file", db.dir / "st01.pgpass"}};
    std::ofstream(config) << doc.dump();
    // Neither --db nor --record is given, so both must come from the configuration.
    CtlResult r = RunLine("upload --config " + config);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Cards(), 1);
    r = RunLine("status --json --config " + config);
    EXPECT_EQ(Json::parse(r.out)["backlog_lines"], 0) << r.out;

    Json withPassword = doc;
    // A password in the configuration must be refused just as one on the command line, and must
    // not be echoed either.
    withPassword["line_database"] = db.server.Conninfo("st01", "line") + " password=Sekrit99";
    std::ofstream(config) << withPassword.dump();
    r = RunLine("upload --config " + config);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("password file"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Sekrit99"), std::string::npos) << r.err;
}

// The audit record goes into its own table, through its own cursor, each
// line once; a line of another station is not this station's to send.
TEST_F(UploadFixture, TheAuditRecordUploadsIntoItsOwnTableOnceAndLeavesTheRunRecordAlone) {
    ToolConfig config;
    config.stationId = "st01";
    config.auditRecordPath = db.dir / "audit.jsonl";
    ASSERT_TRUE(AppendAudit(config, db.dir.Path(), "ZELJ45xMPTool", kAuditUnlockFailed));
    ASSERT_TRUE(AppendAudit(config, db.dir.Path(), "j45xctl", kAuditReleaseRefused,
                            {{"action", "update"}, {"reason", "The image x.rom is not the configured image"}}));
    // A third entry in the same file under another station, which must not be sent.
    ToolConfig other = config;
    other.stationId = "st02";
    ASSERT_TRUE(AppendAudit(other, db.dir.Path(), "j45xctl", kAuditReleaseInstalled));
    // A card waits in the run record, so that the zero count of cards below means something.
    Append(LineText(CardLine("st01", 1, random)));
    const std::string toolConfig = db.dir / "ZELJ45XMPTool.json";
    // Names only the audit record; the database comes from the command line.
    std::ofstream(toolConfig) << Json{{"audit_record", config.auditRecordPath}}.dump();
    // The second pass must succeed as well and add nothing.
    for (int pass = 0; pass < 2; ++pass) {
        const CtlResult r = RunLine("upload --audit --config " + toolConfig + " --db " + Quoted(station));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Of the three entries, the two of st01.
    EXPECT_EQ(db.Value<int>("SELECT count(*) FROM audit"), 2);
    // Joins the rows in time order, so that events, programs and stations are checked in one
    // comparison.
    EXPECT_EQ(db.Value<std::string>("SELECT string_agg(event || '/' || program || '/' || station_id, ',' ORDER BY time) "
                                    "FROM audit"),
              "unlock failed/ZELJ45xMPTool/st01,release refused/j45xctl/st01");
    EXPECT_EQ(db.Value<std::string>("SELECT details->>'action' FROM audit WHERE event = 'release refused'"), "update");
    EXPECT_EQ(db.Value<int>("SELECT count(*) FROM audit WHERE operator IS NULL OR host IS NULL"), 0);
    EXPECT_EQ(Cards(), 0) << "the run record waits for its own upload";
    // The cursor lies beside the record it belongs to, so the two uploads can't move each other's.
    EXPECT_TRUE(std::filesystem::exists(config.auditRecordPath + ".cursor"));
    EXPECT_FALSE(std::filesystem::exists(record + ".cursor"));
}

// The cursor is written by the write rule with every file the station knows
// (by the tool configuration the upload reads): a cursor that is a link to
// one of them is refused before anything is sent, and the file stays whole.
TEST_F(UploadFixture, ACursorThatIsAnotherFileOfTheStationIsRefused) {
    Append(LineText(CardLine("st01", 1, random)));
    const std::string audit = db.dir / "audit.jsonl", config = db.dir / "ZELJ45XMPTool.json";
    std::ofstream(audit) << R"({"kind":"audit","event":"unlock failed"})" << "\n";
    std::ofstream(config) << Json{{"run_record", record}, {"audit_record", audit}}.dump();
    const struct {
        const char* name;
        std::string target;
        const char* why;
    } cases[] = {
        {"the record read", record, "it is the run record"},
        {"the audit record", audit, "it is the audit record"},
        {"the tool configuration", config, "it is the tool configuration"},
    };
    for (const auto& c : cases) {
        const std::string cursor = db.dir / "link.cursor";
        std::filesystem::remove(cursor);
        std::filesystem::create_symlink(c.target, cursor);
        const std::string before = ReadFileBytes(c.target);
        const CtlResult r = Upload("--config " + config + " --cursor " + cursor);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.err.find("will not write the cursor " + cursor + ": " + c.why), std::string::npos)
            << c.name << ": " << r.err;
        EXPECT_EQ(ReadFileBytes(c.target), before) << c.name;
    }
    EXPECT_EQ(Cards(), 0) << "nothing is sent that the cursor could not acknowledge";
    EXPECT_EQ(Upload().status, 0);
    EXPECT_EQ(Cards(), 1);
}

// A cursor made a link to another station file while the upload follows is
// not written through: the upload says so, and the file is as it was.
TEST_F(UploadFixture, FollowNeverWritesItsCursorThroughALinkMadeMeanwhile) {
    const std::string config = db.dir / "ZELJ45XMPTool.json", cursor = db.dir / "follow.cursor";
    const std::string log = db.dir / "follow.log";
    std::ofstream(config) << Json{{"run_record", record}}.dump();
    const std::string before = ReadFileBytes(config);
    Append(LineText(CardLine("st01", 0, random)));
    LineProcess follow({"upload", "--follow", "--db", station, "--record", record, "--config", config, "--cursor",
                        cursor, "--time-scale", "20"},
                       log);
    ASSERT_TRUE(Eventually([&] { return Cards() == 1 && std::filesystem::exists(cursor); })) << ReadFileBytes(log);
    // The link goes in by one rename. A cursor write decided just before it
    // replaces the link itself (no station file): the link is then put back,
    // with a line to upload, until a write meets it.
    const std::string link = db.dir / "link.tmp";
    int next = 1;
    EXPECT_TRUE(Eventually([&] {
        if (ReadFileBytes(log).find("cannot write the cursor") != std::string::npos) return true;
        if (!std::filesystem::is_symlink(cursor)) {
            std::filesystem::create_symlink(config, link);
            std::filesystem::rename(link, cursor);
            Append(LineText(CardLine("st01", next++, random)));
        }
        return false;
    })) << ReadFileBytes(log);
    EXPECT_EQ(ReadFileBytes(config), before);
    follow.Signal(SIGTERM);
    follow.Wait();
    EXPECT_EQ(ReadFileBytes(config), before);
}

// Whatever the list, a cursor is never written over the record file it reads.
TEST(UploadCursor, IsNeverWrittenOverTheFileItReads) {
    TempDir dir;
    const std::string record = dir / "runs.jsonl", other = dir / "other.cursor";
    std::ofstream(record) << "{}\n";
    const platform::FileIdentity read = platform::IdentityOf(record);
    line::UploadCursor cursor;
    cursor.device = read.device;
    cursor.inode = read.inode;
    ASSERT_EQ(::link(record.c_str(), other.c_str()), 0);
    EXPECT_FALSE(line::SaveCursor(other, cursor));
    EXPECT_EQ(ReadFileBytes(record), "{}\n");
    std::filesystem::remove(other);
    EXPECT_TRUE(line::SaveCursor(other, cursor));
}

TEST_F(UploadFixture, StatusBeforeAnyUploadCountsTheWholeRecord) {
    for (int n = 0; n < 3; ++n) Append(LineText(CardLine("st01", n, random)));
    const Json status = LineStatus(record);
    EXPECT_EQ(status["backlog_lines"], 3);
    // With no upload yet, each byte of the file is waiting.
    EXPECT_EQ(status["backlog_bytes"], std::filesystem::file_size(record));
    EXPECT_EQ(status["last_success"], nullptr);
    const CtlResult text = RunLine("status --record " + record);
    EXPECT_NE(text.out.find("backlog: 3 lines"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("last success: none yet"), std::string::npos) << text.out;
}

TEST_F(UploadFixture, WithoutTheServerTheUploadFailsAndTheCursorStays) {
    Append(LineText(CardLine("st01", 1, random)));
    db.server.Stop();
    const CtlResult r = Upload();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("unreachable"), std::string::npos) << r.err;
    // Nothing was committed, so there must be no cursor that would skip the line later.
    EXPECT_FALSE(std::filesystem::exists(record + ".cursor"));
    // The same cluster comes back with its roles, so the second try needs no new set-up.
    db.server.Start();
    EXPECT_EQ(Upload().status, 0);
    EXPECT_EQ(Cards(), 1);
}

// A station's role allowed one session only: the upload's second session is
// refused, and its batches go one at a time on the first.
TEST_F(UploadFixture, ARoleOfOneSessionUploadsOneBatchAtATime) {
    db.Exec("ALTER ROLE st01 CONNECTION LIMIT 1");
    std::vector<Json> lines;
    for (int n = 0; n < 300; ++n) {
        lines.push_back(CardLine("st01", n, random));
        Append(LineText(lines.back()));
    }
    const CtlResult r = Upload("--batch-lines 20");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(DistinctCards(), 300);
    EXPECT_EQ(db.Value<int>("SELECT sum(lines_read) FROM upload_counts"), 300);
    ExpectRowsEqualLines(db, lines);
    EXPECT_EQ(LineStatus(record)["backlog_lines"], 0);
}

// The uploader killed between any two steps of a long upload: before a
// batch's commit, after it (before the cursor moved), and at random times.
TEST_F(UploadFixture, KilledAtManyPointsEveryRecordEndsUpOnce) {
    std::vector<Json> lines;
    std::string text;
    for (int n = 0; n < 5000; ++n) {
        lines.push_back(CardLine("st01", n, random));
        text += LineText(lines.back());
    }
    std::ofstream(record, std::ios::binary) << text;
    const std::vector<std::string> args = {"upload", "--db", station, "--record", record, "--batch-lines", "97"};
    const std::string log = db.dir / "upload.log";
    int killed = 0;
    for (const char* point : {"sent:1", "committed:1", "sent:3", "committed:2", "sent:2", "committed:4"}) {
        LineProcess p(args, log, {std::string("J45X_LINE_KILL_AT=") + point});
        killed += p.Wait() == 128 + SIGKILL;
    }
    EXPECT_EQ(killed, 6);
    for (int delayMs : {5, 20, 35, 50, 80, 120}) {
        LineProcess p(args, log);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        p.Signal(SIGKILL);
        p.Wait();
    }
    EXPECT_LT(Cards(), 5000);
    // Again with smaller batches than the killed ones: a batch committed
    // before its cursor moved is counted once all the same.
    const CtlResult r = Upload("--batch-lines 31");
    ASSERT_EQ(r.status, 0) << r.err << ReadFileBytes(log);
    EXPECT_EQ(Cards(), 5000);
    EXPECT_EQ(LineStatus(record)["lines_read"], 5000);
    EXPECT_EQ(LineStatus(record)["rows"], 5000);
    EXPECT_EQ(db.Value<int>("SELECT sum(lines_read) FROM upload_counts"), 5000);
    EXPECT_EQ(DistinctCards(), 5000);
    ExpectRowsEqualLines(db, lines);
    EXPECT_EQ(LineStatus(record)["backlog_lines"], 0);
}

// The station keeps appending while the server is stopped and started (a
// clean stop, and a crash) under a following uploader.
TEST_F(UploadFixture, FollowRidesOutServerRestartsWhileTheStationAppends) {
    const std::string log = db.dir / "follow.log";
    LineProcess follow({"upload", "--follow", "--db", station, "--record", record, "--time-scale", "20"}, log);
    // Serves both as the number of the next card and as the total expected at the end.
    int appended = 0;
    auto appendSome = [&](int count) {
        for (int i = 0; i < count; ++i) Append(LineText(CardLine("st01", appended++, random)));
    };
    appendSome(50);
    // Waits until the uploader is at work, so that the stops below hit a running session and not
    // its start.
    ASSERT_TRUE(Eventually([&] { return Cards() == 50; })) << ReadFileBytes(log);
    // Each round adds 100 lines: 30 before the stop, 40 while the server is down and 30 after.
    // With the first 50 that makes 350.
    for (auto mode : {PgServer::StopMode::Fast, PgServer::StopMode::Immediate, PgServer::StopMode::Fast}) {
        appendSome(30);
        db.server.Stop(mode);
        appendSome(40);
        // The server is down, so at least the 40 lines just added must be waiting.
        EXPECT_EQ(LineStatus(record)["backlog_lines"].get<int>() > 0, true);
        db.server.Start();
        appendSome(30);
    }
    // Both must hold: an empty backlog alone would not show that the rows arrived.
    ASSERT_TRUE(Eventually([&] { return LineStatus(record)["backlog_lines"] == 0 && Cards() == appended; }))
        << ReadFileBytes(log);
    EXPECT_EQ(DistinctCards(), appended);
    follow.Signal(SIGTERM);
    // SIGTERM is the normal way to end a following uploader, so it must exit with 0 and not die of
    // the signal.
    EXPECT_EQ(follow.Wait(), 0) << ReadFileBytes(log);
    const std::string said = ReadFileBytes(log);
    size_t outages = 0;
    for (size_t at = said.find("unreachable"); at != std::string::npos; at = said.find("unreachable", at + 1)) ++outages;
    // A short outage may pass unnoticed, so one message is enough. More than three would mean that
    // it is repeated within one of the three stops.
    EXPECT_GE(outages, 1u) << said;
    EXPECT_LE(outages, 3u) << said;
}

// A card lands in the partition of its UTC month whatever the zones of the
// server (New York, Berlin: daylight-saving edges) and of the station
// (Shanghai); the cursor's last success is UTC.
TEST(UploadZones, ACardLandsInItsUtcMonthWhateverTheZones) {
    for (const char* serverZone : {"America/New_York", "Europe/Berlin"}) {
        LineDatabase db{PgServer::Options{false, serverZone}};
        const std::string station = db.AddStation("st01");
        const std::string record = db.dir / "runs.jsonl";
        std::mt19937 random{36};
        const std::pair<const char*, const char*> cases[] = {
            {"2026-03-01T02:00:00Z", "cards_2026_03"},       // February in New York
            {"2026-02-28T23:30:00-05:00", "cards_2026_03"},  // its own zone says February
            {"2026-03-08T06:30:00Z", "cards_2026_03"},       // New York's clocks go forward
            {"2026-03-29T00:30:00Z", "cards_2026_03"},       // Berlin's clocks go forward
            {"2026-03-31T22:30:00Z", "cards_2026_03"},       // April in Berlin
            {"2026-10-31T23:59:59.999Z", "cards_2026_10"},   // November everywhere east of UTC
            {"2026-06-01T00:00:00+08:00", "cards_2026_05"},  // the station's own zone
        };
        std::map<std::string, std::string> monthOf;
        for (const auto& [ended, month] : cases) {
            Json card = CardLine("st01", int(monthOf.size()), random);
            card["ended"] = ended;
            monthOf[card["record_id"].get<std::string>()] = month;
            ASSERT_TRUE(AppendRecordLine(record, LineText(card)));
        }
        const auto before = std::chrono::system_clock::now();
        const CtlResult r = RunLine("upload --db " + Quoted(station) + " --record " + record);
        ASSERT_EQ(r.status, 0) << serverZone << r.err;
        pqxx::connection conn(db.admin);
        pqxx::work tx(conn);
        const auto rows = tx.exec("SELECT record_id::text, tableoid::regclass::text FROM cards");
        ASSERT_EQ(rows.size(), std::size(cases)) << serverZone;
        for (const auto& row : rows)
            EXPECT_EQ(row[1].as<std::string>(), monthOf.at(row[0].as<std::string>())) << serverZone << " " << row[0];

        std::tm tm {};
        const std::string last = LineStatus(record)["last_success"].get<std::string>();
        ASSERT_NE(strptime(last.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << last;
        ASSERT_EQ(last.back(), 'Z') << last;
        const auto said = std::chrono::system_clock::from_time_t(timegm(&tm));
        EXPECT_LT(std::chrono::abs(said - before), std::chrono::minutes(1)) << last;
    }
}

// A lock another session holds stalls no upload for ever: it waits for the
// lock time-out, says what it waited on, and tries again until it gets it.
TEST_F(UploadFixture, AHeldLockIsWaitedOutWithALogLineAndAGrowingPause) {
    struct Case {
        const char* holder;  // what the other session holds
        const char* ended;   // of the card (a month not made yet needs the partitions' lock)
        const char* step;    // what the log names
    };
    const Case cases[] = {
        {"LOCK TABLE cards", "now", "making the month partitions of cards"},
        {"SELECT pg_advisory_xact_lock(hashtext('j45x cards partitions'))", "2031-05-05T05:05:05Z",
         "making the month partitions of cards"},
    };
    int n = 0;
    for (const Case& c : cases) {
        Json card = CardLine("st01", n++, random);
        card["ended"] = std::string(c.ended) == "now" ? UtcNowText() : c.ended;
        Append(LineText(card));
        pqxx::connection owner(db.admin);
        pqxx::work held(owner);
        held.exec(c.holder);
        // Once: a few tries, then status 1 with the cursor where it was.
        const CtlResult once = Upload("--time-scale 20");
        EXPECT_EQ(once.status, 1) << c.holder;
        EXPECT_NE(once.err.find(std::string("outlasted its time-out while ") + c.step), std::string::npos) << once.err;
        EXPECT_EQ(LineStatus(record)["backlog_lines"], 1) << c.holder;
        // Following: it gets the lock once it is given up.
        const std::string log = db.dir / ("follow" + std::to_string(n) + ".log");
        LineProcess follow({"upload", "--follow", "--db", station, "--record", record, "--time-scale", "20"}, log);
        ASSERT_TRUE(Eventually([&] { return ReadFileBytes(log).find("outlasted") != std::string::npos; }))
            << ReadFileBytes(log);
        held.abort();
        ASSERT_TRUE(Eventually([&] { return Cards() == n; })) << ReadFileBytes(log);
        follow.Signal(SIGTERM);
        EXPECT_EQ(follow.Wait(), 0);
    }
}

// Two stations' uploaders filing records of the same new months at once.
TEST_F(UploadFixture, TwoUploadersMakingTheSameMonthsLoseNothing) {
    const std::string st02 = db.AddStation("st02");
    const std::string record2 = db.dir / "st02.jsonl";
    std::string text1, text2;
    for (int n = 0; n < 1200; ++n) {
        Json a = CardLine("st01", n, random), b = CardLine("st02", n, random);
        for (Json* j : {&a, &b}) {
            std::string ended = (*j)["ended"];
            (*j)["ended"] = std::to_string(2030 + (n / 12) % 2) + ended.substr(4);  // 24 months nobody made
        }
        text1 += LineText(a);
        text2 += LineText(b);
    }
    std::ofstream(record, std::ios::binary) << text1;
    std::ofstream(record2, std::ios::binary) << text2;
    const std::string log = db.dir / "two.log";
    LineProcess one({"upload", "--db", station, "--record", record, "--batch-lines", "40"}, log);
    LineProcess two({"upload", "--db", st02, "--record", record2, "--batch-lines", "40"}, log);
    EXPECT_EQ(one.Wait(), 0) << ReadFileBytes(log);
    EXPECT_EQ(two.Wait(), 0) << ReadFileBytes(log);
    EXPECT_EQ(Cards(), 2400);
    EXPECT_EQ(db.Value<int>("SELECT count(*) FROM pg_inherits WHERE inhparent = 'cards'::regclass"), 4 + 24);
    EXPECT_EQ(ReadFileBytes(log).find("kept as refused"), std::string::npos) << ReadFileBytes(log);
}

}  // namespace
}  // namespace j45x::test
