// What the station's run record says as a whole: the summary `j45xctl
// report` prints (by code, step, image, release and slot) and one serial's
// history on the station.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace j45x {

// The station summary `j45xctl report` prints.
struct StepFigures {
    size_t count = 0;
    uint64_t medianMs = 0;
    uint64_t worstMs = 0;
};
struct SlotFigures {
    size_t cards = 0;
    size_t passed = 0;
};
struct StationSummary {
    size_t runs = 0;
    size_t cards = 0;
    size_t passed = 0;
    size_t skippedLines = 0;
    std::vector<std::pair<int32_t, size_t>> failuresByCode;      // code, cards
    std::vector<std::pair<std::string, size_t>> failuresByStep;  // first failing step, cards
    std::vector<std::pair<std::string, StepFigures>> steps;      // by step name
    std::vector<std::pair<std::string, size_t>> images;          // checksum, cards
    std::vector<std::pair<std::string, size_t>> releases;        // ReleaseLabel, cards
    // By slot label (a line without one: its location), in label order.
    std::vector<std::pair<std::string, SlotFigures>> bySlot;
};
StationSummary SummariseRecord(const std::vector<nlohmann::json>& lines);
nlohmann::json SummaryToJson(const StationSummary& summary);
std::string SummaryToText(const StationSummary& summary);

// The controller lines of one serial on one station, oldest first (the
// record's order).
std::vector<nlohmann::json> SerialHistory(const std::vector<nlohmann::json>& lines, const std::string& serial,
                                          const std::string& stationId);
// The history as `j45xctl report --serial` prints it: a line per record with
// its time, run, slot, mode and verdict, then its steps.
std::string SerialHistoryToText(const std::string& serial, const std::vector<nlohmann::json>& history);
// When the serial last passed on the station, or none.
std::optional<std::string> LastPass(const std::vector<nlohmann::json>& lines, const std::string& serial,
                                    const std::string& stationId);

}  // namespace j45x
