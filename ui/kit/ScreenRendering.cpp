#include "ui/kit/ScreenRendering.hpp"

#include "ui/kit/InterfaceText.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QWidget>

namespace moorwick::screen_rendering {
namespace {

bool insideScrollArea(const QWidget* w, const QWidget* top) {
    for (const QWidget* p = w->parentWidget(); p && p != top; p = p->parentWidget())
        if (qobject_cast<const QScrollArea*>(p)) return true;
    return false;
}

bool shownWithin(const QWidget* w, const QWidget* top) {
    for (const QWidget* p = w; p; p = p->parentWidget()) {
        if (p->isHidden()) return false;
        if (p == top) return true;
    }
    return true;
}

std::string describe(const QWidget* w, const QString& text) {
    QString name = w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
    return (name + QStringLiteral(" \"") + text.left(60) + QStringLiteral("\"")).toStdString();
}

}  // namespace

QWidget* show(const ScreenEntry& entry) {
    QApplication::setLayoutDirection(interfaceLayoutDirection());
    QWidget* widget = entry.build();
    widget->setLayoutDirection(interfaceLayoutDirection());
    widget->show();
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    if (entry.afterShow) {
        entry.afterShow(widget);
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
    }
    return widget;
}

QImage capture(QWidget* widget) {
    QImage image = widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    return image.convertToFormat(QImage::Format_RGB888);
}

std::vector<std::string> clippedTexts(QWidget* top) {
    std::vector<std::string> out;
    const QRect window = top->rect();
    for (QWidget* w : top->findChildren<QWidget*>()) {
        if (!shownWithin(w, top) || w->width() <= 0) continue;
        if (w->property("elidesText").toBool()) continue;
        if (auto* label = qobject_cast<QLabel*>(w)) {
            if (label->text().isEmpty() || !label->pixmap().isNull()) continue;
            if (label->wordWrap()) {
                if (label->heightForWidth(label->width()) > label->height() + 1)
                    out.push_back(describe(label, label->text()) + " is cut at the bottom");
            } else if (label->sizeHint().width() > label->width() + 1 || label->sizeHint().height() > label->height() + 1) {
                out.push_back(describe(label, label->text()) + " is cut off");
            }
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            if (!button->text().isEmpty() && button->sizeHint().width() > button->width() + 1)
                out.push_back(describe(button, button->text()) + " is narrower than its title");
        }
        if (!insideScrollArea(w, top)) {
            QRect r(w->mapTo(top, QPoint(0, 0)), w->size());
            if (!window.adjusted(-1, -1, 1, 1).contains(r))
                out.push_back(describe(w, QString()) + " lies outside its window");
        }
    }
    return out;
}

}  // namespace moorwick::screen_rendering
