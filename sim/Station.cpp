/*
 * Simulates a machine's PCI configuration space, ECAM range and RAM behind the calls of a
 * hardware-access driver. The calls from LoadZelIODriver to WriteMEM take the station's lock,
 * count themselves and charge the clock before they act. Configuration calls find their function
 * by bus, device and function; memory calls go through a window handle to a physical address,
 * which is then either ECAM space of a function or a sparse RAM page. Inside a function the
 * attached devices are asked in order and the first that claims an access serves it, otherwise
 * plain byte arrays do. Helpers such as Lookup, Translate and TakeFault take no lock and rely on
 * the caller holding it.
 */
#include "base/ByteOrder.h"
#include "sim/Station.h"

#include <signal.h>

#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/Paths.h"
#include "sim/SpiFlashModel.h"
#include "sim/StateFile.h"

namespace j45x::sim {

namespace {
constexpr uint32_t kPage = 4096;
constexpr uint64_t kEcamSize = 256ull << 20;  // 256 buses of 1 MB
constexpr uint32_t kAllOnes = 0xFFFFFFFF;
// Returned by ReadMEM and WriteMEM when the handle names no open window or the access does not fit
// it.
constexpr int32_t kWindowError = -1;

// Width 4 is handled apart because shifting a 32-bit value by 32 is undefined; width 1 gives 0xFF.
uint32_t WidthMask(uint32_t width) { return width >= 4 ? kAllOnes : (1u << (8 * width)) - 1; }
}  // namespace

// ---------------------------------------------------------------- SimFunction

SimFunction::SimFunction(uint8_t bus, uint8_t device, uint8_t function, uint16_t vendorId, uint16_t deviceId)
    : m_bus(bus), m_device(device), m_function(function) {
    // Low byte first, so a 32-bit read at offset 0 yields the device ID in the high half and the
    // vendor ID in the low half.
    m_config[0] = vendorId & 0xFF;
    m_config[1] = vendorId >> 8;
    m_config[2] = deviceId & 0xFF;
    m_config[3] = deviceId >> 8;
}

// Goes past the devices and does not write the state file itself. Offsets wrap inside the 4 KB
// space: a write at 0xFFE lands in 0xFFE, 0xFFF, 0x000 and 0x001.
void SimFunction::SetRegister32(uint32_t offset, uint32_t value) {
    for (uint32_t i = 0; i < 4; ++i) m_registers[(offset + i) & 0xFFF] = static_cast<uint8_t>(value >> (8 * i));
}

// Reads the stored bytes without asking the devices, so it has none of the side effects ReadMmio
// can have.
uint32_t SimFunction::Register32(uint32_t offset) const {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; ++i) v |= uint32_t(m_registers[(offset + i) & 0xFFF]) << (8 * i);
    return v;
}

// The current registers overwrite what the file held, so saved content that should survive has to
// be in m_registers before this call.
void SimFunction::KeepRegisters(std::shared_ptr<StateFile> file) {
    m_registerState = std::move(file);
    if (!m_registerState) return;
    m_registerState->Write(0, m_registers.data(), m_registers.size());
    // A new or short file gets zeros in its last two bytes: it reaches full size and carries no
    // status mark. A full-size file keeps the flash status it already has.
    if (m_registerState->Saved().size() < kRegisterStateSize) {
        const uint8_t noStatus[kRegisterStateSize - kStatusMarkAt] = {};
        m_registerState->Write(kStatusMarkAt, noStatus, sizeof noStatus);
    }
    m_savedRegisters = m_registers;
}

// Called after every register access: a read can change bytes too (a run that
// finishes sets its status, a power sequence its ready bit).
void SimFunction::WriteRegistersThrough() {
    // Past this line at least one byte differs, which is what stops the two loops below; neither
    // checks bounds.
    if (!m_registerState || m_registers == m_savedRegisters) return;
    // Finds the smallest span holding all changes: bytes changed at 0xC42 and 0xC45 give from
    // 0xC42 and to 0xC46, so four bytes are written.
    size_t from = 0, to = m_registers.size();
    while (m_registers[from] == m_savedRegisters[from]) ++from;
    while (m_registers[to - 1] == m_savedRegisters[to - 1]) --to;
    // The snapshot moves on only after a successful write, so it does not claim bytes the file
    // never took.
    if (m_registerState->Write(from, m_registers.data() + from, to - from))
        std::copy(m_registers.begin() + from, m_registers.begin() + to, m_savedRegisters.begin() + from);
}

