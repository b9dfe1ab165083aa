// Cooperative stop of a worker, and the worker lock.
//
// A worker is never killed: at the run's time-out (or when the program is
// closed during a run) its stop signal is raised, and the next access-library
// call, pause or lock wait made for it throws WorkerStopped. The worker
// catches it at its top, so every lock it holds is released on the way out
// and it still shows a (failing) verdict. WorkerStopped is the one exception
// the core lets travel through an operation; operations that catch faults
// rethrow it, and it never leaves the worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/WorkerStop.h"
#include "hw/ForwardingAccessLib.h"
#include "platform/Clock.h"

namespace j45x {

// Raised once, from any thread; pauses made under it end at once.
class StopSignal {
public:
    void Stop();
    bool Stopped() const { return m_bStopped.load(std::memory_order_acquire); }
    void ThrowIfStopped() const {
        if (Stopped()) throw WorkerStopped{};
    }
    // Blocks for the given wall time or until the signal is raised.
    // True when the whole time passed, false when stopped.
    bool WaitFor(std::chrono::microseconds wall);

private:
    std::atomic<bool> m_bStopped{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

// Pauses of clock milliseconds that a stop signal cuts short. Clocks that
// advance instead of blocking (the virtual clock) are advanced.
class StoppableClock final : public IClock {
public:
    StoppableClock(IClock& base, StopSignal& stop) : m_base(base), m_stop(stop) {}
    uint64_t NowMs() override { return m_base.NowMs(); }
    uint64_t NowUs() override { return m_base.NowUs(); }
    // Throws WorkerStopped when the signal is (or becomes) raised.
    void Pause(uint32_t ms) override;
    // The short pauses of the status polls: looked at before and after.
    void PauseUs(uint64_t us) override;
    void Charge(uint64_t us) override { m_base.Charge(us); }
    uint64_t PauseWallUs(uint32_t ms) const override { return m_base.PauseWallUs(ms); }

private:
    IClock& m_base;
    StopSignal& m_stop;
};

// The access library as one worker sees it: every call first looks at the
// worker's stop signal and throws WorkerStopped when it is raised. An unmap
// is let through even when stopped, so a window mapped before the stop is
// never left behind; the group's ends pass too.
class StoppableAccessLib final : public ForwardingAccessLib {
public:
    StoppableAccessLib(IAccessLib& base, const StopSignal& stop) : ForwardingAccessLib(base), m_stop(stop) {}
    uint32_t UnmapZelIO(MappedAddr mapped, uint32_t length) override { return Inner().UnmapZelIO(mapped, length); }

private:
    void BeforeCall() override { m_stop.ThrowIfStopped(); }

    const StopSignal& m_stop;
};

// The worker lock m_csWorker: held by one worker for all operations on its
// controller. Waiting for it ends when the waiter's stop signal is raised
// (WakeWaiters must follow the raise), so a stopped worker never blocks.
class WorkerLock {
public:
    // Takes the lock; throws WorkerStopped when stopped before it was free.
    void Acquire(const StopSignal& stop);
    void Release();
    // Lets waiters look at their stop signals again.
    void WakeWaiters();
    bool Held() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bHeld = false;
};

// Holds the worker lock for a scope.
class WorkerLockHold {
public:
    WorkerLockHold(WorkerLock& lock, const StopSignal& stop) : m_lock(lock) { m_lock.Acquire(stop); }
    ~WorkerLockHold() { m_lock.Release(); }
    WorkerLockHold(const WorkerLockHold&) = delete;
    WorkerLockHold& operator=(const WorkerLockHold&) = delete;

private:
    WorkerLock& m_lock;
};

}  // namespace j45x
