// The access library with one lock around every call, for workers that work
// on their controllers side by side: each call is carried out whole before
// the next one starts, whichever thread makes it. A caller that has to wait
// for the device (a flash busy, a loopback test) does so with the clock's
// pauses between its calls, so the lock is never held through a wait. A
// group of calls (IAccessLib::BeginGroup) is served whole in the same way.
#pragma once

#include <mutex>

#include "hw/AccessLib.h"

namespace j45x {

class SerialisedAccessLib final : public IAccessLib {
public:
    explicit SerialisedAccessLib(IAccessLib& base) : m_base(base) {}
    const char* BackendName() const override { return m_base.BackendName(); }
    uint32_t LoadZelIODriver() override {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_base.LoadZelIODriver();
    }
    uint32_t UnloadZelIODriver() override {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_base.UnloadZelIODriver();
    }
    uint32_t PCI_Read_BYTE(uint32_t b, uint32_t d, uint32_t f, uint32_t o) override {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_base.PCI_Read_BYTE(b, d, f, o);
    }
    uint32_t PCI_Read_DWORD(uint32_t b, uint32_t d, uint32_t f, uint32_t o) override {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_base.PCI_Read_DWORD(b, d, f, o);
    }
    uint32_t PCI_Write_Byte(uint32_t b, uint32_t d, uint32_t f, uint32_t o, uint32_t v) override {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_base.PCI_Write_Byte(b, d, f, o, v);
    }
    uint32_t PCI_Write_DWORD(uint32_t b, uint32_t d, uint32_t f, uint32_t o, uint32_t v) override {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_base.PCI_Write_DWORD(b, d, f, o, v);
    }
    MappedAddr MapZelIO(uint32_t p, uint32_t l) override {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_base.MapZelIO(p, l);
    }
    uint32_t UnmapZelIO(MappedAddr m, uint32_t l) override {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_base.UnmapZelIO(m, l);
    }
    int32_t ReadMEM(MappedAddr a, uint32_t w, uint32_t* v) override {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_base.ReadMEM(a, w, v);
    }
    int32_t WriteMEM(MappedAddr a, uint32_t w, const uint32_t* v) override {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_base.WriteMEM(a, w, v);
    }

    OsTable ReadOsMcfg(std::vector<uint8_t>& table) override {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_base.ReadOsMcfg(table);
    }
    std::string LastFailure() const override { return m_base.LastFailure(); }

    // A group is one hold of the same lock: each call inside it takes it again.
    void BeginGroup() override { m_mutex.lock(); }
    void EndGroup() override { m_mutex.unlock(); }

private:
    IAccessLib& m_base;
    std::recursive_mutex m_mutex;
};

}  // namespace j45x
