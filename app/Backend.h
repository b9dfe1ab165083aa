// The access backend the dialog works on, chosen once at start-up from the
// command line. Today: the simulated station of --simulate FILE; without it
// there is no backend and the driver load fails.
//
// The backend is prepared first (its file read, its station lock named) and
// built only once the station lock is held, so two programs never keep two
// ideas of one station's state.
#pragma once

#include <memory>
#include <string>

#include "hw/AccessLib.h"
#include "ops/Interctl.h"
#include "platform/Clock.h"
#include "platform/StationLock.h"
#include "settings/ToolConfig.h"
#include "sim/StationFile.h"
#include "spi/SpiCtl.h"

namespace j45x::app {

struct BackendChoice {
    std::string strSimulate;  // station file; empty: real hardware
    bool bReadOnly = false;   // refuse every write (for a first look at a station)
};

struct Backend {
    std::unique_ptr<IClock> clock;
    std::unique_ptr<IAccessLib> lib;
    std::unique_ptr<CSPICtl> spi;
    std::unique_ptr<CInterctl> ops;
    bool bSimulated = false;
    std::string strLockPath;  // the station lock file of this station; empty: none
    sim::StationFile stationFile;
};

// Reads what the choice names. False with a message when the station file is
// refused or no backend is available; out then holds a clock and nothing else.
bool PrepareBackend(const BackendChoice& choice, Backend& out, std::string& strError);
// Builds the prepared station and its operations objects.
bool BuildBackend(Backend& backend, const ToolConfig& config, std::string& strError);
// Both, for callers that need no lock.
bool bOpenBackend(const BackendChoice& choice, const ToolConfig& config, Backend& out, std::string& strError);

// Completes a backend whose library is set, on the given clock (tests build their own).
void vAttachOperations(Backend& backend, IClock& clock, const ToolConfig& config);

// Takes the station lock of a prepared backend for this program, then builds
// the backend. False when another program holds the lock: holder then names
// it ("j45xctl (pid 12)"), or says why the lock file could not be used. A
// backend that fails to build is left without a library (the driver load
// then fails, with its error event).
bool TakeStationLock(platform::StationLock& lock, Backend& backend, const ToolConfig& config, std::string& holder);

}  // namespace j45x::app
