// The dashboard's server under clients that misbehave and a database that
// stops answering, over raw TCP (RawHttp.h) from loopback addresses.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <vector>

#include "DashboardFixture.h"
#include "RawHttp.h"
#include "line/dashboard/HttpServer.h"

namespace j45x::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Host(const DashboardServer& s) { return "127.0.0.1:" + std::to_string(s.port); }

// Every kind of page, and the files that never touch the database.
const char* const kPages[] = {"/",
                              "/live",
                              "/yield?period=7d",
                              "/failures?period=7d",
                              "/card?serial=SN000123",
                              "/export/by-station.csv?period=7d",
                              "/dashboard.css",
                              "/dashboard.js",
                              "/favicon.ico",
                              "/health"};
const char* const kFiles[] = {"/dashboard.css", "/dashboard.js", "/favicon.ico", "/favicon.svg", "/health"};

int64_t Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Every process of the test's PostgreSQL server stopped (SIGSTOP) while it
// lives: a database that neither answers nor closes its connections.
class Frozen {
public:
    explicit Frozen(const PgServer& server) {
        std::ifstream pidFile(server.Folder() + "/data/postmaster.pid");
        pid_t postmaster = 0;
        pidFile >> postmaster;
        if (postmaster <= 0) throw std::runtime_error("no postmaster.pid");
        m_pids.push_back(postmaster);
        DIR* proc = opendir("/proc");
        while (dirent* e = readdir(proc)) {
            const pid_t pid = atoi(e->d_name);
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
            std::string line;
            std::getline(stat, line);
            const size_t close = line.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            pid_t parent = 0;
            if (sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == postmaster)
                m_pids.push_back(pid);
        }
        closedir(proc);
        for (pid_t p : m_pids) kill(p, SIGSTOP);
    }
    ~Frozen() {
        for (pid_t p : m_pids) kill(p, SIGCONT);
    }

private:
    std::vector<pid_t> m_pids;
};

TEST(DashboardHttp, TwoHundredSlowAndIdleClientsLeaveEveryPageAnswering) {
    GeneratedLine line;
    DashboardServer server(line.reader);
    // 100 clients that sent half a request's headers, and 100 idle
    // keep-alive clients after an answer, from ten addresses.
    std::vector<std::unique_ptr<RawHttp>> clients;
    for (int i = 0; i < 200; ++i) {
        const std::string from = "127.0.0." + std::to_string(2 + i % 10);
        auto c = std::make_unique<RawHttp>(server.port, from);
        if (i % 2 == 0) {
            ASSERT_TRUE(c->Send("GET /yield HTTP/1.1\r\nHost: " + Host(server) + "\r\nX-Slow: "));
        } else {
            ASSERT_EQ(c->Get("/health", Host(server)), 200) << i;
        }
        clients.push_back(std::move(c));
    }
    int64_t slowest = 0;
    for (const char* page : kPages) {
        RawHttp c(server.port);
        const auto t0 = Clock::now();
        EXPECT_EQ(c.Get(page, Host(server)), 200) << page;
        const int64_t ms = Ms(Clock::now() - t0);
        slowest = std::max(slowest, ms);
        EXPECT_LT(ms, 1000) << page;
    }
    std::cout << "slowest page beside 200 slow and idle clients: " << slowest << " ms\n";
    // The held connections are still open: they were served, not dropped.
    EXPECT_EQ(clients[1]->Get("/health", Host(server)), 200);
}

TEST(DashboardHttp, OneAddressIsBoundedAndSlowOrIdleClientsAreCut) {
    GeneratedLine line;
    DashboardServer server(line.reader,
                           {"--max-per-address", "4", "--header-timeout", "2", "--idle-timeout", "1"});
    std::vector<std::unique_ptr<RawHttp>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawHttp>(server.port, "127.0.0.2"));
        ASSERT_TRUE(held.back()->Send("GET / HTTP/1.1\r\n"));
    }
    // A fifth connection from that address is closed at once; another
    // address is served.
    RawHttp fifth(server.port, "127.0.0.2");
    EXPECT_TRUE(fifth.ClosedWithin(2s));
    RawHttp other(server.port, "127.0.0.3");
    EXPECT_EQ(other.Get("/health", Host(server)), 200);

    // A client that sends a header line now and then is cut at the header
    // time-out, however busy it keeps the connection.
    RawHttp dripping(server.port, "127.0.0.4");
    ASSERT_TRUE(dripping.Send("GET / HTTP/1.1\r\nHost: " + Host(server) + "\r\n"));
    const auto t0 = Clock::now();
    bool cut = false;
    while (!cut && Clock::now() - t0 < 8s) {
        cut = dripping.ClosedWithin(300ms) || !dripping.Send("X-Drip: 1\r\n");
    }
    EXPECT_TRUE(cut);
    EXPECT_GE(Ms(Clock::now() - t0), 1500);
    // An idle keep-alive connection is closed after the idle time-out.
    RawHttp idle(server.port, "127.0.0.5");
    ASSERT_EQ(idle.Get("/health", Host(server)), 200);
    EXPECT_TRUE(idle.ClosedWithin(4s));
}

