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

// The stations of the line's tests are in Asia/Shanghai, their servers in
// America/New_York or Europe/Berlin: a slip between local time and UTC shows.
inline constexpr char kStationZone[] = "TZ=Asia/Shanghai";

inline CtlResult RunLine(const std::string& args, const std::string& env = "") {
    return RunProgram(J45X_LINE_PATH, args, std::string(kStationZone) + (env.empty() ? "" : " " + env));
}

inline std::string Quoted(const std::string& text) { return "'" + text + "'"; }

struct LineDatabase {
    PgServer server;
    TempDir dir;
    std::string admin;  // the owner's connection string

    // migrations: another folder of migration files than the built program's.
    explicit LineDatabase(PgServer::Options options = {false, "Europe/Berlin"}, const std::string& migrations = "")
        : server(options) {
        admin = server.CreateDatabase("line");
        const CtlResult r =
            RunLine("init-db --db " + Quoted(admin) + (migrations.empty() ? "" : " --migrations " + Quoted(migrations)));
        if (r.status != 0) throw std::runtime_error("init-db failed: " + r.err + server.Log());
    }

    // A station's role by add-station; returns its connection string.
    std::string AddStation(const std::string& name) {
        const std::string passfile = dir / (name + ".pgpass");
        const CtlResult r = RunLine("add-station " + name + " --db " + Quoted(admin) + " --password-file " + passfile);
        if (r.status != 0) throw std::runtime_error("add-station failed: " + r.err);
        return server.Conninfo(name, "line", passfile);
    }

    // A statement run and committed as the owner.
    void Exec(const std::string& sql) {
        pqxx::connection conn(admin);
        pqxx::work tx(conn);
        tx.exec(sql);
        tx.commit();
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

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <thread>

#include "run/RunRecord.h"

extern char** environ;

namespace j45x::test {

// A station's record line of schema 2: every field a card line carries,
// varied by n (a seed), its times in 2026 months picked by n.
inline nlohmann::json CardLine(const std::string& station, int n, std::mt19937& random) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-%04x-4%03x-8%03x-%012llx", unsigned(random()), unsigned(random() & 0xFFFF),
                  unsigned(random() & 0xFFF), unsigned(random() & 0xFFF),
                  (unsigned long long)(random()) << 16 | (random() & 0xFFFF));
    char ended[40];
    std::snprintf(ended, sizeof ended, "2026-%02d-%02dT%02d:%02d:%02d.%03dZ", 1 + n % 12, 1 + n % 28, n % 24,
                  n % 60, (n / 7) % 60, n % 1000);
    const bool pass = n % 5 != 0;
    return {{"kind", "controller"}, {"schema", 2}, {"record_id", id},
            {"run_id", "0badc0de-0000-4000-8000-" + std::string(12 - std::to_string(n / 4).size(), '0') + std::to_string(n / 4)},
            {"station_id", station}, {"line", "L1"}, {"operator", "op" + std::to_string(n % 3)},
            {"slot", "S" + std::to_string(n % 4)}, {"serial", "J45X" + std::to_string(100000 + n)},
            {"started", "2026-01-01T00:00:00Z"}, {"ended", ended}, {"host", "host-" + station}, {"version", "0.1"},
            {"mode", "update+loopback"}, {"controller", n % 4}, {"bus", 1 + n % 4}, {"device", 0}, {"function", 0},
            {"vendor_id", 0x1B4B}, {"device_id", 0x9215}, {"link_gen", 2}, {"flash_part", "Winbond W25X10"},
            {"flash_id", "EF 30 11"}, {"image", "fw.rom"}, {"image_size", 65536 + n},
            {"image_sha256", std::string(64, "0123456789abcdef"[n % 16])}, {"image_approval", "approved"},
            {"release", n % 2 ? nlohmann::json("none") : nlohmann::json({{"name", "r"}, {"version", "1." + std::to_string(n % 9)}, {"manifest_sha256", std::string(64, 'a')}})},
            {"options", {{"ssc", n % 2 == 0}, {"speed", "gen2"}}},
            {"steps", {{{"step", "erase"}, {"duration_ms", n}, {"result", 0}}, {{"step", "verify"}, {"duration_ms", 7}, {"result", pass ? 0 : -3}}}},
            {"attempts", 1 + n % 3}, {"verdict", pass ? "PASS" : "FAIL"}, {"pass", pass}, {"code", pass ? 0 : -3},
            {"code_text", pass ? "" : "verify failed"}};
}

inline std::string LineText(const nlohmann::json& j) { return j.dump() + "\n"; }

// The built j45x-line as a process of its own, for tests that kill it.
struct LineProcess {
    pid_t pid = -1;

    LineProcess(const std::vector<std::string>& args, const std::string& logFile,
                const std::vector<std::string>& extraEnv = {}) {
        std::vector<std::string> argv = {J45X_LINE_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (std::string& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        env.emplace_back(kStationZone);
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> cenv;
        for (std::string& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
        posix_spawn_file_actions_destroy(&actions);
    }
    ~LineProcess() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            Wait();
        }
    }
    // The exit status, or 128 + the signal.
    int Wait() {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void Signal(int sig) { ::kill(pid, sig); }
};

// status --json of a record.
inline nlohmann::json LineStatus(const std::string& record) {
    const CtlResult r = RunLine("status --json --record " + record);
    return nlohmann::json::parse(r.out, nullptr, false);
}

// Polls a condition; true once it holds, false after the limit.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace j45x::test
