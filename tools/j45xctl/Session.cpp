/*
 * Carries one command from its options to a loaded driver and a scanned controller table, and back
 * to an exit status. Open reads the tool configuration, takes the backend with its lock, builds
 * the operations objects on it and loads the driver; a scan then fills the table that DescribeCard
 * and ResolveSerials read. Close unloads the driver and can turn a success into a failure. The
 * free functions check command-line values, or read the configuration again for commands that have
 * no session. Functions returning an exit status print their message first, and 0 means go on.
 */
#include "Session.h"

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "backend/Backend.h"
#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "run/ControllerRecord.h"
#include "image/KnownFiles.h"
#include "run/RunRecord.h"

namespace j45x::ctl {

// The parser keeps references to the fields of options, so the object must outlive parsing. A
// validator accepts a value by returning an empty text.
void AddCommonOptions(CLI::App& app, CommonOptions& options) {
    // An empty name would otherwise mean the machine's own bus.
    app.add_option("--simulate", options.strSimulate, "Run on the simulated station described by this file")
        ->check(CLI::Validator([](std::string& value) { return value.empty() ? "a station file must be named" : ""; },
                               "FILE", "station file"));
    app.add_option("--config", options.strConfig,
                   "Tool configuration file (default: ZELJ45XMPTool.json beside the program)");
    app.add_flag("--read-only", options.bReadOnly,
                 "Refuse every write to the hardware: a first look at a station (commands that write fail)");
    app.add_flag("--wait", options.bWait,
                 "Wait while another program drives the station instead of ending with status 75");
}

// Covers the early returns of a command. The status is dropped here, so a command that must report
// a lost station state has to call Close itself; after that, this call unloads nothing a second
// time.
Session::~Session() { Close(0); }

// May be called again: the loaded flag and the station pointer are cleared as they are dealt with.
// The state is asked for after the unload, so that trouble arising there is seen too. An earlier
// failure wins: status 2 stays 2, while 0 becomes 255 when the state was not kept.
int Session::Close(int status) {
    if (m_bLoaded) m_lib->UnloadZelIODriver();
    m_bLoaded = false;
    if (m_station != nullptr) {
        if (std::string error = m_station->StateError(); !error.empty()) {
            std::cerr << "The simulated station could not keep its state: " << error << "\n";
            m_station = nullptr;  // said once
            if (status == 0) return ExitStatusOf(ERR_IO);
        }
    }
    return status;
}

// The steps depend on each other: the configuration feeds the identity, the protected files and
// the backend choice. m_bLoaded turns true only at the end, so Close after a failed Open does not
// unload.
int Session::Open(const CommonOptions& options) {
    EnsureEventLog();
    m_util = std::make_unique<CUtility>(platform::ProgramDirectory());
    std::string error;
    // A missing configuration is reported but does not stop the command, which goes on with what
    // m_config holds; one that is refused ends it with status 2.
    switch (ReadToolConfig(ToolConfigPath(options), m_config, error)) {
        case ToolConfigStatus::kLoaded: break;
        case ToolConfigStatus::kAbsent: std::cerr << error << "\n"; break;
        case ToolConfigStatus::kRefused: std::cerr << error << "\n"; return kExitCommandLine;
    }
    m_identity = NewRunIdentity(m_config);
    m_protect = ProgramFiles(options, m_config);
    const StationPlaces places{platform::ProgramDirectory(), ToolConfigPath(options), &m_config, {}, {}};
    // Checked before a backend is chosen, so a bad place for the records ends the command without
    // taking the station lock.
    if (std::string problem = RecordPlacesProblem(places); !problem.empty()) {
        std::cerr << problem << "\n";
        return kExitCommandLine;
    }

    m_bReadOnly = options.bReadOnly;
    backend::BackendChoice choice = backend::ChooseBackend(
        {options.strSimulate, options.bReadOnly, m_config.supportedIds, "j45xctl", options.bWait, m_protect});
    if (!choice.Ready()) {
        std::cerr << choice.strMessage << "\n";
        return backend::ExitStatusOf(choice.status);
    }
    // From here the session owns the lock, clock and library. m_station is a plain pointer to the
    // object m_lib owns, and is null when the station is not simulated.
    m_lock = std::move(choice.lock);
    m_clock = std::move(choice.clock);
    m_lib = std::move(choice.lib);
    m_station = choice.pStation;
    m_protect.Add(choice.stationFiles);
    // Handed over only now that the station's files have been added, so the list holds both sets.
    m_util->m_protectedFiles = m_protect;
    // These objects are built on the library and clock by reference, so they come after the moves
    // above. The member order in the class destroys them before what they refer to.
    m_spi = std::make_unique<CSPICtl>(*m_lib, *m_clock);
    m_ops = std::make_unique<CInterctl>(*m_lib, *m_clock, *m_spi);
    m_ops->SetSupportedIds(m_config.supportedIds);
    m_ops->SetRegisterPauseMs(m_config.registerPauseMs);
    m_lib->UnloadZelIODriver();  // a stale instance may still be loaded
    // Zero means failure here, the reverse of the exit statuses used around it.
    if (m_lib->LoadZelIODriver() == 0) {
        std::string reason = backend::LoadFailureReason(*m_lib);
        std::cerr << (reason.empty() ? "The access driver could not be loaded" : reason) << "\n";
        return backend::LoadFailureStatus(*m_lib);
    }
    Trace({"j45xctl::Open", 41}, " Access backend: %s\r\n", backend::Describe(*m_lib).c_str());
    m_bLoaded = true;
    return 0;
}

int Session::ScanTable(uint8_t bReadFlash) {
    // Both conditions are needed: only an IO error with a recorded base failure ends the command.
    // Any other scan result returns 0, and the caller judges by the controller count.
    if (m_ops->ScanPciBus(*m_util, bReadFlash) == ERR_IO && !m_ops->BaseFailure().empty()) {
        std::cerr << "The memory-mapped configuration base could not be found: " << m_ops->BaseFailure()
                  << "; no controller is used\n";
        return ExitStatusOf(ERR_IO);
    }
    return 0;
}

std::string Session::FailureText(int32_t rc) const {
    std::string text = CodeText(rc) + " (" + std::to_string(rc) + ")";
    if (std::string why = m_lib->LastFailure(); !why.empty()) text += ": " + why;
    return text;
}

int Session::Scan(uint8_t bReadFlash) {
    if (int rc = ScanTable(bReadFlash)) return rc;
    for (const LeftOutCard& card : m_ops->LeftOut()) {
        // Cards left out for other reasons are not named here; they remain readable through
        // LeftOut.
        if (card.reason != LeftOutReason::TableFull) continue;
        std::cerr << "Controller at " << LocationText(card.bus, card.device, card.function)
                  << " left out: only the first four controllers are used\n";
    }
    if (m_util->m_ucControllerCount == 0) {
        std::cerr << "J45X SATA/PATA Controller is not ready\n";
        return ExitStatusOf(ERR_ENTITY_NOT_FOUND);
    }
    return 0;
}

// Only answers and blocks nothing itself, so a command must call it before its first write and
// return the status if it is not 0.
int Session::RefuseWhenReadOnly(const char* command) const {
    if (!m_bReadOnly) return 0;
    std::cerr << "Read-only mode: " << command << " writes to the controllers and was refused; nothing was written\n";
    return ExitStatusOf(ERR_INVALID_PARAMETER);
}

std::string Session::RunRecordPath() const { return RunRecordPathOf(m_config, m_util->ProgramDir()); }

// n indexes both the controller table and serials without a range check, so it must be a
// controller of the last scan. The serials are placed by controller number, not by position among
// the chosen cards.
void Session::DescribeCard(uint8_t n, const CardSerials& serials, ControllerRunRecord& record) const {
    const ControllerInfo& c = m_util->m_aController[n];
    record.identity = m_identity;
    record.slot = SlotOf(m_config, c.ucBus, c.ucDevice, c.ucFunction);
    record.serial = serials[n];
}

void AddSerialOption(CLI::App& sub, std::vector<std::string>& given) {
    sub.add_option("--serial", given,
                   "SLOT=SERIAL: the serial of the card in that slot (its label, or the controller number); "
                   "once per chosen card when the tool configuration's serials are on")
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                // Both sides of the first equals sign must hold something: "2=AB" passes, while
                // "=AB", "2=" and "2" are refused. A further equals sign belongs to the serial.
                const size_t eq = value.find('=');
                return eq == 0 || eq == std::string::npos || eq + 1 == value.size()
                           ? "expected SLOT=SERIAL, not '" + value + "'"
                           : "";
            },
            "SLOT=SERIAL", "serial"));
}

