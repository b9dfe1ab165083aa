// A whole discovery scan on a simulated station with two controllers:
// configuration reads per scan, CPU time per scan, and the scan's paced time.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "hw/Utility.h"
#include "ops/Interctl.h"
#include "sim/Acpi.h"
#include "sim/Station.h"
#include "spi/SpiCtl.h"

namespace {

using namespace j45x;

void BM_ScanPciBus(benchmark::State& state) {
    VirtualClock clock;
    sim::SimStation station(clock);
    station.SetEcamBase(0xE0000000);
    sim::WriteAcpi(station, sim::StandardAcpi(0xE0000000));
    for (uint8_t bus : {2, 3}) station.AddFunction(bus, 0, 0, 0x1F45, 0x4510).MakeController();
    station.AddFunction(0, 0, 0, 0x8086, 0x1234);
    station.LoadZelIODriver();
    CSPICtl spi(station, clock);
    CInterctl ops(station, clock, spi);
    CUtility util(std::filesystem::temp_directory_path().string());
    uint64_t scans = 0;
    station.ResetStats();
    uint64_t startMs = clock.NowMs();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ops.ScanPciBus(util, 0));
        ++scans;
    }
    const sim::StationStats& s = station.Stats();
    state.counters["cfg_reads_per_scan"] = double(s.cfgReadDword + s.cfgReadByte) / double(scans);
    state.counters["id_reads_per_scan"] = double(s.cfgReadDword) / double(scans);
    state.counters["mem_reads_per_scan"] = double(s.readMem) / double(scans);
    state.counters["paced_ms_per_scan"] = double(clock.NowMs() - startMs) / double(scans);
}
BENCHMARK(BM_ScanPciBus)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
