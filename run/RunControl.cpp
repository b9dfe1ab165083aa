// RunThread and ChildThread: the run from the configured image to the
// run's verdict, with one worker per controller.
#include "run/RunControl.h"

#include <algorithm>
#include <exception>
#include <filesystem>

#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "base/MessageSink.h"
#include "image/ConfigRom.h"
#include "image/ImageChecksum.h"
#include "platform/Host.h"
#include "platform/Paths.h"
#include "platform/ThreadPriority.h"
#include "image/Release.h"
#include "run/AuditRecord.h"
#include "run/ControllerRecord.h"
#include "run/LeftOutCards.h"
#include "run/OperatorLines.h"
#include "run/ResultLog.h"
#include "run/WriteGate.h"
#include "run/RunRecord.h"
#include "settings/Ini.h"

namespace j45x {

namespace {

constexpr const char* kRunThread = "CZELJ45FWUpdateDlg::RunThread";
constexpr const char* kChild = "CZELJ45FWUpdateDlg::ChildThread";
constexpr char kNotReady[] = "J45X SATA/PATA Controller is not ready";

// Operator messages of the run thread, shown by the view; counts them so the
// run knows whether the image builder already said why it failed.
class ViewMessages final : public IMessageSink {
public:
    explicit ViewMessages(IRunView& view) : m_view(view) {}
    void ShowMessage(const std::string& strText) override {
        ++m_count;
        m_view.ShowMessage(strText);
    }
    int Count() const { return m_count; }

private:
    IRunView& m_view;
    int m_count = 0;
};

}  // namespace

RunParams& RunParams::operator=(const RunParams& other) {
    bDone.store(other.bDone.load());
    ucMode = other.ucMode;
    ucPortMask = other.ucPortMask;
    ucGenMask = other.ucGenMask;
    ucTestMode = other.ucTestMode;
    bAutoScan = other.bAutoScan;
    return *this;
}

RunParams MakeRunParams(const CIni& ini) {
    RunParams p;
    if (ini.fw_update_enable == 1) p.ucMode = MODE_UPDATE;
    if (ini.fw_check_enable == 1) p.ucMode = MODE_CHECK;
    if (ini.loopback_test_enable == 1) {
        p.ucMode |= MODE_LOOPBACK;
        p.ucPortMask = ini.port;
        p.ucGenMask = ini.gen;
        p.ucTestMode = ini.test_mode;
        p.bAutoScan = ini.autoscan_enable;
    }
    return p;
}

LoopbackChoice CheckLoopbackChoice(uint8_t ucPortMask, uint8_t ucGenMask, uint8_t bAutoScan) {
    if ((ucPortMask & 0x03) == 0 || (ucPortMask & ~0x03) != 0) return LoopbackChoice::NoPort;
    if (bAutoScan == 1) return LoopbackChoice::Ok;
    if ((ucGenMask & 0x70) == 0 || (ucGenMask & ~0x70) != 0) return LoopbackChoice::NoGeneration;
    return LoopbackChoice::Ok;
}

RunControl::RunControl(RunServices services) : m_s(services) {}

RunControl::~RunControl() { Stop(); }

bool RunControl::Start(const RunParams& params, const RunOptions& options) {
    if (m_bRunning.load()) return false;
    if (m_thread.joinable()) m_thread.join();
    m_params = params;
    m_params.bDone = 0;
    m_options = options;
    m_bAbort = false;
    m_bTimedOut = false;
    m_bRunPassed = false;
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_pRunStop = std::make_unique<StopSignal>();
    }
    m_bRunning = true;
    m_thread = std::thread([this, p = RunParams(m_params)] { RunThread(p); });
    return true;
}

void RunControl::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_bAbort = true;
        if (m_pRunStop) m_pRunStop->Stop();
        for (auto& w : m_apWorkerThread)
            if (w) w->Stop();
        if (m_pShared) {
            { std::lock_guard<std::mutex> finish(m_pShared->finishMutex); }
            m_pShared->finishCv.notify_all();
        }
    }
    Wait();
}