uint32_t SimFunction::ReadConfig(uint32_t offset, uint32_t width) {
    uint32_t value = 0;
    for (auto& d : m_devices)
        if (d->ReadConfig(offset, width, value)) return value & WidthMask(width);
    // No device claimed the access: the value is built low byte first, with offsets wrapping at
    // 256 bytes.
    for (uint32_t i = 0; i < width; ++i) value |= uint32_t(m_config[(offset + i) & 0xFF]) << (8 * i);
    return value;
}

void SimFunction::WriteConfig(uint32_t offset, uint32_t width, uint32_t value) {
    for (auto& d : m_devices)
        if (d->WriteConfig(offset, width, value)) return;
    // Checked byte by byte, so a write that straddles the IDs still takes effect in part: four
    // bytes at offset 2 change only 4 and 5.
    for (uint32_t i = 0; i < width; ++i) {
        uint32_t at = (offset + i) & 0xFF;
        if (at >= 4) m_config[at] = static_cast<uint8_t>(value >> (8 * i));  // the IDs are read-only
    }
}

uint32_t SimFunction::ReadMmio(uint32_t offset, uint32_t width) {
    uint32_t value = 0;
    for (auto& d : m_devices)
        if (d->ReadMmio(offset, width, value)) {
            WriteRegistersThrough();
            return value & WidthMask(width);
        }
    // A plain read changes no register, so this path needs no write-through.
    for (uint32_t i = 0; i < width; ++i) value |= uint32_t(m_registers[(offset + i) & 0xFFF]) << (8 * i);
    return value;
}

void SimFunction::WriteMmio(uint32_t offset, uint32_t width, uint32_t value) {
    bool served = false;
    for (auto& d : m_devices)
        if (d->WriteMmio(offset, width, value)) {
            served = true;
            break;
        }
    if (!served)
        for (uint32_t i = 0; i < width; ++i)
            m_registers[(offset + i) & 0xFFF] = static_cast<uint8_t>(value >> (8 * i));
    // Runs for both paths, since a device may change other registers than the one written.
    WriteRegistersThrough();
}

void SimFunction::DriverLoaded() {
    for (auto& d : m_devices) d->OnDriverLoad();
}

void SimFunction::DriverUnloaded() {
    for (auto& d : m_devices) d->OnDriverUnload();
}

void SimFunction::CountMisuse(DeviceMisuse& misuse) const {
    for (const auto& d : m_devices) d->CountMisuse(misuse);
}

// ----------------------------------------------------------------- SimStation

SimStation::SimStation(IClock& clock) : m_clock(clock) {}

SimStation::~SimStation() = default;

void SimStation::Charge() {
    // Callers count the access before coming here, so the total includes the current one and the
    // process dies before that access has any effect. SIGKILL cannot be caught: no destructor or
    // handler runs, and the state files stay as the last completed write left them.
    m_clock.Charge(m_accessTimeUs);
    if (m_dieAtAccess != 0 && m_stats.Total() >= m_dieAtAccess) ::raise(SIGKILL);
}

// Reports the first error found: the statistics file, then for each function its register file
// before its flash. Empty when nothing failed.
std::string SimStation::StateError() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_statisticsError.empty()) return m_statisticsError;
    for (auto& [key, fn] : m_functions) {
        if (const auto& regs = fn->RegisterState(); regs && regs->Failed()) return regs->Error();
        if (auto* spi = fn->FindDevice<SpiInterfaceModel>())
            if (std::string e = spi->StateError(); !e.empty()) return e;
    }
    return "";
}

