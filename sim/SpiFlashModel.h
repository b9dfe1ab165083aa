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
//              `busy_readings` readings after each start (0: never busy).
//   0xF5-0xF7  read 0, writes ignored.
//   Fault "spi_stuck_busy": bit 5 always reads 1 and nothing is transferred.
//
// SPI NOR flash (one per controller, any row of the part table; none fitted:
// every byte on the wire reads 0xFF):
//   0x06 write enable (sets WEL)        0x04 write disable (clears WEL, ends AAI)
//   0x05 read status, repeated          0x01 write status: needs WEL, or 0x50 first on SST
//   0x03 + 24-bit address: read, sequential, wrapping at the part's size
//   0x02 + address + data: page program (needs WEL): only clears bits, wraps
//        inside its page (32 or 256 bytes; more data than a page keeps the last
//        page's worth); SST parts program the first data byte only
//   0xAF + address + byte, then 0xAF + byte ... : SST auto-address-increment,
//        ended by 0x04
//   the row's chip erase command, alone: every byte 0xFF (needs WEL)
//   the row's identification command, alone (mode 0) or after three address
//        bytes (mode 3): the row's three ID bytes, repeated
//   any other command is ignored and reads back 0xFF.
// Status: bit 0 write in progress, bit 1 WEL, bits 2-4 block protection, bit 7
// kept as written. Any non-zero protection bits protect the whole array in this
// model (the tool only writes 0x00 and 0x1C): program and erase then do
// nothing. WEL clears at the end of every program, erase and status write
// (also when protection refused it). While busy, only 0x05 is served; other
// frames are ignored and read 0xFF. Busy times run on the station's clock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "sim/Station.h"
#include "spi/FlashPart.h"

namespace j45x::sim {

class StateFile;

struct FlashTiming {
    uint32_t pageProgramUs = 1500;
    uint32_t chipEraseUs = 1000000;
    uint32_t statusWriteUs = 5000;
    uint32_t aaiByteUs = 14;
};

// Chip erase near datasheet typicals: 1 s per Mbit, at least 1 s, at most 3 s.
uint32_t DefaultChipEraseUs(uint32_t dwSizeBytes);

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
    SpiFlashModel(const FlashPartInfo& part, IClock& clock);

    const FlashPartInfo& Part() const { return m_part; }
    uint32_t Size() const { return static_cast<uint32_t>(m_content.size()); }
    uint32_t PageSize() const { return m_pageSize; }
    void SetId(const uint8_t aucId[3]);
    void SetTiming(const FlashTiming& timing) { m_timing = timing; }
    FlashFaults& Faults() { return m_faults; }
    void SetStatusRegister(uint8_t ucStatus) { m_status = ucStatus & kKeptStatusBits; }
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
    // Busy time of every erase, program and status write so far, in microseconds.
    uint64_t BusyTotalUs() const { return m_busyTotalUs; }

private:
    static constexpr uint8_t kKeptStatusBits = 0x9C;  // protection bits and bit 7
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
    bool DoWriteStatus();
    bool DoChipErase();
    bool DoPageProgram();
    bool DoAai();
    void Log(bool bAccepted);

    FlashPartInfo m_part;
    IClock& m_clock;
    uint32_t m_pageSize;
    bool m_bSst;
    uint8_t m_id[3];
    FlashTiming m_timing;
    FlashFaults m_faults;
    std::vector<uint8_t> m_content, m_programmed, m_readBack;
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
    uint64_t Misuse() const { return m_misuse; }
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
    void WriteThrough();

    std::unique_ptr<SpiFlashModel> m_flash;
    std::string m_strStateFile;
    std::unique_ptr<StateFile> m_cells;
    std::shared_ptr<StateFile> m_registers;
    int m_savedStatus = -1;
    uint8_t m_data[4] = {};
    uint8_t m_control = 0;
    uint32_t m_busyReadings = 0;
    uint32_t m_busyLeft = 0;
    bool m_bStuckBusy = false;
    bool m_bSelected = false;
    uint64_t m_misuse = 0;
};

// The interface of a simulated controller, or null when it has none.
SpiInterfaceModel* FindSpiInterface(SimStation& station, uint8_t bus, uint8_t device, uint8_t function);

}  // namespace j45x::sim
