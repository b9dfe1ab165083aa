// Time remaining of a run, worked out from the work still ahead and the rates
// measured so far in this run: bytes erased, written and verified per
// millisecond, and milliseconds per loopback test of one port and
// generation. Nothing is guessed: a phase with work left and no measurement
// yet makes the estimate unknown.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

namespace j45x {

enum class WorkPhase : uint8_t { Erase, Write, Verify, Loopback };
inline constexpr size_t kWorkPhases = 4;

// Work of one controller, per phase: bytes (erase, write, verify) or loopback
// tests (one port at one generation).
using PhaseWork = std::array<uint64_t, kWorkPhases>;

// The rates of one run, shared by its workers.
class WorkRates {
public:
    // Work done in a phase and the time it took.
    void Add(WorkPhase phase, uint64_t units, uint64_t ms);
    // Milliseconds for the given work; unknown while a phase with work left
    // has not been measured.
    std::optional<uint64_t> Remaining(const PhaseWork& left) const;

private:
    mutable std::mutex m_mutex;
    PhaseWork m_units{};
    PhaseWork m_ms{};
};

// One controller's progress: what it has ahead, updated as it works.
class WorkTracker {
public:
    WorkTracker(WorkRates& rates, const PhaseWork& total, uint64_t nowMs);
    // The phase moved on by units since the last call (or the start).
    void Done(WorkPhase phase, uint64_t units, uint64_t nowMs);
    // Time up to now belongs to no phase (waiting, pauses between steps).
    void Mark(uint64_t nowMs) { m_lastMs = nowMs; }
    // Work still ahead.
    const PhaseWork& Left() const { return m_left; }
    std::optional<uint64_t> Remaining() const { return m_rates.Remaining(m_left); }

private:
    WorkRates& m_rates;
    PhaseWork m_left;
    uint64_t m_lastMs;
};

// "1:05" for 65 s, "12:00" for 720 s; "--:--" when unknown.
const char* FormatRemaining(std::optional<uint64_t> ms, char (&text)[24]);

}  // namespace j45x
