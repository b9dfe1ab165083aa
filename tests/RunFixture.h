// A production run on a small simulated station, on a scaled clock: the
// station, the operations objects, the settings record, a recording run view
// and the RunControl, with the program directory in a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hw/ForwardingAccessLib.h"
#include "ops/Interctl.h"
#include "hw/Utility.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "run/RunControl.h"
#include "run/RunView.h"
#include "settings/Ini.h"
#include "sim/SpiFlashModel.h"
#include "sim/StationFile.h"
#include "spi/SpiCtl.h"
#include "TempDir.h"

namespace j45x::test {

// Simulated milliseconds per wall millisecond: the run's 200 s time-out takes
// 4 s of wall time, twice what a two-card run takes under AddressSanitizer on
// two busy cores (at 100 it had 2 s, and such a run took 1.9 s).
inline constexpr double kRunScale = 50.0;

// One controller of the station: its "flash" and per-port "loopback" outcomes.
struct CardSetup {
    std::string flash = R"({ "part": 2 })";  // MX25L100(2)5C/1006E, 128 KB
    std::string port0 = R"("pass")";         // internal loopback outcome
    std::string port1 = R"("pass")";
};

inline std::string RunStationText(const std::vector<CardSetup>& cards) {
    std::string text = R"({ "access_time_us": 0, "functions": [)";
    for (size_t i = 0; i < cards.size(); ++i) {
        if (i) text += ",";
        text += R"({ "bus": )" + std::to_string(2 + i) +
                R"(, "device": 0, "function": 0, "vendor_id": "0x1F45", "device_id": "0x4512",
                  "controller": { "registers": { "0x0E5C": "0x00000020" }, "flash": )" + cards[i].flash +
                R"(, "loopback": { "gen3": true, "ports": [ { "internal": )" + cards[i].port0 +
                R"( }, { "internal": )" + cards[i].port1 + " } ] } } }";
    }
    return text + "] }";
}

// What the run showed, in the order the calls came.
class RecordingView final : public IRunView {
public:
    void SetBarPos(int bar, int pos) override { Add(bar, "pos " + std::to_string(pos)); }
    void SetBarColour(int bar, uint32_t rgb) override {
        Add(bar, rgb == kPassColour ? "blue" : rgb == kFailColour ? "red" : "colour");
    }
    void SetRowIcon(int row, RowIcon icon) override {
        Add(row, icon == RowIcon::Pass ? "pass icon" : icon == RowIcon::Fail ? "fail icon" : "no icon");
    }
    void AppendLog(const std::string& line) override { Add(kNone, "log " + line); }
    void ShowControllerInfo(const ControllerTable&) override { Add(kNone, "rows"); }
    void ShowMainWindow() override { Add(kNone, "show"); }
    void HideMainWindow() override { Add(kNone, "hide"); }
    void StopRunTimer() override { Add(kNone, "stop timer"); }
    void ShowMessage(const std::string& text) override { Add(kNone, "message " + text); }
    void RestoreControls() override { Add(kNone, "restore"); }
    void EndProgram(int32_t code) override { Add(kNone, "end " + std::to_string(code)); }
    // The last reason a row's tooltip was given.
    void SetRowReason(int row, const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reasons[row] = text;
    }
    std::string Reason(int row) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_reasons.find(row);
        return it == m_reasons.end() ? "" : it->second;
    }
    // Kept apart from the other calls, whose order the run tests check.
    void SetRemaining(int bar, const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_remaining.emplace_back(bar, text);
    }
    std::vector<std::string> Remaining(int bar) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& [b, text] : m_remaining)
            if (b == bar) out.push_back(text);
        return out;
    }

    static constexpr int kNone = -2;

    // The calls made on one bar (or kNone: the calls about no bar), in order.
    std::vector<std::string> On(int bar) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& [b, what] : m_calls)
            if (b == bar) out.push_back(what);
        return out;
    }
    size_t Count(const std::string& what) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const auto& call : m_calls) n += call.second == what;
        return n;
    }
    size_t CountPrefix(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const auto& call : m_calls) n += call.second.rfind(prefix, 0) == 0;
        return n;
    }
    std::string Last(int bar) const {
        auto calls = On(bar);
        return calls.empty() ? "" : calls.back();
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.clear();
    }

private:
    void Add(int bar, std::string what) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.emplace_back(bar, std::move(what));
    }
    mutable std::mutex m_mutex;
    std::vector<std::pair<int, std::string>> m_calls;
    std::vector<std::pair<int, std::string>> m_remaining;
    std::map<int, std::string> m_reasons;
};

// The station's access library, which can be made to hang the controller
// that the first worker takes: once armed, every access to the first bus that
// gets a flash write enable takes a millisecond of wall time from then on
// (50 ms of the scaled clock), so that update never ends in the run's 200 s
// while each access still returns. (Workers start 2 ms of wall time apart on
// this clock, so which worker is first is not fixed.)
class HangingLib final : public ForwardingAccessLib {
public:
    explicit HangingLib(IAccessLib& base) : ForwardingAccessLib(base) {}
    void Arm() { m_bArmed = true; }
    void Disarm() { m_bArmed = false; m_bus = kNoBus; }
    // The bus that hangs, once one does.
    uint32_t HungBus() const { return m_bus; }

