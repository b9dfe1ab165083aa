// Read-only mode in front of a backend that has none of its own (the
// simulated station): every write is refused before the backend sees it,
// counted, and reported as an error event. Reads pass unchanged.
#pragma once

#include <atomic>
#include <memory>

#include "hw/ForwardingAccessLib.h"

namespace j45x::backend {

class ReadOnlyAccess final : public ForwardingAccessLib {
public:
    explicit ReadOnlyAccess(std::unique_ptr<IAccessLib> inner) : ForwardingAccessLib(std::move(inner)) {}

    uint64_t Refusals() const { return m_refusals.load(); }

    uint32_t PCI_Write_Byte(uint32_t b, uint32_t d, uint32_t f, uint32_t o, uint32_t v) override;
    uint32_t PCI_Write_DWORD(uint32_t b, uint32_t d, uint32_t f, uint32_t o, uint32_t v) override;
    int32_t WriteMEM(MappedAddr address, uint32_t width, const uint32_t* pValue) override;

private:
    void Refuse(const char* what, uint32_t where);

    // Atomic, so that refusals from several threads are each counted without a lock.
    std::atomic<uint64_t> m_refusals{0};
};

}  // namespace j45x::backend
