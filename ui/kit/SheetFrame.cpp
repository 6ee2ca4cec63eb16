#include "ui/kit/SheetFrame.hpp"

#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/TranslucentWindow.hpp"

#include <QApplication>
#include <QEvent>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QRegion>
#include <QWidget>

namespace moorwick::sheet_frame {
namespace {

constexpr const char* framedProperty = "moorwickSheetFrame";
constexpr const char* dimLayerName = "sheetDimLayer";

QPainterPath surfaceShape(const QRect& rect) {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
    return shape;
}

// The shade over a window while a sheet stands over it. It takes no clicks:
// a sheet that holds the window's input holds it by its modality, and one
// that does not leaves the window as usable as it was.
class DimLayer : public QWidget {
public:
    explicit DimLayer(QWidget* window) : QWidget(window) {
        setObjectName(QString::fromLatin1(dimLayerName));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        window->installEventFilter(this);
        setGeometry(window->rect());
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Over the whole window whatever its size, and over any child it gains.
        if (watched == parentWidget() && (event->type() == QEvent::Resize || event->type() == QEvent::ChildAdded)) {
            setGeometry(parentWidget()->rect());
            raise();
        }
        return false;
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), dimColor());
    }
};

// What the look needs over a sheet's life: the surface drawn before the
// sheet's own painting and its children's (unless the sheet draws it
// itself), its shape where the desktop has no transparency, and the window
// behind it dimmed from its showing to its hiding.
class FrameKeeper : public QObject {
public:
    FrameKeeper(QWidget* sheet, bool paints) : QObject(sheet), sheet_(sheet), paints_(paints) {
        sheet->installEventFilter(this);
    }
    ~FrameKeeper() override { undim(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != sheet_) return false;
        switch (event->type()) {
            case QEvent::Paint:
                if (paints_) {
                    QPainter p(sheet_);
                    paint(p, *sheet_);
                }
                break;
            case QEvent::Resize:
                // Without a compositing desktop, the window's square corners
                // would show around the rounded surface: the window takes its shape.
                if (!translucent_window::desktopComposites())
                    sheet_->setMask(QRegion(surfaceShape(sheet_->rect()).toFillPolygon().toPolygon()));
                break;
            case QEvent::Show: dim(); break;
            case QEvent::Hide: undim(); break;
            default: break;
        }
        return false;
    }

private:
    void dim() {
        if (layer_) return;
        QWidget* behind = windowBehind(*sheet_);
        if (!behind) return;
        layer_ = new DimLayer(behind);
        layer_->show();
        layer_->raise();
    }
    void undim() {
        if (!layer_) return;
        layer_->hide();
        layer_->deleteLater();
        layer_ = nullptr;
    }
    QWidget* sheet_;
    bool paints_;
    QPointer<QWidget> layer_;
};

void wear(QWidget* sheet, bool paints) {
    sheet->setWindowFlag(Qt::FramelessWindowHint);
    translucent_window::allow(sheet);
    new FrameKeeper(sheet, paints);
    sheet->setProperty(framedProperty, true);
}

}  // namespace

QColor dimColor() { return QColor(0, 0, 0, 77); }

void paint(QPainter& painter, const QWidget& widget) {
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = surfaceShape(widget.rect());
    painter.fillPath(shape, widget.palette().color(QPalette::Window));
    painter.setPen(QPen(SystemColors::primaryLabel().withAlpha(0.1).resolve(&widget), 1));
    painter.drawPath(shape);
}

void fillSurface(QPainter& painter, const QWidget& widget, const QColor& fill) {
    const QWidget* window = widget.window();
    if (!window || !isFramed(*window) || widget.rect() != window->rect()) {
        painter.fillRect(widget.rect(), fill);
        return;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = surfaceShape(widget.rect());
    painter.fillPath(shape, fill);
    painter.setPen(QPen(SystemColors::primaryLabel().withAlpha(0.1).resolve(&widget), 1));
    painter.drawPath(shape);
}

void apply(QWidget* sheet) {
    if (isFramed(*sheet)) return;
    wear(sheet, true);
}

void markFramed(QWidget* window) {
    if (isFramed(*window)) return;
    wear(window, false);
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

QWidget* windowBehind(const QWidget& sheet) {
    if (QWidget* parent = sheet.parentWidget()) return parent->window();
    QWidget* over = QApplication::activeWindow();
    if (over == &sheet || (over && isFramed(*over))) over = nullptr;
    if (!over)
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top != &sheet && top->isVisible() && !top->isMinimized() && top->inherits("QMainWindow")) over = top;
    return over;
}

QWidget* dimLayer(const QWidget& window) {
    for (auto* child : window.findChildren<QWidget*>(QString::fromLatin1(dimLayerName), Qt::FindDirectChildrenOnly))
        if (child->isVisible()) return child;
    return nullptr;
}

}  // namespace moorwick::sheet_frame