void RunControl::ClearResults() {
    if (m_bRunning) return;
    for (size_t i = 0; i < m_abFwOk.size(); ++i) m_abFwOk[i] = m_abPass[i] = 0;
    m_bRunPassed = false;
}

void RunControl::Wait() {
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

void RunControl::RunThread(RunParams params) {
    platform::RaiseCurrentThreadPriority(platform::kRunThreadNice);
    m_iEndCode = ERR_IO;
    bool bPassed = false;
    const std::string strStarted = platform::UtcNowIso8601();
    m_identity = NewRunIdentity(Config());
    m_runStartMs = m_s.clock.NowMs();
    try {
        bPassed = RunSteps(params);
    } catch (...) {
        // Nothing may leave the run thread: whatever went wrong, the workers
        // are stopped and waited for, and the run ends failed like any other.
        LogError({kRunThread, 1081}, " The run stopped on an unexpected fault\r\n");
        StopWorkers();
        JoinWorkers();
        FreeImage();
        FailMainBar(true);
        m_iEndCode = ERR_IO;
        bPassed = false;
    }
    bPassed = WriteVerdicts(params, strStarted, bPassed);
    m_bRunPassed = bPassed;
    m_params.bDone = 1;
    m_s.view.RestoreControls();
    if (m_options.bAutoMode && !m_bAbort) EndAutoRun();
    m_bRunning = false;
}

bool RunControl::RunSteps(const RunParams& params) {
    for (size_t i = 0; i < m_abFwOk.size(); ++i) m_abFwOk[i] = m_abPass[i] = 0;
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_pShared = std::make_unique<RunShared>();
    }
    m_pShared->record.identity = m_identity;
    for (uint8_t n = 0; n < m_s.util.m_ucControllerCount && n < kMaxControllers; ++n) {
        const ControllerInfo& c = m_s.util.m_aController[n];
        m_pShared->record.aSlot[n] = SlotOf(Config(), c.ucBus, c.ucDevice, c.ucFunction);
    }
    // A command-line run that ends before its verdict is written must not
    // leave the previous run's "PASS" behind; a run that cannot say FAIL
    // writes no controller.
    if (m_options.bSaveResultLog && !bWriteResultLog(m_s.util.ProgramDir(), ERR_IO, m_s.util.m_protectedFiles)) {
        FailUnwritten({kRunThread, 1105}, ResultLogFailureText(m_s.util.ProgramDir()) + "; no controller was written");
        return false;
    }
    strNewRomPath.clear();
    m_strApproval.clear();
    m_gated = GatedImage{};
    if ((params.ucMode & MODE_UPDATE) && !PassWriteGate()) return false;
    if (params.ucMode & MODE_CHECK) strNewRomPath = IniText(m_s.ini.fw_binary_name);
    return ChildThread(params.ucMode, params.ucPortMask, params.bAutoScan ? 0 : params.ucGenMask, params.ucTestMode);
}

// The write gate (run/WriteGate.h): the base file read once, checked
// against the approved list and the release, and the configured image built
// from that buffer. A refused or failed build ends the run before any
// controller is touched: an empty, stale or unreleased image is never written.
bool RunControl::PassWriteGate() {
    ViewMessages messages(m_s.view);
    const GateRequest gate{Config(), m_s.util.ProgramDir(), "ZELJ45xMPTool", "run", kNothingWritten};
    std::string refusal;
    const bool passed =
        PassBuildGate(gate, m_s.ini, m_s.util, messages, m_s.util.ProgramDir(), m_gated, m_strApproval, refusal);
    if (passed) {
        strNewRomPath = m_gated.path;
        NoteRelease();
        return true;
    }
    m_gated = GatedImage{};
    if (!refusal.empty()) {
        LogError({kRunThread, 1103}, " %s\r\n", refusal.c_str());
        m_s.view.AppendLog(refusal);
        m_s.view.ShowMessage(refusal);
    } else {
        const std::string strBase = IniText(m_s.ini.fw_binary_name);
        LogError({kRunThread, 1102}, " Config_NewRom.rom could not be built from [%s]; nothing written\r\n",
                 strBase.c_str());
        const std::string line =
            std::string(kConfigRomName) + " could not be built from " + strBase + ": no controller was written";
        m_s.view.AppendLog(line);
        if (messages.Count() == 0) m_s.view.ShowMessage(line);
    }
    FailMainBar(true);
    m_iEndCode = ERR_INVALID_PARAMETER;
    return false;
}

