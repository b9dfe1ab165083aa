// The SPI side of a simulated controller: the SPI interface registers in its
// configuration space and the SPI NOR flash behind them.
//
// SPI interface (config space of the controller function):
//   0xF0-0xF3  data register, read/write; byte 0xF0 is first on the wire. A
//              receive step puts the received bytes in its low bytes and
//              leaves the others as they were.
//   0xF4       control/status. Writes:
//                0x21-0x24  receive 1-4 bytes (start bit 0x20, count in bits 0-2)
//                0x29-0x2C  send the low 1-4 bytes of the data register (0x08 send)
//                0x10       end of command: chip select released, the flash
//                           executes what it was sent
//              the first step after an end selects the flash. Any other value,
//              a start while busy, or a count outside 1-4 is recorded as misuse
//              and ignored. Reads: the last value written, with bit 5 set for
//              `busy_readings` readings after each start (0: never busy), at
//              most 3 us of the station's clock.
//              Until bit 5 has read 0, 0xF0-0xF3 still hold what they held
//              before a receive step (reading them then is misuse).
//   0xF5-0xF7  read 0, writes ignored.
//   Fault "spi_stuck_busy": bit 5 always reads 1 and nothing is transferred.
//   Fault "spi_stalls": a matching transfer step is not made and bit 5 reads
//   1 for the stall's time (or for ever); the end of command still acts.
//
// SPI NOR flash (one per controller, described by its datasheet entry in
// sim/FlashDatasheet.h, not by the tool's part table; none fitted: every byte
// on the wire reads 0xFF):
//   0x06 write enable (sets WEL)        0x04 write disable (clears WEL, ends AAI)
//   0x05 read status, repeated
//   0x01 + one byte: write status (needs WEL, or on SST parts 0x50 as the
//        command just before it; any other command in between cancels the
//        0x50). A frame with no or more than one data byte is not executed.
//        Parts without a status write ignore it.
//   0x03 + 24-bit address: read, sequential, wrapping at the part's size
//   0x02 + address + data: page program (needs WEL): only clears bits, wraps
//        inside its page; more data than a page keeps the last page's worth;
//        SST parts program the first data byte only
//   0xAF + address + byte, then 0xAF + byte ... : SST auto-address-increment,
//        ended by 0x04; the byte at the top of the array ends the sequence
//        (no wrap to 0)
//   a chip erase command of the part, alone: every byte 0xFF (needs WEL)
//   an addressed erase of the part + exactly three address bytes: the aligned
//        block holding the address (needs WEL); without the address ignored
//   an identification command of the part: its ID bytes after the dummy
//        bytes, repeated
//   any other command is ignored and reads back 0xFF.
// Status: bit 0 write in progress, bit 1 WEL, bits 2-4 block protection, bit 7
// kept as written. Any non-zero protection bits protect the whole array in this
// model (the tool only writes 0x00 and 0x1C): program and erase then do
// nothing. WEL clears at the end of every program, erase and status write
// (also when protection refused it). While busy, only 0x05 is served; other
// frames are ignored and read 0xFF. Busy times run on the station's clock.
// Every frame the part does not execute for a reason the tool could have
// avoided (a refused or malformed command) counts as misuse.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "sim/Station.h"
#include "sim/FlashDatasheet.h"

namespace j45x::sim {

class StateFile;

struct FlashTiming {
    uint32_t pageProgramUs = 1500;
    uint32_t chipEraseUs = 1000000;
    uint32_t sectorEraseUs = 60000;
    uint32_t statusWriteUs = 5000;
    uint32_t aaiByteUs = 14;
};

// The part's datasheet times: typical page program, sector erase and byte
// program, the maximum chip erase.
FlashTiming DatasheetTiming(const FlashDatasheet& part);

struct FlashFaults {
    struct StuckBit {
        uint32_t address;
        uint8_t mask;  // the bit
        bool bOne;     // stuck at 1, else at 0
    };
    struct ReadError {
        uint32_t address;
        int32_t remaining;  // wrong the first this many times the byte is read
        uint8_t xorMask;
    };
    struct EraseLeave {
        uint32_t address;
        uint8_t value;  // what the byte holds after every erase
    };
    std::vector<StuckBit> stuckBits;
    std::vector<ReadError> readErrors;
    std::vector<EraseLeave> eraseLeaves;
    bool bWriteLie = false;  // programs in [writeLieFrom, writeLieTo] report nothing and write nothing
    uint32_t writeLieFrom = 0;
    uint32_t writeLieTo = 0xFFFFFFFF;
    bool bProtectionStuck = false;  // protection bits once set cannot be cleared
};

// One command frame as the flash saw it at chip-select release (log for tests).
struct FlashCommand {
    uint8_t opcode;
    uint32_t address;    // for commands with an address
    uint32_t dataBytes;  // bytes after the command (and address)
    bool bAccepted;      // the flash acted on it
};

class SpiFlashModel {
public:
    SpiFlashModel(const FlashDatasheet& part, IClock& clock);

