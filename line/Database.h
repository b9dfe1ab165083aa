// The connection to the line database. A connection string (libpq's
// key=value form or a postgresql:// URI) never carries a password: it comes
// from a password file (passfile=, or PGPASSFILE), a client certificate, or
// the peer's system user. Messages name the server, the database and the
// user, never more of the string.
#pragma once

#include <memory>
#include <string>

#include <pqxx/connection>

namespace j45x::line {

// Empty when the string is usable; else why not (it does not parse, or it
// holds a password).
std::string CheckConninfo(const std::string& conninfo);

// One setting of the string; empty when not set.
std::string ConninfoSetting(const std::string& conninfo, const std::string& key);

// "user@host/dbname" for messages.
std::string DescribeConninfo(const std::string& conninfo);

// Throws std::runtime_error (refused string) or pqxx::broken_connection.
std::unique_ptr<pqxx::connection> Connect(const std::string& conninfo);

}  // namespace j45x::line
