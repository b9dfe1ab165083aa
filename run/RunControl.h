// The production run: the run's parameter block, the run thread and the
// coordinator that starts one worker per controller and judges the run.
//
// One RunControl exists for the dialog (it owns the worker lock); the dialog
// fills the block from the settings record and calls Start. Everything the
// run shows goes through IRunView. The UI thread never waits for the run,
// except when the program is closed during a run (Stop).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/Log.h"
#include "hw/AccessLib.h"
#include "hw/SerialisedAccessLib.h"
#include "ops/Interctl.h"
#include "hw/Utility.h"
#include "platform/Clock.h"
#include "run/RunOptions.h"
#include "run/RunView.h"
#include "run/Serials.h"
#include "run/Stop.h"
#include "run/Worker.h"
#include "run/WriteGate.h"
#include "settings/ToolConfig.h"

namespace j45x {

class CIni;

// The whole run may take this long, in whole seconds from the last worker's start.
inline constexpr uint32_t RUN_TIMEOUT_SECONDS = 200;
inline constexpr uint32_t kWorkerStartPauseMs = 100;
inline constexpr uint32_t kCompletionPollMs = 300;
// Made before a command-line run ends the program, so the caller sees the last verdict.
inline constexpr uint32_t kCmdLineEndPauseMs = 500;

// The run parameter block: written by the UI thread before the run starts;
// afterwards only bDone changes (the run thread sets it, the timer reads it).
struct RunParams {
    std::atomic<uint8_t> bDone{0};
    uint8_t ucMode = 0;
    uint8_t ucPortMask = 0;  // bit 0 port 0, bit 1 port 1
    uint8_t ucGenMask = 0;   // 0x10 Gen1, 0x20 Gen2, 0x40 Gen3
    uint8_t ucTestMode = 0;  // 0 external loopback, else internal
    uint8_t bAutoScan = 0;

    RunParams() = default;
    RunParams(const RunParams& other) { *this = other; }
    RunParams& operator=(const RunParams& other);
};

// The block from the settings record, made when Start is pressed (after the
// settings are validated). fw_check_enable replaces an update; the loopback
// fields are copied only with the loopback test on.
RunParams MakeRunParams(const CIni& ini);

// The loopback choices a run can carry out: at least one of the two ports,
// no other bit, and with auto scan off at least one of the three
// generations and no other bit. Checked whenever the loopback test is on.
enum class LoopbackChoice { Ok, NoPort, NoGeneration };
LoopbackChoice CheckLoopbackChoice(uint8_t ucPortMask, uint8_t ucGenMask, uint8_t bAutoScan);

// What a run works with; all of it outlives the RunControl.
struct RunServices {
    IAccessLib& lib;
    IClock& clock;
    CInterctl& ops;   // discovery's operations object: the run thread's own accesses
    CUtility& util;   // program directory, controller table
    const CIni& ini;  // g_Ini; not changed while a run is in progress
    IRunView& view;
    // The tool configuration (approved images, run record, parallel run);
    // none: the defaults.
    const ToolConfig* pConfig = nullptr;
};

class RunControl {
public:
    explicit RunControl(RunServices services);
    ~RunControl();  // stops a run still in progress and waits for it
    RunControl(const RunControl&) = delete;
    RunControl& operator=(const RunControl&) = delete;

    // Starts RunThread with a copy of the block (clearing bDone). False when
    // a run is still in progress. The last block stays for OnLoopBack.
    bool Start(const RunParams& params, const RunOptions& options);
    const RunParams& Params() const { return m_params; }

    // A run thread is alive.
    bool Running() const { return m_bRunning.load(); }
    // The last run has set bDone.
    bool bDone() const { return m_params.bDone.load() != 0; }
    // Some worker of the run holds the worker lock (is working on a controller).
    bool WorkerBusy() const { return m_csWorker.Held() || m_iParallelBusy.load() > 0; }
    // Stops the run cooperatively and returns when every worker and the run
    // thread have unwound. The stopped run does not end the program.
    void Stop();
    // Waits for the run thread to end (tests, the program's end).
    void Wait();

    // Results of the last run's workers.
    uint8_t FwOk(int n) const { return m_abFwOk[static_cast<size_t>(n)].load(); }
    uint8_t Pass(int n) const { return m_abPass[static_cast<size_t>(n)].load(); }
    // The run's verdict: true when every controller passed (valid after the run).
    bool RunPassed() const { return m_bRunPassed.load(); }
    // Forgets the last run's results (Refresh after a run). Not during a run.
    void ClearResults();

private:
    void RunThread(RunParams params);
    bool RunSteps(const RunParams& params);
    bool PassWriteGate();
    bool ChildThread(uint8_t ucMode, uint8_t ucPortMask, uint8_t ucGenMask, uint8_t ucTestMode);
    bool LoadImage(const std::string& strPath);
    bool TakeImage(const std::vector<uint8_t>& bytes, const std::string& strPath);
    bool TookImage(const std::string& strFwFullName, int32_t c);
    void StartWorkers(uint8_t ucMode, uint8_t ucPortMask, uint8_t ucGenMask, uint8_t ucTestMode);
    bool WaitForWorkers();
    bool FinishRun(uint8_t ucMode);
    void NoteCardsLeftOut(uint8_t ucMode);
    void StopWorkers();
    void JoinWorkers();
    void FreeImage();
    void FailMainBar(bool bStopTimer);
    void EndAutoRun();
    const ToolConfig& Config() const { return m_s.pConfig ? *m_s.pConfig : m_defaultConfig; }
    void NoteRelease();
    void NoteImage(uint8_t ucMode);
    bool WriteRunRecord(const RunParams& params, const std::string& strStarted, bool bPassed);
    bool WriteVerdicts(const RunParams& params, const std::string& strStarted, bool bPassed);
    void FailUnwritten(TracePoint at, const std::string& strText);
    void ShowRunEnd();

    RunServices m_s;
    RunOptions m_options;
    RunParams m_params;
    std::thread m_thread;
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bAbort{false};
    std::atomic<bool> m_bTimedOut{false};
    std::atomic<bool> m_bRunPassed{false};
    int32_t m_iEndCode = 0;  // the auto-mode exit code of the run (run thread only)
    int m_iStarted = 0;      // workers started in this run (run thread only)
    RunIdentity m_identity;  // this run's, on every line it writes (run thread only)
    uint64_t m_runStartMs = 0;

    // Stop() reaches the coordinator's pauses, the workers and the
    // completion wait through these; m_stopMutex guards them against it.
    std::mutex m_stopMutex;
    std::unique_ptr<StopSignal> m_pRunStop;
    std::array<std::unique_ptr<Worker>, kMaxControllers> m_apWorkerThread{};
    std::unique_ptr<RunShared> m_pShared;  // this run's image buffer, counts and verdict

    WorkerLock m_csWorker;
    ToolConfig m_defaultConfig;
    std::atomic<int> m_iParallelBusy{0};
    // A parallel run's access library: every worker's call under one lock.
    std::unique_ptr<SerialisedAccessLib> m_pSerialLib;
    std::array<std::atomic<uint8_t>, kMaxControllers> m_abFwOk{};
    std::array<std::atomic<uint8_t>, kMaxControllers> m_abPass{};
    std::string strNewRomPath;
    std::string m_strApproval;  // the base file's approval in this run (run thread only)
    GatedImage m_gated;         // what the write gate passed for this run (run thread only)
    std::string m_strFwFullName;
};

}  // namespace j45x
