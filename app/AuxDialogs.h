// The two small modal dialogs beside the main dialog: the about box and the
// login dialog that guards the engineering lock.
#pragma once

#include <QDialog>

#include <memory>
#include <string>

#include "app/TemplateLayout.h"

namespace j45x::app {

class CAboutDlg final : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* pParent = nullptr);
    ~CAboutDlg() override;
    // Sets the texts the box shows; called before it opens.
    void OnInitDialog();
    void OnBnClickedOk();
    QWidget* Control(int iId) const { return m_layout->Control(iId); }

private:
    std::unique_ptr<TemplateLayout> m_layout;
};

class CLoginDlg final : public QDialog {
    Q_OBJECT
public:
    // bUnlocked is the main dialog's lock state; strPasswordHash the stored
    // hash of the unlock password (empty: nothing unlocks).
    CLoginDlg(uint8_t& bUnlocked, const std::string& strPasswordHash, QWidget* pParent = nullptr);
    ~CLoginDlg() override;
    // Clears the password and the edit and sets the texts; called before it opens.
    void OnInitDialog();
    // The password test; closes the dialog with OK whatever its outcome.
    void OnBnClickedOk();
    QWidget* Control(int iId) const { return m_layout->Control(iId); }
    // OK was pressed since the dialog was last opened (a password was tried).
    bool Tried() const { return m_bTried; }

    // The last typed password, trimmed; wiped again right after the comparison.
    std::string m_strPassword;

private:
    void WipePassword();

    std::unique_ptr<TemplateLayout> m_layout;
    uint8_t& m_bUnlocked;
    const std::string& m_strPasswordHash;
    bool m_bTried = false;
};

}  // namespace j45x::app
