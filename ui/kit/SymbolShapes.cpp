/*
 * Draws symbols by name with a painter, as lines and shapes placed by fractions of the size. A
 * caller first passes the name through inReadingDirection(), asks isKnown(), and then calls
 * draw(), whose chain of tests picks the first match. Marks on filled shapes are mostly not
 * painted but erased: the shape goes down first, then knockOut() switches the painter to clearing,
 * and the end of draw() switches it back. This needs a surface with an alpha channel. The helpers
 * share the one painter and leave pen or brush changed, so each step sets what it needs.
 */
#include "ui/kit/SymbolShapes.hpp"

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <utility>

namespace moorwick::symbol_shapes {

namespace {

// Matches anywhere in the name, so that modifiers such as ".fill", "circle" or "badge" are found
// whatever stands before them.
bool has(const std::string& name, const char* part) { return name.find(part) != std::string::npos; }
bool starts(const std::string& name, const char* prefix) { return name.rfind(prefix, 0) == 0; }

// Round caps reach half a line width past each end point, so a line covers a little more than its
// coordinates say.
QPen pen(const QColor& color, double width) { return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin); }

// The path points right, and each quarter turn rotates it clockwise about the centre: 0 is right,
// 1 down, 2 left, 3 up. save() and restore() keep the moved origin from reaching later drawing.
void chevron(QPainter& p, double s, double stroke, const QColor& color, int quarterTurns) {
    p.save();
    p.translate(s / 2, s / 2);
    p.rotate(90.0 * quarterTurns);
    p.setPen(pen(color, stroke * 1.2));
    QPainterPath path;
    path.moveTo(-s * 0.12, -s * 0.28);
    path.lineTo(s * 0.16, 0);
    path.lineTo(-s * 0.12, s * 0.28);
    p.drawPath(path);
    p.restore();
}

// `angleDegrees` is the way the arrow points, clockwise because y grows downwards: 0 is right, 90
// down, -90 up. Each barb runs back from the tip, 0.6 radians (about 34 degrees) to either side.
// For angle 0 and length 10 the barbs end about 8.3 left of the tip and 5.6 above and below it.
void arrowHead(QPainter& p, QPointF tip, double angleDegrees, double length, const QColor& color, double stroke) {
    p.setPen(pen(color, stroke));
    const double a = angleDegrees * M_PI / 180;
    for (double side : {-0.6, 0.6}) {
        const double b = a + M_PI + side;
        p.drawLine(tip, tip + QPointF(std::cos(b) * length, std::sin(b) * length));
    }
}

// Despite the filled case, the brush is empty afterwards. The pen is not reset: after a filled
// disc there is none, so lines that follow need their own.
void circleOutline(QPainter& p, const QRectF& box, const QColor& color, double stroke, bool filled) {
    if (filled) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
    } else {
        p.setPen(pen(color, stroke));
        p.setBrush(Qt::NoBrush);
    }
    p.drawEllipse(box);
    p.setBrush(Qt::NoBrush);
}

// The ink of a mark inside a filled circle: cut out of the disc, as the
// platform's filled symbols are, so that it shows what lies behind.
QColor knockOut(QPainter& p, bool filled, const QColor& color) {
    if (!filled) return color;
    // Clearing stays on after this returns, for whatever the caller draws next. Call it after the
    // disc is painted, or the disc itself would be erased.
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    // Any colour would do, as clearing ignores it.
    return QColor(0, 0, 0);
}

void drive(QPainter& p, double s, double stroke, const QColor& color, bool filled) {
    QPainterPath body;
    body.addRoundedRect(QRectF(s * 0.1, s * 0.32, s * 0.8, s * 0.38), s * 0.08, s * 0.08);
    if (filled) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
    } else {
        p.setPen(pen(color, stroke));
        p.setBrush(Qt::NoBrush);
    }
    p.drawPath(body);
    p.setPen(Qt::NoPen);
    // A dot in the same colour would be lost on a solid drive, so there it is cut out; on an
    // outlined drive it is painted.
    if (filled) p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.setBrush(color);
    p.drawEllipse(QPointF(s * 0.74, s * 0.51), stroke * 0.6, stroke * 0.6);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setBrush(Qt::NoBrush);
}

// A small mark at the lower right of a drive.
void driveBadge(QPainter& p, const std::string& name, double s, double stroke, const QColor& color) {
    // A square from 0.56 to 0.96 of the size both ways, overlapping the drive's lower right
    // corner.
    const QRectF badge(s * 0.56, s * 0.56, s * 0.4, s * 0.4);
    // A gap around the badge, then the badge with its mark cut out.
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0));
    // Without this wider hole the badge would run into the drive, which has the same colour. At
    // size 100 the gap is about 6.4 wide.
    p.drawEllipse(badge.adjusted(-stroke * 0.7, -stroke * 0.7, stroke * 0.7, stroke * 0.7));
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setBrush(color);
    p.drawEllipse(badge);
    p.setBrush(Qt::NoBrush);
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.setPen(pen(QColor(0, 0, 0), stroke * 0.8));
    const QPointF c = badge.center();
    const double r = badge.width() * 0.22;
    // A badge that names none of these three marks stays a plain disc.
    if (has(name, "plus")) {
        p.drawLine(c - QPointF(r, 0), c + QPointF(r, 0));
        p.drawLine(c - QPointF(0, r), c + QPointF(0, r));
    } else if (has(name, "checkmark")) {
        QPainterPath path;
        path.moveTo(c + QPointF(-r, 0));
        path.lineTo(c + QPointF(-r * 0.2, r * 0.8));
        path.lineTo(c + QPointF(r, -r * 0.8));
        p.drawPath(path);
    } else if (has(name, "xmark")) {
        p.drawLine(c + QPointF(-r, -r), c + QPointF(r, r));
        p.drawLine(c + QPointF(r, -r), c + QPointF(-r, r));
    }
    // Painting has to be normal again for whoever uses the painter next.
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

