// A real PostgreSQL server of a test's own, on a Unix socket in a fresh
// temporary folder, removed with everything in it at the end.
//
// What a test may rely on (a stable interface: other test suites reuse it):
// - The constructor runs initdb (PostgreSQL 15 from /usr/lib/postgresql/15/bin)
//   and starts the server; it throws std::runtime_error, with the server's
//   log, when either fails. No TCP: the server listens on its socket only.
// - The server refuses to run as root, so under root it runs as the
//   unprivileged system user "j45xpg" (J45X_PG_USER names another), which
//   scripts/setup makes: when it is missing the constructor throws, saying
//   so in one line. Otherwise the server runs as the calling user.
// - Authentication: the superuser SuperUser() connects by peer
//   authentication (root and the server's user are mapped to it), so
//   AdminConninfo() needs no password. Every other role must give its
//   password (scram-sha-256); nothing is trusted.
// - The server is the test process's child. It is stopped (and killed when
//   it does not stop) by Stop() and by the destructor, also when a test
//   fails, and gets SIGQUIT from the kernel if the test process dies first:
//   build the fixture on the thread that outlives it (the test's own).
// - Stop() and Start() restart the same cluster: the data stays.
#pragma once

#include <sys/types.h>

#include <string>

namespace j45x::test {

class PgServer {
public:
    struct Options {
        // fsync as in production. Off (the default) makes tests fast: a
        // commit then survives a crash of the server (StopMode::Immediate)
        // but not one of the machine, which a test's data need not.
        bool durable = false;
        // The server's time zone (timezone, log_timezone); empty: UTC.
        std::string timezone;
    };

    PgServer();
    explicit PgServer(const Options& options);
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // The folder that holds the data, the socket and server.log.
    const std::string& Folder() const { return m_folder; }
    // libpq's host= for the socket folder, and the socket's port number.
    const std::string& SocketDir() const { return m_folder; }
    int Port() const { return m_port; }
    const std::string& SuperUser() const { return m_superUser; }

    // "host=FOLDER port=PORT dbname=DB user=SUPERUSER": no password needed.
    std::string AdminConninfo(const std::string& dbname = "postgres") const;
    // The same for another role; with a password file when given (libpq's
    // passfile=, a file of lines "*:*:*:ROLE:PASSWORD", mode 0600).
    std::string Conninfo(const std::string& user, const std::string& dbname,
                         const std::string& passfile = "") const;
    // Creates an empty database (name: lower-case letters, digits, "_") and
    // returns its AdminConninfo.
    std::string CreateDatabase(const std::string& name);

    enum class StopMode {
        Fast,       // sessions ended, a clean shutdown checkpoint
        Immediate,  // as a crash: the next start recovers from the WAL
    };
    // Returns once the server's process has ended.
    void Stop(StopMode mode = StopMode::Fast);
    // Starts the stopped server again and waits until it takes connections.
    void Start();
    bool Running() const { return m_pid > 0; }

    // The server's log so far (start-up failures, statements that failed).
    std::string Log() const;

private:
    void InitCluster(const Options& options);
    void WaitReady();
    void KillAndReap();

    std::string m_folder;
    std::string m_superUser;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    int m_port = 5432;
    pid_t m_pid = -1;
};

}  // namespace j45x::test
