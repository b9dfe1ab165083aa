/*
 * Carries a stop request to a worker through the pauses, library calls and lock waits it makes,
 * each of which can end in WorkerStopped. StopSignal holds the flag; the clock and library
 * wrappers test it before they forward, so a call already begun runs to its end. WorkerLock has
 * its own mutex and condition variable, so raising a signal does not by itself wake a lock waiter:
 * Stop must be followed by WakeWaiters.
 */
#include "run/Stop.h"

namespace j45x {

void StopSignal::Stop() {
    {
        // Set under the mutex so the flag cannot change between WaitFor's test and its sleep,
        // which would lose the notification.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopped.store(true, std::memory_order_release);
    }
    m_cv.notify_all();
}

bool StopSignal::WaitFor(std::chrono::microseconds wall) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is tested before sleeping and after each wake-up, so an earlier stop returns
    // false at once and a spurious wake-up does not end the pause.
    return !m_cv.wait_for(lock, wall, [this] { return Stopped(); });
}

void StoppableClock::Pause(uint32_t ms) {
    m_stop.ThrowIfStopped();
    if (ms == 0) return;
    const uint64_t wallUs = m_base.PauseWallUs(ms);
    // Zero wall time means there is nothing to block on, so the base clock takes the pause itself.
    if (wallUs == 0)
        m_base.Pause(ms);
    else if (!m_stop.WaitFor(std::chrono::microseconds(wallUs)))
        throw WorkerStopped{};
}

void StoppableClock::PauseUs(uint64_t us) {
    m_stop.ThrowIfStopped();
    m_base.PauseUs(us);
    // The base pause is not cut short; a stop raised during it is thrown here.
    m_stop.ThrowIfStopped();
}

uint32_t StoppableAccessLib::LoadZelIODriver() {
    m_stop.ThrowIfStopped();
    return m_base.LoadZelIODriver();
}
uint32_t StoppableAccessLib::UnloadZelIODriver() {
    m_stop.ThrowIfStopped();
    return m_base.UnloadZelIODriver();
}
uint32_t StoppableAccessLib::PCI_Read_BYTE(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
    m_stop.ThrowIfStopped();
    return m_base.PCI_Read_BYTE(bus, device, function, offset);
}
uint32_t StoppableAccessLib::PCI_Read_DWORD(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
    m_stop.ThrowIfStopped();
    return m_base.PCI_Read_DWORD(bus, device, function, offset);
}
uint32_t StoppableAccessLib::PCI_Write_Byte(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
                                            uint32_t value) {
    m_stop.ThrowIfStopped();
    return m_base.PCI_Write_Byte(bus, device, function, offset, value);
}
uint32_t StoppableAccessLib::PCI_Write_DWORD(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
                                             uint32_t value) {
    m_stop.ThrowIfStopped();
    return m_base.PCI_Write_DWORD(bus, device, function, offset, value);
}
MappedAddr StoppableAccessLib::MapZelIO(uint32_t physical, uint32_t length) {
    m_stop.ThrowIfStopped();
    return m_base.MapZelIO(physical, length);
}
// An unmap is let through even when stopped, so a window mapped before the
// stop is never left behind.
uint32_t StoppableAccessLib::UnmapZelIO(MappedAddr mapped, uint32_t length) {
    return m_base.UnmapZelIO(mapped, length);
}
int32_t StoppableAccessLib::ReadMEM(MappedAddr address, uint32_t width, uint32_t* pValue) {
    m_stop.ThrowIfStopped();
    return m_base.ReadMEM(address, width, pValue);
}
int32_t StoppableAccessLib::WriteMEM(MappedAddr address, uint32_t width, const uint32_t* pValue) {
    m_stop.ThrowIfStopped();
    return m_base.WriteMEM(address, width, pValue);
}

void WorkerLock::Acquire(const StopSignal& stop) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [&] { return !m_bHeld || stop.Stopped(); });
    // Stop wins even when the lock is free. Throwing leaves m_bHeld untouched, so the caller owes
    // no Release.
    if (m_bHeld || stop.Stopped()) throw WorkerStopped{};
    m_bHeld = true;
}

void WorkerLock::Release() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bHeld = false;
    }
    // Wakes all, since a single woken waiter might be stopped and throw, leaving the others asleep
    // beside a free lock.
    m_cv.notify_all();
}

// Passing through the mutex lets a waiter that has just tested its signal reach its sleep first,
// so the notification finds it.
void WorkerLock::WakeWaiters() {
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_cv.notify_all();
}

bool WorkerLock::Held() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bHeld;
}

}  // namespace j45x
