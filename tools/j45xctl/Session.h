// What every j45xctl subcommand works on: the chosen backend with its clock,
// the operations objects and the controller table.
#pragma once

#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "hw/Interctl.h"
#include "hw/Utility.h"
#include "settings/ToolConfig.h"
#include "spi/SpiCtl.h"

namespace j45x::ctl {

struct CommonOptions {
    std::string strSimulate;  // station file; empty: real hardware
    std::string strConfig;    // tool configuration; empty: beside the program
    bool bReadOnly = false;   // refuse every write to the hardware
};

// Adds --simulate, --config and --read-only to the program.
void AddCommonOptions(CLI::App& app, CommonOptions& options);

class Session {
public:
    ~Session();

    // Chooses the backend, reads the tool configuration and loads the driver.
    // 0, or the exit status to end with (the message is already printed).
    int Open(const CommonOptions& options);
    // Scans the bus; 0, or 252 when no controller was found.
    int Scan(uint8_t bReadFlash);
    // For a command that writes to the controllers: 0, or in read-only mode
    // the status to end with (the message is already printed).
    int RefuseWhenReadOnly(const char* command) const;
    bool ReadOnly() const { return m_bReadOnly; }
    const ToolConfig& Config() const { return m_config; }

    IClock& Clock() { return *m_clock; }
    IAccessLib& Lib() { return *m_lib; }
    CSPICtl& Spi() { return *m_spi; }
    CInterctl& Ops() { return *m_ops; }
    CUtility& Util() { return *m_util; }

private:
    ToolConfig m_config;
    bool m_bReadOnly = false;
    std::unique_ptr<IClock> m_clock;
    std::unique_ptr<IAccessLib> m_lib;
    std::unique_ptr<CSPICtl> m_spi;
    std::unique_ptr<CInterctl> m_ops;
    std::unique_ptr<CUtility> m_util;
    bool m_bLoaded = false;
};

// Parses a controller selection: "all" or a number below the count. -1 for all.
bool bParseControllerChoice(const std::string& text, int& out);

}  // namespace j45x::ctl