int ResolveSerials(const Session& session, const std::vector<std::string>& given, const std::vector<uint8_t>& chosen,
                   CardSerials& out, LeftOutSerials* leftOut) {
    // Cleared first, so that the return for switched-off serials leaves no old entries.
    out = CardSerials{};
    if (session.Config().serials == SerialMode::Off) {
        if (given.empty()) return 0;
        std::cerr << "--serial refused: serials are off in the tool configuration; nothing was written\n";
        return ExitStatusOf(ERR_INVALID_PARAMETER);
    }
    std::vector<SerialEntry> entries;
    for (const std::string& text : given) {
        // Relies on the option's validator. With no equals sign, npos + 1 wraps to 0 and the whole
        // text would become both slot and serial.
        const size_t eq = text.find('=');
        entries.push_back({text.substr(0, eq), text.substr(eq + 1)});
    }
    std::vector<CardSlot> cards;
    // The cards keep the order of CardSlots, not that of chosen. A number repeated in chosen would
    // list its card twice.
    for (const CardSlot& card : CardSlots(session.Util(), session.Config()))
        for (uint8_t n : chosen)
            if (card.controller == n) cards.push_back(card);
    std::string why;
    // Without leftOut the list stays empty, so AssignSerials is given no left-out cards to match.
    const std::vector<CardSlot> leftOutCards =
        leftOut != nullptr ? LeftOutSlots(session.LeftOut(), session.Config()) : std::vector<CardSlot>{};
    LeftOutSerials leftOutGiven;
    if (!AssignSerials(entries, cards, leftOutCards, SerialRules(session.Config()), out, leftOutGiven, why)) {
        std::cerr << "Serials refused: " << why << "; nothing was written\n";
        return ExitStatusOf(ERR_INVALID_PARAMETER);
    }
    if (leftOut != nullptr) *leftOut = std::move(leftOutGiven);
    // Rework is only announced; it does not change the status.
    for (const std::string& line : ReworkLines(session.RunRecordPath(), session.Identity().stationId, cards, out))
        std::cerr << line << "\n";
    return 0;
}

