// The station file reader on any text. Beyond "no crash, no sanitizer report,
// no hang": a text the reader takes has a time scale inside its bounds, and a
// station built from it serves a bus scan and reads of every function.
//
// Names of files to write are moved into a scratch folder of each text's own
// before the build (the state folder is that folder; a statistics file keeps
// only its last name there), so that a generated text never writes outside
// the run, and yet a statistics file named as a state file or the lock, and
// two flashes with one state name, reach the build's refusals.
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/Clock.h"
#include "sim/StationFile.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

struct ScratchFolder {
    std::string path;
    ScratchFolder() {
        char name[] = "/tmp/j45x-fuzz-XXXXXX";
        path = ::mkdtemp(name) != nullptr ? name : "";
    }
    ~ScratchFolder() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

// The file names of the text, moved into the scratch folder.
void MoveIntoScratch(j45x::Json& doc, const std::string& scratch) {
    if (doc.contains("state_folder") && doc["state_folder"].is_string()) doc["state_folder"] = scratch;
    if (doc.contains("statistics_file") && doc["statistics_file"].is_string()) {
        const std::string name = std::filesystem::path(doc["statistics_file"].get<std::string>()).filename().string();
        doc["statistics_file"] = name.empty() ? std::string() : scratch + "/" + name;
    }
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
    Require(std::isfinite(file.timeScale) && file.timeScale >= 0.1 && file.timeScale <= 1e7);
    ScratchFolder scratch;
    if (scratch.path.empty()) return 0;
    if (file.doc.is_object()) MoveIntoScratch(file.doc, scratch.path);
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