bool RunControl::ChildThread(uint8_t ucMode, uint8_t ucPortMask, uint8_t ucGenMask, uint8_t ucTestMode) {
    if (m_s.util.m_ucControllerCount == 0) {
        m_s.view.StopRunTimer();
        m_s.view.HideMainWindow();
        FailMainBar(false);
        m_s.view.ShowMessage(kNotReady);
        m_iEndCode = ERR_ENTITY_NOT_FOUND;
        return false;
    }
    NoteCardsLeftOut(ucMode);
    // An update writes the gate's buffer, never a file read again; a check
    // compares with the image file.
    if (ucMode & (MODE_UPDATE | MODE_CHECK)) {
        const bool loaded = (ucMode & MODE_UPDATE) ? TakeImage(m_gated.bytes, strNewRomPath) : LoadImage(strNewRomPath);
        if (!loaded) {
            m_iEndCode = ERR_INVALID_PARAMETER;
            return false;
        }
    }
    NoteImage(ucMode);
    m_s.view.ShowControllerInfo(TakeControllerTable(m_s.util));
    StartWorkers(ucMode, ucPortMask, ucGenMask, ucTestMode);
    if (!WaitForWorkers()) {
        // Time-out (or the program is closing): unfinished workers are stopped
        // and unwind with a failing verdict; the image goes only after them.
        StopWorkers();
        JoinWorkers();
        FreeImage();
        m_iEndCode = ERR_IO;
        if (m_bTimedOut) {
            Trace({kChild, 1205}, " Thread Time Out, Fail!!!\r\n");
            FailMainBar(true);
        }
        ShowRunEnd();
        return false;
    }
    JoinWorkers();
    const bool bResult = FinishRun(ucMode);
    ShowRunEnd();
    m_iEndCode = m_pShared->bFailed || !m_pShared->bEndRequested ? ERR_IO : ERR_SUCCESS;
    return bResult && !m_pShared->bFailed;
}

bool RunControl::LoadImage(const std::string& strPath) {
    const std::string strFwFullName =
        platform::IsAbsolutePathText(strPath) ? strPath : m_s.util.ProgramPath(strPath);
    int32_t c = ERR_SUCCESS;
    try {
        m_pShared->pFWImage.assign(kImageBufferSize, 0);
        c = m_s.util.bOpenFWBinFile(strFwFullName, m_pShared->pFWImage.data(), kImageBufferSize);
    } catch (const std::bad_alloc&) {
        c = ERR_NO_MEMORY;
    }
    return TookImage(strFwFullName, c);
}

// The configured image of the write gate into the run's buffer, as the
// loader would have put the file: 128 KB, zeros after the image.
bool RunControl::TakeImage(const std::vector<uint8_t>& bytes, const std::string& strPath) {
    int32_t c = ERR_SUCCESS;
    try {
        m_pShared->pFWImage.assign(kImageBufferSize, 0);
        if (bytes.size() > kImageBufferSize) c = ERR_INVALID_PARAMETER;
        else std::copy(bytes.begin(), bytes.end(), m_pShared->pFWImage.begin());
        m_s.util.dwFWFileSize = c == ERR_SUCCESS ? uint32_t(bytes.size()) : 0;
    } catch (const std::bad_alloc&) {
        c = ERR_NO_MEMORY;
    }
    return TookImage(strPath, c);
}

