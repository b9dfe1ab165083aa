#include "settings/ToolConfig.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "base/JsonFields.h"
#include "base/Log.h"
#include "base/StationName.h"
#include "platform/Files.h"
#include "platform/Host.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "settings/Conninfo.h"
#include "settings/SerialPattern.h"

namespace j45x {

namespace {

// The names with a constant are used both in the kFields table and in the error messages, so a
// refused file is reported under the spelling that is looked up.
constexpr char kIdsField[] = "supported_controllers";
constexpr char kApprovedField[] = "approved_images";
constexpr char kTrustedKeysField[] = "trusted_release_keys";
constexpr char kSlotsField[] = "slots";
constexpr char kSerialsField[] = "serials";
constexpr char kPatternField[] = "serial_pattern";

struct SerialModeName {
    SerialMode mode;
    const char* name;
};
constexpr SerialModeName kSerialModes[] = {
    {SerialMode::Off, "off"},
    {SerialMode::Scan, "scan"},
    {SerialMode::File, "file"},
};

// With no list in the file the shipped table applies, but a list that is present and empty is
// refused. The 8 in the message is fixed text while the check uses kMaxSupportedIds, so change the
// two together.
std::vector<SupportedId> ReadIds(const Json& doc) {
    const Json* list = OptArray(doc, kIdsField, "");
    if (list == nullptr) return ShippedSupportedIds();
    if (list->empty() || list->size() > kMaxSupportedIds)
        throw JsonFieldError(kIdsField, "expected a list of 1 to 8 entries");
    std::vector<SupportedId> ids;
    for (size_t i = 0; i < list->size(); ++i) {
        const std::string where = FieldPath(kIdsField, i);
        const Json& entry = (*list)[i];
        if (!entry.is_object()) throw JsonFieldError(where, "expected an object");
        ids.push_back({ReqBounded(entry, "vendor_id", 0xFFFF, where), ReqBounded(entry, "device_id", 0xFFFF, where)});
    }
    return ids;
}

std::vector<std::string> ReadApprovedImages(const Json& doc) {
    std::vector<std::string> out;
    const Json* list = OptArray(doc, kApprovedField, "");
    if (list == nullptr) return out;
    for (size_t i = 0; i < list->size(); ++i) {
        const Json& entry = (*list)[i];
        // An entry that is not a string becomes an empty text, which the length test below
        // refuses, so one error covers both cases.
        std::string sha = entry.is_string() ? entry.get<std::string>() : std::string();
        // Folding comes before the digit check, which accepts lower-case digits only; the stored
        // hash is then in the one form ToolConfig declares.
        for (char& c : sha) c = platform::ToLowerAscii(c);
        if (sha.size() != 64 || sha.find_first_not_of("0123456789abcdef") != std::string::npos)
            throw JsonFieldError(FieldPath(kApprovedField, i), "expected 64 hexadecimal digits of a SHA-256");
        out.push_back(sha);
    }
    return out;
}

std::vector<TrustedReleaseKey> ReadTrustedKeys(const Json& doc) {
    std::vector<TrustedReleaseKey> out;
    const Json* list = OptArray(doc, kTrustedKeysField, "");
    if (list == nullptr) return out;
    for (size_t i = 0; i < list->size(); ++i) {
        const std::string where = FieldPath(kTrustedKeysField, i);
        const Json& entry = (*list)[i];
        if (!entry.is_object()) throw JsonFieldError(where, "expected an object");
        // A missing name or key reads as an empty text and is refused by the checks below, so both
        // members are required although they are read as optional.
        TrustedReleaseKey key{OptString(entry, "name", "", where), OptString(entry, "public_key", "", where)};
        for (char& c : key.publicKeyHex) c = platform::ToLowerAscii(c);
        if (key.name.empty()) throw JsonFieldError(FieldPath(where, "name"), "expected the key's name");
        if (key.publicKeyHex.size() != 64 || key.publicKeyHex.find_first_not_of("0123456789abcdef") != std::string::npos)
            throw JsonFieldError(FieldPath(where, "public_key"), "expected 64 hexadecimal digits of an Ed25519 public key");
        out.push_back(key);
    }
    return out;
}

// "BB:DD.F" in hexadecimal (any case), as LocationText writes it.
bool ParseLocation(const std::string& text, std::string& normal) {
    unsigned bus = 0, dev = 0, fn = 0;
    char tail = 0;
    // The shape is tested before sscanf because %x alone would also take blanks, signs or a single
    // digit.
    static const std::regex shape("[0-9A-Fa-f]{2}:[0-9A-Fa-f]{2}\\.[0-7]");
    if (!std::regex_match(text, shape)) return false;
    // The device number has five bits, which the pattern cannot express: "02:1F.7" passes, while
    // "02:20.0" has the right shape and is refused here. A count of 3 means that nothing followed
    // the function digit.
    if (std::sscanf(text.c_str(), "%2x:%2x.%1x%c", &bus, &dev, &fn, &tail) != 3 || dev > 0x1F) return false;
    // The text is rebuilt from the numbers, so "0a:1f.0" in the file is stored as "0A:1F.0".
    normal = LocationText(uint8_t(bus), uint8_t(dev), uint8_t(fn));
    return true;
}

// A label is one word of printable characters: a Serials.txt line is the
// label, a blank and the serial.
bool GoodLabel(const std::string& label) {
    if (label.empty() || label.size() > kSlotLabelMax) return false;
    // Bytes above 0x7F are refused whether char is signed (they are negative, below the blank) or
    // unsigned (they are above '~').
    for (char c : label)
        if (c <= ' ' || c > '~') return false;
    return true;
}

std::vector<std::pair<std::string, std::string>> ReadSlots(const Json& doc) {
    std::vector<std::pair<std::string, std::string>> out;
    const Json* slots = OptObject(doc, kSlotsField, "");
    if (slots == nullptr) return out;
    for (auto it = slots->begin(); it != slots->end(); ++it) {
        const std::string where = FieldPath(kSlotsField, it.key());
        std::string location;
        if (!ParseLocation(it.key(), location)) throw JsonFieldError(where, "expected a PCI location \"BB:DD.F\"");
        // The type test must stay first: it keeps get from running on a value that is not a
        // string.
        if (!it->is_string() || !GoodLabel(it->get<std::string>()))
            throw JsonFieldError(where, "expected a label of 1 to 16 printable characters without blanks");
        const std::string label = it->get<std::string>();
        // The normalised location is compared, since "0a:00.0" and "0A:00.0" are different JSON
        // keys for one slot. Labels are compared exactly, so "a" and "A" count as two labels.
        for (const auto& [otherLocation, otherLabel] : out) {
            if (otherLocation == location) throw JsonFieldError(where, "location given twice");
            if (otherLabel == label) throw JsonFieldError(where, "label " + label + " given to two locations");
        }
        out.emplace_back(location, label);
    }
    return out;
}

// A line's name follows the station names' rule; "" or null: no line.
std::optional<std::string> ReadLine(const Json& doc) {
    if (!doc.contains("line") || doc["line"].is_null()) return std::nullopt;
    std::string line = OptString(doc, "line", "", "");
    if (line.empty()) return std::nullopt;
    if (std::string why = StationNameRefusal(line); !why.empty()) throw JsonFieldError("line", why);
    return line;
}

// The station's name in the record and the line database; "" or absent:
// the host name, which must then follow the rule as well.
std::string ReadStationId(const Json& doc) {
    std::string id = OptString(doc, "station_id", "", "");
    const bool fromHost = id.empty();
    if (fromHost) id = platform::HostName();
    if (std::string why = StationNameRefusal(id); !why.empty())
        throw JsonFieldError("station_id", fromHost ? "the host name " + why + ": set station_id" : why);
    return id;
}

SerialMode ReadSerialMode(const Json& doc) {
    const std::string name = OptString(doc, kSerialsField, "off", "");
    // The comparison is exact: "Scan" matches no entry and is refused.
    for (const SerialModeName& m : kSerialModes)
        if (name == m.name) return m.mode;
    throw JsonFieldError(kSerialsField, "expected \"off\", \"scan\" or \"file\"");
}

std::string ReadSerialPattern(const Json& doc) {
    const std::string pattern = OptString(doc, kPatternField, kDefaultSerialPattern, "");
    if (std::string why = SerialPattern::Refusal(pattern); !why.empty()) throw JsonFieldError(kPatternField, why);
    return pattern;
}

// The line database's connection string: never with a password in it, as
// j45x-line refuses it (the password file holds it).
std::string ReadLineDatabase(const Json& doc) {
    const std::string conninfo = OptString(doc, "line_database", "", "");
    if (conninfo.empty()) return conninfo;
    const std::optional<bool> password = ConninfoHoldsPassword(conninfo);
    if (!password) throw JsonFieldError("line_database", "the connection string does not parse");
    if (*password)
        throw JsonFieldError("line_database",
                             "the connection string holds a password: keep it in a password file "
                             "(line_database_password_file, mode 0600)");
    return conninfo;
}

// One line per field: its name and how it is read. A field not in the table
// refuses the file, so a misspelt name never leaves a setting off unnoticed.
struct FieldReader {
    const char* name;
    // A plain function pointer suffices because the table's lambdas capture nothing; a lambda that
    // needs the field's name gets it as the second argument.
    void (*read)(const Json& doc, const char* name, ToolConfig& out);
};

constexpr FieldReader kFields[] = {
    {kIdsField, [](const Json& doc, const char*, ToolConfig& out) { out.supportedIds = ReadIds(doc); }},
    {"unlock_password_hash",
     [](const Json& doc, const char* name, ToolConfig& out) { out.strPasswordHash = OptString(doc, name, "", ""); }},
    {kApprovedField, [](const Json& doc, const char*, ToolConfig& out) { out.approvedImages = ReadApprovedImages(doc); }},
    {"run_record",
     [](const Json& doc, const char* name, ToolConfig& out) { out.runRecordPath = OptString(doc, name, "", ""); }},
    {"parallel_run",
     [](const Json& doc, const char* name, ToolConfig& out) { out.parallelRun = OptBool(doc, name, false, ""); }},
    {"register_pause_ms",
     [](const Json& doc, const char* name, ToolConfig& out) {
         out.registerPauseMs = OptBounded(doc, name, ToolConfig{}.registerPauseMs, 1000, "");
     }},
    {"station_id", [](const Json& doc, const char*, ToolConfig& out) { out.stationId = ReadStationId(doc); }},
    {"line", [](const Json& doc, const char*, ToolConfig& out) { out.line = ReadLine(doc); }},
    {kSlotsField, [](const Json& doc, const char*, ToolConfig& out) { out.slotLabels = ReadSlots(doc); }},
    {kSerialsField, [](const Json& doc, const char*, ToolConfig& out) { out.serials = ReadSerialMode(doc); }},
    {kPatternField, [](const Json& doc, const char*, ToolConfig& out) { out.serialPattern = ReadSerialPattern(doc); }},
    {kTrustedKeysField,
     [](const Json& doc, const char*, ToolConfig& out) { out.trustedReleaseKeys = ReadTrustedKeys(doc); }},
    {"require_release",
     [](const Json& doc, const char* name, ToolConfig& out) { out.requireRelease = OptBool(doc, name, false, ""); }},
    {"release_folder",
     [](const Json& doc, const char* name, ToolConfig& out) { out.releaseFolder = OptString(doc, name, "", ""); }},
    {"audit_record",
     [](const Json& doc, const char* name, ToolConfig& out) { out.auditRecordPath = OptString(doc, name, "", ""); }},
    {"auto_message_seconds",
     [](const Json& doc, const char* name, ToolConfig& out) {
         out.autoMessageSeconds = OptBounded(doc, name, kDefaultAutoMessageSeconds, kMaxAutoMessageSeconds, "");
     }},
    {"line_database", [](const Json& doc, const char*, ToolConfig& out) { out.lineDatabase = ReadLineDatabase(doc); }},
    {"line_database_password_file",
     [](const Json& doc, const char* name, ToolConfig& out) {
         out.lineDatabasePasswordFile = OptString(doc, name, "", "");
     }},
};

void ReadFields(const Json& doc, ToolConfig& out) {
    // All keys are checked before any reader runs, so an unknown field is reported ahead of a bad
    // value in a known one.
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        bool known = false;
        for (const FieldReader& field : kFields) known = known || it.key() == field.name;
        if (!known) throw JsonFieldError(it.key(), "not a field of the tool configuration");
    }
    // Readers run for absent fields too and then store their own default over the member's
    // initialiser. A default changed in ToolConfig must therefore also be changed in its reader
    // where that names one, as with parallel_run.
    for (const FieldReader& field : kFields) field.read(doc, field.name, out);
}

}  // namespace

