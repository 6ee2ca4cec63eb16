#include "ui/kit/AppTypography.hpp"

#include <QApplication>

namespace moorwick {

QFont systemFont(double size, QFont::Weight weight) {
    QFont font = QApplication::font();
    font.setPixelSize(static_cast<int>(size + 0.5));
    font.setWeight(weight);
    return font;
}

namespace AppDialogTypography {
QFont title() { return systemFont(14, QFont::DemiBold); }
QFont body() { return systemFont(13, QFont::Normal); }
}  // namespace AppDialogTypography

}  // namespace moorwick
