// generate: the configured ROM from a settings file; fw-info: the firmware
// information report; settings-check: a settings file as the dialog loads it.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <iterator>

#include "CtlCommands.h"
#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "base/MessageSink.h"
#include "image/ConfigRom.h"
#include "image/FirmwareInfo.h"
#include "image/ManualRegister.h"
#include "platform/Paths.h"
#include "settings/Ini.h"

namespace j45x::ctl {

namespace {

// CR LF as a terminal and a script expect it.
std::string UnixLines(std::string text) {
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
    return text;
}

// Messages the dialog would show in a box, one after the other on stderr.
class StderrMessageSink final : public IMessageSink {
public:
    void ShowMessage(const std::string& strText) override {
        std::string text = UnixLines(strText);
        if (text.empty() || text.back() != '\n') text += '\n';
        std::cerr << text;
    }
};

// Error events (which go to the system log) are worth seeing here too.
void PrintEvents(const ScopedLogCapture& log) {
    for (const std::string& event : log.Events()) {
        std::string text = UnixLines(event);
        while (!text.empty() && text.front() == '\n') text.erase(0, 1);
        std::cerr << "event: " << text << "\n";
    }
}

// A path given on the command line is the shell's: relative to the current
// folder, not to the program directory the settings rules use.
std::string FromCommandLine(const std::string& path) {
    std::error_code ec;
    return path.empty() ? path : std::filesystem::absolute(path, ec).string();
}

std::string ProgramDirOr(const std::string& dir) {
    return dir.empty() ? platform::ProgramDirectory() : FromCommandLine(dir);
}

struct GenerateArgs {
    std::string strSettings, strProgramDir, strOutDir, strManualAddr, strManualValue;
    bool bBackDoor = false;
};

void ApplyManualRegister(const GenerateArgs& args, CUtility& util) {
    if (args.strManualAddr.empty()) return;
    util.m_bUserRegEnable = 1;
    util.m_bUserRegBackDoor = args.bBackDoor ? 1 : 0;
    OnUserRegAddrEdited(util, args.strManualAddr);
    OnUserRegValueEdited(util, args.strManualValue);
}

int RunGenerate(const CommonOptions& options, const GenerateArgs& args) {
    ScopedLogCapture log;
    StderrMessageSink messages;
    std::string programDir = ProgramDirOr(args.strProgramDir);
    CUtility loader(programDir);
    CIni ini;
    if (!ini.ReadIniFileAt(FromCommandLine(args.strSettings), loader, messages)) {
        std::cerr << "Settings file not usable: " << args.strSettings << "\n";
        return ExitStatusOf(ERR_INVALID_PARAMETER);
    }
    // The options that start from a controller's registers take them from
    // the first controller of a scan, as the dialog does after discovery.
    CUtility util(programDir);
    const std::string outDir = args.strOutDir.empty() ? programDir : FromCommandLine(args.strOutDir);
    const std::string outFile = (std::filesystem::path(outDir) / kConfigRomName).string();
    util.m_protectedFiles = ProtectedFilesFor(options, {FromCommandLine(args.strSettings)},
                                              {platform::ResolvePathText(IniText(ini.fw_binary_name), programDir)});
    if (int rc = CheckOutputPath(outFile, util.m_protectedFiles, platform::kKnownConfigRom)) return rc;
    if (OptionsNeedController(ini) || !options.strSimulate.empty()) {
        // Only read from the controllers: in read-only mode, so that it also
        // runs on a station under kernel lockdown.
        CommonOptions readOnly = options;
        readOnly.bReadOnly = true;
        Session session;
        if (int rc = session.Open(readOnly)) return rc;
        util.m_protectedFiles.Add(session.Protected());
        if (int rc = CheckOutputPath(outFile, util.m_protectedFiles, platform::kKnownConfigRom)) return session.Close(rc);
        // With none found, the options that need one say so; without the
        // configuration base nothing of a controller is used.
        if (int rc = session.Scan(0); rc == ExitStatusOf(ERR_IO)) return session.Close(rc);
        const CUtility& found = session.Util();
        std::copy(std::begin(found.m_aController), std::end(found.m_aController), std::begin(util.m_aController));
        util.m_ucControllerCount = found.m_ucControllerCount;
    }
    ApplyManualRegister(args, util);
    std::string romPath;
    bool ok = bWriteConfigRomFile(IniText(ini.fw_binary_name), ini, util, messages, romPath, outDir);
    PrintEvents(log);
    if (!ok) {
        messages.ShowMessage("Generate Failed!!");
        return ExitStatusOf(ERR_IO);
    }
    std::printf("Create new bin file [%s] Successful!!\n", romPath.c_str());
    std::error_code ec;
    const uintmax_t romSize = std::filesystem::file_size(romPath, ec);
    if (!ec && romSize > kImageBufferSize)
        std::cerr << "Warning: " << romPath << " is " << romSize << " bytes; a run writes at most " << kImageBufferSize
                  << " bytes, so no run can write this ROM (its base leaves no room for the table)\n";
    return 0;
}

int RunFwInfo(const std::string& image, bool bRaw) {
    ScopedLogCapture log;
    StderrMessageSink messages;
    CUtility util(platform::ProgramDirectory());
    std::string report;
    // A name from the command line is taken as it is; an empty one gets the
    // dialog's own message.
    bool ok = image.empty() ? BuildFirmwareInfoReport(image, util, messages, report)
                            : BuildFirmwareInfoReportAt(FromCommandLine(image), messages, report);
    PrintEvents(log);
    if (!ok) return ExitStatusOf(image.empty() ? ERR_INVALID_PARAMETER : ERR_FILE_NOT_FOUND);
    std::string text = bRaw ? report : UnixLines(report) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

int RunSettingsCheck(const std::string& settings, const std::string& dir) {
    StderrMessageSink messages;
    CUtility util(ProgramDirOr(dir));
    CIni ini;
    bool usable = ini.ReadIniFileAt(FromCommandLine(settings), util, messages);
    std::string text = UnixLines(ComposeIniText(ini));
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::printf("result=%s\n", usable ? "usable" : "not usable");
    return usable ? 0 : ExitStatusOf(ERR_INVALID_PARAMETER);
}

}  // namespace

void AddImageCommands(CLI::App& app, const CommonOptions& options, int& exitStatus) {
    auto gen = std::make_shared<GenerateArgs>();
    auto* generate = app.add_subcommand(
        "generate", "Write the configured ROM \"Config_NewRom.rom\" from a settings file and its firmware file");
    generate->add_option("settings", gen->strSettings, "Settings file (41-line INI)")->required();
    generate->add_option("--program-dir", gen->strProgramDir,
                         "Folder that relative firmware names are taken from (default: the program's folder)");
    generate->add_option("--out-dir", gen->strOutDir, "Folder to write Config_NewRom.rom into (default: program dir)");
    // The dialog's edits hold at most four characters and keep only hex
    // digits: what they could never hold is refused here, not cut to fit.
    const CLI::Validator hex4(
        [](std::string& text) -> std::string {
            const bool ok = !text.empty() && text.size() <= 4 &&
                            text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
            return ok ? "" : "must be 1 to 4 hexadecimal digits, not '" + text + "'";
        },
        "HEX4", "hex4");
    generate->add_option("--manual-addr", gen->strManualAddr, "Add the manual register entry at this hex address (1-4 digits)")
        ->check(hex4);
    generate->add_option("--manual-value", gen->strManualValue, "Hex value of the manual register entry (1-4 digits)")
        ->check(hex4);
    generate->add_flag("--backdoor", gen->bBackDoor, "Bracket the manual entry by the back-door entries");
    generate->callback([&options, &exitStatus, gen] { exitStatus = RunGenerate(options, *gen); });

    struct InfoArgs {
        std::string strImage;
        bool bRaw = false;
        std::string strSettings, strProgramDir;
    };
    auto info = std::make_shared<InfoArgs>();
    auto* fwInfo = app.add_subcommand("fw-info", "Print the firmware information report of a firmware image");
    fwInfo->add_option("image", info->strImage, "Firmware image file")->required();
    fwInfo->add_flag("--raw", info->bRaw, "Print the report exactly as the dialog shows it (CR LF, no final newline)");
    fwInfo->callback([&exitStatus, info] { exitStatus = RunFwInfo(info->strImage, info->bRaw); });

    auto* check = app.add_subcommand(
        "settings-check", "Load a settings file as the dialog does; print the record and every message");
    check->add_option("settings", info->strSettings, "Settings file (41-line INI)")->required();
    check->add_option("--program-dir", info->strProgramDir,
                      "Folder that relative firmware names are taken from (default: the program's folder)");
    check->callback([&exitStatus, info] { exitStatus = RunSettingsCheck(info->strSettings, info->strProgramDir); });
}

}  // namespace j45x::ctl
