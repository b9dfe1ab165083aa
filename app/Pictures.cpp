/*
 * Paints the program's pictures with QPainter instead of loading image files. The three icon
 * functions start from a transparent square and place each shape as a fraction of its side, so any
 * size keeps the same proportions. The strip bitmap reuses the application icon at a reduced size.
 * Nothing is cached, so each call paints afresh, and a QPixmap needs the QApplication to exist
 * first.
 */
#include "app/Pictures.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace j45x::app {

namespace {

// A new QPixmap has undefined content; the fill gives the icons their transparent corners.
QPixmap Blank(QSize size) {
    QPixmap pm(size);
    pm.fill(Qt::transparent);
    return pm;
}

}  // namespace

QPixmap AppIconPixmap(int iSize) {
    QPixmap pm = Blank(QSize(iSize, iSize));
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // A card with an edge connector and a chip.
    qreal s = iSize;
    p.setBrush(QColor(0, 110, 60));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(s * 0.06, s * 0.18, s * 0.88, s * 0.56), s * 0.06, s * 0.06);
    p.setBrush(QColor(220, 180, 40));
    // Five contacts hang from the card's lower edge at 0.74. At size 100 they start at x = 18, 32,
    // 46, 60 and 74, each 8 wide.
    for (int i = 0; i < 5; ++i) p.drawRect(QRectF(s * (0.18 + i * 0.14), s * 0.74, s * 0.08, s * 0.12));
    p.setBrush(QColor(30, 30, 30));
    p.drawRect(QRectF(s * 0.36, s * 0.30, s * 0.28, s * 0.30));
    return pm;
}

QPixmap PassIconPixmap(int iSize) {
    QPixmap pm = Blank(QSize(iSize, iSize));
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    qreal s = iSize;
    p.setBrush(QColor(40, 160, 60));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRectF(s * 0.05, s * 0.05, s * 0.9, s * 0.9));
    QPen pen(Qt::white, s * 0.12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    QPainterPath tick;
    tick.moveTo(s * 0.28, s * 0.52);
    tick.lineTo(s * 0.44, s * 0.68);
    tick.lineTo(s * 0.72, s * 0.34);
    // The green brush is still set, so the area drawPath fills under the open tick blends into the
    // disc.
    p.drawPath(tick);
    return pm;
}

QPixmap FailIconPixmap(int iSize) {
    QPixmap pm = Blank(QSize(iSize, iSize));
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    qreal s = iSize;
    p.setBrush(QColor(210, 40, 40));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRectF(s * 0.05, s * 0.05, s * 0.9, s * 0.9));
    p.setPen(QPen(Qt::white, s * 0.12, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(s * 0.32, s * 0.32), QPointF(s * 0.68, s * 0.68));
    p.drawLine(QPointF(s * 0.68, s * 0.32), QPointF(s * 0.32, s * 0.68));
    return pm;
}

QPixmap TopBitmap(QSize size) {
    QPixmap pm(size);
    QPainter p(&pm);
    QLinearGradient g(0, 0, size.width(), 0);
    g.setColorAt(0, QColor(0, 90, 50));
    g.setColorAt(1, QColor(0, 160, 90));
    p.fillRect(pm.rect(), g);
    // The vertical offset always comes to 2: a strip 40 high gets a 36 pixel icon at (2, 2).
    p.drawPixmap(2, (size.height() - (size.height() - 4)) / 2, AppIconPixmap(size.height() - 4));
    QFont f = p.font();
    f.setBold(true);
    // About 55 percent of the height, but at least 8 pixels: height 40 gives 22, height 10 gives 8
    // rather than 5.
    f.setPixelSize(qMax(8, size.height() * 11 / 20));
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(pm.rect().adjusted(size.height() + 2, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft,
               QStringLiteral("J45x MP Tool"));
    return pm;
}

}  // namespace j45x::app
