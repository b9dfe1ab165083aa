#include "backend/Backend.h"

#include <filesystem>

#include "backend/ReadOnlyAccess.h"
#include "pcihw/PciHardware.h"
#include "platform/Privileges.h"
#include "run/ErrorCodes.h"
#include "run/Log.h"
#include "sim/StationFile.h"

namespace j45x::backend {

namespace {

constexpr const char* kPciDevices = "/sys/bus/pci/devices";

void ChooseSimulated(const BackendRequest& request, BackendChoice& out) {
    out.bSimulated = true;
    sim::StationFile file;
    std::string error;
    if (!sim::ReadStationFile(request.strSimulate, file, error)) {
        out.status = BackendStatus::kStationRefused;
        out.strMessage = error;
        return;
    }
    out.clock = std::make_unique<ScaledClock>(file.timeScale);
    std::unique_ptr<IAccessLib> station = sim::BuildStation(file, *out.clock, error);
    if (!station) {
        out.status = BackendStatus::kStationRefused;
        out.strMessage = error;
        out.clock.reset();
        return;
    }
    out.lib = request.bReadOnly ? std::make_unique<ReadOnlyAccess>(std::move(station)) : std::move(station);
}

void ChooseHardware(const BackendRequest& request, BackendChoice& out) {
    pcihw::HardwareOptions options;
    options.supportedIds = request.supportedIds;
    options.bReadOnly = request.bReadOnly;
    if (std::string missing = platform::MissingHardwarePrivileges(); !missing.empty()) {
        out.status = BackendStatus::kNoPrivileges;
        out.strMessage = missing;
        return;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(kPciDevices, ec)) {
        out.status = BackendStatus::kNoHardware;
        out.strMessage = std::string("The kernel offers no PCI bus: ") + kPciDevices + " does not exist.";
        return;
    }
    out.clock = std::make_unique<SystemClock>();
    out.lib = std::make_unique<pcihw::PciHardware>(std::move(options));
}

}  // namespace

BackendChoice ChooseBackend(const BackendRequest& request) {
    BackendChoice out;
    out.bReadOnly = request.bReadOnly;
    if (request.strSimulate.empty()) ChooseHardware(request, out);
    else ChooseSimulated(request, out);
    if (!out.Ready())
        vLogEvent(kEventTypeError, "\r\n%s:%d:^ No access backend: %s\r\n", "ChooseBackend", 71,
                  out.strMessage.c_str());
    return out;
}

std::string BackendChoice::Description() const {
    if (!lib) return "none";
    std::string text = lib->BackendName();
    if (const auto* hw = dynamic_cast<const pcihw::PciHardware*>(lib.get())) text += ": " + hw->Methods();
    else if (bReadOnly) text += " (read-only)";
    return text;
}

int ExitStatusOf(BackendStatus status) {
    switch (status) {
        case BackendStatus::kReady: return 0;
        case BackendStatus::kStationRefused: return 2;
        case BackendStatus::kNoPrivileges: return 77;
        case BackendStatus::kNoHardware: return j45x::ExitStatusOf(ERR_ENTITY_NOT_FOUND);
    }
    return j45x::ExitStatusOf(ERR_IO);
}

std::string LoadFailureReason(const BackendChoice& choice) {
    if (const auto* hw = dynamic_cast<const pcihw::PciHardware*>(choice.lib.get())) return hw->LoadError();
    return {};
}

}  // namespace j45x::backend
