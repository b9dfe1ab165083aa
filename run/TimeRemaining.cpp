/*
 * Turns measured work into a time estimate: WorkTracker.Done moves finished units from one
 * controller's remainder into the shared WorkRates, whose mutex guards the totals, and Remaining
 * prices what is left at those rates.
 */
#include "run/TimeRemaining.h"

#include <algorithm>
#include <cstdio>

namespace j45x {

void WorkRates::Add(WorkPhase phase, uint64_t units, uint64_t ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_units[size_t(phase)] += units;
    m_ms[size_t(phase)] += ms;
}

std::optional<uint64_t> WorkRates::Remaining(const PhaseWork& left) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    double total = 0;
    for (size_t p = 0; p < kWorkPhases; ++p) {
        // Skipped before the rate test, so an unmeasured phase without work does not make the
        // result unknown.
        if (left[p] == 0) continue;
        if (m_units[p] == 0) return std::nullopt;
        // With 500 units measured in 200 ms, 1000 left add 400 ms.
        total += double(left[p]) * double(m_ms[p]) / double(m_units[p]);
    }
    return static_cast<uint64_t>(total + 0.5);
}

WorkTracker::WorkTracker(WorkRates& rates, const PhaseWork& total, uint64_t nowMs)
    : m_rates(rates), m_left(total), m_lastMs(nowMs) {}

void WorkTracker::Done(WorkPhase phase, uint64_t units, uint64_t nowMs) {
    uint64_t& left = m_left[size_t(phase)];
    // Capped so the unsigned remainder cannot wrap below zero.
    units = std::min(units, left);
    left -= units;
    // A clock reading before m_lastMs counts as 0 ms.
    m_rates.Add(phase, units, nowMs - std::min(nowMs, m_lastMs));
    m_lastMs = nowMs;
}

const char* FormatRemaining(std::optional<uint64_t> ms, char (&text)[24]) {
    if (!ms) {
        std::snprintf(text, sizeof text, "--:--");
        return text;
    }
    // Rounds up, so 1 ms shows "0:01" and only 0 shows "0:00".
    const uint64_t s = (*ms + 999) / 1000;
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
    return text;
}

}  // namespace j45x
