/*
 * Turns results into the sentences an operator reads, without keeping any state between calls.
 * VerdictLine names the card through CardText, then takes either the duration from DurationText or
 * the cause from FailureText. RunEndLine sums up the cards of a run, and LeftOutLine covers a card
 * that never entered it.
 */
#include "run/OperatorLines.h"

#include <cstdio>

#include "base/ErrorCodes.h"

namespace j45x {

namespace {

struct FailureWords {
    int32_t code;
    const char* text;
};

// The codes' own texts are terse, and -6 has none; the operator gets these.
constexpr FailureWords kFailureWords[] = {
    {ERR_IO, "Controller did not respond as expected (I/O error)"},
    {ERR_FW_VERSION_UNMATCH, "Firmware version does not match"},
    {ERR_DATA_NOT_MATCH, "No flash part identified"},
    {ERR_ENTITY_NOT_FOUND, "Controller not found"},
    {ERR_FILE_NOT_FOUND, "Image file not found"},
    {ERR_COMPARE, "Flash content differs from the image"},
    {ERR_NO_MEMORY, "Not enough memory for the image"},
    {ERR_TIMEOUT, "A wait on the controller timed out"},
    {ERR_INVALID_PARAMETER, "Invalid parameter"},
};

}  // namespace

std::string FailureText(const std::string& step, int32_t code) {
    // rfind with position 0 tests only the start of the name, so "loopback port 1 gen 3" matches.
    // This comes before the table, which would give ERR_IO the general wording about the
    // controller.
    if (step.rfind("loopback", 0) == 0 && code == ERR_IO) return "Loopback test failed";
    for (const FailureWords& w : kFailureWords)
        if (w.code == code) return w.text;
    return strErrorText(code);
}

std::string DurationText(uint64_t ms) {
    // Fractions of a second are dropped and minutes are not carried into hours: 84999 ms gives
    // "1:24", 3665000 ms gives "61:05".
    const uint64_t seconds = ms / 1000;
    char text[32];
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
    return text;
}

std::string CardText(int controller, const std::string& slot, const std::optional<std::string>& serial) {
    std::string text = "J45X " + std::to_string(controller) + " (slot " + slot;
    if (serial) text += ", SN " + *serial;
    return text + ")";
}

std::string VerdictLine(const VerdictFacts& f) {
    const std::string card = CardText(f.controller, f.slot, f.serial);
    if (f.pass) return card + ": PASS in " + DurationText(f.durationMs);
    // A failed step outranks the stopped flag, so a card stopped after an error still shows that
    // error. f.code is used only when no step failed and the card was not stopped.
    for (const StepRecord& step : f.steps)
        if (step.result != 0)
            return card + ": FAIL at " + step.name + ": " + FailureText(step.name, step.result) + " (" +
                   std::to_string(step.result) + ")";
    if (f.stopped) return card + ": FAIL: stopped before its work was done (the run's time-out, or the program closed)";
    return card + ": FAIL: " + FailureText("", f.code) + " (" + std::to_string(f.code) + ")";
}

// With 2 of 4 passed, failed slots B and D, one card left out and 84000 ms, the line reads "Run: 2
// of 4 passed, slots B, D failed, 1 card left out, 1:24".
std::string RunEndLine(int passed, int count, const std::vector<std::string>& failedSlots, unsigned leftOut,
                       uint64_t durationMs) {
    std::string text = "Run: " + std::to_string(passed) + " of " + std::to_string(count) + " passed";
    if (!failedSlots.empty()) {
        text += failedSlots.size() == 1 ? ", slot " : ", slots ";
        for (size_t i = 0; i < failedSlots.size(); ++i) text += (i ? ", " : "") + failedSlots[i];
        text += " failed";
    }
    if (leftOut != 0) text += ", " + std::to_string(leftOut) + (leftOut == 1 ? " card" : " cards") + " left out";
    return text + ", " + DurationText(durationMs);
}

std::string LeftOutLine(const ToolConfig& config, const LeftOutCard& card) {
    const std::string location = LocationText(card.bus, card.device, card.function);
    const std::string slot = SlotOf(config, card.bus, card.device, card.function);
    std::string text = "J45x card at " + location;
    // When SlotOf yields the bus location itself, the slot is omitted so the same text does not
    // appear twice.
    if (slot != location) text += " (slot " + slot + ")";
    text += card.reason == LeftOutReason::TableFull ? " left out: only four controllers are used"
                                                    : " left out: no flash identified";
    return text + "; a run does not process it";
}

}  // namespace j45x
