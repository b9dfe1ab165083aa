// serve: the line dashboard over the line database, read only.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <iostream>
#include <pqxx/pqxx>
#include <thread>

#include "LineCommands.h"
#include "line/dashboard/Dashboard.h"
#include "line/dashboard/Queries.h"
#include "line/dashboard/QueryWorkers.h"

namespace j45x::line {

namespace {

// What the command line may set, each field holding the value used when its option is left out.
// The initialisers are also what capture_default_str prints in the help, so a default is changed
// here and nowhere else.
struct ServeArgs {
    std::string db;
    std::string listen = "127.0.0.1:8080";
    int64_t silentAfter = 600;
    int queryTimeoutMs = 5000;
    int refreshSeconds = 10;
    std::vector<std::string> publicNames;
    // Taken from a default HttpLimits, so that the help text and the server's own limits cannot
    // drift apart.
    unsigned headerSeconds = HttpLimits{}.headerSeconds;
    unsigned idleSeconds = HttpLimits{}.idleSeconds;
    unsigned perAddress = HttpLimits{}.perAddress;
    unsigned connections = HttpLimits{}.connections;
    int checkRetrySeconds = 2;
    YieldThresholds thresholds;
};

// "ADDR:PORT" or "[IPv6]:PORT"; false when it is neither.
bool SplitListen(const std::string& text, std::string& host, int& port) {
    // The last colon parts host from port, since an IPv6 address has colons of its own:
    // "[::1]:8080" splits into "[::1]" and "8080". Nothing after the colon is refused.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size()) return false;
    host = text.substr(0, colon);
    // The brackets belong to the notation, not to the address; Serve puts them back when it prints
    // the URL.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string digits = text.substr(colon + 1);
    // Five digits at most keep std::stoi within int, so it cannot throw: "70000" gets through here
    // and is refused by the range test below, while "123456" ends here. Port 0 passes and asks for
    // a free port.
    if (host.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    port = std::stoi(digits);
    return port <= 65535;
}

// Serve treats the three differently: Reader goes on, Writer ends the command at once, Unreachable
// is tried again.
enum class RoleCheck { Reader, Writer, Unreachable };

// The dashboard serves only with a role that cannot change what its pages
// show. The check's session is the query workers' (read only, under the
// statement time-out), and its connection gives up after a while, so that a
// frozen database is tried again too. A reason said once is not repeated.
RoleCheck CheckRole(const std::string& conninfo, int timeoutMs, std::string& lastReason) {
    // Whatever throws in here, the connection or the queries of the check, counts as Unreachable;
    // only a check that ran to its end can say Reader or Writer.
    try {
        pqxx::connection c(SessionConninfo(conninfo, timeoutMs));
        pqxx::read_transaction tx(c);
        const std::string why = RoleMayChange(tx);
        if (why.empty()) return RoleCheck::Reader;
        std::cerr << "j45x-line serve: the database role may change the records (" << why
                  << "); the dashboard needs a role that may only read them (a member of j45x_reader, README: the "
                     "dashboard)\n";
        return RoleCheck::Writer;
    } catch (const std::exception& e) {
        // Compared by content with the last reason only, so a change of reason is reported, and so
        // is a change back to an earlier one.
        if (e.what() != lastReason)
            std::cerr << "j45x-line serve: the line database cannot be reached yet, so its role is not checked; "
                         "trying again: "
                      << e.what() << "\n";
        lastReason = e.what();
        return RoleCheck::Unreachable;
    }
}

// Waits for one of the stop signals (blocked) for at most seconds; true
// when one came.
bool StopSignalWithin(const sigset_t& stopSignals, int seconds) {
    // sigtimedwait returns the signal's number, or -1 when the time is up or another signal's
    // handler interrupts it. Either of those gives false, and the caller just checks again,
    // perhaps a little early.
    const timespec wait{seconds, 0};
    return sigtimedwait(&stopSignals, nullptr, &wait) > 0;
}

// Returns the exit status: 2 for arguments that cannot be used, 1 for a role that may write or an
// address that cannot be bound, 0 once stopped.
int Serve(const ServeArgs& args) {
    DashboardOptions o;
    o.conninfo = args.db;
    o.silentAfter = args.silentAfter;
    o.queryTimeoutMs = args.queryTimeoutMs;
    o.refreshSeconds = args.refreshSeconds;
    o.publicNames = args.publicNames;
    o.thresholds = args.thresholds;
    // The options' own range checks see one value at a time, so the order of the two is checked
    // here. Equal values pass; an alarm of 98 with a warning of 95 does not.
    if (o.thresholds.alarm > o.thresholds.warn) {
        std::cerr << "j45x-line serve: --yield-alarm may not be above --yield-warn\n";
        return 2;
    }
    o.limits.headerSeconds = args.headerSeconds;
    o.limits.idleSeconds = args.idleSeconds;
    o.limits.perAddress = args.perAddress;
    o.limits.connections = args.connections;
    if (!SplitListen(args.listen, o.host, o.port)) {
        std::cerr << "j45x-line serve: --listen takes ADDR:PORT, e.g. 127.0.0.1:8080\n";
        return 2;
    }
    // SIGTERM and SIGINT end the server from a thread of their own; the
    // serving threads inherit the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Must come before the first thread is started and before the role check waits: a signal left
    // unblocked would end the process by its default action instead of staying pending for
    // sigtimedwait or sigwait.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    try {
        // Called only for its exception. Inside CheckRole the same error would pass for an
        // unreachable database and be tried again without end.
        SessionConninfo(args.db, args.queryTimeoutMs);
    } catch (const std::exception& e) {
        std::cerr << "j45x-line serve: --db is not a libpq connection string: " << e.what() << "\n";
        return 2;
    }
    // Nothing is served before the role is known to be a reader's.
    std::string lastReason;
    // Waits as long as the database stays away, with a pause between tries in which a stop signal
    // ends the command with status 0. A signal that comes during a check stays pending until that
    // pause.
    for (RoleCheck check = CheckRole(args.db, args.queryTimeoutMs, lastReason); check != RoleCheck::Reader;
         check = CheckRole(args.db, args.queryTimeoutMs, lastReason)) {
        if (check == RoleCheck::Writer) return 1;
        if (StopSignalWithin(stopSignals, args.checkRetrySeconds)) return 0;
    }
    Dashboard dashboard(o);
    std::string error;
    // Bound before the address is printed, so that Port() can give the real port when 0 was asked
    // for.
    if (!dashboard.Bind(error)) {
        std::cerr << "j45x-line serve: " << error << "\n";
        return 1;
    }
    const bool v6 = o.host.find(':') != std::string::npos;
    // std::endl flushes, so a program reading this output through a pipe learns the address at
    // once.
    std::cout << "j45x-line serve: listening on http://" << (v6 ? "[" + o.host + "]" : o.host) << ":" << dashboard.Port()
              << "/" << std::endl;
    // Holds dashboard by reference, so the thread has to be joined before Serve returns and
    // dashboard is destroyed.
    std::thread stopper([&dashboard, stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        dashboard.Stop();
    });
    dashboard.Run();
    // Run also ends when the socket fails; the stopper then still waits.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return 0;
}

}  // namespace

// The options keep references into args, and parsing happens after this function has returned; the
// callback's copy of the shared pointer keeps the fields alive. exitStatus is held by reference
// and must outlive the parsing too.
void AddServeCommand(CLI::App& app, int& exitStatus) {
    auto args = std::make_shared<ServeArgs>();
    CLI::App* serve = app.add_subcommand("serve", "Serve the line dashboard (read only) over HTTP");
    serve->add_option("--db", args->db, "libpq connection string of a read-only role (no password in it)")->required();
    serve->add_option("--listen", args->listen, "ADDR:PORT to listen on; port 0 takes a free port")
        ->capture_default_str();
    // CLI::Range takes both bounds in one type, hence int64_t twice; the upper one is seven days,
    // 604800 seconds.
    serve->add_option("--silent-after", args->silentAfter, "seconds without a record after which a station is silent")
        ->capture_default_str()
        ->check(CLI::Range(int64_t{1}, int64_t{7} * 24 * 3600));
    serve->add_option("--query-timeout-ms", args->queryTimeoutMs, "longest time of one query; slower ones are cancelled")
        ->capture_default_str()
        ->check(CLI::Range(10, 600000));
    serve->add_option("--refresh", args->refreshSeconds, "seconds between the line page's refreshes")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600));
    serve->add_option("--public-name", args->publicNames,
                      "a host name clients use for this server besides its listen address (repeatable)");
    serve->add_option("--header-timeout", args->headerSeconds,
                      "seconds a client may take to send a request's headers")
        ->capture_default_str()
        ->check(CLI::Range(1, 600));
    serve->add_option("--idle-timeout", args->idleSeconds, "seconds a connection may stay silent")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600));
    serve->add_option("--max-connections", args->connections, "connections open at once")
        ->capture_default_str()
        ->check(CLI::Range(1, 10000));
    serve->add_option("--max-per-address", args->perAddress, "connections open at once from one client address")
        ->capture_default_str()
        ->check(CLI::Range(1, 10000));
    serve->add_option("--yield-warn", args->thresholds.warn,
                      "first-pass yield (%) below which a station's tile is marked low")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 100.0));
    serve->add_option("--yield-alarm", args->thresholds.alarm,
                      "first-pass yield (%) below which a station's tile is marked as an alarm")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 100.0));
    serve->add_option("--check-retry", args->checkRetrySeconds,
                      "seconds between tries of the start-up role check while the database cannot be reached")
        ->capture_default_str()
        ->check(CLI::Range(1, 600));
    // Runs during parsing and blocks there until the server has stopped.
    serve->callback([args, &exitStatus] { exitStatus = Serve(*args); });
}

}  // namespace j45x::line
