// The one way the dialogs talk to the operator outside their own controls:
// message boxes, the open-file and save-file dialogs, and the modal small
// dialogs. The program uses QtDialogIo; tests answer through their own.
#pragma once

#include <cstdint>
#include <string>

#include "base/MessageSink.h"

class QDialog;
class QMessageBox;
class QWidget;

namespace j45x::app {

struct FileDialogSpec {
    const char* pszFilter;     // "Description (*.ext)|*.ext||", as the template gives it
    const char* pszDefaultExt; // appended when the chosen name has no extension
    bool bConfirmOverwrite;    // save dialogs: ask before replacing a file
};

class IDialogIo : public IMessageSink {
public:
    // A message box with one OK button; returns when it is answered.
    void ShowMessage(const std::string& strText) override = 0;
    // The open-file / save-file dialog. False when cancelled; path is then untouched.
    virtual bool GetOpenFileName(const FileDialogSpec& spec, std::string& strPath) = 0;
    virtual bool GetSaveFileName(const FileDialogSpec& spec, std::string& strPath) = 0;
    // Runs a small dialog modally and returns its result code.
    virtual int ExecModal(QDialog& dialog) = 0;
    // A question with OK and Cancel; true for OK. An answerer that does not
    // know the question says Cancel.
    virtual bool AskOkCancel(const std::string& /*strText*/) { return false; }
    // Auto mode: every message is also written as an error event and to
    // standard error, and a box closes itself after iCloseSeconds (0: it
    // waits for a person) as if OK (for a question: Cancel) had been pressed.
    virtual void SetUnattended(uint32_t /*iCloseSeconds*/) {}
    // A message box or question is open, waiting for its answer.
    virtual bool ShowingMessage() const { return false; }
};

// The platform's dialogs, owned by the given window.
class QtDialogIo final : public IDialogIo {
public:
    explicit QtDialogIo(QWidget* pOwner = nullptr) : m_pOwner(pOwner) {}
    void SetOwner(QWidget* pOwner) { m_pOwner = pOwner; }
    void ShowMessage(const std::string& strText) override;
    bool GetOpenFileName(const FileDialogSpec& spec, std::string& strPath) override;
    bool GetSaveFileName(const FileDialogSpec& spec, std::string& strPath) override;
    int ExecModal(QDialog& dialog) override;
    bool AskOkCancel(const std::string& strText) override;
    void SetUnattended(uint32_t iCloseSeconds) override;
    bool ShowingMessage() const override { return m_iShowing > 0; }

private:
    int RunBox(QMessageBox& box, const std::string& strText);

    QWidget* m_pOwner;
    bool m_bUnattended = false;
    uint32_t m_iCloseSeconds = 0;
    int m_iShowing = 0;  // boxes open (a box's own loop can open another)
};

// "Config .ini File (*.ini)|*.ini||" in the form Qt's file dialog takes.
std::string QtFilter(const char* pszFilter);
// The text a message box shows: CR LF line ends become line feeds.
std::string MessageBoxText(const std::string& strText);

}  // namespace j45x::app