void twoArrowsCircle(QPainter& p, double s, double stroke, const QColor& color) {
    const QRectF arc(s * 0.18, s * 0.18, s * 0.64, s * 0.64);
    p.setPen(pen(color, stroke));
    // Two arcs of 150 degrees, from 30 to 180 and from 210 to 360, counter-clockwise. The 30
    // degrees left open after each make room for its arrowhead.
    p.drawArc(arc, 30 * 16, 150 * 16);
    p.drawArc(arc, 210 * 16, 150 * 16);
    const double r = arc.width() / 2;
    const QPointF c = arc.center();
    // The sine is negated because arc angles run counter-clockwise while y grows downwards.
    // arrowHead() counts the other way, so the head at the left end points down (90) and the one
    // at the right end up (-90), both following their arcs.
    auto at = [&](double deg) { return c + QPointF(std::cos(deg * M_PI / 180) * r, -std::sin(deg * M_PI / 180) * r); };
    arrowHead(p, at(180), 90, s * 0.16, color, stroke);
    arrowHead(p, at(0), -90, s * 0.16, color, stroke);
}

// A badge with a scalloped edge: twelve bumps round a disc.
QPainterPath scallopedSeal(double s) {
    QPainterPath path;
    // Twice the number of bumps: the corners alternate between an outer and an inner radius, 45
    // and 38 at size 100.
    const int corners = 24;
    for (int i = 0; i <= corners; ++i) {
        // Starts at the top, where an outer corner lies. The last step, i = 24, comes back to that
        // same corner.
        const double a = -M_PI / 2 + i * 2 * M_PI / corners;
        const double r = s * (i % 2 == 0 ? 0.45 : 0.38);
        const QPointF pt(s / 2 + std::cos(a) * r, s / 2 + std::sin(a) * r);
        i == 0 ? path.moveTo(pt) : path.lineTo(pt);
    }
    path.closeSubpath();
    return path;
}

// Draws in whichever composition mode the painter is in, so the same tick is painted on an outline
// and erased from a solid shape.
void checkStroke(QPainter& p, double s, double stroke, const QColor& ink) {
    p.setPen(pen(ink, stroke * 1.1));
    p.setBrush(Qt::NoBrush);
    QPainterPath check;
    check.moveTo(s * 0.34, s * 0.51);
    check.lineTo(s * 0.45, s * 0.62);
    check.lineTo(s * 0.66, s * 0.39);
    p.drawPath(check);
}

// The sides mirror each other about the middle (0.18 with 0.82, 0.28 with 0.72). Closing the path
// draws the straight rim at 0.72; the clapper is added by draw().
QPainterPath bellOutline(double s) {
    QPainterPath bell;
    bell.moveTo(s * 0.18, s * 0.72);
    bell.cubicTo(s * 0.3, s * 0.62, s * 0.28, s * 0.52, s * 0.28, s * 0.42);
    bell.cubicTo(s * 0.28, s * 0.24, s * 0.38, s * 0.16, s * 0.5, s * 0.16);
    bell.cubicTo(s * 0.62, s * 0.16, s * 0.72, s * 0.24, s * 0.72, s * 0.42);
    bell.cubicTo(s * 0.72, s * 0.52, s * 0.7, s * 0.62, s * 0.82, s * 0.72);
    bell.closeSubpath();
    return bell;
}

// The sides change direction at height 0.52. draw() places the dip across the tray at that same
// height, so the two must move together.
QPainterPath trayOutline(double s) {
    QPainterPath tray;
    tray.moveTo(s * 0.12, s * 0.52);
    tray.lineTo(s * 0.25, s * 0.22);
    tray.lineTo(s * 0.75, s * 0.22);
    tray.lineTo(s * 0.88, s * 0.52);
    tray.lineTo(s * 0.88, s * 0.8);
    tray.lineTo(s * 0.12, s * 0.8);
    tray.closeSubpath();
    return tray;
}

// Fills the path, or draws its outline.
void shapeIn(QPainter& p, const QPainterPath& path, bool filled, const QColor& color, double stroke) {
    // A filled shape leaves the painter without a pen, so a caller that adds lines has to set one.
    p.setPen(filled ? QPen(Qt::NoPen) : pen(color, stroke));
    p.setBrush(filled ? QBrush(color) : QBrush(Qt::NoBrush));
    p.drawPath(path);
    p.setBrush(Qt::NoBrush);
}

}  // namespace

