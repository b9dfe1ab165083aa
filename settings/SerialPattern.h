// The pattern a card's serial must match, run by a linear-time engine (RE2):
// no pattern and no serial can make a check take long or recurse once per
// character. A serial is bounded before any match.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace j45x {

// Longer serials are refused before the pattern sees them.
inline constexpr size_t kSerialMax = 64;
// A refused serial is quoted with at most this many characters.
inline constexpr size_t kSerialShown = 40;

class SerialPattern {
public:
    // An empty pattern takes nothing; see Refusal.
    explicit SerialPattern(const std::string& text);
    ~SerialPattern();
    SerialPattern(const SerialPattern&) = delete;
    SerialPattern& operator=(const SerialPattern&) = delete;

    // Why the engine cannot take the pattern (its syntax, a feature it does
    // not have such as a back-reference, or its size); empty when it can.
    static std::string Refusal(const std::string& text);

    bool Usable() const;
    // The whole serial matches (false for an unusable pattern).
    bool MatchesWhole(std::string_view serial) const;

private:
    std::unique_ptr<re2::RE2> m_re;
};

// The serial as a message quotes it: whole up to kSerialShown characters,
// else its first kSerialShown and "...".
std::string ShownSerial(std::string_view serial);

}  // namespace j45x
