// Every file the station knows, in one list for the write rule of both
// station programs and the line's uploader, which runs on the station too
// (platform/WriteRule.h): the run and audit records, Result.log and
// Config_NewRom.rom, the settings files and the base file they name, both
// programs, the tool configuration, the installed releases, Serials.txt, the
// line database password file, and the simulated station's own files (its
// station file, images, statistics and state). No output is written through
// a link whose final target is one of them, except a file of its own kind;
// a station file's statistics_file may name none of them.
#pragma once

#include <string>
#include <vector>

#include "platform/WriteRule.h"
#include "settings/ToolConfig.h"

namespace j45x {

inline constexpr char kDialogProgramName[] = "ZELJ45xMPTool";
inline constexpr char kCtlProgramName[] = "j45xctl";
// Beside the program: the verdict a command-line run leaves (run/ResultLog.h)
// and the serials the line's script writes before a start (run/Serials.h).
inline constexpr char kResultLogName[] = "Result.log";
inline constexpr char kSerialsFileName[] = "Serials.txt";

struct StationPlaces {
    std::string programDir;
    std::string toolConfigPath;  // the tool configuration in use
    const ToolConfig* pConfig = nullptr;  // none: the defaults
    // The settings files in use besides the default one beside the program,
    // and the base files named by the settings in memory.
    std::vector<std::string> settingsPaths;
    std::vector<std::string> basePaths;
};

// The list. The base file the default settings file names is read from it.
platform::ProtectedFiles KnownFiles(const StationPlaces& places);

// A record that is another known file, or the other record: the run record
// and the audit record must differ from each other and from every file above.
// The message naming the field, or empty.
std::string RecordPlacesProblem(const StationPlaces& places);

}  // namespace j45x
