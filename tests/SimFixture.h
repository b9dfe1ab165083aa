// Small simulated stations built in the test, on a virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "TempDir.h"
#include "hw/Utility.h"
#include "ops/Interctl.h"
#include "sim/Acpi.h"
#include "sim/Station.h"
#include "spi/SpiCtl.h"

namespace j45x::test {

inline constexpr uint32_t kEcam = 0xE0000000;

// How the station offers its ACPI tables: in the BIOS area, or only as a
// kernel without /dev/mem does (the MCFG table whole, no physical memory).
enum class TablePath { kBiosArea, kKernel };

inline const char* TablePathText(TablePath path) {
    return path == TablePath::kBiosArea ? "BiosArea" : "KernelMcfg";
}
inline std::string TablePathName(const testing::TestParamInfo<TablePath>& info) { return TablePathText(info.param); }
inline void PrintTo(TablePath path, std::ostream* os) { *os << TablePathText(path); }

// A station with the standard ACPI tables and whatever functions a test adds.
struct SimBench {
    VirtualClock clock;
    sim::SimStation station{clock};
    CSPICtl spi{station, clock};
    CInterctl ops{station, clock, spi};
    CUtility util{std::filesystem::temp_directory_path().string()};
    TablePath path;

    explicit SimBench(bool withAcpi = true, TablePath tablePath = TablePath::kBiosArea) : path(tablePath) {
        station.SetEcamBase(kEcam);
        if (withAcpi) UseAcpi(sim::StandardAcpi(kEcam));
        station.LoadZelIODriver();
    }

    // Places the tables the way the station's path offers them.
    void UseAcpi(const sim::AcpiLayout& layout) {
        sim::WriteAcpi(station, layout);
        if (path == TablePath::kKernel) sim::OfferAcpiAsKernel(station, layout);
    }

    // The next lookup of the base fails: a BIOS area read fails once, or the
    // kernel's table is gone.
    void FailNextLookup() {
        if (path == TablePath::kBiosArea) station.AddReadMemFault({0xF0000, -1, 1});
        else station.HideFirmwareMemory({});
    }

    // A J45x controller with the first shipped ID unless told otherwise.
    sim::SimFunction& AddController(uint8_t bus, uint8_t dev = 0, uint8_t fn = 0, uint16_t deviceId = 0x4510) {
        sim::SimFunction& f = station.AddFunction(bus, dev, fn, 0x1F45, deviceId);
        f.MakeController();
        f.Config()[0x92] = 0x12;
        return f;
    }

    // A record for a controller at bus:0.0 as discovery would make it.
    ControllerInfo Record(uint8_t bus, uint8_t dev = 0, uint8_t fn = 0) const {
        ControllerInfo r;
        r.ucBus = bus;
        r.ucDevice = dev;
        r.ucFunction = fn;
        r.dwCfgBase = kEcam + (uint32_t(bus) << 20) + (uint32_t(dev) << 15) + (uint32_t(fn) << 12);
        return r;
    }
};

}  // namespace j45x::test
