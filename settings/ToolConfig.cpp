#include "settings/ToolConfig.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/Log.h"

namespace j45x {

namespace {

using Json = nlohmann::json;

struct FieldError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

uint32_t ReadId16(const Json& entry, const char* key, const std::string& where) {
    std::string field = where + "." + key;
    auto it = entry.find(key);
    if (it == entry.end()) throw FieldError("field '" + field + "': missing");
    int64_t v = -1;
    if (it->is_number_integer()) {
        v = it->get<int64_t>();
    } else if (it->is_string()) {
        const std::string& s = it->get_ref<const std::string&>();
        char* end = nullptr;
        v = s.empty() ? -1 : std::strtoll(s.c_str(), &end, 0);
        if (end == nullptr || *end != '\0') v = -1;
    }
    if (v < 0 || v > 0xFFFF) throw FieldError("field '" + field + "': expected a 16-bit ID such as \"0x1F45\"");
    return static_cast<uint32_t>(v);
}

std::vector<SupportedId> ReadIds(const Json& doc) {
    auto it = doc.find("supported_controllers");
    if (it == doc.end()) return ShippedSupportedIds();
    if (!it->is_array() || it->empty() || it->size() > kMaxSupportedIds)
        throw FieldError("field 'supported_controllers': expected a list of 1 to 8 entries");
    std::vector<SupportedId> ids;
    for (size_t i = 0; i < it->size(); ++i) {
        std::string where = "supported_controllers[" + std::to_string(i) + "]";
        const Json& entry = (*it)[i];
        if (!entry.is_object()) throw FieldError("field '" + where + "': expected an object");
        ids.push_back({ReadId16(entry, "vendor_id", where), ReadId16(entry, "device_id", where)});
    }
    return ids;
}

std::vector<std::string> ReadApprovedImages(const Json& doc) {
    std::vector<std::string> out;
    auto it = doc.find("approved_images");
    if (it == doc.end()) return out;
    if (!it->is_array()) throw FieldError("field 'approved_images': expected a list of SHA-256 texts");
    for (size_t i = 0; i < it->size(); ++i) {
        const Json& entry = (*it)[i];
        std::string sha = entry.is_string() ? entry.get<std::string>() : std::string();
        for (char& c : sha) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (sha.size() != 64 || sha.find_first_not_of("0123456789abcdef") != std::string::npos)
            throw FieldError("field 'approved_images[" + std::to_string(i) +
                             "]': expected 64 hexadecimal digits of a SHA-256");
        out.push_back(sha);
    }
    return out;
}

}  // namespace

bool bLoadToolConfig(const std::string& strPath, ToolConfig& out, std::string& strError) {
    out = ToolConfig{};
    ToolConfig loaded;
    try {
        std::ifstream in(strPath, std::ios::binary);
        if (!in) throw FieldError("cannot be opened");
        std::stringstream text;
        text << in.rdbuf();
        Json doc = Json::parse(text.str());
        if (!doc.is_object()) throw FieldError("expected a JSON object");
        loaded.supportedIds = ReadIds(doc);
        if (auto it = doc.find("unlock_password_hash"); it != doc.end()) {
            if (!it->is_string()) throw FieldError("field 'unlock_password_hash': expected a text");
            loaded.strPasswordHash = it->get<std::string>();
        }
        loaded.approvedImages = ReadApprovedImages(doc);
        if (auto it = doc.find("run_record"); it != doc.end()) {
            if (!it->is_string()) throw FieldError("field 'run_record': expected a file path");
            loaded.runRecordPath = it->get<std::string>();
        }
        if (auto it = doc.find("parallel_run"); it != doc.end()) {
            if (!it->is_boolean()) throw FieldError("field 'parallel_run': expected true or false");
            loaded.parallelRun = it->get<bool>();
        }
    } catch (const std::exception& e) {
        strError = "tool configuration " + strPath + ": " + e.what() + "; using the shipped controller IDs";
        vLogEvent(kEventTypeError, "\r\n%s:%d:^ %s\r\n", "CUtility::bLoadToolConfig", 60, strError.c_str());
        return false;
    }
    out = loaded;
    return true;
}

}  // namespace j45x
