// serve: the line dashboard over the line database, read only.
#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <pqxx/pqxx>
#include <thread>

#include "LineCommands.h"
#include "line/dashboard/Dashboard.h"
#include "line/dashboard/Queries.h"

namespace j45x::line {

namespace {

struct ServeArgs {
    std::string db;
    std::string listen = "127.0.0.1:8080";
    int64_t silentAfter = 600;
    int queryTimeoutMs = 5000;
    int refreshSeconds = 10;
};

// "ADDR:PORT" or "[IPv6]:PORT"; false when it is neither.
bool SplitListen(const std::string& text, std::string& host, int& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size()) return false;
    host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string digits = text.substr(colon + 1);
    if (host.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    port = std::stoi(digits);
    return port <= 65535;
}

// The dashboard serves only with a role that cannot change the records.
bool CheckRole(const std::string& conninfo) {
    try {
        pqxx::connection c(conninfo);
        pqxx::read_transaction tx(c);
        if (RoleCanWrite(tx)) {
            std::cerr << "j45x-line serve: the database role may change the records; the dashboard needs a role "
                         "that may only read them (a member of j45x_reader, README: the dashboard)\n";
            return false;
        }
    } catch (const std::exception& e) {
        // The server may come later: the pages say so until it does.
        std::cerr << "j45x-line serve: the line database cannot be reached yet: " << e.what() << "\n";
    }
    return true;
}

int Serve(const ServeArgs& args) {
    DashboardOptions o;
    o.conninfo = args.db;
    o.silentAfter = args.silentAfter;
    o.queryTimeoutMs = args.queryTimeoutMs;
    o.refreshSeconds = args.refreshSeconds;
    if (!SplitListen(args.listen, o.host, o.port)) {
        std::cerr << "j45x-line serve: --listen takes ADDR:PORT, e.g. 127.0.0.1:8080\n";
        return 2;
    }
    if (!CheckRole(args.db)) return 1;
    // SIGTERM and SIGINT end the server from a thread of their own; the
    // serving threads inherit the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    Dashboard dashboard(o);
    std::string error;
    if (!dashboard.Bind(error)) {
        std::cerr << "j45x-line serve: " << error << "\n";
        return 1;
    }
    const bool v6 = o.host.find(':') != std::string::npos;
    std::cout << "j45x-line serve: listening on http://" << (v6 ? "[" + o.host + "]" : o.host) << ":" << dashboard.Port()
              << "/" << std::endl;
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

void AddServeCommand(CLI::App& app, int& exitStatus) {
    auto args = std::make_shared<ServeArgs>();
    CLI::App* serve = app.add_subcommand("serve", "Serve the line dashboard (read only) over HTTP");
    serve->add_option("--db", args->db, "libpq connection string of a read-only role (no password in it)")->required();
    serve->add_option("--listen", args->listen, "ADDR:PORT to listen on; port 0 takes a free port")
        ->capture_default_str();
    serve->add_option("--silent-after", args->silentAfter, "seconds without a record after which a station is silent")
        ->capture_default_str()
        ->check(CLI::Range(int64_t{1}, int64_t{7} * 24 * 3600));
    serve->add_option("--query-timeout-ms", args->queryTimeoutMs, "longest time of one query; slower ones are cancelled")
        ->capture_default_str()
        ->check(CLI::Range(10, 600000));
    serve->add_option("--refresh", args->refreshSeconds, "seconds between the line page's refreshes")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600));
    serve->callback([args, &exitStatus] { exitStatus = Serve(*args); });
}

}  // namespace j45x::line
