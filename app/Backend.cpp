#include "app/Backend.h"

#include <filesystem>

#include "base/Log.h"

namespace j45x::app {

void vAttachOperations(Backend& backend, IClock& clock, const ToolConfig& config) {
    backend.spi = std::make_unique<CSPICtl>(*backend.lib, clock);
    backend.ops = std::make_unique<CInterctl>(*backend.lib, clock, *backend.spi);
    backend.ops->SetSupportedIds(config.supportedIds);
}

bool PrepareBackend(const BackendChoice& choice, Backend& out, std::string& strError) {
    out = Backend{};
    out.clock = std::make_unique<SystemClock>();
    if (choice.strSimulate.empty()) {
        strError = "No hardware backend in this build; use --simulate FILE";
        return false;
    }
    if (!sim::ReadStationFile(choice.strSimulate, out.stationFile, strError)) return false;
    out.clock = std::make_unique<ScaledClock>(out.stationFile.timeScale);
    out.bSimulated = true;
    std::string stateFolder = sim::StationStateFolder(out.stationFile);
    if (!stateFolder.empty()) out.strLockPath = platform::SimulatedStationLockPath(stateFolder);
    return true;
}

bool BuildBackend(Backend& backend, const ToolConfig& config, std::string& strError) {
    if (!backend.bSimulated) return false;
    auto station = sim::BuildStation(backend.stationFile, *backend.clock, strError);
    if (!station) return false;
    backend.lib = std::move(station);
    vAttachOperations(backend, *backend.clock, config);
    Trace({"CZELJ45FWUpdateApp::InitInstance", 30}, " Access backend: %s\r\n", backend.lib->BackendName());
    return true;
}

bool bOpenBackend(const BackendChoice& choice, const ToolConfig& config, Backend& out, std::string& strError) {
    return PrepareBackend(choice, out, strError) && BuildBackend(out, config, strError);
}

bool TakeStationLock(platform::StationLock& lock, Backend& backend, const ToolConfig& config, std::string& holder) {
    if (!backend.strLockPath.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(backend.strLockPath).parent_path(), ec);
        if (!lock.Acquire(backend.strLockPath, "ZELJ45xMPTool", false, holder)) return false;
    }
    if (backend.bSimulated && !backend.lib) {
        std::string error;
        if (!BuildBackend(backend, config, error))
            LogError({"CZELJ45FWUpdateApp::InitInstance", 31}, " %s\r\n", error.c_str());
    }
    return true;
}

}  // namespace j45x::app
