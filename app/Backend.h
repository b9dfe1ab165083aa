// The access backend the dialog works on, chosen once at start-up from the
// command line. Today: the simulated station of --simulate FILE; without it
// there is no backend and the driver load fails.
#pragma once

#include <memory>
#include <string>

#include "hw/AccessLib.h"
#include "ops/Interctl.h"
#include "platform/Clock.h"
#include "settings/ToolConfig.h"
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
    std::string strLockPath;  // the station lock file of this station
};

// Builds the backend and its operations objects. False with a message when
// the station file is refused or no backend is available; out then holds a
// clock and nothing else.
bool bOpenBackend(const BackendChoice& choice, const ToolConfig& config, Backend& out, std::string& strError);

// Completes a backend whose clock and library are set (tests build their own).
void vAttachOperations(Backend& backend, const ToolConfig& config);

}  // namespace j45x::app
