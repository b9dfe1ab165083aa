/*
 * Turns the generation and pattern choices into codes once, then passes the same pair to
 * SetTestMode for one controller after another, stopping at the first nonzero result. Controllers
 * set before a failure are not rolled back here. An out-of-range port is not rejected here: it
 * only selects the generic handler name for the trace and goes on to SetTestMode unchanged.
 */
#include "ops/SetMode.h"

#include "base/ErrorCodes.h"
#include "base/Log.h"
#include "base/MessageSink.h"
#include "hw/Utility.h"
#include "ops/Interctl.h"

namespace j45x {

namespace {

// The handler names of the two Set buttons, by port.
constexpr const char* kHandler[2] = {"CZELJ45FWUpdateDlg::OnBnSetModePort0", "CZELJ45FWUpdateDlg::OnBnSetModePort1"};
constexpr const char* kUnknownPortHandler = "CZELJ45FWUpdateDlg::OnBnSetModePort";

}  // namespace

uint8_t SetModeGenCode(int iGenIndex) {
    if (iGenIndex == 2) return 0x40;
    if (iGenIndex == 1) return 0x20;
    return 0x10;
}

uint8_t SetModeType(int iPatternIndex) {
    // 254 is the last index whose successor fits a byte; without this bound, 256 would wrap to
    // kind 1.
    if (iPatternIndex < 0 || iPatternIndex > 254) return 0;
    return static_cast<uint8_t>(iPatternIndex + 1);
}

int32_t SetModeAllControllers(CInterctl& ops, const CUtility& util, uint8_t ucPort, int iGenIndex,
                              int iPatternIndex, IMessageSink& messages) {
    if (util.m_ucControllerCount == 0) {
        messages.ShowMessage("There is not any J45x controller be found!!\r\n");
        return ERR_ENTITY_NOT_FOUND;
    }
    const char* fn = ucPort < 2 ? kHandler[ucPort] : kUnknownPortHandler;
    const uint8_t ucCode = SetModeGenCode(iGenIndex);
    const uint8_t ucType = SetModeType(iPatternIndex);
    // The kMaxControllers bound limits the walk even if the stored count is larger.
    for (uint8_t i = 0; i < util.m_ucControllerCount && i < kMaxControllers; ++i) {
        int32_t rc = ops.SetTestMode(util.m_aController[i], ucPort, ucType, ucCode);
        if (rc != 0) {
            Trace({fn, 2217}, " J45xController[%d], Set Mode Failed!!!\r\n", i);
            return rc;
        }
    }
    Trace({fn, 2223}, " J45xController[%d], Set Mode Successful!!!\r\n", util.m_ucControllerCount);
    return ERR_SUCCESS;
}

}  // namespace j45x
