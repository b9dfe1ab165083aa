// The one simulated station of the tests (and the benchmarks): a station on a
// virtual clock (or a given one) with the tool's engine objects over it.
//
// Built from station-file text, so every fault a test uses is a fault an
// engineer can put in a station file too (sim/README.md), or empty with the
// standard ACPI tables for tests that add functions in code. Header only,
// without GoogleTest: a station text the loader refuses throws with its
// message, which fails the test that built it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hw/ControllerInfo.h"
#include "ops/Interctl.h"
#include "hw/Utility.h"
#include "platform/Clock.h"
#include "sim/Acpi.h"
#include "sim/LoopbackModel.h"
#include "sim/SpiFlashModel.h"
#include "sim/Station.h"
#include "sim/StationFile.h"
#include "spi/FlashPart.h"
#include "spi/SpiCtl.h"

namespace j45x::test {

// The base of the memory-mapped configuration space of every test station.
inline constexpr uint32_t kEcam = 0xE0000000;

// How the station offers its ACPI tables: in the BIOS area, or only as a
// kernel without /dev/mem does (the MCFG table whole, no physical memory).
enum class TablePath { kBiosArea, kKernel };

inline const char* TablePathText(TablePath path) {
    return path == TablePath::kBiosArea ? "BiosArea" : "KernelMcfg";
}
// Test names for a suite over both paths (takes a GoogleTest TestParamInfo).
struct TablePathNamer {
    template <typename ParamInfo>
    std::string operator()(const ParamInfo& info) const {
        return TablePathText(info.param);
    }
};
inline constexpr TablePathNamer TablePathName{};
inline void PrintTo(TablePath path, std::ostream* os) { *os << TablePathText(path); }

// PHY settings and driving values as a card comes from the factory.
inline const char* const kPlainRegisters =
    R"({ "0x0A00": "0x00030000", "0x0A04": "0x00000010", "0x0CA0": "0x11223344", "0x0CA4": "0x3A2A1A0A",
         "0x0CAC": "0x55667788", "0x0DA0": "0x99AABBCC", "0x0DA4": "0x3B2B1B0B", "0x0DAC": "0xDDEEFF01" })";

// The station text for one controller at 02:00.0 with the given "flash" object
// (empty: no flash object at all).
inline std::string OneControllerStation(const std::string& flashJson, uint32_t accessUs,
                                        const std::string& stateFolder = "") {
    std::string text = "{ \"access_time_us\": " + std::to_string(accessUs) + ",";
    if (!stateFolder.empty()) text += " \"state_folder\": \"" + stateFolder + "\",";
    text += R"( "functions": [ { "bus": 2, "device": 0, "function": 0, "vendor_id": "0x1F45",
                "device_id": "0x4512", "controller": {)";
    if (!flashJson.empty()) text += " \"flash\": " + flashJson;
    text += " } } ] }";
    return text;
}

// Controller n at bus 2 + n, device 0, function 0, with the given "loopback"
// object (empty: none) and "registers".
inline std::string ControllerEntry(int n, const std::string& loopbackJson, const std::string& registersJson) {
    std::string entry = R"({ "bus": )" + std::to_string(2 + n) +
                        R"(, "device": 0, "function": 0, "vendor_id": "0x1F45", "device_id": "0x4512",
                            "controller": { "registers": )" + registersJson;
    if (!loopbackJson.empty()) entry += R"(, "loopback": )" + loopbackJson;
    return entry + " } }";
}

inline std::string LoopbackStation(const std::string& loopbackJson, int controllers, const std::string& registersJson) {
    std::string text = R"({ "ecam_base": "0xE0000000", "functions": [)";
    for (int n = 0; n < controllers; ++n) text += (n ? ", " : "") + ControllerEntry(n, loopbackJson, registersJson);
    return text + "] }";
}

class TestStation {
public:
    // ---- builders
    // Any station text; relative names are taken from dir. The driver is
    // loaded; with bJournal every access is recorded.
    explicit TestStation(const std::string& text, const std::string& dir = ".", IClock* external = nullptr,
                         bool bJournal = false, TablePath tablePath = TablePath::kBiosArea)
        : path(tablePath),
          time(external != nullptr ? *external : clock),
          m_station(Build(text, dir, time)),
          station(*m_station),
          spi(station, time),
          ops(station, time, spi),
          util(std::filesystem::temp_directory_path().string()) {
        station.LoadZelIODriver();
        // Every controller of the text, numbered by location, as a scan
        // without flash identification would record them.
        for (sim::SimFunction* fn : station.Controllers()) {
            if (util.m_ucControllerCount >= 4) break;
            ControllerInfo& rec = util.m_aController[util.m_ucControllerCount];
            rec = RecordAt(fn->Bus(), fn->Device(), fn->Function());
            rec.ucIndex = util.m_ucControllerCount++;
        }
        if (util.m_ucControllerCount > 0) record = util.m_aController[0];
        station.SetJournal(bJournal);
    }

