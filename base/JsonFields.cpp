/*
 * Parses JSON strictly and reads typed fields from it. The readers share one path: Member finds
 * the value, FieldPath builds the name used in messages, ToInteger converts numbers and texts, and
 * CheckedU32 or a local test enforces the range. An absent field gives the fallback or, in the Req
 * readers, an exception; a present but malformed one throws in either case. Fallbacks are returned
 * as given, without a range check.
 */
#include "base/JsonFields.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

namespace j45x {

// Paths grow from the outside in: "functions" with index 1 gives "functions[1]", and adding "bus"
// gives "functions[1].bus". At the top level where is empty and the key stands alone.
std::string FieldPath(const std::string& where, const std::string& key) {
    return where.empty() ? key : where + "." + key;
}

std::string FieldPath(const std::string& where, size_t index) { return where + "[" + std::to_string(index) + "]"; }

Json ParseStrictJson(const std::string& text) {
    // Used as a stack, so equal keys clash only within one object: {"a":{"a":1}} passes,
    // {"a":1,"a":2} is refused. The check has to run during parsing, because the finished Json
    // object holds each key once.
    std::vector<std::set<std::string>> keys;  // the keys of each open object
    auto check = [&keys](int depth, Json::parse_event_t event, Json& parsed) {
        (void)depth;
        switch (event) {
        case Json::parse_event_t::object_start: keys.emplace_back(); break;
        case Json::parse_event_t::object_end:
            if (!keys.empty()) keys.pop_back();
            break;
        case Json::parse_event_t::key: {
            const std::string& key = parsed.get_ref<const std::string&>();
            // The key is cut before the NUL because what() returns a C string, which would end
            // there and lose the rest of the message.
            if (key.find('\0') != std::string::npos) throw JsonFieldError(key.substr(0, key.find('\0')), "a NUL byte in a key");
            if (!keys.empty() && !keys.back().insert(key).second) throw JsonFieldError(key, "given twice in one object");
            break;
        }
        case Json::parse_event_t::value:
            if (parsed.is_string() && parsed.get_ref<const std::string&>().find('\0') != std::string::npos)
                throw JsonFieldError("(text)", "a NUL byte in a text");
            break;
        default: break;
        }
        // Returning false would make the parser discard the value.
        return true;
    };
    return Json::parse(text, check);
}

// A JSON number with a fraction part, even 1.0, is no integer here and ends at the last throw.
int64_t ToInteger(const Json& value, const std::string& field) {
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
        // For "-0x1F" at is 1 and digits is 3, and the result is -31. A bare "0x" is too short to
        // count as hex and is refused for its leading 0, while a single "0" is accepted.
        const bool hex = s.size() > at + 2 && s[at] == '0' && (s[at + 1] == 'x' || s[at + 1] == 'X');
        const bool leadingZero = !hex && s.size() > at + 1 && s[at] == '0';
        const size_t digits = at + (hex ? 2 : 0);
        bool ok = s.size() > digits && !leadingZero;
        // Each character is checked beforehand because strtoll would itself skip blanks and accept
        // a second sign after the first position tested here.
        for (size_t i = digits; ok && i < s.size(); ++i)
            ok = hex ? std::isxdigit(static_cast<unsigned char>(s[i])) != 0
                     : std::isdigit(static_cast<unsigned char>(s[i])) != 0;
        if (ok) {
            // strtoll sets errno on overflow but does not clear it on success, so an old value
            // would reject a good number. A number too large for 64 bits falls through to the
            // general message.
            errno = 0;
            char* end = nullptr;
            long long v = std::strtoll(s.c_str(), &end, hex ? 16 : 10);
            if (errno == 0 && end != nullptr && *end == '\0') return v;
        }
        if (leadingZero)
            throw JsonFieldError(field, "\"" + s + "\" has a leading 0: write it in decimal without it, or as 0x...");
    }
    throw JsonFieldError(field, "expected an integer (a number or a text such as \"0x1F\")");
}

namespace {
// The pointer refers into obj and is valid only while obj is alive and unchanged. An obj that is
// not an object counts as having no fields.
const Json* Member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// The callers pass a max of at most 0xFFFFFFFF, so the final cast loses nothing. With max 31, a
// value of 32 is refused and 31 passes.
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

uint32_t OptBounded(const Json& obj, const char* key, uint32_t fallback, uint32_t max, const std::string& where) {
    const Json* v = Member(obj, key);
    return v == nullptr ? fallback : CheckedU32(ToInteger(*v, FieldPath(where, key)), max, FieldPath(where, key));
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

// Unlike the integer readers this one takes no texts: "1.5" in quotes is refused.
double OptDouble(const Json& obj, const char* key, double fallback, double min, double max, const std::string& where) {
    const Json* v = Member(obj, key);
    if (v == nullptr) return fallback;
    if (!v->is_number()) throw JsonFieldError(FieldPath(where, key), "expected a number");
    const double d = v->get<double>();
    if (!std::isfinite(d) || d < min || d > max)
        throw JsonFieldError(FieldPath(where, key), "must lie between " + Json(min).dump() + " and " + Json(max).dump());
    return d;
}

uint32_t OptTimeUs(const Json& obj, const char* key, uint32_t fallback, const std::string& where) {
    const Json* v = Member(obj, key);
    return v == nullptr ? fallback : CheckedU32(ToInteger(*v, FieldPath(where, key)), kMaxTimeUs, FieldPath(where, key));
}

// The numbers 0 and 1 are not accepted in place of false and true.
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

// Null means absent and is no error; a caller must test for it before use.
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
