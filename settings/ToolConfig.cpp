#include "settings/ToolConfig.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/JsonFields.h"
#include "base/Log.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace j45x {

namespace {

constexpr size_t kToolConfigLimit = 1 << 20;  // a few IDs, hashes and names
constexpr char kIdsField[] = "supported_controllers";
constexpr char kApprovedField[] = "approved_images";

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
        std::string sha = entry.is_string() ? entry.get<std::string>() : std::string();
        for (char& c : sha) c = platform::ToLowerAscii(c);
        if (sha.size() != 64 || sha.find_first_not_of("0123456789abcdef") != std::string::npos)
            throw JsonFieldError(FieldPath(kApprovedField, i), "expected 64 hexadecimal digits of a SHA-256");
        out.push_back(sha);
    }
    return out;
}

// One line per field: its name and how it is read. A field not in the table
// refuses the file, so a misspelt name never leaves a setting off unnoticed.
struct FieldReader {
    const char* name;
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
};

void ReadFields(const Json& doc, ToolConfig& out) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        bool known = false;
        for (const FieldReader& field : kFields) known = known || it.key() == field.name;
        if (!known) throw JsonFieldError(it.key(), "not a field of the tool configuration");
    }
    for (const FieldReader& field : kFields) field.read(doc, field.name, out);
}

}  // namespace

ToolConfigStatus ReadToolConfig(const std::string& strPath, ToolConfig& out, std::string& strError) {
    out = ToolConfig{};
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

bool LoadToolConfig(const std::string& strPath, ToolConfig& out, std::string& strError) {
    return ReadToolConfig(strPath, out, strError) == ToolConfigStatus::kLoaded;
}

}  // namespace j45x