TEST(DashboardHttp, RefusesWhatItMustAtOnce) {
    GeneratedLine line;
    DashboardServer server(line.reader, {"--public-name", "Line-Dashboard.example"});
    const std::string host = "Host: " + Host(server) + "\r\n";
    auto headers = [](size_t bytes) {
        std::string out;
        for (int i = 0; out.size() < bytes; ++i) out += "X-Filler-" + std::to_string(i) + ": " + std::string(80, 'f') + "\r\n";
        return out;
    };
    struct Case {
        std::string name, request;
        int status;  // 0: closed without an answer
    };
    const Case cases[] = {
        {"headers under 8 KB", "GET /health HTTP/1.1\r\n" + host + headers(7000) + "\r\n", 200},
        {"headers over 8 KB", "GET /health HTTP/1.1\r\n" + host + headers(8300) + "\r\n", 431},
        {"headers of 200 KB", "GET /health HTTP/1.1\r\n" + host + headers(200000) + "\r\n", 431},
        {"a small body on GET", "GET /health HTTP/1.1\r\n" + host + "Content-Length: 500\r\n\r\n" + std::string(500, 'b'), 200},
        {"a large body on GET", "GET /health HTTP/1.1\r\n" + host + "Content-Length: 2000\r\n\r\n" + std::string(2000, 'b'), 413},
        {"a large chunked body", "GET /health HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n800\r\n" +
                                     std::string(2048, 'b') + "\r\n0\r\n\r\n", 413},
        {"a large body on POST", "POST / HTTP/1.1\r\n" + host + "Content-Length: 5000\r\n\r\n", 413},
        {"another method", "DELETE / HTTP/1.1\r\n" + host + "\r\n", 405},
        {"a request line without a target", "GARBAGE\r\n\r\n", 0},
        {"an unknown method", "GARBAGE / HTTP/1.1\r\n" + host + "\r\n", 405},
        {"an unknown protocol", "GET / HTTP/7.1\r\n" + host + "\r\n", 505},
        {"a header line without a colon", "GET / HTTP/1.1\r\n" + host + "no colon here\r\n\r\n", 400},
        {"no host", "GET /health HTTP/1.0\r\n\r\n", 421},
        {"a foreign host", "GET /health HTTP/1.1\r\nHost: attacker.example:" + std::to_string(server.port) + "\r\n\r\n", 421},
        {"the listen address on another port", "GET /health HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 421},
        {"localhost", "GET /health HTTP/1.1\r\nHost: localhost:" + std::to_string(server.port) + "\r\n\r\n", 200},
        {"the public name", "GET /health HTTP/1.1\r\nHost: line-dashboard.example\r\n\r\n", 200},
        {"a long address", "GET /card?serial=" + std::string(3000, 'x') + " HTTP/1.1\r\n" + host + "\r\n", 414},
    };
    for (const Case& c : cases) {
        RawHttp client(server.port);
        client.Send(c.request);
        // At once: well within the header and idle time-outs.
        EXPECT_EQ(client.Answer(2s), c.status) << c.name;
        if (c.status == 0) EXPECT_TRUE(client.ClosedWithin(100ms)) << c.name;
    }
    // The database is not asked for what the server refuses.
    RawHttp client(server.port);
    client.Send("GET /yield HTTP/1.1\r\nHost: attacker.example\r\n\r\n");
    std::string body;
    EXPECT_EQ(client.Answer(2s, &body), 421);
    EXPECT_NE(body.find("does not answer to that host name"), std::string::npos) << body;
}

TEST(DashboardHttp, HostNamesOfTheListenAddress) {
    struct Case {
        std::string header, listen;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", "127.0.0.1", true},   {"127.0.0.1", "127.0.0.1", true},
        {"LOCALHOST:8080", "127.0.0.1", true},   {"localhost:8081", "127.0.0.1", false},
        {"127.0.0.1:", "127.0.0.1", false},      {"evil.example", "127.0.0.1", false},
        {"[::1]:8080", "::1", true},             {"localhost", "::1", true},
        {"::1", "::1", false},                   {"[::1", "::1", false},
        {"10.1.2.3:8080", "0.0.0.0", true},      {"[fe80::1]:8080", "::", true},
        {"rebound.example:8080", "0.0.0.0", false}, {"localhost", "0.0.0.0", false},
        {"line.example:8080", "10.0.0.5", true}, {"10.0.0.6", "10.0.0.5", false},
        {"", "127.0.0.1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(line::HostAllowed(c.header, c.listen, 8080, {"Line.example"}), c.allowed) << c.header << " on " << c.listen;
}

// The server's side of a connection has Nagle's algorithm off, so that a
// keep-alive answer never waits for the client's delayed ACK: the server
// runs in this process, and its accepted socket is found by its peer.
TEST(DashboardHttp, AnswersGoOutWithoutWaitingForAcks) {
    line::HttpServerOptions options;
    options.port = 0;
    line::HttpServer server(
        options,
        [](const line::HttpRequest&, line::HttpAnswer& now, const auto&) {
            now = {200, "ok", "text/plain", {}};
            return true;
        },
        [](int status, const std::string& message) { return line::HttpAnswer{status, message, "text/plain", {}}; });
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    RawHttp client(server.Port());
    ASSERT_EQ(client.Get("/", "127.0.0.1:" + std::to_string(server.Port())), 200);
    const int clientPort = client.LocalPort();
    int found = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in local{}, peer{};
        socklen_t size = sizeof local, peerSize = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) continue;
        if (ntohs(local.sin_port) != server.Port() || ntohs(peer.sin_port) != clientPort) continue;
        int nodelay = 0;
        socklen_t optSize = sizeof nodelay;
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &optSize), 0);
        EXPECT_EQ(nodelay, 1);
        ++found;
    }
    EXPECT_EQ(found, 1);
    server.Stop();
}

