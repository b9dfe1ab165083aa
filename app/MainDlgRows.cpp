// The status rows of the dialog (each controller's location, link, flash
// part, bar, icon and reason), the message log and the window's showing for
// a run. Any thread may call them; the widgets change on the UI thread.
#include "app/MainDlg.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QTextCursor>
#include <QTextEdit>

#include "platform/WriteRule.h"

namespace j45x::app {

// Empties the texts of each row in kStatusRows, used or not, so a later table with fewer
// controllers leaves no old entries below it. Bars and icons are not touched here;
// vResetStatusDisplay clears those too.
void CZELJ45FWUpdateDlg::vClearControllerInfo() {
    PostToUi([this] {
        Label(idc::kUpdateToStatic)->setText(QString());
        for (const StatusRowIds& row : kStatusRows)
            for (int id : {row.iBusLabel, row.iBus, row.iDeviceLabel, row.iDevice, row.iFunctionLabel, row.iFunction,
                           row.iLinkLabel, row.iLink, row.iRowLabel, row.iFlashPart})
                Label(id)->setText(QString());
    });
}

// The table is taken on the calling thread, before anything is posted, so the rows show the state
// at the time of the call.
void CZELJ45FWUpdateDlg::vShowControllerInfo() { vShowControllerInfo(TakeControllerTable(m_services.util)); }

// The lambda holds its own copy of the table, since the caller's may be gone or changed by the
// time the UI thread gets to it.
void CZELJ45FWUpdateDlg::vShowControllerInfo(const ControllerTable& table) {
    PostToUi([this, table] {
        // Has to take effect before the labels below are filled, or it would wipe them again.
        vClearControllerInfo();
        // Decimal with at least two digits: 3 is shown as 03 and 0x1F as 31, so the numbers differ
        // from a hexadecimal bus listing.
        auto two = [](uint8_t v) { return QString::asprintf("%02d", v); };
        // Bounded by both the count and kMaxControllers, because i also indexes kStatusRows and a
        // larger count must not run past the rows.
        for (int i = 0; i < table.ucCount && i < kMaxControllers; ++i) {
            const StatusRowIds& row = kStatusRows[i];
            const ControllerInfo& c = table.aController[size_t(i)];
            Label(row.iBusLabel)->setText(QStringLiteral("Bus:"));
            Label(row.iDeviceLabel)->setText(QStringLiteral("Device:"));
            Label(row.iFunctionLabel)->setText(QStringLiteral("Function:"));
            Label(row.iLinkLabel)->setText(QStringLiteral("PCI Gen:"));
            for (int id : {row.iBus, row.iDevice, row.iFunction, row.iLink}) Control(id)->setEnabled(true);
            Label(row.iBus)->setText(two(c.ucBus));
            Label(row.iDevice)->setText(two(c.ucDevice));
            Label(row.iFunction)->setText(two(c.ucFunction));
            Label(row.iLink)->setText(QString::fromLatin1(LinkGeneration(c.ucLinkStatus)));
            // Bars appear only for rows that hold a controller; vResetProgressBars hides them
            // again.
            Control(row.iProgress)->show();
        }
        vShowFlashInfo(table);
    });
}

// Fills the row name and flash part under the same double bound as the caller. The number is the
// table index from 0, so the first controller reads "J45X 0:".
void CZELJ45FWUpdateDlg::vShowFlashInfo(const ControllerTable& table) {
    PostToUi([this, table] {
        for (int i = 0; i < table.ucCount && i < kMaxControllers; ++i) {
            const ControllerInfo& c = table.aController[size_t(i)];
            Control(kStatusRows[i].iRowLabel)->setEnabled(true);
            Label(kStatusRows[i].iRowLabel)->setText(QString::asprintf("J45X %01d:", i));
            Label(kStatusRows[i].iFlashPart)->setText(QString::asprintf("%s:[%s]", c.szFlashVendor, c.szFlashPart));
        }
    });
}

void CZELJ45FWUpdateDlg::vResetProgressBars() {
    PostToUi([this] {
        // Row -1 is the overall bar. It gets its range, value and colour back like the others but
        // is never hidden here, which is why the hiding tests for row 0 and up.
        for (int row = -1; row < kMaxControllers; ++row) {
            if (row >= 0) Bar(row)->hide();
            if (row >= 0) Bar(row)->setToolTip(QString());
            Bar(row)->setRange(0, 100);
            Bar(row)->setValue(0);
            SetProgressColor(row, kBarRunning);
        }
    });
}

void CZELJ45FWUpdateDlg::vClearStatusIcons() {
    PostToUi([this] {
        for (int row = 0; row < kMaxControllers; ++row) ClearStatusIcon(row);
    });
}

void CZELJ45FWUpdateDlg::vResetStatusDisplay() {
    PostToUi([this] {
        vResetProgressBars();
        vClearStatusIcons();
        vClearControllerInfo();
        Label(idc::kNewStatic)->setText(QString());
    });
}

void CZELJ45FWUpdateDlg::SetProgressPos(int iRow, int iPos) {
    PostToUi([this, iRow, iPos] { Bar(iRow)->setValue(iPos); });
}

// The colour is set through a style sheet on the filled part only. The barColour property keeps
// the same value in a form that can be read back without parsing the style text.
void CZELJ45FWUpdateDlg::SetProgressColor(int iRow, QRgb colour) {
    PostToUi([this, iRow, colour] {
        QProgressBar* bar = Bar(iRow);
        bar->setProperty("barColour", QVariant::fromValue(colour));
        bar->setStyleSheet(QString::asprintf("QProgressBar::chunk { background-color: rgb(%d, %d, %d); }",
                                             qRed(colour), qGreen(colour), qBlue(colour)));
    });
}

void CZELJ45FWUpdateDlg::ShowRowProgress(int iRow, bool bShow) {
    PostToUi([this, iRow, bShow] { Bar(iRow)->setVisible(bShow); });
}

// iRow indexes kStatusRows directly, so it must lie between 0 and kMaxControllers - 1; the -1 that
// the bars accept has no icon. The statusIcon property names the picture shown, since a pixmap
// cannot be asked for its meaning.
void CZELJ45FWUpdateDlg::SetStatusIcon(int iRow, bool bPass) {
    PostToUi([this, iRow, bPass] {
        QLabel* icon = Label(kStatusRows[iRow].iIcon);
        icon->setPixmap(bPass ? m_hPassIcon : m_hFailIcon);
        icon->setProperty("statusIcon", bPass ? QStringLiteral("pass") : QStringLiteral("fail"));
    });
}

// Removes the reason from the icon as well. The copy that SetRowReason put on the bar goes in
// vResetProgressBars, so a full reset needs both calls.
void CZELJ45FWUpdateDlg::ClearStatusIcon(int iRow) {
    PostToUi([this, iRow] {
        QLabel* icon = Label(kStatusRows[iRow].iIcon);
        icon->clear();
        icon->setProperty("statusIcon", QString());
        icon->setToolTip(QString());
    });
}

// Adds no line end; callers put "\r\n" in the text.
void CZELJ45FWUpdateDlg::AppendLog(const std::string& strText) {
    PostToUi([this, strText] {
        auto* log = qobject_cast<QTextEdit*>(Control(idc::kLog));
        // Text is inserted at the cursor, and the operator may have clicked elsewhere in the log.
        // Without this move a new line would land in the middle of old ones.
        log->moveCursor(QTextCursor::End);
        log->insertPlainText(QString::fromStdString(MessageBoxText(strText)));
        log->ensureCursorVisible();
    });
}

// A row outside the table is ignored, so -1 for the overall bar does nothing. An empty text takes
// the tip off both widgets.
void CZELJ45FWUpdateDlg::SetRowReason(int iRow, const std::string& strText) {
    if (iRow < 0 || iRow >= kMaxControllers) return;
    PostToUi([this, iRow, strText] {
        // Escaped, so that a serial is never read as markup; one line, unwrapped.
        const QString tip = strText.empty() ? QString()
                                            : QStringLiteral("<p style='white-space:pre'>") +
                                                  QString::fromStdString(strText).toHtmlEscaped() +
                                                  QStringLiteral("</p>");
        Bar(iRow)->setToolTip(tip);
        Label(kStatusRows[iRow].iIcon)->setToolTip(tip);
    });
}

// The caller owns the menu and the save action goes with it, so each opening of the menu builds a
// new one.
std::unique_ptr<QMenu> CZELJ45FWUpdateDlg::MakeLogMenu() {
    auto* log = qobject_cast<QTextEdit*>(Control(idc::kLog));
    std::unique_ptr<QMenu> menu(log->createStandardContextMenu());
    menu->addSeparator();
    QAction* save = menu->addAction(QStringLiteral("Save log..."));
    connect(save, &QAction::triggered, this, &CZELJ45FWUpdateDlg::OnSaveLog);
    return menu;
}

void CZELJ45FWUpdateDlg::OnSaveLog() {
    static constexpr FileDialogSpec kLogSaveDialog{"Log File (*.txt)|*.txt||", "txt", true};
    std::string path;
    if (!m_services.io.GetSaveFileName(kLogSaveDialog, path) || path.empty()) return;
    // Read after the file dialog has closed, so lines that arrived while it was open are saved
    // too.
    const std::string text = qobject_cast<QTextEdit*>(Control(idc::kLog))->toPlainText().toStdString();
    std::string why;
    // The write goes through the protected file list, so a path on it can be refused. The reason
    // is added in brackets only when there is one.
    if (!platform::WriteFileChecked(path, text, m_services.util.m_protectedFiles, why))
        m_services.io.ShowMessage("Save log failed: " + path + " could not be written" +
                                  (why.empty() ? std::string() : " (" + why + ")") + ".");
}

// Puts the log back to m_strLog, which need not be empty. The member is read when the posted call
// runs, not when ClearLog is called.
void CZELJ45FWUpdateDlg::ClearLog() {
    PostToUi([this] { qobject_cast<QTextEdit*>(Control(idc::kLog))->setPlainText(QString::fromStdString(m_strLog)); });
}

void CZELJ45FWUpdateDlg::ShowWindowForRun() {
    PostToUi([this] {
        // True only while show() runs, so that code reached from the show event can tell a showing
        // for the run from another one.
        m_bShowForRun = true;
        if (!isVisible()) show();
        m_bShowForRun = false;
        m_bHideWindow = 0;  // a run has shown it: from now on it is an ordinary window
    });
}

void CZELJ45FWUpdateDlg::HideWindow() {
    PostToUi([this] { hide(); });
}

}  // namespace j45x::app
