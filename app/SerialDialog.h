// The serial dialog: before a run with serials "scan", one edit per
// controller found; a barcode scanner types each serial and Enter. Enter
// moves to the next edit, and on the last one (or OK) the run may start
// once every serial is good. While the dialog is up every Enter is its own:
// none reaches the main window, and a held (repeating) Enter is ignored.
#pragma once

#include <QDialog>

#include <vector>

#include "run/Serials.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace j45x::app {

class CSerialDlg final : public QDialog {
    Q_OBJECT
public:
    CSerialDlg(std::vector<CardSlot> cards, const SerialRules& rules, QWidget* pParent = nullptr);

    // The serials given, by controller number; valid after Accepted.
    const CardSerials& Serials() const { return m_serials; }

    // For tests and the screenshot: the edit of the i-th card listed, whether
    // it is marked refused, the line saying why.
    QLineEdit* Edit(size_t i) const { return m_edits[i]; }
    bool Refused(size_t i) const;
    QString ReasonText() const;
    QPushButton* OkButton() const { return m_pOk; }
    QPushButton* CancelButton() const { return m_pCancel; }

protected:
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override;
    void keyPressEvent(QKeyEvent* pEvent) override;
    void showEvent(QShowEvent* pEvent) override;

private:
    void OnEnter(size_t i);
    // Why the i-th serial is refused (empty: good); a repeat is of an earlier edit.
    std::string Check(size_t i) const;
    std::string EditText(size_t i) const;
    void Mark(size_t i, const std::string& why);
    void Unmark(size_t i);
    void TryAccept();

    std::vector<CardSlot> m_cards;
    const SerialRules& m_rules;
    std::vector<QLineEdit*> m_edits;
    QLabel* m_pReason = nullptr;
    QPushButton* m_pOk = nullptr;
    QPushButton* m_pCancel = nullptr;
    CardSerials m_serials{};
    bool m_bAccepted = false;
};

}  // namespace j45x::app