bool RunControl::TookImage(const std::string& strFwFullName, int32_t c) {
    // An image holds at least its 256-byte configuration table; anything
    // shorter (an empty file above all) is nothing to write or compare.
    if (c == ERR_SUCCESS && m_s.util.dwFWFileSize < kMinImageBytes) c = ERR_INVALID_PARAMETER;
    if (c == ERR_SUCCESS) {
        m_pShared->dwFWFileSize = m_s.util.dwFWFileSize;
        m_strFwFullName = strFwFullName;
        return true;
    }
    FreeImage();
    LogError({kChild, 1152}, "   Open Frimware bin file Failed!!strFwFullName[%s], (%d)\n", strFwFullName.c_str(), c);
    FailMainBar(false);
    char text[kLogLineMax + 1];
    std::snprintf(text, sizeof text, "\r\n%s:%d:Open Frimware bin file Failed!!strFwFullName[%s], (%d)\n", kChild, 1153,
                  strFwFullName.c_str(), c);
    m_s.view.ShowMessage(text);
    return false;
}

void RunControl::StartWorkers(uint8_t ucMode, uint8_t ucPortMask, uint8_t ucGenMask, uint8_t ucTestMode) {
    // A parallel run: no worker lock between the workers, and every call of
    // theirs through one serialising access library.
    m_pShared->bParallel = Config().parallelRun;
    m_pSerialLib.reset();
    if (m_pShared->bParallel) m_pSerialLib = std::make_unique<SerialisedAccessLib>(m_s.lib);
    IAccessLib& lib = m_pSerialLib ? static_cast<IAccessLib&>(*m_pSerialLib) : m_s.lib;
    const WorkerEnv env{lib,       m_s.clock,  m_s.util, m_s.view, m_csWorker,          m_options,
                        *m_pShared, m_abFwOk, m_abPass, m_s.ops.m_dwMcfgBase, m_iParallelBusy,
                        m_s.ops.RegisterPauseMs()};
    const uint8_t count = m_s.util.m_ucControllerCount;
    m_pShared->iWorkers = count;
    for (uint8_t n = 0; n < count; ++n)
        m_pShared->aLeft[n] = ControllerWork(ucMode, m_pShared->dwFWFileSize, ucPortMask, ucGenMask);
    m_iStarted = 0;
    StoppableClock pauses(m_s.clock, *m_pRunStop);
    bool bStopped = false;
    for (uint8_t n = 0; n < count; ++n) {
        {
            std::lock_guard<std::mutex> lock(m_stopMutex);
            m_apWorkerThread[n] = std::make_unique<Worker>(env, m_s.util.m_aController[n], m_strFwFullName, n,
                                                           ucMode, ucPortMask, ucGenMask, ucTestMode);
            // A run stopped before a card's turn still gives the card its
            // verdict and record line: its worker starts stopped and unwinds
            // at once. The wait below sees the stop.
            bStopped = bStopped || m_bAbort;
            if (bStopped) m_apWorkerThread[n]->Stop();
            m_s.view.ShowMainWindow();
            m_apWorkerThread[n]->Start();
            ++m_iStarted;
        }
        if (bStopped) continue;
        try {
            pauses.Pause(kWorkerStartPauseMs);
        } catch (const WorkerStopped&) {
            bStopped = true;
        }
    }
}

// The completion poll: every 300 ms at most, and at once when a worker
// finishes, so a finished run is not held back by the poll period.
bool RunControl::WaitForWorkers() {
    const uint64_t t0 = m_s.clock.NowMs() / 1000;
    RunShared& shared = *m_pShared;
    std::unique_lock<std::mutex> lock(shared.finishMutex);
    for (;;) {
        if (m_bAbort) return false;
        if (m_s.clock.NowMs() / 1000 - t0 > RUN_TIMEOUT_SECONDS) {
            m_bTimedOut = true;
            return false;
        }
        if (shared.iFinished >= m_iStarted) return true;
        const uint64_t wallUs = m_s.clock.PauseWallUs(kCompletionPollMs);
        if (wallUs == 0) {
            lock.unlock();
            m_s.clock.Pause(kCompletionPollMs);
            lock.lock();
        } else {
            shared.finishCv.wait_for(lock, std::chrono::microseconds(wallUs),
                                     [&] { return shared.iFinished >= m_iStarted || m_bAbort; });
        }
    }
}

