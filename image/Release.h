// Signed releases: the base firmware file and the settings file that
// engineering released together, described by a manifest and signed with an
// Ed25519 key (libsodium).
//
// A release folder holds four files: the manifest "release.json", its
// detached signature "release.sig" (64 bytes over the manifest's exact bytes),
// and the base file and settings file the manifest names, beside it. A
// station keeps its releases in the tool configuration's release folder (by
// default "releases" beside the program), one folder each; with
// require_release on it writes only what one of them, verified with a
// trusted key, describes.
//
// The secret key exists only in engineering's key file: it is never written
// into a release, a record, a trace or a message.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "settings/Ini.h"
#include "settings/ToolConfig.h"

namespace j45x {

inline constexpr char kManifestName[] = "release.json";
inline constexpr char kSignatureName[] = "release.sig";
inline constexpr char kReleaseFolderName[] = "releases";
inline constexpr char kManifestFormat[] = "j45x-release-1";
inline constexpr char kSecretKeyKind[] = "j45x-release-secret-key";

// ---- keys

// An Ed25519 secret key; wiped when it goes.
class ReleaseSecretKey {
public:
    ReleaseSecretKey() = default;
    ~ReleaseSecretKey() { sodium_memzero(bytes.data(), bytes.size()); }
    ReleaseSecretKey(const ReleaseSecretKey&) = delete;
    ReleaseSecretKey& operator=(const ReleaseSecretKey&) = delete;
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES> bytes{};
};

// A new key pair; publicKey holds the 32 raw bytes.
bool GenerateReleaseKey(std::string& publicKey, ReleaseSecretKey& secret);
// What names a key in manifests and messages: the first 16 hexadecimal digits
// of the SHA-256 of its 32 public bytes.
std::string ReleaseKeyId(const std::string& publicKey);
// The public key file: the entry that goes into trusted_release_keys.
std::string PublicKeyFileText(const std::string& name, const std::string& publicKey);
// Writes the secret key file (mode 0600; an existing path is refused).
bool WriteSecretKeyFile(const std::string& path, const std::string& publicKey, const ReleaseSecretKey& secret,
                        std::string& error);
// Reads it back; false with the reason (which never quotes the file).
bool ReadSecretKeyFile(const std::string& path, std::string& publicKey, ReleaseSecretKey& secret,
                       std::string& error);

// ---- the files of a release and its keys

// Reads a file of a release (or a key file) whole, at most limit bytes;
// false with why, naming the file by its name alone (never its content).
// Every function here that can fail says so the same way: false, and why in
// its text argument; a VerifiedRelease carries its verdict as data.
bool ReadReleaseFile(const std::string& path, size_t limit, std::string& out, std::string& why);

// ---- the manifest

struct ReleaseManifest {
    std::string name;
    std::string version;
    std::string created;      // UTC, ISO 8601
    std::string signerKeyId;  // ReleaseKeyId of the signing key
    std::string baseFile;     // a plain file name beside the manifest
    uint64_t baseSize = 0;
    std::string baseSha256;
    std::string settingsFile;
    std::string settingsSha256;
    // Of the configured image the base and the settings build; empty when the
    // settings take a card's present registers (the image then differs card
    // by card).
    std::string configuredImageSha256;
    std::string notes;
};

// The manifest's bytes as they are signed and installed.
std::string ComposeManifest(const ReleaseManifest& manifest);
bool ParseManifest(const std::string& text, ReleaseManifest& out, std::string& error);
// The detached signature (64 raw bytes).
std::string SignManifest(const std::string& manifestBytes, const ReleaseSecretKey& secret);
// A name a release may give its files: no folder part, not one of the
// release's own files.
bool IsPlainReleaseFileName(const std::string& name);

// The order of two versions of one release: the dotted parts compared from
// the left, a part of digits only as a number ("1.10" after "1.9", "2.01"
// equal to "2.1"), any other part as text after its leading number ("1.2rc1"
// before "1.2rc2"); with every part equal the version with more parts is the
// later ("1.2.1" after "1.2"). Negative when a comes before b, 0 when equal,
// positive after.
int CompareReleaseVersions(const std::string& a, const std::string& b);

// ---- a release folder, verified

struct VerifiedRelease {
    bool ok = false;
    std::string problem;  // why it is refused; empty when ok
    std::string dir;
    ReleaseManifest manifest;  // as far as it could be read
    std::string manifestSha256;
    std::string keyName;  // the trusted key that verified it
    CIni settings;        // the release's settings file, read
    std::string Title() const;  // "NAME VERSION" (or the folder when unread)
};

// Checks the folder: the signature exists and verifies over the manifest's
// bytes with one of the trusted keys, the manifest is well formed, and the
// base and settings files beside it have the size and checksums it names.
VerifiedRelease VerifyReleaseFolder(const std::string& dir, const std::vector<TrustedReleaseKey>& keys);

// Every release folder under the folder, in name order; none when it is missing.
std::vector<VerifiedRelease> ScanReleaseFolder(const std::string& folder, const std::vector<TrustedReleaseKey>& keys);

// The tool configuration's release folder.
std::string ReleaseFolderOf(const ToolConfig& config, const std::string& programDir);

// ---- what a write carries

// The release a write is of; empty name: none.
struct ReleaseRef {
    std::string name;
    std::string version;
    std::string manifestSha256;
    std::string configuredImageSha256;  // empty: not fixed by the release
    bool None() const { return name.empty(); }
};
ReleaseRef RefOf(const VerifiedRelease& release);

// What a write would use: the base file's checksum, the settings record (the
// firmware file's name is not compared: the base is compared by content) and
// whether the manual register entry is on (no release carries one).
struct WriteInputs {
    std::string basePath;  // as the message names it
    std::string baseSha256;
    const CIni* pSettings = nullptr;
    bool bManualEntry = false;
};

// True with the release when one verified release matches the inputs.
// Otherwise false with the refusal: the release expected, what differs (the
// base file, a setting, the manual entry, with checksums), or why no release
// qualifies, then the consequence.
bool MatchRelease(const std::vector<VerifiedRelease>& releases, const WriteInputs& inputs,
                  const std::string& consequence, ReleaseRef& out, std::string& refusal);

// The same for an image written as it is (j45xctl update): it must be the
// configured image of a verified release.
bool MatchReleaseImage(const std::vector<VerifiedRelease>& releases, const std::string& imagePath,
                       const std::string& imageSha256, const std::string& consequence, ReleaseRef& out,
                       std::string& refusal);

}  // namespace j45x
