/*
 * Runs a private PostgreSQL cluster as a child process: the constructor settles the system user,
 * makes a folder, has initdb fill it, writes the configuration and starts the server. Both
 * programs go through Spawn and ExecAs, which fork, give up root and send the output to a log in
 * that folder. The methods share m_pid, which is positive while a server child is not yet reaped
 * and -1 otherwise; Start, Stop and KillAndReap return early on it. The account and folder must be
 * set before InitCluster, which must finish before Start.
 */
#include "PgServer.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

namespace j45x::test {

namespace {

namespace fs = std::filesystem;

constexpr char kBinDir[] = "/usr/lib/postgresql/15/bin";
constexpr char kDefaultServerUser[] = "j45xpg";

struct Account {
    std::string name;
    uid_t uid;
    gid_t gid;
};

// The server's system user under root: J45X_PG_USER, else j45xpg. scripts/setup
// makes it before any test starts; a test never does.
std::string ServerUserName() {
    const char* name = std::getenv("J45X_PG_USER");
    return name != nullptr && *name != '\0' ? name : kDefaultServerUser;
}

// Copies the name out of the passwd entry, which lives in static storage that a later lookup may
// overwrite.
Account ServerAccount() {
    if (::geteuid() != 0) {
        const passwd* pw = ::getpwuid(::geteuid());
        if (pw == nullptr) throw std::runtime_error("PgServer: the calling user has no name");
        return {pw->pw_name, pw->pw_uid, pw->pw_gid};
    }
    const std::string name = ServerUserName();
    const passwd* pw = ::getpwnam(name.c_str());
    if (pw == nullptr)
        throw std::runtime_error("PgServer: the database server's system user " + name +
                                 " does not exist: scripts/setup makes it");
    return {pw->pw_name, pw->pw_uid, pw->pw_gid};
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecAs(uid_t uid, gid_t gid, const char* logPath, bool dieWithParent, pid_t parent,
                         std::vector<char*>& argv) {
    if (::geteuid() == 0) {
        // Groups and gid change while the process is still root; after setuid it would no longer
        // have the right to change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    }
    // After the change of user, which clears it.
    if (dieWithParent) {
        ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
        // If the parent died before prctl took effect, no signal would ever come; a changed parent
        // pid shows that case.
        if (::getppid() != parent) ::_exit(125);
    }
    // Opened after the change of user, so a new log belongs to the server's user. O_APPEND keeps
    // the earlier text over a restart, and O_CLOEXEC closes only this descriptor at exec: the
    // copies at 1 and 2 stay open.
    const int log = ::open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
    }
    const int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (none >= 0) ::dup2(none, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

pid_t Spawn(const Account& who, const std::string& logPath, bool dieWithParent, std::vector<std::string> args) {
    // Built before the fork, since allocating in the child is not async-signal-safe. The pointers
    // lead into args, which is held by value until the call ends.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Taken before the fork: the child could not tell later whether getppid() already names a new
    // parent.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("PgServer: fork failed");
    if (pid == 0) ExecAs(who.uid, who.gid, logPath.c_str(), dieWithParent, parent, argv);
    return pid;
}

// Blocks until the child ends and reaps it. A child killed by SIGKILL (9) gives 137.
int WaitExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// True when the child has ended within the time (and is reaped).
bool WaitExitFor(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for, which counts as ended.
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void AppendText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::app);
    out << text;
    if (!out) throw std::runtime_error("PgServer: cannot write " + path);
}

}  // namespace

PgServer::PgServer() : PgServer(Options{}) {}

PgServer::PgServer(const Options& options) {
    const Account who = ServerAccount();
    m_superUser = who.name;
    m_uid = who.uid;
    m_gid = who.gid;
    // A writable array, because mkdtemp replaces the X's in place.
    char name[] = "/tmp/j45x-pg-XXXXXX";
    if (::mkdtemp(name) == nullptr) throw std::runtime_error("PgServer: no temporary folder");
    m_folder = name;
    try {
        // mkdtemp gives the folder mode 0700, so under root initdb could not write there as the
        // server's user without this.
        if (::geteuid() == 0 && ::chown(m_folder.c_str(), m_uid, m_gid) != 0)
            throw std::runtime_error("PgServer: cannot hand " + m_folder + " to " + m_superUser);
        InitCluster(options);
        Start();
    } catch (...) {
        // The destructor does not run when the constructor throws, so the cleanup is repeated
        // here. The exception already carries the log's text, so the folder can go.
        KillAndReap();
        std::error_code ec;
        fs::remove_all(m_folder, ec);
        throw;
    }
}

PgServer::~PgServer() {
    KillAndReap();
    std::error_code ec;
    fs::remove_all(m_folder, ec);
}

void PgServer::InitCluster(const Options& options) {
    const std::string data = m_folder + "/data";
    const pid_t pid = Spawn({m_superUser, m_uid, m_gid}, m_folder + "/initdb.log", false,
                            {std::string(kBinDir) + "/initdb", "-D", data, "-U", m_superUser, "-E", "UTF8",
                             "--locale=C", "--no-sync", "--auth=reject"});
    // Also nonzero when ExecAs gave up before initdb ran (126 or 127).
    if (WaitExit(pid) != 0) {
        std::ifstream in(m_folder + "/initdb.log");
        throw std::runtime_error("PgServer: initdb failed: " +
                                 std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    // The superuser by the peer's system user; everyone else by password.
    std::ofstream(data + "/pg_hba.conf", std::ios::trunc)
        << "local all " << m_superUser << " peer map=fixture\n"
        << "local all all scram-sha-256\n";
    // Root and the server's user may both log in as the superuser through this map. Truncating
    // keeps the files initdb made, and so their owner: the server can read them even when root
    // writes them.
    std::ofstream(data + "/pg_ident.conf", std::ios::trunc)
        << "fixture root " << m_superUser << "\n"
        << "fixture " << m_superUser << " " << m_superUser << "\n";
    // The port only names the socket file within the folder, so servers in different folders can
    // share the number.
    std::string conf = "listen_addresses = ''\n"
                       "unix_socket_directories = '" + m_folder + "'\n"
                       "port = " + std::to_string(m_port) + "\n"
                       "max_connections = 40\n"
                       "shared_buffers = 16MB\n"
                       "password_encryption = 'scram-sha-256'\n"
                       "log_min_messages = warning\n";
    // Without fsync a commit still survives the server's crash (an
    // Immediate stop): its WAL is in the kernel's cache. Synchronous commit
    // stays on, or a crash would lose commits a client was told of.
    if (!options.durable) conf += "fsync = off\nfull_page_writes = off\n";
    const std::string zone = options.timezone.empty() ? "UTC" : options.timezone;
    conf += "timezone = '" + zone + "'\nlog_timezone = '" + zone + "'\n";
    // The last setting of a name wins in postgresql.conf, so appended lines override those initdb
    // wrote.
    AppendText(data + "/postgresql.conf", conf);
}

void PgServer::Start() {
    if (m_pid > 0) return;
    // postgres stays in the foreground, so m_pid is the server itself and signals and waitpid
    // reach it.
    m_pid = Spawn({m_superUser, m_uid, m_gid}, m_folder + "/server.log", true,
                  {std::string(kBinDir) + "/postgres", "-D", m_folder + "/data"});
    WaitReady();
}

void PgServer::WaitReady() {
    const std::string conninfo = AdminConninfo() + " connect_timeout=2";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        if (PQping(conninfo.c_str()) == PQPING_OK) return;
        int status = 0;
        // This waitpid reaps the server, so m_pid is cleared before the throw; otherwise the
        // constructor's cleanup would signal a pid the system may have given to another process.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            throw std::runtime_error("PgServer: the server ended at start: " + Log());
        }
        if (std::chrono::steady_clock::now() >= end) {
            // Ended before Log() is read, so the message also holds what the server wrote while
            // stopping.
            KillAndReap();
            throw std::runtime_error("PgServer: the server did not start: " + Log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void PgServer::Stop(StopMode mode) {
    if (m_pid <= 0) return;
    ::kill(m_pid, mode == StopMode::Fast ? SIGINT : SIGQUIT);
    if (!WaitExitFor(m_pid, std::chrono::seconds(60))) KillAndReap();
    m_pid = -1;
}

// SIGQUIT comes first so that the server can end its own child processes, which SIGKILL gives it
// no chance to do. Calling it again is harmless, as m_pid is then -1.
void PgServer::KillAndReap() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGQUIT);
    if (!WaitExitFor(m_pid, std::chrono::seconds(10))) {
        ::kill(m_pid, SIGKILL);
        WaitExit(m_pid);
    }
    m_pid = -1;
}

std::string PgServer::AdminConninfo(const std::string& dbname) const {
    return Conninfo(m_superUser, dbname);
}

std::string PgServer::Conninfo(const std::string& user, const std::string& dbname,
                               const std::string& passfile) const {
    // Values go in unquoted, so they must hold no spaces or quotes.
    std::string out = "host=" + m_folder + " port=" + std::to_string(m_port) + " dbname=" + dbname + " user=" + user;
    if (!passfile.empty()) out += " passfile=" + passfile;
    return out;
}

std::string PgServer::CreateDatabase(const std::string& name) {
    // The name goes unquoted into the SQL and the connection string. Capitals are refused because
    // the server would fold Line to line, and dbname=Line would then not find it.
    if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
        throw std::runtime_error("PgServer: a database name of lower-case letters, digits and _ only");
    PGconn* conn = PQconnectdb(AdminConninfo().c_str());
    // Collected rather than thrown at once, so that the result and connection are freed first; the
    // message is copied because libpq owns the original.
    std::string error;
    if (PQstatus(conn) != CONNECTION_OK) {
        error = PQerrorMessage(conn);
    } else {
        PGresult* r = PQexec(conn, ("CREATE DATABASE " + name).c_str());
        if (PQresultStatus(r) != PGRES_COMMAND_OK) error = PQresultErrorMessage(r);
        PQclear(r);
    }
    PQfinish(conn);
    if (!error.empty()) throw std::runtime_error("PgServer: CREATE DATABASE " + name + ": " + error);
    return AdminConninfo(name);
}

// Covers all starts of this cluster, and is empty while there is no log file.
std::string PgServer::Log() const {
    std::ifstream in(m_folder + "/server.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace j45x::test
