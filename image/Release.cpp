// Release folders verified with the trusted keys, and the match of what a
// write would use against the verified releases.
#include "image/Release.h"

#include <algorithm>
#include <filesystem>

#include "base/JsonFields.h"
#include "image/ImageChecksum.h"
#include "image/ImageFile.h"
#include "platform/Files.h"
#include "platform/Paths.h"

namespace j45x {

namespace fs = std::filesystem;

namespace {

constexpr size_t kManifestLimit = 64 * 1024;
constexpr size_t kSettingsLimit = 64 * 1024;  // 41 lines of at most 254 characters each

// The signature over the manifest's bytes, tried with every trusted key:
// true with the key's name, false with the reason.
bool VerifySignature(const std::string& manifest, const std::string& signature, const std::string& signerId,
                     const std::vector<TrustedReleaseKey>& keys, std::string& keyName, std::string& problem) {
    if (keys.empty()) {
        problem = "no trusted release key is configured (trusted_release_keys)";
        return false;
    }
    // The verify call takes no signature length and reads 64 bytes, so the caller must have
    // checked the size of signature before coming here.
    const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
    const auto* msg = reinterpret_cast<const unsigned char*>(manifest.data());
    std::string signerName;
    for (const TrustedReleaseKey& key : keys) {
        unsigned char pk[crypto_sign_PUBLICKEYBYTES];
        // A key whose text is not exactly 32 bytes of hexadecimal is skipped, and the remaining
        // keys are still tried.
        if (!FromHexText(key.publicKeyHex, pk, sizeof pk)) continue;
        if (crypto_sign_verify_detached(sig, msg, manifest.size(), pk) == 0) {
            keyName = key.name;
            return true;
        }
        // The signer ID comes from the manifest that is still being judged, so it only picks the
        // wording of the refusal and has no part in accepting the signature.
        if (ReleaseKeyId(std::string(reinterpret_cast<char*>(pk), sizeof pk)) == signerId) signerName = key.name;
    }
    // Three cases: the ID belongs to a trusted key, so the content must have changed; the ID
    // belongs to none of them; or there is no ID, as when the manifest could not be parsed.
    if (!signerName.empty())
        problem = std::string("the signature ") + kSignatureName + " does not verify over " + kManifestName +
                  " with trusted key " + signerName + ": the manifest or the signature was changed";
    else if (!signerId.empty())
        problem = std::string(kManifestName) + " is signed by key ID " + signerId +
                  ", which is not one of the trusted release keys";
    else
        problem = std::string("the signature ") + kSignatureName + " does not verify over " + kManifestName +
                  " with any trusted release key";
    return false;
}

// A file beside the manifest, read whole, with the checksum the manifest
// names; false with the problem.
bool CheckBesideFile(const fs::path& dir, const std::string& role, const std::string& name, size_t limit,
                     const std::string& sha256, std::string& bytes, std::string& problem) {
    if (!ReadReleaseFile((dir / name).string(), limit, bytes, problem)) {
        problem = "the " + role + " " + problem;
        return false;
    }
    // The checksum is taken over the very bytes handed back, so the caller goes on with what was
    // checked and need not read the file a second time.
    const std::string actual = Sha256Hex(bytes);
    if (actual == sha256) return true;
    problem = "the " + role + " " + name + " differs from the manifest (SHA-256 " + actual + ", signed " + sha256 + ")";
    return false;
}

// The first setting (by the file's lines) in which two records differ, as
// "KEY: loaded A, released B"; empty when they agree. The firmware file's
// name is left out: the base file is compared by its content.
std::string SettingsDifference(const CIni& released, const CIni& loaded) {
    // Both records are written out by ComposeIniText before they are compared, so differences in
    // how the original files were laid out do not count. Line i of each text belongs to entry i of
    // IniFileLines.
    auto lines = [](const CIni& ini) {
        std::vector<std::string> out;
        const std::string text = ComposeIniText(ini);
        // For "A=1\r\nB=2\r\n" the breaks are found at 3 and 8 and at moves to 5 and then 10, the
        // size, so the closing break adds no empty line. A last line without a break ends at the
        // size of the text.
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find("\r\n", at);
            if (end == std::string::npos) end = text.size();
            out.push_back(text.substr(at, end - at));
            at = end + 2;
        }
        return out;
    };
    const std::vector<std::string> a = lines(released), b = lines(loaded);
    const auto table = IniFileLines();
    for (size_t i = 0; i < table.size() && i < a.size() && i < b.size(); ++i) {
        if (table[i].pText == &CIni::fw_binary_name || a[i] == b[i]) continue;
        auto value = [](const std::string& line) {
            // Cuts at the first "=", so a value that contains one itself is shown whole.
            const size_t eq = line.find('=');
            return eq == std::string::npos ? line : line.substr(eq + 1);
        };
        return std::string(table[i].pszKey) + ": loaded " + value(b[i]) + ", released " + value(a[i]);
    }
    return "";
}

// Both callers get here only when no release has passed, so each one listed has a problem to show.
// With no release folders at all, the text is just the first sentence and the consequence.
std::string NoReleaseText(const std::vector<VerifiedRelease>& releases, const std::string& consequence) {
    std::string text = "No verified release is installed (require_release is on)";
    for (const VerifiedRelease& r : releases) text += "; " + r.Title() + ": " + r.problem;
    return text + ": " + consequence;
}

// The result points into releases and holds only while that vector is left unchanged. Of several
// matches the first wins, which after ScanReleaseFolder is the first by path.
const VerifiedRelease* FirstWhere(const std::vector<VerifiedRelease>& releases, auto&& test) {
    for (const VerifiedRelease& r : releases)
        if (r.ok && test(r)) return &r;
    return nullptr;
}

}  // namespace

