/*
 * Brings a database up to the schema its SQL files describe. The files are sorted by number and
 * run one by one: under a lock, each transaction looks in the table of applied versions, runs the
 * file if its number is missing and adds the number before it commits. The number alone decides,
 * not the file's name or content. Partitions for coming months are made separately, through a
 * function in the database.
 */
#include "Migrations.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>

#include <pqxx/pqxx>

#include "platform/Files.h"

namespace j45x::line {

namespace {

namespace fs = std::filesystem;

constexpr size_t kMigrationLimit = 1 << 20;

// The runner's own record: it must exist before any file can be recorded.
constexpr char kCreateRecordTable[] =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    " version integer PRIMARY KEY,"
    " name text NOT NULL,"
    " applied timestamptz NOT NULL DEFAULT now())";
// Any number, the same in every init-db.
constexpr int64_t kMigrationLock = 4537001;

fs::path ProgramDir() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

std::set<int> AppliedVersions(pqxx::work& tx) {
    std::set<int> out;
    for (const auto& row : tx.exec("SELECT version FROM schema_migrations")) out.insert(row[0].as<int>());
    return out;
}

}  // namespace

std::string MigrationsFolder(const std::string& given) {
    if (!given.empty()) return given;
    std::error_code ec;
    const fs::path installed = ProgramDir() / "migrations";
    if (fs::is_directory(installed, ec)) return installed.string();
    return J45X_LINE_MIGRATIONS;
}

std::vector<Migration> FindMigrations(const std::string& folder) {
    static const std::regex kName("([0-9]{3})_[A-Za-z0-9_]+\\.sql");
    // The map sorts by number whatever order the directory is read in, and emplace refuses a
    // number already there: 002_a.sql beside 002_b.sql throws.
    std::map<int, Migration> byVersion;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        std::smatch m;
        if (!entry.is_regular_file() || !std::regex_match(name, m, kName)) continue;
        Migration mig{std::stoi(m[1].str()), name, entry.path().string()};
        if (!byVersion.emplace(mig.version, mig).second)
            throw std::runtime_error("two migrations numbered " + m[1].str() + " in " + folder);
    }
    std::vector<Migration> out;
    for (auto& [version, mig] : byVersion) out.push_back(mig);
    if (out.empty()) throw std::runtime_error("no migrations in " + folder);
    return out;
}

int ApplyMigrations(pqxx::connection& conn, const std::vector<Migration>& migrations, std::ostream& log) {
    {
        pqxx::work tx(conn);
        // Two sessions can collide even in CREATE TABLE IF NOT EXISTS, so this step takes the lock
        // too. It is released when the transaction ends.
        tx.exec_params("SELECT pg_advisory_xact_lock($1)", kMigrationLock);
        tx.exec(kCreateRecordTable);
        tx.commit();
    }
    int applied = 0;
    for (const Migration& mig : migrations) {
        std::string text;
        if (!platform::ReadWholeFile(mig.path, kMigrationLimit, text).Ok())
            throw std::runtime_error("cannot read " + mig.path);
        pqxx::work tx(conn);
        tx.exec_params("SELECT pg_advisory_xact_lock($1)", kMigrationLock);
        // Asked under the lock for each file, since another init-db may have applied it in the
        // meantime. continue drops tx without a commit, which also releases the lock.
        if (AppliedVersions(tx).count(mig.version) != 0) continue;
        try {
            tx.exec(text);
        } catch (const std::exception& e) {
            throw std::runtime_error("migration " + mig.name + " failed: " + e.what());
        }
        // Same transaction as the file, so the change and its record are committed together or not
        // at all.
        tx.exec_params("INSERT INTO schema_migrations (version, name) VALUES ($1, $2)", mig.version, mig.name);
        tx.commit();
        log << "applied " << mig.name << "\n";
        ++applied;
    }
    return applied;
}

void CreateMonthsAhead(pqxx::connection& conn, int months) {
    pqxx::work tx(conn);
    // The end is included: months = 3 makes four calls. now() stands still within a transaction,
    // and PostgreSQL shortens the day to fit (31 January plus one month is the end of February),
    // so no month is passed over.
    for (int i = 0; i <= months; ++i)
        tx.exec_params("SELECT j45x_cards_month(now() + make_interval(months => $1))", i);
    tx.commit();
}

}  // namespace j45x::line
