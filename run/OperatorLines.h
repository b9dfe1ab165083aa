// The lines the operator reads in the log window (and in a row's tooltip):
// one per controller at its verdict, one at the end of a run, one for each
// J45x card a scan left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hw/Discovery.h"
#include "run/RunRecord.h"
#include "settings/ToolConfig.h"

namespace j45x {

// What a failure means, in the operator's words: "Flash content differs from
// the image". A loopback step failing with -1 is a loopback that failed.
std::string FailureText(const std::string& step, int32_t code);

// Minutes and seconds: "0:42", "1:24", "61:05".
std::string DurationText(uint64_t ms);

// "J45X 1 (slot B, SN 4711)"; without a serial "J45X 1 (slot B)".
std::string CardText(int controller, const std::string& slot, const std::optional<std::string>& serial);

// A controller's verdict:
//   "J45X 1 (slot B, SN 4711): PASS in 0:42"
//   "J45X 1 (slot B, SN 4711): FAIL at verify: Flash content differs from the image (-6)"
// The failing step is the first step whose result is not 0; a controller
// stopped before any step failed (the run's time-out, the program closed)
// says so.
struct VerdictFacts {
    int controller = 0;
    std::string slot;
    std::optional<std::string> serial;
    bool pass = false;
    bool stopped = false;
    int32_t code = 0;
    std::vector<StepRecord> steps;
    uint64_t durationMs = 0;
};
std::string VerdictLine(const VerdictFacts& facts);

// The run's end: "Run: 3 of 4 passed, slot B failed, 1:24"; "slots B, D
// failed"; cards the scan left out are counted.
std::string RunEndLine(int passed, int count, const std::vector<std::string>& failedSlots, unsigned leftOut,
                       uint64_t durationMs);

// "J45x card at 05:00.0 (slot C) left out: no flash identified; a run does not process it"
std::string LeftOutLine(const ToolConfig& config, const LeftOutCard& card);

}  // namespace j45x
