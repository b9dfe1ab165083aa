// A station of one or two controllers on the virtual clock, for the loopback
// and test-mode tests. Controller n sits at bus 2 + n, device 0, function 0.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hw/Utility.h"
#include "ops/Interctl.h"
#include "platform/Clock.h"
#include "sim/LoopbackModel.h"
#include "sim/Station.h"
#include "sim/StationFile.h"
#include "spi/SpiCtl.h"

namespace j45x::test {

// Builds a simulated station from generated JSON and connects the register, SPI and
// controller-record objects to it. ControllerEntry writes one controller's JSON, Build joins the
// entries and parses them, and the LoopbackBench constructor then loads the driver, fills the
// records by hand and turns on the journal. Tests drive Ops() with a Record() and afterwards look
// at the engine, the registers or the journal. This base must equal the ecam_base text in Build,
// since the record addresses are computed from it.
inline constexpr uint32_t kEcam = 0xE0000000;

// PHY settings and driving values as a card comes from the factory.
inline const char* const kPlainRegisters =
    R"({ "0x0A00": "0x00030000", "0x0A04": "0x00000010", "0x0CA0": "0x11223344", "0x0CA4": "0x3A2A1A0A",
         "0x0CAC": "0x55667788", "0x0DA0": "0x99AABBCC", "0x0DA4": "0x3B2B1B0B", "0x0DAC": "0xDDEEFF01" })";

// Both JSON arguments are pasted in unchanged, so each must be a complete object. An empty
// loopbackJson leaves the "loopback" key out altogether.
inline std::string ControllerEntry(int n, const std::string& loopbackJson, const std::string& registersJson) {
    std::string entry = R"({ "bus": )" + std::to_string(2 + n) +
                        R"(, "device": 0, "function": 0, "vendor_id": "0x1F45", "device_id": "0x4512",
                            "controller": { "registers": )" + registersJson;
    if (!loopbackJson.empty()) entry += R"(, "loopback": )" + loopbackJson;
    return entry + " } }";
}

class LoopbackBench {
public:
    explicit LoopbackBench(const std::string& loopbackJson = "", int controllers = 1,
                           const std::string& registersJson = kPlainRegisters)
        : m_station(Build(loopbackJson, controllers, registersJson, m_clock)),
          m_spi(*m_station, m_clock),
          m_ops(*m_station, m_clock, m_spi),
          m_util("") {
        m_station->LoadZelIODriver();
        for (int n = 0; n < controllers; ++n) {
            ControllerInfo& rec = m_util.m_aController[n];
            rec.ucIndex = static_cast<uint8_t>(n);
            rec.ucBus = static_cast<uint8_t>(2 + n);
            // Each bus takes 1 MB of configuration space, and device 0, function 0 adds no offset:
            // bus 2 gives 0xE0200000, bus 3 gives 0xE0300000.
            rec.dwCfgBase = kEcam + (uint32_t(rec.ucBus) << 20);
        }
        m_util.m_ucControllerCount = static_cast<uint8_t>(controllers);
        m_station->SetJournal(true);
    }

    sim::SimStation& Station() { return *m_station; }
    CInterctl& Ops() { return m_ops; }
    VirtualClock& Clock() { return m_clock; }
    CUtility& Util() { return m_util; }
    const ControllerInfo& Record(int n = 0) const { return m_util.m_aController[n]; }
    // The result of the lookup is dereferenced at once, so n must be below the controller count
    // given to the constructor.
    sim::SimFunction& Function(int n = 0) { return *m_station->FindFunction(uint8_t(2 + n), 0, 0); }
    sim::LoopbackEngine& Engine(int n = 0) { return *Function(n).FindDevice<sim::LoopbackEngine>(); }
    uint8_t Reg8(uint16_t wAddr, int n = 0) { return Function(n).Register8(wAddr); }

    // The values of every memory write that began at register wAddr of controller n.
    std::vector<uint32_t> WritesTo(uint16_t wAddr, int n = 0) const {
        // Only the start address is compared: a block write beginning at 0x0CA0 is found under
        // 0x0CA0, not under 0x0CA4.
        std::vector<uint32_t> values;
        for (const sim::Access& a : m_station->Journal())
            if (a.kind == sim::Access::WriteMem && a.address == Record(n).dwCfgBase + wAddr) values.push_back(a.value);
        return values;
    }
    // Memory reads of the double word holding register wAddr.
    size_t ReadsOf(uint16_t wAddr, int n = 0) const {
        // Registers in one double word share a count: 0x0C42 and 0x0C43 both round down to 0x0C40.
        size_t count = 0;
        for (const sim::Access& a : m_station->Journal())
            if (a.kind == sim::Access::ReadMem && a.address == Record(n).dwCfgBase + (wAddr & ~3u)) ++count;
        return count;
    }

private:
    // Static because it runs in the constructor's initializer list, before the other members
    // exist; it works from its arguments alone.
    static std::unique_ptr<sim::SimStation> Build(const std::string& loopbackJson, int controllers,
                                                  const std::string& registersJson, IClock& clock) {
        std::string text = R"({ "ecam_base": "0xE0000000", "functions": [)";
        for (int n = 0; n < controllers; ++n)
            text += (n ? ", " : "") + ControllerEntry(n, loopbackJson, registersJson);
        text += "] }";
        std::string error;
        auto station = sim::BuildStationFromText(text, ".", clock, error);
        EXPECT_TRUE(station) << error;
        return station;
    }

    // The order of these members matters: they are constructed from top to bottom, so the clock
    // exists before Build receives it and the station before m_spi and m_ops do. Destruction runs
    // in reverse.
    VirtualClock m_clock;
    std::unique_ptr<sim::SimStation> m_station;
    CSPICtl m_spi;
    CInterctl m_ops;
    CUtility m_util;
};

}  // namespace j45x::test