bool RunControl::FinishRun(uint8_t ucMode) {
    Trace({kChild, 1221}, " Thread Finish!!!\r\n");
    const uint8_t count = m_s.util.m_ucControllerCount;
    bool bResult = true;
    if (ucMode & MODE_UPDATE) {
        int ok = 0;
        for (uint8_t n = 0; n < count; ++n) {
            if (m_abFwOk[n] != 1) continue;
            m_s.ops.PulseControlBits(m_s.util.m_aController[n]);
            ++ok;
        }
        if (ok < count) {
            Trace({kChild, 1236}, "  Firmware Update Failed!!!\r\n");
            FailMainBar(true);
            bResult = false;
        }
    }
    if (ucMode & MODE_LOOPBACK) {
        int passed = 0;
        for (uint8_t n = 0; n < count; ++n) passed += m_abPass[n] == 1;
        if (passed < count) {
            Trace({kChild, 1244}, " Loop Back Test Failed!!! \r\n");
            FailMainBar(true);
            bResult = false;
        }
    }
    // A check has no run-level summary, but a failed check must not end
    // with the main bar in its running colour.
    if (ucMode & MODE_CHECK) {
        for (uint8_t n = 0; n < count; ++n)
            if (m_abFwOk[n] != 1) {
                FailMainBar(true);
                bResult = false;
                break;
            }
    }
    if (m_s.util.m_ucLeftOutCount != 0) {
        FailMainBar(true);
        bResult = false;
    }
    FreeImage();
    m_s.view.SetBarPos(kMainBar, 100);
    return bResult;
}

// A card left out of the table is not processed: it gets its failed record
// line, and the run fails.
void RunControl::NoteCardsLeftOut(uint8_t ucMode) {
    const unsigned left = m_s.util.m_ucLeftOutCount;
    if (left == 0) return;
    LogError({kChild, 1140}, " %u J45x controller(s) on the bus are not in the table and are not tested\r\n", left);
    m_s.view.AppendLog(std::to_string(left) +
                       " J45x controller(s) found on the bus are not in the table (no flash identified, or more "
                       "than four): they are not processed");
    for (const LeftOutCard& card : m_s.ops.LeftOut()) m_s.view.AppendLog(LeftOutLine(Config(), card));
    m_pShared->bFailed = true;
    const LeftOutOutcome recorded =
        RecordCardsLeftOut(m_s.lib, m_s.ops.LeftOut(), Config(), m_identity, RunModeText(ucMode),
                           m_options.leftOutSerials, RunRecordPathOf(Config(), m_s.util.ProgramDir()),
                           m_s.util.m_protectedFiles);
    if (!recorded.bRecorded) {
        LogError({kChild, 1141}, " A left-out card's line of the run record could not be written: %s\r\n",
                 recorded.why.c_str());
        m_pShared->bRecordFailed = true;
    }
}

// The operator's summary of the run, after every worker's own line.
void RunControl::ShowRunEnd() {
    const int count = m_s.util.m_ucControllerCount;
    int passed = 0;
    std::vector<std::string> failed;
    for (int n = 0; n < count && n < kMaxControllers; ++n) {
        if (m_abPass[size_t(n)] == 1) ++passed;
        else failed.push_back(m_pShared->record.aSlot[size_t(n)]);
    }
    const uint64_t now = m_s.clock.NowMs();
    m_s.view.AppendLog(RunEndLine(passed, count, failed, m_s.util.m_ucLeftOutCount,
                                  now - std::min(now, m_runStartMs)));
}

void RunControl::StopWorkers() {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    for (auto& w : m_apWorkerThread)
        if (w && !w->Finished()) w->Stop();
}

void RunControl::JoinWorkers() {
    for (auto& w : m_apWorkerThread)
        if (w) w->Join();
    std::lock_guard<std::mutex> lock(m_stopMutex);
    for (auto& w : m_apWorkerThread) w.reset();
}

void RunControl::FreeImage() {
    if (!m_pShared) return;
    std::vector<uint8_t>().swap(m_pShared->pFWImage);
    m_pShared->dwFWFileSize = 0;
}

// Every line of the run names the release it writes.
void RunControl::NoteRelease() {
    m_identity.release = ReleaseJson(m_gated.release);
    m_pShared->record.identity.release = m_identity.release;
}

