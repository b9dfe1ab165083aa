/*
 * Gives a station its database role, or an existing one a new password, and leaves the password in
 * a file. AddStation checks the name and the connection string, makes a random password, has libpq
 * hash it, writes the file and only then calls j45x_add_station in a transaction. When the
 * database step throws, the file is removed again. StationConfigText turns the finished role into
 * configuration members that name the password file but do not hold the password.
 */
#include "StationRole.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "Database.h"
#include "base/StationName.h"

namespace j45x::line {

namespace {

// A PGconn has to be given to PQfinish even when connecting failed, so the throwing paths of
// ScramVerifier need it as well.
struct PgConnCloser {
    void operator()(PGconn* c) const { PQfinish(c); }
};

// 32 random bytes as hexadecimal: nothing a password file or libpq's
// connection string parser would need to escape.
std::string NewPassword() {
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    char hex[2 * sizeof bytes + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    sodium_memzero(bytes, sizeof bytes);
    return hex;
}

std::string ScramVerifier(const std::string& conninfo, const std::string& name, const std::string& password) {
    std::unique_ptr<PGconn, PgConnCloser> conn(PQconnectdb(conninfo.c_str()));
    if (PQstatus(conn.get()) != CONNECTION_OK)
        throw std::runtime_error(std::string("cannot connect: ") + PQerrorMessage(conn.get()));
    char* verifier = PQencryptPasswordConn(conn.get(), password.c_str(), name.c_str(), "scram-sha-256");
    if (verifier == nullptr) throw std::runtime_error("cannot hash the new password");
    std::string out = verifier;
    PQfreemem(verifier);
    return out;
}

void WritePasswordFile(const std::string& path, const std::string& name, const std::string& password) {
    // Not replaced: an existing file may be a running uploader's.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create the password file " + path + ": " + std::strerror(errno));
    const std::string line = "*:*:*:" + name + ":" + password + "\n";
    // A short write counts as a failure, and fsync puts the password on disk before the server is
    // told to expect it.
    const bool ok = ::write(fd, line.data(), line.size()) == ssize_t(line.size()) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !ok) {
        ::unlink(path.c_str());
        throw std::runtime_error("cannot write the password file " + path);
    }
}

}  // namespace

StationRole AddStation(const std::string& adminConninfo, const std::string& name, const std::string& passwordFile) {
    if (sodium_init() < 0) throw std::runtime_error("no random source");
    // The database checks the same rule; a station's tool configuration takes
    // no other name.
    if (std::string why = StationNameRefusal(name); !why.empty()) throw std::runtime_error("not a station name: " + why);
    const std::string refused = CheckConninfo(adminConninfo);
    if (!refused.empty()) throw std::runtime_error(refused);
    StationRole role{name, passwordFile, ""};
    std::string password = NewPassword();
    const std::string verifier = ScramVerifier(adminConninfo, name, password);
    // Before the database: if the file exists already, this throws while the role's old password
    // still holds.
    WritePasswordFile(passwordFile, name, password);
    sodium_memzero(password.data(), password.size());
    try {
        auto conn = Connect(adminConninfo);
        pqxx::work tx(*conn);
        role.outcome = tx.exec_params1("SELECT j45x_add_station($1, $2)", name, verifier)[0].as<std::string>();
        tx.commit();
    } catch (...) {
        ::unlink(passwordFile.c_str());
        throw;
    }
    return role;
}

std::string StationConfigText(const std::string& adminConninfo, const StationRole& role) {
    std::string conninfo;
    // Only the place of the database is taken over, not the administrator's user or other
    // settings. An empty setting is left out, so libpq's default applies.
    for (const char* key : {"host", "port", "dbname"}) {
        const std::string value = ConninfoSetting(adminConninfo, key);
        if (!value.empty()) conninfo += std::string(key) + "=" + value + " ";
    }
    conninfo += "user=" + role.name + " sslmode=verify-full";
    nlohmann::json j = {{"station_id", role.name},
                        {"line_database", conninfo},
                        {"line_database_password_file", role.passwordFile}};
    // Every member ends in a comma, the last one too: the text is meant to go in front of other
    // members of an object and is not a JSON document by itself.
    std::string out;
    for (auto it = j.begin(); it != j.end(); ++it) out += "  \"" + it.key() + "\": " + it.value().dump() + ",\n";
    return out;
}

}  // namespace j45x::line
