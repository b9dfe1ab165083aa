// A main dialog on a small simulated station, with every message box and
// file dialog answered by the test.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <deque>
#include <map>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TempDir.h"
#include "app/MainDlg.h"
#include "hw/Utility.h"
#include "settings/Ini.h"
#include "sim/StationFile.h"
#include "sim/Station.h"

namespace j45x::test {

using namespace j45x::app;

// Stands in for the operator and the station so that the main dialog can be driven inside the test
// process. ScriptedIo records message texts, questions and file requests and plays back queued
// answers, while DialogBench builds a station from JSON text, hands its library to the backend,
// fills a temporary folder and constructs the dialog on top. A test adjusts answers or services,
// calls Init(), clicks and types through the control helpers, and then reads what the io object
// collected. The global g_Ini is shared by all benches and cleared at both ends of each one, so
// two must not be alive together.
class ScriptedIo final : public IDialogIo {
public:
    void ShowMessage(const std::string& strText) override { messages.push_back(strText); }
    bool GetOpenFileName(const FileDialogSpec& spec, std::string& strPath) override {
        return Answer(spec, openAnswers, strPath);
    }
    bool GetSaveFileName(const FileDialogSpec& spec, std::string& strPath) override {
        return Answer(spec, saveAnswers, strPath);
    }
    bool AskOkCancel(const std::string& strText) override {
        questions.push_back(strText);
        return bAnswerOk;
    }
    // Runs no event loop: onModal drives the shown dialog synchronously and its return value
    // becomes the result. Without a handler the dialog is rejected unseen, but still counted.
    int ExecModal(QDialog& dialog) override {
        ++modalCount;
        if (!onModal) return QDialog::Rejected;
        dialog.show();
        int r = onModal(dialog);
        dialog.hide();
        return r;
    }

    std::vector<std::string> messages;
    std::vector<std::string> questions;  // OK / Cancel questions, answered by bAnswerOk
    bool bAnswerOk = false;
    std::deque<std::optional<std::string>> openAnswers, saveAnswers;  // nullopt: Cancel
    std::vector<FileDialogSpec> asked;
    // Stays installed after use, so later modal dialogs get the same handler until a test replaces
    // it.
    std::function<int(QDialog&)> onModal;
    int modalCount = 0;

private:
    // Uses up one queued answer per request, oldest first. An empty queue and a queued nullopt
    // both count as Cancel and leave out untouched; the request is recorded either way.
    bool Answer(const FileDialogSpec& request, std::deque<std::optional<std::string>>& answers, std::string& out) {
        asked.push_back(request);
        if (answers.empty()) return false;
        std::optional<std::string> a = answers.front();
        answers.pop_front();
        if (!a) return false;
        out = *a;
        return true;
    }
};

inline constexpr char kTestPassword[] = "SERVICE";

// Hashing is slow by design; one hash per password for the whole test binary.
inline const std::string& HashOf(const std::string& password) {
    // Insertions into a std::map do not move its elements, so a returned reference stays valid
    // while other passwords are added.
    static std::map<std::string, std::string> cache;
    auto it = cache.find(password);
    if (it == cache.end()) it = cache.emplace(password, HashUnlockPassword(password)).first;
    return it->second;
}

// The settings text a test starts from: loopback on both ports at Gen1, the
// firmware tasks off, every other option off.
inline std::string SettingsText(const std::vector<std::pair<std::string, std::string>>& changes = {}) {
    CIni ini;
    ini.loopback_test_enable = 1;
    ini.port = 0x03;
    ini.gen = 0x10;
    std::string text = ComposeIniText(ini);
    for (const auto& [key, value] : changes) {
        // The leading line feed and the "=" make the match a whole key: "ssid" finds "\nssid=",
        // then ++at steps over the line feed and the text up to CR LF is replaced, keeping the
        // line ending. A key that is not found is skipped silently.
        size_t at = text.find("\n" + key + "=");
        if (at == std::string::npos) continue;
        ++at;
        size_t end = text.find("\r\n", at);
        text.replace(at, end - at, key + "=" + value);
    }
    return text;
}

// Members are destroyed in reverse order, so the order here matters: dlg is last and goes first,
// while the services, backend, clock and folder it was built on still exist.
struct DialogBench {
    TempDir dir;
    VirtualClock clock;
    CUtility util{dir.Path()};
    Backend backend;
    // Not owned: points into backend.lib and is valid only as long as that library stays in place.
    sim::SimStation* station = nullptr;
    ScriptedIo io;
    // Tests change this after the dialog is constructed, some even after Init(), and expect the
    // change to count, so the dialog has to read this object and not an early copy.
    DialogServices services{io, util, backend, clock};
    std::vector<int> exits;  // statuses handed to the immediate process exit
    std::unique_ptr<CZELJ45FWUpdateDlg> dlg;

