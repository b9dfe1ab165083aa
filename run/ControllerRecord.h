// What a worker (or j45xctl update / check) gathers for the run record while
// it works on one controller: the timed steps and attempts, from the
// operations watcher, and the time remaining of the work still ahead.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ops/OperationObserver.h"
#include "platform/Clock.h"
#include "run/RunRecord.h"
#include "run/TimeRemaining.h"
#include "settings/Ini.h"
#include "settings/ToolConfig.h"

namespace j45x {

// What every controller line of one run says of the run and its image.
struct RunRecordContext {
    std::string path;  // the record file; empty: no record
    RunIdentity identity;
    std::array<std::string, kMaxControllers> aSlot{};  // each controller's slot
    std::string imageName;
    uint32_t imageSize = 0;
    std::string imageSha256;  // of the bytes loaded for writing or comparing
    std::string approval;     // ApprovalText, or empty without an image
    std::string mode;         // RunModeText
    nlohmann::json options = nlohmann::json::object();
};

// The work of one controller, per phase: the image's bytes to erase, write
// and verify (update), or to verify (check), and the loopback tests (ports
// times generations; auto scan counts three).
PhaseWork ControllerWork(uint8_t ucMode, uint32_t dwImageBytes, uint8_t ucPortMask, uint8_t ucGenMask);

// Collects the steps of one controller. Durations are of the given clock;
// a step met more than once (sections, attempts) adds up under one name and
// keeps the code of its last occurrence.
class StepRecorder final : public IOperationObserver {
public:
    explicit StepRecorder(IClock& clock) : m_clock(clock) {}

    // Feeds the tracker as bytes and tests get done; then calls onProgress.
    void Track(WorkTracker* pTracker, std::function<void()> onProgress);

    void OnAttempt(int attempt) override { m_attempts = attempt; }
    void OnStepBegin(FirmwareStep step, uint32_t totalBytes) override;
    void OnProgress(FirmwareStep step, uint32_t doneBytes) override;
    void OnStepEnd(FirmwareStep step, int32_t rc) override;
    void OnLoopbackBegin(uint8_t port, int gen) override;
    void OnLoopbackEnd(uint8_t port, int gen, bool pass) override;

    // A step timed by the caller.
    void AddStep(const std::string& name, uint64_t durationMs, int32_t rc);

    const std::vector<StepRecord>& Steps() const { return m_steps; }
    int Attempts() const { return m_attempts; }
    // Erase, write and verify bytes done and ahead in the current attempt.
    uint64_t DoneBytes() const;
    uint64_t TotalBytes() const;

private:
    IClock& m_clock;
    std::vector<StepRecord> m_steps;
    int m_attempts = 0;
    uint64_t m_stepStartMs = 0;
    uint64_t m_loopStartMs = 0;
    WorkTracker* m_pTracker = nullptr;
    std::function<void()> m_onProgress;
    // Per firmware step: bytes reported done and the step's total.
    uint32_t m_done[4] = {};
    uint32_t m_total[4] = {};
};

// The configured image's options as the settings record holds them: only
// the options that are switched on, with their values.
nlohmann::json ConfiguredOptions(const CIni& ini);

// "approved" when the list holds the checksum, "not approved", or "no list".
const char* ApprovalText(const std::vector<std::string>& approvedSha256, const std::string& sha256Hex);

// The message-log line of the image a run is about to write.
std::string ImageLogLine(const std::string& name, uint32_t size, const std::string& sha256Hex);

}  // namespace j45x
