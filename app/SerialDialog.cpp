#include "app/SerialDialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace j45x::app {

namespace {

// Longer than any serial may be, so that an overlong scan is shown and
// refused rather than cut to a length that could pass.
constexpr int kSerialEditMax = int(kSerialMax) + 1;

// The event type is tested before the cast, since the filter passes in events of every kind. Both
// the main Enter key and the keypad's count.
bool IsEnter(const QEvent* pEvent) {
    if (pEvent->type() != QEvent::KeyPress) return false;
    const int key = static_cast<const QKeyEvent*>(pEvent)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

// QLabel guesses the format by default and could render text that looks like HTML; plain text is
// forced here.
QLabel* PlainLabel(const QString& text, QWidget* pParent) {
    auto* label = new QLabel(text, pParent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

// The rules are kept by reference and must outlive the dialog, while the cards are moved into
// m_cards. The loop therefore reads m_cards, as the parameter has been emptied by then.
CSerialDlg::CSerialDlg(std::vector<CardSlot> cards, const SerialRules& rules, QWidget* pParent)
    : QDialog(pParent), m_cards(std::move(cards)), m_rules(rules) {
    setWindowTitle(QStringLiteral("Card serials"));
    auto* top = new QVBoxLayout(this);
    top->addWidget(new QLabel(QStringLiteral("Scan the serial of each card, in this order:"), this));
    auto* grid = new QGridLayout;
    for (size_t i = 0; i < m_cards.size(); ++i) {
        const CardSlot& c = m_cards[i];
        const int row = int(i);
        grid->addWidget(PlainLabel(QStringLiteral("J45X %1").arg(c.controller), this), row, 0);
        grid->addWidget(PlainLabel(QStringLiteral("slot %1").arg(QString::fromStdString(c.slot)), this), row, 1);
        grid->addWidget(PlainLabel(QString::fromStdString(c.location), this), row, 2);
        auto* edit = new QLineEdit(this);
        edit->setMaxLength(kSerialEditMax);
        edit->setMinimumWidth(edit->fontMetrics().averageCharWidth() * 28);
        // The filter sees a key press before the edit does, which lets the dialog take Enter away
        // from it.
        edit->installEventFilter(this);
        // textEdited fires for the user's changes only, not for setText. The row index is captured
        // by value because i ends with the loop.
        connect(edit, &QLineEdit::textEdited, this, [this, i] { Unmark(i); });
        grid->addWidget(edit, row, 3);
        m_edits.push_back(edit);
    }
    top->addLayout(grid);
    // What a scanner typed is shown as text, never read as markup.
    m_pReason = PlainLabel(QString(), this);
    m_pReason->setStyleSheet(QStringLiteral("color: rgb(200, 0, 0);"));
    m_pReason->setWordWrap(true);
    top->addWidget(m_pReason);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    m_pOk = new QPushButton(QStringLiteral("OK"), this);
    m_pCancel = new QPushButton(QStringLiteral("Cancel"), this);
    // Enter is the scanner's: it never presses a button by itself.
    for (QPushButton* b : {m_pOk, m_pCancel}) {
        b->setAutoDefault(false);
        b->setDefault(false);
        buttons->addWidget(b);
    }
    top->addLayout(buttons);
    connect(m_pOk, &QPushButton::clicked, this, &CSerialDlg::TryAccept);
    connect(m_pCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Puts the cursor in the first row, so scanning can start without a click; with no cards there is
// no edit to focus.
void CSerialDlg::showEvent(QShowEvent* pEvent) {
    QDialog::showEvent(pEvent);
    if (!m_edits.empty()) m_edits.front()->setFocus();
}

// The mark lives on the edit as a dynamic property; one never set reads as false.
bool CSerialDlg::Refused(size_t i) const { return m_edits[i]->property("refused").toBool(); }

QString CSerialDlg::ReasonText() const { return m_pReason->text(); }

bool CSerialDlg::eventFilter(QObject* pWatched, QEvent* pEvent) {
    if (!IsEnter(pEvent)) return QDialog::eventFilter(pWatched, pEvent);
    // A held Enter repeats; only the press itself counts, once.
    if (!static_cast<QKeyEvent*>(pEvent)->isAutoRepeat())
        for (size_t i = 0; i < m_edits.size(); ++i)
            if (m_edits[i] == pWatched) OnEnter(i);
    // Repeats are swallowed as well, otherwise they would travel on to the edit and its parent.
    return true;
}

void CSerialDlg::keyPressEvent(QKeyEvent* pEvent) {
    // QDialog would press a default button on Enter; here Enter does nothing
    // outside the edits.
    if (IsEnter(pEvent)) return;
    QDialog::keyPressEvent(pEvent);
}

std::string CSerialDlg::Check(size_t i) const {
    SerialsTaken earlier;
    for (size_t j = 0; j < i; ++j) earlier.emplace_back(EditText(j), &m_cards[j]);
    return SerialRefusal(m_rules, earlier, m_cards[i], EditText(i));
}

std::string CSerialDlg::EditText(size_t i) const { return m_edits[i]->text().trimmed().toStdString(); }

void CSerialDlg::Mark(size_t i, const std::string& why) {
    QLineEdit* edit = m_edits[i];
    edit->setProperty("refused", true);
    edit->setStyleSheet(QStringLiteral("QLineEdit { border: 2px solid rgb(220, 0, 0); background: rgb(255, 228, 228); }"));
    m_pReason->setText(QString::fromStdString(why));
    // Focus and selection make the next scan replace the refused text instead of being appended to
    // it.
    edit->setFocus();
    edit->selectAll();
}

void CSerialDlg::Unmark(size_t i) {
    // The reason line is shared: without this test, typing in an unmarked row would wipe the
    // reason shown for another one.
    if (!Refused(i)) return;
    m_edits[i]->setProperty("refused", false);
    m_edits[i]->setStyleSheet(QString());
    m_pReason->clear();
}

void CSerialDlg::OnEnter(size_t i) {
    if (m_bAccepted) return;
    if (std::string why = Check(i); !why.empty()) {
        Mark(i, why);
        return;
    }
    Unmark(i);
    if (i + 1 < m_edits.size()) {
        m_edits[i + 1]->setFocus();
        m_edits[i + 1]->selectAll();
        return;
    }
    TryAccept();
}

void CSerialDlg::TryAccept() {
    if (m_bAccepted) return;
    CardSerials serials{};
    for (size_t i = 0; i < m_edits.size(); ++i) {
        if (std::string why = Check(i); !why.empty()) {
            Mark(i, why);
            return;
        }
        serials[size_t(m_cards[i].controller)] = EditText(i);
    }
    m_serials = serials;
    m_bAccepted = true;
    accept();
}

}  // namespace j45x::app
