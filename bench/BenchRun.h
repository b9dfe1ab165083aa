// What the run benchmarks share: the settings of the measured run and a run
// view that shows nothing and waits for the end of the program that an
// auto-mode run asks for.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "run/RunView.h"
#include "settings/Ini.h"

namespace j45x::bench {

// A 128 KB update from "base.rom" and the internal loopback test at Gen1-3
// on both ports.
inline CIni UpdateAndLoopbackSettings() {
    CIni ini;
    ini.fw_update_enable = 1;
    SetText(ini.fw_binary_name, "base.rom");
    ini.loopback_test_enable = 1;
    ini.port = 0x03;
    ini.gen = 0x70;
    ini.test_mode = 1;
    return ini;
}

class EndView final : public IRunView {
public:
    void SetBarPos(int, int) override {}
    void SetBarColour(int, uint32_t) override {}
    void SetRowIcon(int, RowIcon) override {}
    void AppendLog(const std::string&) override {}
    void ShowControllerInfo(const ControllerTable&) override {}
    void ShowMainWindow() override {}
    void HideMainWindow() override {}
    void StopRunTimer() override {}
    void ShowMessage(const std::string&) override {}
    void RestoreControls() override {}
    void EndProgram(int32_t code) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_code = code;
        m_bEnded = true;
        m_cv.notify_all();
    }
    int32_t WaitForEnd() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_bEnded; });
        return m_code;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bEnded = false;
    int32_t m_code = 0;
};

}  // namespace j45x::bench
