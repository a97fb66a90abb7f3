/*
 * Builds a QIcon holding one pixmap per registered XPM image.
 */
#include "resources_qt.h"

#include <QPixmap>

QIcon IconFromHandle(HICON icon) {
    QIcon result;
    for (XpmImage xpm : IconImages(icon)) {
        result.addPixmap(QPixmap(xpm));
    }
    return result;
}
