// The time remaining beside the progress bars during a run: a small label
// under the right end of each row's bar, and one under the right end of the
// overall bar for the whole run.
#include <QLabel>
#include <QProgressBar>

#include "app/MainDlg.h"

namespace j45x::app {

namespace {

// Label height in dialog units, and its width under a bar's right end.
constexpr int kLabelHeight = 8;
constexpr int kLabelWidth = 60;

}  // namespace

QLabel* CZELJ45FWUpdateDlg::RemainingLabel(int iRow) {
    const size_t slot = iRow < 0 ? kMaxControllers : size_t(iRow);
    if (m_apRemaining[slot]) return m_apRemaining[slot];
    const QRect bar = Bar(iRow)->geometry();
    const QRect units = m_layout->ToPixels(0, 0, kLabelWidth, kLabelHeight);
    auto* label = new QLabel(this);
    label->setObjectName(iRow < 0 ? QStringLiteral("runRemaining") : QStringLiteral("rowRemaining%1").arg(iRow));
    label->setAlignment(Qt::AlignRight | Qt::AlignTop);
    label->setGeometry(bar.right() - units.width() + 1, bar.bottom() + 1, units.width(), units.height());
    m_apRemaining[slot] = label;
    return label;
}

void CZELJ45FWUpdateDlg::SetRemaining(int iRow, const std::string& strText) {
    PostToUi([this, iRow, strText] {
        QLabel* label = RemainingLabel(iRow);
        if (strText.empty()) {
            label->hide();
            label->clear();
            return;
        }
        label->setText(QString::fromStdString(strText) + (iRow < 0 ? " run left" : " left"));
        label->show();
    });
}

}  // namespace j45x::app
