#include "image/Release.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "base/JsonFields.h"
#include "image/ImageChecksum.h"
#include "image/ImageFile.h"
#include "platform/Files.h"
#include "platform/Paths.h"

namespace j45x {

namespace fs = std::filesystem;

namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr size_t kManifestLimit = 64 * 1024;
constexpr size_t kSettingsLimit = 64 * 1024;  // 41 lines of at most 254 characters each
constexpr size_t kKeyFileLimit = 4096;

std::string Hex(const uint8_t* data, size_t size) {
    std::string out(size * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), data, size);
    out.pop_back();
    return out;
}
std::string Hex(const std::string& bytes) { return Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }

bool FromHex(const std::string& text, uint8_t* out, size_t size) {
    size_t got = 0;
    return text.size() == size * 2 &&
           sodium_hex2bin(out, size, text.data(), text.size(), nullptr, &got, nullptr) == 0 && got == size;
}

bool IsSha256Hex(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Names and versions become folder names when a release is installed.
bool IsSafeLabel(const std::string& text) {
    return !text.empty() && text.size() <= 64 && text.front() != '.' && text.front() != '-' &&
           text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._+-") ==
               std::string::npos;
}

std::string ReqText(const Json& obj, const char* key, const std::string& where) {
    std::string text = OptString(obj, key, "", where);
    if (text.empty()) throw JsonFieldError(FieldPath(where, key), "expected a text");
    return text;
}

std::string ReqSha(const Json& obj, const char* key, const std::string& where) {
    std::string text = ReqText(obj, key, where);
    if (!IsSha256Hex(text)) throw JsonFieldError(FieldPath(where, key), "expected 64 lower-case hexadecimal digits");
    return text;
}

std::string ReqFileName(const Json& obj, const char* key, const std::string& where) {
    std::string text = ReqText(obj, key, where);
    if (!IsPlainReleaseFileName(text)) throw JsonFieldError(FieldPath(where, key), "expected a plain file name");
    return text;
}

const Json& ReqObject(const Json& obj, const char* key) {
    const Json* inner = OptObject(obj, key, "");
    if (inner == nullptr) throw JsonFieldError(key, "expected an object");
    return *inner;
}

std::string ReadText(const fs::path& path, size_t limit, std::string& out) {
    const platform::FileReadResult r = platform::ReadWholeFile(path.string(), limit, out);
    return r.Ok() ? "" : platform::DescribeRead(path.filename().string(), r, limit);
}

// The signature over the manifest's bytes, tried with every trusted key. The
// key name, or empty with the reason in problem.
std::string VerifySignature(const std::string& manifest, const std::string& signature, const std::string& signerId,
                            const std::vector<TrustedReleaseKey>& keys, std::string& problem) {
    if (keys.empty()) {
        problem = "no trusted release key is configured (trusted_release_keys)";
        return "";
    }
    const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
    const auto* msg = reinterpret_cast<const unsigned char*>(manifest.data());
    std::string signerName;
    for (const TrustedReleaseKey& key : keys) {
        unsigned char pk[crypto_sign_PUBLICKEYBYTES];
        if (!FromHex(key.publicKeyHex, pk, sizeof pk)) continue;
        if (crypto_sign_verify_detached(sig, msg, manifest.size(), pk) == 0) return key.name;
        if (ReleaseKeyId(std::string(reinterpret_cast<char*>(pk), sizeof pk)) == signerId) signerName = key.name;
    }
    if (!signerName.empty())
        problem = std::string("the signature ") + kSignatureName + " does not verify over " + kManifestName +
                  " with trusted key " + signerName + ": the manifest or the signature was changed";
    else if (!signerId.empty())
        problem = std::string(kManifestName) + " is signed by key ID " + signerId +
                  ", which is not one of the trusted release keys";
    else
        problem = std::string("the signature ") + kSignatureName + " does not verify over " + kManifestName +
                  " with any trusted release key";
    return "";
}

// The problem with a file beside the manifest, or empty.
std::string CheckBesideFile(const fs::path& dir, const std::string& role, const std::string& name, size_t limit,
                            const std::string& sha256, std::string& bytes) {
    if (std::string why = ReadText(dir / name, limit, bytes); !why.empty()) return "the " + role + " " + why;
    const std::string actual = Sha256Hex(bytes);
    if (actual != sha256)
        return "the " + role + " " + name + " differs from the manifest (SHA-256 " + actual + ", signed " + sha256 + ")";
    return "";
}

// The first setting (by the file's lines) in which two records differ, as
// "KEY: loaded A, released B"; empty when they agree. The firmware file's
// name is left out: the base file is compared by its content.
std::string SettingsDifference(const CIni& released, const CIni& loaded) {
    auto lines = [](const CIni& ini) {
        std::vector<std::string> out;
        const std::string text = ComposeIniText(ini);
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
            const size_t eq = line.find('=');
            return eq == std::string::npos ? line : line.substr(eq + 1);
        };
        return std::string(table[i].pszKey) + ": loaded " + value(b[i]) + ", released " + value(a[i]);
    }
    return "";
}

