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

// Chooses the backend: the station lock, then the station. False when another
// program holds the lock (holder names it, "j45xctl (pid 12)") or the lock
// file cannot be used (holder says why, with the path). Any other refusal
// leaves the backend without a library, so the driver load fails; the
// chooser has written its reason as an error event.
bool TakeStationLock(Backend& backend, const BackendChoice& choice, const ToolConfig& config, std::string& holder);

}  // namespace j45x::app
