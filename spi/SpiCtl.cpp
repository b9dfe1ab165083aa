// The SPI command engine: transfer steps over 0xF0/0xF4 and the flash
// commands built on them (register map in spi/SpiCtl.h).
#include "spi/SpiCtl.h"

#include "base/ByteOrder.h"
#include "base/ErrorCodes.h"
#include "hw/ControllerInfo.h"
#include "spi/FlashPart.h"

namespace j45x {

namespace {

constexpr uint32_t kSpiData = 0xF0;
constexpr uint32_t kSpiControl = 0xF4;
constexpr uint8_t kStartBit = 0x20;
constexpr uint8_t kSendBit = 0x08;
constexpr uint8_t kEndCommand = 0x10;

// Status waits: readings follow each other at once while the wait is young,
// the first kSpinReadings always and more while less than kSpinUs have passed
// on the clock (an SST byte program takes up to 20 us); then 1 ms apart. A
// clock that has not moved at all (virtual time between pauses) ends the spin
// after the first readings.
constexpr uint32_t kSpinReadings = 3;
constexpr uint32_t kSpinReadingsMax = 64;
constexpr uint64_t kSpinUs = 50;
constexpr uint64_t kStatusWaitSeconds = 5;
constexpr uint32_t kAaiPollLimit = 1000;

uint64_t WholeSeconds(IClock& clock) { return clock.NowMs() / 1000; }

// Command byte followed by a 24-bit address, most significant address byte first.
uint32_t CommandWithAddress(uint8_t ucCmd, uint32_t dwAddr) {
    return uint32_t(ucCmd) | ((dwAddr >> 16) & 0xFF) << 8 | ((dwAddr >> 8) & 0xFF) << 16 | (dwAddr & 0xFF) << 24;
}

}  // namespace

uint32_t CSPICtl::ReadControl(const ControllerInfo& r) {
    return m_lib.PCI_Read_BYTE(r.ucBus, r.ucDevice, r.ucFunction, kSpiControl);
}

void CSPICtl::WriteControl(const ControllerInfo& r, uint8_t ucValue) {
    m_lib.PCI_Write_Byte(r.ucBus, r.ucDevice, r.ucFunction, kSpiControl, ucValue);
}

int32_t CSPICtl::WaitSpiIdle(const ControllerInfo& record) {
    const uint64_t start = WholeSeconds(m_clock);
    for (;;) {
        if ((ReadControl(record) & kStartBit) == 0) return ERR_SUCCESS;
        if (WholeSeconds(m_clock) - start >= 1) return ERR_TIMEOUT;
    }
}

int32_t CSPICtl::SpiSend(const ControllerInfo& record, uint8_t ucCount, uint32_t dwValue) {
    if (WaitSpiIdle(record) != 0) return ERR_IO;
    if (ucCount < 1 || ucCount > 4) return ERR_INVALID_PARAMETER;
    m_lib.PCI_Write_DWORD(record.ucBus, record.ucDevice, record.ucFunction, kSpiData, dwValue);
    WriteControl(record, static_cast<uint8_t>(kStartBit | kSendBit | ucCount));
    return WaitSpiIdle(record) != 0 ? ERR_IO : ERR_SUCCESS;
}

int32_t CSPICtl::SpiRecv(const ControllerInfo& record, uint8_t ucCount, uint32_t* pValue) {
    if (WaitSpiIdle(record) != 0) return ERR_IO;
    if (ucCount < 1 || ucCount > 4) return ERR_INVALID_PARAMETER;
    WriteControl(record, static_cast<uint8_t>(kStartBit | ucCount));
    if (WaitSpiIdle(record) != 0) return ERR_IO;
    uint32_t v = m_lib.PCI_Read_DWORD(record.ucBus, record.ucDevice, record.ucFunction, kSpiData);
    *pValue = ucCount == 4 ? v : v & ((1u << (8 * ucCount)) - 1);
    return ERR_SUCCESS;
}

void CSPICtl::SpiEnd(const ControllerInfo& record) { WriteControl(record, kEndCommand); }

int32_t CSPICtl::ReadFlashId(const ControllerInfo& record, uint8_t ucIdCmd, uint8_t ucIdMode, uint8_t* pId) {
    // Mode 3: the command and a zero address in one 4-byte step.
    const uint8_t ucSendCount = ucIdMode == kIdModeZeroAddress ? 4 : 1;
    if (int32_t rc = SpiSend(record, ucSendCount, ucIdCmd); rc != 0) {
        SpiEnd(record);  // a half-sent command must not run into the next one
        return rc;
    }
    int32_t rc = ERR_IO;
    if (WaitSpiIdle(record) == 0) {
        WriteControl(record, static_cast<uint8_t>(kStartBit | 3));
        if (WaitSpiIdle(record) == 0) {
            uint32_t v = m_lib.PCI_Read_DWORD(record.ucBus, record.ucDevice, record.ucFunction, kSpiData);
            StoreLe(pId, v, 3);
            rc = ERR_SUCCESS;
        }
    }
    SpiEnd(record);
    return rc;
}

int32_t CSPICtl::WriteEnable(const ControllerInfo& record) {
    int32_t rc = SpiSend(record, 1, kFlashWriteEnable);
    SpiEnd(record);
    return rc;
}

int32_t CSPICtl::WriteDisable(const ControllerInfo& record) {
    int32_t rc = SpiSend(record, 1, kFlashWriteDisable);
    SpiEnd(record);
    return rc;
}

int32_t CSPICtl::WriteStatus(const ControllerInfo& record, uint8_t ucValue) {
    int32_t rc = ERR_IO;
    if (WaitSpiIdle(record) == 0) {
        m_lib.PCI_Write_DWORD(record.ucBus, record.ucDevice, record.ucFunction, kSpiData,
                              uint32_t(kFlashWriteStatus) | uint32_t(ucValue) << 8);
        WriteControl(record, static_cast<uint8_t>(kStartBit | kSendBit | 2));
        if (WaitSpiIdle(record) == 0) rc = ERR_SUCCESS;
    }
    SpiEnd(record);
    return rc;
}

int32_t CSPICtl::ReadStatus(const ControllerInfo& record, uint8_t* pStatus) {
    uint32_t v = 0xFF;
    int32_t rc = SpiSend(record, 1, kFlashReadStatus);
    if (rc == 0) rc = SpiRecv(record, 1, &v);
    SpiEnd(record);
    *pStatus = rc == 0 ? static_cast<uint8_t>(v) : 0xFF;
    return rc;
}

void CSPICtl::PauseBetweenReadings(uint32_t uReading, uint64_t qwStartUs) {
    if (uReading + 1 < kSpinReadings) return;
    const uint64_t elapsed = m_clock.NowUs() - qwStartUs;
    if (elapsed > 0 && elapsed < kSpinUs && uReading + 1 < kSpinReadingsMax) return;
    m_clock.Pause(1);
}

int32_t CSPICtl::WaitStatus(const ControllerInfo& record, uint8_t ucMask, uint8_t ucWanted) {
    uint64_t first = 0;
    const uint64_t startUs = m_clock.NowUs();
    for (uint32_t reading = 0;; ++reading) {
        uint8_t status = 0;
        int32_t rc = ReadStatus(record, &status);
        const uint64_t now = WholeSeconds(m_clock);
        if (reading == 0) first = now;
        if (rc == 0 && (status & ucMask) == ucWanted) return ERR_SUCCESS;
        if (now - first >= kStatusWaitSeconds) return ERR_TIMEOUT;
        PauseBetweenReadings(reading, startUs);
    }
}

int32_t CSPICtl::WaitWriteDone(const ControllerInfo& record) { return WaitStatus(record, kStatusBusy, 0); }

int32_t CSPICtl::WaitWriteEnabled(const ControllerInfo& record) {
    return WaitStatus(record, kStatusWriteEnable, kStatusWriteEnable);
}

int32_t CSPICtl::PollAaiDone(const ControllerInfo& record) {
    const uint64_t startUs = m_clock.NowUs();
    for (uint32_t poll = 0; poll < kAaiPollLimit; ++poll) {
        uint8_t status = 0;
        if (ReadStatus(record, &status) == 0 && (status & kStatusBusy) == 0) return ERR_SUCCESS;
        PauseBetweenReadings(poll, startUs);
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
        SpiEnd(record);
    } else {
        keepFirst(WriteEnable(record));
        keepFirst(WaitWriteEnabled(record) != 0 ? ERR_IO : ERR_SUCCESS);
    }
    keepFirst(WriteStatus(record, ucStatus));
    keepFirst(WaitWriteDone(record) != 0 ? ERR_IO : ERR_SUCCESS);
    return rc;
}

int32_t CSPICtl::Unprotect(const ControllerInfo& record, const FlashPartInfo& part) {
    return SetProtection(record, part, kStatusUnprotected);
}

int32_t CSPICtl::Protect(const ControllerInfo& record, const FlashPartInfo& part) {
    return SetProtection(record, part, kStatusProtectAll);
}

// A wait that runs out fails the erase: a flash that never finishes (or is
// not there: its status reads 0xFF, busy for ever) must not be blank-checked
// and programmed as if it had.
int32_t CSPICtl::ChipErase(const ControllerInfo& record, const FlashPartInfo& part) {
    if (int32_t rc = Unprotect(record, part); rc != 0) return rc;
    if (int32_t rc = WriteEnable(record); rc != 0) return rc;
    if (WaitWriteEnabled(record) != 0) return ERR_IO;
    int32_t rc = SpiSend(record, 1, part.ucChipEraseCmd);
    SpiEnd(record);
    if (rc != 0) return rc;
    if (WaitWriteDone(record) != 0) return ERR_IO;
    Protect(record, part);
    WriteDisable(record);
    return ERR_SUCCESS;
}

// Every path ends the command: a read left open would make the next command's
// bytes part of this one, and its receive steps would return this read's
// later bytes as if they were the next address's.
int32_t CSPICtl::Read_Memory(const ControllerInfo& record, uint32_t dwAddr, uint32_t dwCount, uint8_t* pOut) {
    if (SpiSend(record, 4, CommandWithAddress(kFlashRead, dwAddr)) != 0) {
        SpiEnd(record);
        return ERR_IO;
    }
    uint32_t pos = 0;
    while (pos < dwCount) {
        const uint32_t step = dwCount - pos >= 4 ? 4 : dwCount - pos;
        uint32_t v = 0;
        if (SpiRecv(record, static_cast<uint8_t>(step), &v) != 0) {
            SpiEnd(record);
            return ERR_IO;
        }
        StoreLe(pOut + pos, v, step);
        pos += step;
    }
    SpiEnd(record);
    return ERR_SUCCESS;
}

int32_t CSPICtl::BlankCheck(const ControllerInfo& record) {
    constexpr uint32_t kChunk = 256;
    uint8_t buf[kChunk];
    for (uint32_t addr = 0; addr < kBlankCheckBytes; addr += kChunk) {
        if (Read_Memory(record, addr, kChunk, buf) != 0) return ERR_IO;
        for (uint8_t b : buf)
            if (b != 0xFF) return ERR_IO;
    }
    return ERR_SUCCESS;
}

int32_t CSPICtl::PageProgram(const ControllerInfo& record, uint32_t dwAddr, const uint8_t* pData, uint32_t dwCount) {
    if (dwCount == 0) return ERR_SUCCESS;
    // If the command step itself did not go out, the data must not follow:
    // its first byte would be taken for a command (an erase, a status write).
    if (SpiSend(record, 4, CommandWithAddress(kFlashPageProgram, dwAddr)) != 0) {
        SpiEnd(record);
        return ERR_SUCCESS;
    }
    uint32_t pos = 0;
    while (pos < dwCount) {
        const uint32_t step = dwCount - pos >= 4 ? 4 : dwCount - pos;
        SpiSend(record, static_cast<uint8_t>(step), LoadLe(pData + pos, step));  // a lost step shows in the verify
        pos += step;
    }
    SpiEnd(record);  // starts the program cycle
    return ERR_SUCCESS;
}

int32_t CSPICtl::AaiProgram(const ControllerInfo& record, uint32_t dwAddr, const uint8_t* pData, uint32_t dwCount) {
    if (dwCount == 0) return ERR_SUCCESS;
    if (SpiSend(record, 4, CommandWithAddress(kFlashAaiProgram, dwAddr)) != 0) {
        SpiEnd(record);  // the data byte alone would be a command of its own
        return ERR_IO;
    }
    SpiSend(record, 1, pData[0]);
    SpiEnd(record);
    for (uint32_t i = 1; i < dwCount; ++i) {
        if (PollAaiDone(record) != 0) return ERR_IO;
        SpiSend(record, 2, uint32_t(kFlashAaiProgram) | uint32_t(pData[i]) << 8);
        SpiEnd(record);
    }
    int32_t rc = PollAaiDone(record) != 0 ? ERR_IO : ERR_SUCCESS;
    SpiEnd(record);
    return rc;
}

}  // namespace j45x
