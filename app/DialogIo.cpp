/*
 * Message boxes, questions and file dialogs are put to the operator through Qt here. Both kinds of
 * box go through RunBox, which in unattended mode also logs the text, prints it to standard error
 * and may arm a timer that answers for the operator. Filters and line ends written in the Windows
 * style are converted before Qt sees them.
 */
#include "app/DialogIo.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <cstdio>

#include "base/Log.h"

namespace j45x::app {

// In "Config .ini File (*.ini)|*.ini||" the first piece is kept, the second is skipped as a
// pattern, and the empty third adds nothing. Several descriptions are joined with ";;", Qt's
// separator between filters.
std::string QtFilter(const char* pszFilter) {
    // Pairs of description and pattern separated by "|"; the description
    // already names the pattern.
    std::string filter = pszFilter;
    std::string out;
    size_t at = 0;
    bool description = true;
    while (at < filter.size()) {
        size_t bar = filter.find('|', at);
        // Without a closing bar the rest of the text is the last piece, and at then passes the end
        // and stops the loop.
        if (bar == std::string::npos) bar = filter.size();
        std::string piece = filter.substr(at, bar - at);
        if (description && !piece.empty()) out += (out.empty() ? "" : ";;") + piece;
        description = !description;
        at = bar + 1;
    }
    return out;
}

std::string MessageBoxText(const std::string& strText) {
    std::string out;
    for (size_t i = 0; i < strText.size(); ++i) {
        // Only a CR directly before an LF is dropped; a lone CR stays.
        if (strText[i] == '\r' && i + 1 < strText.size() && strText[i + 1] == '\n') continue;
        out += strText[i];
    }
    return out;
}

void QtDialogIo::SetUnattended(uint32_t iCloseSeconds) {
    m_bUnattended = true;
    m_iCloseSeconds = iCloseSeconds;
}

// Nobody may be there to read the box: what it says goes where a calling
// script finds it, and the box answers itself with its default button.
int QtDialogIo::RunBox(QMessageBox& box, const std::string& strText) {
    // Plain text keeps Qt from reading something like "<name>" in a message as markup.
    box.setTextFormat(Qt::PlainText);
    if (m_bUnattended) {
        const std::string line = MessageBoxText(strText);
        LogError({"CZELJ45FWUpdateDlg::MessageBox", 1}, " %s\r\n", line.c_str());
        std::fprintf(stderr, "ZELJ45xMPTool: %s\n", line.c_str());
        std::fflush(stderr);
        if (m_iCloseSeconds > 0) {
            QPushButton* pDefault = box.defaultButton();
            // The timer is started before exec() because exec() blocks; its event loop is what
            // lets the timer fire. With the box as context object, an answer given earlier
            // destroys the box and the pending call with it.
            QTimer::singleShot(std::chrono::seconds(m_iCloseSeconds), &box, [&box, pDefault] {
                if (pDefault != nullptr) pDefault->click();
                else box.done(QMessageBox::Ok);
            });
        }
    }
    // A counter rather than a flag, so that closing an inner box does not report the outer one as
    // closed.
    ++m_iShowing;
    const int answer = box.exec();
    --m_iShowing;
    return answer;
}

void QtDialogIo::ShowMessage(const std::string& strText) {
    QMessageBox box(QMessageBox::NoIcon, QApplication::applicationDisplayName(),
                    QString::fromStdString(MessageBoxText(strText)), QMessageBox::Ok, m_pOwner);
    box.setDefaultButton(QMessageBox::Ok);
    RunBox(box, strText);
}

bool QtDialogIo::AskOkCancel(const std::string& strText) {
    QMessageBox box(QMessageBox::Question, QApplication::applicationDisplayName(),
                    QString::fromStdString(MessageBoxText(strText)), QMessageBox::Ok | QMessageBox::Cancel,
                    m_pOwner);
    // Cancel as default means that an unattended question is declined, since the timer clicks the
    // default button.
    box.setDefaultButton(QMessageBox::Cancel);
    // Closing the box with Escape yields Cancel, so it also counts as a no.
    return RunBox(box, strText) == QMessageBox::Ok;
}

namespace {

bool RunFileDialog(QWidget* owner, const FileDialogSpec& spec, bool save, std::string& strPath) {
    QFileDialog dialog(owner);
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog.setNameFilter(QString::fromStdString(QtFilter(spec.pszFilter)));
    dialog.setDefaultSuffix(QString::fromLatin1(spec.pszDefaultExt));
    dialog.setDirectory(QDir::currentPath());
    if (!spec.bConfirmOverwrite) dialog.setOption(QFileDialog::DontConfirmOverwrite);
    // strPath is assigned only past this check, which is how a cancelled dialog leaves the
    // caller's path alone.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    strPath = dialog.selectedFiles().first().toStdString();
    return true;
}

}  // namespace

bool QtDialogIo::GetOpenFileName(const FileDialogSpec& spec, std::string& strPath) {
    return RunFileDialog(m_pOwner, spec, false, strPath);
}

bool QtDialogIo::GetSaveFileName(const FileDialogSpec& spec, std::string& strPath) {
    return RunFileDialog(m_pOwner, spec, true, strPath);
}

int QtDialogIo::ExecModal(QDialog& dialog) { return dialog.exec(); }

}  // namespace j45x::app
