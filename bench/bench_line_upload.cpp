// The line database's ingest, on a local server of its own (durable: fsync
// and synchronous commit on, as a site's server runs). Three parts, each
// printed as it ends:
//
//   ingest  `j45x-line upload` of a record of card lines against `psql \copy`
//           of the same rows as CSV into the same cards table (its indexes
//           and triggers), alternating, two rounds each: records/s (the
//           better round) and the ratio.
//   follow  `upload --follow` running while lines are appended at 1, 20 and
//           200 lines/s: the time from each append to its row being
//           readable, median and 99th percentile.
//   memory  one upload of a record of about 1 GB: its peak resident size.
//
// bench_line_upload [ingest|follow|memory]... [--lines N] [--memory-mb N]
//                   [--before MIGRATIONS] [--rate LINES_PER_S]...
// With --before (the migrations folder of another checkout), ingest also
// times psql \copy into that schema's cards table, in the same rounds.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "LineFixture.h"
#include "RecordRows.h"
#include "image/ImageChecksum.h"

namespace {

using namespace j45x::test;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The program run with argv, its exit status and peak resident size (KB).
struct Finished {
    int status = -1;
    long maxRssKb = 0;
    double cpuSeconds = 0;  // user and system
};

Finished RunAndMeasure(std::vector<std::string> argv) {
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int none = ::open("/dev/null", O_WRONLY);
        ::dup2(none, 1);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const auto secondsOf = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss,
            secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime)};
}

// A CSV field as psql's \copy reads it: unquoted empty is null.
void AppendCsv(std::string& out, const nlohmann::json& value) {
    if (value.is_null()) return;
    const std::string text = value.is_string() ? value.get<std::string>()
                             : value.is_boolean() ? (value.get<bool>() ? "t" : "f")
                                                  : value.dump();
    out += '"';
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    out += '"';
}

// A database of the line on the bench's server, and the cards columns an
// uploader fills there.
struct Target {
    std::string admin;
    std::vector<std::string> cardColumns;
    std::string csv;  // the record's rows as CSV of these columns
};

std::vector<std::string> CardColumnsOf(const std::string& admin) {
    std::vector<std::string> columns;
    pqxx::connection conn(admin);
    pqxx::work tx(conn);
    for (const auto& r : tx.exec("SELECT column_name FROM information_schema.columns WHERE table_schema = 'public' "
                                 "AND table_name = 'cards' AND column_name <> 'uploaded' ORDER BY ordinal_position"))
        columns.push_back(r[0].c_str());
    return columns;
}

// Every table of rows emptied (the schema's record kept), then a checkpoint,
// so that each round starts from the same place.
void EmptyTables(const std::string& admin) {
    pqxx::connection conn(admin);
    {
        pqxx::work tx(conn);
        std::string tables;
        for (const auto& r : tx.exec("SELECT quote_ident(tablename) FROM pg_tables WHERE schemaname = 'public' "
                                     "AND tablename <> 'schema_migrations' AND tablename NOT LIKE 'cards\\_%'"))
            tables += (tables.empty() ? "" : ", ") + std::string(r[0].c_str());
        tx.exec("TRUNCATE " + tables);
        tx.commit();
    }
    pqxx::nontransaction(conn).exec("CHECKPOINT");
}

// The month partitions the cards fall in (CardLine: the months of 2026),
// made ahead for psql as the uploader makes them for itself.
Target MakeTarget(const std::string& admin, const std::string& dir, const std::string& name) {
    Target t{admin, CardColumnsOf(admin), dir + "/" + name + ".csv"};
    pqxx::connection conn(admin);
    pqxx::nontransaction(conn).exec(
        "SELECT j45x_cards_month(make_timestamptz(2026, m, 1, 0, 0, 0, 'UTC')) FROM generate_series(1, 12) m");
    return t;
}

// lines card lines of station st01 as a record.
std::string WriteRecord(const std::string& path, size_t lines) {
    std::ofstream text(path, std::ios::binary);
    std::mt19937 random(7);
    for (size_t n = 0; n < lines; ++n) text << LineText(CardLine("st01", int(n), random));
    return path;
}

