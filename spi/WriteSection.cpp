// The section writer behind CInterctl::Write_Section.
#include "spi/WriteSection.h"

#include "base/ErrorCodes.h"
#include "hw/ControllerInfo.h"
#include "spi/FlashPart.h"
#include "spi/SpiCtl.h"

namespace j45x {

namespace {

// Pages up to the next multiple of the page size, each after its own write
// enable. A wait that runs out ends the section: the page did not program.
int32_t WritePages(CSPICtl& spi, const ControllerInfo& record, const FlashPartInfo& part, const uint8_t* pData,
                   uint32_t dwAddr, uint32_t dwCount) {
    const uint32_t dwPage = FlashPageSize(part);
    const FlashBusyTime programTime = PageProgramTime(part);
    while (dwCount > 0) {
        uint32_t n = dwPage - dwAddr % dwPage;
        if (n > dwCount) n = dwCount;
        if (int32_t rc = spi.WriteEnable(record); rc != 0) return rc;
        if (spi.WaitWriteEnabled(record) != 0) return ERR_IO;
        if (int32_t rc = spi.PageProgram(record, dwAddr, pData, n); rc != 0) return rc;
        if (spi.WaitWriteDone(record, programTime) != 0) return ERR_IO;
        dwAddr += n;
        pData += n;
        dwCount -= n;
    }
    return ERR_SUCCESS;
}

int32_t WriteAai(CSPICtl& spi, const ControllerInfo& record, const FlashPartInfo& part, const uint8_t* pData,
                 uint32_t dwAddr, uint32_t dwCount) {
    if (int32_t rc = spi.WriteEnable(record); rc != 0) return rc;
    if (spi.WaitWriteEnabled(record) != 0) return ERR_IO;
    // The write disable ends auto-address-increment mode, in which the part
    // takes no other command: the protection that follows would be ignored.
    const int32_t rc = spi.AaiProgram(record, dwAddr, pData, dwCount, ByteProgramTime(part));
    const int32_t rcDisable = spi.WriteDisable(record);
    return rc != 0 ? rc : rcDisable;
}

}  // namespace

int32_t WriteFlashSection(CSPICtl& spi, const ControllerInfo& record, const FlashPartInfo& part,
                          const uint8_t* pData, uint32_t dwAddr, uint32_t dwCount) {
    if (dwCount == 0) return ERR_SUCCESS;
    if (int32_t rc = spi.Unprotect(record, part); rc != 0) return rc;
    int32_t rc = IsSstPart(part) ? WriteAai(spi, record, part, pData, dwAddr, dwCount)
                                  : WritePages(spi, record, part, pData, dwAddr, dwCount);
    if (rc != 0) return rc;
    return spi.CloseWrites(record, part);
}

}  // namespace j45x