// Replaces "forward" or "backward" by "right" or "left" when it directly follows "chevron." or
// "arrow."; other names come back unchanged. Reading left to right, "arrow.backward.circle.fill"
// becomes "arrow.left.circle.fill"; right to left, it becomes "arrow.right.circle.fill".
// "arrow.uturn.backward" stays, because its "backward" comes later in the name.
std::string inReadingDirection(const std::string& name, bool rightToLeft) {
    for (const char* base : {"chevron.", "arrow."}) {
        const std::string head = base;
        if (name.rfind(head, 0) != 0) continue;
        for (const auto& [word, towardEnd] : {std::pair<const char*, bool>{"forward", true}, {"backward", false}}) {
            const std::string w = word;
            // The name is known to begin with `head` here, so this position can't lie beyond its
            // end, where compare() would throw.
            if (name.compare(head.size(), w.size(), w) != 0) continue;
            const size_t after = head.size() + w.size();
            // The word has to end here or at a dot; a longer word that merely begins with it is
            // left alone.
            if (after != name.size() && name[after] != '.') continue;
            // Forward is right in left-to-right reading, and each of the two reversals flips it:
            // backward when reading right to left is right again.
            const bool right = towardEnd != rightToLeft;
            return head + (right ? "right" : "left") + name.substr(after);
        }
    }
    // Names that say "left" or "right" outright keep their side in both reading directions.
    return name;
}

bool isKnown(const std::string& n) {
    // The kit's own shapes stay as they are drawn there.
    if (starts(n, "arrow.clockwise") || starts(n, "arrow.up.right")) return false;
    // The drive without a badge is drawn in SymbolImage.
    if (starts(n, "externaldrive") && !has(n, "badge")) return false;
    // This list and the chain in draw() have to agree: a new shape needs an entry in both, since
    // pixmap() asks here before it draws. Some words are compared whole or with a dot because a
    // bare prefix would claim too much: "square" as a prefix would take "square.grid", which
    // SymbolImage draws.
    return starts(n, "chevron") || starts(n, "rectangle.") || starts(n, "link") || starts(n, "arrow") ||
           starts(n, "internaldrive") || starts(n, "pause") || starts(n, "play") || starts(n, "clock") ||
           starts(n, "slider") || starts(n, "eject") || starts(n, "eye") || n == "circle" || starts(n, "circle.") ||
           starts(n, "nosign") || starts(n, "ellipsis") || starts(n, "magnifyingglass") || starts(n, "globe") ||
           starts(n, "network") || starts(n, "scroll") || starts(n, "text.") || starts(n, "wrench") ||
           starts(n, "shippingbox") || starts(n, "externaldrive") || starts(n, "lock.open") || starts(n, "seal") ||
           starts(n, "checkmark.seal") || starts(n, "line.3.horizontal.decrease") || starts(n, "bell") ||
           starts(n, "list.bullet") || starts(n, "cylinder") || starts(n, "hand.raised") || n == "safari" ||
           n == "terminal" || starts(n, "terminal.") || n == "tray" || starts(n, "tray.") || n == "square" ||
           starts(n, "square.fill") || starts(n, "checkmark.square") || starts(n, "archivebox") || starts(n, "checklist") ||
           starts(n, "cable.connector") || starts(n, "chart.pie") || n == "progress.indicator";
}

