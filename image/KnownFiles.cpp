/*
 * Collects the paths of the station's own files, each with its kind, into one list for the write
 * rule, and uses that list to judge where the two records are placed. KnownFiles builds the list
 * anew on each call, reading the default settings file from the disk, so it follows what that file
 * names at the time. RecordPlacesProblem compares the records with each other before it tests them
 * against the list.
 */
#include "image/KnownFiles.h"

#include <filesystem>

#include "image/ConfigRom.h"
#include "image/Release.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "settings/Ini.h"

namespace j45x {

namespace fs = std::filesystem;

namespace {

constexpr size_t kSettingsLimit = 64 * 1024;

// The base file a settings file on the disk names; empty when it names none
// or cannot be read.
std::string BaseFileOf(const std::string& settingsPath, const std::string& programDir) {
    std::string text;
    if (!platform::ReadWholeFile(settingsPath, kSettingsLimit, text).Ok()) return {};
    CIni ini;
    ParseIniText(text, ini);
    const std::string base = IniText(ini.fw_binary_name);
    // An empty name is handed back empty instead of being resolved against the program folder.
    return base.empty() ? std::string() : platform::ResolvePathText(base, programDir);
}

const ToolConfig& ConfigOf(const StationPlaces& places) {
    // Static, because a reference is returned and must outlive the call. When pConfig is set, the
    // reference lasts only as long as the caller's configuration.
    static const ToolConfig defaults;
    return places.pConfig != nullptr ? *places.pConfig : defaults;
}

}  // namespace

platform::ProtectedFiles KnownFiles(const StationPlaces& p) {
    using namespace platform;
    const ToolConfig& config = ConfigOf(p);
    const std::string& dir = p.programDir;
    ProtectedFiles out;
    out.AddKnown(RunRecordPathOf(config, dir), kKnownRunRecord);
    out.AddKnown(AuditRecordPathOf(config, dir), kKnownAuditRecord);
    out.AddKnown(dir + "/" + kResultLogName, kKnownResultLog);
    out.AddKnown(dir + "/" + kConfigRomName, kKnownConfigRom);
    const std::string defaultSettings = dir + "/" + kDefaultIniName;
    out.AddKnown(defaultSettings, kKnownSettings);
    for (const std::string& settings : p.settingsPaths) out.AddKnown(ResolvePathText(settings, dir), kKnownSettings);
    out.AddKnown(BaseFileOf(defaultSettings, dir), kKnownBaseFile);
    for (const std::string& base : p.basePaths)
        if (!base.empty()) out.AddKnown(ResolvePathText(base, dir), kKnownBaseFile);
    // Both programs, beside the program folder and beside the running one.
    const std::string running = RunningProgramFile();
    // A running path without a folder part gives an empty folder. It is skipped, since "" + "/" +
    // name would point into the root directory.
    for (const std::string& folder : {dir, fs::path(running).parent_path().string()})
        for (const char* name : {kDialogProgramName, kCtlProgramName})
            if (!folder.empty()) out.AddKnown(folder + "/" + name, kKnownProgram);
    // The configuration in use may lie elsewhere, so the one with the usual name beside the
    // program is listed as well.
    out.AddKnown(p.toolConfigPath, kKnownToolConfig);
    out.AddKnown(dir + "/" + kToolConfigName, kKnownToolConfig);
    out.AddKnownFolder(ReleaseFolderOf(config, dir), kKnownRelease);
    out.AddKnown(dir + "/" + kSerialsFileName, kKnownSerials);
    if (!config.lineDatabasePasswordFile.empty())
        out.AddKnown(ResolvePathText(config.lineDatabasePasswordFile, dir), kKnownPasswordFile);
    return out;
}

std::string RecordPlacesProblem(const StationPlaces& p) {
    const ToolConfig& config = ConfigOf(p);
    const struct {
        const char* field;
        std::string path;
        const char* kind;
    } records[] = {{"run_record", RunRecordPathOf(config, p.programDir), platform::kKnownRunRecord},
                   {"audit_record", AuditRecordPathOf(config, p.programDir), platform::kKnownAuditRecord}};
    // An empty list is enough here, as only the final target of each record is wanted. This comes
    // first so that two records on one file get their own message and not a refusal from the loop
    // below.
    const platform::WriteDecision run = platform::DecideWrite(records[0].path, {});
    const platform::WriteDecision audit = platform::DecideWrite(records[1].path, {});
    if (run.target == audit.target || platform::SameFile(run.target, audit.target))
        return std::string(kToolConfigName) + ": run_record and audit_record name the same file " + run.target +
               "; the two records must be two files";
    const platform::ProtectedFiles known = KnownFiles(p);
    for (const auto& record : records) {
        // The list already holds both records, so the record's kind is passed along to let it
        // match its own entry.
        const platform::WriteDecision d =
            platform::DecideWrite(record.path, known, platform::WriteOrigin::kProgram, record.kind);
        // Refusals for other reasons are not reported here; this function answers only for clashes
        // with known files and for planted links.
        if (d.refusal == platform::WriteRefusal::kProtected || d.refusal == platform::WriteRefusal::kPlantedLink)
            return std::string(kToolConfigName) + ": " + record.field + " " + record.path + " is refused: " + d.why;
    }
    return {};
}

}  // namespace j45x
