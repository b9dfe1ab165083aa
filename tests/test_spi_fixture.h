// A one-controller simulated station with a flash, on a virtual clock, and
// the engine objects over it. Shared by the flash, engine and update tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hw/ControllerInfo.h"
#include "ops/Interctl.h"
#include "platform/Clock.h"
#include "sim/SpiFlashModel.h"
#include "sim/StationFile.h"
#include "spi/FlashPart.h"
#include "spi/SpiCtl.h"

namespace j45x::test {

// The station text for one controller at 02:00.0 with the given "flash" object
// (empty: no flash object at all).
inline std::string OneControllerStation(const std::string& flashJson, uint32_t accessUs,
                                        const std::string& stateFolder = "") {
    // The text is joined from pieces, so flashJson must be valid JSON by itself. The optional
    // state folder brings its own trailing comma, which works because the functions member always
    // follows.
    std::string text = "{ \"access_time_us\": " + std::to_string(accessUs) + ",";
    if (!stateFolder.empty()) text += " \"state_folder\": \"" + stateFolder + "\",";
    text += R"( "functions": [ { "bus": 2, "device": 0, "function": 0, "vendor_id": "0x1F45",
                "device_id": "0x4512", "controller": {)";
    if (!flashJson.empty()) text += " \"flash\": " + flashJson;
    text += " } } ] }";
    return text;
}

struct FlashStation {
    explicit FlashStation(const std::string& flashJson, uint32_t accessUs = 1, const std::string& dir = ".",
                          const std::string& stateFolder = "")
        : station(Build(OneControllerStation(flashJson, accessUs, stateFolder), dir, clock)),
          spi(*station, clock),
          ops(*station, clock, spi) {
        // The driver is loaded here so that a test can use spi and ops at once. Only the bus is
        // set in the record; device and function keep the zeros of its initializer, which matches
        // 02:00.0 in the station text.
        station->LoadZelIODriver();
        record.ucBus = 2;
    }

    static std::unique_ptr<sim::SimStation> Build(const std::string& text, const std::string& dir,
                                                  IClock& clock) {
        std::string error;
        auto built = sim::BuildStationFromText(text, dir, clock, error);
        EXPECT_TRUE(built) << error;
        return built;
    }

    // The address must stay the same as in OneControllerStation. Both accessors dereference what
    // they find, so they are for stations whose controller has a flash.
    sim::SpiInterfaceModel& Interface() { return *sim::FindSpiInterface(*station, 2, 0, 0); }
    sim::SpiFlashModel& Flash() { return *Interface().Flash(); }
    std::vector<uint8_t> FlashBytes(uint32_t from, uint32_t count) {
        std::vector<uint8_t> out(count);
        for (uint32_t i = 0; i < count; ++i) out[i] = Flash().Peek(from + i);
        return out;
    }
    void Fill(const std::vector<uint8_t>& bytes, uint32_t at = 0) {
        // Nothing is resized: at plus the number of bytes must not exceed the size of the flash
        // content.
        std::copy(bytes.begin(), bytes.end(), Flash().Content().begin() + at);
    }

    // Members are initialized in the order of declaration. The clock must come first because Build
    // takes a reference to it, then the station, then spi and ops, which refer to both.
    VirtualClock clock;
    std::unique_ptr<sim::SimStation> station;
    CSPICtl spi;
    CInterctl ops;
    ControllerInfo record{};
};

// Deterministic image bytes with every value, zeros and 0xFF runs included.
inline std::vector<uint8_t> TestImage(uint32_t size, uint32_t seed = 1) {
    std::vector<uint8_t> image(size);
    // Unsigned arithmetic wraps by definition, so the same seed gives the same bytes on every
    // platform, and a shorter image is the beginning of a longer one. The top byte is used because
    // the low bits of such a generator repeat after short periods.
    uint32_t x = seed * 2654435761u + 12345u;
    for (uint32_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        image[i] = static_cast<uint8_t>(x >> 24);
    }
    return image;
}

// Rows count from 1, and 0 means not found. Comparing addresses finds a reference into the table;
// the name comparison also finds a copy, such as the one IdentifyFlashPart returns.
inline int RowOf(const FlashPartInfo& part) {
    for (size_t i = 0; i < kFlashPartCount; ++i)
        if (&g_aFlashPartTable[i] == &part ||
            std::string(g_aFlashPartTable[i].szPart) == part.szPart)
            return static_cast<int>(i + 1);
    return 0;
}

// The row must be between 1 and kFlashPartCount, since nothing checks the index.
inline const FlashPartInfo& Row(int row) { return g_aFlashPartTable[row - 1]; }

}  // namespace j45x::test
