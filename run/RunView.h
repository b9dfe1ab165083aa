// What a production run changes on the screen, as one small interface.
//
// The run thread and the workers call these from their own threads. The
// dialog implements every call by posting it to the UI thread, which carries
// the calls out in the order each thread issued them; no call waits for the
// UI thread. Tests implement it by recording the calls.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "hw/ControllerInfo.h"
#include "hw/Utility.h"

namespace j45x {

// Bar numbers: the controller rows 0-3, and the main progress bar (control 1000).
inline constexpr int kMainBar = -1;

// Bar colours as 0x00RRGGBB.
inline constexpr uint32_t kPassColour = 0x003232FF;  // RGB(50, 50, 255)
inline constexpr uint32_t kFailColour = 0x00FF3232;  // RGB(255, 50, 50)

enum class RowIcon : uint8_t { None, Pass, Fail };

// A copy of the controller table, taken where no worker can be changing it.
struct ControllerTable {
    std::array<ControllerInfo, kMaxControllers> aController{};
    uint8_t ucCount = 0;
};

inline ControllerTable TakeControllerTable(const CUtility& util) {
    ControllerTable table;
    table.ucCount = util.m_ucControllerCount;
    for (size_t i = 0; i < table.aController.size(); ++i) table.aController[i] = util.m_aController[i];
    return table;
}

class IRunView {
public:
    virtual ~IRunView() = default;

    // Progress bar position 0-100 and bar colour of a row (0-3) or of kMainBar.
    virtual void SetBarPos(int iBar, int iPos) = 0;
    virtual void SetBarColour(int iBar, uint32_t dwRgb) = 0;
    // The time remaining shown beside a row's bar, or the run's beside the
    // main bar ("1:05", "--:--" before the first measurement, "" none).
    virtual void SetRemaining(int /*iBar*/, const std::string& /*strText*/) {}
    // Status icon of a controller row.
    virtual void SetRowIcon(int iRow, RowIcon icon) = 0;
    // Why the row's controller passed or failed, its verdict line; shown as
    // the tooltip of its bar and icon ("" clears it).
    virtual void SetRowReason(int /*iRow*/, const std::string& /*strText*/) {}
    // One line added to the log window (control 1002).
    virtual void AppendLog(const std::string& strLine) = 0;
    // The controller rows from this copy of the table (vShowControllerInfo).
    virtual void ShowControllerInfo(const ControllerTable& table) = 0;
    // The main window shown as a run shows it: position, size, order and
    // activation unchanged, not held back by hidden mode.
    virtual void ShowMainWindow() = 0;
    virtual void HideMainWindow() = 0;
    // Stops the activity timer (timer 1).
    virtual void StopRunTimer() = 0;
    // An operator message with an OK button. The caller goes on at once.
    virtual void ShowMessage(const std::string& strText) = 0;
    // The end of a run: every control enabled as the lock state allows and the
    // settings controls set from the record (vEnableAllControls, vSetGUIByINI).
    virtual void RestoreControls() = 0;
    // Sets m_iExitCode and ends the program (vEndProgram). The caller has made
    // the 500 ms wait of a command-line run and unloaded the access driver.
    virtual void EndProgram(int32_t iExitCode) = 0;
};

}  // namespace j45x
