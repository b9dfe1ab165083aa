// The line database's schema and its roles, on a real server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <pqxx/pqxx>

#include "LineFixture.h"

namespace j45x::test {
namespace {

// These tests run the line's command through RunLine and judge it twice: by its exit status and
// output, then by what SQL queries find on a real PostgreSQL server. The command under test is
// init-db or add-station, with one upload after an upgrade. Expected state is mostly read over the
// admin connection, while rights are tried over connections made as a station or as a reader.
// Tests that need a database make their own as a local object, so roles, rows and partitions of
// one test do not reach another.
TEST(LineSchema, InitDbAppliesEachMigrationOnceAndMakesMonthsAhead) {
    LineDatabase db;
    // The number is taken from the first run and compared after the second, so a new migration
    // file does not break the test.
    const int migrations = db.Value<int>("SELECT count(*) FROM schema_migrations");
    EXPECT_GE(migrations, 2);
    EXPECT_EQ(db.Value<std::string>("SELECT name FROM schema_migrations WHERE version = 1"), "001_records.sql");
    // This month and three ahead.
    EXPECT_EQ(db.Value<int>("SELECT count(*) FROM pg_inherits WHERE inhparent = 'cards'::regclass"), 4);

    // The second run meets a database that is already up to date: it has to succeed, report
    // nothing applied and leave the count as it was.
    const CtlResult again = RunLine("init-db --db " + Quoted(db.admin));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("0 applied now"), std::string::npos) << again.out;
    EXPECT_EQ(db.Value<int>("SELECT count(*) FROM schema_migrations"), migrations);
}

// Two migrations are offered, a good one and one that fails halfway. The first has to stay applied
// and recorded, while the second has to leave neither a record nor a table.
TEST(LineSchema, AFailingMigrationLeavesTheOnesBeforeAndIsNotRecorded) {
    PgServer server;
    const std::string admin = server.CreateDatabase("line");
    TempDir dir;
    std::filesystem::copy(J45X_SOURCE_DIR "/line/migrations/001_records.sql", dir / "001_records.sql");
    // The CREATE TABLE is valid and only the SELECT after it fails. If the statements were
    // committed one by one, the table half would survive, so its absence shows that a migration is
    // undone as a whole.
    std::ofstream(dir / "002_broken.sql") << "CREATE TABLE half (a int); SELECT no_such_function();";
    const CtlResult r = RunLine("init-db --db " + Quoted(admin) + " --migrations " + dir.Path());
    EXPECT_EQ(r.status, 1);
    // The error has to name the file, since a run can apply several.
    EXPECT_NE(r.err.find("002_broken.sql"), std::string::npos) << r.err;
    pqxx::connection conn(admin);
    pqxx::work tx(conn);
    EXPECT_EQ(tx.exec1("SELECT count(*) FROM schema_migrations")[0].as<int>(), 1);
    // to_regclass gives NULL for a relation that does not exist, where a cast to regclass would
    // raise an error and end the test.
    EXPECT_TRUE(tx.exec1("SELECT to_regclass('half') IS NULL")[0].as<bool>());
}

// A database of the line made before rows carried their line's SHA-256,
// holding two rows of one record_id (other ended times): after the upgrade
// every record_id is held once, the second row is a conflict, and the
// station's record read again finds its rows held, not in conflict.
TEST(LineSchema, AnUpgradeHoldsEveryRowsRecordIdAndTheRecordReadAgainIsHeld) {
    // The first option asks for a durable server, which is not needed here because nothing crashes
    // it; the second is the server's time zone.
    PgServer server(PgServer::Options{false, "America/New_York"});
    const std::string admin = server.CreateDatabase("line");
    TempDir dir;
    // Only these four migrations are copied, so the first init-db stops at the older schema. The
    // later init-db is given no --migrations directory and brings in the rest.
    for (const char* name : {"001_records.sql", "002_station_roles.sql", "020_dashboard.sql", "040_audit.sql"})
        std::filesystem::copy(std::string(J45X_SOURCE_DIR "/line/migrations/") + name, dir / name);
    CtlResult r = RunLine("init-db --db " + Quoted(admin) + " --migrations " + dir.Path());
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunLine("add-station st01 --db " + Quoted(admin) + " --password-file " + dir / "st01.pgpass");
    ASSERT_EQ(r.status, 0) << r.err;
    std::mt19937 random{50};
    const std::string record = dir / "runs.jsonl";
    std::vector<nlohmann::json> lines;
    for (int n = 0; n < 3; ++n) {
        // The cards are kept in memory as well as in the record file: the old rows are built from
        // them, and the upload later reads the same lines from the file.
        lines.push_back(CardLine("st01", n, random));
        ASSERT_TRUE(AppendRecordLine(record, LineText(lines.back())));
    }
    {
        pqxx::connection conn(admin);
        pqxx::work tx(conn);
        // The partitions come first, because PostgreSQL refuses a row of a partitioned table that
        // no partition covers.
        for (const auto& l : lines) tx.exec_params("SELECT j45x_cards_month($1)", l["ended"].get<std::string>());
        for (const auto& l : lines)
            tx.exec_params("INSERT INTO cards (record_id, schema_version, station_id, pass, code, ended) "
                           "VALUES ($1, 2, 'st01', $2, $3, $4)",
                           l["record_id"].get<std::string>(), l["pass"].get<bool>(), l["code"].get<int>(),
                           l["ended"].get<std::string>());
        // This is the duplicate: the record_id of the first line with the ended time of the
        // second. PostgreSQL wants the partition column in a unique key of a partitioned table, so
        // two ended times let one record_id stand twice. cards now has four rows with three
        // record_ids.
        tx.exec_params("INSERT INTO cards (record_id, schema_version, station_id, pass, code, ended) "
                       "VALUES ($1, 2, 'st01', true, 0, $2)", lines[0]["record_id"].get<std::string>(),
                       lines[1]["ended"].get<std::string>());
        tx.commit();
    }
    r = RunLine("init-db --db " + Quoted(admin));
    ASSERT_EQ(r.status, 0) << r.err;
    pqxx::connection conn(admin);
    // A connection can have only one open transaction at a time, so each query opens its own and
    // drops it on return. Nothing is committed, as the queries only read.
    auto value = [&](const std::string& sql) {
        pqxx::work tx(conn);
        return tx.exec1(sql)[0].as<int>();
    };
    // Four rows with three record_ids give three held ids and one row left over, which is the
    // conflict expected next.
    EXPECT_EQ(value("SELECT count(*) FROM record_ids"), 3);
    EXPECT_EQ(value("SELECT count(*) FROM conflicts"), 1);

    const std::string station = server.Conninfo("st01", "line", dir / "st01.pgpass");
    // This line keeps the record_id of the second card but has another serial. It stands after the
    // original in the file, so the original is matched first and the changed one becomes the
    // conflict.
    nlohmann::json changed = lines[1];
    changed["serial"] = "J45X-CHANGED";
    ASSERT_TRUE(AppendRecordLine(record, LineText(changed)));
    r = RunLine("upload --db " + Quoted(station) + " --record " + record);
    ASSERT_EQ(r.status, 0) << r.err;
    // The upload adds no row: the three original lines are found held, which status counts as
    // rows, and the fourth is counted as a conflict.
    EXPECT_EQ(value("SELECT count(*) FROM cards"), 4);
    const nlohmann::json status = LineStatus(record);
    EXPECT_EQ(status["rows"], 3) << status;
    EXPECT_EQ(status["conflicts"], 1) << status;
    // The old rows were inserted without a hash, so this shows that after the upload no held
    // record_id lacks the SHA-256 of its line.
    EXPECT_EQ(value("SELECT count(*) FROM record_ids WHERE line_sha256 IS NULL"), 0);
}

// No server is started. The message has to speak of the password file, which tells this refusal
// from a failed connection to a host that does not exist.
TEST(LineSchema, AConnectionStringWithAPasswordIsRefusedAndNeverEchoed) {
    const CtlResult r = RunLine("init-db --db 'host=/nowhere dbname=line user=x password=Sekrit99'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("password file"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Sekrit99"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Sekrit99"), std::string::npos);
}

TEST(LineSchema, AddStationWritesAPrivatePasswordFileAndPrintsTheConfiguration) {
    LineDatabase db;
    const std::string passfile = db.dir / "st01.pgpass";
    const CtlResult r = RunLine("add-station st01 --db " + Quoted(db.admin) + " --password-file " + passfile);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(passfile.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions: read
    // and write for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A password file line is host:port:database:user:password. The prefix here is 11 characters
    // long, so the password is the 64 characters from offset 11. A shorter one would come back
    // short and fail the size check below, which matters because an empty string would be found in
    // every text searched.
    const std::string password = ReadFileBytes(passfile).substr(std::string("*:*:*:st01:").size(), 64);
    EXPECT_EQ(password.size(), 64u);
    EXPECT_NE(r.out.find("\"line_database\": \"host="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("user=st01 sslmode=verify-full"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(password), std::string::npos);
    EXPECT_EQ(r.err.find(password), std::string::npos);
    // The server can log the statements it is sent, so its log is searched too, not just the
    // command's output.
    EXPECT_EQ(db.server.Log().find(password), std::string::npos);

    // The station connects with it; the file is never overwritten.
    pqxx::connection station(db.server.Conninfo("st01", "line", passfile));
    EXPECT_TRUE(station.is_open());
    const CtlResult again = RunLine("add-station st01 --db " + Quoted(db.admin) + " --password-file " + passfile);
    EXPECT_EQ(again.status, 1);
}

// Each name has to be turned down before a password file is left behind, whether it is an existing
// role or not a usable name at all.
TEST(LineSchema, AddStationRefusesNamesThatAreNotStations) {
    LineDatabase db;
    // A superuser without the other rights a station must not have either.
    db.Exec("CREATE ROLE boss SUPERUSER NOCREATEROLE NOCREATEDB NOBYPASSRLS LOGIN");
    // Among these are the readers' shared role, a role built into PostgreSQL, a name with a
    // semicolon and one that looks like an option.
    for (const char* name : {"j45x_reader", "pg_monitor", "'x;drop'", "-x", db.server.SuperUser().c_str(), "boss"}) {
        const CtlResult r = RunLine(std::string("add-station ") + name + " --db " + Quoted(db.admin) +
                                    " --password-file " + db.dir / "p.pgpass");
        // Any nonzero status will do, since a name may be turned down at different stages of the
        // command.
        EXPECT_NE(r.status, 0) << name;
        EXPECT_FALSE(std::filesystem::exists(db.dir / "p.pgpass")) << name;
    }
}

// A row of cards with the given station and record id, as a station sends it.
constexpr char kInsertCard[] =
    "INSERT INTO cards (record_id, schema_version, station_id, pass, code, ended) "
    "VALUES ($1, 2, $2, true, 0, now()) ON CONFLICT DO NOTHING";

TEST(LineSchema, AStationMayOnlyAddItsOwnRows) {
    LineDatabase db;
    const std::string st01 = db.AddStation("st01");
    // st02 is a registered station, so when its rows are refused below, the cause cannot be that
    // the station is unknown.
    db.AddStation("st02");
    pqxx::connection conn(st01);
    // The id is fixed because it is used again: for the run, which may share it with the card, and
    // for the refused second card in another month.
    const std::string id = "6f1c2a44-0d7e-4a59-9a55-3b8e2f4c1d01";
    {
        pqxx::work tx(conn);
        tx.exec_params(kInsertCard, id, "st01");
        // The same record again is no conflict error: it is left out.
        tx.exec_params(kInsertCard, id, "st01");
        tx.exec_params("INSERT INTO runs (record_id, schema_version, station_id, pass, ended) "
                       "VALUES ($1, 2, 'st01', true, now()) ON CONFLICT DO NOTHING", id);
        tx.commit();
    }
    struct Refused {
        const char* what;
        std::string sql;
    };
    const Refused refused[] = {
        {"another station's row", "INSERT INTO cards (record_id, schema_version, station_id, pass, code, ended) "
                                  "VALUES (gen_random_uuid(), 2, 'st02', true, 0, now())"},
        {"a run of another station", "INSERT INTO runs (record_id, schema_version, station_id, pass, ended) "
                                     "VALUES (gen_random_uuid(), 2, 'st02', true, now())"},
        {"select", "SELECT count(*) FROM cards"},
        {"select runs", "SELECT count(*) FROM runs"},
        {"select a partition", "SELECT count(*) FROM " +
                                   db.Value<std::string>("SELECT inhrelid::regclass::text FROM pg_inherits LIMIT 1")},
        {"update", "UPDATE cards SET pass = false"},
        {"delete", "DELETE FROM cards"},
        {"delete runs", "DELETE FROM runs"},
        {"insert into a partition directly",
         "INSERT INTO " + db.Value<std::string>("SELECT j45x_cards_month(now())") +
             " (record_id, schema_version, station_id, pass, code, ended) VALUES (gen_random_uuid(), 2, 'st01', true, 0, now())"},
        {"truncate", "TRUNCATE cards"},
        {"schema change", "ALTER TABLE cards ADD COLUMN x int"},
        {"a new station", "SELECT j45x_add_station('st03', 'SCRAM-SHA-256$x')"},
        {"an audit row of another station",
         "INSERT INTO audit (record_id, station_id, time, event) VALUES (gen_random_uuid(), 'st02', now(), 'unlocked')"},
        {"its own upload time", "INSERT INTO cards (record_id, schema_version, station_id, pass, code, ended, uploaded) "
                                "VALUES (gen_random_uuid(), 2, 'st01', true, 0, now(), now() - interval '1 year')"},
        {"a second row of a record_id, in another month",
         "INSERT INTO cards (record_id, schema_version, station_id, pass, code, ended) "
         "VALUES ('" + id + "', 2, 'st01', true, 0, now() + interval '40 days')"},
        {"a refused line of another station",
         "INSERT INTO refused_lines (station_id, record_file, byte_offset, line_sha256, line_bytes, reason, head) "
         "VALUES ('st02', 'r', 0, '\\x00', 1, 'x', '\\x00')"},
        {"counts of its own", "INSERT INTO upload_counts VALUES ('st01', 'r', gen_random_uuid(), 0, 0, 0, 0, 0, 0, 0)"},
        {"the held record_ids", "SELECT count(*) FROM record_ids"},
        {"the conflicts", "SELECT count(*) FROM conflicts"},
        {"a partition of 2027 BC", "SELECT j45x_cards_month('2027-06-15 BC')"},
        {"a partition of 2200", "SELECT j45x_cards_month('2200-01-01T00:00:00Z')"},
        {"a partition of 1999", "SELECT j45x_cards_month('1999-12-31T23:59:59Z')"},
    };
    for (const Refused& r : refused) {
        // Each statement needs a transaction of its own. After an error PostgreSQL rejects
        // whatever follows in the same transaction, so with a shared one every later case would
        // throw and seem refused without being tried.
        pqxx::work tx(conn);
        EXPECT_THROW(tx.exec(r.sql), pqxx::sql_error) << r.what;
    }
    // The card sent twice is there once, and the refused statements left no row and no partition
    // behind: still the four that init-db made.
    EXPECT_EQ(db.Value<int>("SELECT count(*) FROM cards"), 1);
    EXPECT_EQ(db.Value<int>("SELECT count(*) FROM runs"), 1);
    EXPECT_EQ(db.Value<int>("SELECT count(*) FROM audit"), 0);
    EXPECT_EQ(db.Value<int>("SELECT count(*) FROM pg_inherits WHERE inhparent = 'cards'::regclass"), 4);
}

// A month partition is the UTC month its name says, whatever the zone of
// the server or of the session that asks for it; its bounds are UTC
// midnights at a month's start.
TEST(LineSchema, MonthPartitionsAreUtcMonthsWhateverTheZones) {
    for (const char* serverZone : {"America/New_York", "Europe/Berlin"}) {
        LineDatabase db{PgServer::Options{false, serverZone}};
        const std::string station = db.AddStation("st01");
        struct Case {
            const char* sessionZone;
            const char* at;
            const char* name;
        };
        // In the second case 23:30 at -05:00 is 04:30 UTC on March 1, so it belongs to March. In
        // the fifth, 20:00 UTC on November 30 is already December 1 in Shanghai, yet the month
        // stays November. The years 2000 and 2199 are the outer ends of the accepted range; the
        // test above has 1999 and 2200 refused.
        const Case cases[] = {
            {"America/New_York", "2026-03-01T02:00:00Z", "cards_2026_03"},
            {"America/New_York", "2026-02-28T23:30:00-05:00", "cards_2026_03"},
            {"Europe/Berlin", "2026-03-31T22:30:00Z", "cards_2026_03"},  // April 1 in Berlin, in summer time
            {"Europe/Berlin", "2026-10-31T23:30:00Z", "cards_2026_10"},
            {"Asia/Shanghai", "2026-11-30T20:00:00Z", "cards_2026_11"},
            {"Asia/Shanghai", "2000-01-01T00:00:00Z", "cards_2000_01"},
            {"UTC", "2199-12-31T23:59:59.999Z", "cards_2199_12"},
        };
        pqxx::connection conn(station);
        for (const Case& c : cases) {
            pqxx::work tx(conn);
            tx.exec(std::string("SET TimeZone = '") + c.sessionZone + "'");
            EXPECT_EQ(tx.exec_params1("SELECT j45x_cards_month($1)", c.at)[0].as<std::string>(), c.name)
                << serverZone << " " << c.sessionZone << " " << c.at;
            // The commit keeps the partition just made, which the owner's connection looks for
            // below. It also keeps the session's time zone, which the next case replaces.
            tx.commit();
        }
        // Name and bounds agree in every partition, those init-db made ahead too.
        pqxx::connection owner(db.admin);
        pqxx::work tx(owner);
        // PostgreSQL prints the bounds in the zone of the session that asks, so without this they
        // would not end in +00 and the comparison below would fail.
        tx.exec("SET TimeZone = 'UTC'");
        const auto parts = tx.exec(
            "SELECT c.relname, pg_get_expr(c.relpartbound, c.oid) FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid"
            " WHERE i.inhparent = 'cards'::regclass");
        // The seven cases name five months, because the first three all fall in cards_2026_03.
        EXPECT_EQ(parts.size(), 4u + 5u);  // four made ahead, five months above
        for (const auto& p : parts) {
            const std::string name = p[0].as<std::string>();
            // The year starts at offset 6, after "cards_", and the month at offset 11:
            // cards_2026_03 gives 2026-03-01 00:00:00+00.
            const std::string month = name.substr(6, 4) + "-" + name.substr(11, 2) + "-01 00:00:00+00";
            // Position 0 means that the bound's text begins with this lower bound; the upper bound
            // is not compared.
            EXPECT_EQ(p[1].as<std::string>().find("FOR VALUES FROM ('" + month + "')"), 0u)
                << serverZone << " " << name << " " << p[1].as<std::string>();
        }
    }
}

TEST(LineSchema, ConnectionsWithoutTheRightPasswordAreRefused) {
    LineDatabase db;
    db.AddStation("st01");
    const std::string wrong = db.dir / "wrong.pgpass";
    std::ofstream(wrong) << "*:*:*:st01:0000\n";
    // libpq ignores a password file that group or others can access. Without these permissions the
    // wrong password would never be sent, and the case would only repeat the one with no password
    // file.
    std::filesystem::permissions(wrong, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_THROW(pqxx::connection(db.server.Conninfo("st01", "line")), pqxx::broken_connection);
    EXPECT_THROW(pqxx::connection(db.server.Conninfo("st01", "line", wrong)), pqxx::broken_connection);
    EXPECT_THROW(pqxx::connection(db.server.Conninfo("j45x_reader", "line")), pqxx::broken_connection);
}

TEST(LineSchema, AReaderSeesEveryStationsRowsAndChangesNothing) {
    LineDatabase db;
    {
        pqxx::connection conn(db.admin);
        pqxx::work tx(conn);
        // dash gets its rights only through membership in j45x_reader, so what it can and cannot
        // do below is what that role grants.
        tx.exec("CREATE ROLE dash LOGIN PASSWORD 'dash-test' IN ROLE j45x_reader");
        tx.exec("INSERT INTO cards (record_id, schema_version, station_id, pass, code, ended) "
                "VALUES (gen_random_uuid(), 2, 'st01', true, 0, now()), (gen_random_uuid(), 2, 'st02', false, -3, now())");
        tx.commit();
    }
    const std::string passfile = db.dir / "dash.pgpass";
    std::ofstream(passfile) << "*:*:*:dash:dash-test\n";
    std::filesystem::permissions(passfile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    pqxx::connection conn(db.server.Conninfo("dash", "line", passfile));
    {
        pqxx::work tx(conn);
        // Both rows count, though they belong to two stations and neither is named after the
        // reader.
        EXPECT_EQ(tx.exec1("SELECT count(*) FROM cards")[0].as<int>(), 2);
    }
    for (const char* sql : {"DELETE FROM cards", "UPDATE runs SET pass = true",
                            "INSERT INTO runs (record_id, schema_version, station_id, pass, ended) "
                            "VALUES (gen_random_uuid(), 2, 'dash', true, now())"}) {
        // As with the station's refused statements, a new transaction each time keeps one error
        // from causing the next.
        pqxx::work tx(conn);
        EXPECT_THROW(tx.exec(sql), pqxx::sql_error) << sql;
    }
}

}  // namespace
}  // namespace j45x::test
