// release keygen | create | verify | install | list: signed releases of a
// base firmware file and a settings file (image/Release.h). keygen and create
// are engineering's, on its own machine; install and list a station's.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>

#include "CtlCommands.h"
#include "base/ErrorCodes.h"
#include "base/JsonFields.h"
#include "base/MessageSink.h"
#include "image/ConfigRom.h"
#include "image/ImageChecksum.h"
#include "image/ImageFile.h"
#include "image/Release.h"
#include "platform/Files.h"
#include "platform/Host.h"
#include "platform/Paths.h"
#include "platform/WriteRule.h"
#include "run/AuditRecord.h"
#include "settings/Ini.h"

namespace j45x::ctl {

namespace {

namespace fs = std::filesystem;

// 65,536 bytes, the most that is read of a settings file when a release is created.
constexpr size_t kSettingsLimit = 64 * 1024;
// A refusal's status, as every command's refusal of a parameter.
int Refused() { return ExitStatusOf(ERR_INVALID_PARAMETER); }

// One record serves every release subcommand, which works because exactly one of them runs per
// call. Some fields change meaning with it: strOut is a key file for keygen and a folder for
// create, and strName is a key's name or a release's.
struct ReleaseArgs {
    std::string strOut, strName, strVersion, strBase, strSettings, strKey, strNotes, strDir, strPublicKey;
    bool bAllowDowngrade = false;
};

// Normalising is done on the text alone: from /work, "rel/../out" becomes /work/out without a look
// at the disk, so symbolic links are not resolved.
std::string Absolute(const std::string& path) {
    std::error_code ec;
    return fs::absolute(path, ec).lexically_normal().string();
}

class StderrSink final : public IMessageSink {
public:
    void ShowMessage(const std::string& strText) override {
        // Messages arrive with or without line ends of their own; cutting them and adding one
        // newline keeps each on its own line.
        std::string text = strText;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        std::cerr << text << "\n";
    }
};

// ---- keygen

// A file a release command writes: by the write rule, as an output named
// on the command line. False after a message naming it and why.
bool WriteOutput(const std::string& path, const std::string& bytes, const platform::ProtectedFiles& protect) {
    std::string why;
    if (platform::WriteFileChecked(path, bytes, protect, why, platform::WriteOrigin::kCommandLine)) return true;
    std::cerr << "Cannot write " << path << ": " << why << "\n";
    return false;
}

// Everything that can refuse the two paths comes before the key pair is made, and the secret file
// is written before the public one, so a failure on the secret leaves no public key without its
// partner.
int RunKeygen(const CommonOptions& options, const ReleaseArgs& args) {
    const std::string pubPath = args.strOut + ".pub";
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is missing still counts as
    // existing. A status that cannot be read is not not_found either, and so refuses as well.
    if (fs::symlink_status(args.strOut, ec).type() != fs::file_type::not_found ||
        fs::symlink_status(pubPath, ec).type() != fs::file_type::not_found) {
        std::cerr << args.strOut << " or " << pubPath << " exists already; no key was made\n";
        return Refused();
    }
    const platform::ProtectedFiles protect = ProtectedFilesFor(options);
    // WriteSecretKeyFile is not given the protected files, so this check is what holds the secret
    // key's path to them. WriteOutput gets them again for the public one.
    for (const std::string& path : {args.strOut, pubPath})
        if (int rc = CheckOutputPath(path, protect)) return rc;
    std::string publicKey, error;
    ReleaseSecretKey secret;
    if (!GenerateReleaseKey(publicKey, secret)) {
        std::cerr << "No key pair could be made\n";
        return ExitStatusOf(ERR_IO);
    }
    // Without --name, an output of keys/eng.key gives the key name "eng".
    const std::string name = args.strName.empty() ? fs::path(args.strOut).stem().string() : args.strName;
    const std::string pubText = PublicKeyFileText(name, publicKey);
    if (!WriteSecretKeyFile(args.strOut, publicKey, secret, error)) {
        std::cerr << error << "\n";
        return ExitStatusOf(ERR_FILE_NOT_FOUND);
    }
    if (!WriteOutput(pubPath, pubText, protect)) return ExitStatusOf(ERR_FILE_NOT_FOUND);
    // The warning goes to standard error, which leaves standard output to the key ID and the
    // public entry, so that redirecting it captures only those.
    std::cerr << "The secret key " << args.strOut << " (mode 0600) signs releases. It never belongs on a station: "
              << "keep it with engineering, off every station and out of every package.\n";
    std::cout << "Key ID " << ReleaseKeyId(publicKey) << "\nPublic key " << pubPath
              << "; its entry for trusted_release_keys in the stations' tool configuration:\n"
              << pubText;
    return 0;
}

// ---- create

// The configured image the release builds, built with no controller; empty
// when its options need one (the image then differs card by card).
bool ConfiguredImageSha(const std::string& base, const CIni& ini, const std::string& scratchDir,
                        const platform::ProtectedFiles& protect, std::string& sha) {
    // An empty hash has two meanings, told apart by the return value: true with an empty hash
    // means that the image depends on the card, false means that the build failed. It is cleared
    // first so that no earlier value can pass for a result.
    sha.clear();
    if (OptionsNeedController(ini)) {
        std::cerr << "Note: the settings take a card's present registers (LEDs, SSC, driving or removable ports); "
                     "the configured image differs card by card, so the release names none\n";
        return true;
    }
    // A fresh utility object holds no scanned controllers. The scratch folder serves both as its
    // program directory and as the place the ROM is written to.
    CUtility util(scratchDir);
    util.m_protectedFiles = protect;
    StderrSink messages;
    std::string romPath;
    const bool ok = bWriteConfigRomFile(base, ini, util, messages, romPath, scratchDir);
    std::string rom;
    if (ok && platform::ReadWholeFile(romPath, kConfigRomLimit, rom).Ok()) sha = Sha256Hex(rom);
    std::error_code ec;
    // The ROM is only needed for its hash. It is removed after a failed build too, because the
    // scratch folder is the release folder itself and must end up with the four release files
    // alone.
    fs::remove(romPath, ec);
    if (sha.empty()) std::cerr << "The configured image could not be built from these files\n";
    return !sha.empty();
}

// Hands back both the raw text and the parsed record. The text is what gets hashed and stored in
// the release, so it must stay byte for byte as read; the record only serves the checks and the
// image build.
bool ReadReleaseSettings(const std::string& path, std::string& text, CIni& ini) {
    const platform::FileReadResult r = platform::ReadWholeFile(path, kSettingsLimit, text);
    if (!r.Ok()) {
        std::cerr << "The settings file " << platform::DescribeRead(path, r, kSettingsLimit) << "\n";
        return false;
    }
    ini.Clear();
    const IniParseResult parsed = ParseIniText(text, ini);
    // Too many counted lines refuse the file as much as an unrecognised one does; too few are not
    // refused by this test alone.
    if (parsed.bUnrecognised || parsed.iCountedLines > kIniFileLines) {
        std::cerr << "The settings file " << path << " is not one the tool reads:\n" << parsed.strErrors;
        return false;
    }
    return true;
}

// An empty or new folder: a release never mixes with other files.
bool PrepareOutFolder(const std::string& dir) {
    // An existing folder must be a directory and empty. The directory test comes first, so
    // is_empty is not asked about a plain file's contents.
    std::error_code ec;
    if (fs::exists(dir, ec) && (!fs::is_directory(dir, ec) || !fs::is_empty(dir, ec))) {
        std::cerr << dir << " exists and is not an empty folder; no release was made\n";
        return false;
    }
    // For an empty folder that is already there this does nothing and reports no error. Each call
    // overwrites ec, so the result below is that of this call alone, and missing parents are made
    // along with the folder.
    fs::create_directories(dir, ec);
    if (ec) std::cerr << dir << " cannot be made: " << ec.message() << "\n";
    return !ec;
}

// Key, base, settings, manifest and place are all checked before the output folder is made, so a
// refusal by one of them leaves nothing on disk. Only the image build and the writing of the files
// come after it.
int RunCreate(const CommonOptions& options, const ReleaseArgs& args) {
    std::string publicKey, error;
    ReleaseSecretKey secret;
    if (!ReadSecretKeyFile(args.strKey, publicKey, secret, error)) {
        std::cerr << error << "\n";
        return Refused();
    }
    const std::string base = Absolute(args.strBase), settingsPath = Absolute(args.strSettings);
    std::vector<uint8_t> baseBytes;
    if (int32_t rc = ReadImageFileAt(base, base, "j45xctl::release create", baseBytes); rc != 0) {
        std::cerr << "The base file " << base << " is not an image a run can write (256 bytes to 128 KB): "
                  << CodeText(rc) << "\n";
        return ExitStatusOf(rc);
    }
    std::string settingsText;
    CIni ini;
    if (!ReadReleaseSettings(settingsPath, settingsText, ini)) return Refused();

    // Only the file names go into the manifest, not their folders: a base of /fw/base.rom is
    // listed as base.rom, which is also its name inside the release folder.
    ReleaseManifest m;
    m.name = args.strName;
    m.version = args.strVersion;
    m.created = platform::UtcNowIso8601();
    m.signerKeyId = ReleaseKeyId(publicKey);
    m.baseFile = fs::path(base).filename().string();
    m.baseSize = baseBytes.size();
    m.baseSha256 = Sha256Hex(baseBytes.data(), baseBytes.size());
    m.settingsFile = fs::path(settingsPath).filename().string();
    m.settingsSha256 = Sha256Hex(settingsText);
    m.notes = args.strNotes;
    // The reader's rules hold the writer too: what create writes, a station reads.
    ReleaseManifest check;
    // The composed text is parsed back only for the verdict, and the parsed copy is dropped. The
    // configured image's hash is still empty at this point, because building the image needs the
    // output folder.
    if (!ParseManifest(ComposeManifest(m), check, error)) {
        std::cerr << error << "; no release was made\n";
        return Refused();
    }
    const std::string dir = Absolute(args.strOut);
    // The station's files, the files read and the station's own releases:
    // a release enters a station's release folder only by install.
    const platform::ProtectedFiles protect = ProtectedFilesFor(options, {settingsPath}, {base});
    // The manifest's path stands in for the whole folder. Asking before the folder is made keeps a
    // refused place untouched.
    const platform::WriteDecision place =
        platform::DecideWrite((fs::path(dir) / kManifestName).string(), protect, platform::WriteOrigin::kCommandLine);
    // Only these two refusals end the command here. Each file meets the write rule again in
    // WriteOutput, where any refusal stops it.
    if (place.refusal == platform::WriteRefusal::kProtected || place.refusal == platform::WriteRefusal::kPlantedLink) {
        std::cerr << "Will not make a release in " << dir << ": " << place.why << "; no release was made\n";
        return Refused();
    }
    if (!PrepareOutFolder(dir)) return Refused();
    // Must follow PrepareOutFolder, since the image is built inside that folder, and must precede
    // the final manifest, which carries the hash.
    if (!ConfiguredImageSha(base, ini, dir, protect, m.configuredImageSha256)) return Refused();
    // Composed once, now that the image hash is known. The same string is written, signed and
    // hashed for the message below, because a signature holds only for the exact bytes it was made
    // over.
    const std::string manifest = ComposeManifest(m);
    // The base and settings are written from the bytes read earlier, the ones their manifest
    // hashes were taken from, not copied from disk again. The signature comes last, so a create
    // that stops halfway leaves a folder without one.
    const std::string files[][2] = {{m.baseFile, std::string(baseBytes.begin(), baseBytes.end())},
                                    {m.settingsFile, settingsText},
                                    {kManifestName, manifest},
                                    {kSignatureName, SignManifest(manifest, secret)}};
    for (const auto& [name, bytes] : files)
        if (!WriteOutput((fs::path(dir) / name).string(), bytes, protect)) return ExitStatusOf(ERR_FILE_NOT_FOUND);
    std::cout << "Release " << m.name << " " << m.version << " in " << dir << ", signed by key ID " << m.signerKeyId
              << "\nmanifest SHA-256 " << Sha256Hex(manifest) << "\n";
    return 0;
}

// ---- verify, install, list

std::vector<TrustedReleaseKey> KeysFor(const CommonOptions& options, const ReleaseArgs& args, bool& ok) {
    // ok turns false only when --public-key names an unusable file. An empty list with ok still
    // true means that the configuration trusts no key, and verification goes on with that list.
    ok = true;
    std::string error;
    if (args.strPublicKey.empty()) {
        ToolConfig config = ToolConfigFor(options, error);
        if (!error.empty()) std::cerr << error << "\n";
        return config.trustedReleaseKeys;
    }
    std::string text;
    Json doc;
    // Parsing without exceptions yields a discarded value for bad JSON, and an unread file leaves
    // the document null. Neither is an object, so both end in the message below.
    if (platform::ReadWholeFile(args.strPublicKey, 4096, text).Ok()) doc = Json::parse(text, nullptr, false);
    // The order matters: operator[] may only be asked for the key once the document is known to be
    // an object that contains it.
    if (!doc.is_object() || !doc.contains("public_key") || !doc["public_key"].is_string()) {
        std::cerr << args.strPublicKey << " is not a public key file of release keygen\n";
        ok = false;
        return {};
    }
    // The result is a single key, so the configured keys play no part. A file without a name is
    // known by its path.
    return {{doc.value("name", args.strPublicKey), doc["public_key"].get<std::string>()}};
}

// Used by verify and install alike, for accepted and refused releases, so it has to cope with a
// manifest that was not filled in. With an empty name only the title and the verdict are printed.
void PrintRelease(const VerifiedRelease& r) {
    const ReleaseManifest& m = r.manifest;
    std::printf("release  %s\n", r.Title().c_str());
    if (!m.name.empty()) {
        // The texts built inside these calls are temporaries that live until the full statement
        // ends, so their c_str() pointers hold for the length of the printf.
        std::printf("created  %s\nsigner   key ID %s%s\n", m.created.c_str(), m.signerKeyId.c_str(),
                    r.keyName.empty() ? "" : (" (trusted key " + r.keyName + ")").c_str());
        std::printf("base     %s, %llu bytes, SHA-256 %s\n", m.baseFile.c_str(),
                    static_cast<unsigned long long>(m.baseSize), m.baseSha256.c_str());
        std::printf("settings %s, SHA-256 %s\n", m.settingsFile.c_str(), m.settingsSha256.c_str());
        std::printf("image    %s\n", m.configuredImageSha256.empty() ? "depends on the card"
                                                                    : ("SHA-256 " + m.configuredImageSha256).c_str());
        if (!m.notes.empty()) std::printf("notes    %s\n", m.notes.c_str());
        std::printf("manifest SHA-256 %s\n", r.manifestSha256.c_str());
    }
    std::printf("verdict  %s\n", r.ok ? "verified: signature and files match" : ("REFUSED: " + r.problem).c_str());
}

// Changes nothing on the station and writes no audit entry; the verdict is the printed report and
// the exit status.
int RunVerify(const CommonOptions& options, const ReleaseArgs& args) {
    bool ok = true;
    const std::vector<TrustedReleaseKey> keys = KeysFor(options, args, ok);
    if (!ok) return Refused();
    const VerifiedRelease r = VerifyReleaseFolder(args.strDir, keys);
    PrintRelease(r);
    return r.ok ? 0 : Refused();
}

void AuditOrSay(const ToolConfig& config, const std::string& event, const Json& details) {
    const std::string programDir = platform::ProgramDirectory();
    // A failed entry is reported but not returned, so the caller's outcome and exit status stay as
    // they are.
    if (!AppendAudit(config, programDir, "j45xctl", event, details))
        std::cerr << "Cannot append to the audit record " << AuditRecordPathOf(config, programDir) << "\n";
}

// The four files into a fresh folder beside the target, then renamed into
// place: a release folder is there whole or not at all.
// Written as files of an installed release: under the write rule, which
// leaves the station's other files alone.
bool CopyRelease(const VerifiedRelease& r, const fs::path& target, const platform::ProtectedFiles& protect,
                 std::string& error) {
    // An error here is not looked at, because without the parent folder the mkdtemp below fails
    // and reports it.
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    // The working folder lies beside the target because rename cannot cross file systems. For a
    // target fw-1.3 the template is .fw-1.3.XXXXXX, and mkdtemp puts the final name into this same
    // string, which is why it is not const.
    std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        error = "cannot make a folder in " + target.parent_path().string();
        return false;
    }
    const fs::path tmp = tmpl;
    for (const std::string& name : {r.manifest.baseFile, r.manifest.settingsFile, std::string(kManifestName),
                                    std::string(kSignatureName)}) {
        std::string bytes, why;
        if (!platform::ReadWholeFile((fs::path(r.dir) / name).string(), kConfigRomLimit, bytes).Ok() ||
            !platform::WriteFileChecked((tmp / name).string(), bytes, protect, why, platform::WriteOrigin::kProgram,
                                        platform::kKnownRelease)) {
            // why stays empty when the read failed, since only the write fills it; the message
            // then names just the file. The half-filled folder is removed on this path and on a
            // failed rename.
            error = "cannot copy " + name + (why.empty() ? std::string() : ": " + why);
            fs::remove_all(tmp, ec);
            return false;
        }
    }
    // mkdtemp makes the folder for its owner alone (0700). This widens it to 0755 so that other
    // accounts can read the release, and comes before the rename so that the folder appears with
    // its final mode.
    fs::permissions(tmp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec, ec);
    // The rename makes the whole folder appear in one step. It fails on a target that is a folder
    // with files in it, so an installed release is not overwritten even if it appeared after the
    // caller's check.
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        error = "cannot move the release into " + target.string();
        fs::remove_all(tmp, ec);
        return false;
    }
    return true;
}