std::string NoReleaseText(const std::vector<VerifiedRelease>& releases, const std::string& consequence) {
    std::string text = "No verified release is installed (require_release is on)";
    for (const VerifiedRelease& r : releases) text += "; " + r.Title() + ": " + r.problem;
    return text + ": " + consequence;
}

const VerifiedRelease* FirstWhere(const std::vector<VerifiedRelease>& releases, auto&& test) {
    for (const VerifiedRelease& r : releases)
        if (r.ok && test(r)) return &r;
    return nullptr;
}

}  // namespace

bool GenerateReleaseKey(std::string& publicKey, ReleaseSecretKey& secret) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    if (sodium_init() < 0 || crypto_sign_keypair(pk, secret.bytes.data()) != 0) return false;
    publicKey.assign(reinterpret_cast<char*>(pk), sizeof pk);
    return true;
}

std::string ReleaseKeyId(const std::string& publicKey) { return Sha256Hex(publicKey).substr(0, 16); }

std::string PublicKeyFileText(const std::string& name, const std::string& publicKey) {
    OrderedJson j = {{"name", name}, {"public_key", Hex(publicKey)}, {"key_id", ReleaseKeyId(publicKey)}};
    return j.dump(2) + "\n";
}

bool WriteSecretKeyFile(const std::string& path, const std::string& publicKey, const ReleaseSecretKey& secret,
                        std::string& error) {
    std::string secretHex = Hex(secret.bytes.data(), secret.bytes.size());
    OrderedJson j = {{"kind", kSecretKeyKind},
                     {"warning", "This secret key signs releases. It never belongs on a station."},
                     {"key_id", ReleaseKeyId(publicKey)},
                     {"public_key", Hex(publicKey)},
                     {"secret_key", secretHex}};
    std::string text = j.dump(2) + "\n";
    const bool ok = platform::CreatePrivateFile(path, text);
    sodium_memzero(secretHex.data(), secretHex.size());
    sodium_memzero(text.data(), text.size());
    sodium_memzero(j["secret_key"].get_ref<std::string&>().data(), secretHex.size());
    if (!ok) error = path + " could not be created (it must not exist yet)";
    return ok;
}

bool ReadSecretKeyFile(const std::string& path, std::string& publicKey, ReleaseSecretKey& secret,
                       std::string& error) {
    std::string text;
    if (std::string why = ReadText(path, kKeyFileLimit, text); !why.empty()) {
        error = "The key " + path + ": " + why;
        return false;
    }
    Json doc = Json::parse(text, nullptr, false);
    sodium_memzero(text.data(), text.size());
    bool ok = doc.is_object() && doc.value("kind", "") == kSecretKeyKind && doc.contains("secret_key") &&
              doc["secret_key"].is_string();
    if (ok) {
        std::string& hex = doc["secret_key"].get_ref<std::string&>();
        ok = FromHex(hex, secret.bytes.data(), secret.bytes.size());
        sodium_memzero(hex.data(), hex.size());
    }
    if (ok) {
        unsigned char pk[crypto_sign_PUBLICKEYBYTES];
        ok = crypto_sign_ed25519_sk_to_pk(pk, secret.bytes.data()) == 0;
        publicKey.assign(reinterpret_cast<char*>(pk), sizeof pk);
    }
    if (!ok) error = "The key " + path + " is not a release secret key file";
    return ok;
}

