// Reading fields of a JSON file (station files, the tool configuration) with
// messages that name the field by its path.
//
// Numbers may be JSON integers or strings ("0x1F45", "12"). A field holding
// null counts as absent. Every reader throws JsonFieldError naming the
// field's path ("functions[1].bus") when the field is missing or malformed;
// the loader turns it into its message.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace j45x {

using Json = nlohmann::json;

class JsonFieldError : public std::runtime_error {
public:
    JsonFieldError(const std::string& field, const std::string& problem)
        : std::runtime_error("field '" + field + "': " + problem) {}
};

std::string FieldPath(const std::string& where, const std::string& key);
std::string FieldPath(const std::string& where, size_t index);

int64_t ToInteger(const Json& value, const std::string& field);
uint32_t ReqU32(const Json& obj, const char* key, const std::string& where);
uint32_t OptU32(const Json& obj, const char* key, uint32_t fallback, const std::string& where);
int32_t OptI32(const Json& obj, const char* key, int32_t fallback, const std::string& where);
uint32_t ReqBounded(const Json& obj, const char* key, uint32_t max, const std::string& where);
double OptDouble(const Json& obj, const char* key, double fallback, const std::string& where);
bool OptBool(const Json& obj, const char* key, bool fallback, const std::string& where);
std::string OptString(const Json& obj, const char* key, const std::string& fallback, const std::string& where);
// The object (or array) under key, or null when absent; wrong kinds throw.
const Json* OptObject(const Json& obj, const char* key, const std::string& where);
const Json* OptArray(const Json& obj, const char* key, const std::string& where);

}  // namespace j45x
