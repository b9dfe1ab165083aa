// An access library in front of another one: every service of IAccessLib
// goes on to the inner library unchanged. The decorators (the worker's stop,
// the shared lock of a parallel run, read-only mode) derive from it and
// override only what they change, so a service added to the interface is
// forwarded here, once, for all of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hw/AccessLib.h"

namespace j45x {

class ForwardingAccessLib : public IAccessLib {
public:
    explicit ForwardingAccessLib(IAccessLib& inner) : m_inner(inner) {}
    // Owns the inner library for its lifetime.
    explicit ForwardingAccessLib(std::unique_ptr<IAccessLib> inner) : m_owned(std::move(inner)), m_inner(*m_owned) {}

    IAccessLib& Inner() const { return m_inner; }

    const char* BackendName() const override { return m_inner.BackendName(); }
    uint32_t LoadZelIODriver() override {
        Call call(*this);
        return m_inner.LoadZelIODriver();
    }
    uint32_t UnloadZelIODriver() override {
        Call call(*this);
        return m_inner.UnloadZelIODriver();
    }
    uint32_t PCI_Read_BYTE(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) override {
        Call call(*this);
        return m_inner.PCI_Read_BYTE(bus, device, function, offset);
    }
    uint32_t PCI_Read_DWORD(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) override {
        Call call(*this);
        return m_inner.PCI_Read_DWORD(bus, device, function, offset);
    }
    uint32_t PCI_Write_Byte(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
                            uint32_t value) override {
        Call call(*this);
        return m_inner.PCI_Write_Byte(bus, device, function, offset, value);
    }
    uint32_t PCI_Write_DWORD(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
                             uint32_t value) override {
        Call call(*this);
        return m_inner.PCI_Write_DWORD(bus, device, function, offset, value);
    }
    MappedAddr MapZelIO(uint32_t physical, uint32_t length) override {
        Call call(*this);
        return m_inner.MapZelIO(physical, length);
    }
    uint32_t UnmapZelIO(MappedAddr mapped, uint32_t length) override {
        Call call(*this);
        return m_inner.UnmapZelIO(mapped, length);
    }
    int32_t ReadMEM(MappedAddr address, uint32_t width, uint32_t* pValue) override {
        Call call(*this);
        return m_inner.ReadMEM(address, width, pValue);
    }
    int32_t WriteMEM(MappedAddr address, uint32_t width, const uint32_t* pValue) override {
        Call call(*this);
        return m_inner.WriteMEM(address, width, pValue);
    }
    void RescanBus() override {
        Call call(*this);
        m_inner.RescanBus();
    }
    bool ReadOsMcfgTable(std::vector<uint8_t>& table) override {
        Call call(*this);
        return m_inner.ReadOsMcfgTable(table);
    }
    OsTable ReadOsMcfg(std::vector<uint8_t>& table) override {
        Call call(*this);
        return m_inner.ReadOsMcfg(table);
    }
    // The inner library's reason, without a call of its own: asking why the
    // last call failed must not be stopped or wait for the lock.
    std::string LastFailure() const override { return m_inner.LastFailure(); }
    void BeginGroup() override { m_inner.BeginGroup(); }
    void EndGroup() override { m_inner.EndGroup(); }

protected:
    // Around every forwarded call except the name and the group's ends:
    // BeforeCall may throw (the call is then not made, and AfterCall not
    // called); AfterCall follows every call that was made, also one that threw.
    virtual void BeforeCall() {}
    virtual void AfterCall() noexcept {}

private:
    class Call {
    public:
        explicit Call(ForwardingAccessLib& lib) : m_lib(lib) { m_lib.BeforeCall(); }
        ~Call() { m_lib.AfterCall(); }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        ForwardingAccessLib& m_lib;
    };

    std::unique_ptr<IAccessLib> m_owned;  // none when the caller owns the inner library
    IAccessLib& m_inner;
};

}  // namespace j45x