    const FlashDatasheet& Part() const { return m_part; }
    uint32_t Size() const { return static_cast<uint32_t>(m_content.size()); }
    uint32_t PageSize() const { return m_pageSize; }
    void SetId(const uint8_t aucId[3]);
    void SetTiming(const FlashTiming& timing) { m_timing = timing; }
    const FlashTiming& Timing() const { return m_timing; }
    FlashFaults& Faults() { return m_faults; }
    void SetStatusRegister(uint8_t ucStatus) { m_status = ucStatus & KeptBits(); }
    uint8_t Status();  // with the write-in-progress and WEL bits
    // The non-volatile bits alone (block protection and bit 7).
    uint8_t KeptStatus() const { return m_status; }

    // Raw cells (no fault applied); Peek applies stuck bits, consumes nothing.
    std::vector<uint8_t>& Content() { return m_content; }
    uint8_t Peek(uint32_t address) const;
    // The cells changed since the last call, as [from, to); false when none.
    // Every path that changes a cell marks it, so the station can write each
    // completed command through to its state file.
    bool TakeChanged(uint32_t& from, uint32_t& to);

    // ---- the wire
    void Select();
    uint8_t Exchange(uint8_t ucMosi);
    void Deselect();

    // ---- observation
    void SetCommandLog(bool IsOn) { m_bLog = IsOn; }
    const std::vector<FlashCommand>& Commands() const { return m_commands; }
    void ClearCommands() { m_commands.clear(); }
    // Per address: programmed since the last erase / read since then.
    const std::vector<uint8_t>& Programmed() const { return m_programmed; }
    const std::vector<uint8_t>& ReadSinceProgram() const { return m_readBack; }
    uint64_t Misuse() const { return m_misuse; }
    // Busy time of every program, erase and status write started, in us.
    uint64_t BusyTotalUs() const { return m_busyTotalUs; }

private:
    static constexpr uint8_t kKeptStatusBits = 0x9C;  // protection bits and bit 7
    uint8_t KeptBits() const { return m_part.statusWrite ? kKeptStatusBits : 0; }
    static constexpr size_t kFrameKeep = 4 + 4096;

    bool Busy();
    void MarkChanged(uint32_t from, uint32_t to);
    void StartBusy(uint32_t us, bool bClearWelAtEnd);
    bool Protected() const { return (m_status & 0x1C) != 0; }
    uint32_t FrameAddress() const;
    uint8_t ReadByte(uint32_t address);
    void ProgramByte(uint32_t address, uint8_t value);
    bool WriteLieAt(uint32_t address) const;
    bool Execute();
    bool DoWriteStatus(bool bEwsr);
    void EraseRange(uint32_t from, uint32_t count);
    bool DoChipErase();
    bool DoAddressedErase(uint32_t blockBytes);
    bool IsChipErase(uint8_t op) const;
    const AddressedErase* FindAddressedErase(uint8_t op) const;
    const IdAnswer* FindIdAnswer(uint8_t op) const;
    bool Refuse();  // counts the frame as misuse; false
    bool DoPageProgram();
    bool DoAai();
    void Log(bool bAccepted);

    FlashDatasheet m_part;
    IClock& m_clock;
    uint32_t m_pageSize;
    bool m_bSst;
    bool m_bIdOverride = false;
    uint8_t m_id[3];
    FlashFaults m_faults;
    std::vector<uint8_t> m_content, m_programmed, m_readBack;
    FlashTiming m_timing;
    uint32_t m_changedFrom = UINT32_MAX, m_changedTo = 0;

    uint8_t m_status = 0;  // kept bits only
    bool m_bWel = false;
    bool m_bEwsr = false;  // SST: 0x50 seen, a status write may follow
    bool m_bAai = false;
    uint32_t m_aaiAddress = 0;
    uint64_t m_busyUntilUs = 0;
    uint64_t m_busyTotalUs = 0;
    bool m_bBusy = false;
    bool m_bClearWelAtEnd = false;

