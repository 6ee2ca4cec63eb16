#include "ui/kit/SymbolImage.hpp"

#include "ui/kit/SymbolShapes.hpp"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace moorwick {
namespace {

bool has(const std::string& name, const char* part) { return name.find(part) != std::string::npos; }
bool starts(const std::string& name, const char* prefix) { return name.rfind(prefix, 0) == 0; }

// The mark drawn inside a shape, or on its own.
enum class Mark { none, exclamation, check, cross, question, info, plus, arrowUpRight, arrowClockwise };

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

void drawMark(QPainter& p, Mark mark, const QRectF& box, const QColor& color, double width) {
    QPen pen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const double x = box.x(), y = box.y(), w = box.width(), h = box.height();
    switch (mark) {
        case Mark::exclamation:
            p.drawLine(QPointF(x + w / 2, y + h * 0.18), QPointF(x + w / 2, y + h * 0.6));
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
        const double a = M_PI / 8 + i * M_PI / 4;
        QPointF pt(r.center().x() + std::cos(a) * r.width() / 2, r.center().y() + std::sin(a) * r.height() / 2);
        i == 0 ? path.moveTo(pt) : path.lineTo(pt);
    }
    path.closeSubpath();
    return path;
}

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


// Symbols of the guided pages and their demonstrations, drawn whole; false
// for a name this does not draw.
bool drawGuideSymbol(QPainter& p, const std::string& name, double s, const QColor& color, double stroke) {
    const bool fill = has(name, ".fill");
    const QColor knockout = fill ? QColor(255, 255, 255) : color;
    QPen pen(color, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    auto circle = [&](const QRectF& r) {
        QPainterPath c;
        c.addEllipse(r);
        drawShape(p, c, fill, color, stroke);
    };
    auto arrowRight = [&](const QRectF& r, const QColor& c, double w) {
        p.setPen(QPen(c, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(r.left(), r.center().y()), QPointF(r.right(), r.center().y()));
        p.drawLine(QPointF(r.right() - r.width() * 0.4, r.top()), QPointF(r.right(), r.center().y()));
        p.drawLine(QPointF(r.right() - r.width() * 0.4, r.bottom()), QPointF(r.right(), r.center().y()));
    };
    auto uturn = [&](const QRectF& r, const QColor& c, double w) {
        p.setPen(QPen(c, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        QPainterPath path;
        path.moveTo(r.left() + r.width() * 0.2, r.top() + r.height() * 0.35);
        path.lineTo(r.left() + r.width() * 0.62, r.top() + r.height() * 0.35);
        path.arcTo(QRectF(r.left() + r.width() * 0.42, r.top() + r.height() * 0.35, r.width() * 0.4, r.height() * 0.4), 90,
                   -180);
        path.lineTo(r.left() + r.width() * 0.35, r.top() + r.height() * 0.75);
        p.drawPath(path);
        p.drawLine(QPointF(r.left() + r.width() * 0.2, r.top() + r.height() * 0.35),
                   QPointF(r.left() + r.width() * 0.38, r.top() + r.height() * 0.18));
        p.drawLine(QPointF(r.left() + r.width() * 0.2, r.top() + r.height() * 0.35),
                   QPointF(r.left() + r.width() * 0.38, r.top() + r.height() * 0.52));
    };
    const QRectF box(s * 0.06, s * 0.06, s * 0.88, s * 0.88);
    if (name == "arrow.right") {
        arrowRight(QRectF(s * 0.15, s * 0.25, s * 0.7, s * 0.5), color, stroke * 1.2);
    } else if (starts(name, "arrow.right.circle")) {
        circle(box);
        arrowRight(QRectF(s * 0.28, s * 0.34, s * 0.44, s * 0.32), knockout, stroke);
    } else if (starts(name, "arrow.uturn.backward")) {
        if (has(name, "circle")) circle(box);
        uturn(has(name, "circle") ? box.adjusted(s * 0.08, s * 0.1, -s * 0.08, -s * 0.06) : box,
              has(name, "circle") ? knockout : color, stroke);
    } else if (starts(name, "chevron.down") || starts(name, "chevron.right")) {
        p.setPen(QPen(color, stroke * 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPainterPath path;
        if (starts(name, "chevron.down")) {
            path.moveTo(s * 0.2, s * 0.36);
            path.lineTo(s * 0.5, s * 0.66);
            path.lineTo(s * 0.8, s * 0.36);
        } else {
            path.moveTo(s * 0.36, s * 0.2);
            path.lineTo(s * 0.66, s * 0.5);
            path.lineTo(s * 0.36, s * 0.8);
        }
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    } else if (starts(name, "cylinder")) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        const QRectF top(s * 0.18, s * 0.1, s * 0.64, s * 0.2);
        p.drawEllipse(top);
        p.drawLine(QPointF(s * 0.18, s * 0.2), QPointF(s * 0.18, s * 0.8));
        p.drawLine(QPointF(s * 0.82, s * 0.2), QPointF(s * 0.82, s * 0.8));
        p.drawArc(QRectF(s * 0.18, s * 0.4, s * 0.64, s * 0.2), 180 * 16, 180 * 16);
        p.drawArc(QRectF(s * 0.18, s * 0.7, s * 0.64, s * 0.2), 180 * 16, 180 * 16);
    } else if (starts(name, "safari")) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(box);
        QPainterPath needle;
        needle.moveTo(s * 0.68, s * 0.32);
        needle.lineTo(s * 0.56, s * 0.56);
        needle.lineTo(s * 0.32, s * 0.68);
        needle.lineTo(s * 0.44, s * 0.44);
        needle.closeSubpath();
        p.setBrush(color);
        p.drawPath(needle);
    } else if (starts(name, "terminal")) {
        QPainterPath frame;
        frame.addRoundedRect(QRectF(s * 0.08, s * 0.16, s * 0.84, s * 0.68), s * 0.1, s * 0.1);
        drawShape(p, frame, false, color, stroke);
        p.setPen(pen);
        p.drawLine(QPointF(s * 0.24, s * 0.36), QPointF(s * 0.38, s * 0.5));
        p.drawLine(QPointF(s * 0.38, s * 0.5), QPointF(s * 0.24, s * 0.64));
        p.drawLine(QPointF(s * 0.46, s * 0.64), QPointF(s * 0.66, s * 0.64));
    } else if (starts(name, "internaldrive")) {
        QPainterPath drive;
        drive.addRoundedRect(QRectF(s * 0.1, s * 0.3, s * 0.8, s * 0.42), s * 0.08, s * 0.08);
        drawShape(p, drive, false, color, stroke);
        p.setPen(pen);
        p.drawLine(QPointF(s * 0.22, s * 0.51), QPointF(s * 0.5, s * 0.51));
        p.setBrush(color);
        p.drawEllipse(QPointF(s * 0.75, s * 0.51), stroke * 0.6, stroke * 0.6);
    } else if (starts(name, "eject")) {
        QPainterPath top;
        top.moveTo(s * 0.5, s * 0.14);
        top.lineTo(s * 0.86, s * 0.56);
        top.lineTo(s * 0.14, s * 0.56);
        top.closeSubpath();
        drawShape(p, top, true, color, stroke);
        p.fillRect(QRectF(s * 0.14, s * 0.68, s * 0.72, s * 0.14), color);
    } else if (name == "link") {
        p.setPen(QPen(color, stroke * 1.2, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        p.save();
        p.translate(s / 2, s / 2);
        p.rotate(-45);
        p.drawRoundedRect(QRectF(-s * 0.42, -s * 0.14, s * 0.46, s * 0.28), s * 0.14, s * 0.14);
        p.drawRoundedRect(QRectF(-s * 0.04, -s * 0.14, s * 0.46, s * 0.28), s * 0.14, s * 0.14);
        p.restore();
    } else if (starts(name, "hand.raised")) {
        if (has(name, "circle")) circle(box);
        const QColor c = has(name, "circle") ? knockout : color;
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        QPainterPath palm;
        palm.addRoundedRect(QRectF(s * 0.32, s * 0.42, s * 0.38, s * 0.34), s * 0.12, s * 0.12);
        for (int i = 0; i < 4; ++i)
            palm.addRoundedRect(QRectF(s * (0.32 + i * 0.095), s * 0.24, s * 0.075, s * 0.3), s * 0.035, s * 0.035);
        palm.addRoundedRect(QRectF(s * 0.24, s * 0.44, s * 0.12, s * 0.07), s * 0.035, s * 0.035);
        p.drawPath(palm.simplified());
    } else if (starts(name, "checkmark.square")) {
        QPainterPath square;
        square.addRoundedRect(box, s * 0.18, s * 0.18);
        drawShape(p, square, fill, color, stroke);
        drawMark(p, Mark::check, box.adjusted(s * 0.12, s * 0.12, -s * 0.12, -s * 0.12), knockout, stroke);
    } else if (starts(name, "checklist")) {
        p.setPen(pen);
        for (int i = 0; i < 3; ++i) {
            const double y = s * (0.24 + i * 0.26);
            drawMark(p, Mark::check, QRectF(s * 0.06, y - s * 0.12, s * 0.26, s * 0.24), color, stroke);
            p.setPen(pen);
            p.drawLine(QPointF(s * 0.42, y), QPointF(s * 0.92, y));
        }
    } else {
        return false;
    }
    return true;
}

}  // namespace

namespace SymbolImage {

bool isKnown(const std::string& n) {
    for (const char* guide : {"arrow.right", "arrow.uturn.backward", "chevron.down", "chevron.right", "cylinder", "safari",
                              "terminal", "internaldrive", "eject", "link", "hand.raised", "checkmark.square", "checklist"})
        if (starts(n, guide)) return true;
    return symbol_shapes::isKnown(n) || markOf(n) != Mark::none || starts(n, "trash") || starts(n, "folder") || has(n, "shield") ||
           starts(n, "externaldrive") || starts(n, "gearshape") || starts(n, "square.grid") || starts(n, "app") ||
           starts(n, "doc") || starts(n, "lock") || starts(n, "key") || starts(n, "eject") || starts(n, "pause") ||
           starts(n, "ellipsis") || starts(n, "network") || starts(n, "internaldrive") || starts(n, "chart.pie");
}

QPixmap pixmap(const std::string& name, const QColor& color, int size) {
    QPixmap image(size, size);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    const double stroke = std::max(1.2, s / 11.0);
    const QRectF box(s * 0.06, s * 0.06, s * 0.88, s * 0.88);
    const bool fill = has(name, ".fill");
    const Mark mark = markOf(name);
    QColor knockout = fill ? QColor(255, 255, 255) : color;

    if (symbol_shapes::isKnown(name) && symbol_shapes::draw(p, name, color, size)) {
        // drawn
    } else if (drawGuideSymbol(p, name, s, color, stroke)) {
        // drawn
    } else if (has(name, "triangle")) {
        drawShape(p, triangle(box), fill, color, stroke);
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
        if (mark == Mark::none || has(name, "exclamationmark"))
            drawMark(p, Mark::exclamation, box.adjusted(s * 0.2, s * 0.12, -s * 0.2, -s * 0.2), knockout, stroke);
    } else if (starts(name, "trash")) {
        QPainterPath can;
        can.addRoundedRect(QRectF(s * 0.24, s * 0.28, s * 0.52, s * 0.62), s * 0.06, s * 0.06);
        drawShape(p, can, fill, color, stroke);
        p.setPen(QPen(color, stroke, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s * 0.14, s * 0.2), QPointF(s * 0.86, s * 0.2));
        p.drawLine(QPointF(s * 0.4, s * 0.1), QPointF(s * 0.6, s * 0.1));
    } else if (starts(name, "folder")) {
        drawShape(p, folder(box), !has(name, "badge") || fill, color, stroke);
        if (has(name, "plus"))
            drawMark(p, Mark::plus, QRectF(s * 0.3, s * 0.35, s * 0.4, s * 0.4), QColor(255, 255, 255), stroke);
    } else if (starts(name, "externaldrive")) {
        QPainterPath drive;
        drive.addRoundedRect(QRectF(s * 0.1, s * 0.3, s * 0.8, s * 0.42), s * 0.08, s * 0.08);
        drawShape(p, drive, fill, color, stroke);
        p.setBrush(color);
        p.drawEllipse(QPointF(s * 0.75, s * 0.51), stroke * 0.6, stroke * 0.6);
    } else if (starts(name, "gearshape")) {
        p.setPen(QPen(color, stroke * 1.4, Qt::SolidLine, Qt::RoundCap));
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
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                p.drawRoundedRect(QRectF(s * (0.14 + i * 0.4), s * (0.14 + j * 0.4), s * 0.3, s * 0.3), 2, 2);
    } else if (starts(name, "app") || starts(name, "doc")) {
        QPainterPath tile;
        tile.addRoundedRect(box.adjusted(s * 0.06, s * 0.06, -s * 0.06, -s * 0.06), s * 0.18, s * 0.18);
        drawShape(p, tile, false, color, stroke);
        if (mark != Mark::none) drawMark(p, mark, box.adjusted(s * 0.2, s * 0.2, -s * 0.2, -s * 0.2), color, stroke);
    } else if (starts(name, "lock") || starts(name, "key")) {
        QPainterPath body;
        body.addRoundedRect(QRectF(s * 0.2, s * 0.44, s * 0.6, s * 0.46), s * 0.06, s * 0.06);
        drawShape(p, body, true, color, stroke);
        p.setPen(QPen(color, stroke));
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(s * 0.3, s * 0.12, s * 0.4, s * 0.5), 0, 180 * 16);
    } else if (starts(name, "eject")) {
        QPainterPath up;
        up.moveTo(s * 0.5, s * 0.16);
        up.lineTo(s * 0.84, s * 0.56);
        up.lineTo(s * 0.16, s * 0.56);
        up.closeSubpath();
        drawShape(p, up, true, color, stroke);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRoundedRect(QRectF(s * 0.16, s * 0.68, s * 0.68, s * 0.13), s * 0.03, s * 0.03);
    } else if (starts(name, "pause")) {
        if (has(name, "circle")) {
            QPainterPath c;
            c.addEllipse(box);
            drawShape(p, c, fill, color, stroke);
        }
        p.setPen(QPen(fill ? knockout : color, stroke * 1.3, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s * 0.41, s * 0.33), QPointF(s * 0.41, s * 0.67));
        p.drawLine(QPointF(s * 0.59, s * 0.33), QPointF(s * 0.59, s * 0.67));
    } else if (starts(name, "ellipsis")) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        for (double x : {0.22, 0.5, 0.78}) p.drawEllipse(QPointF(s * x, s * 0.5), s * 0.075, s * 0.075);
    } else if (starts(name, "network")) {
        p.setPen(QPen(color, stroke));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(box);
        p.drawEllipse(QRectF(s * 0.32, box.top(), s * 0.36, box.height()));
        p.drawLine(QPointF(box.left(), s * 0.5), QPointF(box.right(), s * 0.5));
    } else if (starts(name, "internaldrive")) {
        QPainterPath drive;
        drive.addRoundedRect(QRectF(s * 0.1, s * 0.26, s * 0.8, s * 0.5), s * 0.08, s * 0.08);
        drawShape(p, drive, fill, color, stroke);
        p.setPen(QPen(color, stroke, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s * 0.2, s * 0.6), QPointF(s * 0.6, s * 0.6));
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(s * 0.75, s * 0.6), stroke * 0.6, stroke * 0.6);
    } else if (starts(name, "chart.pie")) {
        p.setPen(QPen(color, stroke));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(box);
        p.setBrush(color);
        p.drawPie(box, 90 * 16, -100 * 16);
    } else if (has(name, "circle") && mark != Mark::none) {
        drawShape(p, [&] {
            QPainterPath c;
            c.addEllipse(box);
            return c;
        }(), fill, color, stroke);
        drawMark(p, mark, box.adjusted(s * 0.12, s * 0.12, -s * 0.12, -s * 0.12), knockout, stroke);
    } else if (mark != Mark::none) {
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
    setAccessibleName(QString::fromStdString(name_));
    redraw();
}

void SymbolLabel::setSymbol(std::string name, DynamicColor color) {
    name_ = std::move(name);
    color_ = std::move(color);
    setAccessibleName(QString::fromStdString(name_));
    redraw();
}

void SymbolLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) redraw();
}

void SymbolLabel::redraw() { setPixmap(SymbolImage::pixmap(name_, color_.resolve(this), size_)); }

}  // namespace moorwick
