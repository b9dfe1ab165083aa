// What every j45xctl subcommand works on: the chosen backend with its clock,
// the operations objects and the controller table.
#pragma once

#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "hw/Utility.h"
#include "ops/Interctl.h"
#include "settings/ToolConfig.h"
#include "spi/SpiCtl.h"

namespace j45x::ctl {

struct CommonOptions {
    std::string strSimulate;  // station file; empty: real hardware
    std::string strConfig;    // tool configuration; empty: beside the program
};

// Adds --simulate and --config to the program.
void AddCommonOptions(CLI::App& app, CommonOptions& options);

class Session {
public:
    ~Session();

    // Chooses the backend, reads the tool configuration and loads the driver.
    // 0, or the exit status to end with (the message is already printed).
    int Open(const CommonOptions& options);
    // Scans the bus; 0, or 252 when no controller was found.
    int Scan(uint8_t bReadFlash);

    IClock& Clock() { return *m_clock; }
    IAccessLib& Lib() { return *m_lib; }
    CSPICtl& Spi() { return *m_spi; }
    CInterctl& Ops() { return *m_ops; }
    CUtility& Util() { return *m_util; }
    const ToolConfig& Config() const { return m_config; }
    // Where update and check append their run record lines.
    std::string RunRecordPath() const;

private:
    std::unique_ptr<IClock> m_clock;
    std::unique_ptr<IAccessLib> m_lib;
    std::unique_ptr<CSPICtl> m_spi;
    std::unique_ptr<CInterctl> m_ops;
    std::unique_ptr<CUtility> m_util;
    ToolConfig m_config;
    bool m_bLoaded = false;
};

// The run record a command without a session uses: the tool configuration's
// choice, or "runs.jsonl" beside the program.
std::string RunRecordPathFor(const CommonOptions& options);

// Parses a controller selection: "all" or a number below the count. -1 for all.
bool bParseControllerChoice(const std::string& text, int& out);

}  // namespace j45x::ctl
