// The line database's schema: numbered migration files NNN_name.sql, each
// applied once, in its own transaction, and recorded in schema_migrations.
// Two init-db at once take turns (an advisory lock); a file applied before
// is never run again, so a changed file must become a new number.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <pqxx/connection>

namespace j45x::line {

struct Migration {
    int version = 0;
    std::string name;  // file name
    std::string path;
};

// The folder given, else the installed one ("migrations" beside the
// program), else the source tree's the program was built from.
std::string MigrationsFolder(const std::string& given);

// The folder's NNN_*.sql files in order. Throws on two files of one number.
std::vector<Migration> FindMigrations(const std::string& folder);

// Applies what is missing; returns how many. Throws on a failed file (its
// transaction rolled back, the ones before kept).
int ApplyMigrations(pqxx::connection& conn, const std::vector<Migration>& migrations, std::ostream& log);

// Creates the cards partitions of this month and the next months ahead.
void CreateMonthsAhead(pqxx::connection& conn, int months);

}  // namespace j45x::line
