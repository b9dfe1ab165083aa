// Text compared and cased the way file names and settings keys are on a
// Windows station: without regard to case, in the ASCII range only (the
// result never depends on the process locale).
#pragma once

#include <algorithm>
#include <string_view>

namespace j45x::platform {

inline char ToUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
inline char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal texts once "A"-"Z" and "a"-"z" are taken for the same letters.
inline bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ToLowerAscii(x) == ToLowerAscii(y);
           });
}

}  // namespace j45x::platform