SimFunction& SimStation::AddFunction(uint8_t bus, uint8_t device, uint8_t function, uint16_t vendorId,
                                     uint16_t deviceId) {
    auto fn = std::make_unique<SimFunction>(bus, device, function, vendorId, deviceId);
    SimFunction& ref = *fn;
    // A function already at this address is replaced, so references to the old one must not be
    // used afterwards.
    m_functions[Key(bus, device, function)] = std::move(fn);
    return ref;
}

SimFunction* SimStation::FindFunction(uint8_t bus, uint8_t device, uint8_t function) {
    return Lookup(bus, device, function);
}

std::vector<SimFunction*> SimStation::Controllers() {
    std::vector<SimFunction*> out;
    for (auto& [key, fn] : m_functions)
        if (fn->IsController()) out.push_back(fn.get());
    return out;
}

SimFunction* SimStation::Lookup(uint32_t bus, uint32_t device, uint32_t function) {
    // Numbers out of range mean "no function there" and are turned away before a key is built from
    // them.
    if (bus > 255 || device > 31 || function > 7) return nullptr;
    auto it = m_functions.find(Key(bus, device, function));
    return it == m_functions.end() ? nullptr : it->second.get();
}

// Places data in RAM directly, without ECAM decoding, and creates the pages it touches; that also
// makes those pages writable through WriteMEM.
void SimStation::WritePhysical(uint32_t address, const void* data, size_t count) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < count; ++i) {
        uint32_t a = address + static_cast<uint32_t>(i);
        auto [it, fresh] = m_ram.try_emplace(a / kPage);
        // The rest of a new page keeps reading 0xFF, as it did before the page existed.
        if (fresh) it->second.fill(0xFF);
        it->second[a % kPage] = p[i];
    }
}

void SimStation::ReadPhysical(uint32_t address, void* out, size_t count) const {
    auto* p = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < count; ++i) {
        uint32_t a = address + static_cast<uint32_t>(i);
        // Looks up without creating: WritePhysicalLocked takes the existence of a page as the sign
        // that RAM is there.
        auto it = m_ram.find(a / kPage);
        p[i] = it == m_ram.end() ? 0xFF : it->second[a % kPage];
    }
}

void SimStation::Note(Access::Kind kind, uint32_t bus, uint32_t device, uint32_t function, uint32_t address,
                      uint32_t width, uint32_t value) {
    // Accesses refused by a fault or a bad window return before they reach this, so the journal
    // lacks them.
    if (m_bJournal)
        m_journal.push_back({kind, uint8_t(bus), uint8_t(device), uint8_t(function), address, width, value});
}

uint32_t SimStation::LoadZelIODriver() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_stats.load;
    Charge();
    // A failing load has already been counted and charged, and the devices are not told of it.
    if (m_bLoadFails) return 0;
    // Devices hear only of a real change, so loading twice notifies them once.
    if (!m_bLoaded)
        for (auto& [key, fn] : m_functions) fn->DriverLoaded();
    m_bLoaded = true;
    return 1;
}

uint32_t SimStation::UnloadZelIODriver() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_stats.unload;
    Charge();
    if (m_bLoaded)
        for (auto& [key, fn] : m_functions) fn->DriverUnloaded();
    m_bLoaded = false;
    // Windows left open end here; using their handles later counts as misuse.
    m_windows.clear();
    // A failed write does not change the return value; it is kept for StateError.
    if (!m_statisticsFile.empty()) WriteStatistics(m_statisticsFile);
    return 1;
}

uint32_t SimStation::PCI_Read_BYTE(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_stats.cfgReadByte;
    Charge();
    SimFunction* fn = Lookup(bus, device, function);
    // A missing function reads as all ones, as on a PCI bus. Offsets above 0xFF are not reachable
    // by this call, only through a mapped ECAM window.
    uint32_t v = fn == nullptr || offset > 0xFF ? 0xFF : fn->ReadConfig(offset, 1);
    Note(Access::CfgReadByte, bus, device, function, offset, 1, v);
    return v;
}