// Verifies the source, then looks for a newer installed version, then for the same version in
// place, and only then copies. Unlike verify it takes its keys from the configuration alone.
int RunInstall(const CommonOptions& options, const ReleaseArgs& args) {
    std::string error;
    const ToolConfig config = ToolConfigFor(options, error);
    if (!error.empty()) std::cerr << error << "\n";
    const std::string source = Absolute(args.strDir);
    const VerifiedRelease r = VerifyReleaseFolder(source, config.trustedReleaseKeys);
    PrintRelease(r);
    // Collected once and extended along the way: a refusal adds its reason, a success the target
    // folder. The absolute source path keeps the entry meaningful whatever folder the command was
    // started in.
    Json details = {{"source", source}, {"release", r.Title()}, {"manifest_sha256", r.manifestSha256}};
    if (!r.ok) {
        details["reason"] = r.problem;
        AuditOrSay(config, kAuditReleaseRefused, details);
        std::cerr << "Release refused: " << r.problem << "; nothing was installed\n";
        return Refused();
    }
    const std::string folder = ReleaseFolderOf(config, platform::ProgramDirectory());
    // A rollback: an older version of a release over a newer one installed.
    const VerifiedRelease* newest = nullptr;
    const std::vector<VerifiedRelease> installed = ScanReleaseFolder(folder, config.trustedReleaseKeys);
    // Finds the highest installed version above the one offered. Offering 1.3 with 1.2, 1.5 and
    // 1.4 installed skips 1.2, takes 1.5 and passes over 1.4. A folder that does not verify does
    // not count, nor does a release of another name.
    for (const VerifiedRelease& there : installed)
        if (there.ok && there.manifest.name == r.manifest.name &&
            CompareReleaseVersions(there.manifest.version, r.manifest.version) > 0 &&
            (newest == nullptr || CompareReleaseVersions(there.manifest.version, newest->manifest.version) > 0))
            newest = &there;
    if (newest != nullptr) {
        const std::string versions = "version " + r.manifest.version + " of release " + r.manifest.name +
                                     " is older than the installed version " + newest->manifest.version;
        details["installed_version"] = newest->manifest.version;
        if (!args.bAllowDowngrade) {
            details["reason"] = versions + " (--allow-downgrade installs it)";
            AuditOrSay(config, kAuditReleaseRefused, details);
            std::cerr << "Release refused: " << details["reason"].get<std::string>() << "; nothing was installed\n";
            return Refused();
        }
        // Written before the copy, so it records that the downgrade was allowed; the installation
        // gets an entry of its own further down.
        AuditOrSay(config, kAuditReleaseDowngraded,
                   {{"release", r.manifest.name}, {"version", r.manifest.version},
                    {"installed_version", newest->manifest.version}, {"source", source}});
        std::cerr << "Downgrade allowed: " << versions << "\n";
    }
    // Release fw in version 1.3 goes to the folder fw-1.3, so versions lie side by side and
    // installing one leaves the others in place.
    const fs::path target = fs::path(folder) / (r.manifest.name + "-" + r.manifest.version);
    std::error_code ec;
    // An existing target is never replaced. If it verifies and has the same manifest hash, it is
    // the same release, because the manifest carries the hashes of the base and settings files,
    // and the command succeeds without copying. A target that differs or no longer verifies is a
    // refusal.
    if (fs::exists(target, ec)) {
        const VerifiedRelease there = VerifyReleaseFolder(target.string(), config.trustedReleaseKeys);
        if (there.ok && there.manifestSha256 == r.manifestSha256) {
            std::cout << "Already installed in " << target.string() << "\n";
            return 0;
        }
        details["reason"] = "another release of this name and version is installed in " + target.string();
        AuditOrSay(config, kAuditReleaseRefused, details);
        std::cerr << "Release refused: " << details["reason"].get<std::string>() << "; nothing was installed\n";
        return Refused();
    }
    if (!CopyRelease(r, target, ProtectedFilesFor(options), error)) {
        std::cerr << "Release not installed: " << error << "\n";
        return ExitStatusOf(ERR_FILE_NOT_FOUND);
    }
    details["installed_in"] = target.string();
    AuditOrSay(config, kAuditReleaseInstalled, details);
    std::cout << "Installed in " << target.string() << "\n";
    return 0;
}

