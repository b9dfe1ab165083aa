#include "settings/ToolConfig.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/JsonFields.h"
#include "base/Log.h"

namespace j45x {

namespace {

constexpr char kIdsField[] = "supported_controllers";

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

}  // namespace

bool LoadToolConfig(const std::string& strPath, ToolConfig& out, std::string& strError) {
    out = ToolConfig{};
    ToolConfig loaded;
    try {
        std::ifstream in(strPath, std::ios::binary);
        if (!in) throw std::runtime_error("cannot be opened");
        std::stringstream text;
        text << in.rdbuf();
        Json doc = Json::parse(text.str());
        if (!doc.is_object()) throw std::runtime_error("expected a JSON object");
        loaded.supportedIds = ReadIds(doc);
        loaded.strPasswordHash = OptString(doc, "unlock_password_hash", "", "");
    } catch (const std::exception& e) {
        strError = "tool configuration " + strPath + ": " + e.what() + "; using the shipped controller IDs";
        LogError({"LoadToolConfig", 60}, " %s\r\n", strError.c_str());
        return false;
    }
    out = loaded;
    return true;
}

}  // namespace j45x
