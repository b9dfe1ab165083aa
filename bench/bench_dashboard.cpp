// The dashboard's server time per page with 1 and 10 million card rows (or
// the row counts given as arguments): a PostgreSQL server of its own
// (tests/line/PgServer.h), the schema by j45x-line init-db, a generated line
// of 20 stations at 600 cards an hour each, then 100 requests per page to
// j45x-line serve on localhost, timed from the request's start to the
// answer's last byte, one client at a time and then from 8 clients at once;
// beside them the page's own queries run directly (as the dashboard's role,
// in a read-only transaction), so that the server's share shows. Prints
// p50 and p95 in milliseconds.
//
//   build/bin/bench_dashboard [ROWS ...]      (default: 1000000 10000000)
//
// Goal: every page at most 200 ms at the 95th percentile with 10 million rows.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <cstdio>
#include <iostream>
#include <pqxx/pqxx>
#include <string>
#include <vector>

#include "Child.h"
#include "LineFixture.h"
#include "line/dashboard/Queries.h"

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

Figures Percentiles(std::vector<double> ms) {
    if (ms.empty()) return {-1, -1};
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[size_t(double(ms.size()) * 0.95) - 1]};
}

// Times of n requests of one client (after a few that warm the workers and
// the cache); empty when one failed.
std::vector<double> Times(int port, const std::string& path, int n) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    std::vector<double> ms;
    for (int i = 0; i < n + 3; ++i) {
        const auto t0 = Clock::now();
        const auto r = client.Get(path.c_str());
        const double t = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!r || r->status != 200) {
            std::cerr << path << ": " << (r ? std::to_string(r->status) + " " + r->body.substr(0, 300) : "no answer") << "\n";
            return {};
        }
        if (i >= 3) ms.push_back(t);
    }
    return ms;
}

Figures Measure(int port, const std::string& path, int clients) {
    std::vector<std::future<std::vector<double>>> runs;
    for (int c = 0; c < clients; ++c)
        runs.push_back(std::async(std::launch::async, [&] { return Times(port, path, kRequests / clients); }));
    std::vector<double> all;
    for (auto& r : runs) {
        const auto ms = r.get();
        if (ms.empty()) return {-1, -1};
        all.insert(all.end(), ms.begin(), ms.end());
    }
    return Percentiles(all);
}

using Queries = std::function<void(pqxx::transaction_base&, const j45x::line::Period&)>;

// The page's own queries, run directly kRequests times.
Figures MeasureQueries(const std::string& conninfo, const j45x::line::Period& period, const Queries& queries) {
    pqxx::connection c(conninfo);
    std::vector<double> ms;
    for (int i = 0; i < kRequests + 3; ++i) {
        const auto t0 = Clock::now();
        {
            pqxx::read_transaction tx(c);
            queries(tx, period);
        }
        if (i >= 3) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return Percentiles(ms);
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
    const std::string reader = server.Conninfo("bench", "line", passfile);
    Child serve({J45X_LINE_PATH, "serve", "--db", reader, "--listen", "127.0.0.1:0"}, {"TZ=UTC"});
    const int port = std::stoi(serve.WaitFor("listening on http://127\\.0\\.0\\.1:([0-9]+)/"));
    const std::string serial = "SN" + std::string(9 - std::to_string(rows / 4).size(), '0') + std::to_string(rows / 4);
    namespace l = j45x::line;
    const Queries line = [](auto& tx, auto& p) { l::LoadStations(tx); l::LoadYield(tx, p); l::LoadPassYield(tx, p); };
    const Queries yield = [](auto& tx, auto& p) { l::LoadYield(tx, p); l::LoadPassYield(tx, p); l::LoadFilterChoices(tx, p); };
    const l::CardFilter station{"ST05", "", ""};
    const Queries yieldFiltered = [&station](auto& tx, auto& p) {
        l::LoadYield(tx, p, station); l::LoadPassYield(tx, p, station); l::LoadFilterChoices(tx, p); };
    const Queries failures = [](auto& tx, auto& p) {
        l::LoadFailureCounts(tx, p); l::LoadLatestFailures(tx, p, 100); l::LoadFilterChoices(tx, p); };
    const l::CardFilter part{"", "W25X40", ""};
    const Queries failuresFiltered = [&part](auto& tx, auto& p) {
        l::LoadFailureCounts(tx, p, part); l::LoadLatestFailures(tx, p, 100, part); l::LoadFilterChoices(tx, p); };
    const Queries card = [&serial](auto& tx, auto&) { l::LoadCardBySerial(tx, serial, 500); };
    const Queries latest = [](auto& tx, auto& p) { l::LoadFailureCounts(tx, p); l::LoadLatestFailures(tx, p, 100); };
    // The queries' periods as the server resolves them (in UTC).
    setenv("TZ", "UTC", 1);
    tzset();
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto period = [now](const char* kind) { std::string e; return *l::ResolvePeriod({kind, "", ""}, now, e); };
    // Every day of the line, the same range for the page and its queries.
    const l::PeriodRequest allDays{"range", l::LocalTimeText(now - rows * 3600 / kCardsPerHour - 3600, "%Y-%m-%d"),
                                   l::LocalTimeText(now, "%Y-%m-%d")};
    const l::Period all = [&] { std::string e; return *l::ResolvePeriod(allDays, now, e); }();
    const std::string allQuery = l::PeriodQuery(all);
    struct Page {
        std::string name, path;
        l::Period period;
        Queries queries;
    };
    const std::vector<Page> pages = {
        {"Line (today)", "/", period("today"), line},
        {"Line, live part", "/live", period("today"), line},
        {"Yield, last 8 hours", "/yield?period=8h", period("8h"), yield},
        {"Yield, today", "/yield?period=today", period("today"), yield},
        {"Yield, last 7 days", "/yield?period=7d", period("7d"), yield},
        {"Yield, all days", "/yield?" + allQuery, all, yield},
        {"Yield, 7 days, one station", "/yield?period=7d&station=ST05", period("7d"), yieldFiltered},
        {"Failures, today", "/failures?period=today", period("today"), failures},
        {"Failures, last 7 days", "/failures?period=7d", period("7d"), failures},
        {"Failures, all days", "/failures?" + allQuery, all, failures},
        {"Failures, 7 days, one part", "/failures?period=7d&part=W25X40", period("7d"), failuresFiltered},
        {"Card by serial", "/card?serial=" + serial, period("today"), card},
        {"Export by station, 7 days", "/export/by-station.csv?period=7d", period("7d"), yield},
        {"Export latest failures, 7 days", "/export/latest-failures.csv?period=7d", period("7d"), latest},
    };
    std::printf("\n%lld card rows (%.1f days of a 20-station line)\n", (long long)rows,
                double(rows) / double(kCardsPerHour) / 24.0);
    std::printf("%-32s %9s %9s %11s %11s %11s %11s\n", "page", "p50 ms", "p95 ms", "8 cl. p50", "8 cl. p95",
                "query p50", "query p95");
    for (const Page& p : pages) {
        const Figures one = Measure(port, p.path, 1), eight = Measure(port, p.path, 8);
        const Figures q = MeasureQueries(reader, p.period, p.queries);
        std::printf("%-32s %9.1f %9.1f %11.1f %11.1f %11.1f %11.1f\n", p.name.c_str(), one.p50, one.p95, eight.p50,
                    eight.p95, q.p50, q.p95);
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
