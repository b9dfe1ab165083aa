// The line database's uploader on a local server of its own (durable: fsync
// and synchronous commit on, as a site's server runs):
// - Upload100k: one `j45x-line upload` of a 100,000-line record (records/s).
// - FollowLatency: `upload --follow` running; the time from a line's append
//   to its row being readable, over 50 appends.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "LineFixture.h"

namespace {

using namespace j45x::test;

void Upload100k(benchmark::State& state) {
    LineDatabase db(PgServer::Options{true});
    const std::string station = db.AddStation("st01");
    const std::string record = db.dir / "runs.jsonl";
    std::mt19937 random(7);
    {
        std::string text;
        for (int n = 0; n < 100000; ++n) text += LineText(CardLine("st01", n, random));
        std::ofstream(record, std::ios::binary) << text;
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::remove((record + ".cursor").c_str());
        {
            pqxx::connection conn(db.admin);
            pqxx::work tx(conn);
            tx.exec("TRUNCATE cards, runs, record_ids, conflicts, refused_lines, upload_counts");
            tx.commit();
        }
        state.ResumeTiming();
        const CtlResult r = RunLine("upload --db " + Quoted(station) + " --record " + record);
        if (r.status != 0) state.SkipWithError(r.err.c_str());
    }
    if (db.Value<int>("SELECT count(*) FROM cards") != 100000) state.SkipWithError("rows missing");
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(Upload100k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void FollowLatency(benchmark::State& state) {
    LineDatabase db(PgServer::Options{true});
    const std::string station = db.AddStation("st01");
    const std::string record = db.dir / "runs.jsonl";
    LineProcess follow({"upload", "--follow", "--db", station, "--record", record}, db.dir / "follow.log");
    pqxx::connection conn(db.admin);
    std::mt19937 random(7);
    std::vector<double> latenciesMs;
    int n = 0;
    for (auto _ : state) {
        const nlohmann::json line = CardLine("st01", n++, random);
        const auto start = std::chrono::steady_clock::now();
        j45x::AppendRecordLine(record, LineText(line));
        for (;;) {
            pqxx::work tx(conn);
            if (tx.exec_params1("SELECT count(*) FROM cards WHERE record_id = $1", line["record_id"].get<std::string>())[0].as<int>() == 1)
                break;
            tx.abort();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        latenciesMs.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    std::sort(latenciesMs.begin(), latenciesMs.end());
    state.counters["median_ms"] = latenciesMs[latenciesMs.size() / 2];
    state.counters["worst_ms"] = latenciesMs.back();
}
BENCHMARK(FollowLatency)->Unit(benchmark::kMillisecond)->Iterations(50)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
