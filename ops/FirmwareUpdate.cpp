// CInterctl::Update_Firmware_Check and CInterctl::Compare_Section: write a
// firmware image into one controller's flash and prove it is there, or only
// prove it (check mode). Up to three attempts, each from a whole-chip erase.
//
// A card is called good only when every byte of every section was read back
// equal. So that this holds:
//  - each attempt first confirms the flash still answers as the given part
//    (an absent flash reads 0xFF everywhere and would "hold" an all-0xFF range);
//  - a chunk whose three reads all failed is a mismatch, never compared
//    against what the failed reads left;
//  - an image the part cannot hold is refused before anything is erased: the
//    flash would wrap the later sections over the verified first one;
//  - bytes past the image's end (the tail of the last of several sections)
//    are zeros supplied here, not read from beyond the caller's buffer.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "base/WorkerStop.h"
#include "ops/Interctl.h"
#include "spi/FlashPart.h"
#include "spi/SpiCtl.h"

namespace j45x {

namespace {

constexpr const char* kUpdate = "CInterctl::Update_Firmware_Check";
constexpr const char* kCompare = "CInterctl::Compare_Section";
constexpr int kAttempts = 3;
constexpr uint8_t kCompareTries = 3;  // comparisons of one chunk
constexpr int kReadTries = 3;         // reads per comparison
constexpr uint32_t kChunk = 8;  // compared at a time
constexpr uint32_t kSectorsPerSection = 16;
constexpr uint32_t kEraseSettleMs = 1000;

struct Plan {
    uint32_t dwSectorSize;
    uint32_t dwSectorCount;
    uint32_t dwSection;
    uint32_t dwWriteSize;  // every section's length: min(section, image length)
    uint32_t dwCovered;    // flash bytes the sections cover, zero tail included
};

Plan MakePlan(const FlashPartInfo& part, uint32_t dwFWFileSize) {
    Plan p{};
    p.dwSectorSize = uint32_t(part.ucSectorSize4K) * 4096u;
    p.dwSectorCount = (dwFWFileSize + p.dwSectorSize - 1) / p.dwSectorSize;
    p.dwSection = kSectorsPerSection * p.dwSectorSize;
    p.dwWriteSize = std::min(p.dwSection, dwFWFileSize);
    const uint32_t sections = dwFWFileSize <= p.dwSection ? 1 : (dwFWFileSize + p.dwSection - 1) / p.dwSection;
    p.dwCovered = (sections - 1) * p.dwSection + p.dwWriteSize;
    return p;
}

// Refusals made before the flash is touched. 0 when the call may go on.
int32_t RefuseCall(uint8_t ucTarget, const FlashPartInfo& part, const uint8_t* pImage, uint32_t dwSize,
                   const Plan& plan) {
    if (IsNoPart(part) || part.ucSectorSize4K == 0) {
        LogError({kUpdate, 62}, " ucTargetNumber[%d], no flash part identified\r\n", ucTarget);
        return ERR_DATA_NOT_MATCH;
    }
    if (pImage == nullptr || dwSize == 0) {
        LogError({kUpdate, 68}, " ucTargetNumber[%d], empty firmware image refused\r\n", ucTarget);
        return ERR_INVALID_PARAMETER;
    }
    if (plan.dwCovered > FlashPartBytes(part)) {
        LogError({kUpdate, 74}, " ucTargetNumber[%d], image of %u bytes needs %u bytes of flash, %s holds %u\r\n",
                 ucTarget, dwSize, plan.dwCovered, part.szPart, FlashPartBytes(part));
        return ERR_INVALID_PARAMETER;
    }
    return ERR_SUCCESS;
}

// The image followed by zeros up to the end of the last section.
std::vector<uint8_t> ZeroExtended(const uint8_t* pImage, uint32_t dwSize, uint32_t dwCovered) {
    std::vector<uint8_t> image(std::max(dwSize, dwCovered), 0);
    std::memcpy(image.data(), pImage, dwSize);
    return image;
}

int32_t ConfirmPart(CSPICtl& spi, uint8_t ucTarget, const ControllerInfo& record, const FlashPartInfo& part,
                    int iRetry) {
    uint8_t id[3] = {};
    int32_t rc = spi.ReadFlashId(record, part.ucIdCmd, part.ucIdMode, id);
    if (rc != 0) {
        LogError({kUpdate, 93}, " ucTargetNumber[%d], ReadFlashId Fail!!, ucRetry[%d] ", ucTarget, iRetry);
        return rc;
    }
    if (!IdMatches(part, id)) {
        LogError({kUpdate, 99}, " ucTargetNumber[%d], flash answers %02X %02X %02X, not as %s, ucRetry[%d] ", ucTarget,
                 id[0], id[1], id[2], part.szPart, iRetry);
        return ERR_DATA_NOT_MATCH;
    }
    return ERR_SUCCESS;
}

int32_t EraseAndBlankCheckSteps(CInterctl& ops, uint8_t ucTarget, const ControllerInfo& record,
                                const FlashPartInfo& part, const Plan& plan, int iRetry);

// The erase and its blank check, reported to the watcher as one step.
int32_t EraseAndBlankCheck(CInterctl& ops, uint8_t ucTarget, const ControllerInfo& record,
                           const FlashPartInfo& part, const Plan& plan, int iRetry) {
    IOperationObserver* watch = ops.Observer();
    if (watch) watch->OnStepBegin(FirmwareStep::Erase, plan.dwCovered);
    const int32_t rc = EraseAndBlankCheckSteps(ops, ucTarget, record, part, plan, iRetry);
    if (watch) {
        if (rc == 0) watch->OnProgress(FirmwareStep::Erase, plan.dwCovered);
        watch->OnStepEnd(FirmwareStep::Erase, rc);
    }
    return rc;
}

int32_t EraseAndBlankCheckSteps(CInterctl& ops, uint8_t ucTarget, const ControllerInfo& record,
                                const FlashPartInfo& part, const Plan& plan, int iRetry) {
    Trace({kUpdate, 107}, " Erease SPI Sector , dwSectorSize = %d, dwSectorCount=%d\r\n",
          static_cast<int>(plan.dwSectorSize), static_cast<int>(plan.dwSectorCount));
    int32_t rc = ops.Spi().ChipErase(record, part);
    if (rc != 0) {
        LogError({kUpdate, 112}, " ucTargetNumber[%d], ChipErase Fail!!, ucRetry[%d] ", ucTarget, iRetry);
        return rc;
    }
    ops.Clock().Pause(kEraseSettleMs);
    Trace({kUpdate, 116}, " Blank Check.....\r\n");
    rc = ops.Spi().BlankCheck(record);
    if (rc != 0) {
        LogError({kUpdate, 120}, " ucTargetNumber[%d], BlankCheck Fail!!, ucRetry[%d] ", ucTarget, iRetry);
    }
    return rc;
}

int32_t WriteAndVerifySections(CInterctl& ops, uint8_t ucTarget, const ControllerInfo& record,
                               const FlashPartInfo& part, const std::vector<uint8_t>& image, uint32_t dwSize,
                               const Plan& plan, bool bUpdate, int iRetry) {
    IOperationObserver* watch = ops.Observer();
    for (uint32_t off = 0;; off += plan.dwSection) {
        const uint32_t done = off + plan.dwWriteSize;
        if (bUpdate) {
            Trace({kUpdate, 130}, " J45x Controller[%d],  Update Section %d, addr[%x]\r\n ", ucTarget, 0, off);
            if (watch) watch->OnStepBegin(FirmwareStep::Write, plan.dwCovered);
            int32_t rc = ops.Write_Section(record, part, image.data() + off, off, plan.dwWriteSize);
            if (watch) {
                if (rc == 0) watch->OnProgress(FirmwareStep::Write, done);
                watch->OnStepEnd(FirmwareStep::Write, rc);
            }
            if (rc != 0) {
                LogError({kUpdate, 135}, " ucTargetNumber[%d], Write_Section Fail!!, ucRetry[%d] ", ucTarget, iRetry);
                return rc;
            }
        }
        Trace({kUpdate, 140}, " J45x Controller[%d],  Verify Section %d , dwWriteSize[%x] , addr[%x]\r\n", ucTarget, 0,
              plan.dwWriteSize, off);
        if (watch) watch->OnStepBegin(FirmwareStep::Verify, plan.dwCovered);
        int32_t rc = ops.Compare_Section(image.data(), record, off, plan.dwWriteSize);
        if (watch) {
            if (rc == 0) watch->OnProgress(FirmwareStep::Verify, done);
            watch->OnStepEnd(FirmwareStep::Verify, rc);
        }
        if (rc != 0) {
            Trace({kUpdate, 143}, "  J45x Controller[%d],Compare_Section Failed!!\r\n", ucTarget);
            LogError({kUpdate, 145}, " ucTargetNumber[%d],Compare_Section Fail!!, ucRetry[%d] ", ucTarget, iRetry);
            return rc;
        }
        Trace({kUpdate, 148}, "  J45x Controller[%d],Compare_Section Successful!!\r\n", ucTarget);
        if (dwSize - off <= plan.dwSection) return ERR_SUCCESS;
    }
}

void TraceMismatch(uint8_t ucRetry, uint32_t dwAddr, uint32_t n, const uint8_t* pSrc, const uint8_t* pDst) {
    Trace({kCompare, 155}, " ======ucRetry[%d]====================  ", ucRetry);
    Trace({kCompare, 156}, " dwCompareSize[%d], addr[%x]", static_cast<int>(n), dwAddr);
    Trace({kCompare, 157}, "   Miss Compare::  SRC %08x  ", dwAddr);
    for (uint32_t i = 0; i < n; ++i) Trace({kCompare, 159}, " Src[%d]:%02X  ", static_cast<int>(i), pSrc[i]);
    Trace({kCompare, 160}, " ==========================  ");
    for (uint32_t i = 0; i < n; ++i) Trace({kCompare, 162}, " Dsc[%d]:%02X ", static_cast<int>(i), pDst[i]);
}

// What the read ahead gave a chunk for its first read.
struct FirstRead {
    const uint8_t* pBytes;
    uint32_t dwValid;  // bytes of the chunk received
    bool bOk;          // all of them
};

void LogReadFailure(int iTry) {
    LogError({kCompare, 179}, " Read_Memory Fail, retry[%d]\n", iTry);
}

// Up to three comparisons of one chunk, each after up to three reads; a chunk
// whose reads all failed is compared against what they left (a mismatch).
int32_t CompareChunk(CSPICtl& spi, const uint8_t* pFWImage, const ControllerInfo& record, uint32_t a, uint32_t n,
                     const FirstRead& first) {
    for (uint8_t ucRetry = 0;; ++ucRetry) {
        uint8_t flash[kChunk] = {};
        bool bRead = false;
        int t = 0;
        if (ucRetry == 0) {
            std::memcpy(flash, first.pBytes, first.dwValid);
            bRead = first.bOk;
            if (!bRead) LogReadFailure(t++);
        }
        for (; t < kReadTries && !bRead; ++t) {
            bRead = spi.Read_Memory(record, a, n, flash) == 0;
            if (!bRead) LogReadFailure(t);
        }
        if (bRead && std::memcmp(pFWImage + a, flash, n) == 0) return ERR_SUCCESS;
        TraceMismatch(ucRetry, a, n, pFWImage + a, flash);
        if (ucRetry + 1 >= kCompareTries) return ERR_COMPARE;
    }
}

}  // namespace

// The flash is read kLongReadBytes per read command and compared in 8-byte
// chunks. The long read stands for the first read of each chunk it covers: a
// chunk it got is compared from it; the chunk in which it failed counts the
// failure, with the bytes it did get, as its own first failed read; the chunks
// after that one are read ahead again from there. So every comparison,
// re-read, trace line and event is the one 8-byte read commands give.
int32_t CInterctl::Compare_Section(const uint8_t* pFWImage, const ControllerInfo& record, uint32_t dwAddr,
                                   uint32_t dwCount) {
    if (dwCount == 0) return ERR_SUCCESS;
    if (pFWImage == nullptr) return ERR_INVALID_PARAMETER;
    uint8_t ahead[kLongReadBytes];
    uint32_t aheadFrom = 0, aheadGot = 0;  // the read ahead: start (from dwAddr) and bytes received
    uint32_t aheadEnd = 0;                 // end of the whole chunks it got
    bool bAheadFailed = false;
    for (uint32_t pos = 0; pos < dwCount;) {
        const uint32_t n = std::min(kChunk, dwCount - pos);
        if (pos >= aheadEnd && !(bAheadFailed && pos == aheadEnd)) {
            const uint32_t len = std::min(kLongReadBytes, dwCount - pos);
            aheadFrom = pos;
            bAheadFailed = m_spi.Read_Memory(record, dwAddr + pos, len, ahead, &aheadGot) != 0;
            aheadEnd = pos + (bAheadFailed ? aheadGot - aheadGot % kChunk : len);
        }
        const bool bGot = pos < aheadEnd;
        const FirstRead first{ahead + (pos - aheadFrom), bGot ? n : aheadFrom + aheadGot - pos, bGot};
        if (int32_t rc = CompareChunk(m_spi, pFWImage, record, dwAddr + pos, n, first); rc != 0) return rc;
        pos += n;
    }
    return ERR_SUCCESS;
}

int32_t CInterctl::Update_Firmware_Check(uint8_t ucTargetNumber, const ControllerInfo& record,
                                         const FlashPartInfo& part, const uint8_t* pFWImage, uint32_t dwFWFileSize,
                                         uint8_t bUpdate) {
    try {
        const Plan plan = MakePlan(part, dwFWFileSize);
        if (int32_t rc = RefuseCall(ucTargetNumber, part, pFWImage, dwFWFileSize, plan); rc != 0) return rc;
        const std::vector<uint8_t> image = ZeroExtended(pFWImage, dwFWFileSize, plan.dwCovered);
        const bool bWrite = bUpdate == 1;
        int32_t rc = ERR_IO;
        IOperationObserver* watch = m_pObserver;
        for (int retry = 0; retry < kAttempts; ++retry) {
            if (watch) {
                watch->OnAttempt(retry + 1);
                watch->OnStepBegin(FirmwareStep::Identify, 0);
            }
            rc = ConfirmPart(m_spi, ucTargetNumber, record, part, retry);
            if (watch) watch->OnStepEnd(FirmwareStep::Identify, rc);
            if (rc == 0 && bWrite) rc = EraseAndBlankCheck(*this, ucTargetNumber, record, part, plan, retry);
            if (rc == 0)
                rc = WriteAndVerifySections(*this, ucTargetNumber, record, part, image, dwFWFileSize, plan, bWrite,
                                            retry);
            if (rc == 0) return ERR_SUCCESS;
        }
        return rc;
    } catch (const WorkerStopped&) {
        throw;  // a stopped worker unwinds to its top
    } catch (const std::bad_alloc&) {
        LogError({kUpdate, 212}, " ucTargetNumber[%d], no memory for the image\r\n", ucTargetNumber);
        return ERR_NO_MEMORY;
    } catch (...) {
        LogError({kUpdate, 216}, " ucTargetNumber[%d], unexpected fault\r\n", ucTargetNumber);
        return ERR_IO;
    }
}

}  // namespace j45x