    bool m_bSelected = false;
    bool m_bFrameBusy = false;  // the frame began while busy: ignored
    std::vector<uint8_t> m_frame;
    size_t m_frameLen = 0;

    bool m_bLog = false;
    std::vector<FlashCommand> m_commands;
    uint64_t m_misuse = 0;
};

// A transfer step the interface stalls on: the control value written, and
// optionally the first byte of the data register at that moment (the opcode
// of a command step). The first `skip` matching steps go through, the next
// `count` stall.
struct SpiStall {
    uint8_t control;
    int opcode = -1;  // -1: any
    uint32_t skip = 0;
    uint32_t count = 1;
    uint64_t stallUs = 3000000;  // longer than any interface wait; 0: for ever
};

// A realistic SPI interface: a few status readings pass while it clocks the
// bytes of a step.
inline constexpr uint32_t kDefaultSpiBusyReadings = 2;
// A transfer step takes this long on the station's clock (four bytes at about
// 10 MHz): it reads busy for at most that time, whatever the number of readings.
inline constexpr uint64_t kSpiStepMaxUs = 3;

// The SPI interface device; owns the flash (null: none fitted). With state
// files, every completed flash command is written through to them (the cells
// it changed, and the non-volatile status bits when they changed); a state
// file that cannot be written leaves the interface stuck busy, as a dead
// device would, so nothing that follows can pass.
class SpiInterfaceModel final : public IControllerDevice {
public:
    SpiInterfaceModel(std::unique_ptr<SpiFlashModel> flash, std::string strStateFile);

    SpiFlashModel* Flash() { return m_flash.get(); }
    void SetBusyReadings(uint32_t n) { m_busyReadings = n; }
    void SetStuckBusy(bool b) { m_bStuckBusy = b; }
    void AddStall(const SpiStall& stall) { m_stalls.push_back(stall); }
    void SetClock(IClock* clock) { m_clock = clock; }
    uint64_t Misuse() const { return m_misuse; }
    void CountMisuse(DeviceMisuse& misuse) const override;
    const std::string& StatePath() const { return m_strStateFile; }
    // Keeps the flash in these files from now on: cells (the part's size) and
    // the controller's register state file (status bits at kStatusAt).
    void KeepState(std::unique_ptr<StateFile> cells, std::shared_ptr<StateFile> registers);
    // Writes the whole flash to its state file; true when there is none.
    bool SaveState();
    // Why the state could not be kept; empty when it was.
    std::string StateError() const;

    bool ReadConfig(uint32_t offset, uint32_t width, uint32_t& value) override;
    bool WriteConfig(uint32_t offset, uint32_t width, uint32_t value) override;

private:
    static bool Claims(uint32_t offset, uint32_t width) { return offset <= 0xF7 && offset + width > 0xF0; }
    uint8_t ReadControl();
    void WriteControl(uint8_t value);
    void Transfer(bool bSend, uint32_t count);
    uint8_t Exchange(uint8_t mosi);
    bool Stalled();
    bool TakeStall(uint8_t control);
    void WriteThrough();

    std::unique_ptr<SpiFlashModel> m_flash;
    std::string m_strStateFile;
    std::unique_ptr<StateFile> m_cells;
    std::shared_ptr<StateFile> m_registers;
    int m_savedStatus = -1;
    uint8_t m_data[4] = {};
    uint8_t m_received[4] = {};
    bool m_bReceivePending = false;  // m_received lands in m_data when the busy bit clears
    uint8_t m_control = 0;
    IClock* m_clock = nullptr;
    std::vector<SpiStall> m_stalls;
    bool m_bStalled = false;
    uint64_t m_stallUntilUs = 0;  // 0 with m_bStalled: for ever
    uint32_t m_busyReadings = 0;
    uint32_t m_busyLeft = 0;
    uint64_t m_busyUntilUs = 0;
    bool m_bStuckBusy = false;
    bool m_bSelected = false;
    uint64_t m_misuse = 0;
};

// The interface of a simulated controller, or null when it has none.
SpiInterfaceModel* FindSpiInterface(SimStation& station, uint8_t bus, uint8_t device, uint8_t function);

}  // namespace j45x::sim
