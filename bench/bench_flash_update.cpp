// A 128 KB update (erase, blank check, program, verify) and a 128 KB check on
// a simulated part with 256-byte pages (MX25L100(2)5C/1006E) and on an SST
// part (SST25VF010A).
//
// BM_Update / BM_Check: virtual clock, no time charged per access, so flash
// busy times pass only with the engine's pauses. Counters: access-library
// operations per KB of image, and the simulated seconds. (access_us 1 charges
// 1 us per access, about what a configuration access costs on a card.)
// BM_UpdateRealTime: the same update on a real-time clock (scale 0: the
// system clock; otherwise a scaled clock), run once: CPU time against wall time.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "ops/Interctl.h"
#include "platform/Clock.h"
#include "sim/SpiFlashModel.h"
#include "sim/StationFile.h"
#include "spi/FlashPart.h"
#include "spi/SpiCtl.h"

namespace {

using namespace j45x;

constexpr uint32_t kImageSize = 128 * 1024;

std::string StationText(int row, int accessUs) {
    return R"({ "access_time_us": )" + std::to_string(accessUs) + R"(, "functions": [ { "bus": 2, "device": 0, "function": 0,
      "vendor_id": "0x1F45", "device_id": "0x4512", "controller": { "flash": { "part": )" +
           std::to_string(row) + " } } } ] }";
}

std::vector<uint8_t> Image() {
    std::vector<uint8_t> image(kImageSize);
    uint32_t x = 0x4512;
    for (uint8_t& b : image) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return image;
}

struct Rig {
    Rig(IClock& clock, int row, int accessUs = 0) {
        std::string error;
        station = sim::BuildStationFromText(StationText(row, accessUs), ".", clock, error);
        spi = std::make_unique<CSPICtl>(*station, clock);
        ops = std::make_unique<CInterctl>(*station, clock, *spi);
        station->LoadZelIODriver();
        record.ucBus = 2;
        part = g_aFlashPartTable[row - 1];
    }
    sim::SpiFlashModel& Flash() { return *sim::FindSpiInterface(*station, 2, 0, 0)->Flash(); }
    std::unique_ptr<sim::SimStation> station;
    std::unique_ptr<CSPICtl> spi;
    std::unique_ptr<CInterctl> ops;
    ControllerInfo record{};
    FlashPartInfo part{};
};

void Report(benchmark::State& state, const sim::StationStats& stats, uint64_t simMs, int32_t rc) {
    const double kb = kImageSize / 1024.0;
    state.counters["ops_per_KB"] = static_cast<double>(stats.Total()) / kb;
    state.counters["cfg_reads_per_KB"] = static_cast<double>(stats.cfgReadByte + stats.cfgReadDword) / kb;
    state.counters["cfg_writes_per_KB"] = static_cast<double>(stats.cfgWriteByte + stats.cfgWriteDword) / kb;
    state.counters["sim_s"] = static_cast<double>(simMs) / 1000.0;
    if (rc != 0) state.SkipWithError("the procedure failed");
}

void RunOnce(benchmark::State& state, uint8_t bUpdate) {
    const int row = static_cast<int>(state.range(0));
    const int accessUs = static_cast<int>(state.range(1));
    const std::vector<uint8_t> image = Image();
    for (auto _ : state) {
        state.PauseTiming();
        VirtualClock clock;
        Rig rig(clock, row, accessUs);
        if (!bUpdate) std::copy(image.begin(), image.end(), rig.Flash().Content().begin());
        rig.station->ResetStats();
        const uint64_t start = clock.NowMs();
        state.ResumeTiming();
        int32_t rc = rig.ops->Update_Firmware_Check(0, rig.record, rig.part, image.data(), kImageSize, bUpdate);
        state.PauseTiming();
        Report(state, rig.station->Stats(), clock.NowMs() - start, rc);
        state.ResumeTiming();
    }
}

void BM_Update(benchmark::State& state) { RunOnce(state, 1); }
void BM_Check(benchmark::State& state) { RunOnce(state, 0); }

void BM_UpdateRealTime(benchmark::State& state) {
    const int row = static_cast<int>(state.range(0));
    const double scale = static_cast<double>(state.range(1));
    const std::vector<uint8_t> image = Image();
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<IClock> clock;
        if (scale == 0) clock = std::make_unique<SystemClock>();
        else clock = std::make_unique<ScaledClock>(scale);
        Rig rig(*clock, row);
        rig.station->ResetStats();
        const uint64_t start = clock->NowMs();
        state.ResumeTiming();
        int32_t rc = rig.ops->Update_Firmware_Check(0, rig.record, rig.part, image.data(), kImageSize, 1);
        state.PauseTiming();
        Report(state, rig.station->Stats(), clock->NowMs() - start, rc);
        state.ResumeTiming();
    }
}

}  // namespace

// access_us 0 as asked for the figures; 1 shows the polls when accesses take
// about the time they take on a card.
BENCHMARK(BM_Update)->ArgNames({"row", "access_us"})->ArgsProduct({{2, 49}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Check)->ArgNames({"row", "access_us"})->ArgsProduct({{2, 49}, {0}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateRealTime)
    ->ArgNames({"row", "scale"})
    ->Args({2, 0})
    ->Args({2, 20})
    ->Args({49, 0})
    ->Args({49, 20})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
