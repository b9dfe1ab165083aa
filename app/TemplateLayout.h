// Turns a dialog template into widgets: dialog units converted to pixels from
// the dialog font's metrics as the original platform does (x times the average
// character width / 4, y times the character height / 8). Every control can
// be found by its id.
#pragma once

#include <QLineEdit>
#include <QRect>
#include <QSize>
#include <QValidator>

#include <map>

#include "app/DialogTemplate.h"

class QFont;
class QWidget;

namespace j45x::app {

// An edit with the dialog's typing limit: the operator cannot type or paste
// past it (a paste is cut to what fits), while text the program puts in is
// taken whole.
class LimitedLineEdit final : public QLineEdit {
    Q_OBJECT
public:
    LimitedLineEdit(int iLimit, QWidget* pParent);
    // Sets the text without the typing limit.
    void SetProgramText(const QString& text);
    int TypingLimit() const { return m_iLimit; }

private:
    class Limit;
    friend class Limit;
    int m_iLimit;
    bool m_bProgramText = false;
    QString m_lastText;
};

// Average character width and character height of a font, in pixels.
QSize DialogBaseUnits(const QFont& font);

class TemplateLayout {
public:
    // Sets the dialog's font and size and creates every control in table
    // order (which is the tab order).
    TemplateLayout(QWidget& dialog, const DialogTemplate& tpl);

    QWidget* Control(int iId) const;
    template <class T>
    T* As(int iId) const {
        return qobject_cast<T*>(Control(iId));
    }
    QRect ToPixels(int x, int y, int cx, int cy) const;
    QSize BaseUnits() const { return m_base; }

private:
    QWidget* Create(QWidget& dialog, const CtlTemplate& c);

    QSize m_base;
    std::map<int, QWidget*> m_controls;
};

}  // namespace j45x::app
