// ChildThreadFun and Firmware_Upgrade_Check: what one worker does for its
// controller, in order: the firmware update or check, the loopback test of
// the selected ports, then the verdict on its row, in the result log and in
// the auto-mode count.
#include "run/Worker.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "platform/Host.h"
#include "platform/ThreadPriority.h"
#include "run/OperatorLines.h"
#include "spi/FlashPart.h"

namespace j45x {

namespace {

constexpr const char* kFun = "CZELJ45FWUpdateDlg::ChildThreadFun";
constexpr const char* kFwStep = "CZELJ45FWUpdateDlg::Firmware_Upgrade_Check";
constexpr uint32_t kStepPauseMs = 500;

}  // namespace

Worker::Worker(const WorkerEnv& env, const ControllerInfo& record, const std::string& strFwPath, uint8_t ucTargetNumber,
               uint8_t ucMode, uint8_t ucPortMask, uint8_t ucGenMask, uint8_t ucTestMode)
    : m_env(env),
      m_lib(env.lib, m_stop),
      m_clock(env.clock, m_stop),
      m_spi(m_lib, m_clock),
      m_ops(m_lib, m_clock, m_spi),
      m_steps(m_clock) {
    m_info.Controller = record;
    m_info.strFwPath = strFwPath;
    m_info.ucTargetNumber = ucTargetNumber;
    m_info.ucMode = ucMode;
    m_info.ucPortMask = ucPortMask;
    m_info.ucGenMask = ucGenMask;
    m_info.ucTestMode = ucTestMode;
    m_ops.m_dwMcfgBase = env.dwMcfgBase;
    m_ops.SetRegisterPauseMs(env.dwRegisterPauseMs);
    m_ops.SetObserver(&m_steps);
}

Worker::~Worker() {
    if (m_thread.joinable()) {
        Stop();
        Join();
    }
}

void Worker::Start() {
    m_thread = std::thread([this] {
        platform::RaiseCurrentThreadPriority(platform::kWorkerThreadNice);
        ChildThreadFun();
    });
}

void Worker::Stop() {
    m_stop.Stop();
    m_env.lock.WakeWaiters();
}

void Worker::Join() {
    if (m_thread.joinable()) m_thread.join();
}

void Worker::ChildThreadFun() {
    const uint8_t n = m_info.ucTargetNumber;
    bool bPass = false;
    try {
        bPass = RunOperations();
    } catch (const WorkerStopped&) {
        m_bStopped = true;
        LogError({kFun, 1301}, " J45x Controller[%d] stopped before its work was done\r\n", n);
    } catch (...) {
        LogError({kFun, 1303}, " J45x Controller[%d] stopped by an unexpected fault\r\n", n);
    }
    // The lock is released here; the verdict follows outside it.
    ShowVerdict(bPass);
    WriteVerdict(bPass);
    WriteRecord(bPass);
    ReachEnd();
    MarkFinished();
}

// Steps 1-8: everything done on the controller, under the worker lock.
bool Worker::RunOperations() {
    const uint8_t n = m_info.ucTargetNumber;
    // In a parallel run the workers go side by side; the busy count lets the
    // dialog see that a controller is being worked on.
    std::optional<WorkerLockHold> hold;
    struct BusyCount {
        std::atomic<int>& count;
        explicit BusyCount(std::atomic<int>& c) : count(c) { ++count; }
        ~BusyCount() { --count; }
    };
    std::optional<BusyCount> busy;
    if (m_env.shared.bParallel) busy.emplace(m_env.iBusy);
    else hold.emplace(m_env.lock, m_stop);
    // The controller's time starts when its work does, not while it waits.
    m_record.started = platform::UtcNowIso8601();
    m_startMs = m_clock.NowMs();
    m_bStartedWork = true;
    const FlashPartInfo* pListed = FindFlashPartByName(m_info.Controller.szFlashPart);
    DescribeController(m_lib, m_info.Controller, pListed ? *pListed : NoFlashPart(), m_record);
    m_pTracker = std::make_unique<WorkTracker>(
        m_env.shared.rates,
        ControllerWork(m_info.ucMode, m_env.shared.dwFWFileSize, m_info.ucPortMask, m_info.ucGenMask),
        m_clock.NowMs());
    m_steps.Track(m_pTracker.get(), [this] { ShowRemaining(); });
    ShowRemaining();
    bool bPass = true;
    m_env.view.SetBarPos(n, 0);
    if (m_info.ucMode & MODE_UPDATE) bPass = Firmware_Upgrade_Check(n, m_info.strFwPath, 1) == 0 && bPass;
    if (m_info.ucMode & MODE_CHECK) bPass = Firmware_Upgrade_Check(n, m_info.strFwPath, 0) == 0 && bPass;
    m_env.view.SetBarPos(n, 50);
    if (m_info.ucMode & MODE_LOOPBACK) {
        const bool bLoop = LoopbackStep();
        if (!bLoop && m_iCode == 0) m_iCode = ERR_IO;
        bPass = bLoop && bPass;
    } else {
        m_clock.Pause(kStepPauseMs);
    }
    return bPass;
}

bool Worker::LoopbackStep() {
    if ((m_info.ucPortMask & 0x01) && !LoopbackPort(0)) return false;
    m_env.view.SetBarPos(m_info.ucTargetNumber, 75);
    if ((m_info.ucPortMask & 0x02) && !LoopbackPort(1)) return false;
    m_clock.Pause(kStepPauseMs);
    return true;
}

bool Worker::LoopbackPort(uint8_t ucPort) {
    const uint8_t bInternal = m_info.ucTestMode != 0 ? 1 : 0;
    const int32_t r = m_ops.LoopBackTest(m_info.Controller, bInternal, ucPort, m_info.ucGenMask);
    if (r == 0) return true;
    if (r < 0) {
        m_steps.AddStep("loopback port " + std::to_string(ucPort), 0, r);
        if (m_iCode == 0) m_iCode = r;
    }
    const char* pszMode = bInternal ? "InternalMode" : "ExternalMode";
    const int iError = errno;
    if (r > 0) {
        // The texts number ports and generations from 1.
        for (int gen = 0; gen < 3; ++gen)
            if (r & (1 << gen))
                Trace({kFun, 1268}, "  LoopBackTest[%d] %s, Port %d, Gen %d Failed , dwErrorCode %d\n",
                      m_info.ucTargetNumber, pszMode, ucPort + 1, gen + 1, iError);
    } else {
        // A refused or unfinished test is a code, not a generation mask.
        Trace({kFun, 1271}, "  LoopBackTest[%d] %s, Port %d Failed (%d), dwErrorCode %d\n", m_info.ucTargetNumber,
              pszMode, ucPort + 1, r, iError);
    }
    return false;
}

int32_t Worker::Firmware_Upgrade_Check(uint8_t ucTargetNumber, const std::string& strFwFullName, uint8_t bUpdate) {
    const size_t n = ucTargetNumber;
    // A worker never shows a message box: it holds the worker lock, and an
    // unattended run would stall behind the box. The reason goes to the
    // event log and the log window instead.
    if (!m_env.util.bCheckFileAccess(false, strFwFullName, nullptr)) {
        const std::string why = m_env.util.FileAccessRefusal(strFwFullName);
        LogError({kFwStep, 1402}, " %s\r\n", why.c_str());
        m_env.view.AppendLog(why);
        m_env.abFwOk[n] = 0;
        m_steps.AddStep("identify", 0, ERR_FILE_NOT_FOUND);
        if (m_iCode == 0) m_iCode = ERR_FILE_NOT_FOUND;
        return ERR_FILE_NOT_FOUND;
    }
    m_env.view.SetBarPos(ucTargetNumber, 10);
    ControllerInfo& record = m_env.util.m_aController[n];
    const FlashPartInfo part = IdentifyFlashPart(m_spi, record);
    if (IsNoPart(part)) {
        m_env.abFwOk[n] = 0;
        m_steps.AddStep("identify", 0, ERR_DATA_NOT_MATCH);
        if (m_iCode == 0) m_iCode = ERR_DATA_NOT_MATCH;
        return ERR_DATA_NOT_MATCH;
    }
    ControllerTable table;
    ControllerInfo copy;
    {
        std::lock_guard<std::mutex> lock(m_env.shared.tableMutex);
        std::memcpy(record.szFlashVendor, part.szVendor, kNameField);
        std::memcpy(record.szFlashPart, part.szPart, kNameField);
        table = TakeControllerTable(m_env.util);
        copy = record;
    }
    DescribeFlash(part, m_record);
    m_env.view.SetBarPos(ucTargetNumber, 12);
    m_env.view.ShowControllerInfo(table);
    const int32_t r = m_ops.Update_Firmware_Check(ucTargetNumber, copy, part, m_env.shared.pFWImage.data(),
                                                  m_env.shared.dwFWFileSize, bUpdate);
    if (r != 0) {
        m_env.abFwOk[n] = 0;
        if (m_iCode == 0) m_iCode = r;
        return r;
    }
    m_env.view.SetBarPos(ucTargetNumber, 25);
    m_clock.Pause(kStepPauseMs);
    m_env.view.SetBarPos(ucTargetNumber, 33);
    if (bUpdate == 1)
        Trace({kFwStep, 1431}, " =============J45x Controller[%d], Update Finished!!!=================\r\n",
              ucTargetNumber);
    else
        Trace({kFwStep, 1433}, " =============J45x Controller[%d], Check Finished!!!=================\r\n",
              ucTargetNumber);
    m_env.view.SetBarPos(ucTargetNumber, 50);
    m_env.abFwOk[n] = 1;
    return ERR_SUCCESS;
}

void Worker::ShowVerdict(bool bPass) {
    const int n = m_info.ucTargetNumber;
    if (m_pTracker) m_env.view.SetRemaining(n, "");
    m_env.abPass[static_cast<size_t>(n)] = bPass ? 1 : 0;
    m_env.view.SetBarColour(n, bPass ? kPassColour : kFailColour);
    m_env.view.SetBarPos(n, 100);
    m_env.view.SetRowIcon(n, bPass ? RowIcon::Pass : RowIcon::Fail);
    VerdictFacts facts;
    facts.controller = n;
    facts.slot = m_env.shared.record.aSlot[size_t(n)];
    facts.serial = m_env.options.aSerial[size_t(n)];
    facts.pass = bPass;
    facts.stopped = m_bStopped;
    facts.code = m_iCode != 0 ? m_iCode : ERR_IO;
    facts.steps = m_steps.Steps();
    // The clock may be stopped with the worker; the underlying one is not.
    const uint64_t now = m_env.clock.NowMs();
    facts.durationMs = m_bStartedWork ? now - std::min(now, m_startMs) : 0;
    const std::string line = VerdictLine(facts);
    m_env.view.AppendLog(line);
    m_env.view.SetRowReason(n, line);
}

// The run's verdict: Result.log is the run thread's, written once the whole
// run has ended, so no worker's pass can reach the script while another
// controller is still being worked on.
void Worker::WriteVerdict(bool bPass) {
    if (!bPass) m_env.shared.bFailed = true;
}

void Worker::ReachEnd() {
    if (!m_env.options.bAutoMode) return;
    if (m_env.shared.iReachedEnd.fetch_add(1) + 1 == m_env.shared.iWorkers) m_env.shared.bEndRequested = true;
}

// The row's time remaining and the run's: this controller's work ahead at
// the rates of the run; the run's is the sum over its controllers in series,
// the longest of them side by side.
void Worker::ShowRemaining() {
    const size_t n = m_info.ucTargetNumber;
    std::optional<uint64_t> row = m_pTracker->Remaining();
    std::optional<uint64_t> run = 0;
    {
        std::lock_guard<std::mutex> lock(m_env.shared.progressMutex);
        m_env.shared.aLeft[n] = m_pTracker->Left();
        if (m_env.shared.bParallel) {
            for (const PhaseWork& left : m_env.shared.aLeft) {
                const std::optional<uint64_t> one = m_env.shared.rates.Remaining(left);
                if (!one) run.reset();
                else if (run) run = std::max(*run, *one);
            }
        } else {
            PhaseWork sum{};
            for (const PhaseWork& left : m_env.shared.aLeft)
                for (size_t p = 0; p < sum.size(); ++p) sum[p] += left[p];
            run = m_env.shared.rates.Remaining(sum);
        }
        char text[24];
        std::string runText = FormatRemaining(run, text);
        // Two workers may both be here; the run's text goes out under the lock
        // so the last one posted is the newest.
        if (runText != m_env.shared.strRunRemaining) {
            m_env.shared.strRunRemaining = runText;
            m_env.view.SetRemaining(kMainBar, runText);
        }
    }
    char text[24];
    std::string rowText = FormatRemaining(row, text);
    if (rowText != m_strRowRemaining) {
        m_strRowRemaining = rowText;
        m_env.view.SetRemaining(int(n), rowText);
    }
}

// The controller's line in the run record, written whole before the
// auto-mode count, so the program never ends before it is on disk.
void Worker::WriteRecord(bool bPass) {
    const RunRecordContext& ctx = m_env.shared.record;
    if (ctx.path.empty()) return;
    m_record.ended = platform::UtcNowIso8601();
    if (m_record.started.empty()) m_record.started = m_record.ended;  // stopped while waiting
    if (m_record.host.empty()) {
        m_record.host = platform::HostName();
        m_record.version = J45X_VERSION;
        m_record.controller = m_info.Controller.ucIndex;
        m_record.bus = m_info.Controller.ucBus;
        m_record.device = m_info.Controller.ucDevice;
        m_record.function = m_info.Controller.ucFunction;
    }
    if (m_info.ucMode & (MODE_UPDATE | MODE_CHECK)) {
        m_record.imageName = ctx.imageName;
        m_record.imageSize = ctx.imageSize;
        m_record.imageSha256 = ctx.imageSha256;
        m_record.imageApproval = ctx.approval;
    }
    m_record.mode = ctx.mode;
    m_record.identity = ctx.identity;
    m_record.slot = ctx.aSlot[m_info.ucTargetNumber];
    m_record.serial = m_env.options.aSerial[m_info.ucTargetNumber];
    if (m_info.ucMode & MODE_UPDATE) m_record.options = ctx.options;
    m_record.steps = m_steps.Steps();
    m_record.attempts = m_steps.Attempts();
    m_record.pass = bPass;
    m_record.code = bPass ? ERR_SUCCESS : m_iCode != 0 ? m_iCode : ERR_IO;
    std::string why;
    if (AppendRecordLine(ctx.path, ToJsonLine(m_record), m_env.util.m_protectedFiles, &why)) return;
    // A controller the record does not hold is not a passing controller.
    m_env.shared.bRecordFailed = true;
    LogError({kFun, 1305}, " The run record %s could not be written: %s\r\n", ctx.path.c_str(), why.c_str());
    m_env.view.AppendLog("The run record " + ctx.path + " could not be written: the run fails");
}

void Worker::MarkFinished() {
    m_info.ucState = 1;
    {
        std::lock_guard<std::mutex> lock(m_env.shared.finishMutex);
        ++m_env.shared.iFinished;
    }
    m_env.shared.finishCv.notify_all();
}

}  // namespace j45x
