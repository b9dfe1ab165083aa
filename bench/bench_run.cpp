// A whole auto-mode production run of four simulated controllers: a 128 KB
// update and a three-generation loopback test of both ports on each, on a
// scaled clock (10 times real time, and real time), with the result log.
//
// The floor a run cannot beat is the time the hardware and the tool's fixed
// pauses take one controller after the other (the worker lock keeps them in
// series): every pause of 10 ms or more made on the run's clock, less the
// coordinator's 100 ms start pauses and 300 ms completion waits (which pass
// while the controllers are worked on), plus the flashes' busy time (erases, page programs, status writes).
// Short polling pauses are not in the floor: they are how the tool waits out
// the busy time. Counters, in clock seconds unless said otherwise:
//   wall_s      the run from Start to the end of the program
//   floor_s     fixed pauses plus busy time
//   ratio       wall_s / floor_s (goal <= 1.02)
//   cpu_pct     process CPU time over wall time (goal < 10)
//   peak_rss_mb the process's peak resident memory
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "BenchRun.h"
#include "ops/Interctl.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "run/RunControl.h"
#include "settings/Ini.h"
#include "sim/SpiFlashModel.h"
#include "sim/StationFile.h"
#include "spi/SpiCtl.h"

namespace {

using namespace j45x;
using j45x::bench::EndView;

constexpr int kControllers = 4;
constexpr uint32_t kImageSize = 128 * 1024;
constexpr uint32_t kFixedPauseMinMs = 10;

std::string StationText() {
    std::string text = R"({ "access_time_us": 0, "functions": [)";
    for (int i = 0; i < kControllers; ++i) {
        if (i) text += ",";
        text += R"({ "bus": )" + std::to_string(2 + i) +
                R"(, "device": 0, "function": 0, "vendor_id": "0x1F45", "device_id": "0x4512",
                  "controller": { "registers": { "0x0E5C": "0x00000020" }, "flash": { "part": 2 },
                  "loopback": { "gen3": true, "ports": [ { "internal": "pass" }, { "internal": "pass" } ] } } })";
    }
    return text + "] }";
}

// The run's clock, adding up the pauses made on it.
class PauseLedger final : public IClock {
public:
    explicit PauseLedger(IClock& base) : m_base(base) {}
    uint64_t NowMs() override { return m_base.NowMs(); }
    uint64_t NowUs() override { return m_base.NowUs(); }
    void Pause(uint32_t ms) override {
        Note(ms);
        m_base.Pause(ms);
    }
    // The status polls' short pauses: how the tool waits out busy time.
    void PauseUs(uint64_t us) override { m_base.PauseUs(us); }
    void Charge(uint64_t us) override { m_base.Charge(us); }
    // Pauses a worker makes on a condition variable (so a stop can cut them
    // short) are asked for here first.
    uint64_t PauseWallUs(uint32_t ms) const override {
        const_cast<PauseLedger*>(this)->Note(ms);
        return m_base.PauseWallUs(ms);
    }
    uint64_t FixedMs() const { return m_fixedMs; }
    uint64_t Count(uint32_t ms) const { return ms == 100 ? m_hundreds.load() : 0; }

private:
    void Note(uint32_t ms) {
        // The coordinator's completion wait (300 ms rounds) passes while
        // the workers work; it is no part of the floor.
        if (ms >= kFixedPauseMinMs && ms != kCompletionPollMs) m_fixedMs += ms;
        if (ms == 100) ++m_hundreds;
    }
    IClock& m_base;
    std::atomic<uint64_t> m_fixedMs{0};
    std::atomic<uint64_t> m_hundreds{0};
};


double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_AutoModeRun(benchmark::State& state) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "j45x-bench-run";
    std::filesystem::create_directories(dir);
    std::string image(kImageSize, '\0');
    image[0] = '\xAA', image[1] = '\x55', image[2] = '\xAA', image[3] = '\x55';
    for (uint32_t i = 4; i < kImageSize; ++i) image[i] = char((i * 2654435761u) >> 24);
    platform::WriteFileAtomically((dir / "base.rom").string(), image);

    const double scale = double(state.range(0));
    for (auto _ : state) {
        ScaledClock scaled(scale);
        PauseLedger clock(scaled);
        std::string error;
        auto station = sim::BuildStationFromText(StationText(), ".", scaled, error);
        CSPICtl spi(*station, clock);
        CInterctl ops(*station, clock, spi);
        CUtility util(dir.string());
        CIni ini = j45x::bench::UpdateAndLoopbackSettings();
        station->LoadZelIODriver();
        ops.ScanPciBus(util, 1);
        EndView view;
        RunControl run(RunServices{*station, clock, ops, util, ini, view});
        const uint64_t fixedBefore = clock.FixedMs(), hundredsBefore = clock.Count(100);
        uint64_t busyBefore = 0;
        for (int n = 0; n < kControllers; ++n)
            busyBefore += sim::FindSpiInterface(*station, uint8_t(2 + n), 0, 0)->Flash()->BusyTotalUs();

        const double cpu0 = CpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        run.Start(MakeRunParams(ini), RunOptions{true, true, true});
        const int32_t code = view.WaitForEnd();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = CpuSeconds() - cpu0;
        run.Wait();

        uint64_t busyUs = 0;
        for (int n = 0; n < kControllers; ++n)
            busyUs += sim::FindSpiInterface(*station, uint8_t(2 + n), 0, 0)->Flash()->BusyTotalUs();
        busyUs -= busyBefore;
        // The coordinator's start pauses pass while the first controller works.
        const uint64_t fixedMs = clock.FixedMs() - fixedBefore - 100 * uint64_t(kControllers);
        (void)hundredsBefore;
        const double floorS = double(fixedMs) / 1000.0 + double(busyUs) / 1e6;
        const double wallClockS = wall * scale;
        state.counters["wall_s"] = wallClockS;
        state.counters["fixed_pause_s"] = double(fixedMs) / 1000.0;
        state.counters["busy_s"] = double(busyUs) / 1e6;
        state.counters["floor_s"] = floorS;
        state.counters["ratio"] = wallClockS / floorS;
        state.counters["cpu_pct"] = 100.0 * cpu / wall;
        state.counters["exit_code"] = code;
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        state.counters["peak_rss_mb"] = double(u.ru_maxrss) / 1024.0;
    }
    std::filesystem::remove_all(dir);
}

// The argument is the clock's scale. The simulated station's own work (every
// flash byte read back over the SPI registers) costs real CPU time, which a
// scaled clock multiplies: scale 1 is the run as a station would see it.
BENCHMARK(BM_AutoModeRun)->Arg(10)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
