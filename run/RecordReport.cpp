/*
 * Turns parsed run record lines into a station summary and into one serial's history, each as data
 * first and as text after. SummariseRecord makes a single pass and hands the controller lines to
 * AddCard, which fills maps that SummariseRecord owns; ByCount and FiguresOf then flatten these
 * into the lists SummaryToJson and SummaryToText print. SerialHistory filters the same lines,
 * LastPass builds on it, and SerialHistoryToText prints such a list. Nothing is kept between
 * calls.
 */
#include "run/RecordReport.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>

#include "base/ErrorCodes.h"
#include "base/PciLocation.h"
#include "run/RunRecord.h"

namespace j45x {

namespace {

using Json = nlohmann::json;

std::string Text(const Json& line, const char* key) {
    auto it = line.find(key);
    // A missing key or a value of another type reads as an empty string, where a plain get would
    // throw on the wrong type.
    return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t Number(const Json& line, const char* key) {
    auto it = line.find(key);
    // As with Text, a missing or non-integer value gives a default, here 0; a fraction counts as
    // non-integer.
    return it != line.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// The slot a line names; an old line without one, its location.
std::string SlotOfLine(const Json& line) {
    std::string slot = Text(line, "slot");
    if (!slot.empty()) return slot;
    // The mask keeps the low byte, and a missing field counts as 0.
    auto number = [&](const char* key) { return uint8_t(Number(line, key) & 0xFF); };
    return LocationText(number("bus"), number("device"), number("function"));
}

// Counts of a map, largest first, then by key.
template <typename Key>
std::vector<std::pair<Key, size_t>> ByCount(const std::map<Key, size_t>& counts) {
    std::vector<std::pair<Key, size_t>> out(counts.begin(), counts.end());
    // The map hands over its entries in ascending key order, and the stable sort keeps that order
    // among equal counts: codes -6, -3 and -1 with 2, 5 and 2 cards come out as -3, -6, -1.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

// Takes its own copy of the list because it sorts it.
StepFigures FiguresOf(std::vector<uint64_t> durations) {
    StepFigures f;
    f.count = durations.size();
    // Must come before the lines below: with no entries, size() - 1 would wrap round and back()
    // would be undefined.
    if (durations.empty()) return f;
    std::sort(durations.begin(), durations.end());
    // For an even count this is the lower of the two middle values, not their mean: 10, 20, 30, 40
    // gives index 1, so 20. The median is thus a duration that was really recorded.
    f.medianMs = durations[(durations.size() - 1) / 2];
    f.worstMs = durations.back();
    return f;
}

void AddCard(const Json& line, StationSummary& out, std::map<int32_t, size_t>& byCode,
             std::map<std::string, size_t>& byStep, std::map<std::string, std::vector<uint64_t>>& durations,
             std::map<std::string, size_t>& images, std::map<std::string, size_t>& releases,
             std::map<std::string, SlotFigures>& slots) {
    ++out.cards;
    // A line without a verdict counts as failed, and one without a code is counted under code 0
    // below.
    const bool pass = line.value("pass", false);
    SlotFigures& slot = slots[SlotOfLine(line)];
    ++slot.cards;
    if (pass) ++slot.passed;
    if (pass) ++out.passed;
    else ++byCode[line.value("code", 0)];
    const std::vector<StepRecord> steps = StepsOfLine(line);
    // Durations are collected from passed and failed cards alike.
    for (const StepRecord& step : steps) durations[step.name].push_back(step.durationMs);
    // A failed card whose steps all have result 0, or that has no steps, adds nothing here, so the
    // counts by step can add up to less than the counts by code.
    if (const StepRecord* failed = FirstFailingStep(steps); !pass && failed != nullptr) ++byStep[failed->name];
    const std::string sha = line.value("image_sha256", std::string());
    // Lines without an image checksum are left out of this list, so its counts need not add up to
    // the number of cards.
    if (!sha.empty()) ++images[sha];
    ++releases[ReleaseLabel(line)];
}

}  // namespace

StationSummary SummariseRecord(const std::vector<nlohmann::json>& lines) {
    StationSummary out;
    std::map<int32_t, size_t> byCode;
    std::map<std::string, size_t> byStep, images, releases;
    std::map<std::string, std::vector<uint64_t>> durations;
    std::map<std::string, SlotFigures> slots;
    for (const Json& line : lines) {
        const std::string kind = Text(line, "kind");
        // Lines of any other kind are ignored. Text gives an empty kind for a line that is not a
        // JSON object, so AddCard, whose value() calls throw on a non-object, is never given one.
        if (kind == "run") ++out.runs;
        else if (kind == "controller") AddCard(line, out, byCode, byStep, durations, images, releases, slots);
    }
    // Slots and steps keep the order of their maps, by name; only the lists made by ByCount put
    // the largest count first.
    out.bySlot.assign(slots.begin(), slots.end());
    out.failuresByCode = ByCount(byCode);
    out.failuresByStep = ByCount(byStep);
    out.images = ByCount(images);
    out.releases = ByCount(releases);
    for (auto& [name, list] : durations) out.steps.emplace_back(name, FiguresOf(list));
    return out;
}

nlohmann::json SummaryToJson(const StationSummary& s) {
    // The pass rate is a fraction here and a percentage in SummaryToText: 3 of 4 cards give 0.75
    // and 75.0%. With no cards it is set to 0, since 0/0 would not be a number.
    Json j = {{"runs", s.runs},
              {"cards", s.cards},
              {"passed", s.passed},
              {"pass_rate", s.cards == 0 ? 0.0 : double(s.passed) / double(s.cards)},
              {"skipped_lines", s.skippedLines}};
    // Each list starts as an explicit array so that an empty one is written as [] and not as null.
    j["failures_by_code"] = Json::array();
    for (auto& [code, n] : s.failuresByCode)
        j["failures_by_code"].push_back({{"code", code}, {"text", strErrorText(code)}, {"cards", n}});
    j["failures_by_step"] = Json::array();
    for (auto& [step, n] : s.failuresByStep) j["failures_by_step"].push_back({{"step", step}, {"cards", n}});
    j["steps"] = Json::array();
    for (auto& [step, f] : s.steps)
        j["steps"].push_back({{"step", step}, {"count", f.count}, {"median_ms", f.medianMs}, {"worst_ms", f.worstMs}});
    j["images"] = Json::array();
    for (auto& [sha, n] : s.images) j["images"].push_back({{"sha256", sha}, {"cards", n}});
    j["releases"] = Json::array();
    for (auto& [release, n] : s.releases) j["releases"].push_back({{"release", release}, {"cards", n}});
    j["slots"] = Json::array();
    for (auto& [slot, f] : s.bySlot) j["slots"].push_back({{"slot", slot}, {"cards", f.cards}, {"passed", f.passed}});
    return j;
}

namespace {

// One printf-formatted line of the report.
__attribute__((format(printf, 1, 2))) std::string Line(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    // The size passed bounds the write: a line holds at most 255 characters and anything longer is
    // cut, its end included.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// A titled list of the report, an indented line per entry; "  none" for no
// entry where the list says so.
template <typename Entries, typename Describe>
void AddList(std::string& out, const char* title, const Entries& entries, bool sayNone, Describe describe) {
    out += std::string(title) + ":\n";
    if (sayNone && entries.empty()) out += "  none\n";
    for (const auto& entry : entries) out += "  " + describe(entry) + "\n";
}

}  // namespace

std::string SummaryToText(const StationSummary& s) {
    const double rate = s.cards == 0 ? 0.0 : 100.0 * double(s.passed) / double(s.cards);
    std::string out = Line("runs %zu, cards %zu, passed %zu (%.1f%%)\n", s.runs, s.cards, s.passed, rate);
    if (s.skippedLines != 0) out += Line("skipped %zu torn or unreadable line(s)\n", s.skippedLines);
    AddList(out, "failures by code", s.failuresByCode, true,
            [](const auto& e) { return Line("%d (%s): %zu", e.first, strErrorText(e.first), e.second); });
    AddList(out, "failures by step", s.failuresByStep, true,
            [](const auto& e) { return Line("%s: %zu", e.first.c_str(), e.second); });
    // Passing false leaves an empty step list as a bare title, without "none".
    AddList(out, "step durations (median / worst ms)", s.steps, false, [](const auto& e) {
        return Line("%s: %llu / %llu (%zu)", e.first.c_str(), static_cast<unsigned long long>(e.second.medianMs),
                    static_cast<unsigned long long>(e.second.worstMs), e.second.count);
    });
    AddList(out, "images", s.images, true,
            [](const auto& e) { return Line("%s: %zu card(s)", e.first.c_str(), e.second); });
    AddList(out, "releases", s.releases, true,
            [](const auto& e) { return Line("%s: %zu card(s)", e.first.c_str(), e.second); });
    AddList(out, "cards by slot", s.bySlot, true, [](const auto& e) {
        // The subtraction cannot wrap: AddCard raises passed only for a card it has already
        // counted.
        return Line("%s: %zu card(s), %zu passed, %zu failed", e.first.c_str(), e.second.cards, e.second.passed,
                    e.second.cards - e.second.passed);
    });
    return out;
}

std::vector<nlohmann::json> SerialHistory(const std::vector<nlohmann::json>& lines, const std::string& serial,
                                          const std::string& stationId) {
    std::vector<Json> out;
    // Serial and station must both match exactly, and the order of the lines is kept, which
    // LastPass relies on.
    for (const Json& line : lines)
        if (Text(line, "kind") == "controller" && Text(line, "serial") == serial &&
            Text(line, "station_id") == stationId)
            out.push_back(line);
    return out;
}

std::optional<std::string> LastPass(const std::vector<nlohmann::json>& lines, const std::string& serial,
                                    const std::string& stationId) {
    std::optional<std::string> when;
    // Each later pass overwrites the one before, so the last in record order wins; the times
    // themselves are not compared. A pass without an end time gives an empty string, not "none".
    for (const Json& line : SerialHistory(lines, serial, stationId))
        if (line.contains("pass") && line["pass"] == true) when = Text(line, "ended");
    return when;
}

std::string SerialHistoryToText(const std::string& serial, const std::vector<nlohmann::json>& history) {
    std::string out = "serial " + serial + ": " + std::to_string(history.size()) + " record(s)\n";
    for (const Json& line : history) {
        const int32_t code = int32_t(Number(line, "code"));
        // Only a boolean true prints PASS; a missing or differently typed verdict prints FAIL with
        // the line's code, 0 if it has none.
        out += Text(line, "started") + "  run " + Text(line, "run_id") + "  slot " + SlotOfLine(line) + "  J45X " +
               std::to_string(Number(line, "controller")) + "  " + Text(line, "mode") + "  " +
               (line.contains("pass") && line["pass"] == true ? std::string("PASS")
                                          : "FAIL " + std::to_string(code) + " (" + strErrorText(code) + ")") +
               "\n";
        // A line without a list of steps gets an empty array, so its heading is still printed.
        const Json steps = line.contains("steps") && line["steps"].is_array() ? line["steps"] : Json::array();
        for (const Json& step : steps) {
            // Without this check a stray entry would print as a nameless step with 0 ms and result
            // 0.
            if (!step.is_object()) continue;
            out += "    " + Text(step, "step") + ": " +
                   std::to_string(Number(step, "duration_ms")) + " ms, result " +
                   std::to_string(Number(step, "result")) + "\n";
        }
    }
    return out;
}

}  // namespace j45x
