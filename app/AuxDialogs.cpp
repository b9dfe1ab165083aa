/*
 * Two modal dialogs are run here, each building its widgets from a constant template and having
 * its texts set by OnInitDialog before it is shown. The about box only displays text and closes.
 * The login dialog takes the typed password, checks it against the stored hash and reports success
 * through a flag owned by the caller. Password copies held in the member and the edit are cleared
 * before opening, after each try and on destruction.
 */
#include "app/AuxDialogs.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <sodium.h>

#include "app/CommandLine.h"
#include "app/Pictures.h"
#include "settings/ToolConfig.h"

namespace j45x::app {

CAboutDlg::CAboutDlg(QWidget* pParent) : QDialog(pParent) {
    m_layout = std::make_unique<TemplateLayout>(*this, AboutDialogTemplate());
    connect(m_layout->As<QPushButton>(kAboutOk), &QPushButton::clicked, this, &CAboutDlg::OnBnClickedOk);
}

CAboutDlg::~CAboutDlg() = default;

void CAboutDlg::OnInitDialog() {
    setWindowTitle(QStringLiteral("About MPTool"));
    m_layout->As<QLabel>(kAboutVersionLine)
        ->setText(QString::fromLatin1(kProgramFileName) + " " + QString::fromLatin1(kVersionText));
    m_layout->As<QLabel>(kAboutFixedLine)->setText(QStringLiteral("J45x PCIe SATA controller production tool"));
    m_layout->As<QPushButton>(kAboutOk)->setText(QStringLiteral("Ok"));
    // The template's icon has no id of its own, so it is recognised as the label with neither an
    // object name nor a text.
    for (QLabel* icon : findChildren<QLabel*>())
        if (icon->objectName().isEmpty() && icon->text().isEmpty()) icon->setPixmap(AppIconPixmap(32));
}

void CAboutDlg::OnBnClickedOk() { accept(); }

// Both arguments are kept as references, so the flag and the hash must outlive the dialog.
CLoginDlg::CLoginDlg(uint8_t& bUnlocked, const std::string& strPasswordHash, QWidget* pParent)
    : QDialog(pParent), m_bUnlocked(bUnlocked), m_strPasswordHash(strPasswordHash) {
    m_layout = std::make_unique<TemplateLayout>(*this, LoginDialogTemplate());
    connect(m_layout->As<QPushButton>(kLoginOk), &QPushButton::clicked, this, &CLoginDlg::OnBnClickedOk);
    connect(m_layout->As<QPushButton>(kLoginCancel), &QPushButton::clicked, this, &QDialog::reject);
}

// The wipe reaches the edit through m_layout, which still exists while the destructor body runs.
CLoginDlg::~CLoginDlg() { WipePassword(); }

void CLoginDlg::WipePassword() {
    // The bytes are zeroed before clear(), which only resets the length and would leave them in
    // the buffer.
    if (!m_strPassword.empty()) sodium_memzero(m_strPassword.data(), m_strPassword.size());
    m_strPassword.clear();
    auto* edit = m_layout->As<LimitedLineEdit>(kLoginPassword);
    QString typed = edit->text();
    if (!typed.isEmpty()) sodium_memzero(typed.data(), static_cast<size_t>(typed.size()) * sizeof(QChar));
    edit->clear();
}

void CLoginDlg::OnInitDialog() {
    WipePassword();
    m_bTried = false;
    setWindowTitle(QStringLiteral("Login"));
    m_layout->As<QLabel>(kLoginLabel)->setText(QStringLiteral("Password"));
    m_layout->As<QPushButton>(kLoginOk)->setText(QStringLiteral("Ok"));
    m_layout->As<QPushButton>(kLoginCancel)->setText(QStringLiteral("Cancel"));
    m_layout->Control(kLoginPassword)->setFocus();
}

void CLoginDlg::OnBnClickedOk() {
    m_bTried = true;
    raise();
    activateWindow();
    auto* edit = m_layout->As<LimitedLineEdit>(kLoginPassword);
    QByteArray typed = edit->text().trimmed().toUtf8();
    m_strPassword.assign(typed.constData(), static_cast<size_t>(typed.size()));
    sodium_memzero(typed.data(), static_cast<size_t>(typed.size()));
    // An empty entry never reaches the hash check. A failed try leaves the flag as it was; nothing
    // here sets it back to 0.
    if (!m_strPassword.empty() && VerifyUnlockPassword(m_strPasswordHash, m_strPassword))
        m_bUnlocked = 1;
    else
        edit->setFocus();
    // Wiping comes before accept(), so the caller finds no password once the dialog returns.
    WipePassword();
    accept();
}

}  // namespace j45x::app
