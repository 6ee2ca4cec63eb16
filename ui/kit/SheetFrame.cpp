#include "ui/kit/SheetFrame.hpp"

#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/TranslucentWindow.hpp"

#include <QDialog>
#include <QEvent>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>

namespace moorwick::sheet_frame {
namespace {

// Draws the surface before the dialog's own painting and its children's.
class SurfacePainter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            auto* widget = static_cast<QWidget*>(watched);
            QPainter p(widget);
            paint(p, *widget);
        }
        return false;
    }
};

}  // namespace

void paint(QPainter& painter, const QWidget& widget) {
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(widget.rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
    painter.fillPath(shape, widget.palette().color(QPalette::Window));
    painter.setPen(QPen(SystemColors::primaryLabel().withAlpha(0.1).resolve(&widget), 1));
    painter.drawPath(shape);
}

namespace {
constexpr const char* framedProperty = "moorwickSheetFrame";
}  // namespace

void apply(QDialog* dialog) {
    if (isFramed(*dialog)) return;
    dialog->setWindowFlag(Qt::FramelessWindowHint);
    translucent_window::allow(dialog);
    dialog->installEventFilter(new SurfacePainter(dialog));
    dialog->setProperty(framedProperty, true);
}

void markFramed(QWidget* window) {
    window->setWindowFlag(Qt::FramelessWindowHint);
    window->setProperty(framedProperty, true);
}

bool isFramed(const QWidget& window) {
    return window.property(framedProperty).toBool() && window.windowFlags().testFlag(Qt::FramelessWindowHint);
}

void fitHeight(QWidget* sheet) {
    QLayout* layout = sheet->layout();
    if (!layout) return;
    layout->activate();
    sheet->setFixedHeight(layout->hasHeightForWidth() ? layout->totalHeightForWidth(sheet->width())
                                                      : layout->totalSizeHint().height());
}

}  // namespace moorwick::sheet_frame