// The first matching test wins, so longer names must stand before the prefixes they share:
// "clock.arrow.circlepath" before "clock", and the particular arrows before plain "arrow". Returns
// false, with nothing drawn, for a name no branch takes. Smooth edges are the caller's to switch
// on.
bool draw(QPainter& p, const std::string& n, const QColor& color, int size) {
    const double s = size;
    // The same formula as in SymbolImage::pixmap(), which keeps the symbols of both places equally
    // heavy. Change them together.
    const double stroke = std::max(1.2, s / 11.0);
    const bool fill = has(n, ".fill");
    // The margin leaves room for the outer half of an outline's pen: at size 100 a circle runs
    // from 8 to 92 and its stroke reaches about 3.5 and 96.5.
    const QRectF box(s * 0.08, s * 0.08, s * 0.84, s * 0.84);
    p.setBrush(Qt::NoBrush);
    if (starts(n, "chevron")) {
        // "chevron.right" contains none of the three words and so gets no turn. "forward" and
        // "backward" have been replaced before the name comes here.
        chevron(p, s, stroke, color, has(n, "down") ? 1 : has(n, "left") ? 2 : has(n, "up") ? 3 : 0);
    } else if (starts(n, "rectangle.")) {
        p.setPen(pen(color, stroke));
        p.drawRoundedRect(QRectF(s * 0.14, s * 0.36, s * 0.72, s * 0.28), 1.5, 1.5);
        const bool expand = has(n, "expand");
        for (double y : {0.08, 0.92}) {
            const double inner = y < 0.5 ? 0.28 : 0.72;
            // Expanding arrows run outwards from the bar, the others inwards. At size 100 the
            // upper expanding arrow goes from 28 up to 8 and the lower from 72 down to 92;
            // otherwise both pairs swap ends.
            const QPointF from(s / 2, s * (expand ? inner : y)), to(s / 2, s * (expand ? y : inner));
            p.drawLine(from, to);
            // The head's direction comes from the line itself, so it holds for both arrows in both
            // cases.
            arrowHead(p, to, (to.y() > from.y()) ? 90 : -90, s * 0.12, color, stroke);
        }
    } else if (starts(n, "link")) {
        p.setPen(pen(color, stroke));
        p.save();
        p.translate(s / 2, s / 2);
        p.rotate(-45);
        // Two links on one slanted axis, overlapping by 0.08 about the centre. The corner radius
        // is half their height, which makes the ends full half circles.
        p.drawRoundedRect(QRectF(-s * 0.42, -s * 0.13, s * 0.46, s * 0.26), s * 0.13, s * 0.13);
        p.drawRoundedRect(QRectF(-s * 0.04, -s * 0.13, s * 0.46, s * 0.26), s * 0.13, s * 0.13);
        p.restore();
    } else if (starts(n, "arrow.triangle.2.circlepath") || starts(n, "clock.arrow.circlepath") ||
               starts(n, "arrow.2.circlepath")) {
        twoArrowsCircle(p, s, stroke, color);
        // The clock with arrows shares this circle and adds only the hands, in a thinner line to
        // fit inside.
        if (starts(n, "clock")) {
            p.setPen(pen(color, stroke * 0.8));
            p.drawLine(QPointF(s / 2, s / 2), QPointF(s / 2, s * 0.34));
            p.drawLine(QPointF(s / 2, s / 2), QPointF(s * 0.62, s * 0.56));
        }
    } else if (starts(n, "arrow.triangle.branch")) {
        p.setPen(pen(color, stroke));
        p.drawLine(QPointF(s * 0.3, s * 0.88), QPointF(s * 0.3, s * 0.2));
        QPainterPath branch;
        branch.moveTo(s * 0.3, s * 0.6);
        // The second control point lies straight below the end point, so the branch arrives going
        // straight up, in line with its arrowhead.
        branch.cubicTo(s * 0.3, s * 0.4, s * 0.7, s * 0.45, s * 0.7, s * 0.2);
        p.drawPath(branch);
        // The tips lie 0.06 above the ends of the lines, so the lines' round caps don't stick out
        // past them.
        arrowHead(p, QPointF(s * 0.3, s * 0.14), -90, s * 0.14, color, stroke);
        arrowHead(p, QPointF(s * 0.7, s * 0.14), -90, s * 0.14, color, stroke);
    } else if (starts(n, "arrow.uturn.backward")) {
        const bool inCircle = has(n, "circle");
        if (inCircle) circleOutline(p, box, color, stroke, fill);
        // Erases only when a disc has really been filled. Without "circle" in the name there is
        // nothing beneath, and clearing would leave the symbol blank.
        const QColor ink = knockOut(p, inCircle && fill, color);
        p.setPen(pen(ink, stroke));
        QPainterPath turn;
        turn.moveTo(s * 0.32, s * 0.42);
        turn.lineTo(s * 0.58, s * 0.42);
        turn.cubicTo(s * 0.76, s * 0.42, s * 0.76, s * 0.7, s * 0.58, s * 0.7);
        turn.lineTo(s * 0.44, s * 0.7);
        p.drawPath(turn);
        // The tip lies slightly beyond the start of the path, so that the head and not the line's
        // cap forms the end.
        arrowHead(p, QPointF(s * 0.3, s * 0.42), 180, s * 0.13, ink, stroke);
    } else if (starts(n, "arrow.turn.up.left") || starts(n, "arrow.turn.up.right")) {
        // The right turn is the left one seen in a mirror.
        const bool right = starts(n, "arrow.turn.up.right");
        // Mirrors a horizontal position for the right turn: 0.78 becomes 0.22. The head's angle
        // isn't mirrored by this and is chosen separately below.
        auto across = [&](double x) { return s * (right ? 1 - x : x); };
        p.setPen(pen(color, stroke));
        QPainterPath turn;
        turn.moveTo(across(0.78), s * 0.86);
        turn.lineTo(across(0.78), s * 0.5);
        turn.lineTo(across(0.22), s * 0.5);
        p.drawPath(turn);
        arrowHead(p, QPointF(across(0.2), s * 0.5), right ? 0 : 180, s * 0.18, color, stroke);
    } else if (starts(n, "arrow.up.arrow.down")) {
        // The order symbol: an arrow up beside an arrow down.
        p.setPen(pen(color, stroke));
        p.drawLine(QPointF(s * 0.32, s * 0.84), QPointF(s * 0.32, s * 0.16));
        // These heads sit exactly on the ends of their lines, one arrow running up and the other
        // down.
        arrowHead(p, QPointF(s * 0.32, s * 0.16), -90, s * 0.2, color, stroke);
        p.drawLine(QPointF(s * 0.68, s * 0.16), QPointF(s * 0.68, s * 0.84));
        arrowHead(p, QPointF(s * 0.68, s * 0.84), 90, s * 0.2, color, stroke);
    } else if (starts(n, "arrow.right") || starts(n, "arrow.left")) {
        const bool inCircle = has(n, "circle");
        if (inCircle) circleOutline(p, box, color, stroke, fill);
        const QColor ink = knockOut(p, inCircle && fill, color);
        const bool left = starts(n, "arrow.left");
        const double inset = inCircle ? 0.28 : 0.14;
        // The line is the same for both directions; only the end that carries the head differs. At
        // size 100 it runs from 14 to 86, or from 28 to 72 inside a circle.
        const QPointF a(s * inset, s / 2), b(s * (1 - inset), s / 2);
        p.setPen(pen(ink, stroke));
        p.drawLine(a, b);
        arrowHead(p, left ? a : b, left ? 180 : 0, s * (inCircle ? 0.16 : 0.22), ink, stroke);
    } else if (starts(n, "arrow")) {
        // The last arrow branch: a name that none of the earlier ones took gets a single arrow
        // pointing up. An arrow with another shape needs its own test above this one.
        p.setPen(pen(color, stroke));
        p.drawLine(QPointF(s / 2, s * 0.85), QPointF(s / 2, s * 0.15));
        arrowHead(p, QPointF(s / 2, s * 0.15), -90, s * 0.22, color, stroke);
    } else if (starts(n, "internaldrive") || starts(n, "externaldrive")) {
        drive(p, s, stroke, color, fill);
        // The badge comes after the drive because it first clears a hole in what is already there.
        if (has(n, "badge")) driveBadge(p, n, s, stroke, color);
    } else if (starts(n, "pause") || starts(n, "play")) {
        const bool inCircle = has(n, "circle");
        if (inCircle) circleOutline(p, box, color, stroke, fill);
        const QColor ink = knockOut(p, inCircle && fill, color);
        // Both signs are solid areas without a pen. With a cleared ink these same areas become
        // holes in the disc.
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        if (starts(n, "pause")) {
            p.drawRoundedRect(QRectF(s * 0.36, s * 0.3, s * 0.1, s * 0.4), 1, 1);
            p.drawRoundedRect(QRectF(s * 0.54, s * 0.3, s * 0.1, s * 0.4), 1, 1);
        } else {
            QPainterPath tri;
            // The corners' x positions average 0.5, so the triangle's centre of area is the middle
            // of the disc, though its bounds reach from 0.4 to 0.7.
            tri.moveTo(s * 0.4, s * 0.3);
            tri.lineTo(s * 0.7, s * 0.5);
            tri.lineTo(s * 0.4, s * 0.7);
            tri.closeSubpath();
            p.drawPath(tri);
        }
    } else if (starts(n, "clock")) {
        // The ring stays an outline even for a ".fill" name, so the hands can be painted in the
        // same colour.
        circleOutline(p, box, color, stroke, false);
        p.setPen(pen(color, stroke));
        p.drawLine(QPointF(s / 2, s / 2), QPointF(s / 2, s * 0.26));
        p.drawLine(QPointF(s / 2, s / 2), QPointF(s * 0.68, s * 0.6));
    } else if (starts(n, "slider")) {
        p.setPen(pen(color, stroke));
        // The two arrays go together by index: row i has its line at ys[i] and its knob at
        // knobs[i].
        const double ys[] = {0.26, 0.5, 0.74}, knobs[] = {0.66, 0.34, 0.58};
        for (int i = 0; i < 3; ++i) {
            p.drawLine(QPointF(s * 0.12, s * ys[i]), QPointF(s * 0.88, s * ys[i]));
            p.setBrush(color);
            p.drawEllipse(QPointF(s * knobs[i], s * ys[i]), s * 0.07, s * 0.07);
            p.setBrush(Qt::NoBrush);
        }
    } else if (starts(n, "eject")) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        QPainterPath tri;
        tri.moveTo(s / 2, s * 0.18);
        tri.lineTo(s * 0.84, s * 0.58);
        tri.lineTo(s * 0.16, s * 0.58);
        tri.closeSubpath();
        p.drawPath(tri);
        // The bar is as wide as the base of the triangle above it, 0.16 to 0.84, so the two edges
        // line up.
        p.drawRoundedRect(QRectF(s * 0.16, s * 0.68, s * 0.68, s * 0.12), 1, 1);
    } else if (starts(n, "eye")) {
        p.setPen(pen(color, stroke));
        QPainterPath eye;
        eye.moveTo(s * 0.08, s / 2);
        // A quadratic curve goes only halfway to its control point: aimed at 0.1 from 0.5, the lid
        // peaks at 0.3. The lower one reaches 0.7 in the same way.
        eye.quadTo(s / 2, s * 0.1, s * 0.92, s / 2);
        eye.quadTo(s / 2, s * 0.9, s * 0.08, s / 2);
        if (fill) p.setBrush(color);
        p.drawPath(eye);
        // In a filled eye the pupil is painted white, not cut out, so it doesn't show what lies
        // behind.
        p.setBrush(fill ? QColor(255, 255, 255) : color);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(s / 2, s / 2), s * 0.12, s * 0.12);
    } else if (n == "circle" || starts(n, "circle.")) {
        if (has(n, "dotted")) {
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            // Ten dots, 36 degrees apart, take the place of the ring.
            for (int i = 0; i < 10; ++i) {
                const double a = i * M_PI / 5;
                p.drawEllipse(QPointF(s / 2 + std::cos(a) * s * 0.38, s / 2 + std::sin(a) * s * 0.38), stroke * 0.55,
                              stroke * 0.55);
            }
        } else {
            circleOutline(p, box, color, stroke, fill);
        }
    } else if (starts(n, "nosign")) {
        circleOutline(p, box, color, stroke, false);
        p.setPen(pen(color, stroke));
        // The ring crosses this diagonal at about 0.2 and 0.8, so ends at 0.22 and 0.78 disappear
        // under its stroke.
        p.drawLine(QPointF(s * 0.22, s * 0.78), QPointF(s * 0.78, s * 0.22));
    } else if (starts(n, "ellipsis")) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        for (double x : {0.24, 0.5, 0.76}) p.drawEllipse(QPointF(s * x, s / 2), s * 0.075, s * 0.075);
    } else if (starts(n, "magnifyingglass")) {
        p.setPen(pen(color, stroke));
        p.drawEllipse(QRectF(s * 0.14, s * 0.14, s * 0.5, s * 0.5));
        // The lens has its centre at 0.39 and radius 0.25, which puts its lower right edge near
        // 0.57; the handle starts just there.
        p.drawLine(QPointF(s * 0.58, s * 0.58), QPointF(s * 0.86, s * 0.86));
    } else if (starts(n, "globe") || starts(n, "network")) {
        circleOutline(p, box, color, stroke, false);
        p.setPen(pen(color, stroke * 0.8));
        // The narrow ellipse has the same top and bottom as the circle, so they touch at both
        // poles.
        p.drawEllipse(QRectF(s * 0.32, s * 0.08, s * 0.36, s * 0.84));
        p.drawLine(QPointF(s * 0.08, s / 2), QPointF(s * 0.92, s / 2));
    } else if (starts(n, "scroll") || starts(n, "text.")) {
        p.setPen(pen(color, stroke));
        // Only the row at 0.76 passes the 0.7 test and ends early, like the last line of a
        // paragraph.
        for (double y : {0.28, 0.44, 0.6, 0.76})
            p.drawLine(QPointF(s * 0.2, s * y), QPointF(s * (y > 0.7 ? 0.6 : 0.8), s * y));
    } else if (starts(n, "wrench")) {
        p.setPen(pen(color, stroke * 1.5));
        p.drawLine(QPointF(s * 0.22, s * 0.78), QPointF(s * 0.6, s * 0.4));
        p.setPen(pen(color, stroke));
        // From 200 degrees the arc sweeps 250 counter-clockwise and ends at the top, leaving 110
        // degrees open at the upper left as the jaw.
        p.drawArc(QRectF(s * 0.5, s * 0.14, s * 0.36, s * 0.36), 200 * 16, 250 * 16);
    } else if (starts(n, "shippingbox")) {
        p.setPen(pen(color, stroke));
        if (fill) p.setBrush(color);
        p.drawRoundedRect(QRectF(s * 0.14, s * 0.28, s * 0.72, s * 0.58), 2, 2);
        // The seam would not show on a solid box in the box's own colour, so it turns white there.
        p.setPen(pen(fill ? QColor(255, 255, 255) : color, stroke));
        p.drawLine(QPointF(s * 0.14, s * 0.44), QPointF(s * 0.86, s * 0.44));
    } else if (starts(n, "lock.open")) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRoundedRect(QRectF(s * 0.2, s * 0.46, s * 0.6, s * 0.44), s * 0.06, s * 0.06);
        p.setBrush(Qt::NoBrush);
        p.setPen(pen(color, stroke));
        // The bow is shifted to the right of the body's middle, which makes the lock read as open;
        // the closed one in SymbolImage has it centred.
        p.drawArc(QRectF(s * 0.46, s * 0.1, s * 0.36, s * 0.46), 0, 180 * 16);
    } else if (starts(n, "seal") || starts(n, "checkmark.seal")) {
        shapeIn(p, scallopedSeal(s), fill, color, stroke);
        // The knockOut() call is an argument, so clearing is already on when checkStroke() begins
        // to draw.
        if (starts(n, "checkmark")) checkStroke(p, s, stroke, knockOut(p, fill, color));
    } else if (starts(n, "line.3.horizontal.decrease")) {
        const bool inCircle = has(n, "circle");
        if (inCircle) circleOutline(p, box, color, stroke, fill);
        const QColor ink = knockOut(p, inCircle && fill, color);
        p.setPen(pen(ink, stroke));
        // Each row is centred, and all shrink to fit within a circle. At size 100 the top row runs
        // from 15 to 85 on its own and from 28 to 72 in a circle.
        const double widths[] = {inCircle ? 0.44 : 0.7, inCircle ? 0.3 : 0.46, inCircle ? 0.14 : 0.22};
        const double rows[] = {inCircle ? 0.36 : 0.28, 0.5, inCircle ? 0.64 : 0.72};
        for (int i = 0; i < 3; ++i)
            p.drawLine(QPointF(s * (0.5 - widths[i] / 2), s * rows[i]), QPointF(s * (0.5 + widths[i] / 2), s * rows[i]));
    } else if (starts(n, "bell")) {
        shapeIn(p, bellOutline(s), fill, color, stroke);
        // Needed for a filled bell, which leaves no pen behind. The arc then drawn is the lower
        // half of its ellipse, just under the rim.
        p.setPen(pen(color, stroke));
        p.drawArc(QRectF(s * 0.42, s * 0.74, s * 0.16, s * 0.12), 180 * 16, 180 * 16);
        if (has(n, "slash")) {
            // The slash is cut free of the bell, as the platform draws it.
            p.setCompositionMode(QPainter::CompositionMode_Clear);
            p.setPen(pen(QColor(0, 0, 0), stroke * 2.6));
            // The same line as the one drawn below, 2.6 strokes wide against 1, which leaves 0.8
            // of a stroke clear on each side.
            p.drawLine(QPointF(s * 0.14, s * 0.1), QPointF(s * 0.86, s * 0.9));
            p.setCompositionMode(QPainter::CompositionMode_SourceOver);
            p.setPen(pen(color, stroke));
            p.drawLine(QPointF(s * 0.14, s * 0.1), QPointF(s * 0.86, s * 0.9));
        }
    } else if (starts(n, "list.bullet")) {
        if (has(n, "rectangle")) {
            QPainterPath frame;
            frame.addRoundedRect(QRectF(s * 0.08, s * 0.16, s * 0.84, s * 0.68), s * 0.1, s * 0.1);
            shapeIn(p, frame, fill, color, stroke);
        }
        // A list without a frame is painted even if its name has ".fill", because there is no
        // solid area to cut the rows from.
        const QColor ink = knockOut(p, fill && has(n, "rectangle"), color);
        for (double y : {0.36, 0.5, 0.64}) {
            p.setPen(Qt::NoPen);
            p.setBrush(ink);
            p.drawEllipse(QPointF(s * 0.27, s * y), stroke * 0.6, stroke * 0.6);
            p.setBrush(Qt::NoBrush);
            p.setPen(pen(ink, stroke * 0.9));
            p.drawLine(QPointF(s * 0.38, s * y), QPointF(s * 0.76, s * y));
        }
    } else if (starts(n, "cylinder")) {
        p.setPen(pen(color, stroke));
        if (fill) p.setBrush(color);
        p.drawEllipse(QRectF(s * 0.2, s * 0.12, s * 0.6, s * 0.18));
        p.setBrush(Qt::NoBrush);
        // The sides start at the middle height of the top ellipse (0.21) and end at that of the
        // bottom arc (0.79), where each curve is widest, so they join without a step.
        p.drawLine(QPointF(s * 0.2, s * 0.21), QPointF(s * 0.2, s * 0.79));
        p.drawLine(QPointF(s * 0.8, s * 0.21), QPointF(s * 0.8, s * 0.79));
        p.drawArc(QRectF(s * 0.2, s * 0.7, s * 0.6, s * 0.18), 180 * 16, 180 * 16);
        // The split: the cylinder in two stacked parts.
        if (has(n, "split")) p.drawArc(QRectF(s * 0.2, s * 0.41, s * 0.6, s * 0.18), 180 * 16, 180 * 16);
    } else if (starts(n, "cable.connector")) {
        // A plug: its body, two pins above and the cable leaving below.
        p.setPen(pen(color, stroke));
        if (fill) p.setBrush(color);
        p.drawRoundedRect(QRectF(s * 0.3, s * 0.3, s * 0.4, s * 0.34), s * 0.06, s * 0.06);
        p.setBrush(Qt::NoBrush);
        for (double x : {0.42, 0.58}) p.drawLine(QPointF(s * x, s * 0.3), QPointF(s * x, s * 0.12));
        p.drawLine(QPointF(s * 0.5, s * 0.64), QPointF(s * 0.5, s * 0.9));
    } else if (starts(n, "chart.pie")) {
        // A disc with one slice drawn out of it.
        p.setPen(pen(color, stroke));
        if (fill) p.setBrush(color);
        const QRectF disc(s * 0.12, s * 0.16, s * 0.72, s * 0.72);
        // Three quarters of the disc, from the top counter-clockwise to three o'clock. The missing
        // upper right quarter is drawn next, moved outwards by 0.05 and solid in both variants.
        p.drawPie(disc, 90 * 16, 270 * 16);
        p.setBrush(color);
        p.drawPie(disc.translated(s * 0.05, -s * 0.05), 0, 90 * 16);
    } else if (n == "progress.indicator") {
        // The spokes of a wheel that turns, fading round it.
        for (int i = 0; i < 8; ++i) {
            QColor spoke = color;
            // The opacity rises from a quarter at i = 0 to full at i = 7, multiplied by the
            // colour's own so that a translucent colour stays so. The image itself is still.
            spoke.setAlphaF(color.alphaF() * (0.25 + 0.75 * i / 7.0));
            p.setPen(pen(spoke, stroke * 1.2));
            const double a = i * M_PI / 4;
            p.drawLine(QPointF(s / 2 + std::cos(a) * s * 0.2, s / 2 + std::sin(a) * s * 0.2),
                       QPointF(s / 2 + std::cos(a) * s * 0.4, s / 2 + std::sin(a) * s * 0.4));
        }
    } else if (starts(n, "hand.raised")) {
        const bool inCircle = has(n, "circle");
        if (inCircle) circleOutline(p, box, color, stroke, fill);
        const QColor ink = knockOut(p, inCircle && fill, color);
        const double k = inCircle ? 0.8 : 1.0;  // smaller inside a disc
        // Scales a point about the centre: with k = 0.8 an x of 0.33 becomes 0.364. Lengths such
        // as radii and pen widths don't pass through here and are multiplied by k one by one.
        auto at = [&](double x, double y) { return QPointF(s * (0.5 + (x - 0.5) * k), s * (0.5 + (y - 0.5) * k)); };
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        QPainterPath palm;
        palm.addRoundedRect(QRectF(at(0.33, 0.44), at(0.69, 0.84)), s * 0.1 * k, s * 0.1 * k);
        p.drawPath(palm);
        p.setBrush(Qt::NoBrush);
        p.setPen(pen(ink, stroke * 1.3 * k));
        const double tops[] = {0.26, 0.18, 0.18, 0.26};
        // The fingers start at 0.5, inside the palm that begins at 0.44, so they grow out of it
        // without a seam.
        for (int i = 0; i < 4; ++i) p.drawLine(at(0.37 + i * 0.093, 0.5), at(0.37 + i * 0.093, tops[i]));
        p.drawLine(at(0.35, 0.64), at(0.22, 0.5));
    } else if (n == "safari") {
        circleOutline(p, box, color, stroke, false);
        // The compass needle: one half filled, the other drawn.
        QPainterPath north, south;
        // Both halves of the needle share the edge from (0.43, 0.43) to (0.57, 0.57), which runs
        // through the centre, so they meet as one diamond.
        north.moveTo(s * 0.7, s * 0.3);
        north.lineTo(s * 0.57, s * 0.57);
        north.lineTo(s * 0.43, s * 0.43);
        north.closeSubpath();
        south.moveTo(s * 0.3, s * 0.7);
        south.lineTo(s * 0.43, s * 0.43);
        south.lineTo(s * 0.57, s * 0.57);
        south.closeSubpath();
        shapeIn(p, north, true, color, stroke);
        shapeIn(p, south, false, color, stroke * 0.8);
    } else if (n == "terminal" || starts(n, "terminal.")) {
        QPainterPath screen;
        screen.addRoundedRect(QRectF(s * 0.08, s * 0.16, s * 0.84, s * 0.68), s * 0.1, s * 0.1);
        shapeIn(p, screen, fill, color, stroke);
        // The screen is drawn in either variant, so ".fill" alone decides whether prompt and
        // cursor are cut out or painted.
        const QColor ink = knockOut(p, fill, color);
        p.setPen(pen(ink, stroke));
        QPainterPath prompt;
        prompt.moveTo(s * 0.24, s * 0.36);
        prompt.lineTo(s * 0.36, s * 0.47);
        prompt.lineTo(s * 0.24, s * 0.58);
        p.drawPath(prompt);
        p.drawLine(QPointF(s * 0.44, s * 0.62), QPointF(s * 0.62, s * 0.62));
    } else if (n == "tray" || starts(n, "tray.")) {
        const QPainterPath outline = trayOutline(s);
        shapeIn(p, outline, fill, color, stroke);
        const QColor ink = knockOut(p, fill, color);
        p.setPen(pen(ink, stroke));
        QPainterPath dip;
        // In an outline the dip joins the tray's corners at 0.12 and 0.88. In a solid tray it
        // stops short of them, so the cut doesn't break through the sides.
        dip.moveTo(s * (fill ? 0.2 : 0.12), s * 0.52);
        dip.lineTo(s * 0.36, s * 0.52);
        dip.lineTo(s * 0.42, s * 0.62);
        dip.lineTo(s * 0.58, s * 0.62);
        dip.lineTo(s * 0.64, s * 0.52);
        dip.lineTo(s * (fill ? 0.8 : 0.88), s * 0.52);
        p.drawPath(dip);
    } else if (n == "square" || starts(n, "square.fill") || starts(n, "checkmark.square")) {
        QPainterPath frame;
        frame.addRoundedRect(QRectF(s * 0.12, s * 0.12, s * 0.76, s * 0.76), s * 0.16, s * 0.16);
        shapeIn(p, frame, fill, color, stroke);
        if (starts(n, "checkmark")) checkStroke(p, s, stroke, knockOut(p, fill, color));
    } else if (starts(n, "archivebox")) {
        p.setPen(pen(color, stroke));
        if (fill) p.setBrush(color);
        // The lid's lower edge and the box's upper edge lie at the same height, 0.36, and the lid
        // is wider on both sides.
        p.drawRoundedRect(QRectF(s * 0.1, s * 0.18, s * 0.8, s * 0.18), s * 0.04, s * 0.04);
        p.drawRoundedRect(QRectF(s * 0.16, s * 0.36, s * 0.68, s * 0.48), s * 0.06, s * 0.06);
        p.setBrush(Qt::NoBrush);
        p.setPen(pen(knockOut(p, fill, color), stroke));
        p.drawLine(QPointF(s * 0.4, s * 0.52), QPointF(s * 0.6, s * 0.52));
    } else if (starts(n, "checklist")) {
        for (double y : {0.28, 0.5, 0.72}) {
            p.setPen(pen(color, stroke * 0.9));
            QPainterPath tick;
            // The tick's points are offsets from its row's height, so tick and line move together
            // when a row is shifted.
            tick.moveTo(s * 0.1, s * (y - 0.01));
            tick.lineTo(s * 0.17, s * (y + 0.06));
            tick.lineTo(s * 0.3, s * (y - 0.08));
            p.drawPath(tick);
            p.drawLine(QPointF(s * 0.42, s * y), QPointF(s * 0.9, s * y));
        }
    } else {
        return false;
    }
    // Undoes the clearing that knockOut() may have left on. A branch that returned before this
    // point would hand the caller a painter that still erases.
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    return true;
}

}  // namespace moorwick::symbol_shapes
