/*
 * Checks a name rule by rule and words the first one broken, quoting the name in printable form.
 */
#include "base/StationName.h"

namespace j45x {

namespace {

constexpr size_t kQuoted = 40;

// Plain ranges, so the locale cannot admit other letters.
bool LetterOrDigit(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Only the name is folded to lower case, so the prefix must be given in lower case.
bool BeginsWithIgnoringCase(std::string_view name, std::string_view prefix) {
    if (name.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

std::string Quoted(std::string_view name) {
    std::string out;
    for (char c : name.substr(0, kQuoted)) out += (c >= ' ' && c <= '~') ? c : '?';
    return "\"" + out + (name.size() > kQuoted ? "...\"" : "\"");
}

}  // namespace

std::string StationNameRefusal(std::string_view name) {
    if (name.empty()) return "expected a name";
    if (name.size() > kStationNameMax)
        return Quoted(name) + " is " + std::to_string(name.size()) + " characters long, at most " +
               std::to_string(kStationNameMax) + " are allowed";
    // Reading name[0] relies on the empty check above.
    if (!LetterOrDigit(name[0])) return Quoted(name) + " must begin with a letter or a digit";
    for (char c : name)
        if (!LetterOrDigit(c) && c != '_' && c != '.' && c != '-')
            return Quoted(name) + " may hold letters, digits, \"_\", \".\" and \"-\" only";
    // "PG_x" passes the character checks and is refused here, while "pgx" is accepted.
    for (std::string_view kept : {"pg_", "j45x_"})
        if (BeginsWithIgnoringCase(name, kept))
            return Quoted(name) + " begins with \"" + std::string(kept) + "\", which the line database keeps";
    return {};
}

}  // namespace j45x
