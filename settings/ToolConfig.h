// The tool configuration file "ZELJ45XMPTool.json" beside the program: the
// site's settings that are not operator options (the supported-controller ID
// table, the unlock password's hash). The 41-line settings file is separate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/PciLocation.h"
#include "hw/SupportedIds.h"
#include "platform/WriteRule.h"

namespace j45x {

inline constexpr char kToolConfigName[] = "ZELJ45XMPTool.json";
// The most of it read: a few IDs, hashes and names.
inline constexpr size_t kToolConfigLimit = 1 << 20;
// The station's records (record/RecordFile.h) when the configuration places
// them nowhere else: beside the program.
inline constexpr char kRunRecordName[] = "runs.jsonl";
inline constexpr char kAuditRecordName[] = "audit.jsonl";

// A public key that signs releases (image/Release.h), with the name a
// message calls it by.
struct TrustedReleaseKey {
    std::string name;
    std::string publicKeyHex;  // 64 lower-case hexadecimal digits (Ed25519)
};

// Where a run takes the cards' serials from: none, the operator's scanner
// (the dialog's serial dialog; Serials.txt in auto mode), or Serials.txt.
enum class SerialMode : uint8_t { Off, Scan, File };
inline constexpr char kDefaultSerialPattern[] = "^[A-Za-z0-9._-]{4,40}$";
// A slot label is printed on the fixture and written in Serials.txt lines.
inline constexpr size_t kSlotLabelMax = 16;
inline constexpr uint32_t kDefaultAutoMessageSeconds = 30;
inline constexpr uint32_t kMaxAutoMessageSeconds = 86400;

struct ToolConfig {
    std::vector<SupportedId> supportedIds = ShippedSupportedIds();
    std::string strPasswordHash;  // crypto_pwhash_str of the upper-cased password; empty: no unlock
    // SHA-256 (lower-case hexadecimal) of the base firmware files the site has
    // released; empty: no approval in force.
    std::vector<std::string> approvedImages;
    // Where the run record is appended; empty: "runs.jsonl" beside the program.
    std::string runRecordPath;
    // Workers of a run do not wait for each other (the access library still
    // serialises every call). Off: one controller after the other.
    bool parallelRun = false;
    // Signed releases: the keys whose signatures count, and whether a write
    // needs the base file and settings of a release installed in
    // releaseFolder (empty: "releases" beside the program).
    std::vector<TrustedReleaseKey> trustedReleaseKeys;
    bool requireRelease = false;
    std::string releaseFolder;
    // Where the audit record is appended; empty: "audit.jsonl" beside the program.
    std::string auditRecordPath;
    // The station in the record: station_id (default the host name), line
    // (none: null), and slots, the fixture's label of a PCI location
    // ("02:00.0" -> "A"), upper-case hexadecimal as LocationText writes it.
    std::string stationId;
    std::optional<std::string> line;
    std::vector<std::pair<std::string, std::string>> slotLabels;
    // Serials of the cards: where they come from, and the pattern each must
    // match whole (RE2 syntax: settings/SerialPattern.h).
    SerialMode serials = SerialMode::Off;
    std::string serialPattern = kDefaultSerialPattern;
    // In auto mode a message box closes itself after this many seconds, as
    // if OK had been pressed, so an unattended run never waits for ever;
    // 0: it waits for a person.
    uint32_t autoMessageSeconds = kDefaultAutoMessageSeconds;
    // The line database the station's record is uploaded to (j45x-line
    // upload): a libpq connection string that holds no password, and the
    // password file (libpq's format, mode 0600, the uploader's own) it uses.
    // Empty: no upload configured.
    std::string lineDatabase;
    std::string lineDatabasePasswordFile;
    // The pause after each memory-mapped register access, 0 to 1000 ms; 100 is
    // the access rules' pacing. Lower only for cards the site has qualified.
    uint32_t registerPauseMs = 100;
};

// The fixture's label of a location, or the location itself when unmapped.
std::string SlotOf(const ToolConfig& config, uint8_t bus, uint8_t device, uint8_t function);
// The station's name: station_id, else the host name (a configuration that
// was never loaded names none).
std::string StationIdOf(const ToolConfig& config);

// Where the run record and the audit record go: the configured path
// (relative to the program folder), or their names in the program folder.
std::string RunRecordPathOf(const ToolConfig& config, const std::string& programDir);
std::string AuditRecordPathOf(const ToolConfig& config, const std::string& programDir);

enum class ToolConfigStatus {
    kLoaded,
    kAbsent,   // no file: the shipped defaults
    kRefused,  // a file that cannot be read whole (not JSON, a field of the wrong type or
               // unknown, a malformed entry): a program refuses to start rather than use part of it
};

// Reads the file whole or not at all. On any problem writes an error event
// naming the file and the field (strError says it too) and leaves the
// defaults in out: the shipped ID table, no password, no approval list,
// serials off.
ToolConfigStatus ReadToolConfig(const std::string& strPath, ToolConfig& out, std::string& strError);
// ReadToolConfig, true only when the file was loaded.
bool LoadToolConfig(const std::string& strPath, ToolConfig& out, std::string& strError);

// The unlock password (settings/UnlockPassword.cpp). It is at most as long as
// the login edit takes, and compared without regard to case: the stored hash
// (libsodium crypto_pwhash_str) is that of its upper-cased form.
inline constexpr size_t kUnlockPasswordMax = 7;
// The hash to store; empty when hashing failed.
std::string HashUnlockPassword(const std::string& strPassword);
// True when the password matches the hash; false for an empty or malformed hash.
bool VerifyUnlockPassword(const std::string& strHash, const std::string& strPassword);
// Sets unlock_password_hash in the file and keeps every other field; the file
// is replaced in one step, as the tool configuration under the write rule
// (platform/WriteRule.h): never through a link to another file of protect.
// False with a message when it cannot be read or written, or is refused.
bool StoreUnlockPasswordHash(const std::string& strPath, const std::string& strHash,
                             const platform::ProtectedFiles& protect, std::string& strError);

}  // namespace j45x
