// The controller register space and the physical-memory block transfers.
//
// Memory-space writes are paced: the register pause (100 ms unless the site
// configured otherwise) after every 4-byte write, after the last single byte
// and before each unaligned one, 250 ms when a transfer crosses into a new
// 4 KB window. Reads of memory-space registers add the register pause. The
// loopback test's timing relies on these pauses.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "hw/RegisterAccess.h"

#include "base/ByteOrder.h"
#include "base/ErrorCodes.h"

namespace j45x {

namespace {

constexpr uint32_t kWindow = 4096;
constexpr uint16_t kConfigSpaceEnd = 0x100;
constexpr uint32_t kRegisterSpaceEnd = 0x1000;
constexpr uint32_t kRegisterReadMax = 128;  // a register read, alignment bytes included

// One mapped 4 KB window that follows a transfer across window ends and is
// always unmapped when the transfer ends.
class Window {
public:
    Window(IAccessLib& lib, uint32_t dwPhys) : m_lib(lib), m_start(dwPhys) { Map(); }
    ~Window() { Unmap(); }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    bool Mapped() const { return m_mapped != 0; }
    bool AtEnd(uint32_t dwPhys) const { return dwPhys - m_start >= kWindow; }
    void MoveTo(uint32_t dwPhys) {
        Unmap();
        m_start = dwPhys;
        Map();
    }
    MappedAddr At(uint32_t dwPhys) const { return m_mapped + (dwPhys - m_start); }

private:
    void Map() { m_mapped = m_lib.MapZelIO(m_start, kWindow); }
    void Unmap() {
        if (m_mapped != 0) m_lib.UnmapZelIO(m_mapped, kWindow);
        m_mapped = 0;
    }

