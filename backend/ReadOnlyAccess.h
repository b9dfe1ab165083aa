// Read-only mode in front of a backend that has none of its own (the
// simulated station): every write is refused before the backend sees it,
// counted, and reported as an error event. Reads pass unchanged.
#pragma once

#include <atomic>
#include <memory>

#include "hw/AccessLib.h"

namespace j45x::backend {

class ReadOnlyAccess final : public IAccessLib {
public:
    explicit ReadOnlyAccess(std::unique_ptr<IAccessLib> inner) : m_inner(std::move(inner)) {}

    IAccessLib& Inner() { return *m_inner; }
    uint64_t Refusals() const { return m_refusals.load(); }

    const char* BackendName() const override { return m_inner->BackendName(); }
    uint32_t LoadZelIODriver() override { return m_inner->LoadZelIODriver(); }
    uint32_t UnloadZelIODriver() override { return m_inner->UnloadZelIODriver(); }
    uint32_t PCI_Read_BYTE(uint32_t b, uint32_t d, uint32_t f, uint32_t o) override {
        return m_inner->PCI_Read_BYTE(b, d, f, o);
    }
    uint32_t PCI_Read_DWORD(uint32_t b, uint32_t d, uint32_t f, uint32_t o) override {
        return m_inner->PCI_Read_DWORD(b, d, f, o);
    }
    uint32_t PCI_Write_Byte(uint32_t b, uint32_t d, uint32_t f, uint32_t o, uint32_t v) override;
    uint32_t PCI_Write_DWORD(uint32_t b, uint32_t d, uint32_t f, uint32_t o, uint32_t v) override;
    MappedAddr MapZelIO(uint32_t physical, uint32_t length) override { return m_inner->MapZelIO(physical, length); }
    uint32_t UnmapZelIO(MappedAddr mapped, uint32_t length) override { return m_inner->UnmapZelIO(mapped, length); }
    int32_t ReadMEM(MappedAddr address, uint32_t width, uint32_t* pValue) override {
        return m_inner->ReadMEM(address, width, pValue);
    }
    int32_t WriteMEM(MappedAddr address, uint32_t width, const uint32_t* pValue) override;
    void RescanBus() override { m_inner->RescanBus(); }
    bool ReadOsMcfgTable(std::vector<uint8_t>& table) override { return m_inner->ReadOsMcfgTable(table); }
    OsTable ReadOsMcfg(std::vector<uint8_t>& table) override { return m_inner->ReadOsMcfg(table); }
    std::string LastFailure() const override { return m_inner->LastFailure(); }
    void BeginGroup() override { m_inner->BeginGroup(); }
    void EndGroup() override { m_inner->EndGroup(); }

private:
    void Refuse(const char* what, uint32_t where);

    std::unique_ptr<IAccessLib> m_inner;
    std::atomic<uint64_t> m_refusals{0};
};

}  // namespace j45x::backend
