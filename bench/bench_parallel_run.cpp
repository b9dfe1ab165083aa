// Serial against parallel: the same auto-mode run of four simulated
// controllers (a 128 KB update and the three-generation loopback test on
// both ports), one controller after the other under the worker lock, and
// side by side with the access library serialised; and one controller alone
// for the goal. Each run on a scaled clock, all in one go. Counters, in clock
// seconds:
//   one_s        one controller alone
//   serial_s     four controllers, one after the other
//   parallel_s   four controllers side by side (tool configuration parallel_run)
//   serial_x     serial_s / one_s (about 4)
//   parallel_x   parallel_s / one_s (goal <= 1.3)
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "BenchRun.h"
#include "ops/Interctl.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "run/RunControl.h"
#include "settings/Ini.h"
#include "settings/ToolConfig.h"
#include "sim/StationFile.h"
#include "spi/SpiCtl.h"

namespace {

using namespace j45x;
using j45x::bench::EndView;

constexpr uint32_t kImageSize = 128 * 1024;

std::string StationText(int controllers) {
    std::string text = R"({ "access_time_us": 0, "functions": [)";
    for (int i = 0; i < controllers; ++i) {
        if (i) text += ",";
        text += R"({ "bus": )" + std::to_string(2 + i) +
                R"(, "device": 0, "function": 0, "vendor_id": "0x1F45", "device_id": "0x4512",
                  "controller": { "registers": { "0x0E5C": "0x00000020" }, "flash": { "part": 2 },
                  "loopback": { "gen3": true, "ports": [ { "internal": "pass" }, { "internal": "pass" } ] } } })";
    }
    return text + "] }";
}


// One auto-mode run; its wall time in clock seconds (and its exit code).
double RunOnce(const std::filesystem::path& dir, double scale, int controllers, bool parallel, int32_t& code) {
    ScaledClock clock(scale);
    std::string error;
    auto station = sim::BuildStationFromText(StationText(controllers), ".", clock, error);
    CSPICtl spi(*station, clock);
    CInterctl ops(*station, clock, spi);
    CUtility util(dir.string());
    CIni ini = j45x::bench::UpdateAndLoopbackSettings();
    station->LoadZelIODriver();
    ops.ScanPciBus(util, 1);
    ToolConfig config;
    config.parallelRun = parallel;
    EndView view;
    RunControl run(RunServices{*station, clock, ops, util, ini, view, &config});
    const uint64_t t0 = clock.NowUs();
    run.Start(MakeRunParams(ini), RunOptions{true, true, false});
    code = view.WaitForEnd();
    const uint64_t t1 = clock.NowUs();
    run.Wait();
    return double(t1 - t0) / 1e6;
}

void BM_SerialAgainstParallel(benchmark::State& state) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "j45x-bench-parallel";
    std::filesystem::create_directories(dir);
    std::string image(kImageSize, '\0');
    image[0] = '\xAA', image[1] = '\x55', image[2] = '\xAA', image[3] = '\x55';
    for (uint32_t i = 4; i < kImageSize; ++i) image[i] = char((i * 2654435761u) >> 24);
    platform::WriteFileAtomically((dir / "base.rom").string(), image);
    const double scale = double(state.range(0));
    for (auto _ : state) {
        int32_t oneCode = 0, serialCode = 0, parallelCode = 0;
        const double one = RunOnce(dir, scale, 1, false, oneCode);
        const double serial = RunOnce(dir, scale, 4, false, serialCode);
        const double parallel = RunOnce(dir, scale, 4, true, parallelCode);
        state.counters["one_s"] = one;
        state.counters["serial_s"] = serial;
        state.counters["parallel_s"] = parallel;
        state.counters["serial_x"] = serial / one;
        state.counters["parallel_x"] = parallel / one;
        state.counters["exit_codes"] = double(oneCode == 0 && serialCode == 0 && parallelCode == 0 ? 0 : -1);
    }
    std::filesystem::remove_all(dir);
}

// The argument is the clock's scale (10: ten times real time).
BENCHMARK(BM_SerialAgainstParallel)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
