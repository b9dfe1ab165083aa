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

namespace j45x::backend {

struct BackendRequest {
    std::string strSimulate;                // station file; empty: the machine's hardware
    bool bReadOnly = false;                 // refuse every write before it reaches the bus
    std::vector<SupportedId> supportedIds;  // the tool configuration's table
};

enum class BackendStatus {
    kReady,
    kStationRefused,  // the station file cannot be read or built
    kNoPrivileges,    // the hardware backend lacks the privileges it needs
    kNoHardware,      // the kernel offers no PCI bus
};

struct BackendChoice {
    BackendStatus status = BackendStatus::kReady;
    std::string strMessage;  // when not ready: why, in a sentence for the operator
    std::unique_ptr<IClock> clock;
    std::unique_ptr<IAccessLib> lib;  // null when not ready
    bool bSimulated = false;
    bool bReadOnly = false;

    bool Ready() const { return status == BackendStatus::kReady; }
    // The backend and its methods, for the start-up trace; call after
    // LoadZelIODriver, when the hardware backend knows its methods.
    std::string Description() const;
};

// Builds the backend; does not load the driver. A hardware backend is only
// handed out when the process has the privileges it needs: otherwise the
// status says so and the message names what is missing. Every refusal is
// also written as an error event, so a program that ends without a message
// (the dialog) leaves the reason in the event log.
BackendChoice ChooseBackend(const BackendRequest& request);

// Exit status of j45xctl for a refusal: 2 (station file), 77 (privileges),
// 252 (no PCI bus: no controller can be there).
int ExitStatusOf(BackendStatus status);

// Why the driver could not be loaded, for the operator or an error event;
// empty when the backend gives no reason of its own.
std::string LoadFailureReason(const BackendChoice& choice);

}  // namespace j45x::backend