std::string ToolConfigPath(const CommonOptions& options) {
    return options.strConfig.empty() ? platform::ProgramDirectory() + "/" + kToolConfigName : options.strConfig;
}

platform::ProtectedFiles ProgramFiles(const CommonOptions& options, const ToolConfig& config,
                                      const std::vector<std::string>& settings, const std::vector<std::string>& bases) {
    return KnownFiles({platform::ProgramDirectory(), ToolConfigPath(options), &config, settings, bases});
}

// Gives a writer without a session what Open assembles in two steps: the program's files, then the
// station's.
platform::ProtectedFiles ProtectedFilesFor(const CommonOptions& options, const std::vector<std::string>& settings,
                                           const std::vector<std::string>& bases) {
    std::string error;
    const ToolConfig config = ToolConfigFor(options, error);
    platform::ProtectedFiles out = ProgramFiles(options, config, settings, bases);
    out.Add(backend::StationFiles(options.strSimulate));
    return out;
}

// Only a refused configuration fails, leaving path as it was. An absent one passes silently here,
// whereas Open prints the message.
int RunRecordPathFor(const CommonOptions& options, std::string& path) {
    ToolConfig config;
    std::string error;
    if (ReadToolConfig(ToolConfigPath(options), config, error) == ToolConfigStatus::kRefused) {
        std::cerr << error << "\n";
        return kExitCommandLine;
    }
    path = RunRecordPathOf(config, platform::ProgramDirectory());
    return 0;
}

// The read status is dropped, so a caller learns of a problem from error alone.
ToolConfig ToolConfigFor(const CommonOptions& options, std::string& error) {
    ToolConfig config;
    ReadToolConfig(ToolConfigPath(options), config, error);
    return config;
}

// Builds a whole run identity but keeps only its station id.
std::string StationIdFor(const CommonOptions& options) {
    ToolConfig config;
    std::string error;
    ReadToolConfig(ToolConfigPath(options), config, error);
    return NewRunIdentity(config).stationId;
}

// Gives -1 for all, or the digit's value, so "2" gives 2; out is untouched on a refusal. Where all
// is not allowed, that word fails the length test below.
bool ParseControllerChoice(const std::string& text, bool bAllowAll, int& out) {
    if (bAllowAll && text == "all") {
        out = -1;
        return true;
    }
    // The length is tested first, so an empty text is refused before its first character is read.
    if (text.size() != 1 || text[0] < '0' || text[0] > '3') return false;
    out = text[0] - '0';
    return true;
}

CLI::Option* AddControllerOption(CLI::App& sub, std::string& text, bool bAllowAll) {
    const std::string rule = bAllowAll ? "0-3 or all" : "0-3";
    // The help text takes its default from text as it stands now, so the caller must set that
    // before adding the option.
    return sub
        .add_option("-c,--controller", text,
                    "Controller number " + rule + " (default " + (text.empty() ? "0" : text) + ")")
        ->check(CLI::Validator(
            [bAllowAll, rule](std::string& value) -> std::string {
                int choice = 0;
                // The parsed number is thrown away: this only accepts or refuses, and the command
                // must parse the stored text again.
                return ParseControllerChoice(value, bAllowAll, choice) ? "" : "must be " + rule + ", not '" + value + "'";
            },
            rule, "controller"));
}

CLI::Validator NumberGiven() {
    return CLI::Validator([](std::string& value) { return value.empty() ? "a number must be given" : ""; }, "NUMBER",
                          "number given");
}

std::string CodeText(int32_t iCode) {
    // Chosen before the general table, which has no text of its own for this code.
    if (iCode == ERR_COMPARE) return "Flash content differs from the image";
    return strErrorText(iCode);
}

// Decides without writing anything. A missing folder gives 251 and every other refusal 246; an
// empty path is shown as '' so that the message still names something.
int CheckOutputPath(const std::string& path, const platform::ProtectedFiles& protect, const std::string& kind) {
    const platform::WriteDecision d = platform::DecideWrite(path, protect, platform::WriteOrigin::kCommandLine, kind);
    if (d.Allowed()) return 0;
    std::cerr << "Will not write " << (path.empty() ? "''" : path) << ": " << d.why
              << (d.refusal == platform::WriteRefusal::kNotRegular ? "; give the name of a regular file" : "") << "\n";
    // A folder that is not there is a file that cannot be written; the rest
    // are outputs refused.
    return ExitStatusOf(d.refusal == platform::WriteRefusal::kNoFolder ? ERR_FILE_NOT_FOUND : ERR_INVALID_PARAMETER);
}

}  // namespace j45x::ctl
