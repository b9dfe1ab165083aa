#include "base/JsonFields.h"

#include <cerrno>
#include <cstdlib>

namespace j45x {

std::string FieldPath(const std::string& where, const std::string& key) {
    return where.empty() ? key : where + "." + key;
}

std::string FieldPath(const std::string& where, size_t index) { return where + "[" + std::to_string(index) + "]"; }

int64_t ToInteger(const Json& value, const std::string& field) {
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        if (!s.empty()) {
            errno = 0;
            char* end = nullptr;
            long long v = std::strtoll(s.c_str(), &end, 0);
            if (errno == 0 && end != nullptr && *end == '\0') return v;
        }
    }
    throw JsonFieldError(field, "expected an integer (a number or a text such as \"0x1F\")");
}

namespace {
const Json* Member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
}

uint32_t CheckedU32(int64_t v, uint64_t max, const std::string& field) {
    if (v < 0 || static_cast<uint64_t>(v) > max)
        throw JsonFieldError(field, "value " + std::to_string(v) + " is out of range 0.." + std::to_string(max));
    return static_cast<uint32_t>(v);
}
}  // namespace

uint32_t ReqU32(const Json& obj, const char* key, const std::string& where) {
    const Json* v = Member(obj, key);
    if (v == nullptr) throw JsonFieldError(FieldPath(where, key), "missing");
    return CheckedU32(ToInteger(*v, FieldPath(where, key)), 0xFFFFFFFFu, FieldPath(where, key));
}

uint32_t ReqBounded(const Json& obj, const char* key, uint32_t max, const std::string& where) {
    const Json* v = Member(obj, key);
    if (v == nullptr) throw JsonFieldError(FieldPath(where, key), "missing");
    return CheckedU32(ToInteger(*v, FieldPath(where, key)), max, FieldPath(where, key));
}

uint32_t OptU32(const Json& obj, const char* key, uint32_t fallback, const std::string& where) {
    const Json* v = Member(obj, key);
    return v == nullptr ? fallback : CheckedU32(ToInteger(*v, FieldPath(where, key)), 0xFFFFFFFFu, FieldPath(where, key));
}

int32_t OptI32(const Json& obj, const char* key, int32_t fallback, const std::string& where) {
    const Json* v = Member(obj, key);
    if (v == nullptr) return fallback;
    int64_t n = ToInteger(*v, FieldPath(where, key));
    if (n < INT32_MIN || n > INT32_MAX) throw JsonFieldError(FieldPath(where, key), "out of 32-bit range");
    return static_cast<int32_t>(n);
}

double OptDouble(const Json& obj, const char* key, double fallback, const std::string& where) {
    const Json* v = Member(obj, key);
    if (v == nullptr) return fallback;
    if (!v->is_number()) throw JsonFieldError(FieldPath(where, key), "expected a number");
    return v->get<double>();
}

bool OptBool(const Json& obj, const char* key, bool fallback, const std::string& where) {
    const Json* v = Member(obj, key);
    if (v == nullptr) return fallback;
    if (!v->is_boolean()) throw JsonFieldError(FieldPath(where, key), "expected true or false");
    return v->get<bool>();
}

std::string OptString(const Json& obj, const char* key, const std::string& fallback, const std::string& where) {
    const Json* v = Member(obj, key);
    if (v == nullptr) return fallback;
    if (!v->is_string()) throw JsonFieldError(FieldPath(where, key), "expected a text");
    return v->get<std::string>();
}

const Json* OptObject(const Json& obj, const char* key, const std::string& where) {
    const Json* v = Member(obj, key);
    if (v != nullptr && !v->is_object()) throw JsonFieldError(FieldPath(where, key), "expected an object");
    return v;
}

const Json* OptArray(const Json& obj, const char* key, const std::string& where) {
    const Json* v = Member(obj, key);
    if (v != nullptr && !v->is_array()) throw JsonFieldError(FieldPath(where, key), "expected a list");
    return v;
}

}  // namespace j45x