uint32_t SimStation::PCI_Read_DWORD(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_stats.cfgReadDword;
    Charge();
    SimFunction* fn = Lookup(bus, device, function);
    // 0xFC is the last offset where four bytes still fit in the 256-byte space.
    uint32_t v = fn == nullptr || offset > 0xFC ? kAllOnes : fn->ReadConfig(offset, 4);
    Note(Access::CfgReadDword, bus, device, function, offset, 4, v);
    return v;
}

uint32_t SimStation::PCI_Write_Byte(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
                                    uint32_t value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_stats.cfgWriteByte;
    Charge();
    // A write refused by a fault returns 1 and is neither journaled nor carried out.
    if (TakeConfigWriteFault(bus, device, function, offset, 1)) return 1;
    Note(Access::CfgWriteByte, bus, device, function, offset, 1, value & 0xFF);
    // A write to an absent function or beyond the space is dropped, yet the call still reports
    // success.
    if (SimFunction* fn = Lookup(bus, device, function); fn != nullptr && offset <= 0xFF)
        fn->WriteConfig(offset, 1, value & 0xFF);
    return 0;
}

uint32_t SimStation::PCI_Write_DWORD(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
                                     uint32_t value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_stats.cfgWriteDword;
    Charge();
    if (TakeConfigWriteFault(bus, device, function, offset, 4)) return 1;
    Note(Access::CfgWriteDword, bus, device, function, offset, 4, value);
    if (SimFunction* fn = Lookup(bus, device, function); fn != nullptr && offset <= 0xFC)
        fn->WriteConfig(offset, 4, value);
    return 0;
}

MappedAddr SimStation::MapZelIO(uint32_t physical, uint32_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_stats.map;
    Charge();
    SimFunction* fn = nullptr;
    uint32_t offset = 0;
    // With the firmware hidden only ECAM addresses can be mapped. An address whose function is
    // absent still qualifies, because DecodeEcam tests the range alone.
    if (m_bFirmwareHidden && !DecodeEcam(physical, fn, offset)) return 0;
    uint32_t id = m_nextWindow++;
    // Id 0 is skipped on wrap-around, since a handle of 0 tells the caller that mapping failed.
    if (m_nextWindow == 0) m_nextWindow = 1;
    m_windows[id] = {physical, length};
    // The id sits in the high half and the physical address in the low half, so callers can add
    // offsets to the handle: id 3 at 0xE0100000 gives 0x3E0100000.
    return (MappedAddr(id) << 32) | physical;
}

uint32_t SimStation::UnmapZelIO(MappedAddr mapped, uint32_t /*length*/) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_stats.unmap;
    Charge();
    // The id alone picks the window. An unknown or already closed one is counted, but the call
    // still returns 0.
    if (m_windows.erase(static_cast<uint32_t>(mapped >> 32)) == 0) ++m_stats.misuse;
    return 0;
}

bool SimStation::Translate(MappedAddr address, uint32_t width, uint32_t& physical) {
    auto it = m_windows.find(static_cast<uint32_t>(address >> 32));
    if (it == m_windows.end() || (width != 1 && width != 4)) return false;
    physical = static_cast<uint32_t>(address);
    // Done in 64 bits so that offset plus width cannot wrap. In a window of 0x1000 bytes a 4-byte
    // access at 0xFFC passes and one at 0xFFD does not.
    uint64_t offset = uint64_t(physical) - it->second.physical;
    return physical >= it->second.physical && offset + width <= it->second.length;
}

namespace {

// The fault is met by this access (it covers the fault's address, the skip
// is used up, the count not): counted.
bool Meets(MemFault& f, uint32_t physical, uint32_t width) {
    // The sum is 64-bit so an access at the top of the address space does not wrap. A remaining
    // count of 0 means used up; a negative one is never decremented and lasts for good.
    if (f.dwAddress < physical || f.dwAddress >= uint64_t(physical) + width || f.iRemaining == 0) return false;
    // With a skip of 2 and a count of 1, the first two covering accesses go through, the third
    // meets the fault and later ones pass.
    if (f.dwSkip > 0) {
        --f.dwSkip;
        return false;
    }
    if (f.iRemaining > 0) --f.iRemaining;
    return true;
}

}  // namespace

