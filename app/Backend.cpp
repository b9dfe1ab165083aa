#include "app/Backend.h"

#include <filesystem>

#include "base/Log.h"
#include "sim/StationFile.h"

namespace j45x::app {

void vAttachOperations(Backend& backend, const ToolConfig& config) {
    backend.spi = std::make_unique<CSPICtl>(*backend.lib, *backend.clock);
    backend.ops = std::make_unique<CInterctl>(*backend.lib, *backend.clock, *backend.spi);
    backend.ops->SetSupportedIds(config.supportedIds);
}

bool bOpenBackend(const BackendChoice& choice, const ToolConfig& config, Backend& out, std::string& strError) {
    out = Backend{};
    out.clock = std::make_unique<SystemClock>();
    if (choice.strSimulate.empty()) {
        strError = "No hardware backend in this build; use --simulate FILE";
        return false;
    }
    sim::StationFile file;
    if (!sim::ReadStationFile(choice.strSimulate, file, strError)) return false;
    auto clock = std::make_unique<ScaledClock>(file.timeScale);
    auto station = sim::BuildStation(file, *clock, strError);
    if (!station) return false;
    out.clock = std::move(clock);
    out.lib = std::move(station);
    out.bSimulated = true;
    // The station's lock lives in its state folder, beside the flash contents.
    std::string folder = file.doc.value("state_folder", std::string());
    std::filesystem::path state = folder.empty() ? std::filesystem::path(file.dir) : std::filesystem::path(file.dir) / folder;
    out.strLockPath = (state / ".station.lock").string();
    vAttachOperations(out, config);
    vTraceMessage("\r\n%s:%d:^ Access backend: %s\r\n", "CZELJ45FWUpdateApp::InitInstance", 30,
                  out.lib->BackendName());
    return true;
}

}  // namespace j45x::app
