#pragma once
// The capsules the data views are made of: a symbol and a title on a
// filled (or outlined) capsule or rounded rectangle, as a label (badges)
// or as a button (the operation pills). Colours are named and resolved
// where they are drawn, so a switch of appearance recolours them.
#include "ui/data-browser/NamedColor.hpp"

#include <QAbstractButton>
#include <QFont>
#include <QWidget>

#include <optional>
#include <string>

namespace moorwick {

struct CapsuleStyle {
    std::string symbol;  // empty: none
    double symbolSize = 10;
    std::string title;  // shown as it is (already translated)
    bool showsTitle = true;
    double fontSize = 11;
    QFont::Weight weight = QFont::Medium;
    NamedColor foreground{"white"};
    NamedColor fill{"accent"};
    // The fill carries white text: its deep variant in both appearances.
    bool fillUnderWhite = false;
    std::optional<NamedColor> stroke;  // a 1-point outline inside the edge
    double horizontalPadding = 8;
    double verticalPadding = 4;
    double spacing = 4;
    double cornerRadius = -1;  // below 0: a capsule
    // A small filled circle before the title (the priority badge's dot).
    std::optional<NamedColor> leadingDot;
    bool operator==(const CapsuleStyle&) const = default;
};

namespace capsule {
QSize sizeFor(const CapsuleStyle& style);
// The title as a capsule `width` wide draws it: whole when it fits (on a
// narrower padding if need be), else cut short with an ellipsis, so that no
// glyph is cut by the capsule's edge.
QString shownTitle(const CapsuleStyle& style, double width);
void paint(QPainter& painter, const QRectF& rect, const CapsuleStyle& style, const QWidget* widget);
}  // namespace capsule

class CapsuleLabel : public QWidget {
public:
    explicit CapsuleLabel(CapsuleStyle style, QWidget* parent = nullptr);
    const CapsuleStyle& capsuleStyle() const { return style_; }
    void setCapsuleStyle(CapsuleStyle style);
    QString text() const { return QString::fromStdString(style_.title); }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // A title cut short by a narrow place is read whole in the tooltip,
    // unless the owner gave the capsule a tooltip of its own.
    void offerWholeTitle();

    CapsuleStyle style_;
    QString wholeTitleTip_;
};

class CapsuleButton : public QAbstractButton {
public:
    explicit CapsuleButton(CapsuleStyle style, QWidget* parent = nullptr);
    const CapsuleStyle& capsuleStyle() const { return style_; }
    void setCapsuleStyle(CapsuleStyle style);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    CapsuleStyle style_;
};

}  // namespace moorwick
