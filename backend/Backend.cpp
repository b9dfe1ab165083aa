/*
 * Turns a request into a BackendChoice that owns everything a program needs to reach a station.
 * ChooseBackend hands one result object to either the simulated or the hardware path. That path
 * fills in lock, clock and library in this order, and a failed step sets status and message and
 * returns with no library. The remaining functions translate a status or a finished library into
 * protected files, exit codes and text for the caller.
 */
#include "backend/Backend.h"

#include <filesystem>

#include "backend/ReadOnlyAccess.h"
#include "pcihw/PciHardware.h"
#include "platform/Privileges.h"
#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "sim/Station.h"
#include "sim/StationFile.h"

namespace j45x::backend {

namespace {

constexpr const char* kPciDevices = "/sys/bus/pci/devices";

// On success the lock moves into the choice and lives as long as it does. On failure it dies here
// and only status and message are left in out.
bool TakeLock(const std::string& lockPath, const BackendRequest& request, BackendChoice& out) {
    std::error_code ec;
    // The error_code overload keeps a failure from throwing; Acquire alone decides the outcome.
    std::filesystem::create_directories(std::filesystem::path(lockPath).parent_path(), ec);
    auto lock = std::make_unique<platform::StationLock>();
    std::string holder;
    if (lock->Acquire(lockPath, request.strProgram, request.bWait, holder)) {
        out.lock = std::move(lock);
        return true;
    }
    // Acquire has one string for two kinds of failure. A text that contains the lock path is read
    // as a problem with the lock file itself, any other as the name of the holder, so this test
    // depends on how Acquire words its text.
    if (holder.find(lockPath) != std::string::npos) {
        out.status = BackendStatus::kLockUnusable;
        out.strMessage = "The station cannot be locked: " + holder;
    } else {
        out.status = BackendStatus::kStationBusy;
        out.strHolder = holder;
        out.strMessage = "The station is in use by " + holder + "; nothing was done (--wait waits for it)";
    }
    return false;
}

platform::ProtectedFiles StationFilesOf(const sim::StationFile& file) {
    platform::ProtectedFiles out;
    for (const std::string& own : sim::StationOwnFiles(file)) out.AddFile(own, platform::kStationOwner);
    out.AddFolder(sim::StationStateFolder(file), platform::kStationOwner);
    return out;
}

void ChooseSimulated(const BackendRequest& request, BackendChoice& out) {
    out.bSimulated = true;
    sim::StationFile file;
    std::string error;
    if (!sim::ReadStationFile(request.strSimulate, file, error)) {
        out.status = BackendStatus::kStationRefused;
        out.strMessage = error;
        return;
    }
    // Two programs on one station would each keep their own idea of the
    // flash; the lock is taken before the station's state is read.
    const std::string stateFolder = sim::StationStateFolder(file);
    // Filled in before the lock is tried, so a choice refused as busy still tells the caller which
    // files to protect.
    out.stationFiles = StationFilesOf(file);
    // Without a state folder there is no path to lock, and the station is built unlocked. When
    // TakeLock fails it has already set status and message.
    if (!stateFolder.empty() && !TakeLock(platform::SimulatedStationLockPath(stateFolder), request, out)) return;
    // The clock must exist first because BuildStation takes it by reference. It lives on the heap,
    // so its address stays the same when the choice is moved, and as it is declared before lib it
    // is destroyed after it.
    out.clock = std::make_unique<ScaledClock>(file.timeScale);
    std::unique_ptr<sim::SimStation> station = sim::BuildStation(file, *out.clock, error, request.programFiles);
    if (!station) {
        out.status = BackendStatus::kStationRefused;
        out.strMessage = error;
        // A refused choice keeps no station lock, so another program can take the station while
        // this one still holds the result.
        out.clock.reset();
        out.lock.reset();
        return;
    }
    // Taken before the move below empties the pointer. It owns nothing and is valid only as long
    // as lib, which holds the station directly or inside ReadOnlyAccess.
    out.pStation = station.get();
    if (request.bReadOnly) out.lib = std::make_unique<ReadOnlyAccess>(std::move(station));
    else out.lib = std::move(station);
}

// Checks privileges, then the bus, then the lock; the first problem is the one reported, and the
// first two are found without touching the lock. Read-only mode goes in through the options here,
// not through a ReadOnlyAccess wrapper.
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
    if (!TakeLock(platform::HardwareLockPath(), request, out)) return;
    out.clock = std::make_unique<SystemClock>();
    out.lib = std::make_unique<pcihw::PciHardware>(std::move(options));
}

}  // namespace

// The read error is dropped here: ChooseSimulated reads the same file again and reports it.
platform::ProtectedFiles StationFiles(const std::string& strSimulate) {
    sim::StationFile file;
    std::string error;
    if (strSimulate.empty() || !sim::ReadStationFile(strSimulate, file, error)) return {};
    return StationFilesOf(file);
}

BackendChoice ChooseBackend(const BackendRequest& request) {
    BackendChoice out;
    out.bReadOnly = request.bReadOnly;
    if (request.strSimulate.empty()) ChooseHardware(request, out);
    else ChooseSimulated(request, out);
    if (!out.Ready())
        LogError({"ChooseBackend", 1}, " No access backend: %s\r\n", out.strMessage.c_str());
    return out;
}

// Read-only hardware gets no suffix here, since only the ReadOnlyAccess wrapper is recognised by
// its type.
std::string Describe(const IAccessLib& lib) {
    std::string text = lib.BackendName();
    if (const auto* hw = dynamic_cast<const pcihw::PciHardware*>(&lib)) text += ": " + hw->Methods();
    else if (dynamic_cast<const ReadOnlyAccess*>(&lib) != nullptr) text += " (read-only)";
    return text;
}

int ExitStatusOf(BackendStatus status) {
    switch (status) {
        case BackendStatus::kReady: return 0;
        case BackendStatus::kStationRefused: return 2;
        case BackendStatus::kNoPrivileges: return 77;
        // The qualification is needed: inside this namespace the overload for BackendStatus hides
        // the one that takes an error code.
        case BackendStatus::kNoHardware: return j45x::ExitStatusOf(ERR_ENTITY_NOT_FOUND);
        case BackendStatus::kStationBusy: return 75;
        case BackendStatus::kLockUnusable: return j45x::ExitStatusOf(ERR_IO);
    }
    // Reached only by a value outside the enumeration.
    return j45x::ExitStatusOf(ERR_IO);
}

std::string LoadFailureReason(const IAccessLib& lib) {
    if (const auto* hw = dynamic_cast<const pcihw::PciHardware*>(&lib)) return hw->LoadError();
    return {};
}

// The cast gives null for a simulated station, which therefore ends up at ERR_IO: -1 keeps its low
// 8 bits, 255.
int LoadFailureStatus(const IAccessLib& lib) {
    const auto* hw = dynamic_cast<const pcihw::PciHardware*>(&lib);
    if (hw != nullptr && hw->LoadFailureKind() == pcihw::LoadFailure::kLockdown) return kExitLockdown;
    return j45x::ExitStatusOf(ERR_IO);
}

}  // namespace j45x::backend
