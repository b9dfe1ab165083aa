#include "settings/ToolConfig.h"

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

}  // namespace

bool LoadToolConfig(const std::string& strPath, ToolConfig& out, std::string& strError) {
    out = ToolConfig{};
    ToolConfig loaded;
    try {
        std::string text;
        const platform::FileReadResult read = platform::ReadWholeFile(strPath, kToolConfigLimit, text);
        if (!read.Ok()) throw std::runtime_error(platform::DescribeRead("", read, kToolConfigLimit));
        Json doc = ParseStrictJson(text);
        if (!doc.is_object()) throw std::runtime_error("expected a JSON object");
        loaded.supportedIds = ReadIds(doc);
        loaded.strPasswordHash = OptString(doc, "unlock_password_hash", "", "");
        loaded.approvedImages = ReadApprovedImages(doc);
        loaded.runRecordPath = OptString(doc, "run_record", "", "");
        loaded.parallelRun = OptBool(doc, "parallel_run", false, "");
        loaded.lineDatabase = OptString(doc, "line_database", "", "");
        loaded.lineDatabasePasswordFile = OptString(doc, "line_database_password_file", "", "");
    } catch (const std::exception& e) {
        strError = "tool configuration " + strPath + ": " + e.what() + "; using the shipped controller IDs";
        LogError({"LoadToolConfig", 60}, " %s\r\n", strError.c_str());
        return false;
    }
    out = loaded;
    return true;
}

}  // namespace j45x
