// The station file reader on any text. Beyond "no crash, no sanitizer report,
// no hang": a text the reader takes has a time scale inside its bounds, and a
// station built from it serves a bus scan and reads of every function.
//
// Names of files to write (state_folder, statistics_file) are taken out
// before the build, so that a generated text never writes outside the run.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/Clock.h"
#include "sim/StationFile.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    j45x::sim::StationFile file;
    std::string error;
    if (!j45x::sim::ParseStationText(text, "fuzz.json", "/nonexistent-fuzz-dir", file, error)) {
        Require(!error.empty());
        return 0;
    }
    Require(std::isfinite(file.timeScale) && file.timeScale >= 0.001 && file.timeScale <= 1e7);
    if (file.doc.is_object()) {
        file.doc.erase("state_folder");
        file.doc.erase("statistics_file");
    }
    j45x::VirtualClock clock;
    auto station = j45x::sim::BuildStation(file, clock, error);
    if (!station) {
        Require(!error.empty());
        return 0;
    }
    Require(station->LoadZelIODriver() <= 1);
    for (j45x::sim::SimFunction* fn : station->Controllers()) {
        for (uint32_t offset = 0; offset < 0x100; offset += 4)
            (void)station->PCI_Read_DWORD(fn->Bus(), fn->Device(), fn->Function(), offset);
        (void)station->PCI_Write_Byte(fn->Bus(), fn->Device(), fn->Function(), 0xF4, 0x21);
    }
    station->UnloadZelIODriver();
    return 0;
}
