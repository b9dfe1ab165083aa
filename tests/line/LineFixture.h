// A line database of a test's own: a fresh PostgreSQL server (PgServer.h)
// with the schema made by the built j45x-line init-db, and helpers to run
// the program and to read rows back as the owner.
#pragma once

#include <string>

#include <pqxx/pqxx>

#include "CtlRunner.h"
#include "PgServer.h"
#include "TempDir.h"

namespace j45x::test {

inline CtlResult RunLine(const std::string& args, const std::string& env = "") {
    return RunProgram(J45X_LINE_PATH, args, env);
}

inline std::string Quoted(const std::string& text) { return "'" + text + "'"; }

struct LineDatabase {
    PgServer server;
    TempDir dir;
    std::string admin;  // the owner's connection string

    explicit LineDatabase(PgServer::Options options = {}) : server(options) {
        admin = server.CreateDatabase("line");
        const CtlResult r = RunLine("init-db --db " + Quoted(admin));
        if (r.status != 0) throw std::runtime_error("init-db failed: " + r.err + server.Log());
    }

    // A station's role by add-station; returns its connection string.
    std::string AddStation(const std::string& name) {
        const std::string passfile = dir / (name + ".pgpass");
        const CtlResult r = RunLine("add-station " + name + " --db " + Quoted(admin) + " --password-file " + passfile);
        if (r.status != 0) throw std::runtime_error("add-station failed: " + r.err);
        return server.Conninfo(name, "line", passfile);
    }

    // One value of a query run as the owner.
    template <typename T>
    T Value(const std::string& sql) {
        pqxx::connection conn(admin);
        pqxx::work tx(conn);
        return tx.exec1(sql)[0].as<T>();
    }
};

}  // namespace j45x::test
