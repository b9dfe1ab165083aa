// The operations object: discovery, controller register access, and the
// controller operations built on them (flash section writes, the firmware
// update, the SATA loopback test, SATA test mode). One instance per process.
//
// The members are implemented by subsystem: hw/ (discovery, registers),
// spi/ (Write_Section), ops/ (update, loopback, test mode).
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "hw/AccessLib.h"
#include "hw/ControllerInfo.h"
#include "hw/SupportedIds.h"
#include "platform/Clock.h"

namespace j45x {

class CSPICtl;
class CUtility;
struct FlashPartInfo;

class CInterctl {
public:
    CInterctl(IAccessLib& lib, IClock& clock, CSPICtl& spi);
    CInterctl(const CInterctl&) = delete;
    CInterctl& operator=(const CInterctl&) = delete;

    IAccessLib& Lib() { return m_lib; }
    IClock& Clock() { return m_clock; }
    CSPICtl& Spi() { return m_spi; }

    // ---- discovery (hw/Discovery.cpp)
    // The supported-controller table the scan matches offset 0 against.
    void SetSupportedIds(std::vector<SupportedId> ids) { m_aSupportedIds = std::move(ids); }
    const std::vector<SupportedId>& SupportedIds() const { return m_aSupportedIds; }
    // Fills util's controller table. 0: controllers and base found; -2: none; -1: base lookup failed.
    int32_t ScanPciBus(CUtility& util, uint8_t bReadFlash);
    // Finds the memory-mapped configuration base through RSDP, RSDT and MCFG;
    // where the BIOS area is unreadable or holds no RSDP, from the MCFG table
    // the operating system offers (IAccessLib::ReadOsMcfgTable).
    int32_t ReadMcfgBase();
    uint32_t m_dwMcfgBase = 0;

    // ---- register access (hw/RegisterAccess.cpp)
    // Register space: 0x000-0x0FF config space, 0x100-0xFFF memory-mapped at dwCfgBase.
    int32_t ReadRegister(const ControllerInfo& record, uint16_t wAddr, uint8_t* pOut, uint8_t ucCount);
    int32_t WriteRegister(const ControllerInfo& record, uint16_t wAddr, const uint8_t* pData, uint8_t ucCount);
    int32_t ReadPhysBlock(uint32_t dwPhys, uint8_t* pOut, uint32_t dwCount);
    int32_t WritePhysBlock(uint32_t dwPhys, const uint8_t* pData, uint32_t dwCount);
    // Clears, then sets, bits 0 and 1 of register 0x0A02.
    int32_t PulseControlBits(const ControllerInfo& record);

    // ---- flash programming (spi/)
    int32_t Write_Section(const ControllerInfo& record, const FlashPartInfo& part, const uint8_t* pData,
                          uint32_t dwAddr, uint32_t dwCount);

    // ---- controller operations (ops/)
    int32_t Update_Firmware_Check(uint8_t ucTargetNumber, const ControllerInfo& record, const FlashPartInfo& part,
                                  const uint8_t* pFWImage, uint32_t dwFWFileSize, uint8_t bUpdate);
    int32_t Compare_Section(const uint8_t* pFWImage, const ControllerInfo& record, uint32_t dwAddr,
                            uint32_t dwCount);
    // 0-7: failure mask (bit 0 Gen1 ...); -10 bad port; -9 power sequence not finished.
    int32_t LoopBackTest(const ControllerInfo& record, uint8_t bInternal, uint8_t ucPort, uint8_t ucGenMask);
    int32_t SetTestMode(const ControllerInfo& record, uint8_t ucPort, uint8_t ucType, uint8_t ucGenCode);

private:
    bool TakeOsMcfgBase();
    int32_t ReadMemWindowed(uint32_t dwPhys, uint8_t* pOut, uint32_t dwCount);
    void RecordController(CUtility& util, uint8_t bus, uint8_t dev, uint8_t fn, uint8_t bReadFlash,
                          bool& bSkipRestOfDevice);
    void TakeSnapshot(CUtility& util, ControllerInfo& rec);

    IAccessLib& m_lib;
    IClock& m_clock;
    CSPICtl& m_spi;
    std::vector<SupportedId> m_aSupportedIds;
    std::mutex m_scanLock;  // keeps two scans apart
};

}  // namespace j45x
