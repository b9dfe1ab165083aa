/*
 * Puts run results into the short English lines the operator reads; each function returns its text
 * and leaves showing it to the caller. VerdictLine joins CardText with DurationText or
 * FailureText, RunEndLine counts cards and names the failed slots, and LeftOutLine describes a
 * card that no run processes.
 */
#include "run/OperatorLines.h"

#include <cstdio>

#include "base/ErrorCodes.h"

namespace j45x {

std::string FailureText(const std::string& step, int32_t code) {
    // A search from position 0 backwards can match only at the start, so this is a prefix test; a
    // loopback step with another code gets the general text.
    if (step.rfind("loopback", 0) == 0 && code == ERR_IO) return "Loopback test failed";
    return OperatorErrorText(code);
}

std::string DurationText(uint64_t ms) {
    // Part seconds are dropped and minutes never roll over into hours: 84999 ms gives "1:24",
    // 3665000 ms gives "61:05".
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
    // A failing step outranks the stop flag, so a controller stopped after a step failed still
    // names that step.
    if (const StepRecord* step = FirstFailingStep(f.steps))
        return card + ": FAIL at " + step->name + ": " + FailureText(step->name, step->result) + " (" +
               std::to_string(step->result) + ")";
    if (f.stopped) return card + ": FAIL: stopped before its work was done (the run's time-out, or the program closed)";
    // The empty step name cannot match the loopback prefix, so the code gets its general text.
    return card + ": FAIL: " + FailureText("", f.code) + " (" + std::to_string(f.code) + ")";
}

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
    // A slot text equal to the location would only repeat it, so it is dropped.
    if (slot != location) text += " (slot " + slot + ")";
    text += card.reason == LeftOutReason::TableFull ? " left out: only four controllers are used"
                                                    : " left out: no flash identified";
    return text + "; a run does not process it";
}

}  // namespace j45x
