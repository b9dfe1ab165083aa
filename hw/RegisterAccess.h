// Controller register access: the register space of one controller function
// and block transfers of physical memory through mapped 4 KB windows.
//
// Register space: 0x000-0x0FF configuration space (through the PCI calls),
// 0x100-0xFFF the function's memory-mapped configuration space at dwCfgBase.
#pragma once

#include <cstdint>

#include "hw/AccessLib.h"
#include "hw/ControllerInfo.h"
#include "platform/Clock.h"

namespace j45x {

// The pause after a memory-mapped register access, as the access rules give it.
inline constexpr uint32_t kDefaultRegisterPauseMs = 100;

class RegisterAccess {
public:
    RegisterAccess(IAccessLib& lib, IClock& clock) : m_lib(lib), m_clock(clock) {}
    RegisterAccess(const RegisterAccess&) = delete;
    RegisterAccess& operator=(const RegisterAccess&) = delete;

    int32_t ReadRegister(const ControllerInfo& record, uint16_t wAddr, uint8_t* pOut, uint8_t ucCount);
    int32_t WriteRegister(const ControllerInfo& record, uint16_t wAddr, const uint8_t* pData, uint8_t ucCount);
    // WriteRegister, then a read of the same bytes into pReadBack: -3 when
    // they differ (a write the kernel or the card dropped), for a register
    // that is plain storage.
    int32_t WriteRegisterVerified(const ControllerInfo& record, uint16_t wAddr, const uint8_t* pData, uint8_t ucCount,
                                  uint8_t* pReadBack);
    int32_t ReadPhysBlock(uint32_t dwPhys, uint8_t* pOut, uint32_t dwCount);
    int32_t WritePhysBlock(uint32_t dwPhys, const uint8_t* pData, uint32_t dwCount);
    // Clears, then sets, bits 0 and 1 of register 0x0A02.
    int32_t PulseControlBits(const ControllerInfo& record);

    // The pause after each memory-space access (not the window crossing's).
    // A site lowers it only for cards it has qualified at the lower value.
    void SetRegisterPauseMs(uint32_t dwMs) { m_dwPauseMs = dwMs; }
    uint32_t RegisterPauseMs() const { return m_dwPauseMs; }

private:
    IAccessLib& m_lib;
    IClock& m_clock;
    uint32_t m_dwPauseMs = kDefaultRegisterPauseMs;
};

}  // namespace j45x
