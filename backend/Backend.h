// The one place that chooses the access backend for a program (j45xctl, the
// dialog): the simulated station when a station file is given, otherwise the
// machine's PCI hardware, with the clock that goes with it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hw/AccessLib.h"
#include "hw/SupportedIds.h"
#include "platform/Clock.h"
#include "platform/StationLock.h"
#include "platform/WriteRule.h"

namespace j45x::sim {
class SimStation;
}

namespace j45x::backend {

struct BackendRequest {
    std::string strSimulate;                // station file; empty: the machine's hardware
    bool bReadOnly = false;                 // refuse every write before it reaches the bus
    std::vector<SupportedId> supportedIds;  // the tool configuration's table
    std::string strProgram = "j45xctl";     // named in the station lock for the program refused
    bool bWait = false;                     // wait for the station lock instead of refusing
    // The program's own files (its tool configuration), which no file the
    // station writes may be.
    platform::ProtectedFiles programFiles{};
};

enum class BackendStatus {
    kReady,
    kStationRefused,  // the station file cannot be read or built
    kNoPrivileges,    // the hardware backend lacks the privileges it needs
    kNoHardware,      // the kernel offers no PCI bus
    kStationBusy,     // another program holds the station lock
    kLockUnusable,    // the lock file cannot be opened
};

// The two programs never drive one station at once: the chooser takes the
// station's lock (per state folder for a simulated station, per machine for
// the hardware) before anything of the station is read, and the choice holds
// it until it is destroyed or the process ends.
struct BackendChoice {
    BackendStatus status = BackendStatus::kReady;
    std::string strMessage;  // when not ready: why, in a sentence for the operator
    std::string strHolder;   // kStationBusy: the program holding the lock, "PROGRAM (pid N)"
    std::unique_ptr<platform::StationLock> lock;  // released last: declared first
    std::unique_ptr<IClock> clock;
    std::unique_ptr<IAccessLib> lib;         // null when not ready
    sim::SimStation* pStation = nullptr;     // the simulated station behind lib, if it is one
    // A simulated station's own files, which no output may replace: the
    // station file, its statistics file, its initial flash images and
    // everything in its state folder (its state files and its lock).
    platform::ProtectedFiles stationFiles;
    bool bSimulated = false;
    bool bReadOnly = false;

    bool Ready() const { return status == BackendStatus::kReady; }
};

// Builds the backend; does not load the driver. A hardware backend is only
// handed out when the process has the privileges it needs: otherwise the
// status says so and the message names what is missing. Every refusal is
// also written as an error event, so a program that ends without a message
// (the dialog) leaves the reason in the event log.
BackendChoice ChooseBackend(const BackendRequest& request);

// The files of the simulated station a station file describes (as
// BackendChoice::stationFiles), for a writer that runs before the station is
// chosen; none for the hardware or a station file that cannot be read.
platform::ProtectedFiles StationFiles(const std::string& strSimulate);

// Exit status of j45xctl for a refusal: 2 (station file), 77 (privileges),
// 252 (no PCI bus: no controller can be there), 75 (station in use),
// 255 (lock file unusable).
int ExitStatusOf(BackendStatus status);

// A chosen backend and its methods, for the start-up trace; call after
// LoadZelIODriver, when the hardware backend knows its methods.
std::string Describe(const IAccessLib& lib);

// Why LoadZelIODriver failed, for the operator or an error event; empty
// when the backend gives no reason of its own.
std::string LoadFailureReason(const IAccessLib& lib);

// The exit status for a failed LoadZelIODriver: 78 when kernel lockdown
// refuses the writes (a supported card not reachable through VFIO), else 255.
inline constexpr int kExitLockdown = 78;
int LoadFailureStatus(const IAccessLib& lib);

}  // namespace j45x::backend
