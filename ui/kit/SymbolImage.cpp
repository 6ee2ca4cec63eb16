/*
 * Turns a symbol name into a square pixmap, and keeps a label showing one up to date. A name is
 * first settled for the reading direction, then offered to symbol_shapes; names not drawn there
 * run down a chain of shape tests here, and a name nothing matches ends as a dot. The outer shape
 * and the mark inside it are worked out separately from the same name, so one mark serves several
 * shapes. Coordinates are fractions of the size, with y growing downwards. SymbolLabel holds name,
 * colour and size, and each change leads to redraw(), which builds the pixmap afresh.
 */
#include "ui/kit/SymbolImage.hpp"

#include "ui/kit/SymbolShapes.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace moorwick {
namespace {

bool has(const std::string& name, const char* part) { return name.find(part) != std::string::npos; }
// Searching backwards from position 0 can match at the very start alone, which makes this a prefix
// test that doesn't scan the whole name.
bool starts(const std::string& name, const char* prefix) { return name.rfind(prefix, 0) == 0; }

// The mark drawn inside a shape, or on its own.
enum class Mark { none, exclamation, check, cross, question, info, plus, arrowUpRight, arrowClockwise };

// The first match wins. Most marks must open the name, but a plus or "badge.checkmark" counts
// anywhere: "app.badge.checkmark" gives check, "folder.badge.plus" gives plus, and "trash.fill"
// gives none.
Mark markOf(const std::string& name) {
    if (starts(name, "exclamationmark")) return Mark::exclamation;
    if (starts(name, "checkmark") || has(name, "badge.checkmark")) return Mark::check;
    if (starts(name, "xmark")) return Mark::cross;
    if (starts(name, "questionmark")) return Mark::question;
    if (starts(name, "info")) return Mark::info;
    if (has(name, "plus")) return Mark::plus;
    if (starts(name, "arrow.up.right")) return Mark::arrowUpRight;
    if (starts(name, "arrow.clockwise")) return Mark::arrowClockwise;
    return Mark::none;
}

// Places the mark by fractions of `box`, so callers move or shrink it through the box they pass.
// The painter's pen and brush are left changed; whoever draws next has to set its own.
void drawMark(QPainter& p, Mark mark, const QRectF& box, const QColor& color, double width) {
    QPen pen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const double x = box.x(), y = box.y(), w = box.width(), h = box.height();
    switch (mark) {
        case Mark::exclamation:
            p.drawLine(QPointF(x + w / 2, y + h * 0.18), QPointF(x + w / 2, y + h * 0.6));
            // The dot is a filled ellipse without a pen, so its size is exactly the radius given:
            // 1.2 line widths across, a little wider than the stroke above it.
            p.setBrush(color);
            p.setPen(Qt::NoPen);
            p.drawEllipse(QPointF(x + w / 2, y + h * 0.8), width * 0.6, width * 0.6);
            break;
        case Mark::check: {
            QPainterPath path;
            path.moveTo(x + w * 0.2, y + h * 0.52);
            path.lineTo(x + w * 0.42, y + h * 0.74);
            path.lineTo(x + w * 0.8, y + h * 0.28);
            p.drawPath(path);
            break;
        }
        case Mark::cross:
            p.drawLine(QPointF(x + w * 0.25, y + h * 0.25), QPointF(x + w * 0.75, y + h * 0.75));
            p.drawLine(QPointF(x + w * 0.75, y + h * 0.25), QPointF(x + w * 0.25, y + h * 0.75));
            break;
        case Mark::question: {
            QPainterPath path;
            path.moveTo(x + w * 0.32, y + h * 0.36);
            path.cubicTo(x + w * 0.32, y + h * 0.12, x + w * 0.7, y + h * 0.12, x + w * 0.68, y + h * 0.36);
            path.cubicTo(x + w * 0.66, y + h * 0.5, x + w * 0.5, y + h * 0.48, x + w * 0.5, y + h * 0.62);
            p.drawPath(path);
            p.setBrush(color);
            p.setPen(Qt::NoPen);
            p.drawEllipse(QPointF(x + w / 2, y + h * 0.8), width * 0.6, width * 0.6);
            break;
        }
        case Mark::info:
            p.drawLine(QPointF(x + w / 2, y + h * 0.42), QPointF(x + w / 2, y + h * 0.78));
            p.setBrush(color);
            p.setPen(Qt::NoPen);
            p.drawEllipse(QPointF(x + w / 2, y + h * 0.24), width * 0.6, width * 0.6);
            break;
        case Mark::plus:
            p.drawLine(QPointF(x + w / 2, y + h * 0.25), QPointF(x + w / 2, y + h * 0.75));
            p.drawLine(QPointF(x + w * 0.25, y + h / 2), QPointF(x + w * 0.75, y + h / 2));
            break;
        case Mark::arrowUpRight:
            p.drawLine(QPointF(x + w * 0.25, y + h * 0.75), QPointF(x + w * 0.75, y + h * 0.25));
            p.drawLine(QPointF(x + w * 0.38, y + h * 0.25), QPointF(x + w * 0.75, y + h * 0.25));
            p.drawLine(QPointF(x + w * 0.75, y + h * 0.25), QPointF(x + w * 0.75, y + h * 0.62));
            break;
        case Mark::arrowClockwise: {
            QRectF arc(x + w * 0.2, y + h * 0.2, w * 0.6, h * 0.6);
            // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three
            // o'clock. The negative sweep runs clockwise from 100 degrees round to 160, leaving a
            // gap of 60 degrees at the upper left.
            p.drawArc(arc, 100 * 16, -300 * 16);
            const QPointF tip(x + w * 0.5, y + h * 0.2);
            p.drawLine(tip, tip + QPointF(-w * 0.14, -h * 0.1));
            p.drawLine(tip, tip + QPointF(-w * 0.12, h * 0.12));
            break;
        }
        case Mark::none:
            break;
    }
}

// The corners sit a little inside the rectangle, because half of an outline's pen falls outside
// the path.
QPainterPath triangle(const QRectF& r) {
    QPainterPath path;
    path.moveTo(r.center().x(), r.top() + r.height() * 0.06);
    path.lineTo(r.right() - r.width() * 0.02, r.bottom() - r.height() * 0.08);
    path.lineTo(r.left() + r.width() * 0.02, r.bottom() - r.height() * 0.08);
    path.closeSubpath();
    return path;
}

QPainterPath octagon(const QRectF& r) {
    QPainterPath path;
    for (int i = 0; i < 8; ++i) {
        // Starting at 22.5 degrees and stepping by 45 puts flat edges, not corners, at the top,
        // bottom and sides.
        const double a = M_PI / 8 + i * M_PI / 4;
        QPointF pt(r.center().x() + std::cos(a) * r.width() / 2, r.center().y() + std::sin(a) * r.height() / 2);
        // The first corner has to be a moveTo: a lineTo on an empty path would start from (0, 0)
        // and add a stray edge.
        i == 0 ? path.moveTo(pt) : path.lineTo(pt);
    }
    path.closeSubpath();
    return path;
}

// The two curves mirror each other about the centre line, so a fraction changed in one has to
// change in the other. Closing the path draws the upper left edge.
QPainterPath shield(const QRectF& r) {
    QPainterPath path;
    path.moveTo(r.center().x(), r.top());
    path.lineTo(r.right(), r.top() + r.height() * 0.18);
    path.cubicTo(r.right(), r.top() + r.height() * 0.65, r.center().x() + r.width() * 0.1, r.bottom() - r.height() * 0.08,
                 r.center().x(), r.bottom());
    path.cubicTo(r.center().x() - r.width() * 0.1, r.bottom() - r.height() * 0.08, r.left(),
                 r.top() + r.height() * 0.65, r.left(), r.top() + r.height() * 0.18);
    path.closeSubpath();
    return path;
}

QPainterPath folder(const QRectF& r) {
    QPainterPath path;
    // One measure sets the whole height: the tab begins one `tab` below the top, the body two, and
    // the base ends 0.6 of one above the bottom. In a box 100 high that is 18, 36 and 89.2.
    const double tab = r.height() * 0.18;
    path.moveTo(r.left(), r.top() + tab);
    path.lineTo(r.left() + r.width() * 0.38, r.top() + tab);
    path.lineTo(r.left() + r.width() * 0.46, r.top() + tab * 2);
    path.lineTo(r.right(), r.top() + tab * 2);
    path.lineTo(r.right(), r.bottom() - tab * 0.6);
    path.lineTo(r.left(), r.bottom() - tab * 0.6);
    path.closeSubpath();
    return path;
}

// A filled shape gets no pen and so ends exactly at its path; an outline reaches half of `width`
// beyond it. After a filled shape the painter has no pen, which matters to code that goes on to
// draw lines.
void drawShape(QPainter& p, const QPainterPath& path, bool filled, const QColor& color, double width) {
    if (filled) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
    } else {
        p.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
    }
    p.drawPath(path);
}

}  // namespace

