// The dialog on a simulated station in a scratch program folder, on a scaled
// clock: a run has a run thread and workers, and a virtual clock would let
// the run's time-out pass at once.
#pragma once

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DialogBench.h"
#include "RunFixture.h"
#include "app/MainDlg.h"
#include "settings/Ini.h"

namespace j45x::test {

// Calls a check on the UI thread before each event it delivers, and so after
// each change the run posts to the dialog: a state that one posted change
// shows and the next replaces is seen even when both are taken in the same
// round of event processing. Call the check once more after the last round.
class BeforeEachEvent final : public QObject {
public:
    explicit BeforeEachEvent(std::function<void()> check) : m_check(std::move(check)) {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~BeforeEachEvent() override { QCoreApplication::instance()->removeEventFilter(this); }
    BeforeEachEvent(const BeforeEachEvent&) = delete;
    BeforeEachEvent& operator=(const BeforeEachEvent&) = delete;

    bool eventFilter(QObject* /*watched*/, QEvent* /*event*/) override {
        m_check();
        return false;
    }

private:
    std::function<void()> m_check;
};

struct DialogRig {
    DialogRig(const std::vector<CardSetup>& cards, const CIni& ini, const std::string& options)
        : util(dir.Path()), services(io, util, backend, clock) {
        g_Ini.Clear();
        platform::WriteFileAtomically(dir / "base.rom", BaseImage());
        platform::WriteFileAtomically(dir / "ZELJ45XMPTool.ini", ComposeIniText(ini));
        std::string error;
        backend.clock = std::make_unique<ScaledClock>(kRunScale);
        station = sim::BuildStationFromText(RunStationText(cards), ".", *backend.clock, error);
        EXPECT_TRUE(station) << error;
        auto lib = std::make_unique<HangingLib>(*station);
        hang = lib.get();
        backend.lib = std::move(lib);
        AttachOperations(backend, *backend.clock, services.toolConfig);
        services.strOptionText = options;
        services.exitProcess = [this](int status) { exitStatus = status; };
        dlg = std::make_unique<CZELJ45FWUpdateDlg>(services);
    }
    ~DialogRig() {
        dlg.reset();
        g_Ini.Clear();
        backend.ops.reset();
        backend.spi.reset();
    }

    // Processes the UI thread's events until the condition holds (or 60 s: a
    // guard against a hang, not a speed figure).
    template <typename F>
    bool Until(F done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return done();
    }
    std::string Icon(int row) {
        return dlg->Control(kStatusRows[row].iIcon)->property("statusIcon").toString().toStdString();
    }

    TempDir dir;
    ScriptedIo io;
    ScaledClock clock{kRunScale};
    CUtility util;
    std::unique_ptr<sim::SimStation> station;  // below the backend's library
    Backend backend;
    HangingLib* hang = nullptr;
    DialogServices services;
    std::optional<int> exitStatus;
    std::unique_ptr<CZELJ45FWUpdateDlg> dlg;
};

inline CIni Update() {
    CIni ini;
    ini.fw_update_enable = 1;
    SetText(ini.fw_binary_name, "base.rom");
    return ini;
}


}  // namespace j45x::test
