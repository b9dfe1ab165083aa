// The SATA loopback test: a fixed script of register reads and writes over
// one port's register block, paced by its own pauses and by the slow
// memory-space writes of the register access (hw/RegisterAccess.cpp).
//
// Port register block P (0x0C00 port 0, 0x0D00 port 1):
//   P+0x42 loopback control: bit 0 enable, bit 1 start
//   P+0x43 loopback status:  bit 0 done, bit 1 failed
//   P+0x94 bit 0: 1 internal loopback, 0 external
//   P+0xB2 bits 4-6: generation select 0x10 Gen1, 0x20 Gen2, 0x40 Gen3
//   P+0xE0 bit 7: the port's power sequence has finished
// Controller-wide: 0x0A04 bit 4 Gen3 supported; 0x0E58 bits 0-1 set before a
// test; 16 bytes of PHY settings per port at 0x0CA0 and 0x0DA0, which the
// control-bit pulse disturbs, so they are saved before it and written back.
//
// Failed reads inside the script are not reported: the script goes on with
// zero, except where zero would turn a read failure into a pass or into a
// write of values never read (see SavePhy, SetLinkBits, TestGeneration).
#include <array>
#include <vector>

#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "base/WorkerStop.h"
#include "ops/Interctl.h"

namespace j45x {

namespace {

constexpr const char* kFn = "CInterctl::LoopBackTest";

constexpr uint16_t kPortBase[2] = {0x0C00, 0x0D00};
constexpr uint16_t kPhyBlock[2] = {0x0CA0, 0x0DA0};
constexpr uint32_t kPhyBytes = 16;
constexpr uint16_t kCapsReg = 0x0A04;
constexpr uint8_t kCapsGen3 = 0x10;
constexpr uint16_t kLinkReg = 0x0E58;
constexpr uint8_t kLinkBits = 0x03;

constexpr uint16_t kCtl = 0x42, kStatus = 0x43, kMode = 0x94, kGenSelect = 0xB2, kPower = 0xE0;
constexpr uint8_t kCtlEnable = 0x01, kCtlStart = 0x02, kCtlStopKeep = 0x0D;
constexpr uint8_t kStDone = 0x01, kStFailed = 0x02, kStArm = 0x02;
constexpr uint8_t kModeInternal = 0x01;
constexpr uint8_t kPowerDone = 0x80;
constexpr uint8_t kGenSelectKeep = 0x8F;

// Gen1, Gen2, Gen3: the select codes, which are also the bits of the mask argument.
constexpr uint8_t kGenCodes[3] = {0x10, 0x20, 0x40};
constexpr uint8_t kAllGenCodes = 0x70;

constexpr int kPowerReadings = 20;
constexpr int kDoneReReads = 3;  // the third re-read ends the wait unexamined
constexpr uint32_t kStepPauseMs = 100;
constexpr uint32_t kDonePollPauseMs = 10;

// One run of the script on one port; lives for one call.
class LoopbackScript {
public:
    LoopbackScript(CInterctl& ops, const ControllerInfo& record, uint8_t ucPort)
        : m_ops(ops), m_rec(record), m_port(ucPort), m_base(kPortBase[ucPort]) {}

    int32_t Run(uint8_t bInternal, uint8_t ucGenMask);

private:
    enum class GenResult { Pass, Fail, GaveUp };

    uint8_t Read(uint16_t wAddr, uint8_t ucIfUnread = 0);
    void Write(uint16_t wAddr, uint8_t ucValue);
    bool ReadBlock(uint16_t wAddr, uint8_t* pOut, uint32_t dwCount);
    void Pause(uint32_t ms) { m_ops.Clock().Pause(ms); }

    void StopEnginesLeftEnabled();
    void SavePhy();
    void RestorePhy();
    void SetLinkBits();
    void SelectMode(bool bInternal);
    bool WaitPowerSequence();
    void EnableLoopback();
    std::vector<int> GenerationList(uint8_t ucGenMask);
    GenResult TestGeneration(int n);
    bool WaitDone();
    void AbandonRun();

