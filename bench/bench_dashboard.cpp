// The dashboard's server time per page with 1 and 10 million card rows (or
// the row counts given as arguments): a PostgreSQL server of its own
// (tests/line/PgServer.h), the schema by j45x-line init-db, a generated line
// of 20 stations at 600 cards an hour each, then 100 requests per page to
// j45x-line serve on localhost, timed from the request's start to the
// answer's last byte. Prints p50 and p95 per page in milliseconds.
//
//   build/bin/bench_dashboard [ROWS ...]      (default: 1000000 10000000)
//
// Goal: every page at most 200 ms at the 95th percentile with 10 million rows.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <pqxx/pqxx>
#include <string>
#include <vector>

#include "Child.h"
#include "LineFixture.h"

namespace {

using namespace j45x::test;
using Clock = std::chrono::steady_clock;

constexpr int kRequests = 100;
constexpr int64_t kCardsPerHour = 20 * 600;
constexpr int64_t kChunk = 500000;

// Cards back from now at kCardsPerHour: station, slot, image, part and the
// failure mix vary as on a line; one card in 12 fails.
const char* const kGenerate = R"(
INSERT INTO cards (record_id, run_id, schema_version, station_id, line, slot, serial, flash_part, image_name,
                   image_sha256, mode, pass, code, code_text, attempts, started, ended, steps)
SELECT gen_random_uuid(), NULL, 2, 'ST' || lpad((1 + i % 20)::text, 2, '0'), 'L1', chr(65 + ((i / 20) % 4)::int),
       'SN' || lpad((i / 2)::text, 9, '0'),
       (ARRAY['W25X40', 'MX25L4006E', 'SST25VF040B', 'AT25DF041A'])[1 + (i / 97) % 4],
       (ARRAY['fw-1.0.rom', 'fw-1.1.rom', 'fw-2.0.rom'])[1 + (i / 100000) % 3],
       repeat((ARRAY['a', 'b', 'c'])[1 + (i / 100000) % 3], 64), 'update+loopback',
       i % 12 <> 0, CASE WHEN i % 12 = 0 THEN -1 - (i / 12) % 5 ELSE 0 END,
       CASE WHEN i % 12 = 0 THEN 'failed' ELSE 'OK' END, 1,
       now() - make_interval(secs => i * 3600.0 / $3::bigint + 40), now() - make_interval(secs => i * 3600.0 / $3::bigint),
       jsonb_build_array(jsonb_build_object('step', 'identify', 'duration_ms', 12, 'result', 0),
                         jsonb_build_object('step', (ARRAY['erase', 'write', 'verify', 'loopback port 0', 'loopback port 1'])[1 + (i / 12) % 5],
                                            'duration_ms', 900, 'result', CASE WHEN i % 12 = 0 THEN -1 ELSE 0 END))
  FROM generate_series($1::bigint, $2::bigint - 1) AS i)";

void Exec(const std::string& conninfo, const std::string& sql) {
    pqxx::connection c(conninfo);
    pqxx::nontransaction tx(c);
    tx.exec(sql);
}

void Load(PgServer& server, const std::string& admin, int64_t rows) {
    const auto t0 = Clock::now();
    {
        pqxx::connection c(admin);
        pqxx::work tx(c);
        const int64_t hours = rows / kCardsPerHour + 2;
        tx.exec_params("SELECT j45x_cards_month(now() - make_interval(days => d)) FROM generate_series(0, $1::int + 31, 28) d",
                       hours / 24);
        tx.exec("SELECT j45x_cards_month(now())");
        tx.commit();
    }
    for (int64_t from = 0; from < rows; from += kChunk) {
        pqxx::connection c(admin);
        pqxx::work tx(c);
        tx.exec_params(kGenerate, from, std::min(rows, from + kChunk), kCardsPerHour);
        tx.commit();
    }
    Exec(admin, "VACUUM ANALYZE");
    std::fprintf(stderr, "%lld rows loaded in %.0f s\n", (long long)rows,
                 std::chrono::duration<double>(Clock::now() - t0).count());
    (void)server;
}

struct Figures {
    double p50, p95;
};

Figures Measure(httplib::Client& client, const std::string& path) {
    std::vector<double> ms;
    for (int i = 0; i < kRequests + 5; ++i) {
        const auto t0 = Clock::now();
        const auto r = client.Get(path.c_str());
        const double t = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!r || r->status != 200) {
            std::cerr << path << ": " << (r ? std::to_string(r->status) + " " + r->body.substr(0, 300) : "no answer") << "\n";
            return {-1, -1};
        }
        if (i >= 5) ms.push_back(t);  // the first few warm the pool and the cache
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[size_t(double(ms.size()) * 0.95) - 1]};
}

void Bench(int64_t rows) {
    PgServer server;
    const std::string admin = server.CreateDatabase("line");
    // A local server as a site would give it memory; the rest is default.
    Exec(admin, "ALTER SYSTEM SET shared_buffers = '1GB'");
    Exec(admin, "ALTER SYSTEM SET work_mem = '32MB'");
    Exec(admin, "ALTER SYSTEM SET effective_cache_size = '4GB'");
    server.Stop();
    server.Start();
    const CtlResult init = RunLine("init-db --db " + Quoted(admin));
    if (init.status != 0) throw std::runtime_error("init-db: " + init.err);
    Load(server, admin, rows);
    Exec(admin, "CREATE ROLE bench LOGIN PASSWORD 'bench' IN ROLE j45x_reader");
    TempDir dir;
    const std::string passfile = dir / "pgpass";
    std::ofstream(passfile) << "*:*:*:bench:bench\n";
    chmod(passfile.c_str(), 0600);
    Child serve({J45X_LINE_PATH, "serve", "--db", server.Conninfo("bench", "line", passfile), "--listen", "127.0.0.1:0"});
    const int port = std::stoi(serve.WaitFor("listening on http://127\\.0\\.0\\.1:([0-9]+)/"));
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    const std::string serial = "SN" + std::string(9 - std::to_string(rows / 4).size(), '0') + std::to_string(rows / 4);
    const std::vector<std::pair<std::string, std::string>> pages = {
        {"Line (today)", "/"},
        {"Line, live part", "/live"},
        {"Yield, last 8 hours", "/yield?period=8h"},
        {"Yield, today", "/yield?period=today"},
        {"Yield, last 7 days", "/yield?period=7d"},
        {"Failures, today", "/failures?period=today"},
        {"Failures, last 7 days", "/failures?period=7d"},
        {"Card by serial", "/card?serial=" + serial},
        {"Export by station, 7 days", "/export/by-station.csv?period=7d"},
        {"Export latest failures, 7 days", "/export/latest-failures.csv?period=7d"},
    };
    std::printf("\n%lld card rows (%.1f days of a 20-station line)\n", (long long)rows,
                double(rows) / double(kCardsPerHour) / 24.0);
    std::printf("%-34s %9s %9s\n", "page", "p50 ms", "p95 ms");
    for (const auto& [name, path] : pages) {
        const Figures f = Measure(client, path);
        std::printf("%-34s %9.1f %9.1f\n", name.c_str(), f.p50, f.p95);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int64_t> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::stoll(argv[i]));
    if (counts.empty()) counts = {1000000, 10000000};
    try {
        for (int64_t rows : counts) Bench(rows);
    } catch (const std::exception& e) {
        std::cerr << "bench_dashboard: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
