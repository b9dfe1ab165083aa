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

class RegisterAccess {
public:
    RegisterAccess(IAccessLib& lib, IClock& clock) : m_lib(lib), m_clock(clock) {}
    RegisterAccess(const RegisterAccess&) = delete;
    RegisterAccess& operator=(const RegisterAccess&) = delete;

    int32_t ReadRegister(const ControllerInfo& record, uint16_t wAddr, uint8_t* pOut, uint8_t ucCount);
    int32_t WriteRegister(const ControllerInfo& record, uint16_t wAddr, const uint8_t* pData, uint8_t ucCount);
    int32_t ReadPhysBlock(uint32_t dwPhys, uint8_t* pOut, uint32_t dwCount);
    int32_t WritePhysBlock(uint32_t dwPhys, const uint8_t* pData, uint32_t dwCount);
    // Clears, then sets, bits 0 and 1 of register 0x0A02.
    int32_t PulseControlBits(const ControllerInfo& record);

private:
    IAccessLib& m_lib;
    IClock& m_clock;
};

}  // namespace j45x
