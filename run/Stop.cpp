/*
 * Ends a worker's waits early by raising a flag that its pauses and lock waits check; Stop must
 * come before WakeWaiters, or a woken waiter sleeps again.
 */
#include "run/Stop.h"

namespace j45x {

void StopSignal::Stop() {
    {
        // Storing under the mutex keeps a waiter from missing the notify between its check and its
        // sleep.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopped.store(true, std::memory_order_release);
    }
    m_cv.notify_all();
}

bool StopSignal::WaitFor(std::chrono::microseconds wall) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_cv.wait_for(lock, wall, [this] { return Stopped(); });
}

void StoppableClock::Pause(uint32_t ms) {
    m_stop.ThrowIfStopped();
    if (ms == 0) return;
    const uint64_t wallUs = m_base.PauseWallUs(ms);
    if (wallUs == 0)
        m_base.Pause(ms);
    else if (!m_stop.WaitFor(std::chrono::microseconds(wallUs)))
        throw WorkerStopped{};
}

void StoppableClock::PauseUs(uint64_t us) {
    m_stop.ThrowIfStopped();
    m_base.PauseUs(us);
    m_stop.ThrowIfStopped();
}

void WorkerLock::Acquire(const StopSignal& stop) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [&] { return !m_bHeld || stop.Stopped(); });
    if (m_bHeld || stop.Stopped()) throw WorkerStopped{};
    m_bHeld = true;
}

void WorkerLock::Release() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bHeld = false;
    }
    m_cv.notify_all();
}

// The stop flag is not guarded by this mutex; taking it once ensures a waiter is either asleep,
// and gets the notify, or has yet to check the flag.
void WorkerLock::WakeWaiters() {
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_cv.notify_all();
}

bool WorkerLock::Held() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bHeld;
}

}  // namespace j45x