// Each folder is verified anew for the list. The status is 0 even when none is installed or one is
// refused, so a script has to read the lines.
int RunList(const CommonOptions& options) {
    std::string error;
    const ToolConfig config = ToolConfigFor(options, error);
    if (!error.empty()) std::cerr << error << "\n";
    const std::string folder = ReleaseFolderOf(config, platform::ProgramDirectory());
    std::printf("releases in %s (require_release %s)\n", folder.c_str(), config.requireRelease ? "on" : "off");
    const std::vector<VerifiedRelease> all = ScanReleaseFolder(folder, config.trustedReleaseKeys);
    if (all.empty()) std::printf("none\n");
    for (const VerifiedRelease& r : all)
        std::printf("%s  %s\n", r.Title().c_str(), r.ok ? "verified" : ("REFUSED: " + r.problem).c_str());
    return 0;
}

}  // namespace

void AddReleaseCommands(CLI::App& app, const CommonOptions& options, int& exitStatus) {
    // Each callback holds a share of this record, so it outlives this function. options and
    // exitStatus are captured by reference and must outlive the parsing that runs the callbacks.
    auto args = std::make_shared<ReleaseArgs>();
    auto* release = app.add_subcommand("release", "Signed releases of a base firmware file and a settings file");
    // Exactly one subcommand must be given; a bare "release" is an error.
    release->require_subcommand(1);

    auto* keygen = release->add_subcommand(
        "keygen", "Make an Ed25519 key pair: KEY (secret, mode 0600, never on a station) and KEY.pub");
    keygen->add_option("--out", args->strOut, "The secret key file to make; the public key goes to KEY.pub")->required();
    keygen->add_option("--name", args->strName, "The key's name in trusted_release_keys (default: KEY's stem)");
    keygen->callback([&options, &exitStatus, args] { exitStatus = RunKeygen(options, *args); });

    auto* create = release->add_subcommand("create", "Make a signed release folder: manifest, signature, base "
                                                      "file and settings file");
    create->add_option("--name", args->strName, "Release name (letters, digits, . _ + -)")->required();
    create->add_option("--version", args->strVersion, "Release version (letters, digits, . _ + -)")->required();
    create->add_option("--base", args->strBase, "Base firmware file")->required();
    create->add_option("--settings", args->strSettings, "Settings file (41-line INI)")->required();
    create->add_option("--key", args->strKey, "Secret key file of release keygen")->required();
    create->add_option("--notes", args->strNotes, "Free text carried in the manifest");
    create->add_option("--out", args->strOut, "Folder to make (new or empty)")->required();
    create->callback([&options, &exitStatus, args] { exitStatus = RunCreate(options, *args); });

    auto* verify = release->add_subcommand(
        "verify", "Say what a release folder holds, who signed it, and whether its files match");
    verify->add_option("dir", args->strDir, "Release folder")->required();
    // Only verify offers this option, so a key named on the command line can check a release but
    // not get it installed.
    verify->add_option("--public-key", args->strPublicKey,
                       "Verify with this public key file instead of the tool configuration's trusted keys");
    verify->callback([&options, &exitStatus, args] { exitStatus = RunVerify(options, *args); });

    auto* install = release->add_subcommand(
        "install", "Verify a release folder with the trusted keys and copy it into the station's release folder");
    install->add_option("dir", args->strDir, "Release folder")->required();
    install->add_flag("--allow-downgrade", args->bAllowDowngrade,
                      "Install a version older than one of the same release already installed (audited)");
    install->callback([&options, &exitStatus, args] { exitStatus = RunInstall(options, *args); });

    auto* list = release->add_subcommand("list", "List the station's installed releases and whether each verifies");
    list->callback([&options, &exitStatus] { exitStatus = RunList(options); });
}

}  // namespace j45x::ctl
