// The access library with one lock around every call, for workers that work
// on their controllers side by side: each call is carried out whole before
// the next one starts, whichever thread makes it. A caller that has to wait
// for the device (a flash busy, a loopback test) does so with the clock's
// pauses between its calls, so the lock is never held through a wait. A
// group of calls (IAccessLib::BeginGroup) is served whole in the same way.
#pragma once

#include <mutex>

#include "hw/ForwardingAccessLib.h"

namespace j45x {

class SerialisedAccessLib final : public ForwardingAccessLib {
public:
    explicit SerialisedAccessLib(IAccessLib& base) : ForwardingAccessLib(base) {}

    // A group is one hold of the same lock: each call inside it takes it again.
    void BeginGroup() override { m_mutex.lock(); }
    void EndGroup() override { m_mutex.unlock(); }

private:
    void BeforeCall() override { m_mutex.lock(); }
    void AfterCall() noexcept override { m_mutex.unlock(); }

    std::recursive_mutex m_mutex;
};

}  // namespace j45x