// A frozen database: every page says so within the time-out and a second,
// at once for each of many requests at the same time; the files and
// /health are served as ever; and the pages come back with the database.
TEST(DashboardHttp, AFrozenDatabaseIsSaidSoInTimeAndTheFilesStillServe) {
    GeneratedLine line;
    DashboardServer server(line.reader, {"--query-timeout-ms", "300"});
    auto client = server.Client();
    ASSERT_EQ(client.Get("/yield?period=7d")->status, 200);
    int64_t slowest = 0;
    {
        Frozen frozen(line.db.server);
        // More requests than query workers, at once, twice: the second round
        // meets workers whose connections were cut and must connect anew.
        for (int round = 0; round < 2; ++round) {
            std::vector<std::future<std::pair<int, int64_t>>> answers;
            for (int i = 0; i < 8; ++i) {
                answers.push_back(std::async(std::launch::async, [&server, i] {
                    RawHttp c(server.port);
                    const auto t0 = Clock::now();
                    std::string body;
                    c.Send(std::string("GET ") + kPages[i % 6] + " HTTP/1.1\r\nHost: " + Host(server) + "\r\n\r\n");
                    const int status = c.Answer(5s, &body);
                    const int64_t ms = Ms(Clock::now() - t0);
            return std::make_pair(body.find("did not answer within 300 ms") != std::string::npos ? status : -status, ms);
                }));
            }
            for (auto& a : answers) {
                const auto [status, ms] = a.get();
                EXPECT_EQ(status, 503);
                EXPECT_LT(ms, 1300);
                slowest = std::max(slowest, ms);
            }
        }
        for (const char* file : kFiles) {
            RawHttp c(server.port);
            const auto t0 = Clock::now();
            EXPECT_EQ(c.Get(file, Host(server)), 200) << file;
            EXPECT_LT(Ms(Clock::now() - t0), 200) << file;
        }
    }
    std::cout << "slowest answer while the database was frozen: " << slowest << " ms (time-out 300 ms)\n";
    int status = 0;
    for (int i = 0; i < 50 && status != 200; ++i) status = client.Get("/yield?period=7d")->status;
    EXPECT_EQ(status, 200);
}

// After a restart of the database, each worker's broken connection is
// replaced and its request tried again: no page fails.
TEST(DashboardHttp, ADatabaseRestartFailsNoRequest) {
    GeneratedLine line;
    DashboardServer server(line.reader);
    // Every worker holds a connection: requests at the same time.
    {
        std::vector<std::future<int>> warm;
        for (int i = 0; i < 8; ++i)
            warm.push_back(std::async(std::launch::async, [&server] { return server.Client().Get("/yield?period=7d")->status; }));
        for (auto& w : warm) ASSERT_EQ(w.get(), 200);
    }
    line.db.server.Stop();
    line.db.server.Start();
    int failed = 0;
    for (int i = 0; i < 18; ++i) {
        const auto r = server.Client().Get(kPages[i % 6]);
        if (!r || r->status != 200) ++failed;
    }
    EXPECT_EQ(failed, 0);
}

// The role is checked before anything is served: while the database is
// away the check is tried again, and a writer found then is refused.
TEST(DashboardHttp, TheRoleIsCheckedBeforeServingAndWhileTheDatabaseIsAway) {
    GeneratedLine line;
    struct Case {
        std::string conninfo;
        bool serves;
    };
    const Case cases[] = {{line.reader, true}, {line.db.AddStation("writer-station"), false}};
    for (const Case& c : cases) {
        line.db.server.Stop();
        Child serve({J45X_LINE_PATH, "serve", "--db", c.conninfo, "--listen", "127.0.0.1:0", "--check-retry", "1"},
                    {"TZ=UTC"});
        serve.WaitFor("cannot be reached yet");
        EXPECT_EQ(serve.Output().find("listening"), std::string::npos);
        line.db.server.Start();
        if (c.serves) {
            EXPECT_NO_THROW(serve.WaitFor("listening on http://127\\.0\\.0\\.1:([0-9]+)/"));
        } else {
            EXPECT_NO_THROW(serve.WaitFor("may change the records \\(.*may INSERT"));
            EXPECT_EQ(serve.Stop(), 1);
            EXPECT_EQ(serve.Output().find("listening"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace j45x::test
