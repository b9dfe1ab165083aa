// The progress line of a long command (update, check, read-flash) on
// standard error: percent, rate and time remaining, rewritten in place. Only
// on a terminal; with standard error redirected nothing is printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Clock.h"

namespace j45x::ctl {

class ProgressLine {
public:
    // enabled: normally whether standard error is a terminal.
    ProgressLine(IClock& clock, bool enabled);
    ~ProgressLine();  // ends a line left open
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    static bool StandardErrorIsTerminal();

    // Work of one item (a controller) begins; the rate counts from here.
    void Begin(const std::string& label);
    // Bytes done of the item's total, and the time still ahead if known.
    void Show(uint64_t doneBytes, uint64_t totalBytes, std::optional<uint64_t> remainingMs);
    // Ends the item's line.
    void End();

    // The text of one line, for the tests: "ctl 0   45%   12.3 KB/s   0:12 left".
    static std::string Format(const std::string& label, uint64_t doneBytes, uint64_t totalBytes, uint64_t elapsedMs,
                              std::optional<uint64_t> remainingMs);

private:
    IClock& m_clock;
    bool m_bEnabled;
    bool m_bOpen = false;
    std::string m_label;
    uint64_t m_startMs = 0;
};

}  // namespace j45x::ctl
