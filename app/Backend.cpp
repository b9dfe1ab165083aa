#include "app/Backend.h"

#include "backend/Backend.h"
#include "base/Log.h"

namespace j45x::app {

void AttachOperations(Backend& backend, IClock& clock, const ToolConfig& config) {
    backend.spi = std::make_unique<CSPICtl>(*backend.lib, clock);
    backend.ops = std::make_unique<CInterctl>(*backend.lib, clock, *backend.spi);
    backend.ops->SetSupportedIds(config.supportedIds);
}

bool TakeStationLock(Backend& backend, const BackendChoice& choice, const ToolConfig& config, std::string& holder) {
    backend::BackendRequest request;
    request.strSimulate = choice.strSimulate;
    request.bReadOnly = choice.bReadOnly;
    request.supportedIds = config.supportedIds;
    request.strProgram = "ZELJ45xMPTool";
    request.programFiles = choice.programFiles;
    backend::BackendChoice chosen = backend::ChooseBackend(request);
    if (chosen.status == backend::BackendStatus::kStationBusy) {
        holder = chosen.strHolder;
        return false;
    }
    if (chosen.status == backend::BackendStatus::kLockUnusable) {
        holder = chosen.strMessage;
        return false;
    }
    backend.bSimulated = chosen.bSimulated;
    backend.stationFiles = chosen.stationFiles;
    if (!chosen.Ready()) return true;
    backend.lock = std::move(chosen.lock);
    backend.clock = std::move(chosen.clock);
    backend.lib = std::move(chosen.lib);
    AttachOperations(backend, *backend.clock, config);
    Trace({"CZELJ45FWUpdateApp::InitInstance", 30}, " Access backend: %s\r\n", backend::Describe(*backend.lib).c_str());
    return true;
}

}  // namespace j45x::app