    uint32_t PCI_Read_BYTE(uint32_t b, uint32_t d, uint32_t f, uint32_t o) override {
        Slow(b);
        return Inner().PCI_Read_BYTE(b, d, f, o);
    }
    uint32_t PCI_Read_DWORD(uint32_t b, uint32_t d, uint32_t f, uint32_t o) override {
        Slow(b);
        return Inner().PCI_Read_DWORD(b, d, f, o);
    }
    uint32_t PCI_Write_Byte(uint32_t b, uint32_t d, uint32_t f, uint32_t o, uint32_t v) override {
        Slow(b);
        return Inner().PCI_Write_Byte(b, d, f, o, v);
    }
    uint32_t PCI_Write_DWORD(uint32_t b, uint32_t d, uint32_t f, uint32_t o, uint32_t v) override {
        if (m_bArmed && o == 0xF0 && (v & 0xFF) == kFlashWriteEnable) {
            uint32_t none = kNoBus;
            m_bus.compare_exchange_strong(none, b);
        }
        Slow(b);
        return Inner().PCI_Write_DWORD(b, d, f, o, v);
    }

private:
    static constexpr uint32_t kNoBus = 0x1000;
    void Slow(uint32_t bus) {
        if (m_bArmed && bus == m_bus) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<uint32_t> m_bus{kNoBus};
    std::atomic<bool> m_bArmed{false};
};

// The run's clock as the rig hands it to the run: counts the pauses asked
// for, by length, whichever way they are waited (a worker waits its pauses
// on its stop signal for PauseWallUs), so a test can see which pauses a run
// took without timing it.
class PauseTally final : public IClock {
public:
    explicit PauseTally(IClock& base) : m_base(base) {}
    uint64_t NowMs() override { return m_base.NowMs(); }
    uint64_t NowUs() override { return m_base.NowUs(); }
    void Pause(uint32_t ms) override {
        Count(ms);
        m_base.Pause(ms);
    }
    void PauseUs(uint64_t us) override { m_base.PauseUs(us); }
    void Charge(uint64_t us) override { m_base.Charge(us); }
    // Asked by a waiter that then waits that long itself (a clock that
    // advances instead answers 0, and the waiter calls Pause).
    uint64_t PauseWallUs(uint32_t ms) const override {
        const uint64_t wallUs = m_base.PauseWallUs(ms);
        if (wallUs != 0) Count(ms);
        return wallUs;
    }
    // How many pauses of that many milliseconds were asked for.
    size_t Of(uint32_t ms) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_counts.find(ms);
        return it == m_counts.end() ? 0 : it->second;
    }

private:
    void Count(uint32_t ms) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_counts[ms];
    }
    IClock& m_base;
    mutable std::mutex m_mutex;
    mutable std::map<uint32_t, size_t> m_counts;
};

// A base image of the given size: an empty configuration table (end marker in
// slot 0, the rest 0xFF), then pattern bytes.
inline std::string BaseImage(size_t size = 1024) {
    std::string image(size, '\xFF');
    image[0] = '\xAA', image[1] = '\x55', image[2] = '\xAA', image[3] = '\x55';
    for (size_t i = 256; i < size; ++i) image[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return image;
}

inline std::vector<CardSetup> Cards(size_t count) { return std::vector<CardSetup>(count); }

struct RunRig {
    explicit RunRig(const std::vector<CardSetup>& cards, std::string base = BaseImage())
        : station(Build(RunStationText(cards), clock)),
          lib(*station),
          spi(lib, clock),
          ops(lib, clock, spi),
          util(dir.Path()),
          run(RunServices{lib, pauses, ops, util, ini, view, &config}) {
        if (!base.empty()) {
            EXPECT_TRUE(platform::WriteFileAtomically(dir / "base.rom", base));
        }
        lib.LoadZelIODriver();
        ops.ScanPciBus(util, 1);
        ini.fw_update_enable = 1;
        SetText(ini.fw_binary_name, "base.rom");
        ini.port = 0x03;
        ini.gen = 0x30;
        ini.test_mode = 1;
    }

    static std::unique_ptr<sim::SimStation> Build(const std::string& text, IClock& clock) {
        std::string error;
        auto built = sim::BuildStationFromText(text, ".", clock, error);
        EXPECT_TRUE(built) << error;
        return built;
    }

    // Starts a run with the block the settings give, and waits for its end.
    void RunToEnd(RunOptions options = {}) {
        ASSERT_TRUE(run.Start(MakeRunParams(ini), options));
        run.Wait();
    }

    sim::SpiFlashModel& Flash(int n) { return *sim::FindSpiInterface(*station, uint8_t(2 + n), 0, 0)->Flash(); }
    std::vector<uint8_t> Cells(int n) { return Flash(n).Content(); }
    // The flash of controller n holds the file's bytes from address 0.
    bool Holds(int n, const std::string& file) {
        const std::string bytes = ReadFileBytes(file);
        if (bytes.empty()) return false;
        for (size_t i = 0; i < bytes.size(); ++i)
            if (Flash(n).Peek(uint32_t(i)) != static_cast<uint8_t>(bytes[i])) return false;
        return true;
    }
    std::string ResultLog() { return ReadFileBytes(dir / "Result.log"); }
    std::string ConfigRom() { return dir / "Config_NewRom.rom"; }

    TempDir dir;
    ScaledClock clock{kRunScale};
    PauseTally pauses{clock};  // the run's clock
    std::unique_ptr<sim::SimStation> station;
    HangingLib lib;
    CSPICtl spi;
    CInterctl ops;
    CUtility util;
    CIni ini;
    RecordingView view;
    ToolConfig config;  // read by each run as it starts
    RunControl run;
};

}  // namespace j45x::test
