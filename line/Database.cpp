/*
 * Reads connection strings with libpq's own parser and opens the database connection. The check,
 * the lookup and the description all walk the settings through one template, which passes over
 * unset and empty values. Connect runs the check first, so a string with a password in it fails
 * before a connection is tried.
 */
#include "Database.h"

#include <libpq-fe.h>

#include <stdexcept>

namespace j45x::line {

namespace {

// Every set value of a parsed connection string; empty on a parse error.
template <typename Each>
bool ForEachSetting(const std::string& conninfo, Each each) {
    char* error = nullptr;
    // Parsing makes no connection and fills in no defaults: the values seen are those the string
    // itself sets.
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (options == nullptr) {
        PQfreemem(error);
        return false;
    }
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o)
        if (o->val != nullptr && o->val[0] != '\0') each(std::string(o->keyword), std::string(o->val));
    PQconninfoFree(options);
    return true;
}

}  // namespace

std::string CheckConninfo(const std::string& conninfo) {
    bool password = false;
    if (!ForEachSetting(conninfo, [&](const std::string& key, const std::string&) { password |= key == "password"; }))
        return "the connection string does not parse";
    if (password)
        return "the connection string holds a password: keep it in a password file (passfile=FILE, mode 0600)";
    return "";
}

// A string that does not parse gives the same empty result as a setting that is not there.
std::string ConninfoSetting(const std::string& conninfo, const std::string& key) {
    std::string out;
    ForEachSetting(conninfo, [&](const std::string& k, const std::string& value) {
        if (k == key) out = value;
    });
    return out;
}

std::string DescribeConninfo(const std::string& conninfo) {
    // host=db user=op dbname=line gives op@db/line; dbname=line alone gives "local socket/line".
    std::string host = "local socket", dbname, user;
    ForEachSetting(conninfo, [&](const std::string& key, const std::string& value) {
        if (key == "host") host = value;
        else if (key == "dbname") dbname = value;
        else if (key == "user") user = value;
    });
    return (user.empty() ? "" : user + "@") + host + (dbname.empty() ? "" : "/" + dbname);
}

std::unique_ptr<pqxx::connection> Connect(const std::string& conninfo) {
    const std::string refused = CheckConninfo(conninfo);
    if (!refused.empty()) throw std::runtime_error(refused);
    return std::make_unique<pqxx::connection>(conninfo);
}

}  // namespace j45x::line