    // One controller at 02:00.0 with a flash (see OneControllerStation).
    static TestStation Flash(const std::string& flashJson, uint32_t accessUs = 1, const std::string& dir = ".",
                             const std::string& stateFolder = "", IClock* external = nullptr) {
        return TestStation(OneControllerStation(flashJson, accessUs, stateFolder), dir, external);
    }
    // 1 to 4 controllers at bus 2 + n with the loopback engine, the access
    // journal on.
    static TestStation Loopback(const std::string& loopbackJson = "", int controllers = 1,
                                const std::string& registersJson = kPlainRegisters) {
        return TestStation(LoopbackStation(loopbackJson, controllers, registersJson), ".", nullptr, true);
    }
    // No function at all; the standard ACPI tables, or without them no RSDP
    // (an empty RSDT at 0x7FFE0000) for tests that write their own
    // (UseAcpi), offered the way tablePath says. Tests add functions in code
    // (AddController).
    static TestStation Empty(bool withAcpi = true, TablePath tablePath = TablePath::kBiosArea) {
        const std::string tables = tablePath == TablePath::kKernel ? R"("firmware_tables": "kernel", )" : "";
        return TestStation(withAcpi ? "{ " + tables + R"("ecam_base": "0xE0000000", "functions": [] })"
                                    : "{ " + tables +
                                          R"("ecam_base": "0xE0000000", "acpi": { "rsdt_address": "0x7FFE0000" },
                                             "functions": [] })",
                           ".", nullptr, false, tablePath);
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

    TestStation(const TestStation&) = delete;
    TestStation& operator=(const TestStation&) = delete;

    // ---- building in code
    // A J45x controller with the first shipped ID unless told otherwise.
    sim::SimFunction& AddController(uint8_t bus, uint8_t dev = 0, uint8_t fn = 0, uint16_t deviceId = 0x4510) {
        sim::SimFunction& f = station.AddFunction(bus, dev, fn, 0x1F45, deviceId);
        f.MakeController();
        f.Config()[0x92] = 0x12;
        return f;
    }
    // A record for the controller at bus:dev.fn as discovery would make it.
    static ControllerInfo RecordAt(uint8_t bus, uint8_t dev = 0, uint8_t fn = 0) {
        ControllerInfo r;
        r.ucBus = bus;
        r.ucDevice = dev;
        r.ucFunction = fn;
        r.dwCfgBase = kEcam + (uint32_t(bus) << 20) + (uint32_t(dev) << 15) + (uint32_t(fn) << 12);
        return r;
    }

    // ---- the controllers of the text, in location order
    const ControllerInfo& Record(int n = 0) const { return util.m_aController[n]; }
    sim::SimFunction& Function(int n = 0) {
        const ControllerInfo& r = Record(n);
        return *station.FindFunction(r.ucBus, r.ucDevice, r.ucFunction);
    }
    sim::LoopbackEngine& Engine(int n = 0) { return *Function(n).FindDevice<sim::LoopbackEngine>(); }
    uint8_t Reg8(uint16_t wAddr, int n = 0) { return Function(n).Register8(wAddr); }
    sim::SpiInterfaceModel& Interface(int n = 0) { return *Function(n).FindDevice<sim::SpiInterfaceModel>(); }
    sim::SpiFlashModel& Flash(int n = 0) { return *Interface(n).Flash(); }
    // The tool's row of the part the flash is.
    const FlashPartInfo& TablePart(int n = 0) { return *FindFlashPartByName(Flash(n).Part().part); }
    std::vector<uint8_t> FlashBytes(uint32_t from, uint32_t count, int n = 0) {
        std::vector<uint8_t> out(count);
        for (uint32_t i = 0; i < count; ++i) out[i] = Flash(n).Peek(from + i);
        return out;
    }
    void Fill(const std::vector<uint8_t>& bytes, uint32_t at = 0, int n = 0) {
        std::copy(bytes.begin(), bytes.end(), Flash(n).Content().begin() + at);
    }

    // ---- the access journal
    // The values of every memory write that began at register wAddr of controller n.
    std::vector<uint32_t> WritesTo(uint16_t wAddr, int n = 0) const {
        std::vector<uint32_t> values;
        for (const sim::Access& a : station.Journal())
            if (a.kind == sim::Access::WriteMem && a.address == Record(n).dwCfgBase + wAddr) values.push_back(a.value);
        return values;
    }
    // Memory reads of the double word holding register wAddr.
    size_t ReadsOf(uint16_t wAddr, int n = 0) const {
        size_t count = 0;
        for (const sim::Access& a : station.Journal())
            if (a.kind == sim::Access::ReadMem && a.address == Record(n).dwCfgBase + (wAddr & ~3u)) ++count;
        return count;
    }

    static std::unique_ptr<sim::SimStation> Build(const std::string& text, const std::string& dir, IClock& clock) {
        std::string error;
        auto built = sim::BuildStationFromText(text, dir, clock, error);
        if (!built) throw std::runtime_error(error);
        return built;
    }

    TablePath path;      // how the station offers its ACPI tables
    VirtualClock clock;  // the station's clock unless an external one was given
    IClock& time;        // the clock the station and the engine run on

private:
    std::unique_ptr<sim::SimStation> m_station;

public:
    sim::SimStation& station;
    CSPICtl spi;
    CInterctl ops;
    CUtility util;
    ControllerInfo record{};  // the first controller's
};

// Deterministic image bytes with every value, zeros and 0xFF runs included.
inline std::vector<uint8_t> TestImage(uint32_t size, uint32_t seed = 1) {
    std::vector<uint8_t> image(size);
    uint32_t x = seed * 2654435761u + 12345u;
    for (uint32_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        image[i] = static_cast<uint8_t>(x >> 24);
    }
    return image;
}

inline const FlashPartInfo& Row(int row) { return g_aFlashPartTable[row - 1]; }

}  // namespace j45x::test