std::string ComposeManifest(const ReleaseManifest& m) {
    OrderedJson j = {{"format", kManifestFormat},
                     {"name", m.name},
                     {"version", m.version},
                     {"created", m.created},
                     {"signer_key_id", m.signerKeyId},
                     {"base", {{"file", m.baseFile}, {"size", m.baseSize}, {"sha256", m.baseSha256}}},
                     {"settings", {{"file", m.settingsFile}, {"sha256", m.settingsSha256}}},
                     {"configured_image_sha256", nullptr},
                     {"notes", m.notes}};
    if (!m.configuredImageSha256.empty()) j["configured_image_sha256"] = m.configuredImageSha256;
    return j.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

bool ParseManifest(const std::string& text, ReleaseManifest& out, std::string& error) {
    try {
        const Json doc = ParseStrictJson(text);
        if (!doc.is_object() || doc.value("format", "") != kManifestFormat)
            throw std::runtime_error(std::string("not a release manifest (format ") + kManifestFormat + ")");
        ReleaseManifest m;
        m.name = ReqText(doc, "name", "");
        m.version = ReqText(doc, "version", "");
        if (!IsSafeLabel(m.name) || !IsSafeLabel(m.version))
            throw std::runtime_error("name and version must be letters, digits and . _ + - (at most 64)");
        m.created = OptString(doc, "created", "", "");
        m.signerKeyId = ReqText(doc, "signer_key_id", "");
        const Json& base = ReqObject(doc, "base");
        m.baseFile = ReqFileName(base, "file", "base");
        m.baseSize = ReqU32(base, "size", "base");
        m.baseSha256 = ReqSha(base, "sha256", "base");
        const Json& settings = ReqObject(doc, "settings");
        m.settingsFile = ReqFileName(settings, "file", "settings");
        m.settingsSha256 = ReqSha(settings, "sha256", "settings");
        if (m.baseFile == m.settingsFile) throw std::runtime_error("the base and settings files share a name");
        m.configuredImageSha256 = OptString(doc, "configured_image_sha256", "", "");
        if (!m.configuredImageSha256.empty() && !IsSha256Hex(m.configuredImageSha256))
            throw JsonFieldError("configured_image_sha256", "expected 64 lower-case hexadecimal digits or null");
        m.notes = OptString(doc, "notes", "", "");
        out = m;
        return true;
    } catch (const std::exception& e) {
        error = std::string(kManifestName) + ": " + e.what();
        return false;
    }
}

std::string SignManifest(const std::string& manifestBytes, const ReleaseSecretKey& secret) {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(manifestBytes.data()),
                         manifestBytes.size(), secret.bytes.data());
    return std::string(reinterpret_cast<char*>(sig), sizeof sig);
}

namespace {

std::vector<std::string> VersionParts(const std::string& version) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t dot; (dot = version.find('.', at)) != std::string::npos; at = dot + 1)
        parts.push_back(version.substr(at, dot - at));
    parts.push_back(version.substr(at));
    return parts;
}

// One part: its leading digits as a number (without leading zeros, longer
// is larger), then the rest as text.
int ComparePart(const std::string& a, const std::string& b) {
    auto digits = [](const std::string& p) {
        const size_t end = p.find_first_not_of("0123456789");
        std::string number = p.substr(0, end);
        number.erase(0, std::min(number.find_first_not_of('0'), number.size()));
        return std::make_pair(number, end == std::string::npos ? std::string() : p.substr(end));
    };
    const auto [na, ra] = digits(a);
    const auto [nb, rb] = digits(b);
    if (na.size() != nb.size()) return na.size() < nb.size() ? -1 : 1;
    if (int c = na.compare(nb); c != 0) return c < 0 ? -1 : 1;
    if (int c = ra.compare(rb); c != 0) return c < 0 ? -1 : 1;
    return 0;
}

}  // namespace

int CompareReleaseVersions(const std::string& a, const std::string& b) {
    const std::vector<std::string> pa = VersionParts(a), pb = VersionParts(b);
    for (size_t i = 0; i < pa.size() && i < pb.size(); ++i)
        if (int c = ComparePart(pa[i], pb[i]); c != 0) return c;
    return pa.size() == pb.size() ? 0 : pa.size() < pb.size() ? -1 : 1;
}

bool IsPlainReleaseFileName(const std::string& name) {
    return !name.empty() && name.size() <= 128 && name.front() != '.' && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos && name != kManifestName &&
           name != kSignatureName;
}

std::string VerifiedRelease::Title() const {
    if (!manifest.name.empty()) return manifest.name + " " + manifest.version;
    return "release folder " + fs::path(dir).filename().string();
}