    // linkStatus per controller; settings: the default settings file's text
    // (nullopt: no file).
    explicit DialogBench(std::vector<uint8_t> linkStatus = {0x12, 0x11},
                         std::optional<std::string> settings = SettingsText(), std::string options = "") {
        g_Ini.Clear();
        std::string text = R"({ "access_time_us": 1, "ecam_base": "0xE0000000",
            "acpi": { "rsdp_address": "0xF6A20", "rsdt_address": "0x7FFE0000",
                      "tables": [ { "signature": "MCFG", "address": "0x7FFE2000" } ] },
            "functions": [ { "bus": 0, "device": 0, "function": 0, "vendor_id": "0x8086", "device_id": "0x0C00" })";
        int bus = 2;
        // One controller per status, each on its own bus from 2 up. The default {0x12, 0x11} gives
        // bus 2 with link_status "18" and bus 3 with "17", as std::to_string writes decimal.
        for (uint8_t link : linkStatus)
            text += R"(, { "bus": )" + std::to_string(bus++) +
                    R"(, "device": 0, "function": 0, "vendor_id": "0x1F45", "device_id": "0x4510", "link_status": ")" +
                    std::to_string(link) + R"(", "controller": { "flash": { "part": "SST25VF010A" } } })";
        text += " ] }";
        std::string error;
        auto sim = sim::BuildStationFromText(text, dir.Path(), clock, error);
        EXPECT_TRUE(sim) << error;
        // Taken before the move below, which leaves sim null.
        station = sim.get();
        backend.lib = std::move(sim);
        backend.bSimulated = true;
        AttachOperations(backend, clock, ToolConfig{});
        if (settings) WriteFile("ZELJ45XMPTool.ini", *settings);
        WriteFile("base.rom", std::string(512, '\xFF'));  // a base image without a table
        services.strOptionText = options;
        services.toolConfig.strPasswordHash = HashOf(kTestPassword);
        // Records the status and returns, so the test process lives on and the dialog code
        // continues after the call.
        services.exitProcess = [this](int status) { exits.push_back(status); };
        dlg = std::make_unique<CZELJ45FWUpdateDlg>(services);
    }
    ~DialogBench() { g_Ini.Clear(); }

    // Binary mode keeps CR LF pairs and 0xFF bytes as given. The temporary stream closes at the
    // end of the statement, so the file is complete on return; an existing one is replaced.
    void WriteFile(const std::string& name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
    }

    // Start-up, then the window as the operator sees it.
    void Init() {
        dlg->OnInitDialog();
        if (!dlg->Ended()) dlg->show();
    }

    template <class T>
    T* Ctl(int id) const {
        T* w = qobject_cast<T*>(dlg->Control(id));
        EXPECT_NE(w, nullptr) << "control " << id;
        return w;
    }
    QCheckBox* Box(int id) const { return Ctl<QCheckBox>(id); }
    QLineEdit* Edit(int id) const { return Ctl<QLineEdit>(id); }
    QComboBox* Combo(int id) const { return Ctl<QComboBox>(id); }
    QPushButton* Button(int id) const { return Ctl<QPushButton>(id); }
    std::string Text(int id) const { return Ctl<QLabel>(id)->text().toStdString(); }
    bool Enabled(int id) const { return dlg->Control(id)->isEnabled(); }

    // Clicks as the operator does: on the box's indicator, on a button's face.
    void Click(int id) {
        QWidget* w = dlg->Control(id);
        // A check box reacts only on its indicator and label, so the centre of a wide box could
        // miss; 6 pixels from the left edge hits the indicator.
        QPoint at = qobject_cast<QCheckBox*>(w) ? QPoint(6, w->height() / 2) : w->rect().center();
        QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, at);
    }
    void Type(int id, const QString& text) {
        QLineEdit* e = Edit(id);
        e->setFocus();
        // The first key replaces the selected text. An empty text sends no key and therefore
        // leaves the old contents.
        e->selectAll();
        QTest::keyClicks(e, text);
    }

    // Unlocks through the login dialog with the typed password.
    void Unlock(const QString& typed = QString::fromLatin1(kTestPassword)) {
        // Captures by value because the handler stays in io after this function returns. On an
        // unlocked dialog the click only locks, and the handler is not called.
        io.onModal = [typed](QDialog& d) {
            auto& login = dynamic_cast<CLoginDlg&>(d);
            QTest::keyClicks(login.Control(kLoginPassword), typed);
            QTest::mouseClick(login.Control(kLoginOk), Qt::LeftButton);
            return d.result();
        };
        Click(idc::kUnlock);
    }
};

}  // namespace j45x::test
