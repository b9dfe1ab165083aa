// Serial against parallel: the same auto-mode run of four simulated
// controllers (a 128 KB update and the three-generation loopback test on
// both ports), one controller after the other under the worker lock, and
// side by side with the access library serialised; and one controller alone
// for the goal. Each run on a scaled clock, all in one go. Counters, in clock
// seconds unless said otherwise:
//   one_s          one controller alone
//   serial_s       four controllers, one after the other
//   parallel_s     four controllers side by side (tool configuration parallel_run)
//   serial_x       serial_s / one_s (about 4)
//   parallel_x     parallel_s / one_s (goal <= 1.3)
//   serial_cpu_s   process CPU time (user + system, seconds) of the serial run
//   parallel_cpu_s the same for the parallel run (goal <= serial_cpu_s: the same work)
#include <benchmark/benchmark.h>

#include <filesystem>

#include "BenchRun.h"
#include "hw/RegisterAccess.h"

namespace {

using namespace j45x;
using namespace j45x::bench;

void BM_SerialAgainstParallel(benchmark::State& state) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "j45x-bench-parallel";
    WriteBaseImage(dir);
    const double scale = double(state.range(0));
    for (auto _ : state) {
        const RunFigures one = RunCards(dir, scale, 1, false, kDefaultRegisterPauseMs);
        const RunFigures serial = RunCards(dir, scale, 4, false, kDefaultRegisterPauseMs);
        const RunFigures parallel = RunCards(dir, scale, 4, true, kDefaultRegisterPauseMs);
        state.counters["one_s"] = one.clockS;
        state.counters["serial_s"] = serial.clockS;
        state.counters["parallel_s"] = parallel.clockS;
        state.counters["serial_x"] = serial.clockS / one.clockS;
        state.counters["parallel_x"] = parallel.clockS / one.clockS;
        state.counters["serial_cpu_s"] = serial.cpuS;
        state.counters["parallel_cpu_s"] = parallel.cpuS;
        state.counters["exit_codes"] = double(one.code == 0 && serial.code == 0 && parallel.code == 0 ? 0 : -1);
    }
    std::filesystem::remove_all(dir);
}

// The argument is the clock's scale (10: ten times real time).
BENCHMARK(BM_SerialAgainstParallel)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
