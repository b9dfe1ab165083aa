// One worker per controller of a run: the firmware step and the loopback
// test of its controller under the worker lock, then its verdict.
//
// A worker is an object with its own state: its copy of the controller
// record, its stop signal, and its own operations objects over a stoppable
// view of the access library and the clock. Only the worker lock keeps the
// workers in series, so a later option can let them run side by side.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hw/AccessLib.h"
#include "hw/ControllerInfo.h"
#include "ops/Interctl.h"
#include "hw/Utility.h"
#include "platform/Clock.h"
#include "run/ControllerRecord.h"
#include "run/RunOptions.h"
#include "run/RunRecord.h"
#include "run/RunView.h"
#include "run/TimeRemaining.h"
#include "run/Stop.h"
#include "spi/SpiCtl.h"

namespace j45x {

// The worker record, filled by the coordinator just before it starts the worker.
struct WorkerInfo {
    ControllerInfo Controller;  // copy of the controller's record at the start of the run
    std::string strFwPath;      // full path of the run's image file
    uint8_t ucTargetNumber = 0;
    std::atomic<uint8_t> ucState{0};  // 0 running, 1 finished
    uint8_t ucMode = 0;
    uint8_t ucTestMode = 0;
    uint8_t ucPortMask = 0;
    uint8_t ucGenMask = 0;  // 0: auto scan of the generations
};

// What the workers of one run share with each other and the coordinator.
struct RunShared {
    std::vector<uint8_t> pFWImage;  // the run's 128 KB image buffer
    uint32_t dwFWFileSize = 0;
    int iWorkers = 0;  // workers of this run

    // Any controller of the run failed, or a card was left out of the table.
    std::atomic<bool> bFailed{false};
    // A controller's line of the run record could not be written.
    std::atomic<bool> bRecordFailed{false};

    // The auto-mode end: counted over the workers that reached it; the last
    // one asks for the end, which the run thread carries out.
    std::atomic<int> iReachedEnd{0};
    std::atomic<bool> bEndRequested{false};

    // Workers that set ucState 1; the coordinator's wait wakes on each.
    std::mutex finishMutex;
    std::condition_variable finishCv;
    int iFinished = 0;  // guarded by finishMutex

    // Parallel run: the workers do not take the worker lock against each
    // other; their access library serialises every call instead.
    bool bParallel = false;
    // Keeps the controller table whole while workers fill and copy it.
    std::mutex tableMutex;
    // What each controller's line in the run record says of the run.
    RunRecordContext record;
    // Time remaining: the rates measured in this run and each controller's
    // work still ahead (guarded by progressMutex).
    WorkRates rates;
    std::mutex progressMutex;
    std::array<PhaseWork, kMaxControllers> aLeft{};
    std::string strRunRemaining;  // the run's text last shown
};

// The run's parts a worker uses; all outlive the worker.
struct WorkerEnv {
    IAccessLib& lib;
    IClock& clock;
    CUtility& util;
    IRunView& view;
    WorkerLock& lock;
    const RunOptions& options;
    RunShared& shared;
    std::array<std::atomic<uint8_t>, kMaxControllers>& abFwOk;
    std::array<std::atomic<uint8_t>, kMaxControllers>& abPass;
    uint32_t dwMcfgBase;
    std::atomic<int>& iBusy;  // workers at work without the worker lock (parallel run)
    uint32_t dwRegisterPauseMs;  // that of the run thread's operations object
};

class Worker {
public:
    Worker(const WorkerEnv& env, const ControllerInfo& record, const std::string& strFwPath, uint8_t ucTargetNumber,
           uint8_t ucMode, uint8_t ucPortMask, uint8_t ucGenMask, uint8_t ucTestMode);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts the worker's thread (time-critical where permitted).
    void Start();
    // Raises the stop signal and wakes the worker if it waits for the lock.
    void Stop();
    void Join();
    bool Finished() const { return m_info.ucState.load() == 1; }
    const WorkerInfo& Info() const { return m_info; }

    // The worker thread's body.
    void ChildThreadFun();
    // The firmware step of controller n: 0, or the failure code.
    int32_t Firmware_Upgrade_Check(uint8_t ucTargetNumber, const std::string& strFwFullName, uint8_t bUpdate);

private:
    bool RunOperations();
    bool LoopbackStep();
    bool LoopbackPort(uint8_t ucPort);
    void ShowVerdict(bool bPass);
    void WriteVerdict(bool bPass);
    void ReachEnd();
    void MarkFinished();
    void ShowRemaining();
    void WriteRecord(bool bPass);

    WorkerEnv m_env;
    WorkerInfo m_info;
    StopSignal m_stop;
    StoppableAccessLib m_lib;
    StoppableClock m_clock;
    CSPICtl m_spi;
    CInterctl m_ops;
    // The run record's line of this controller, and its timed steps.
    StepRecorder m_steps;
    std::unique_ptr<WorkTracker> m_pTracker;
    ControllerRunRecord m_record;
    int32_t m_iCode = 0;  // the first failure of this controller
    bool m_bStopped = false;   // its work was stopped before it was done
    uint64_t m_startMs = 0;    // when its work began (its lock taken)
    bool m_bStartedWork = false;
    std::string m_strRowRemaining;
    std::thread m_thread;
};

}  // namespace j45x
