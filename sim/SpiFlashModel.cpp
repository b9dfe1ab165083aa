// The simulated SPI NOR flash and the SPI interface in front of it
// (register map and command set in sim/SpiFlashModel.h).
#include "sim/SpiFlashModel.h"

#include <algorithm>
#include <cstring>

#include "sim/StateFile.h"

namespace j45x::sim {

namespace {
constexpr uint8_t kCmdWriteStatus = 0x01;
constexpr uint8_t kCmdPageProgram = 0x02;
constexpr uint8_t kCmdRead = 0x03;
constexpr uint8_t kCmdWriteDisable = 0x04;
constexpr uint8_t kCmdReadStatus = 0x05;
constexpr uint8_t kCmdWriteEnable = 0x06;
constexpr uint8_t kCmdEnableWriteStatus = 0x50;
constexpr uint8_t kCmdAai = 0xAF;

}  // namespace

// Erase times go from milliseconds to microseconds in 32 bits, so a datasheet time must stay below
// about 4294967 ms, or 71 minutes.
FlashTiming DatasheetTiming(const FlashDatasheet& part) {
    FlashTiming t;
    t.pageProgramUs = part.sst ? part.byteProgramTypUs : part.pageProgramTypUs;
    t.chipEraseUs = part.chipEraseMaxMs * 1000u;
    t.sectorEraseUs = part.sectorEraseTypMs * 1000u;
    // Without a byte-program time, aaiByteUs keeps the default of FlashTiming.
    if (part.byteProgramTypUs != 0) t.aaiByteUs = part.byteProgramTypUs;
    return t;
}

// ---------------------------------------------------------------- the flash

SpiFlashModel::SpiFlashModel(const FlashDatasheet& part, IClock& clock)
    : m_part(part),
      m_clock(clock),
      m_pageSize(part.pageSize == 0 ? 1 : part.pageSize),
      m_bSst(part.sst),
      m_content(part.capacity, 0xFF),
      m_programmed(m_content.size(), 0),
      m_readBack(m_content.size(), 0),
      m_timing(DatasheetTiming(part)) {}

// Every identification command of the part answers these bytes instead.
void SpiFlashModel::SetId(const uint8_t aucId[3]) {
    std::memcpy(m_id, aucId, 3);
    m_bIdOverride = true;
}

bool SpiFlashModel::IsChipErase(uint8_t op) const {
    for (size_t i = 0; i < m_part.chipEraseCount; ++i)
        if (m_part.chipErase[i] == op) return true;
    return false;
}

const AddressedErase* SpiFlashModel::FindAddressedErase(uint8_t op) const {
    for (size_t i = 0; i < m_part.addressedEraseCount; ++i)
        if (m_part.addressedErases[i].command == op) return &m_part.addressedErases[i];
    return nullptr;
}

const IdAnswer* SpiFlashModel::FindIdAnswer(uint8_t op) const {
    for (size_t i = 0; i < m_part.idAnswerCount; ++i)
        if (m_part.idAnswers[i].command == op) return &m_part.idAnswers[i];
    return nullptr;
}

// Returns false so that a command handler can count the misuse and reject the frame in one
// statement. Commands rejected with a plain false are ignored without being counted.
bool SpiFlashModel::Refuse() {
    ++m_misuse;
    return false;
}

// The end of an operation takes effect only when someone asks. This call also drops the
// write-enable latch then, so code that depends on the latch must run after it.
bool SpiFlashModel::Busy() {
    if (m_bBusy && m_clock.NowUs() >= m_busyUntilUs) {
        m_bBusy = false;
        if (m_bClearWelAtEnd) m_bWel = false;
    }
    return m_bBusy;
}

// With a time of 0 the operation is over at once: the busy bit never shows and the latch is
// cleared here rather than in Busy.
void SpiFlashModel::StartBusy(uint32_t us, bool bClearWelAtEnd) {
    m_bClearWelAtEnd = bClearWelAtEnd;
    if (us == 0) {
        if (bClearWelAtEnd) m_bWel = false;
        return;
    }
    m_bBusy = true;
    m_busyUntilUs = m_clock.NowUs() + us;
    m_busyTotalUs += us;
}

uint8_t SpiFlashModel::Status() {
    // Must come before the latch is read, because Busy may clear it. A status of 0x03 during a
    // page program thus becomes 0x00 in one step, without showing 0x02 in between.
    const bool bBusy = Busy();
    return static_cast<uint8_t>(m_status | (m_bWel ? 0x02 : 0) | (bBusy ? 0x01 : 0));
}

// Shows the cell as a reader would find it, with stuck bits applied on top. The stored content
// stays unchanged, and read errors are not used up.
uint8_t SpiFlashModel::Peek(uint32_t address) const {
    address %= Size();
    uint8_t v = m_content[address];
    for (const FlashFaults::StuckBit& s : m_faults.stuckBits)
        if (s.address == address) v = s.bOne ? (v | s.mask) : (v & ~s.mask);
    return v;
}

uint8_t SpiFlashModel::ReadByte(uint32_t address) {
    address %= Size();
    uint8_t v = Peek(address);
    // Each read of the address uses up one of the remaining errors, so a later reading can return
    // the right byte.
    for (FlashFaults::ReadError& e : m_faults.readErrors) {
        if (e.address != address || e.remaining <= 0) continue;
        --e.remaining;
        v ^= e.xorMask;
    }
    m_readBack[address] = 1;
    return v;
}

// Keeps one half-open range around all changes, not a list. Changes at 10 and 1000 give 10 to
// 1001, including the untouched bytes between them.
void SpiFlashModel::MarkChanged(uint32_t from, uint32_t to) {
    m_changedFrom = std::min(m_changedFrom, from);
    m_changedTo = std::max(m_changedTo, to);
}

bool SpiFlashModel::TakeChanged(uint32_t& from, uint32_t& to) {
    // No change is stored as from above to, which also makes the first min and max work. The
    // caller's variables are left alone in that case.
    if (m_changedFrom >= m_changedTo) return false;
    from = m_changedFrom;
    to = m_changedTo;
    m_changedFrom = UINT32_MAX;
    m_changedTo = 0;
    return true;
}

void SpiFlashModel::ProgramByte(uint32_t address, uint8_t value) {
    address %= Size();
    // Programming 0x3C over 0xF0 leaves 0x30; getting a 1 back needs an erase.
    m_content[address] &= value;  // programming only clears bits
    MarkChanged(address, address + 1);
    m_programmed[address] = 1;
    // A reading made before this write no longer counts as a check of the byte.
    m_readBack[address] = 0;
}

bool SpiFlashModel::WriteLieAt(uint32_t address) const {
    return m_faults.bWriteLie && address >= m_faults.writeLieFrom && address <= m_faults.writeLieTo;
}

// The three bytes after the opcode come highest first, and the address wraps at the part's size:
// 12 34 56 is 0x123456, or 0x023456 on a part of 0x100000 bytes.
uint32_t SpiFlashModel::FrameAddress() const {
    if (m_frame.size() < 4) return 0;
    return (uint32_t(m_frame[1]) << 16 | uint32_t(m_frame[2]) << 8 | m_frame[3]) % Size();
}

// Starts a new frame only. The write-enable latch, the 0x50 enable and auto-address-increment mode
// carry over from earlier frames.
void SpiFlashModel::Select() {
    m_bSelected = true;
    m_frame.clear();
    m_frameLen = 0;
    m_bFrameBusy = false;
}

uint8_t SpiFlashModel::Exchange(uint8_t ucMosi) {
    // m_frameLen counts all the bytes clocked, while m_frame keeps at most kFrameKeep of them, so
    // length checks must use the counter.
    const size_t pos = m_frameLen++;
    if (m_frame.size() < kFrameKeep) m_frame.push_back(ucMosi);
    if (pos == 0) {
        // Busy is decided once, on the opcode, so a frame begun too early stays ignored even if
        // the part finishes during it. Busy stands first in the expression so that it runs for
        // each opcode and Execute finds the latch up to date.
        m_bFrameBusy = Busy() && ucMosi != kCmdReadStatus;
        return 0xFF;
    }
    const uint8_t cmd = m_frame[0];
    // Worked out anew for each byte, so holding the frame open and clocking on polls the part.
    if (cmd == kCmdReadStatus) return Status();
    if (m_bFrameBusy) return 0xFF;
    // Position 4 is the first byte after the opcode and address. ReadByte wraps at the end of the
    // array, so a long read continues at 0.
    if (cmd == kCmdRead && pos >= 4) return ReadByte(FrameAddress() + static_cast<uint32_t>(pos - 4));
    if (const IdAnswer* id = FindIdAnswer(cmd)) {
        // With three dummy bytes the answer starts at position 4, with none at position 1. It then
        // repeats for as long as the frame is clocked.
        const size_t skip = 1u + id->dummyBytes;
        if (pos < skip) return 0xFF;
        if (m_bIdOverride) return m_id[(pos - skip) % 3];
        return id->bytes[(pos - skip) % id->length];
    }
    return 0xFF;
}

// Commands that change the flash act here, on release, because only now is the length of the frame
// known. A second release, or one with no bytes clocked, does nothing.
void SpiFlashModel::Deselect() {
    if (!m_bSelected) return;
    m_bSelected = false;
    if (m_frameLen == 0) return;
    if (m_bFrameBusy) {
        m_bEwsr = false;  // a frame the busy part ignored still comes between 0x50 and 0x01
        Log(false);
        return;
    }
    Log(Execute());
}

void SpiFlashModel::Log(bool bAccepted) {
    if (!m_bLog) return;
    const uint8_t op = m_frame[0];
    const bool bAddr = (op == kCmdRead || op == kCmdPageProgram || op == kCmdAai || FindAddressedErase(op) != nullptr) &&
                       m_frameLen >= 4 && !(op == kCmdAai && m_frameLen == 2);
    const size_t header = bAddr ? 4 : 1;
    m_commands.push_back({op, bAddr ? FrameAddress() : 0,
                          static_cast<uint32_t>(m_frameLen > header ? m_frameLen - header : 0), bAccepted});
}

// Acts on the frame at chip-select release; true when the flash acted on it.
bool SpiFlashModel::Execute() {
    const uint8_t op = m_frame[0];
    // 0x50 enables only the command right after it.
    const bool bEwsr = m_bEwsr;
    m_bEwsr = false;
    if (m_bAai && op != kCmdAai && op != kCmdWriteDisable && op != kCmdReadStatus)
        return Refuse();  // only these are served in auto-address-increment mode
    switch (op) {
    case kCmdWriteEnable:
        if (m_frameLen != 1) return Refuse();
        m_bWel = true;
        return true;
    // Besides dropping the latch, this is the way to leave auto-address-increment mode before the
    // top of the array.
    case kCmdWriteDisable:
        if (m_frameLen != 1) return Refuse();
        m_bWel = false;
        m_bAai = false;
        return true;
    case kCmdEnableWriteStatus:
        if (!m_bSst || m_frameLen != 1) return false;
        m_bEwsr = true;
        return true;
    case kCmdWriteStatus: return DoWriteStatus(bEwsr);
    case kCmdPageProgram: return DoPageProgram();
    case kCmdAai: return m_bSst && DoAai();
    case kCmdRead:
    // The answer already went out byte by byte in Exchange; nothing is left to do on release.
    case kCmdReadStatus: return true;
    default: break;
    }
    if (IsChipErase(op)) return m_frameLen == 1 ? DoChipErase() : Refuse();
    if (const AddressedErase* erase = FindAddressedErase(op))
        return m_frameLen == 4 ? DoAddressedErase(erase->bytes) : Refuse();  // the address, and nothing more
    // Identification was also answered in Exchange. An unknown opcode is reported as not accepted
    // but does not count as misuse.
    return FindIdAnswer(op) != nullptr;
}

// The status byte is taken when chip select rises right after it; a frame
// with no data byte or with more is not executed (WEL stays as it was).
bool SpiFlashModel::DoWriteStatus(bool bEwsr) {
    if (!m_part.statusWrite) return false;
    const bool bAllowed = m_bWel || (m_bSst && bEwsr);
    if (!bAllowed || m_frameLen != 2) return Refuse();
    // Busy and write-enable are not stored in m_status; Status adds them from the model's own
    // state.
    uint8_t next = m_frame[1] & KeptBits();
    // With this fault the bits in 0x1C can still be set but not cleared: writing 0x00 over 0x1C
    // leaves 0x1C.
    if (m_faults.bProtectionStuck) next |= m_status & 0x1C;
    m_status = next;
    StartBusy(m_timing.statusWriteUs, true);
    return true;
}

bool SpiFlashModel::DoChipErase() {
    if (!m_bWel) return Refuse();
    if (Protected()) {
        // A protected part uses up the write enable even though nothing is erased, so the next
        // attempt needs a new 0x06.
        m_bWel = false;
        return Refuse();
    }
    // The content changes at once and only the busy time passes on the clock. A read started
    // meanwhile gets 0xFF, because Exchange ignores the frame.
    EraseRange(0, Size());
    StartBusy(m_timing.chipEraseUs, true);
    return true;
}

bool SpiFlashModel::DoAddressedErase(uint32_t blockBytes) {
    if (!m_bWel) return Refuse();
    if (Protected()) {
        m_bWel = false;
        return Refuse();
    }
    // Rounds down to the start of the block: 0x012345 with 4096-byte sectors gives 0x012000. The
    // block size must not be 0.
    const uint32_t base = FrameAddress() - FrameAddress() % blockBytes;
    // Cuts the block off at the end of the array when the capacity is not a multiple of the block
    // size.
    EraseRange(base, std::min(blockBytes, Size() - base));
    StartBusy(m_timing.sectorEraseUs, true);
    return true;
}

void SpiFlashModel::EraseRange(uint32_t from, uint32_t count) {
    std::fill_n(m_content.begin() + from, count, 0xFF);
    MarkChanged(from, from + count);
    // Applied after the fill, which would otherwise overwrite these faulty cells.
    for (const FlashFaults::EraseLeave& e : m_faults.eraseLeaves)
        if (e.address % Size() >= from && e.address % Size() < from + count) m_content[e.address % Size()] = e.value;
    std::fill_n(m_programmed.begin() + from, count, 0);
    std::fill_n(m_readBack.begin() + from, count, 0);
}

bool SpiFlashModel::DoPageProgram() {
    // Five bytes are the opcode, three address bytes and at least one data byte.
    if (!m_bWel || m_frameLen < 5) return Refuse();
    if (Protected()) {
        m_bWel = false;
        return Refuse();
    }
    const uint32_t address = FrameAddress();
    // Only the start address decides for the whole page. The part does not go busy either, so only
    // reading back reveals the missing data.
    if (WriteLieAt(address)) {
        m_bWel = false;  // looks finished; nothing was written
        return true;
    }
    const size_t dataLen = m_frame.size() - 4;  // bytes kept of this frame
    if (m_bSst) {
        // Such a part takes one byte per command; further data in the frame is dropped.
        ProgramByte(address, m_frame[4]);
        StartBusy(m_timing.aaiByteUs, true);
        return true;
    }
    // More data than a page keeps the last page's worth; the address wraps
    // inside its page.
    const size_t first = dataLen > m_pageSize ? dataLen - m_pageSize : 0;
    const uint32_t pageBase = address - address % m_pageSize;
    // Skipped bytes still move the address. With 256-byte pages, address 0x1F0 and 300 data bytes,
    // the first 44 are dropped and writing starts at (240 + 44) % 256 = 28 in the page at 0x100.
    uint32_t offset = (address % m_pageSize + static_cast<uint32_t>(first)) % m_pageSize;
    for (size_t i = first; i < dataLen; ++i) {
        ProgramByte(pageBase + offset, m_frame[4 + i]);
        offset = (offset + 1) % m_pageSize;
    }
    StartBusy(m_timing.pageProgramUs, true);
    return true;
}

// The opening frame carries opcode, address and one byte; each following frame carries only opcode
// and byte, and the address is kept here between them. The latch and protection are tested only on
// the opening frame.
bool SpiFlashModel::DoAai() {
    if (!m_bAai) {
        if (!m_bWel || m_frameLen != 5) return Refuse();
        if (Protected()) {
            m_bWel = false;
            return Refuse();
        }
        m_bAai = true;
        m_aaiAddress = FrameAddress();
    } else if (m_frameLen != 2) {
        return Refuse();
    }
    // The data byte is last in both forms: index 4 in the opening frame and index 1 in a
    // continuing one.
    const uint8_t value = m_frame[m_frameLen - 1];
    // Tested for each byte, so a sequence can run into and out of the faulty range. The address
    // advances either way.
    if (!WriteLieAt(m_aaiAddress)) {
        ProgramByte(m_aaiAddress, value);
        StartBusy(m_timing.aaiByteUs, false);  // WEL stays set until 0x04
    }
    // The byte at the top of the array ends the sequence: the address does
    // not wrap to 0, and further 0xAF bytes are refused.
    if (++m_aaiAddress >= Size()) {
        m_bAai = false;
        m_bWel = false;
    }
    return true;
}

// ------------------------------------------------------------ the interface

SpiInterfaceModel::SpiInterfaceModel(std::unique_ptr<SpiFlashModel> flash, std::string strStateFile)
    : m_flash(std::move(flash)), m_strStateFile(std::move(strStateFile)) {}

// The -1 matches no status byte, so the WriteThrough below stores the status at once, together
// with changes made before the files were attached.
void SpiInterfaceModel::KeepState(std::unique_ptr<StateFile> cells, std::shared_ptr<StateFile> registers) {
    m_cells = std::move(cells);
    m_registers = std::move(registers);
    m_savedStatus = -1;
    WriteThrough();
}

bool SpiInterfaceModel::SaveState() {
    if (!m_flash || !m_cells) return true;
    uint32_t from = 0, to = 0;
    // The whole array is written next, so the pending range is taken only to empty it, and
    // WriteThrough does not write it again.
    m_flash->TakeChanged(from, to);
    if (!m_cells->Write(0, m_flash->Content().data(), m_flash->Size())) return false;
    m_savedStatus = -1;
    WriteThrough();
    return StateError().empty();
}

std::string SpiInterfaceModel::StateError() const {
    if (m_cells && m_cells->Failed()) return m_cells->Error();
    if (m_registers && m_registers->Failed()) return m_registers->Error();
    return "";
}

// Runs each time chip select is released, so the files follow the flash command by command. Only
// the changed range is written, and the status only when it differs from the last one saved.
void SpiInterfaceModel::WriteThrough() {
    if (!m_flash || !m_cells) return;
    uint32_t from = 0, to = 0;
    if (m_flash->TakeChanged(from, to)) m_cells->Write(from, m_flash->Content().data() + from, to - from);
    const uint8_t status = m_flash->KeptStatus();
    if (m_registers && status != m_savedStatus) {
        const uint8_t kept[2] = {kStatusMark, status};
        // The saved value moves on only after a successful write, so a failed one is not mistaken
        // for stored state.
        if (m_registers->Write(kStatusMarkAt, kept, 2)) m_savedStatus = status;
    }
    // A state file that cannot be written shows up as hung hardware: ReadControl reports busy and
    // WriteControl starts no more steps.
    if (!StateError().empty()) m_bStuckBusy = true;
}

uint8_t SpiInterfaceModel::Exchange(uint8_t mosi) { return m_flash ? m_flash->Exchange(mosi) : 0xFF; }

void SpiInterfaceModel::CountMisuse(DeviceMisuse& misuse) const {
    misuse.spiInterface += m_misuse;
    if (m_flash) misuse.flash += m_flash->Misuse();
}

bool SpiInterfaceModel::Stalled() {
    // A stall end of 0 means no time limit, so the clock does not end such a stall.
    if (m_bStalled && m_stallUntilUs != 0 && m_clock != nullptr && m_clock->NowUs() >= m_stallUntilUs)
        m_bStalled = false;
    return m_bStalled;
}

// True when this step is one the station stalls on; the stall then begins.
bool SpiInterfaceModel::TakeStall(uint8_t control) {
    for (SpiStall& st : m_stalls) {
        // A negative opcode matches whatever is sent; otherwise it is compared with the first data
        // byte, which holds the opcode on the step that begins a command.
        if (st.control != control || st.count == 0 || (st.opcode >= 0 && st.opcode != m_data[0])) continue;
        // Lets the first matching steps through: skip 2 and count 1 stall the third match.
        if (st.skip > 0) {
            --st.skip;
            continue;
        }
        --st.count;
        m_bStalled = true;
        m_stallUntilUs = st.stallUs == 0 || m_clock == nullptr ? 0 : m_clock->NowUs() + st.stallUs;
        return true;
    }
    return false;
}

uint8_t SpiInterfaceModel::ReadControl() {
    bool bBusy = m_bStuckBusy || Stalled();
    // A step takes a few microseconds of the station's clock: once they have
    // passed it is over, however few readings were made (a fast scaled clock).
    if (m_busyLeft > 0 && m_clock != nullptr && m_clock->NowUs() >= m_busyUntilUs) m_busyLeft = 0;
    // Each reading uses up one busy answer, so a poll loop also ends when the clock is slow to
    // move or absent.
    if (m_busyLeft > 0) {
        --m_busyLeft;
        bBusy = true;
    }
    // Received bytes reach the data registers only when a control reading finds the interface
    // idle, so software must poll control before it takes the data.
    if (!bBusy && m_bReceivePending) {
        std::memcpy(m_data, m_received, sizeof m_data);
        m_bReceivePending = false;
    }
    // Bit 0x20 is the live busy flag; whatever was written there is replaced, and the other bits
    // read back as written.
    return static_cast<uint8_t>((m_control & ~0x20) | (bBusy ? 0x20 : 0));
}

void SpiInterfaceModel::Transfer(bool bSend, uint32_t count) {
    if (!m_bSelected) {
        // There is no separate select step: the first transfer after a release opens the frame,
        // and later ones extend it.
        m_bSelected = true;
        if (m_flash) m_flash->Select();
    }
    // Starting from the current data keeps the bytes beyond the count unchanged when a short
    // receive is copied back.
    std::memcpy(m_received, m_data, sizeof m_data);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t in = Exchange(bSend ? m_data[i] : 0x00);
        if (!bSend) m_received[i] = in;
    }
    m_busyLeft = m_busyReadings;
    if (m_clock != nullptr) m_busyUntilUs = m_clock->NowUs() + kSpiStepMaxUs;
    if (bSend) return;
    if (m_busyLeft == 0) std::memcpy(m_data, m_received, sizeof m_data);
    else m_bReceivePending = true;
}

