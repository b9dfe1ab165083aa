// Controller discovery: the PCI scan for the functions of the supported-ID
// table, the ACPI lookup of the memory-mapped configuration base, and the
// register snapshot of each controller found.
//
// The flash behind a controller is identified by the caller's identifier
// (the SPI layer sits above this one), so discovery knows no flash command.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/ErrorCodes.h"
#include "hw/AccessLib.h"
#include "hw/ControllerInfo.h"
#include "hw/RegisterAccess.h"
#include "hw/SupportedIds.h"
#include "hw/Utility.h"
#include "platform/Clock.h"

namespace j45x {

// Identifies the flash behind a controller: true when a part answered, with
// szFlashVendor and szFlashPart of the record filled and romSizeKb set.
using FlashIdentifier = std::function<bool(ControllerInfo& record, uint32_t& romSizeKb)>;

// A J45x card on the bus that a scan did not put into the table: no flash
// identified behind it (or behind an earlier function of its device), or the
// table already held four controllers.
enum class LeftOutReason : uint8_t { NoFlash, TableFull };
struct LeftOutCard {
    uint8_t bus = 0, device = 0, function = 0;
    LeftOutReason reason = LeftOutReason::NoFlash;
};

class Discovery {
public:
    Discovery(IAccessLib& lib, IClock& clock, RegisterAccess& regs);
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    void SetSupportedIds(std::vector<SupportedId> ids) { m_supportedIds = std::move(ids); }
    const std::vector<SupportedId>& SupportedIds() const { return m_supportedIds; }

    // Fills util's controller table; with bReadFlash 1 a controller whose
    // flash is not identified is left out, with the rest of its device.
    // 0: controllers and base found; -2: none; -1: base lookup failed (the
    // table is then empty: BaseFailure says why).
    int32_t ScanPciBus(CUtility& util, uint8_t bReadFlash, const FlashIdentifier& identify);
    // Finds the memory-mapped configuration base: from the MCFG table the
    // operating system offers (IAccessLib::ReadOsMcfg) when it has one, else
    // through RSDP, RSDT and MCFG in memory. A table that exists but cannot
    // be read, and a base of 0, are failures.
    int32_t ReadMcfgBase();
    // The base the last lookup found; 0: none.
    uint32_t McfgBase() const { return m_mcfgBase; }
    // Why the last lookup failed, for the operator; empty after a success.
    const std::string& BaseFailure() const { return m_baseFailure; }
    // J45x functions the last scan left out of the table, in the order met.
    const std::vector<LeftOutCard>& LeftOut() const { return m_leftOut; }

private:
    void RecordController(CUtility& util, uint8_t bus, uint8_t dev, uint8_t fn, uint8_t bReadFlash,
                          const FlashIdentifier& identify, bool& skipRestOfDevice);
    void NoteLeftOut(CUtility& util, uint8_t bus, uint8_t dev, uint8_t fn);
    void TakeSnapshot(CUtility& util, ControllerInfo& rec);
    int32_t TakeOsMcfgBase(const std::vector<uint8_t>& table);
    // Ends a lookup: records what failed, with the library's reason when
    // bAskLibrary, writes it as an error event and returns rc.
    int32_t FailLookup(const std::string& what, int32_t rc = ERR_IO, bool bAskLibrary = true);

    IAccessLib& m_lib;
    IClock& m_clock;
    RegisterAccess& m_regs;
    std::vector<SupportedId> m_supportedIds;
    uint32_t m_mcfgBase = 0;
    std::string m_baseFailure;
    std::mutex m_scanLock;  // keeps two scans apart
    std::vector<LeftOutCard> m_leftOut;
};

}  // namespace j45x
