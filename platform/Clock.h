// Time for the whole core: milliseconds now, and a pause.
//
// Every fixed pause and every time-out of the tool goes through one IClock, so
// tests can run the hardware's pacing on a virtual clock without sleeping and a
// simulated station can run faster than real time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace j45x {

class IClock {
public:
    virtual ~IClock() = default;
    // Milliseconds since an arbitrary start; never goes backwards.
    virtual uint64_t NowMs() = 0;
    // Microseconds on the same scale, for device models that need finer busy times.
    virtual uint64_t NowUs() = 0;
    // Blocks (or, on a virtual clock, advances time) for the given milliseconds.
    virtual void Pause(uint32_t ms) = 0;
    // The same in microseconds, for the flash status waits, whose operations
    // last from tens of microseconds to seconds. Real-time clocks wait out
    // pauses shorter than a sleep can be (under 20 us) on the clock. A clock
    // that cannot pause finely pauses whole milliseconds, rounded up: never
    // shorter. A clock that wraps another must pass this on.
    virtual void PauseUs(uint64_t us) {
        if (us != 0) Pause(static_cast<uint32_t>((us + 999) / 1000));
    }
    // Time a simulated device spends serving one access. A virtual or scaled
    // clock moves on by it; on the system clock the access itself takes the time.
    virtual void Charge(uint64_t /*us*/) {}
    // Wall-clock microseconds that Pause(ms) blocks; 0 for a clock that
    // advances instead of blocking. Lets a waiter that must also watch for a
    // stop wait the same time on a condition variable.
    virtual uint64_t PauseWallUs(uint32_t ms) const { return uint64_t(ms) * 1000; }
};

// The system's steady clock.
class SystemClock final : public IClock {
public:
    SystemClock();
    uint64_t NowMs() override;
    uint64_t NowUs() override;
    void Pause(uint32_t ms) override;
    void PauseUs(uint64_t us) override;

private:
    std::chrono::steady_clock::time_point m_start;
};

// Real time times a factor: a factor of 10 makes a 1 s pause last 100 ms of
// wall time while the clock reads 1000 ms more. Charged access time moves the
// clock on at once (from any thread), without sleeping: the simulated
// station's accesses are served one at a time, so their times add up.
class ScaledClock final : public IClock {
public:
    explicit ScaledClock(double factor);
    uint64_t NowMs() override;
    uint64_t NowUs() override;
    void Pause(uint32_t ms) override;
    uint64_t PauseWallUs(uint32_t ms) const override { return static_cast<uint64_t>(ms * 1000.0 / m_factor); }
    void PauseUs(uint64_t us) override;
    void Charge(uint64_t us) override { m_chargedUs += us; }
    double Factor() const { return m_factor; }
    uint64_t ChargedUs() const { return m_chargedUs.load(); }

private:
    std::chrono::steady_clock::time_point m_start;
    double m_factor;
    std::atomic<uint64_t> m_chargedUs{0};
};

// Single-threaded tests: a pause advances time at once, and a simulated station
// charges its access time, so busy polls and whole-second time-outs end.
class VirtualClock final : public IClock {
public:
    explicit VirtualClock(uint64_t startMs = 0) : m_us(startMs * 1000) {}
    uint64_t NowMs() override { return m_us.load() / 1000; }
    uint64_t NowUs() override { return m_us.load(); }
    void Pause(uint32_t ms) override;
    void PauseUs(uint64_t us) override;
    void Charge(uint64_t us) override { m_us += us; }
    uint64_t PauseWallUs(uint32_t) const override { return 0; }
    void Advance(uint64_t us) { m_us += us; }
    // Total of all millisecond pauses made (the tool's fixed pauses; excludes
    // charged access time and the microsecond pauses of the status waits).
    uint64_t PausedMs() const { return m_pausedMs.load(); }
    // Total of all microsecond pauses made.
    uint64_t PausedUs() const { return m_pausedUs.load(); }

private:
    std::atomic<uint64_t> m_us;
    std::atomic<uint64_t> m_pausedMs{0};
    std::atomic<uint64_t> m_pausedUs{0};
};

}  // namespace j45x
