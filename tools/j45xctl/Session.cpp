#include "Session.h"

#include <iostream>

#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "platform/Paths.h"
#include "run/RunRecord.h"
#include "sim/StationFile.h"

namespace j45x::ctl {

void AddCommonOptions(CLI::App& app, CommonOptions& options) {
    app.add_option("--simulate", options.strSimulate, "Run on the simulated station described by this file");
    app.add_option("--config", options.strConfig,
                   "Tool configuration file (default: ZELJ45XMPTool.json beside the program)");
}

Session::~Session() {
    if (m_bLoaded) m_lib->UnloadZelIODriver();
}

int Session::Open(const CommonOptions& options) {
    EnsureEventLog();
    m_util = std::make_unique<CUtility>(platform::ProgramDirectory());
    ToolConfig& config = m_config;
    std::string configPath =
        options.strConfig.empty() ? m_util->strProgramPath(kToolConfigName) : options.strConfig;
    std::string error;
    if (!bLoadToolConfig(configPath, config, error)) std::cerr << error << "\n";

    if (options.strSimulate.empty()) {
        std::cerr << "No hardware backend in this build; use --simulate FILE\n";
        return ExitStatusOf(ERR_ENTITY_NOT_FOUND);
    }
    sim::StationFile file;
    if (!sim::ReadStationFile(options.strSimulate, file, error)) {
        std::cerr << error << "\n";
        return 2;
    }
    m_clock = std::make_unique<ScaledClock>(file.timeScale);
    auto station = sim::BuildStation(file, *m_clock, error);
    if (!station) {
        std::cerr << error << "\n";
        return 2;
    }
    m_lib = std::move(station);
    vTraceMessage("\r\n%s:%d:^ Access backend: %s\r\n", "j45xctl::Open", 41, m_lib->BackendName());

    m_spi = std::make_unique<CSPICtl>(*m_lib, *m_clock);
    m_ops = std::make_unique<CInterctl>(*m_lib, *m_clock, *m_spi);
    m_ops->SetSupportedIds(config.supportedIds);
    m_lib->UnloadZelIODriver();  // a stale instance may still be loaded
    if (m_lib->LoadZelIODriver() == 0) {
        std::cerr << "The access driver could not be loaded\n";
        return ExitStatusOf(ERR_IO);
    }
    m_bLoaded = true;
    return 0;
}

int Session::Scan(uint8_t bReadFlash) {
    m_ops->ScanPciBus(*m_util, bReadFlash);
    if (m_util->m_ucControllerCount == 0) {
        std::cerr << "J45X SATA/PATA Controller is not ready\n";
        return ExitStatusOf(ERR_ENTITY_NOT_FOUND);
    }
    return 0;
}

namespace {

std::string RecordPathOf(const ToolConfig& config, const std::string& programDir) {
    if (config.runRecordPath.empty()) return programDir + "/" + kRunRecordName;
    return platform::ResolvePathText(config.runRecordPath, programDir);
}

}  // namespace

std::string Session::RunRecordPath() const { return RecordPathOf(m_config, m_util->ProgramDir()); }

std::string RunRecordPathFor(const CommonOptions& options) {
    const std::string programDir = platform::ProgramDirectory();
    ToolConfig config;
    std::string error;
    bLoadToolConfig(options.strConfig.empty() ? programDir + "/" + kToolConfigName : options.strConfig, config,
                    error);
    return RecordPathOf(config, programDir);
}

bool bParseControllerChoice(const std::string& text, int& out) {
    if (text == "all") {
        out = -1;
        return true;
    }
    if (text.size() != 1 || text[0] < '0' || text[0] > '3') return false;
    out = text[0] - '0';
    return true;
}

}  // namespace j45x::ctl
