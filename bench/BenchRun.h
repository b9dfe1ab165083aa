// What the run benchmarks share: the settings of the measured run and a run
// view that shows nothing and waits for the end of the program that an
// auto-mode run asks for.
#pragma once

#include <sys/resource.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "hw/Utility.h"
#include "ops/Interctl.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "run/RunControl.h"
#include "run/RunView.h"
#include "settings/Ini.h"
#include "settings/ToolConfig.h"
#include "sim/StationFile.h"
#include "spi/SpiCtl.h"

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

inline constexpr uint32_t kBenchImageSize = 128 * 1024;

// Controllers at bus 2 onwards, each with a 128 KB part and a loopback engine
// that passes Gen1-3 on both ports, each run done 5 ms after its start: a card
// that keeps up with a register pause of 1 ms. (The station's default run,
// 50 ms, is not done by the third status reading at 10 ms or less.)
inline std::string CardsStationText(int controllers) {
    const std::string kQuickRuns = R"({ "gen1": { "result": "pass", "done_ms": 5 }, "gen2": { "result": "pass", "done_ms": 5 },
                                         "gen3": { "result": "pass", "done_ms": 5 } })";
    std::string text = R"({ "access_time_us": 0, "functions": [)";
    for (int i = 0; i < controllers; ++i) {
        if (i) text += ",";
        text += R"({ "bus": )" + std::to_string(2 + i) +
                R"(, "device": 0, "function": 0, "vendor_id": "0x1F45", "device_id": "0x4512",
                  "controller": { "registers": { "0x0E5C": "0x00000020" }, "flash": { "part": 2 },
                  "loopback": { "gen3": true, "ports": [ { "internal": )" + kQuickRuns + R"( }, { "internal": )" + kQuickRuns +
                R"( } ] } } })";
    }
    return text + "] }";
}

// "base.rom" of 128 KB in dir: an empty configuration table, then pattern bytes.
inline void WriteBaseImage(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::string image(kBenchImageSize, '\0');
    image[0] = '\xAA', image[1] = '\x55', image[2] = '\xAA', image[3] = '\x55';
    for (uint32_t i = 4; i < kBenchImageSize; ++i) image[i] = char((i * 2654435761u) >> 24);
    platform::WriteFileAtomically((dir / "base.rom").string(), image);
}

inline double ProcessCpuS() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct RunFigures {
    double clockS = 0;  // from Start to the end of the program, on the run's clock
    double cpuS = 0;    // process CPU time (user + system) over the same stretch
    int32_t code = 0;   // the program's exit code
    uint64_t calls = 0; // access-library calls the station served
};

// One auto-mode run of the update and loopback settings on a fresh station
// of the given controllers, on a clock scaled by scale.
inline RunFigures RunCards(const std::filesystem::path& dir, double scale, int controllers, bool bParallel,
                           uint32_t dwRegisterPauseMs) {
    ScaledClock clock(scale);
    std::string error;
    auto station = sim::BuildStationFromText(CardsStationText(controllers), ".", clock, error);
    CSPICtl spi(*station, clock);
    CInterctl ops(*station, clock, spi);
    ops.SetRegisterPauseMs(dwRegisterPauseMs);
    CUtility util(dir.string());
    CIni ini = UpdateAndLoopbackSettings();
    station->LoadZelIODriver();
    ops.ScanPciBus(util, 1);
    ToolConfig config;
    config.parallelRun = bParallel;
    config.registerPauseMs = dwRegisterPauseMs;
    EndView view;
    RunControl run(RunServices{*station, clock, ops, util, ini, view, &config});
    RunFigures figures;
    const uint64_t t0 = clock.NowUs();
    const double cpu0 = ProcessCpuS();
    run.Start(MakeRunParams(ini), RunOptions{true, true, false});
    figures.code = view.WaitForEnd();
    figures.clockS = double(clock.NowUs() - t0) / 1e6;
    figures.cpuS = ProcessCpuS() - cpu0;
    run.Wait();
    figures.calls = station->Stats().Total();
    return figures;
}

}  // namespace j45x::bench
