// The access backend the dialog works on. The choice is made on the command
// line (--simulate FILE, --read-only) and carried out by the shared chooser
// (backend/) at the dialog's driver-load step, which takes the station lock
// before anything of the station is read.
#pragma once

#include <memory>
#include <string>

#include "hw/AccessLib.h"
#include "ops/Interctl.h"
#include "platform/Clock.h"
#include "platform/StationLock.h"
#include "platform/WriteRule.h"
#include "settings/ToolConfig.h"
#include "spi/SpiCtl.h"

namespace j45x::app {

struct BackendChoice {
    std::string strSimulate;  // station file; empty: the machine's hardware
    bool bReadOnly = false;   // refuse every write (for a first look at a station)
    // The program's own files (its tool configuration), which no file the
    // station writes may be.
    platform::ProtectedFiles programFiles{};
};

struct Backend {
    std::unique_ptr<platform::StationLock> lock;  // released last: declared first
    std::unique_ptr<IClock> clock;
    std::unique_ptr<IAccessLib> lib;  // null until chosen, and when the choice was refused
    std::unique_ptr<CSPICtl> spi;
    std::unique_ptr<CInterctl> ops;
    bool bSimulated = false;
    // A simulated station's own files, which no file the program writes may replace.
    platform::ProtectedFiles stationFiles;
};

// Completes a backend whose library is set, on the given clock (tests build their own).
void AttachOperations(Backend& backend, IClock& clock, const ToolConfig& config);

// Why the station could not be taken, as j45xctl says it for the same cause.
struct StationRefusal {
    std::string strText;    // for the operator (a box) or standard error
    int iExitStatus = 255;  // the status j45xctl ends with for the same cause
    bool bShowBox = false;  // another program holds the station, or its lock is unusable
};

// Chooses the backend: the station lock, then the station. False with the
// refusal when another program holds the lock ("The station is in use by
// j45xctl (pid 12)..."), the lock file cannot be used, or the station file,
// the privileges or the bus were refused (the chooser has written the
// reason as an error event).
bool TakeStationLock(Backend& backend, const BackendChoice& choice, const ToolConfig& config,
                     StationRefusal& refusal);

}  // namespace j45x::app
