// A whole discovery scan on a simulated station with two controllers:
// configuration reads per scan, CPU time per scan, and the scan's paced time.
// Then the scan's 65,280 ID reads side by side on the simulated station and
// on this machine's real bus through the Linux hardware backend (root only),
// and a whole scan on the real bus, which lists the bus again each time as a
// Refresh does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>

#include "hw/Utility.h"
#include "ops/Interctl.h"
#include "pcihw/PciHardware.h"
#include "platform/Privileges.h"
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

// Offset 0 of every function the scan reads: bus 0-254, device 0-31, function 0-7.
uint32_t ReadEveryId(IAccessLib& lib) {
    uint32_t present = 0;
    for (uint32_t bus = 0; bus < 255; ++bus)
        for (uint32_t dev = 0; dev < 32; ++dev)
            for (uint32_t fn = 0; fn < 8; ++fn) present += lib.PCI_Read_DWORD(bus, dev, fn, 0) != 0xFFFFFFFF;
    return present;
}

void BM_IdReadsSimulated(benchmark::State& state) {
    VirtualClock clock;
    sim::SimStation station(clock);
    for (uint8_t bus : {2, 3}) station.AddFunction(bus, 0, 0, 0x1F45, 0x4510).MakeController();
    station.AddFunction(0, 0, 0, 0x8086, 0x1234);
    station.LoadZelIODriver();
    uint32_t present = 0;
    for (auto _ : state) benchmark::DoNotOptimize(present = ReadEveryId(station));
    state.counters["functions_present"] = present;
}
BENCHMARK(BM_IdReadsSimulated)->Unit(benchmark::kMillisecond);

bool RealBusUsable(benchmark::State& state) {
    if (!std::filesystem::is_directory("/sys/bus/pci/devices")) {
        state.SkipWithError("no PCI sysfs on this machine");
        return false;
    }
    if (std::string missing = platform::MissingHardwarePrivileges(); !missing.empty()) {
        state.SkipWithError("not root: the real bus needs root privileges");
        return false;
    }
    return true;
}

void BM_IdReadsRealBus(benchmark::State& state) {
    if (!RealBusUsable(state)) return;
    pcihw::PciHardware hw(pcihw::HardwareOptions{ShippedSupportedIds(), true});
    if (hw.LoadZelIODriver() == 0) {
        state.SkipWithError(hw.LoadError().c_str());
        return;
    }
    uint32_t present = 0;
    for (auto _ : state) benchmark::DoNotOptimize(present = ReadEveryId(hw));
    state.counters["functions_present"] = present;
}
BENCHMARK(BM_IdReadsRealBus)->Unit(benchmark::kMillisecond);

// What the listing saves: the same 65,280 ID reads, each trying the
// function's sysfs configuration file.
void BM_IdReadsBruteForceSysfs(benchmark::State& state) {
    if (!RealBusUsable(state)) return;
    uint32_t present = 0;
    for (auto _ : state) {
        present = 0;
        for (uint32_t bus = 0; bus < 255; ++bus)
            for (uint32_t dev = 0; dev < 32; ++dev)
                for (uint32_t fn = 0; fn < 8; ++fn) {
                    char path[64];
                    std::snprintf(path, sizeof path, "/sys/bus/pci/devices/0000:%02x:%02x.%x/config", bus, dev, fn);
                    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
                    if (fd < 0) continue;
                    uint32_t id = 0;
                    present += ::pread(fd, &id, 4, 0) == 4;
                    ::close(fd);
                }
    }
    state.counters["functions_present"] = present;
}
BENCHMARK(BM_IdReadsBruteForceSysfs)->Unit(benchmark::kMillisecond);

// No controller on this machine: the scan ends after its ID reads, and each
// scan after the first lists the bus again through libpci.
void BM_ScanPciBusRealBus(benchmark::State& state) {
    if (!RealBusUsable(state)) return;
    pcihw::PciHardware hw(pcihw::HardwareOptions{ShippedSupportedIds(), true});
    if (hw.LoadZelIODriver() == 0) {
        state.SkipWithError(hw.LoadError().c_str());
        return;
    }
    VirtualClock clock;
    CSPICtl spi(hw, clock);
    CInterctl ops(hw, clock, spi);
    CUtility util(std::filesystem::temp_directory_path().string());
    for (auto _ : state) benchmark::DoNotOptimize(ops.ScanPciBus(util, 0));
    state.counters["functions_listed"] = double(hw.Functions().size());
}
BENCHMARK(BM_ScanPciBusRealBus)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