    CInterctl& m_ops;
    const ControllerInfo& m_rec;
    // The first register write that failed: the script stops at its next
    // step and the test fails with it, never passing on writes that did not
    // happen.
    int32_t m_writeError = 0;
    const uint8_t m_port;
    const uint16_t m_base;
    bool m_bAuto = false;
    std::array<std::array<uint8_t, kPhyBytes>, 2> m_phy{};
    std::array<bool, 2> m_phySaved{};
};

uint8_t LoopbackScript::Read(uint16_t wAddr, uint8_t ucIfUnread) {
    uint8_t value = ucIfUnread;
    m_ops.ReadRegister(m_rec, wAddr, &value, 1);
    return value;
}

void LoopbackScript::Write(uint16_t wAddr, uint8_t ucValue) {
    if (m_writeError != 0) return;
    if (int32_t rc = m_ops.WriteRegister(m_rec, wAddr, &ucValue, 1); rc != 0) {
        m_writeError = rc;
        LogError({kFn, 1302}, " Register %04X write failed (%d): the test stops\r\n", wAddr, rc);
    }
}

// A block read of the memory space, followed by the script's pause when it succeeds.
bool LoopbackScript::ReadBlock(uint16_t wAddr, uint8_t* pOut, uint32_t dwCount) {
    if (m_rec.dwCfgBase == 0) return false;
    if (m_ops.ReadPhysBlock(m_rec.dwCfgBase + wAddr, pOut, dwCount) != 0) return false;
    Pause(kStepPauseMs);
    return true;
}

// A program killed in the middle of a test leaves its port's engine enabled,
// and the port reset would wedge it: such an engine gets the write of 0 that
// ends a test first. The reset is the controller's, so both ports are looked at.
void LoopbackScript::StopEnginesLeftEnabled() {
    for (uint8_t port = 0; port < 2; ++port) {
        if ((Read(kPortBase[port] + kCtl) & kCtlEnable) == 0) continue;
        Trace({kFn, 1300}, " Port %d loopback engine left enabled: stopped\r\n", port);
        Write(kPortBase[port] + kCtl, 0);
    }
}

void LoopbackScript::SavePhy() {
    for (int port = 0; port < 2; ++port) m_phySaved[port] = ReadBlock(kPhyBlock[port], m_phy[port].data(), kPhyBytes);
    Pause(kStepPauseMs);
}

// A block whose save failed is not written back: zeros are no PHY setting.
void LoopbackScript::RestorePhy() {
    for (int port = 0; port < 2; ++port)
        if (m_phySaved[port] && m_writeError == 0)
            if (int32_t rc = m_ops.WritePhysBlock(m_rec.dwCfgBase + kPhyBlock[port], m_phy[port].data(), kPhyBytes))
                m_writeError = rc;
}

// Unread, the register is left alone rather than overwritten with guessed bits.
void LoopbackScript::SetLinkBits() {
    uint8_t reg[4] = {};
    if (ReadBlock(kLinkReg, reg, sizeof reg)) Write(kLinkReg, reg[0] | kLinkBits);
    Pause(kStepPauseMs);
}

void LoopbackScript::SelectMode(bool bInternal) {
    uint8_t mode = Read(m_base + kMode);
    mode = bInternal ? (mode | kModeInternal) : (mode & ~kModeInternal);
    Write(m_base + kMode, mode);
    if (bInternal)
        Trace({kFn, 1322}, " InternalMode:%02X\r\n", mode);
    else
        Trace({kFn, 1326}, " ExternalMode:%02X\r\n", mode);
}

bool LoopbackScript::WaitPowerSequence() {
    for (int i = 0; i < kPowerReadings; ++i) {
        uint8_t power = Read(m_base + kPower);
        Pause(kStepPauseMs);
        if (power & kPowerDone) return true;
    }
    Trace({kFn, 1345}, " Wait power sequence finish time out:%02X\n", 0);
    return false;
}

void LoopbackScript::EnableLoopback() {
    Write(m_base + kCtl, Read(m_base + kCtl) | kCtlEnable);
    Pause(kStepPauseMs);
}

// Generation numbers 1-3 to test, in order.
std::vector<int> LoopbackScript::GenerationList(uint8_t ucGenMask) {
    std::vector<int> list;
    if (ucGenMask != 0) {
        for (int n = 1; n <= 3; ++n)
            if (ucGenMask & kGenCodes[n - 1]) list.push_back(n);
        return list;
    }
    m_bAuto = true;
    Trace({kFn, 1367}, " Auto scan Gen Mode. \r\n");
    uint8_t caps[4] = {};  // unread: no Gen3 support, so no Gen3 test is forced on the port
    ReadBlock(kCapsReg, caps, sizeof caps);
    if (caps[0] & kCapsGen3) {
        Trace({kFn, 1373}, " Support Gen3 - Gen1 \r\n");
        return {1, 2, 3};
    }
    Trace({kFn, 1378}, " Support Gen2 - Gen1 \r\n");
    return {1, 2};
}

// Done is seen only in the first three readings; the third re-read gives up.
bool LoopbackScript::WaitDone() {
    uint8_t status = Read(m_base + kStatus);
    for (int reReads = 0; (status & kStDone) == 0;) {
        status = Read(m_base + kStatus);
        Pause(kDonePollPauseMs);
        if (++reReads == kDoneReReads) return false;
    }
    return true;
}

void LoopbackScript::AbandonRun() {
    Write(m_base + kCtl, Read(m_base + kCtl) & ~kCtlEnable);
    Pause(kStepPauseMs);
    Write(m_base + kCtl, 0);
}

LoopbackScript::GenResult LoopbackScript::TestGeneration(int n) {
    if (!m_bAuto) Trace({kFn, 1361}, " Select GenSet %01X  \r\n", n);
    Write(m_base + kGenSelect, (Read(m_base + kGenSelect) & kGenSelectKeep) | kGenCodes[n - 1]);
    Pause(kStepPauseMs);
    Write(m_base + kStatus, kStArm);
    Pause(kStepPauseMs);
    Write(m_base + kCtl, Read(m_base + kCtl) | kCtlStart);
    if (!WaitDone()) {
        AbandonRun();
        if (!m_bAuto) Trace({kFn, 1409}, " Gen%d Test Fail:%02X\r\n", n, 0);
        return GenResult::GaveUp;
    }
    Write(m_base + kCtl, Read(m_base + kCtl) & kCtlStopKeep);
    // An unreadable status counts as failed, never as a pass.
    uint8_t status = Read(m_base + kStatus, kStFailed);
    if (status & kStFailed) {
        Trace({kFn, 1418}, " Gen%d Test Fail:%02X\r\n", n, status);
        return GenResult::Fail;
    }
    uint8_t select = Read(m_base + kGenSelect);
    if (m_bAuto)
        Trace({kFn, 1427}, " Gen[%d] Test PASS!(%02X)\r\n", n, select);
    else
        Trace({kFn, 1424}, " Gen%d Test PASS!(%02X)\r\n", n, select);
    return GenResult::Pass;
}

int32_t LoopbackScript::Run(uint8_t bInternal, uint8_t ucGenMask) {
    StopEnginesLeftEnabled();
    if (m_writeError != 0) return m_writeError;
    SavePhy();
    if (int32_t rc = m_ops.PulseControlBits(m_rec); rc != 0) return rc;
    RestorePhy();
    SetLinkBits();
    SelectMode(bInternal != 0);
    if (m_writeError != 0) return m_writeError;
    if (!WaitPowerSequence()) return ERR_TIMEOUT;
    EnableLoopback();
    if (m_writeError != 0) return m_writeError;
    int32_t mask = 0;
    IOperationObserver* watch = m_ops.Observer();
    for (int n : GenerationList(ucGenMask)) {
        if (watch) watch->OnLoopbackBegin(m_port, n);
        GenResult result = TestGeneration(n);
        if (m_writeError != 0) result = GenResult::GaveUp;
        if (watch) watch->OnLoopbackEnd(m_port, n, result == GenResult::Pass);
        if (m_writeError != 0) return m_writeError;
        if (result != GenResult::Pass) mask |= 1 << (n - 1);
        if (result == GenResult::GaveUp) return mask;
    }
    Write(m_base + kCtl, 0);
    if (m_writeError != 0) return m_writeError;
    Trace({kFn, 1438},
          " =============J45x Controller[%d], Port %d Loop Back Test "
          "Finished!!!=================\r\n",
          m_rec.ucIndex, m_port);
    return mask;
}

}  // namespace

int32_t CInterctl::LoopBackTest(const ControllerInfo& record, uint8_t bInternal, uint8_t ucPort, uint8_t ucGenMask) {
    if (ucPort > 1) return ERR_INVALID_PARAMETER;
    // A mask naming no generation would test nothing and report a pass.
    if (ucGenMask != 0 && (ucGenMask & kAllGenCodes) == 0) return ERR_INVALID_PARAMETER;
    try {
        return LoopbackScript(*this, record, ucPort).Run(bInternal, ucGenMask);
    } catch (const WorkerStopped&) {
        throw;  // a stopped worker unwinds to its top
    } catch (...) {
        LogError({kFn, 1445}, " Loop back test stopped by a fault\r\n");
        return ERR_IO;
    }
}

}  // namespace j45x
