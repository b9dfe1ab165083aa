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

// Parses station-file text. Beyond JSON: a key given twice in one object, and
// a NUL byte in a key or text, are refused (JsonFieldError) rather than one of
// them silently winning or the text being cut. Json::parse_error for bad JSON.
Json ParseStrictJson(const std::string& text);

std::string FieldPath(const std::string& where, const std::string& key);
std::string FieldPath(const std::string& where, size_t index);

// A JSON integer, or a text of decimal digits or "0x" and hex digits (a sign
// allowed). A text with a leading 0 ("010") is refused: it would read as octal
// in one habit and decimal in another.
int64_t ToInteger(const Json& value, const std::string& field);
uint32_t ReqU32(const Json& obj, const char* key, const std::string& where);
uint32_t OptU32(const Json& obj, const char* key, uint32_t fallback, const std::string& where);
int32_t OptI32(const Json& obj, const char* key, int32_t fallback, const std::string& where);
uint32_t ReqBounded(const Json& obj, const char* key, uint32_t max, const std::string& where);
uint32_t OptBounded(const Json& obj, const char* key, uint32_t fallback, uint32_t max, const std::string& where);
// A finite number in [min, max].
double OptDouble(const Json& obj, const char* key, double fallback, double min, double max, const std::string& where);
// A time in microseconds, at most kMaxTimeUs (ten minutes: longer than the
// slowest chip erase of any part).
inline constexpr uint32_t kMaxTimeUs = 600u * 1000u * 1000u;
uint32_t OptTimeUs(const Json& obj, const char* key, uint32_t fallback, const std::string& where);
bool OptBool(const Json& obj, const char* key, bool fallback, const std::string& where);
std::string OptString(const Json& obj, const char* key, const std::string& fallback, const std::string& where);
// The object (or array) under key, or null when absent; wrong kinds throw.
const Json* OptObject(const Json& obj, const char* key, const std::string& where);
const Json* OptArray(const Json& obj, const char* key, const std::string& where);

}  // namespace j45x