std::string SlotOf(const ToolConfig& config, uint8_t bus, uint8_t device, uint8_t function) {
    const std::string location = LocationText(bus, device, function);
    for (const auto& [at, label] : config.slotLabels)
        if (at == location) return label;
    // An unmapped location is returned in its normalised spelling, so the result is never empty.
    return location;
}

ToolConfigStatus ReadToolConfig(const std::string& strPath, ToolConfig& out, std::string& strError) {
    out = ToolConfig{};
    out.stationId = platform::HostName();
    ToolConfig loaded;
    ToolConfigStatus status = ToolConfigStatus::kRefused;
    try {
        std::string text;
        const platform::FileReadResult read = platform::ReadWholeFile(strPath, kToolConfigLimit, text);
        if (read.status == platform::ReadStatus::CannotOpen && read.errorNumber == ENOENT)
            status = ToolConfigStatus::kAbsent;
        if (!read.Ok()) throw std::runtime_error(platform::DescribeRead("", read, kToolConfigLimit));
        Json doc = ParseStrictJson(text);
        if (!doc.is_object()) throw std::runtime_error("expected a JSON object");
        ReadFields(doc, loaded);
    } catch (const std::exception& e) {
        strError = "tool configuration " + strPath + ": " + e.what() +
                   (status == ToolConfigStatus::kAbsent ? "; using the shipped controller IDs"
                                                        : "; the file is refused, not used in part");
        LogError({"LoadToolConfig", 60}, " %s\r\n", strError.c_str());
        return status;
    }
    out = loaded;
    return ToolConfigStatus::kLoaded;
}

// False covers an absent file as well as a refused one; a caller that must stop only on a refused
// file needs the status from ReadToolConfig.
bool LoadToolConfig(const std::string& strPath, ToolConfig& out, std::string& strError) {
    return ReadToolConfig(strPath, out, strError) == ToolConfigStatus::kLoaded;
}

std::string StationIdOf(const ToolConfig& config) {
    return config.stationId.empty() ? platform::HostName() : config.stationId;
}

std::string RunRecordPathOf(const ToolConfig& config, const std::string& programDir) {
    return platform::ConfiguredOrBeside(config.runRecordPath, kRunRecordName, programDir);
}

std::string AuditRecordPathOf(const ToolConfig& config, const std::string& programDir) {
    return platform::ConfiguredOrBeside(config.auditRecordPath, kAuditRecordName, programDir);
}

}  // namespace j45x