uint32_t SimStation::LostBytes(uint32_t physical, uint32_t width) {
    uint32_t mask = 0;
    // Goes through the whole list, as several faults may hit different bytes of one write. A
    // 4-byte write at 0x1000 with a fault at 0x1002 gives the mask 0x00FF0000.
    for (MemFault& f : m_lostWrites)
        if (Meets(f, physical, width)) mask |= 0xFFu << (8 * (f.dwAddress - physical));
    return mask;
}

void SimStation::NoteFailure(const MemFault& fault, const std::string& text) {
    // Kept per thread, so LastFailure gives each caller its own reason; a reason set in the fault
    // replaces the generated text.
    m_failures[std::this_thread::get_id()] = fault.strReason.empty() ? text : fault.strReason;
}

int32_t SimStation::TakeFault(std::vector<MemFault>& faults, const char* kind, uint32_t physical, uint32_t width) {
    for (MemFault& f : faults) {
        // The first fault met wins, and those after it in the list keep their skip and count for
        // this access.
        if (!Meets(f, physical, width)) continue;
        char text[96];
        std::snprintf(text, sizeof text, "the station's %s fault at 0x%08X (code %d)", kind, f.dwAddress, f.iCode);
        NoteFailure(f, text);
        return f.iCode;
    }
    return 0;
}

bool SimStation::TakeConfigWriteFault(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
                                      uint32_t width) {
    for (ConfigWriteFault& f : m_configWriteFaults) {
        // Meets has to come last: it uses up skip and count, which accesses to other functions
        // must not do.
        if (Key(f.bus, f.device, f.function) != Key(bus, device, function) || !Meets(f.at, offset, width)) continue;
        char text[96];
        std::snprintf(text, sizeof text, "the station's config_write fault at %02X:%02X.%X offset 0x%02X", f.bus,
                      f.device, f.function, f.at.dwAddress);
        NoteFailure(f.at, text);
        return true;
    }
    return false;
}

std::string SimStation::LastFailure() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A later successful call does not clear the text, so it only means something right after a
    // call that failed.
    auto it = m_failures.find(std::this_thread::get_id());
    return it == m_failures.end() ? std::string() : it->second;
}

bool SimStation::DecodeEcam(uint32_t physical, SimFunction*& function, uint32_t& offset) {
    // A base of 0 means the station has no ECAM range.
    if (m_ecamBase == 0 || physical < m_ecamBase || uint64_t(physical) - m_ecamBase >= kEcamSize) return false;
    uint32_t rel = physical - m_ecamBase;
    // An offset of 0x108C42 from the base splits into bus 1, device 1, function 0 and register
    // 0xC42. The function may come back null although the result is true, which callers must
    // check.
    function = Lookup(rel >> 20, (rel >> 15) & 0x1F, (rel >> 12) & 0x7);
    offset = rel & 0xFFF;
    return true;
}

uint32_t SimStation::ReadPhysicalLocked(uint32_t physical, uint32_t width) {
    SimFunction* fn = nullptr;
    uint32_t offset = 0;
    if (DecodeEcam(physical, fn, offset)) {
        if (fn == nullptr) return WidthMask(width);
        // The first 256 bytes are the same configuration space the PCI calls reach; the rest are
        // the function's registers.
        return offset < 0x100 ? fn->ReadConfig(offset, width) : fn->ReadMmio(offset, width);
    }
    uint8_t bytes[4] = {};
    ReadPhysical(physical, bytes, width);
    return LoadLe(bytes, width);
}

void SimStation::WritePhysicalLocked(uint32_t physical, uint32_t width, uint32_t value) {
    SimFunction* fn = nullptr;
    uint32_t offset = 0;
    if (DecodeEcam(physical, fn, offset)) {
        if (fn == nullptr) return;
        if (offset < 0x100) fn->WriteConfig(offset, width, value);
        else fn->WriteMmio(offset, width, value);
        return;
    }
    // Only RAM the station was given can be written; the rest of the address
    // space is not memory.
    if (m_ram.count(physical / kPage) == 0) return;
    uint8_t bytes[4];
    StoreLe(bytes, value, width);
    WritePhysical(physical, bytes, width);
}

