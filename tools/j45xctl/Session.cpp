#include "Session.h"

#include <iostream>

#include "backend/Backend.h"
#include "platform/Paths.h"
#include "run/ErrorCodes.h"
#include "run/Log.h"

namespace j45x::ctl {

void AddCommonOptions(CLI::App& app, CommonOptions& options) {
    app.add_option("--simulate", options.strSimulate, "Run on the simulated station described by this file");
    app.add_option("--config", options.strConfig,
                   "Tool configuration file (default: ZELJ45XMPTool.json beside the program)");
    app.add_flag("--read-only", options.bReadOnly,
                 "Refuse every write to the hardware: a first look at a station (commands that write fail)");
}

Session::~Session() {
    if (m_bLoaded) m_lib->UnloadZelIODriver();
}

int Session::Open(const CommonOptions& options) {
    EnsureEventLog();
    m_util = std::make_unique<CUtility>(platform::ProgramDirectory());
    std::string configPath =
        options.strConfig.empty() ? m_util->strProgramPath(kToolConfigName) : options.strConfig;
    std::string error;
    if (!bLoadToolConfig(configPath, m_config, error)) std::cerr << error << "\n";

    m_bReadOnly = options.bReadOnly;
    backend::BackendChoice choice =
        backend::ChooseBackend({options.strSimulate, options.bReadOnly, m_config.supportedIds});
    if (!choice.Ready()) {
        std::cerr << choice.strMessage << "\n";
        return backend::ExitStatusOf(choice.status);
    }
    m_spi = std::make_unique<CSPICtl>(*choice.lib, *choice.clock);
    m_ops = std::make_unique<CInterctl>(*choice.lib, *choice.clock, *m_spi);
    m_ops->SetSupportedIds(m_config.supportedIds);
    choice.lib->UnloadZelIODriver();  // a stale instance may still be loaded
    if (choice.lib->LoadZelIODriver() == 0) {
        std::string reason = backend::LoadFailureReason(choice);
        std::cerr << (reason.empty() ? "The access driver could not be loaded" : reason) << "\n";
        m_clock = std::move(choice.clock);
        m_lib = std::move(choice.lib);
        return ExitStatusOf(ERR_IO);
    }
    vTraceMessage("\r\n%s:%d:^ Access backend: %s\r\n", "j45xctl::Open", 41, choice.Description().c_str());
    m_clock = std::move(choice.clock);
    m_lib = std::move(choice.lib);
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

int Session::RefuseWhenReadOnly(const char* command) const {
    if (!m_bReadOnly) return 0;
    std::cerr << "Read-only mode: " << command << " writes to the controllers and was refused; nothing was written\n";
    return ExitStatusOf(ERR_INVALID_PARAMETER);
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
