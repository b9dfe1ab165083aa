#include "settings/SerialPattern.h"

#include <re2/re2.h>

namespace j45x {

namespace {

// The compiled program stays small: a pattern that needs more is refused at
// load, never cut down at match time.
constexpr int64_t kPatternMemory = 1 << 20;

RE2::Options PatternOptions() {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(kPatternMemory);
    return options;
}

}  // namespace

SerialPattern::SerialPattern(const std::string& text) : m_re(std::make_unique<re2::RE2>(text, PatternOptions())) {}

SerialPattern::~SerialPattern() = default;

std::string SerialPattern::Refusal(const std::string& text) {
    if (text.empty()) return "expected a regular expression";
    const re2::RE2 re(text, PatternOptions());
    if (re.ok()) return {};
    return "not a regular expression this tool can run (" + re.error() + ")";
}

bool SerialPattern::Usable() const { return m_re->ok() && !m_re->pattern().empty(); }

bool SerialPattern::MatchesWhole(std::string_view serial) const {
    return Usable() && serial.size() <= kSerialMax && re2::RE2::FullMatch(serial, *m_re);
}

std::string ShownSerial(std::string_view serial) {
    if (serial.size() <= kSerialShown) return std::string(serial);
    return std::string(serial.substr(0, kSerialShown)) + "...";
}

}  // namespace j45x
