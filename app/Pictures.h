// The program's own pictures, drawn at start-up: the application icon, the
// pass and fail icons of the status rows and the bitmap of the top strip.
#pragma once

#include <QPixmap>

namespace j45x::app {

QPixmap AppIconPixmap(int iSize);
QPixmap PassIconPixmap(int iSize);
QPixmap FailIconPixmap(int iSize);
QPixmap TopBitmap(QSize size);

}  // namespace j45x::app