    IAccessLib& m_lib;
    uint32_t m_start;
    MappedAddr m_mapped = 0;
};

}  // namespace

int32_t RegisterAccess::ReadPhysBlock(uint32_t dwPhys, uint8_t* pOut, uint32_t dwCount) {
    if (dwCount < 4) return ERR_INVALID_PARAMETER;
    Window window(m_lib, dwPhys);
    if (!window.Mapped()) return ERR_IO;
    std::vector<uint8_t> copy(dwCount);
    uint32_t pos = 0;
    auto nextAddress = [&]() -> MappedAddr {
        if (window.AtEnd(dwPhys + pos)) window.MoveTo(dwPhys + pos);
        return window.At(dwPhys + pos);
    };
    for (; dwCount - pos >= 4; pos += 4) {
        uint32_t value = 0;
        int32_t rc = m_lib.ReadMEM(nextAddress(), 4, &value);
        if (rc != 0) return rc;
        StoreLe32(&copy[pos], value);
    }
    for (; pos < dwCount; ++pos) {
        uint32_t value = 0;
        int32_t rc = m_lib.ReadMEM(nextAddress(), 1, &value);
        if (rc != 0) return rc;
        copy[pos] = static_cast<uint8_t>(value);
    }
    std::memcpy(pOut, copy.data(), dwCount);
    return ERR_SUCCESS;
}

int32_t RegisterAccess::WritePhysBlock(uint32_t dwPhys, const uint8_t* pData, uint32_t dwCount) {
    Window window(m_lib, dwPhys);
    if (!window.Mapped()) return ERR_IO;
    uint32_t pos = 0;
    for (; dwCount - pos >= 4; pos += 4) {
        if (window.AtEnd(dwPhys + pos)) {
            window.MoveTo(dwPhys + pos);
            m_clock.Pause(250);
        }
        uint32_t value = LoadLe32(pData + pos);
        int32_t rc = m_lib.WriteMEM(window.At(dwPhys + pos), 4, &value);
        if (rc != 0) return rc;
        m_clock.Pause(m_dwPauseMs);
    }
    for (; pos < dwCount; ++pos) {
        uint32_t addr = dwPhys + pos;
        if (window.AtEnd(addr)) window.MoveTo(addr);
        if (addr % 4 != 0) m_clock.Pause(m_dwPauseMs);
        uint32_t value = pData[pos];
        int32_t rc = m_lib.WriteMEM(window.At(addr), 1, &value);
        if (rc != 0) return rc;
        if (pos + 1 == dwCount) m_clock.Pause(m_dwPauseMs);
    }
    return ERR_SUCCESS;
}

int32_t RegisterAccess::ReadRegister(const ControllerInfo& record, uint16_t wAddr, uint8_t* pOut, uint8_t ucCount) {
    const uint32_t b = record.ucBus, d = record.ucDevice, f = record.ucFunction;
    if (wAddr < kConfigSpaceEnd) {
        if (uint32_t(wAddr) + ucCount > kConfigSpaceEnd) return ERR_INVALID_PARAMETER;
        if (ucCount == 1) {
            pOut[0] = static_cast<uint8_t>(m_lib.PCI_Read_BYTE(b, d, f, wAddr));
        } else if (ucCount == 4) {
            StoreLe32(pOut, m_lib.PCI_Read_DWORD(b, d, f, wAddr));
        } else {
            for (uint8_t i = 0; i < ucCount; ++i) pOut[i] = static_cast<uint8_t>(m_lib.PCI_Read_BYTE(b, d, f, wAddr + i));
        }
        return ERR_SUCCESS;
    }
    // The memory-mapped space is only reached through a base found in the
    // ACPI tables, and never beyond the function's 4 KB.
    if (uint32_t(wAddr) + ucCount > kRegisterSpaceEnd) return ERR_INVALID_PARAMETER;
    if (record.dwCfgBase == 0) return ERR_IO;
    const uint32_t aligned = wAddr & ~3u;
    const uint32_t skip = wAddr - aligned;
    const uint32_t span = std::max<uint32_t>(4, (skip + ucCount + 3) & ~3u);
    if (span > kRegisterReadMax) return ERR_INVALID_PARAMETER;
    std::array<uint8_t, kRegisterReadMax> buf{};
    int32_t rc = ReadPhysBlock(record.dwCfgBase + aligned, buf.data(), span);
    if (rc != 0) return rc;
    m_clock.Pause(m_dwPauseMs);
    std::memcpy(pOut, buf.data() + skip, ucCount);
    return ERR_SUCCESS;
}

int32_t RegisterAccess::WriteRegister(const ControllerInfo& record, uint16_t wAddr, const uint8_t* pData,
                                 uint8_t ucCount) {
    if (wAddr < kConfigSpaceEnd) {
        // Config byte 0xFF can be read but not written.
        if (uint32_t(wAddr) + ucCount > 0xFF) return ERR_INVALID_PARAMETER;
        // A write the backend refused or the kernel failed ends the transfer.
        for (uint8_t i = 0; i < ucCount; ++i)
            if (m_lib.PCI_Write_Byte(record.ucBus, record.ucDevice, record.ucFunction, wAddr + i, pData[i]) != 0)
                return ERR_IO;
        return ERR_SUCCESS;
    }
    if (uint32_t(wAddr) + ucCount > kRegisterSpaceEnd) return ERR_INVALID_PARAMETER;
    if (record.dwCfgBase == 0) return ERR_IO;
    return WritePhysBlock(record.dwCfgBase + wAddr, pData, ucCount);
}

int32_t RegisterAccess::WriteRegisterVerified(const ControllerInfo& record, uint16_t wAddr, const uint8_t* pData,
                                              uint8_t ucCount, uint8_t* pReadBack) {
    if (int32_t rc = WriteRegister(record, wAddr, pData, ucCount); rc != 0) return rc;
    if (int32_t rc = ReadRegister(record, wAddr, pReadBack, ucCount); rc != 0) return rc;
    return std::memcmp(pData, pReadBack, ucCount) == 0 ? ERR_SUCCESS : ERR_DATA_NOT_MATCH;
}

int32_t RegisterAccess::PulseControlBits(const ControllerInfo& record) {
    if (record.dwCfgBase == 0) return ERR_IO;
    uint8_t reg[4] = {};
    int32_t rc = ReadPhysBlock(record.dwCfgBase + 0x0A00, reg, 4);
    if (rc != 0) return rc;
    m_clock.Pause(m_dwPauseMs);
    uint8_t cleared = reg[2] & ~0x03;
    rc = WritePhysBlock(record.dwCfgBase + 0x0A02, &cleared, 1);
    if (rc != 0) return rc;
    uint8_t set = reg[2] | 0x03;
    return WritePhysBlock(record.dwCfgBase + 0x0A02, &set, 1);
}

}  // namespace j45x