namespace SymbolImage {

bool isKnown(const std::string& requested) {
    // The direction passed doesn't affect the answer, since the left and right forms of a name are
    // known alike.
    const std::string n = symbol_shapes::inReadingDirection(requested, false);
    return symbol_shapes::isKnown(n) || markOf(n) != Mark::none || starts(n, "trash") || starts(n, "folder") || has(n, "shield") ||
           starts(n, "externaldrive") || starts(n, "gearshape") || starts(n, "square.grid") || starts(n, "app") ||
           starts(n, "doc") || starts(n, "lock") || starts(n, "key");
}

// The first branch that matches draws the symbol, so the order of the tests is part of the result.
// With "exclamationmark.triangle.fill" at size 22 the stroke is 2, the box starts at 1.32 and is
// 19.36 wide, and the triangle branch draws a solid triangle with a white mark. `size` has to be
// positive, or there is no image to paint on.
QPixmap pixmap(const std::string& requested, const QColor& color, int size) {
    // The interface's direction is the application's: it follows the language.
    const std::string name =
        symbol_shapes::inReadingDirection(requested, QGuiApplication::layoutDirection() == Qt::RightToLeft);
    QPixmap image(size, size);
    // A new pixmap's contents are undefined. Filling it with transparency also gives it the alpha
    // channel that the cut-out marks below rely on.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    // An eleventh of the size, but at least 1.2, so that small symbols keep a visible line: the
    // minimum applies below 13.2 pixels.
    const double stroke = std::max(1.2, s / 11.0);
    const QRectF box(s * 0.06, s * 0.06, s * 0.88, s * 0.88);
    const bool fill = has(name, ".fill");
    const Mark mark = markOf(name);
    // On a solid shape a mark in the same colour would vanish, so it is white there; on an outline
    // it shares the outline's colour.
    QColor knockout = fill ? QColor(255, 255, 255) : color;

    // Both tests are needed. draw() alone would take "arrow.clockwise" for a plain arrow, which
    // isKnown() prevents; and a name that draw() turns down still goes through the branches below.
    if (symbol_shapes::isKnown(name) && symbol_shapes::draw(p, name, color, size)) {
        // drawn
    } else if (has(name, "triangle")) {
        drawShape(p, triangle(box), fill, color, stroke);
        // The mark's box begins lower and is shorter than the triangle's, which keeps the mark
        // away from the narrow tip. At size 100 it runs from 18 to about 86.6.
        drawMark(p, Mark::exclamation, QRectF(box.x(), box.y() + s * 0.12, box.width(), box.height() * 0.78), knockout,
                 stroke);
    } else if (has(name, "octagon")) {
        drawShape(p, octagon(box), fill, color, stroke);
        drawMark(p, mark == Mark::none ? Mark::cross : mark, box.adjusted(s * 0.1, s * 0.1, -s * 0.1, -s * 0.1),
                 knockout, stroke);
    } else if (has(name, "shield")) {
        drawShape(p, shield(box), fill, color, stroke);
        drawMark(p, mark == Mark::none || mark == Mark::exclamation ? mark : Mark::check,
                 box.adjusted(s * 0.18, s * 0.14, -s * 0.18, -s * 0.22), knockout, stroke);
        // A shield whose name holds no mark gets its exclamation mark here, as the call above
        // draws nothing for Mark::none.
        if (mark == Mark::none || has(name, "exclamationmark"))
            drawMark(p, Mark::exclamation, box.adjusted(s * 0.2, s * 0.12, -s * 0.2, -s * 0.2), knockout, stroke);
    } else if (starts(name, "trash")) {
        QPainterPath can;
        can.addRoundedRect(QRectF(s * 0.24, s * 0.28, s * 0.52, s * 0.62), s * 0.06, s * 0.06);
        drawShape(p, can, fill, color, stroke);
        // A filled can leaves the painter without a pen, so the lid and handle would not show
        // unless one is set again.
        p.setPen(QPen(color, stroke, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s * 0.14, s * 0.2), QPointF(s * 0.86, s * 0.2));
        p.drawLine(QPointF(s * 0.4, s * 0.1), QPointF(s * 0.6, s * 0.1));
    } else if (starts(name, "folder")) {
        // A folder without a badge is solid even when its name lacks ".fill"; one with a badge is
        // an outline unless ".fill" is there.
        drawShape(p, folder(box), !has(name, "badge") || fill, color, stroke);
        if (has(name, "plus"))
            drawMark(p, Mark::plus, QRectF(s * 0.3, s * 0.35, s * 0.4, s * 0.4), QColor(255, 255, 255), stroke);
    } else if (starts(name, "externaldrive")) {
        // Drives with a badge don't get this far: symbol_shapes knows them and draws them itself.
        QPainterPath drive;
        drive.addRoundedRect(QRectF(s * 0.1, s * 0.3, s * 0.8, s * 0.42), s * 0.08, s * 0.08);
        drawShape(p, drive, fill, color, stroke);
        p.setBrush(color);
        p.drawEllipse(QPointF(s * 0.75, s * 0.51), stroke * 0.6, stroke * 0.6);
    } else if (starts(name, "gearshape")) {
        p.setPen(QPen(color, stroke * 1.4, Qt::SolidLine, Qt::RoundCap));
        // Eight teeth, 45 degrees apart. They start at radius 0.3, under the stroke of the ring
        // drawn at 0.28, so no gap shows between tooth and ring.
        for (int i = 0; i < 8; ++i) {
            const double a = i * M_PI / 4;
            p.drawLine(QPointF(s / 2 + std::cos(a) * s * 0.3, s / 2 + std::sin(a) * s * 0.3),
                       QPointF(s / 2 + std::cos(a) * s * 0.42, s / 2 + std::sin(a) * s * 0.42));
        }
        p.setPen(QPen(color, stroke));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(s / 2, s / 2), s * 0.28, s * 0.28);
        p.drawEllipse(QPointF(s / 2, s / 2), s * 0.1, s * 0.1);
    } else if (starts(name, "square.grid")) {
        p.setPen(QPen(color, stroke));
        p.setBrush(Qt::NoBrush);
        // The cells start at 0.14 and 0.54 and are 0.3 wide: at size 100 they cover 14 to 44 and
        // 54 to 84.
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                p.drawRoundedRect(QRectF(s * (0.14 + i * 0.4), s * (0.14 + j * 0.4), s * 0.3, s * 0.3), 2, 2);
    } else if (starts(name, "app") || starts(name, "doc")) {
        QPainterPath tile;
        tile.addRoundedRect(box.adjusted(s * 0.06, s * 0.06, -s * 0.06, -s * 0.06), s * 0.18, s * 0.18);
        // The tile is an outline even for a ".fill" name, which is why its mark takes the symbol's
        // colour and not the white one.
        drawShape(p, tile, false, color, stroke);
        if (mark != Mark::none) drawMark(p, mark, box.adjusted(s * 0.2, s * 0.2, -s * 0.2, -s * 0.2), color, stroke);
    } else if (starts(name, "lock") || starts(name, "key")) {
        QPainterPath body;
        body.addRoundedRect(QRectF(s * 0.2, s * 0.44, s * 0.6, s * 0.46), s * 0.06, s * 0.06);
        drawShape(p, body, true, color, stroke);
        p.setPen(QPen(color, stroke));
        p.setBrush(Qt::NoBrush);
        // From 0 through 180 degrees is the upper half of the ellipse, the bow of the lock.
        p.drawArc(QRectF(s * 0.3, s * 0.12, s * 0.4, s * 0.5), 0, 180 * 16);
    } else if (has(name, "circle") && mark != Mark::none) {
        // Reached only with a mark to put inside; a bare "circle" belongs to symbol_shapes.
        drawShape(p, [&] {
            QPainterPath c;
            c.addEllipse(box);
            return c;
        }(), fill, color, stroke);
        // A filled disc's mark is cut out of it, so that it reads in any colour of the disc.
        if (fill) p.setCompositionMode(QPainter::CompositionMode_Clear);
        // In Clear mode the ink's colour has no effect; the mark's outline alone decides what is
        // erased. The disc has to be painted first.
        drawMark(p, mark, box.adjusted(s * 0.12, s * 0.12, -s * 0.12, -s * 0.12), knockout, stroke);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    } else if (mark != Mark::none) {
        // A mark standing alone uses the full box and a line a fifth heavier, having no shape
        // around it.
        drawMark(p, mark, box, color, stroke * 1.2);
    } else {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(s / 2, s / 2), s * 0.16, s * 0.16);
    }
    return image;
}

}  // namespace SymbolImage

SymbolLabel::SymbolLabel(std::string name, DynamicColor color, int size, QWidget* parent)
    : QLabel(parent), name_(std::move(name)), color_(std::move(color)), size_(size) {
    setFixedSize(size, size);
    // Reads the member, not the parameter, which has been moved from by now. The accessible name
    // is the symbol name as given.
    setAccessibleName(QString::fromStdString(name_));
    redraw();
}

// The size stays as constructed, so a new symbol doesn't disturb the layout. Both members must be
// set before redraw(), which reads them.
void SymbolLabel::setSymbol(std::string name, DynamicColor color) {
    name_ = std::move(name);
    color_ = std::move(color);
    setAccessibleName(QString::fromStdString(name_));
    redraw();
}

// A palette change can alter what the colour resolves to, and a change of direction can turn
// "forward" and "backward" symbols round. Both need a new pixmap, because the old one has colour
// and direction painted in.
void SymbolLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::LayoutDirectionChange) redraw();
}

// The colour is resolved against this widget at each drawing and not kept, so no stale colour
// survives a switch of appearance.
void SymbolLabel::redraw() { setPixmap(SymbolImage::pixmap(name_, color_.resolve(this), size_)); }

}  // namespace moorwick
