// The production run's handlers: Start, the activity timer and the hidden
// LoopBack button. Until the run lands, Start validates and goes no further.
#include "app/MainDlg.h"
#include "base/ErrorCodes.h"

namespace j45x::app {

void CZELJ45FWUpdateDlg::OnStart() {
    vResetProgressBars();
    vClearStatusIcons();
    vClearLog();
    if (!bValidateStart()) {
        if (m_bAutoMode) {
            Station().lib->UnloadZelIODriver();
            m_iExitCode = ERR_INVALID_PARAMETER;
            vEndProgramAfterWait();
        }
        return;
    }
}

void CZELJ45FWUpdateDlg::OnRunTimer() {}

void CZELJ45FWUpdateDlg::OnLoopBack() {}

}  // namespace j45x::app
