#include "platform/Clock.h"

#include <thread>

namespace j45x {

namespace {
uint64_t ElapsedUs(std::chrono::steady_clock::time_point start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
            .count());
}
// A sleep cannot be shorter than the scheduler's timer slack (about 50 us
// on Linux): pauses shorter than this are waited out on the clock instead.
constexpr std::chrono::microseconds kShortestSleep{20};

void WaitReal(std::chrono::microseconds d) {
    if (d.count() <= 0) return;
    if (d >= kShortestSleep) {
        std::this_thread::sleep_for(d);
        return;
    }
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
    }
}
}  // namespace

SystemClock::SystemClock() : m_start(std::chrono::steady_clock::now()) {}
uint64_t SystemClock::NowMs() { return ElapsedUs(m_start) / 1000; }
uint64_t SystemClock::NowUs() { return ElapsedUs(m_start); }
void SystemClock::Pause(uint32_t ms) {
    if (ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
void SystemClock::PauseUs(uint64_t us) { WaitReal(std::chrono::microseconds(us)); }

ScaledClock::ScaledClock(double factor)
    : m_start(std::chrono::steady_clock::now()), m_factor(factor > 0 ? factor : 1.0) {}
uint64_t ScaledClock::NowMs() { return NowUs() / 1000; }
// From nanoseconds: at a large factor a whole real microsecond would be a
// jump of many simulated ones, and accesses made within it would all see the
// same time.
uint64_t ScaledClock::NowUs() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - m_start);
    return static_cast<uint64_t>(static_cast<double>(ns.count()) * m_factor / 1000.0) + m_chargedUs.load();
}
void ScaledClock::Pause(uint32_t ms) {
    if (ms == 0) return;
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(ms * 1000.0 / m_factor)));
}
void ScaledClock::PauseUs(uint64_t us) {
    WaitReal(std::chrono::microseconds(static_cast<int64_t>(static_cast<double>(us) / m_factor)));
}

void VirtualClock::Pause(uint32_t ms) {
    m_us += uint64_t(ms) * 1000;
    m_pausedMs += ms;
}
void VirtualClock::PauseUs(uint64_t us) {
    m_us += us;
    m_pausedUs += us;
}

}  // namespace j45x
