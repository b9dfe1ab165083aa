// The operations object: discovery, controller register access, and the
// controller operations built on them (flash section writes, the firmware
// update, the SATA loopback test, SATA test mode). One instance per process.
//
// Register access is hw/'s RegisterAccess, which it extends (so a helper
// that needs only registers takes a RegisterAccess&); it forwards discovery
// to hw/'s Discovery and section writes to spi/'s WriteFlashSection; the
// controller operations are defined here in ops/.
#pragma once

#include <cstdint>
#include <vector>

#include "hw/AccessLib.h"
#include "hw/ControllerInfo.h"
#include "hw/Discovery.h"
#include "hw/RegisterAccess.h"
#include "hw/SupportedIds.h"
#include "ops/OperationObserver.h"
#include "platform/Clock.h"

namespace j45x {

class CSPICtl;
class CUtility;
struct FlashPartInfo;

class CInterctl : public RegisterAccess {
public:
    CInterctl(IAccessLib& lib, IClock& clock, CSPICtl& spi);
    CInterctl(const CInterctl&) = delete;
    CInterctl& operator=(const CInterctl&) = delete;

    IAccessLib& Lib() { return m_lib; }
    // The watcher of the firmware procedure and loopback test (none: nullptr).
    // Each worker has its own operations object, so each has its own watcher.
    void SetObserver(IOperationObserver* pObserver) { m_pObserver = pObserver; }
    IOperationObserver* Observer() const { return m_pObserver; }
    IClock& Clock() { return m_clock; }
    CSPICtl& Spi() { return m_spi; }

    // ---- discovery (hw/Discovery.h)
    // The supported-controller table the scan matches offset 0 against.
    void SetSupportedIds(std::vector<SupportedId> ids) { m_discovery.SetSupportedIds(std::move(ids)); }
    const std::vector<SupportedId>& SupportedIds() const { return m_discovery.SupportedIds(); }
    // Fills util's controller table, identifying each controller's flash.
    // 0: controllers and base found; -2: none; -1: base lookup failed.
    int32_t ScanPciBus(CUtility& util, uint8_t bReadFlash);
    // Controllers the last scan found beyond the table's four and left out,
    // as bus << 8 | device << 3 | function.
    const std::vector<LeftOutCard>& LeftOut() const { return m_discovery.LeftOut(); }
    // Why the last scan found no configuration base (its table is then empty).
    const std::string& BaseFailure() const { return m_discovery.BaseFailure(); }
    // Finds the memory-mapped configuration base: the operating system's MCFG
    // table where it has one, else through RSDP, RSDT and MCFG in memory.
    int32_t ReadMcfgBase();
    uint32_t m_dwMcfgBase = 0;

    // ---- register access: ReadRegister, WriteRegister, ReadPhysBlock,
    // WritePhysBlock and PulseControlBits come from RegisterAccess (hw/).

    // ---- flash programming (spi/WriteSection.h)
    int32_t Write_Section(const ControllerInfo& record, const FlashPartInfo& part, const uint8_t* pData,
                          uint32_t dwAddr, uint32_t dwCount);

    // ---- controller operations (ops/)
    int32_t Update_Firmware_Check(uint8_t ucTargetNumber, const ControllerInfo& record, const FlashPartInfo& part,
                                  const uint8_t* pFWImage, uint32_t dwFWFileSize, uint8_t bUpdate);
    int32_t Compare_Section(const uint8_t* pFWImage, const ControllerInfo& record, uint32_t dwAddr,
                            uint32_t dwCount);
    // 0-7: failure mask (bit 0 Gen1 ...); -10 bad port; -9 power sequence not finished.
    int32_t LoopBackTest(const ControllerInfo& record, uint8_t bInternal, uint8_t ucPort, uint8_t ucGenMask);
    // 0 once both registers read back as written; a failed access's code;
    // -3 when a register reads back otherwise (the mode did not take).
    int32_t SetTestMode(const ControllerInfo& record, uint8_t ucPort, uint8_t ucType, uint8_t ucGenCode);

private:
    IAccessLib& m_lib;
    IClock& m_clock;
    CSPICtl& m_spi;
    Discovery m_discovery;
    IOperationObserver* m_pObserver = nullptr;
};

}  // namespace j45x