void SpiInterfaceModel::WriteControl(uint8_t value) {
    m_control = value;
    if (m_bStuckBusy) return;
    // Handled before the busy test, so releasing chip select is accepted even during a step or a
    // stall.
    if (value == 0x10) {
        // The flash executes its command inside Deselect, so WriteThrough has to follow for the
        // change to reach the files.
        if (m_bSelected && m_flash) m_flash->Deselect();
        m_bSelected = false;
        WriteThrough();
        return;
    }
    // The low three bits are the byte count: 0x2B sends three bytes and 0x22 receives two.
    const bool bSend = value >= 0x29 && value <= 0x2C;
    const bool bReceive = value >= 0x21 && value <= 0x24;
    if ((!bSend && !bReceive) || m_busyLeft > 0 || Stalled()) {
        ++m_misuse;
        return;
    }
    // A stalled step is dropped, not delayed: the flash sees none of its bytes, even after the
    // stall has ended.
    if (TakeStall(value)) return;
    Transfer(bSend, value & 0x07u);
}

bool SpiInterfaceModel::ReadConfig(uint32_t offset, uint32_t width, uint32_t& value) {
    if (!Claims(offset, width)) return false;
    value = 0;
    for (uint32_t i = 0; i < width; ++i) {
        const uint32_t at = offset + i;
        uint8_t b = 0;
        if (at >= 0xF0 && at <= 0xF3) {
            // Comparing with the first offset counts a wide early read once, not once per byte.
            if (m_bReceivePending && at == offset) ++m_misuse;  // the result is not there yet
            b = m_data[at - 0xF0];
        } else if (at == 0xF4) {
            b = ReadControl();
        }
        value |= uint32_t(b) << (8 * i);
    }
    return true;
}

bool SpiInterfaceModel::WriteConfig(uint32_t offset, uint32_t width, uint32_t value) {
    if (!Claims(offset, width)) return false;
    // The early write is counted but still lands in the data registers below.
    if ((m_busyLeft > 0 || m_bStuckBusy || Stalled()) && offset < 0xF4) ++m_misuse;  // data written during a transfer
    // Going upwards puts the data bytes in place before the control byte at 0xF4 starts a transfer
    // that uses them.
    for (uint32_t i = 0; i < width; ++i) {
        const uint32_t at = offset + i;
        const uint8_t b = static_cast<uint8_t>(value >> (8 * i));
        if (at >= 0xF0 && at <= 0xF3) m_data[at - 0xF0] = b;
        else if (at == 0xF4) WriteControl(b);
    }
    return true;
}

SpiInterfaceModel* FindSpiInterface(SimStation& station, uint8_t bus, uint8_t device, uint8_t function) {
    SimFunction* fn = station.FindFunction(bus, device, function);
    return fn == nullptr ? nullptr : fn->FindDevice<SpiInterfaceModel>();
}

}  // namespace j45x::sim
