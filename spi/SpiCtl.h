// The SPI command engine over the controller's SPI interface registers in its
// PCI configuration space.
//
//   0xF0  32 bits  data register: bytes to send or bytes received; the least
//                  significant byte is the first on the wire
//   0xF4   8 bits  control and status:
//                    bit 5 (0x20) start; reads back 1 while a transfer is busy
//                    bit 3 (0x08) 1 send the data register, 0 receive into it
//                    bits 0-2     byte count 1-4
//                  the whole byte 0x10 ends the command (chip select released);
//                  transfer steps leave bit 4 clear, so consecutive steps form
//                  one command
//
// Only 0x21-0x24 (receive), 0x29-0x2C (send) and 0x10 (end) are ever written
// to 0xF4. A flash address follows its command byte most significant byte
// first, all four bytes in one send step.
//
// Status codes: 0 success; -1 (ERR_IO) the interface stayed busy during a
// step, or (programming, erase) the flash never finished; -9 (ERR_TIMEOUT) a
// wait ran out; -10 (ERR_INVALID_PARAMETER) a byte count outside 1 to 4.
//
// Time-outs are whole seconds of the clock: elapsed = now/1000 - start/1000.
//
// Polling. Inside one operation every step ends with a wait that saw the
// interface idle, and an end of command starts no transfer, so the next step
// of that operation goes out without another idle poll; the first step of an
// operation always polls. Flash status waits poll on a plan made from the
// expected duration of the operation they wait for (the part's datasheet
// times, FlashBusyTime) and the measured cost of one reading (a whole
// read-status command, seven accesses or more): see StatusPollGapUs.
#pragma once

#include <cstdint>

#include "hw/AccessLib.h"
#include "platform/Clock.h"

namespace j45x {

struct ControllerInfo;
struct FlashPartInfo;

// Flash commands the engine sends (the part's identification and chip erase
// commands come from its record).
inline constexpr uint8_t kFlashWriteStatus = 0x01;
inline constexpr uint8_t kFlashPageProgram = 0x02;
inline constexpr uint8_t kFlashRead = 0x03;
inline constexpr uint8_t kFlashWriteDisable = 0x04;
inline constexpr uint8_t kFlashReadStatus = 0x05;
inline constexpr uint8_t kFlashWriteEnable = 0x06;
inline constexpr uint8_t kFlashEnableWriteStatus = 0x50;  // SST
inline constexpr uint8_t kFlashAaiProgram = 0xAF;         // SST

// Status register bits.
inline constexpr uint8_t kStatusBusy = 0x01;         // write in progress
inline constexpr uint8_t kStatusWriteEnable = 0x02;  // write enable latch
inline constexpr uint8_t kStatusUnprotected = 0x00;
inline constexpr uint8_t kStatusProtectAll = 0x1C;

// The blank check looks at this much of every part, whatever its size.
inline constexpr uint32_t kBlankCheckBytes = 0x10000;
// Blank check and verify read this much per read command: a read command
// takes any number of bytes, and its command step and end are paid once.
inline constexpr uint32_t kLongReadBytes = 4096;

// What a status wait expects of the operation it waits for, in microseconds:
// its typical and its longest duration. {0, 0}: the operation takes no time
// of its own (the write enable latch) or its duration is not known.
struct FlashBusyTime {
    uint64_t typUs = 0;
    uint64_t maxUs = 0;
};

// The part's datasheet times of the operations the update waits for.
FlashBusyTime PageProgramTime(const FlashPartInfo& part);
FlashBusyTime SectorEraseTime(const FlashPartInfo& part);
FlashBusyTime ChipEraseTime(const FlashPartInfo& part);
FlashBusyTime ByteProgramTime(const FlashPartInfo& part);  // one SST auto-address-increment byte

// The pause before the next reading of a status wait, in microseconds, when
// the operation began elapsedUs ago and one reading costs readingNs:
//  - the first reading is timed to see the status at the operation's typical
//    end (it goes out at once for an operation of no or unknown duration, and
//    when the reading itself takes that long, as on a slow access path);
//  - later ones an eighth of the time taken so far apart (at least an eighth
//    of the typical time; half of it for an operation of unknown duration; at
//    most 1 ms, or for an operation typically longer than 8 ms an eighth of
//    it up to 50 ms), less the reading's own cost and never less than
//    kMinPollPauseUs: an erase is read a few times, a page program about when
//    it ends, a status write (5 to 15 ms in the datasheets, not in the part
//    record) a dozen times;
//  - only an operation of at most kBackToBackUs (an SST byte) is read again
//    at once, until its longest time has passed (and only where readings
//    take time on the clock).
// Pauses under about 20 us (an SST byte) are waited out on the clock by the
// real-time clocks: a sleep cannot be that short.
inline constexpr uint64_t kMinPollPauseUs = 20;
inline constexpr uint64_t kBackToBackUs = 100;
uint64_t StatusPollGapUs(const FlashBusyTime& expected, uint64_t elapsedUs, uint64_t readingNs, bool bFirst);

class CSPICtl {
public:
    CSPICtl(IAccessLib& lib, IClock& clock) : m_lib(lib), m_clock(clock) {}
    CSPICtl(const CSPICtl&) = delete;
    CSPICtl& operator=(const CSPICtl&) = delete;