bool ReadReleaseFile(const std::string& path, size_t limit, std::string& out, std::string& why) {
    const platform::FileReadResult r = platform::ReadWholeFile(path, limit, out);
    if (r.Ok()) return true;
    why = platform::DescribeRead(fs::path(path).filename().string(), r, limit);
    return false;
}

std::string VerifiedRelease::Title() const {
    // The name is empty when the manifest could not be read or parsed; the folder name then stands
    // in for it.
    if (!manifest.name.empty()) return manifest.name + " " + manifest.version;
    return "release folder " + fs::path(dir).filename().string();
}

// The checks run from the signature outwards: the manifest's bytes, then the files it names, then
// the content of the settings. Each early return leaves its reason in problem, and ok is set only
// after the last check, so other members may be filled in a refused release.
VerifiedRelease VerifyReleaseFolder(const std::string& dir, const std::vector<TrustedReleaseKey>& keys) {
    VerifiedRelease r;
    r.dir = dir;
    std::string manifest, signature;
    if (!ReadReleaseFile((fs::path(dir) / kManifestName).string(), kManifestLimit, manifest, r.problem)) {
        r.problem = "the manifest " + r.problem;
        return r;
    }
    // Taken before any check, so a refused release carries its manifest's checksum too.
    r.manifestSha256 = Sha256Hex(manifest);
    // The names are read before the signature is judged only to say which
    // release is refused; nothing else of an unverified manifest is used.
    ReleaseManifest unverified;
    std::string parseError;
    // A parse error is held back until the signature has been judged, so a manifest damaged after
    // signing is reported as a signature failure and not as a syntax error.
    const bool parsed = ParseManifest(manifest, unverified, parseError);
    if (parsed) r.manifest = unverified;
    const std::string sigPath = (fs::path(dir) / kSignatureName).string();
    const platform::FileReadResult sig = platform::ReadWholeFile(sigPath, 1024, signature);
    if (sig.status == platform::ReadStatus::CannotOpen) {
        r.problem = std::string("the signature ") + kSignatureName + " is missing: the release is not signed";
        return r;
    }
    // A file over the 1024-byte read limit and a shorter one of the wrong size end in the same
    // message. The exact size is needed by VerifySignature.
    if (!sig.Ok() || signature.size() != crypto_sign_BYTES) {
        r.problem = std::string("the signature ") + kSignatureName + " is not a signature of 64 bytes";
        return r;
    }
    if (!VerifySignature(manifest, signature, r.manifest.signerKeyId, keys, r.keyName, r.problem)) return r;
    // A good signature only proves who signed the bytes; they may still not be a manifest this
    // tool can parse.
    if (!parsed) {
        r.problem = parseError;
        return r;
    }
    std::string bytes;
    if (!CheckBesideFile(dir, "base file", r.manifest.baseFile, kImageBufferSize, r.manifest.baseSha256, bytes,
                         r.problem))
        return r;
    // The checksum has already matched, so a different size here means that the signed manifest
    // contradicts itself.
    if (bytes.size() != r.manifest.baseSize) {
        r.problem = "the base file " + r.manifest.baseFile + " is not of the size the manifest names";
        return r;
    }
    // The buffer is used again: the base file's bytes are no longer needed, and only its checksum
    // and name stay in the record.
    if (!CheckBesideFile(dir, "settings file", r.manifest.settingsFile, kSettingsLimit, r.manifest.settingsSha256,
                         bytes, r.problem))
        return r;
    r.settings.Clear();
    const IniParseResult read = ParseIniText(bytes, r.settings);
    // The settings may be partly filled at this point. As ok is not set, FirstWhere never offers
    // this release for a match.
    if (read.bUnrecognised || read.iCountedLines > kIniFileLines) {
        r.problem = "the settings file " + r.manifest.settingsFile + " is not a settings file the tool reads";
        return r;
    }
    r.ok = true;
    return r;
}

