// The SPI command engine: transfer steps over 0xF0/0xF4 and the flash
// commands built on them (register map in spi/SpiCtl.h).
#include "spi/SpiCtl.h"

#include <algorithm>

#include "base/ByteOrder.h"
#include "base/ErrorCodes.h"
#include "hw/ControllerInfo.h"
#include "spi/FlashPart.h"

namespace j45x {

namespace {

int32_t FirstFailure(int32_t first, int32_t then) { return first != 0 ? first : then; }

constexpr uint32_t kSpiData = 0xF0;
constexpr uint32_t kSpiControl = 0xF4;
constexpr uint8_t kStartBit = 0x20;
constexpr uint8_t kSendBit = 0x08;
constexpr uint8_t kEndCommand = 0x10;

// Status wait pacing (policy in spi/SpiCtl.h).
constexpr uint64_t kPollGapCapUs = 1000;        // for operations typically up to 8 ms
constexpr uint64_t kLongPollGapCapUs = 50000;   // for longer ones (erases): loses at most 50 ms
constexpr uint64_t kStatusWaitSeconds = 5;
constexpr uint64_t kSpiIdleWaitSeconds = 2;
constexpr uint32_t kAaiPollLimit = 1000;

uint64_t WholeSeconds(IClock& clock) { return clock.NowMs() / 1000; }

// The status wait after an erase covers the part's datasheet maximum where
// that is longer than the usual ceiling: whole seconds count from the first
// reading, so a ceiling of N whole seconds may end after N - 1 seconds.
uint64_t EraseWaitSeconds(uint64_t qwMaxUs) {
    const uint64_t cover = (qwMaxUs + 999999) / 1000000 + 1;
    return cover > kStatusWaitSeconds ? cover : kStatusWaitSeconds;
}

// Command byte followed by a 24-bit address, most significant address byte first.
uint32_t CommandWithAddress(uint8_t ucCmd, uint32_t dwAddr) {
    return uint32_t(ucCmd) | ((dwAddr >> 16) & 0xFF) << 8 | ((dwAddr >> 8) & 0xFF) << 16 | (dwAddr & 0xFF) << 24;
}

}  // namespace

FlashBusyTime PageProgramTime(const FlashPartInfo& part) {
    return {part.timing.pageProgramTypUs, part.timing.pageProgramMaxUs};
}
FlashBusyTime SectorEraseTime(const FlashPartInfo& part) {
    return {uint64_t(part.timing.sectorEraseTypMs) * 1000, uint64_t(part.timing.sectorEraseMaxMs) * 1000};
}
FlashBusyTime ChipEraseTime(const FlashPartInfo& part) {
    return {uint64_t(part.timing.chipEraseTypMs) * 1000, uint64_t(part.timing.chipEraseMaxMs) * 1000};
}
// An SST part's page program is its one-byte program: its maximum is the byte's.
FlashBusyTime ByteProgramTime(const FlashPartInfo& part) {
    return {part.timing.byteProgramTypUs, std::max(part.timing.byteProgramTypUs, part.timing.pageProgramMaxUs)};
}

uint64_t StatusPollGapUs(const FlashBusyTime& expected, uint64_t elapsedUs, uint64_t readingNs, bool bFirst) {
    const uint64_t typ = expected.typUs;
    // The status byte is clocked in the reading's receive step, past the
    // middle of its accesses.
    const uint64_t toSampleUs = readingNs / 2000;
    if (elapsedUs + toSampleUs < typ) return typ - elapsedUs - toSampleUs;
    if (bFirst) return 0;
    // Just past its typical time an operation of tens of microseconds ends
    // any moment: read again at once, as long as readings take time.
    if (expected.maxUs <= kBackToBackUs && elapsedUs < expected.maxUs && readingNs > 0) return 0;
    const uint64_t readingUs = readingNs / 1000;
    const uint64_t cap = std::clamp<uint64_t>(typ / 8, kPollGapCapUs, kLongPollGapCapUs);
    // Nothing known of the operation (a status write): back off faster.
    const uint64_t step = std::min(typ == 0 ? elapsedUs / 2 : std::max(typ, elapsedUs) / 8, cap);
    const uint64_t gap = step > readingUs ? step - readingUs : 0;
    return std::max(gap, kMinPollPauseUs);
}

uint32_t CSPICtl::ReadControl(const ControllerInfo& r) {
    return m_lib.PCI_Read_BYTE(r.ucBus, r.ucDevice, r.ucFunction, kSpiControl);
}

// A write the backend refused or the kernel failed is a failed step.
int32_t CSPICtl::WriteControl(const ControllerInfo& r, uint8_t ucValue) {
    return m_lib.PCI_Write_Byte(r.ucBus, r.ucDevice, r.ucFunction, kSpiControl, ucValue) == 0 ? ERR_SUCCESS : ERR_IO;
}

int32_t CSPICtl::WriteData(const ControllerInfo& r, Idle& idle, uint32_t dwValue) {
    if (m_lib.PCI_Write_DWORD(r.ucBus, r.ucDevice, r.ucFunction, kSpiData, dwValue) == 0) return ERR_SUCCESS;
    idle.bRefused = true;
    return ERR_IO;
}

// Whole seconds as every time-out counts them, but a change of one is not
// enough: a step that happened to be busy across a second boundary would fail
// after microseconds (an interface that shows busy for a reading or two after
// each step, polled through a whole update, meets a boundary in nearly every
// second). Two whole seconds: more than one second, at most two.
int32_t CSPICtl::WaitSpiIdle(const ControllerInfo& record) {
    const uint64_t start = WholeSeconds(m_clock);
    for (;;) {
        if ((ReadControl(record) & kStartBit) == 0) return ERR_SUCCESS;
        if (WholeSeconds(m_clock) - start >= kSpiIdleWaitSeconds) return ERR_TIMEOUT;
    }
}

int32_t CSPICtl::AwaitIdle(const ControllerInfo& record, Idle& idle) {
    if (idle.bKnown) return ERR_SUCCESS;
    const int32_t rc = WaitSpiIdle(record);
    idle.bKnown = rc == 0;
    return rc;
}

int32_t CSPICtl::StartTransfer(const ControllerInfo& record, Idle& idle, uint8_t ucControl) {
    idle.bKnown = false;
    if (WriteControl(record, ucControl) == 0) return ERR_SUCCESS;
    idle.bRefused = true;
    return ERR_IO;
}

int32_t CSPICtl::Send(const ControllerInfo& record, Idle& idle, uint8_t ucCount, uint32_t dwValue) {
    AccessGroup step(m_lib);
    if (AwaitIdle(record, idle) != 0) return ERR_IO;
    if (ucCount < 1 || ucCount > 4) return ERR_INVALID_PARAMETER;
    if (WriteData(record, idle, dwValue) != 0) return ERR_IO;
    if (StartTransfer(record, idle, static_cast<uint8_t>(kStartBit | kSendBit | ucCount)) != 0) return ERR_IO;
    return AwaitIdle(record, idle) != 0 ? ERR_IO : ERR_SUCCESS;
}

int32_t CSPICtl::Recv(const ControllerInfo& record, Idle& idle, uint8_t ucCount, uint32_t* pValue) {
    AccessGroup step(m_lib);
    if (AwaitIdle(record, idle) != 0) return ERR_IO;
    if (ucCount < 1 || ucCount > 4) return ERR_INVALID_PARAMETER;
    if (StartTransfer(record, idle, static_cast<uint8_t>(kStartBit | ucCount)) != 0) return ERR_IO;
    if (AwaitIdle(record, idle) != 0) return ERR_IO;
    uint32_t v = m_lib.PCI_Read_DWORD(record.ucBus, record.ucDevice, record.ucFunction, kSpiData);
    *pValue = ucCount == 4 ? v : v & ((1u << (8 * ucCount)) - 1);
    return ERR_SUCCESS;
}

int32_t CSPICtl::SpiSend(const ControllerInfo& record, uint8_t ucCount, uint32_t dwValue) {
    Idle idle;
    return Send(record, idle, ucCount, dwValue);
}

int32_t CSPICtl::SpiRecv(const ControllerInfo& record, uint8_t ucCount, uint32_t* pValue) {
    Idle idle;
    return Recv(record, idle, ucCount, pValue);
}

int32_t CSPICtl::SpiEnd(const ControllerInfo& record) { return WriteControl(record, kEndCommand); }

int32_t CSPICtl::ReadFlashId(const ControllerInfo& record, uint8_t ucIdCmd, uint8_t ucIdMode, uint8_t* pId) {
    // Mode 3: the command and a zero address in one 4-byte step.
    const uint8_t ucSendCount = ucIdMode == kIdModeZeroAddress ? 4 : 1;
    AccessGroup command(m_lib);
    Idle idle;
    if (int32_t rc = Send(record, idle, ucSendCount, ucIdCmd); rc != 0) {
        SpiEnd(record);  // a half-sent command must not run into the next one
        return rc;
    }
    uint32_t v = 0;
    const int32_t rc = Recv(record, idle, 3, &v) == 0 ? ERR_SUCCESS : ERR_IO;
    if (rc == 0) StoreLe(pId, v, 3);
    return FirstFailure(rc, SpiEnd(record));
}

int32_t CSPICtl::WriteEnable(const ControllerInfo& record) {
    AccessGroup command(m_lib);
    int32_t rc = SpiSend(record, 1, kFlashWriteEnable);
    return FirstFailure(rc, SpiEnd(record));
}

int32_t CSPICtl::WriteDisable(const ControllerInfo& record) {
    AccessGroup command(m_lib);
    int32_t rc = SpiSend(record, 1, kFlashWriteDisable);
    return FirstFailure(rc, SpiEnd(record));
}

int32_t CSPICtl::WriteStatus(const ControllerInfo& record, uint8_t ucValue) {
    AccessGroup command(m_lib);
    Idle idle;
    const int32_t rc = Send(record, idle, 2, uint32_t(kFlashWriteStatus) | uint32_t(ucValue) << 8) == 0
                           ? ERR_SUCCESS
                           : ERR_IO;
    return FirstFailure(rc, SpiEnd(record));
}

int32_t CSPICtl::ReadStatus(const ControllerInfo& record, Idle& idle, uint8_t* pStatus) {
    AccessGroup command(m_lib);
    uint32_t v = 0xFF;
    int32_t rc = Send(record, idle, 1, kFlashReadStatus);
    if (rc == 0) rc = Recv(record, idle, 1, &v);
    rc = FirstFailure(rc, SpiEnd(record));
    *pStatus = rc == 0 ? static_cast<uint8_t>(v) : 0xFF;
    return rc;
}

int32_t CSPICtl::ReadStatus(const ControllerInfo& record, uint8_t* pStatus) {
    Idle idle;
    return ReadStatus(record, idle, pStatus);
}

// One status reading. Its cost on the clock is kept for the polling plan as
// a running mean (in ns: a reading may take less than the clock's 1 us).
int32_t CSPICtl::TimedReading(const ControllerInfo& record, Idle& idle, uint8_t* pStatus) {
    const uint64_t before = m_clock.NowUs();
    const int32_t rc = ReadStatus(record, idle, pStatus);
    if (rc == 0) {
        const uint64_t sampleNs = (m_clock.NowUs() - before) * 1000;
        m_readingNs = m_readingNs == 0 ? sampleNs : (7 * m_readingNs + sampleNs) / 8;
    }
    return rc;
}

// True when it paused.
bool CSPICtl::PauseBeforeReading(const FlashBusyTime& expected, uint64_t qwStartUs, bool bFirst) {
    const uint64_t gap = StatusPollGapUs(expected, m_clock.NowUs() - qwStartUs, m_readingNs, bFirst);
    if (gap != 0) m_clock.PauseUs(gap);
    return gap != 0;
}

// The ceiling counts from the first reading; when the plan waits for the
// operation's typical time before it, from the start of the wait.
int32_t CSPICtl::WaitStatus(const ControllerInfo& record, uint8_t ucMask, uint8_t ucWanted,
                            const FlashBusyTime& expected, uint64_t qwSeconds) {
    const uint64_t startUs = m_clock.NowUs();
    uint64_t first = startUs / 1000000;
    Idle idle;
    for (bool bFirst = true;; bFirst = false) {
        const bool bPaused = PauseBeforeReading(expected, startUs, bFirst);
        uint8_t status = 0;
        const int32_t rc = TimedReading(record, idle, &status);
        const uint64_t now = WholeSeconds(m_clock);
        if (bFirst && !bPaused) first = now;
        if (rc == 0 && (status & ucMask) == ucWanted) return ERR_SUCCESS;
        if (now - first >= qwSeconds) return ERR_TIMEOUT;
    }
}

int32_t CSPICtl::WaitWriteDone(const ControllerInfo& record, const FlashBusyTime& expected) {
    return WaitStatus(record, kStatusBusy, 0, expected, kStatusWaitSeconds);
}

int32_t CSPICtl::WaitWriteEnabled(const ControllerInfo& record) {
    return WaitStatus(record, kStatusWriteEnable, kStatusWriteEnable, {}, kStatusWaitSeconds);
}

int32_t CSPICtl::PollAaiDone(const ControllerInfo& record, Idle& idle, const FlashBusyTime& expected) {
    const uint64_t startUs = m_clock.NowUs();
    for (uint32_t poll = 0; poll < kAaiPollLimit; ++poll) {
        PauseBeforeReading(expected, startUs, poll == 0);
        uint8_t status = 0;
        if (TimedReading(record, idle, &status) == 0 && (status & kStatusBusy) == 0) return ERR_SUCCESS;
    }
    return ERR_TIMEOUT;
}

int32_t CSPICtl::SetProtection(const ControllerInfo& record, const FlashPartInfo& part, uint8_t ucStatus) {
    int32_t rc = ERR_SUCCESS;
    auto keepFirst = [&rc](int32_t step) {
        if (rc == 0 && step != 0) rc = step;
    };
    if (IsSstPart(part)) {
        keepFirst(SpiSend(record, 1, kFlashEnableWriteStatus));
        keepFirst(SpiEnd(record));
    } else {
        keepFirst(WriteEnable(record));
        keepFirst(WaitWriteEnabled(record) != 0 ? ERR_IO : ERR_SUCCESS);
    }
    keepFirst(WriteStatus(record, ucStatus));
    // Datasheets give a status write 5 to 15 ms, but the part record does not
    // carry it: the wait reads at once and then backs off.
    keepFirst(WaitWriteDone(record) != 0 ? ERR_IO : ERR_SUCCESS);
    return rc;
}

int32_t CSPICtl::Unprotect(const ControllerInfo& record, const FlashPartInfo& part) {
    return SetProtection(record, part, kStatusUnprotected);
}

int32_t CSPICtl::Protect(const ControllerInfo& record, const FlashPartInfo& part) {
    return SetProtection(record, part, kStatusProtectAll);
}

// One erase command (the chip erase alone, or a sector erase with its
// address) after its own write enable, and the wait for it.
int32_t CSPICtl::EraseStep(const ControllerInfo& record, uint8_t ucSendCount, uint32_t dwCommand,
                           const FlashBusyTime& expected) {
    if (int32_t rc = WriteEnable(record); rc != 0) return rc;
    if (WaitWriteEnabled(record) != 0) return ERR_IO;
    int32_t rc = SpiSend(record, ucSendCount, dwCommand);
    rc = FirstFailure(rc, SpiEnd(record));
    if (rc != 0) return rc;
    const uint64_t qwSeconds = EraseWaitSeconds(expected.maxUs);
    return WaitStatus(record, kStatusBusy, 0, expected, qwSeconds) != 0 ? ERR_IO : ERR_SUCCESS;
}

// A wait that runs out fails the erase: a flash that never finishes (or is
// not there: its status reads 0xFF, busy for ever) must not be blank-checked
// and programmed as if it had. A part without chip erase is erased sector by
// sector over its whole size.
int32_t CSPICtl::ChipErase(const ControllerInfo& record, const FlashPartInfo& part) {
    if (int32_t rc = Unprotect(record, part); rc != 0) return rc;
    if (HasChipErase(part)) {
        if (int32_t rc = EraseStep(record, 1, part.ucChipEraseCmd, ChipEraseTime(part)); rc != 0) return rc;
    } else {
        const uint32_t dwSector = uint32_t(part.ucSectorSize4K) * 4096u;
        for (uint32_t addr = 0; dwSector != 0 && addr < FlashPartBytes(part); addr += dwSector) {
            int32_t rc = EraseStep(record, 4, CommandWithAddress(part.ucSectorEraseCmd, addr),
                                   SectorEraseTime(part));
            if (rc != 0) return rc;
        }
    }
    return CloseWrites(record, part);
}

// Both steps go out even when the first failed: a flash left write-enabled
// is no better for it.
int32_t CSPICtl::CloseWrites(const ControllerInfo& record, const FlashPartInfo& part) {
    const int32_t rc = Protect(record, part);
    return FirstFailure(rc, WriteDisable(record));
}

// Every path ends the command: a read left open would make the next command's
// bytes part of this one, and its receive steps would return this read's
// later bytes as if they were the next address's.
int32_t CSPICtl::Read_Memory(const ControllerInfo& record, uint32_t dwAddr, uint32_t dwCount, uint8_t* pOut,
                             uint32_t* pdwReceived) {
    AccessGroup command(m_lib);  // no pause inside: the whole read is one turn
    uint32_t pos = 0;
    int32_t rc = ReadInto(record, dwAddr, dwCount, pOut, pos);
    rc = FirstFailure(rc, SpiEnd(record));
    if (pdwReceived != nullptr) *pdwReceived = pos;
    return rc;
}

int32_t CSPICtl::ReadInto(const ControllerInfo& record, uint32_t dwAddr, uint32_t dwCount, uint8_t* pOut,
                          uint32_t& pos) {
    Idle idle;
    if (Send(record, idle, 4, CommandWithAddress(kFlashRead, dwAddr)) != 0) return ERR_IO;
    while (pos < dwCount) {
        const uint32_t step = dwCount - pos >= 4 ? 4 : dwCount - pos;
        uint32_t v = 0;
        if (Recv(record, idle, static_cast<uint8_t>(step), &v) != 0) return ERR_IO;
        StoreLe(pOut + pos, v, step);
        pos += step;
    }
    return ERR_SUCCESS;
}

int32_t CSPICtl::BlankCheck(const ControllerInfo& record) {
    uint8_t buf[kLongReadBytes];
    for (uint32_t addr = 0; addr < kBlankCheckBytes; addr += kLongReadBytes) {
        if (Read_Memory(record, addr, kLongReadBytes, buf) != 0) return ERR_IO;
        for (uint8_t b : buf)
            if (b != 0xFF) return ERR_IO;
    }
    return ERR_SUCCESS;
}

int32_t CSPICtl::PageProgram(const ControllerInfo& record, uint32_t dwAddr, const uint8_t* pData, uint32_t dwCount) {
    if (dwCount == 0) return ERR_SUCCESS;
    AccessGroup command(m_lib);  // no pause inside: the whole command is one turn
    // If the command step itself did not go out, the data must not follow:
    // its first byte would be taken for a command (an erase, a status write).
    Idle idle;
    if (Send(record, idle, 4, CommandWithAddress(kFlashPageProgram, dwAddr)) != 0) {
        SpiEnd(record);
        return ERR_IO;
    }
    uint32_t pos = 0;
    while (pos < dwCount) {
        const uint32_t step = dwCount - pos >= 4 ? 4 : dwCount - pos;
        // A lost step shows in the verify; a refused write ends the command.
        Send(record, idle, static_cast<uint8_t>(step), LoadLe(pData + pos, step));
        if (idle.bRefused) break;
        pos += step;
    }
    const int32_t rc = SpiEnd(record);  // starts the program cycle
    return idle.bRefused ? ERR_IO : rc;
}

// The end of a byte's command starts its programming; the time is taken
// before the end goes out, so the wait counts the end's own access.
uint64_t CSPICtl::EndByteCommand(const ControllerInfo& record, Idle& idle) {
    const uint64_t qwBeforeUs = m_clock.NowUs();
    if (SpiEnd(record) != 0) idle.bRefused = true;
    m_qwEndCostUs = m_clock.NowUs() - qwBeforeUs;
    return qwBeforeUs;
}

// The datasheet lets software wait out a byte's longest time instead of
// reading the status: when the time since the byte's end, with the next
// byte's data-register write (about one access more), is past it, the next
// command goes out without a reading. False, with nothing sent to the flash,
// when the time is not surely past: the caller reads the status as before.
bool CSPICtl::SendAfterByteTime(const ControllerInfo& record, Idle& idle, uint32_t dwValue, uint64_t qwEndUs,
                                const FlashBusyTime& byteTime) {
    if (byteTime.maxUs == 0 || m_clock.NowUs() - qwEndUs + m_qwEndCostUs < byteTime.maxUs) return false;
    if (!idle.bKnown) return false;
    AccessGroup command(m_lib);
    if (WriteData(record, idle, dwValue) != 0) return true;  // the caller sees idle.bRefused
    // The data register is the interface's: writing it sends nothing. The
    // clock decides only once it has been written.
    if (m_clock.NowUs() - qwEndUs < byteTime.maxUs) return false;
    if (StartTransfer(record, idle, static_cast<uint8_t>(kStartBit | kSendBit | 2)) != 0) return true;
    AwaitIdle(record, idle);  // a lost step shows in the verify, as for every data step
    return true;
}

int32_t CSPICtl::AaiProgram(const ControllerInfo& record, uint32_t dwAddr, const uint8_t* pData, uint32_t dwCount,
                            const FlashBusyTime& byteTime) {
    if (dwCount == 0) return ERR_SUCCESS;
    Idle idle;
    if (Send(record, idle, 4, CommandWithAddress(kFlashAaiProgram, dwAddr)) != 0) {
        SpiEnd(record);  // the data byte alone would be a command of its own
        return ERR_IO;
    }
    Send(record, idle, 1, pData[0]);
    uint64_t qwEndUs = EndByteCommand(record, idle);
    for (uint32_t i = 1; i < dwCount && !idle.bRefused; ++i) {
        const uint32_t dwValue = uint32_t(kFlashAaiProgram) | uint32_t(pData[i]) << 8;
        if (!SendAfterByteTime(record, idle, dwValue, qwEndUs, byteTime)) {
            if (PollAaiDone(record, idle, byteTime) != 0) return ERR_IO;
            AccessGroup command(m_lib);
            Send(record, idle, 2, dwValue);
        }
        if (!idle.bRefused) qwEndUs = EndByteCommand(record, idle);
    }
    int32_t rc = idle.bRefused || PollAaiDone(record, idle, byteTime) != 0 ? ERR_IO : ERR_SUCCESS;
    return FirstFailure(rc, SpiEnd(record));
}

}  // namespace j45x
