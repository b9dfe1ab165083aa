/*
 * Turns a run's mode, masks and settings into the planned work, the timed steps and the texts that
 * a run record carries. The plan uses the same units that the recorder later reports to the
 * tracker: bytes for the firmware phases, one per loopback test. Each begin call stores the start
 * time that its end call subtracts, so the two must come in pairs and firmware steps must not
 * overlap. Without a tracker the steps are still recorded.
 */
#include "run/ControllerRecord.h"

#include <algorithm>

#include "base/ErrorCodes.h"
#include "image/ImageChecksum.h"

namespace j45x {

namespace {

const char* StepName(FirmwareStep step) {
    switch (step) {
        case FirmwareStep::Identify: return "identify";
        case FirmwareStep::Erase: return "erase";
        case FirmwareStep::Write: return "write";
        case FirmwareStep::Verify: return "verify";
    }
    return "?";
}

// Identify falls into Verify here, so OnProgress has to keep it out: the plan holds no bytes for
// it.
WorkPhase PhaseOf(FirmwareStep step) {
    return step == FirmwareStep::Erase ? WorkPhase::Erase
           : step == FirmwareStep::Write ? WorkPhase::Write
                                         : WorkPhase::Verify;
}

// Each round clears the lowest set bit: 0x50 becomes 0x40, then 0, which gives 2.
int CountBits(unsigned v) {
    int n = 0;
    for (; v; v &= v - 1) ++n;
    return n;
}

}  // namespace

PhaseWork ControllerWork(uint8_t ucMode, uint32_t dwImageBytes, uint8_t ucPortMask, uint8_t ucGenMask) {
    PhaseWork work{};
    if (ucMode & 0x01) {
        work[size_t(WorkPhase::Erase)] = dwImageBytes;
        work[size_t(WorkPhase::Write)] = dwImageBytes;
    }
    // Either bit is enough: an update (0x01) also verifies what it wrote, and 0x04 alone plans a
    // verify with no erase or write.
    if (ucMode & 0x05) work[size_t(WorkPhase::Verify)] = dwImageBytes;
    if (ucMode & 0x02) {
        // A zero mask counts as three generations; otherwise only bits 4 to 6 count. Port mask
        // 0x03 with generation mask 0x50 gives 2 times 2, so 4 tests.
        const int gens = ucGenMask == 0 ? 3 : CountBits(ucGenMask & 0x70);
        work[size_t(WorkPhase::Loopback)] = uint64_t(CountBits(ucPortMask & 0x03)) * uint64_t(gens);
    }
    return work;
}

void StepRecorder::Track(WorkTracker* pTracker, std::function<void()> onProgress) {
    m_pTracker = pTracker;
    m_onProgress = std::move(onProgress);
}

// Entries stay in the order their names were first met. A write that failed after 300 ms and a
// second that returned 0 after 200 ms become one entry of 500 ms with code 0.
void StepRecorder::AddStep(const std::string& name, uint64_t durationMs, int32_t rc) {
    auto it = std::find_if(m_steps.begin(), m_steps.end(), [&](const StepRecord& s) { return s.name == name; });
    if (it == m_steps.end()) {
        m_steps.push_back({name, durationMs, rc});
        return;
    }
    it->durationMs += durationMs;
    it->result = rc;
}

// A step begun again with the same total before reaching it keeps its count, so bytes the tracker
// already has are not fed to it twice.
void StepRecorder::OnStepBegin(FirmwareStep step, uint32_t totalBytes) {
    m_stepStartMs = m_clock.NowMs();
    const size_t i = size_t(step);
    // A new attempt starts the step again from its first byte.
    if (totalBytes != m_total[i] || m_done[i] >= totalBytes) m_done[i] = 0;
    m_total[i] = totalBytes;
    if (m_pTracker) m_pTracker->Mark(m_stepStartMs);
}

void StepRecorder::OnProgress(FirmwareStep step, uint32_t doneBytes) {
    const size_t i = size_t(step);
    const uint32_t before = m_done[i];
    // The count never falls within a step, which keeps the unsigned difference below from
    // wrapping: after 4096, a report of 1024 feeds 0 and one of 8192 feeds 4096.
    m_done[i] = std::max(before, doneBytes);
    if (m_pTracker && step != FirmwareStep::Identify) {
        m_pTracker->Done(PhaseOf(step), m_done[i] - before, m_clock.NowMs());
        if (m_onProgress) m_onProgress();
    }
}

void StepRecorder::OnStepEnd(FirmwareStep step, int32_t rc) {
    // The min gives a duration of 0, not a huge unsigned number, should the clock read earlier
    // than the start.
    AddStep(StepName(step), m_clock.NowMs() - std::min(m_clock.NowMs(), m_stepStartMs), rc);
}

void StepRecorder::OnLoopbackBegin(uint8_t, int) {
    m_loopStartMs = m_clock.NowMs();
    if (m_pTracker) m_pTracker->Mark(m_loopStartMs);
}

void StepRecorder::OnLoopbackEnd(uint8_t port, int gen, bool pass) {
    const uint64_t now = m_clock.NowMs();
    AddStep("loopback port " + std::to_string(port) + " gen " + std::to_string(gen),
            now - std::min(now, m_loopStartMs), pass ? ERR_SUCCESS : ERR_IO);
    // A failed test counts as done too, since the plan counted it.
    if (m_pTracker) {
        m_pTracker->Done(WorkPhase::Loopback, 1, now);
        if (m_onProgress) m_onProgress();
    }
}

uint64_t StepRecorder::DoneBytes() const {
    // Widening the first operand makes the whole sum 64-bit, so three large counts cannot
    // overflow. Index 0 is left out.
    return uint64_t(m_done[1]) + m_done[2] + m_done[3];
}

uint64_t StepRecorder::TotalBytes() const {
    return uint64_t(m_total[1]) + m_total[2] + m_total[3];
}

nlohmann::json ConfiguredOptions(const CIni& ini) {
    nlohmann::json o = nlohmann::json::object();
    if (ini.subsys_enable == 1) o["subsystem"] = {{"svid", IniText(ini.svid)}, {"ssid", IniText(ini.ssid)}};
    if (ini.two_led_enable == 1) o["two_led"] = true;
    // The setting counts from 0 and the record from 1: a stored 2 is recorded as 3.
    if (ini.sataspeed_enable == 1) o["sata_speed_port0"] = ini.sataspeed + 1;
    if (ini.sataspeed1_enable == 1) o["sata_speed_port1"] = ini.sataspeed1 + 1;
    if (ini.satadriving_enable == 1) {
        nlohmann::json d = nlohmann::json::object();
        if (ini.satadriving_port0_enable == 1)
            d["port0"] = {IniText(ini.satadriving_gen1_port0), IniText(ini.satadriving_gen2_port0),
                          IniText(ini.satadriving_gen3_port0)};
        if (ini.satadriving_port1_enable == 1)
            d["port1"] = {IniText(ini.satadriving_gen1_port1), IniText(ini.satadriving_gen2_port1),
                          IniText(ini.satadriving_gen3_port1)};
        // With neither port enabled this still records an empty object, which shows that the
        // option was on.
        o["sata_driving"] = d;
    }
    if (ini.satassc_enable == 1) o["sata_ssc"] = true;
    if (ini.disable_removable_port0 == 1) o["not_removable_port0"] = true;
    if (ini.disable_removable_port1 == 1) o["not_removable_port1"] = true;
    if (ini.subclassEnable == 1) o["subclass"] = ini.subclass == 0 ? "AHCI" : "RAID";
    return o;
}

const char* ApprovalText(const std::vector<std::string>& approvedSha256, const std::string& sha256Hex) {
    if (approvedSha256.empty()) return "no list";
    return IsApprovedImage(approvedSha256, sha256Hex) ? "approved" : "not approved";
}

std::string ImageLogLine(const std::string& name, uint32_t size, const std::string& sha256Hex) {
    return std::string("Image to write: ") + name + ", " + std::to_string(size) +
           " bytes, SHA-256 " + ShortChecksum(sha256Hex);
}

}  // namespace j45x
