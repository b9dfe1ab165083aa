// What every j45xctl subcommand works on: the chosen backend with its clock,
// the operations objects and the controller table.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "hw/Utility.h"
#include "ops/Interctl.h"
#include "platform/StationLock.h"
#include "run/RunRecord.h"
#include "run/Serials.h"
#include "platform/WriteRule.h"
#include "settings/ToolConfig.h"
#include "sim/Station.h"
#include "spi/SpiCtl.h"

namespace j45x::ctl {

// Exit statuses of j45xctl besides the codes' low 8 bits (README, exit table).
inline constexpr int kExitCommandLine = 2;   // command line or station file refused
inline constexpr int kExitStationBusy = 75;  // another program holds the station lock
inline constexpr int kExitNoPrivilege = 77;  // the hardware backend lacks a privilege it needs

struct CommonOptions {
    std::string strSimulate;  // station file; empty: real hardware
    std::string strConfig;    // tool configuration; empty: beside the program
    bool bReadOnly = false;   // refuse every write to the hardware
    bool bWait = false;       // wait for the station lock instead of refusing
};

// Adds --simulate, --config, --read-only and --wait to the program.
void AddCommonOptions(CLI::App& app, CommonOptions& options);

class Session {
public:
    ~Session();

    // Chooses the backend, reads the tool configuration and loads the driver.
    // 0, or the exit status to end with (the message is already printed).
    int Open(const CommonOptions& options);
    // Unloads the driver and ends the session: status, or -1's when the
    // simulated station could not keep its state (a run that did not reach
    // the station's files must not pass).
    int Close(int status);
    // Scans the bus; 0, or 252 when no controller was found, 255 when the
    // configuration base could not be found (said why). Controllers beyond
    // the fourth are named on standard error.
    int Scan(uint8_t bReadFlash);
    // The scan alone: 0 (with or without controllers), or 255 when the
    // configuration base could not be found (said why; the table is empty).
    int ScanTable(uint8_t bReadFlash);
    // "IO error (-1)", and the backend's reason for the calling thread's last
    // failure where it gives one: for a failure just met.
    std::string FailureText(int32_t rc) const;
    // For a command that writes to the controllers: 0, or in read-only mode
    // the status to end with (the message is already printed).
    int RefuseWhenReadOnly(const char* command) const;
    bool ReadOnly() const { return m_bReadOnly; }

    IClock& Clock() { return *m_clock; }
    IAccessLib& Lib() { return *m_lib; }
    CSPICtl& Spi() { return *m_spi; }
    CInterctl& Ops() { return *m_ops; }
    CUtility& Util() { return *m_util; }
    const CUtility& Util() const { return *m_util; }
    const ToolConfig& Config() const { return m_config; }
    // The J45x cards the last scan left out of the table.
    const std::vector<LeftOutCard>& LeftOut() const { return m_ops->LeftOut(); }
    // This command's run: the same run id on every record line it writes.
    const RunIdentity& Identity() const { return m_identity; }
    // The record fields of controller n: its identity and slot, and serial.
    void DescribeCard(uint8_t n, const CardSerials& serials, ControllerRunRecord& record) const;
    // Where update and check append their run record lines.
    std::string RunRecordPath() const;
    // The files no output may replace: the program's own and the station's.
    const platform::ProtectedFiles& Protected() const { return m_protect; }

private:
    std::unique_ptr<platform::StationLock> m_lock;  // first member: released after everything else
    std::unique_ptr<IClock> m_clock;
    std::unique_ptr<IAccessLib> m_lib;
    sim::SimStation* m_station = nullptr;  // m_lib when it is the simulated station
    platform::ProtectedFiles m_protect;
    std::unique_ptr<CSPICtl> m_spi;
    std::unique_ptr<CInterctl> m_ops;
    std::unique_ptr<CUtility> m_util;
    ToolConfig m_config;
    RunIdentity m_identity;
    bool m_bReadOnly = false;
    bool m_bLoaded = false;
};

// The tool configuration a command uses: --config, or beside the program.
std::string ToolConfigPath(const CommonOptions& options);
// Every file the station knows (image/KnownFiles.h) for the write rule, with
// the settings files and base files a command names besides the default
// ones; the running program's file is protected by the rule itself.
platform::ProtectedFiles ProgramFiles(const CommonOptions& options, const ToolConfig& config,
                                      const std::vector<std::string>& settings = {},
                                      const std::vector<std::string>& bases = {});
// ProgramFiles and, with --simulate, the station's own files, for a writer
// that runs without a session (the tool configuration and the station file
// are only read for their names).
platform::ProtectedFiles ProtectedFilesFor(const CommonOptions& options, const std::vector<std::string>& settings = {},
                                           const std::vector<std::string>& bases = {});

// The run record a command without a session uses: the tool configuration's
// choice, or "runs.jsonl" beside the program. 0, or the exit status after a
// message (a tool configuration that cannot be read whole).
int RunRecordPathFor(const CommonOptions& options, std::string& path);
// The tool configuration a command without a session uses (--config, or the
// file beside the program); error says why it could not be read.
ToolConfig ToolConfigFor(const CommonOptions& options, std::string& error);
// The station id of the tool configuration, as a command without a session reads it.
std::string StationIdFor(const CommonOptions& options);

// The one rule for a controller on the command line, in every subcommand: a
// single digit 0-3, or "all" where the subcommand works on several. Anything
// else ("0x1", "7", "-1") is a command-line refusal (status 2), given before
// the station is touched; a number beyond the controllers found is refused
// after the scan with 246.
bool ParseControllerChoice(const std::string& text, bool bAllowAll, int& out);
// Adds -c/--controller with that rule; text defaults to what it holds.
CLI::Option* AddControllerOption(CLI::App& sub, std::string& text, bool bAllowAll);

// Refuses an empty text for a number: the option parser would take it for
// the option's default.
CLI::Validator NumberGiven();
// --serial SLOT=SERIAL (repeatable) on a subcommand that works on cards.
void AddSerialOption(CLI::App& sub, std::vector<std::string>& given);
// The serials of the chosen controllers from the --serial texts: none while
// the tool configuration's serials are off (and then any --serial is
// refused), else every chosen card named once with a good serial; rework is
// said on standard error. 0, or the exit status 246 after a message. With
// leftOut, a card the scan left out of the table may be named too.
int ResolveSerials(const Session& session, const std::vector<std::string>& given, const std::vector<uint8_t>& chosen,
                   CardSerials& out, LeftOutSerials* leftOut = nullptr);

// The text of a code as j45xctl prints it: the tool's error text, and for the
// codes that have none ("Unknown error") what they mean here.
std::string CodeText(int32_t iCode);

// Refuses an output path named on the command line before anything is read
// from a controller, by the write rule (platform/WriteRule.h): only a new or
// or the station's own files (but one of the output's own kind). 0, or after
// a message the exit status: 251 for a folder that does not exist, 246 for
// the rest.
int CheckOutputPath(const std::string& path, const platform::ProtectedFiles& protect, const std::string& kind = {});

}  // namespace j45x::ctl