    IAccessLib& Lib() { return m_lib; }
    IClock& Clock() { return m_clock; }

    // ---- transfer steps
    // Polls 0xF4 until the start bit reads 0. 0, or -9 once the whole-second
    // count has grown by 2 (more than one second, at most two).
    int32_t WaitSpiIdle(const ControllerInfo& record);
    // Sends the low ucCount bytes of dwValue (first byte lowest). 0, -1, -10.
    int32_t SpiSend(const ControllerInfo& record, uint8_t ucCount, uint32_t dwValue);
    // Receives ucCount bytes into *pValue (first byte lowest, the rest zero). 0, -1, -10.
    int32_t SpiRecv(const ControllerInfo& record, uint8_t ucCount, uint32_t* pValue);
    // Releases the chip select; no wait. 0, or -1 when the write failed.
    int32_t SpiEnd(const ControllerInfo& record);

    // ---- flash operations; each is a whole command unless said otherwise
    // Sends ucIdCmd alone (mode 0) or with a zero address (mode 3) and reads
    // three bytes into pId. 0, or -1 when a wait failed.
    int32_t ReadFlashId(const ControllerInfo& record, uint8_t ucIdCmd, uint8_t ucIdMode, uint8_t* pId);
    int32_t WriteEnable(const ControllerInfo& record);
    int32_t WriteDisable(const ControllerInfo& record);
    int32_t WriteStatus(const ControllerInfo& record, uint8_t ucValue);
    // *pStatus is the status byte; 0xFF when the command failed.
    int32_t ReadStatus(const ControllerInfo& record, uint8_t* pStatus);
    // Wait for the write-in-progress bit to clear / the write enable latch to
    // set, for at most 5 whole seconds from the start of the wait. 0, or -9
    // when the flash never got there (a reading the interface could not make
    // never counts as the awaited one). `expected`: the operation waited for.
    int32_t WaitWriteDone(const ControllerInfo& record, const FlashBusyTime& expected = {});
    int32_t WaitWriteEnabled(const ControllerInfo& record);
    // Status 0x00 / 0x1C, after 0x50 for SST parts and after a write enable
    // for all others. 0, or -1 when a step failed or the flash never finished.
    int32_t Unprotect(const ControllerInfo& record, const FlashPartInfo& part);
    int32_t Protect(const ControllerInfo& record, const FlashPartInfo& part);
    // Unprotect, erase the whole part with its chip erase command (a part
    // without one sector by sector), protect; 0, or the first failing step's
    // code. The wait for the erase covers the part's datasheet maximum where
    // that exceeds 5 seconds.
    int32_t ChipErase(const ControllerInfo& record, const FlashPartInfo& part);
    // Protect and write disable after an erase or a write: 0, or the first
    // failing step's code (a refused protect leaves the part unprotected).
    int32_t CloseWrites(const ControllerInfo& record, const FlashPartInfo& part);
    // One read command of dwCount bytes from dwAddr. 0, or -1. pdwReceived
    // (optional): the bytes stored in pOut, all of them or those before the
    // step that failed.
    int32_t Read_Memory(const ControllerInfo& record, uint32_t dwAddr, uint32_t dwCount, uint8_t* pOut,
                        uint32_t* pdwReceived = nullptr);
    // The first 64 KB must read 0xFF. 0, or -1 at the first other byte or failed read.
    int32_t BlankCheck(const ControllerInfo& record);
    // Programs dwCount bytes inside one page. 0, or -1 when the command step
    // did not go out (then no data followed it); a data step lost after it
    // is found by the verify.
    int32_t PageProgram(const ControllerInfo& record, uint32_t dwAddr, const uint8_t* pData, uint32_t dwCount);
    // SST auto-address-increment programming, one byte per command. 0, or -1
    // when the flash never finished a byte. A byte's status is read only
    // while, on the clock, its longest time may not have passed since its
    // command ended (byteTime.maxUs; the accesses of the next byte count).
    // byteTime: the part's time for one byte (ByteProgramTime).
    int32_t AaiProgram(const ControllerInfo& record, uint32_t dwAddr, const uint8_t* pData, uint32_t dwCount,
                       const FlashBusyTime& byteTime = {});

private:
    // Whether the interface is known to be idle. A local of one operation,
    // handed down to its steps: nothing outside the operation can make it stale.
    struct Idle {
        bool bKnown = false;
        bool bRefused = false;  // a register write of the operation failed
    };
    int32_t AwaitIdle(const ControllerInfo& record, Idle& idle);
    int32_t Send(const ControllerInfo& record, Idle& idle, uint8_t ucCount, uint32_t dwValue);
    int32_t Recv(const ControllerInfo& record, Idle& idle, uint8_t ucCount, uint32_t* pValue);
    int32_t StartTransfer(const ControllerInfo& record, Idle& idle, uint8_t ucControl);
    int32_t WriteData(const ControllerInfo& record, Idle& idle, uint32_t dwValue);
    int32_t ReadStatus(const ControllerInfo& record, Idle& idle, uint8_t* pStatus);
    int32_t ReadInto(const ControllerInfo& record, uint32_t dwAddr, uint32_t dwCount, uint8_t* pOut, uint32_t& pos);
    int32_t TimedReading(const ControllerInfo& record, Idle& idle, uint8_t* pStatus);
    int32_t WaitStatus(const ControllerInfo& record, uint8_t ucMask, uint8_t ucWanted, const FlashBusyTime& expected,
                       uint64_t qwSeconds);
    int32_t EraseStep(const ControllerInfo& record, uint8_t ucSendCount, uint32_t dwCommand,
                      const FlashBusyTime& expected);
    int32_t PollAaiDone(const ControllerInfo& record, Idle& idle, const FlashBusyTime& expected);
    uint64_t EndByteCommand(const ControllerInfo& record, Idle& idle);
    bool SendAfterByteTime(const ControllerInfo& record, Idle& idle, uint32_t dwValue, uint64_t qwEndUs,
                           const FlashBusyTime& byteTime);
    bool PauseBeforeReading(const FlashBusyTime& expected, uint64_t qwStartUs, bool bFirst);
    int32_t SetProtection(const ControllerInfo& record, const FlashPartInfo& part, uint8_t ucStatus);
    uint32_t ReadControl(const ControllerInfo& record);
    int32_t WriteControl(const ControllerInfo& record, uint8_t ucValue);

    IAccessLib& m_lib;
    IClock& m_clock;
    // The measured cost of a status reading on the clock, a running mean in
    // nanoseconds (0 until one was made, and on a clock that does not move
    // for accesses). Only tunes the polling.
    uint64_t m_readingNs = 0;
    // What the last end of an SST byte's command cost on the clock: about
    // what the next byte's data-register write will.
    uint64_t m_qwEndCostUs = 0;
};

}  // namespace j45x