std::vector<VerifiedRelease> ScanReleaseFolder(const std::string& folder, const std::vector<TrustedReleaseKey>& keys) {
    std::vector<std::string> dirs;
    std::error_code ec;
    // The error-code forms keep a folder that is missing or cannot be read from throwing; the
    // result is then an empty list.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec)) dirs.push_back(it->path().string());
    // Directory order is unspecified. Sorting makes the release that is matched or named in a
    // refusal the same on each scan.
    std::sort(dirs.begin(), dirs.end());
    std::vector<VerifiedRelease> out;
    for (const std::string& dir : dirs) out.push_back(VerifyReleaseFolder(dir, keys));
    return out;
}

std::string ReleaseFolderOf(const ToolConfig& config, const std::string& programDir) {
    // KnownFiles asks for the folder here too, so the folder it protects follows the same
    // configuration rule.
    return platform::ConfiguredOrBeside(config.releaseFolder, kReleaseFolderName, programDir);
}

ReleaseRef RefOf(const VerifiedRelease& r) {
    // The values go in by position, so their order must follow the members of ReleaseRef.
    return {r.manifest.name, r.manifest.version, r.manifestSha256, r.manifest.configuredImageSha256};
}

bool MatchRelease(const std::vector<VerifiedRelease>& releases, const WriteInputs& in, const std::string& consequence,
                  ReleaseRef& out, std::string& refusal) {
    // The settings pointer is used without a test and must not be null.
    const CIni& loaded = *in.pSettings;
    auto baseOk = [&](const VerifiedRelease& r) { return r.manifest.baseSha256 == in.baseSha256; };
    auto settingsOk = [&](const VerifiedRelease& r) { return SettingsDifference(r.settings, loaded).empty(); };
    // Base and settings must come from one and the same release. A manual entry rules out a match
    // however well the rest agrees, since no release carries one.
    if (!in.bManualEntry)
        if (const VerifiedRelease* r = FirstWhere(releases, [&](auto& x) { return baseOk(x) && settingsOk(x); })) {
            out = RefOf(*r);
            return true;
        }
    // From here on only the refusal is built. It names the nearest release: one with the same
    // base, else one with the same settings, else the first verified. If A has base X and settings
    // 1, and B has base Y and settings 2, then base Y with settings 1 is reported as differing
    // from B's settings.
    const VerifiedRelease* expected = FirstWhere(releases, baseOk);
    if (expected == nullptr) expected = FirstWhere(releases, settingsOk);
    if (expected == nullptr) expected = FirstWhere(releases, [](auto&) { return true; });
    if (expected == nullptr) {
        refusal = NoReleaseText(releases, consequence);
        return false;
    }
    const ReleaseManifest& m = expected->manifest;
    const std::string title = "release " + expected->Title();
    // The last branch is reached only with a manual entry: without one, a release that agrees in
    // both base and settings would have been returned above.
    if (!baseOk(*expected))
        refusal = "The firmware file " + in.basePath + " (SHA-256 " + in.baseSha256 + ") is not the base file of " +
                  title + " (" + m.baseFile + ", SHA-256 " + m.baseSha256 + ")";
    else if (std::string diff = SettingsDifference(expected->settings, loaded); !diff.empty())
        refusal = "The settings differ from those of " + title + " (settings file " + m.settingsFile + ", SHA-256 " +
                  m.settingsSha256 + ") at " + diff;
    else
        refusal = "The manual register entry is on; " + title + " carries none";
    refusal += ": " + consequence;
    return false;
}

bool MatchReleaseImage(const std::vector<VerifiedRelease>& releases, const std::string& imagePath,
                       const std::string& imageSha256, const std::string& consequence, ReleaseRef& out,
                       std::string& refusal) {
    // A release whose image depends on the card has an empty checksum here, which a 64-digit
    // checksum cannot equal.
    if (const VerifiedRelease* r =
            FirstWhere(releases, [&](auto& x) { return x.manifest.configuredImageSha256 == imageSha256; })) {
        out = RefOf(*r);
        return true;
    }
    // This tells "nothing verified is installed" from "verified releases exist, but none has this
    // image"; only the second case goes on to list what was expected.
    if (FirstWhere(releases, [](auto&) { return true; }) == nullptr) {
        refusal = NoReleaseText(releases, consequence);
        return false;
    }
    refusal = "The image " + imagePath + " (SHA-256 " + imageSha256 + ") is not the configured image of a release";
    for (const VerifiedRelease& r : releases) {
        // Releases that failed verification are left out, so no checksum from an unverified
        // manifest is shown as an expected one.
        if (!r.ok) continue;
        refusal += "; release " + r.Title() + ": " +
                   (r.manifest.configuredImageSha256.empty()
                        ? std::string("its image depends on the card (write it with the dialog)")
                        : "SHA-256 " + r.manifest.configuredImageSha256);
    }
    refusal += ": " + consequence;
    return false;
}

}  // namespace j45x
