/*
 * Tells whether a connection string carries a password by scanning its text alone.
 * ConninfoHoldsPassword picks the scanner by prefix: the two URI schemes go to UriHoldsPassword,
 * anything else to SettingsHoldPassword. Only the settings scan can answer nullopt; the URI scan
 * gives true or false.
 */
#include "settings/Conninfo.h"

#include <cctype>

namespace j45x {

namespace {

// The cast matters: isspace is undefined for a negative char other than EOF.
bool Space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// "key = value" settings: a value is a word or a single-quoted text, with
// backslash escapes in either.
std::optional<bool> SettingsHoldPassword(const std::string& s) {
    bool password = false;
    size_t i = 0;
    for (;;) {
        while (i < s.size() && Space(s[i])) ++i;
        // The only exit with an answer, so a blank string gives false, and a broken pair after a
        // password still gives nullopt.
        if (i == s.size()) return password;
        const size_t keyStart = i;
        while (i < s.size() && s[i] != '=' && !Space(s[i])) ++i;
        const std::string key = s.substr(keyStart, i - keyStart);
        while (i < s.size() && Space(s[i])) ++i;
        if (i == s.size() || s[i] != '=' || key.empty()) return std::nullopt;
        // Blanks after the "=" are skipped too, so in "password= host=x" the value is "host=x" and
        // counts as a password.
        ++i;
        while (i < s.size() && Space(s[i])) ++i;
        std::string value;
        if (i < s.size() && s[i] == '\'') {
            for (++i;; ++i) {
                if (i == s.size()) return std::nullopt;  // unterminated
                if (s[i] == '\'') break;
                // An escaped quote is taken as text and does not end the value.
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                value += s[i];
            }
            ++i;
        } else {
            for (; i < s.size() && !Space(s[i]); ++i) {
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                value += s[i];
            }
        }
        password = password || (key == "password" && !value.empty());
    }
}

// postgresql://[user[:password]@][host][/dbname][?param=value&...]
bool UriHoldsPassword(const std::string& s, size_t schemeEnd) {
    const size_t authorityEnd = s.find_first_of("/?", schemeEnd);
    const std::string authority = s.substr(schemeEnd, authorityEnd == std::string::npos ? std::string::npos
                                                                                       : authorityEnd - schemeEnd);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        // In "user:pw@host" the colon is at 4 and the @ at 7, so a password lies between;
        // "user:@host" has nothing there and does not count.
        const size_t colon = authority.find(':');
        if (colon != std::string::npos && colon < at && colon + 1 < at) return true;
    }
    const size_t query = s.find('?', schemeEnd);
    if (query == std::string::npos) return false;
    size_t i = query + 1;
    while (i < s.size()) {
        const size_t end = s.find('&', i);
        const std::string param = s.substr(i, end == std::string::npos ? std::string::npos : end - i);
        // The prefix is 9 characters long, so only a longer parameter has a value.
        if (param.rfind("password=", 0) == 0 && param.size() > 9) return true;
        if (end == std::string::npos) break;
        i = end + 1;
    }
    return false;
}

}  // namespace

std::optional<bool> ConninfoHoldsPassword(const std::string& conninfo) {
    for (const char* scheme : {"postgresql://", "postgres://"}) {
        const std::string prefix = scheme;
        if (conninfo.rfind(prefix, 0) == 0) return UriHoldsPassword(conninfo, prefix.size());
    }
    return SettingsHoldPassword(conninfo);
}

}  // namespace j45x