VerifiedRelease VerifyReleaseFolder(const std::string& dir, const std::vector<TrustedReleaseKey>& keys) {
    VerifiedRelease r;
    r.dir = dir;
    std::string manifest, signature;
    if (std::string why = ReadText(fs::path(dir) / kManifestName, kManifestLimit, manifest); !why.empty()) {
        r.problem = "the manifest " + why;
        return r;
    }
    r.manifestSha256 = Sha256Hex(manifest);
    // The names are read before the signature is judged only to say which
    // release is refused; nothing else of an unverified manifest is used.
    ReleaseManifest unverified;
    std::string parseError;
    const bool parsed = ParseManifest(manifest, unverified, parseError);
    if (parsed) r.manifest = unverified;
    const std::string sigPath = (fs::path(dir) / kSignatureName).string();
    const platform::FileReadResult sig = platform::ReadWholeFile(sigPath, 1024, signature);
    if (sig.status == platform::ReadStatus::CannotOpen) {
        r.problem = std::string("the signature ") + kSignatureName + " is missing: the release is not signed";
        return r;
    }
    if (!sig.Ok() || signature.size() != crypto_sign_BYTES) {
        r.problem = std::string("the signature ") + kSignatureName + " is not a signature of 64 bytes";
        return r;
    }
    r.keyName = VerifySignature(manifest, signature, r.manifest.signerKeyId, keys, r.problem);
    if (r.keyName.empty()) return r;
    if (!parsed) {
        r.problem = parseError;
        return r;
    }
    std::string bytes;
    r.problem = CheckBesideFile(dir, "base file", r.manifest.baseFile, kImageBufferSize, r.manifest.baseSha256, bytes);
    if (r.problem.empty() && bytes.size() != r.manifest.baseSize)
        r.problem = "the base file " + r.manifest.baseFile + " is not of the size the manifest names";
    if (!r.problem.empty()) return r;
    r.problem = CheckBesideFile(dir, "settings file", r.manifest.settingsFile, kSettingsLimit,
                                r.manifest.settingsSha256, bytes);
    if (!r.problem.empty()) return r;
    r.settings.Clear();
    const IniParseResult read = ParseIniText(bytes, r.settings);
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
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec)) dirs.push_back(it->path().string());
    std::sort(dirs.begin(), dirs.end());
    std::vector<VerifiedRelease> out;
    for (const std::string& dir : dirs) out.push_back(VerifyReleaseFolder(dir, keys));
    return out;
}

std::string ReleaseFolderOf(const ToolConfig& config, const std::string& programDir) {
    return platform::ConfiguredOrBeside(config.releaseFolder, kReleaseFolderName, programDir);
}

ReleaseRef RefOf(const VerifiedRelease& r) {
    return {r.manifest.name, r.manifest.version, r.manifestSha256, r.manifest.configuredImageSha256};
}

bool MatchRelease(const std::vector<VerifiedRelease>& releases, const WriteInputs& in, const std::string& consequence,
                  ReleaseRef& out, std::string& refusal) {
    const CIni& loaded = *in.pSettings;
    auto baseOk = [&](const VerifiedRelease& r) { return r.manifest.baseSha256 == in.baseSha256; };
    auto settingsOk = [&](const VerifiedRelease& r) { return SettingsDifference(r.settings, loaded).empty(); };
    if (!in.bManualEntry)
        if (const VerifiedRelease* r = FirstWhere(releases, [&](auto& x) { return baseOk(x) && settingsOk(x); })) {
            out = RefOf(*r);
            return true;
        }
    const VerifiedRelease* expected = FirstWhere(releases, baseOk);
    if (expected == nullptr) expected = FirstWhere(releases, settingsOk);
    if (expected == nullptr) expected = FirstWhere(releases, [](auto&) { return true; });
    if (expected == nullptr) {
        refusal = NoReleaseText(releases, consequence);
        return false;
    }
    const ReleaseManifest& m = expected->manifest;
    const std::string title = "release " + expected->Title();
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
    if (const VerifiedRelease* r =
            FirstWhere(releases, [&](auto& x) { return x.manifest.configuredImageSha256 == imageSha256; })) {
        out = RefOf(*r);
        return true;
    }
    if (FirstWhere(releases, [](auto&) { return true; }) == nullptr) {
        refusal = NoReleaseText(releases, consequence);
        return false;
    }
    refusal = "The image " + imagePath + " (SHA-256 " + imageSha256 + ") is not the configured image of a release";
    for (const VerifiedRelease& r : releases) {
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
