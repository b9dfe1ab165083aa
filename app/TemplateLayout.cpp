/*
 * Builds a dialog's child widgets from a table and supplies the edit that enforces a typing limit.
 * The constructor sets the font first, measures it into m_base, and only then converts positions,
 * since ToPixels depends on that measure. Each table entry passes through Create, is placed, and
 * is stored by id for Control to find. In the edit, a validator compares each new text with the
 * last accepted one to see what was inserted, unless the program is setting the text.
 */
#include "app/TemplateLayout.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>

namespace j45x::app {

class LimitedLineEdit::Limit final : public QValidator {
public:
    explicit Limit(LimitedLineEdit& edit) : QValidator(&edit), m_edit(edit) {}

    // The operator's change is the text between the common start and end of
    // the old and the new text; only as much of it is kept as fits.
    State validate(QString& input, int& pos) const override {
        const QString& old = m_edit.m_lastText;
        int limit = m_edit.m_iLimit;
        // Text that does not grow passes even above the limit, so a long text put in by the
        // program can still be shortened by hand.
        if (m_edit.m_bProgramText || limit <= 0 || input.size() <= limit || input.size() <= old.size())
            return Acceptable;
        qsizetype prefix = 0;
        while (prefix < old.size() && prefix < input.size() && old[prefix] == input[prefix]) ++prefix;
        qsizetype suffix = 0;
        // The suffix may not overlap the prefix: going from "aa" to "aaa" the prefix takes 2, and
        // the suffix must then stay 0 or letters would be counted twice.
        while (suffix < old.size() - prefix && suffix < input.size() - prefix &&
               old[old.size() - 1 - suffix] == input[input.size() - 1 - suffix])
            ++suffix;
        qsizetype kept = old.size() - (old.size() - prefix - suffix);
        qsizetype room = limit - kept;
        // Nothing fits, so Invalid makes QLineEdit take the change back.
        if (room <= 0) return Invalid;
        // Limit 5, "abc" with "XYZW" pasted after the a: prefix 1, suffix 2, room 2, which gives
        // "aXYbc" with the cursor at 3.
        QString inserted = input.mid(prefix, input.size() - prefix - suffix).left(room);
        input = input.left(prefix) + inserted + input.right(suffix);
        pos = static_cast<int>(prefix + inserted.size());
        return Acceptable;
    }

private:
    LimitedLineEdit& m_edit;
};

LimitedLineEdit::LimitedLineEdit(int iLimit, QWidget* pParent) : QLineEdit(pParent), m_iLimit(iLimit) {
    // Connected first, so the handlers of the dialog see the text already remembered.
    connect(this, &QLineEdit::textChanged, this, [this](const QString& t) { m_lastText = t; });
    // The edit owns the validator. A limit of 0 or less installs none, leaving typing unlimited.
    if (iLimit > 0) setValidator(new Limit(*this));
}

// setText runs the validator too, so the flag must be up during the call. textChanged still fires,
// which makes this text the base for the next comparison.
void LimitedLineEdit::SetProgramText(const QString& text) {
    m_bProgramText = true;
    setText(text);
    m_bProgramText = false;
}

// Averages over the 52 letters, rounded to nearest: a width of 390 gives 15, then (15 + 1) / 2 = 8
// for an average of 7.5.
QSize DialogBaseUnits(const QFont& font) {
    QFontMetrics fm(font);
    int width = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return QSize((width / 26 + 1) / 2, fm.height());
}

TemplateLayout::TemplateLayout(QWidget& dialog, const DialogTemplate& tpl) {
    QFont font(QString::fromLatin1(tpl.pszFont), tpl.iPointSize);
    font.setStyleHint(QFont::SansSerif);
    dialog.setFont(font);
    m_base = DialogBaseUnits(font);
    dialog.setFixedSize(ToPixels(0, 0, tpl.cx, tpl.cy).size());
    dialog.setWindowTitle(QString::fromLatin1(tpl.pszCaption));
    QPushButton* pDefault = nullptr;
    for (const CtlTemplate& c : tpl.controls) {
        QWidget* w = Create(dialog, c);
        w->setGeometry(ToPixels(c.x, c.y, c.cx, c.cy));
        // A drop list ignores the height in its table entry and gets 13 units, 26 pixels at a base
        // height of 16.
        if (c.kind == CtlKind::DropList) w->resize(w->width(), ToPixels(0, 0, 0, 13).height());
        // Sent to the back so that the box does not cover controls created before it.
        if (c.kind == CtlKind::GroupBox) w->lower();
        w->setVisible(c.bVisible);
        if (c.iId != kNoId) {
            w->setObjectName(QString::number(c.iId));
            m_controls[c.iId] = w;
        }
        // The first default button wins, unless a later one has id 1.
        if (c.kind == CtlKind::DefPushButton && (pDefault == nullptr || c.iId == 1))
            pDefault = static_cast<QPushButton*>(w);
    }
    if (pDefault != nullptr) pDefault->setDefault(true);
}

QWidget* TemplateLayout::Create(QWidget& dialog, const CtlTemplate& c) {
    QString text = QString::fromLatin1(c.pszText);
    switch (c.kind) {
    case CtlKind::PushButton:
    case CtlKind::DefPushButton:
        return new QPushButton(text, &dialog);
    case CtlKind::Edit:
        return new LimitedLineEdit(c.ucTypingLimit, &dialog);
    case CtlKind::PasswordEdit: {
        auto* e = new LimitedLineEdit(c.ucTypingLimit, &dialog);
        e->setEchoMode(QLineEdit::Password);
        return e;
    }
    case CtlKind::CheckBox:
        return new QCheckBox(text, &dialog);
    case CtlKind::DropList:
        return new QComboBox(&dialog);
    case CtlKind::Static:
        return new QLabel(text, &dialog);
    case CtlKind::CenteredStatic: {
        auto* l = new QLabel(text, &dialog);
        l->setAlignment(Qt::AlignCenter);
        return l;
    }
    case CtlKind::GroupBox:
        return new QGroupBox(text, &dialog);
    case CtlKind::Bitmap:
    case CtlKind::Icon:
        return new QLabel(&dialog);
    case CtlKind::Progress: {
        auto* p = new QProgressBar(&dialog);
        p->setTextVisible(false);
        return p;
    }
    case CtlKind::RichEdit: {
        auto* t = new QTextEdit(&dialog);
        t->setAcceptRichText(false);
        return t;
    }
    }
    // Reached by a kind without a case above, so the caller always has a widget to place.
    return new QWidget(&dialog);
}

// Gives null for an unknown id; As passes that on and also gives null when the widget has another
// type.
QWidget* TemplateLayout::Control(int iId) const {
    auto it = m_controls.find(iId);
    return it == m_controls.end() ? nullptr : it->second;
}

// Multiplies before dividing to keep precision, then drops the fraction: 50 units at a base width
// of 7 are 350 / 4 = 87 pixels.
QRect TemplateLayout::ToPixels(int x, int y, int cx, int cy) const {
    int bx = m_base.width(), by = m_base.height();
    return QRect(x * bx / 4, y * by / 8, cx * bx / 4, cy * by / 8);
}

}  // namespace j45x::app