// The record's rows, as the uploader makes them, as CSV of the target's columns.
void WriteCsv(const std::string& record, const Target& target) {
    std::ifstream in(record, std::ios::binary);
    std::ofstream csv(target.csv, std::ios::binary);
    std::string line, row;
    while (std::getline(in, line)) {
        nlohmann::json fields = j45x::line::RowOfLine(line, "st01").row;
        fields["line_sha256"] = "\\x" + j45x::Sha256Hex(line);
        row.clear();
        for (const std::string& c : target.cardColumns) {
            if (!row.empty()) row += ',';
            AppendCsv(row, fields.contains(c) ? fields[c] : nlohmann::json());
        }
        csv << row << '\n';
    }
}

double PsqlCopy(const Target& target, size_t lines) {
    std::string columns;
    for (const std::string& c : target.cardColumns) columns += (columns.empty() ? "" : ", ") + c;
    EmptyTables(target.admin);
    const auto start = Clock::now();
    const CtlResult r = RunProgram("psql", Quoted(target.admin) + " -q -v ON_ERROR_STOP=1 -c " +
                                               Quoted("\\copy cards (" + columns + ") FROM " + target.csv +
                                                      " WITH (FORMAT csv)"));
    const double s = Seconds(start);
    if (r.status != 0) throw std::runtime_error("psql \\copy failed: " + r.err);
    return double(lines) / s;
}

double Upload(LineDatabase& db, const std::string& station, const std::string& record, size_t lines, double& cpu) {
    EmptyTables(db.admin);
    std::remove((record + ".cursor").c_str());
    const auto start = Clock::now();
    const Finished f = RunAndMeasure({J45X_LINE_PATH, "upload", "--db", station, "--record", record});
    const double s = Seconds(start);
    if (f.status != 0) throw std::runtime_error("upload failed");
    if (db.Value<int64_t>("SELECT count(*) FROM cards") != int64_t(lines)) throw std::runtime_error("rows missing");
    cpu = f.cpuSeconds;
    return double(lines) / s;
}