// The image the workers are about to write (or compare): into the message
// log, and into every controller's line of the run record.
void RunControl::NoteImage(uint8_t ucMode) {
    RunRecordContext& ctx = m_pShared->record;
    ctx.path = RunRecordPathOf(Config(), m_s.util.ProgramDir());
    ctx.mode = RunModeText(ucMode);
    if (!(ucMode & (MODE_UPDATE | MODE_CHECK))) return;
    ctx.imageName = std::filesystem::path(m_strFwFullName).filename().string();
    ctx.imageSize = m_pShared->dwFWFileSize;
    ctx.imageSha256 = Sha256Hex(m_pShared->pFWImage.data(), m_pShared->dwFWFileSize);
    if (ucMode & MODE_UPDATE) {
        // The approval is of the base file the configured image was built from.
        ctx.approval = m_strApproval;
        ctx.options = ConfiguredOptions(m_s.ini);
    }
    // Only an image about to be written is announced; a check writes nothing.
    if (ucMode & MODE_UPDATE) m_s.view.AppendLog(ImageLogLine(ctx.imageName, ctx.imageSize, ctx.imageSha256));
}

// The run record's run line, then Result.log: "PASS" only now that the
// whole run is over, every controller passed and the record holds it all. A
// verdict or record that cannot be written fails the run.
bool RunControl::WriteVerdicts(const RunParams& params, const std::string& strStarted, bool bPassed) {
    if (bPassed && m_pShared && m_pShared->bRecordFailed) {
        FailUnwritten({kRunThread, 1106}, "A controller's line of the run record could not be written: the run fails");
        bPassed = false;
    }
    if (!WriteRunRecord(params, strStarted, bPassed) && bPassed) {
        FailUnwritten({kRunThread, 1107}, "The run record " + RunRecordPathOf(Config(), m_s.util.ProgramDir()) +
                                              " could not be written: the run fails");
        bPassed = false;
    }
    if (bPassed && m_options.bSaveResultLog && !bWriteResultLog(m_s.util.ProgramDir(), ERR_SUCCESS, m_s.util.m_protectedFiles)) {
        FailUnwritten({kRunThread, 1108}, ResultLogFailureText(m_s.util.ProgramDir()) + ": the run fails");
        bPassed = false;
    }
    return bPassed;
}

void RunControl::FailUnwritten(TracePoint at, const std::string& strText) {
    LogError(at, " %s\r\n", strText.c_str());
    m_s.view.AppendLog(strText);
    FailMainBar(true);
    m_iEndCode = ERR_IO;
}

bool RunControl::WriteRunRecord(const RunParams& params, const std::string& strStarted, bool bPassed) {
    RunSummaryRecord r;
    r.identity = m_identity;
    r.started = strStarted;
    r.ended = platform::UtcNowIso8601();
    r.host = platform::HostName();
    r.version = J45X_VERSION;
    r.mode = RunModeText(params.ucMode);
    r.controllers = m_s.util.m_ucControllerCount;
    r.pass = bPassed;
    r.exitCode = bPassed ? ERR_SUCCESS : m_iEndCode;
    r.imageApproval = m_strApproval;
    const std::string path = RunRecordPathOf(Config(), m_s.util.ProgramDir());
    std::string why;
    if (AppendRecordLine(path, ToJsonLine(r), m_s.util.m_protectedFiles, &why)) return true;
    LogError({kRunThread, 1104}, " The run record %s could not be written: %s\r\n", path.c_str(), why.c_str());
    return false;
}

void RunControl::FailMainBar(bool bStopTimer) {
    if (bStopTimer) m_s.view.StopRunTimer();
    m_s.view.SetBarColour(kMainBar, kFailColour);
    m_s.view.SetBarPos(kMainBar, 100);
}

// Auto mode: the last worker to reach its end asked for it; the program ends
// only now, after the finish step, so no controller is still being worked on
// and the driver is unloaded only when nothing uses it.
void RunControl::EndAutoRun() {
    m_s.lib.UnloadZelIODriver();
    if (m_options.bCmdLineGiven) m_s.clock.Pause(kCmdLineEndPauseMs);
    m_s.view.EndProgram(m_iEndCode);
}

}  // namespace j45x
