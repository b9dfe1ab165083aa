// ChildThreadFun and Firmware_Upgrade_Check: what one worker does for its
// controller, in order: the firmware update or check, the loopback test of
// the selected ports, then the verdict on its row, in the result log and in
// the auto-mode count.
#include "run/Worker.h"

#include <cerrno>
#include <cstring>

#include "platform/ThreadPriority.h"
#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "run/ResultLog.h"
#include "run/RunControl.h"
#include "spi/FlashPart.h"

namespace j45x {

namespace {

constexpr const char* kFun = "CZELJ45FWUpdateDlg::ChildThreadFun";
constexpr const char* kFwStep = "CZELJ45FWUpdateDlg::Firmware_Upgrade_Check";
constexpr uint32_t kStepPauseMs = 500;

}  // namespace

Worker::Worker(const WorkerEnv& env, const ControllerInfo& record, const std::string& strFwPath,
               uint8_t ucTargetNumber, uint8_t ucMode, uint8_t ucPortMask, uint8_t ucGenMask, uint8_t ucTestMode)
    : m_env(env),
      m_lib(env.lib, m_stop),
      m_clock(env.clock, m_stop),
      m_spi(m_lib, m_clock),
      m_ops(m_lib, m_clock, m_spi) {
    m_info.Controller = record;
    m_info.strFwPath = strFwPath;
    m_info.ucTargetNumber = ucTargetNumber;
    m_info.ucMode = ucMode;
    m_info.ucPortMask = ucPortMask;
    m_info.ucGenMask = ucGenMask;
    m_info.ucTestMode = ucTestMode;
    m_ops.m_dwMcfgBase = env.dwMcfgBase;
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
        vLogEvent(kEventTypeError, "\r\n%s:%d:^ J45x Controller[%d] stopped before its work was done\r\n", kFun, 1301,
                  n);
    } catch (...) {
        vLogEvent(kEventTypeError, "\r\n%s:%d:^ J45x Controller[%d] stopped by an unexpected fault\r\n", kFun, 1303,
                  n);
    }
    // The lock is released here; the verdict follows outside it.
    ShowVerdict(bPass);
    WriteVerdict(bPass);
    ReachEnd();
    MarkFinished();
}

// Steps 1-8: everything done on the controller, under the worker lock.
bool Worker::RunOperations() {
    const uint8_t n = m_info.ucTargetNumber;
    WorkerLockHold hold(m_env.lock, m_stop);
    bool bPass = true;
    m_env.view.SetBarPos(n, 0);
    if (m_info.ucMode & MODE_UPDATE) bPass = Firmware_Upgrade_Check(n, m_info.strFwPath, 1) == 0 && bPass;
    if (m_info.ucMode & MODE_CHECK) bPass = Firmware_Upgrade_Check(n, m_info.strFwPath, 0) == 0 && bPass;
    m_env.view.SetBarPos(n, 50);
    if (m_info.ucMode & MODE_LOOPBACK) bPass = LoopbackStep() && bPass;
    else m_clock.Pause(kStepPauseMs);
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
    const char* pszMode = bInternal ? "InternalMode" : "ExternalMode";
    const int iError = errno;
    if (r > 0) {
        // The texts number ports and generations from 1.
        for (int gen = 0; gen < 3; ++gen)
            if (r & (1 << gen))
                vTraceMessage("\r\n%s:%d:^  LoopBackTest[%d] %s, Port %d, Gen %d Failed , dwErrorCode %d\n", kFun,
                              1268 + gen, m_info.ucTargetNumber, pszMode, ucPort + 1, gen + 1, iError);
    } else {
        // A refused or unfinished test is a code, not a generation mask.
        vTraceMessage("\r\n%s:%d:^  LoopBackTest[%d] %s, Port %d Failed (%d), dwErrorCode %d\n", kFun, 1271,
                      m_info.ucTargetNumber, pszMode, ucPort + 1, r, iError);
    }
    return false;
}

int32_t Worker::Firmware_Upgrade_Check(uint8_t ucTargetNumber, const std::string& strFwFullName, uint8_t bUpdate) {
    const size_t n = ucTargetNumber;
    // A worker never shows a message box: it holds the worker lock, and an
    // unattended run would stall behind the box. The reason goes to the
    // event log and the log window instead.
    if (!m_env.util.bCheckFileAccess(false, strFwFullName, nullptr)) {
        vLogEvent(kEventTypeError, "\r\n%s:%d:^ %s File/Path is not exist\r\n", kFwStep, 1402, strFwFullName.c_str());
        m_env.view.AppendLog(strFwFullName + " File/Path is not exist");
        m_env.abFwOk[n] = 0;
        return ERR_FILE_NOT_FOUND;
    }
    m_env.view.SetBarPos(ucTargetNumber, 10);
    ControllerInfo& record = m_env.util.m_aController[n];
    const FlashPartInfo part = IdentifyFlashPart(m_spi, record);
    if (IsNoPart(part)) {
        m_env.abFwOk[n] = 0;
        return ERR_DATA_NOT_MATCH;
    }
    std::memcpy(record.szFlashVendor, part.szVendor, kNameField);
    std::memcpy(record.szFlashPart, part.szPart, kNameField);
    m_env.view.SetBarPos(ucTargetNumber, 12);
    m_env.view.ShowControllerInfo(TakeControllerTable(m_env.util));
    const int32_t r = m_ops.Update_Firmware_Check(ucTargetNumber, record, part, m_env.shared.pFWImage.data(),
                                                  m_env.shared.dwFWFileSize, bUpdate);
    if (r != 0) {
        m_env.abFwOk[n] = 0;
        return r;
    }
    m_env.view.SetBarPos(ucTargetNumber, 25);
    m_clock.Pause(kStepPauseMs);
    m_env.view.SetBarPos(ucTargetNumber, 33);
    if (bUpdate == 1)
        vTraceMessage("\r\n%s:%d:^ =============J45x Controller[%d], Update Finished!!!=================\r\n", kFwStep,
                      1431, ucTargetNumber);
    else
        vTraceMessage("\r\n%s:%d:^ =============J45x Controller[%d], Check Finished!!!=================\r\n", kFwStep,
                      1433, ucTargetNumber);
    m_env.view.SetBarPos(ucTargetNumber, 50);
    m_env.abFwOk[n] = 1;
    return ERR_SUCCESS;
}

void Worker::ShowVerdict(bool bPass) {
    const int n = m_info.ucTargetNumber;
    m_env.abPass[static_cast<size_t>(n)] = bPass ? 1 : 0;
    m_env.view.SetBarColour(n, bPass ? kPassColour : kFailColour);
    m_env.view.SetBarPos(n, 100);
    m_env.view.SetRowIcon(n, bPass ? RowIcon::Pass : RowIcon::Fail);
}

// Result.log says "PASS" only while no controller of this run has failed, so
// a later passing controller never hides an earlier failure from the script.
void Worker::WriteVerdict(bool bPass) {
    std::lock_guard<std::mutex> lock(m_env.shared.resultMutex);
    if (!bPass) m_env.shared.bFailed = true;
    if (m_env.options.bSaveResultLog)
        bWriteResultLog(m_env.util.ProgramDir(), m_env.shared.bFailed ? ERR_IO : ERR_SUCCESS);
}

void Worker::ReachEnd() {
    if (!m_env.options.bAutoMode) return;
    if (m_env.shared.iReachedEnd.fetch_add(1) + 1 == m_env.shared.iWorkers) m_env.shared.bEndRequested = true;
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
