// CInterctl's forwarding to discovery (with the SPI flash identification it
// needs) and to the section writer.
#include "ops/Interctl.h"

#include <cstring>

#include "spi/FlashPart.h"
#include "spi/SpiCtl.h"
#include "spi/WriteSection.h"

namespace j45x {

// Discovery is handed this object while it is still under construction; the RegisterAccess base
// and the members declared before m_discovery are already initialized.
CInterctl::CInterctl(IAccessLib& lib, IClock& clock, CSPICtl& spi)
    : RegisterAccess(lib, clock), m_lib(lib), m_clock(clock), m_spi(spi), m_discovery(lib, clock, *this) {}

int32_t CInterctl::ScanPciBus(CUtility& util, uint8_t bReadFlash) {
    auto identify = [this](ControllerInfo& rec, uint32_t& romSizeKb) {
        FlashPartInfo part = IdentifyFlashPart(m_spi, rec);
        // An unidentified part leaves rec and romSizeKb as they were.
        if (IsNoPart(part)) return false;
        std::memcpy(rec.szFlashVendor, part.szVendor, kNameField);
        std::memcpy(rec.szFlashPart, part.szPart, kNameField);
        // The copies take the full field width, so a name filling it would otherwise end without a
        // terminator.
        rec.szFlashVendor[kNameField - 1] = rec.szFlashPart[kNameField - 1] = '\0';
        // The size is counted in 4 KB units: 128 gives 512 KB.
        romSizeKb = uint32_t(part.wSize4K) * 4;
        return true;
    };
    int32_t rc = m_discovery.ScanPciBus(util, bReadFlash, identify);
    // Copied whatever rc is, so m_dwMcfgBase matches discovery's value after a failed scan too.
    m_dwMcfgBase = m_discovery.McfgBase();
    return rc;
}

int32_t CInterctl::ReadMcfgBase() {
    int32_t rc = m_discovery.ReadMcfgBase();
    m_dwMcfgBase = m_discovery.McfgBase();
    return rc;
}

int32_t CInterctl::Write_Section(const ControllerInfo& record, const FlashPartInfo& part, const uint8_t* pData,
                                 uint32_t dwAddr, uint32_t dwCount) {
    return WriteFlashSection(m_spi, record, part, pData, dwAddr, dwCount);
}

}  // namespace j45x
