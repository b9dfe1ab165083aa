/*
 * The station is claimed and the objects that work on it are assembled here. The command-line
 * choice and the configuration become a request to the shared chooser, whose outcome is either
 * moved into the Backend or turned into a refusal with text, exit status and a box flag. Only
 * after a successful choice are the SPI and controller operations built on the chosen library and
 * clock.
 */
#include "app/Backend.h"

#include "backend/Backend.h"
#include "base/ErrorCodes.h"
#include "base/Log.h"

namespace j45x::app {

void AttachOperations(Backend& backend, IClock& clock, const ToolConfig& config) {
    // The order matters: CInterctl is given *backend.spi, so the SPI object must exist first, and
    // backend.lib must already be set because both constructors dereference it.
    backend.spi = std::make_unique<CSPICtl>(*backend.lib, clock);
    backend.ops = std::make_unique<CInterctl>(*backend.lib, clock, *backend.spi);
    backend.ops->SetSupportedIds(config.supportedIds);
    backend.ops->SetRegisterPauseMs(config.registerPauseMs);
}

bool TakeStationLock(Backend& backend, const BackendChoice& choice, const ToolConfig& config,
                     StationRefusal& refusal) {
    backend::BackendRequest request;
    request.strSimulate = choice.strSimulate;
    request.bReadOnly = choice.bReadOnly;
    request.supportedIds = config.supportedIds;
    request.strProgram = "ZELJ45xMPTool";
    request.programFiles = choice.programFiles;
    backend::BackendChoice chosen = backend::ChooseBackend(request);
    // These two are filled in before the status is looked at, so they are set after a refusal too.
    backend.bSimulated = chosen.bSimulated;
    backend.stationFiles = chosen.stationFiles;
    switch (chosen.status) {
        case backend::BackendStatus::kReady:
            break;
        case backend::BackendStatus::kStationBusy:
            // The dialog's documented status for a station in use stays 255.
            refusal = {"The station is in use by " + chosen.strHolder +
                           ".\r\nThe MP Tool ends; start it again when that program has finished.",
                       ExitStatusOf(ERR_IO), true};
            return false;
        case backend::BackendStatus::kLockUnusable:
            refusal = {chosen.strMessage, ExitStatusOf(ERR_IO), true};
            return false;
        default:
            refusal = {chosen.strMessage, backend::ExitStatusOf(chosen.status), false};
            return false;
    }
    // Ownership moves only on kReady; after a refusal lock, clock and lib keep what they held
    // before the call.
    backend.lock = std::move(chosen.lock);
    backend.clock = std::move(chosen.clock);
    backend.lib = std::move(chosen.lib);
    // The clock is taken from backend, since chosen.clock is null after the move.
    AttachOperations(backend, *backend.clock, config);
    Trace({"CZELJ45FWUpdateApp::InitInstance", 30}, " Access backend: %s\r\n", backend::Describe(*backend.lib).c_str());
    return true;
}

}  // namespace j45x::app