int32_t SimStation::ReadMEM(MappedAddr address, uint32_t width, uint32_t* pValue) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_stats.readMem;
    Charge();
    uint32_t physical = 0;
    if (!Translate(address, width, physical)) {
        ++m_stats.misuse;
        return kWindowError;
    }
    // On a fault or a bad window *pValue is left untouched.
    if (int32_t rc = TakeFault(m_readFaults, "read_mem", physical, width); rc != 0) return rc;
    *pValue = ReadPhysicalLocked(physical, width);
    Note(Access::ReadMem, 0, 0, 0, physical, width, *pValue);
    return 0;
}

int32_t SimStation::WriteMEM(MappedAddr address, uint32_t width, const uint32_t* pValue) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_stats.writeMem;
    Charge();
    uint32_t physical = 0;
    if (!Translate(address, width, physical)) {
        ++m_stats.misuse;
        return kWindowError;
    }
    if (int32_t rc = TakeFault(m_writeFaults, "write_mem", physical, width); rc != 0) return rc;
    uint32_t value = *pValue & WidthMask(width);
    // Journals the value the caller tried to write, before lost bytes are taken out.
    Note(Access::WriteMem, 0, 0, 0, physical, width, value);
    // Lost bytes keep their old content: writing 0x11223344 over 0xAABBCCDD with mask 0x0000FF00
    // stores 0x1122CC44. The old value is read through the devices, with any side effects such a
    // read has, but is not counted as a driver access.
    if (const uint32_t lost = LostBytes(physical, width); lost != 0)
        value = (value & ~lost) | (ReadPhysicalLocked(physical, width) & lost);
    WritePhysicalLocked(physical, width, value);
    return 0;
}

// Takes no lock, because WriteStatistics calls it while UnloadZelIODriver holds the mutex, and
// locking that again would deadlock.
DeviceMisuse SimStation::Misuse() const {
    DeviceMisuse misuse;
    for (const auto& [key, fn] : m_functions) fn->CountMisuse(misuse);
    return misuse;
}

bool SimStation::ReadOsMcfgTable(std::vector<uint8_t>& table) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The table is offered only while the firmware is hidden; otherwise it has to be found in
    // memory.
    if (!m_bFirmwareHidden || m_osMcfg.empty()) return false;
    table = m_osMcfg;
    return true;
}

bool SimStation::WriteStatistics(const std::string& path) {
    // Collected from the devices at this moment, apart from the "misuse" entry, which counts the
    // station's own bad window uses.
    const DeviceMisuse devices = Misuse();
    nlohmann::json j = {
        {"LoadZelIODriver", m_stats.load},   {"UnloadZelIODriver", m_stats.unload},
        {"PCI_Read_BYTE", m_stats.cfgReadByte}, {"PCI_Read_DWORD", m_stats.cfgReadDword},
        {"PCI_Write_Byte", m_stats.cfgWriteByte}, {"PCI_Write_DWORD", m_stats.cfgWriteDword},
        {"MapZelIO", m_stats.map},           {"UnmapZelIO", m_stats.unmap},
        {"ReadMEM", m_stats.readMem},        {"WriteMEM", m_stats.writeMem},
        {"misuse", m_stats.misuse},          {"total", m_stats.Total()},
        {"flash_misuse", devices.flash},     {"spi_interface_misuse", devices.spiInterface},
        {"loopback_misuse", devices.loopback},
        {"simulated_ms", m_clock.NowMs()},
    };
    // Only ever a regular file that is none of the station's own: a statistics
    // file named as a FIFO, a device or a state file is refused instead of
    // blocking the unload or replacing what it names.
    std::string why;
    if (platform::WriteFileChecked(path, j.dump(2) + "\n", m_statisticsProtect, why)) return true;
    m_statisticsError = "statistics file " + path + " could not be written: " + why;
    return false;
}

}  // namespace j45x::sim