// The better of the rounds: the one least disturbed by whatever else the
// machine does.
double Best(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// before: the migrations of another schema (an older checkout's), whose
// cards table psql fills in the same rounds, in a database of the same server.
void Ingest(size_t lines, const std::string& before) {
    LineDatabase db(PgServer::Options{true, ""});
    const std::string station = db.AddStation("st01");
    const std::string record = WriteRecord(db.dir / "runs.jsonl", lines);
    const Target now = MakeTarget(db.admin, db.dir.Path(), "now");
    WriteCsv(record, now);
    Target old;
    if (!before.empty()) {
        const std::string admin = db.server.CreateDatabase("before");
        const CtlResult r = RunLine("init-db --db " + Quoted(admin) + " --migrations " + Quoted(before));
        if (r.status != 0) throw std::runtime_error("init-db of " + before + " failed: " + r.err);
        old = MakeTarget(admin, db.dir.Path(), "before");
        WriteCsv(record, old);
    }
    std::vector<double> psql, upload, psqlBefore;
    for (int round = 1; round <= 2; ++round) {
        if (!before.empty()) {
            psqlBefore.push_back(PsqlCopy(old, lines));
            std::printf("ingest round %d: psql \\copy, schema of %s: %.0f records/s\n", round, before.c_str(),
                        psqlBefore.back());
        }
        psql.push_back(PsqlCopy(now, lines));
        std::printf("ingest round %d: psql \\copy: %.0f records/s\n", round, psql.back());
        double cpu = 0;
        upload.push_back(Upload(db, station, record, lines, cpu));
        std::printf("ingest round %d: j45x-line upload: %.0f records/s (its own CPU time %.1f s)\n", round,
                    upload.back(), cpu);
        std::fflush(stdout);
    }
    std::printf("ingest of %zu card lines: psql \\copy %.0f records/s, j45x-line upload %.0f records/s, ratio %.2fx\n",
                lines, Best(psql), Best(upload), Best(upload) / Best(psql));
    if (!before.empty())
        std::printf("ingest of %zu card lines: psql \\copy into the cards table of %s %.0f records/s: now %.2fx\n",
                    lines, before.c_str(), Best(psqlBefore), Best(psql) / Best(psqlBefore));
}

// The latencies of lines appended at rate per second while the uploader
// follows: each line's append time against the moment a watcher, polling the
// count every millisecond, first sees its row.
std::vector<double> AppendLatencies(LineDatabase& db, const std::string& record, int rate, int count, int& n,
                                    std::mt19937& random) {
    const int64_t before = db.Value<int64_t>("SELECT count(*) FROM cards");
    std::vector<Clock::time_point> appended(static_cast<size_t>(count));
    std::vector<double> latencyMs(static_cast<size_t>(count), -1.0);
    std::atomic<int> written{0};
    std::thread watcher([&] {
        pqxx::connection conn(db.admin);
        int seen = 0;
        const auto limit = Clock::now() + std::chrono::seconds(count / rate + 30);
        while (seen < count && Clock::now() < limit) {
            const int64_t rows = pqxx::nontransaction(conn).exec1("SELECT count(*) FROM cards")[0].as<int64_t>();
            const auto now = Clock::now();
            const int upTo = std::min<int>(int(rows - before), written.load());
            for (; seen < upTo; ++seen)
                latencyMs[size_t(seen)] = std::chrono::duration<double, std::milli>(now - appended[size_t(seen)]).count();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(i) * 1000000 / rate));
        const std::string text = LineText(CardLine("st01", n++, random));
        appended[size_t(i)] = Clock::now();
        j45x::AppendRecordLine(record, text);
        written.store(i + 1);
    }
    watcher.join();
    const auto missing = std::count(latencyMs.begin(), latencyMs.end(), -1.0);
    if (missing > 0)
        throw std::runtime_error(std::to_string(missing) + " of " + std::to_string(count) + " rows missing at " +
                                 std::to_string(rate) + " lines/s");
    return latencyMs;
}

void Follow(const std::vector<int>& rates) {
    LineDatabase db(PgServer::Options{true, ""});
    const std::string station = db.AddStation("st01");
    const std::string record = db.dir / "runs.jsonl";
    LineProcess follow({"upload", "--follow", "--db", station, "--record", record}, db.dir / "follow.log");
    int n = 0;
    std::mt19937 random(11);  // one sequence of record_ids for every rate
    for (const int rate : rates) {
        std::vector<double> ms;
        try {
            ms = AppendLatencies(db, record, rate, std::max(60, rate * 10), n, random);
        } catch (const std::exception&) {
            std::cerr << FileBytes(db.dir / "follow.log");
            throw;
        }
        std::sort(ms.begin(), ms.end());
        std::printf("follow at %d lines/s (%zu lines): append to visible row median %.1f ms, p99 %.1f ms, worst %.1f ms\n",
                    rate, ms.size(), ms[ms.size() / 2], ms[(ms.size() * 99) / 100], ms.back());
        std::fflush(stdout);
    }
}

void Memory(size_t megabytes) {
    LineDatabase db(PgServer::Options{true, ""});
    const std::string station = db.AddStation("st01");
    const std::string record = db.dir / "runs.jsonl";
    size_t lines = 0;
    {
        std::ofstream out(record, std::ios::binary);
        std::mt19937 random(13);
        size_t bytes = 0;
        while (bytes < megabytes << 20) {
            const std::string text = LineText(CardLine("st01", int(lines++), random));
            out << text;
            bytes += text.size();
        }
    }
    const auto start = Clock::now();
    const Finished f = RunAndMeasure({J45X_LINE_PATH, "upload", "--db", station, "--record", record});
    const double s = Seconds(start);
    if (f.status != 0) throw std::runtime_error("upload failed");
    std::printf("memory: a record of %zu MB (%zu lines) uploaded in %.1f s (%.0f records/s), peak resident %.1f MB\n",
                megabytes, lines, s, double(lines) / s, double(f.maxRssKb) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> parts;
    size_t lines = 200000, megabytes = 1024;
    std::string migrations;
    std::vector<int> rates;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--lines" && i + 1 < argc) lines = std::stoul(argv[++i]);
        else if (a == "--memory-mb" && i + 1 < argc) megabytes = std::stoul(argv[++i]);
        else if (a == "--before" && i + 1 < argc) migrations = argv[++i];
        else if (a == "--rate" && i + 1 < argc) rates.push_back(std::stoi(argv[++i]));
        else if (a == "ingest" || a == "follow" || a == "memory") parts.push_back(a);
        else {
            std::cerr << "usage: bench_line_upload [ingest|follow|memory]... [--lines N] [--memory-mb N] "
                         "[--before MIGRATIONS] [--rate LINES_PER_S]...\n";
            return 2;
        }
    }
    if (parts.empty()) parts = {"ingest", "follow", "memory"};
    if (rates.empty()) rates = {1, 20, 200};
    try {
        for (const std::string& part : parts) {
            if (part == "ingest") Ingest(lines, migrations);
            if (part == "follow") Follow(rates);
            if (part == "memory") Memory(megabytes);
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::cerr << "bench_line_upload: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
