#include "ui/kit/StyledButton.hpp"

#include "ui/kit/AppTypography.hpp"
#include "ui/kit/ButtonFocusRing.hpp"
#include "ui/kit/KeyboardFocusRing.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedStyleSheet.hpp"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>

#include <algorithm>

namespace moorwick {

StyledButton::StyledButton(const QString& title, Look look, QWidget* parent) : QPushButton(title, parent), look_(look) {
    setAutoDefault(false);
    setDefault(false);
    setFont(AppDialogTypography::body());
    setCursor(Qt::PointingHandCursor);
    setProperty(KeyboardFocusRing::ownRingProperty, look_ != Look::plain);
    restyle();
    fitLook();
}

void StyledButton::setLook(Look look) {
    look_ = look;
    // Every look but the plain one draws its focus ring itself (paintEvent).
    setProperty(KeyboardFocusRing::ownRingProperty, look_ != Look::plain);
    restyle();
    fitLook();
}

// A push button's width may only grow past its size hint; a bordered one may
// also shrink to its minimum, so that a fixed-width card's row of buttons
// fits where the room beside the titles would not. A policy a caller chose
// stays.
void StyledButton::fitLook() {
    QSizePolicy policy = sizePolicy();
    const auto horizontal = policy.horizontalPolicy();
    if (horizontal == QSizePolicy::Minimum || horizontal == QSizePolicy::Preferred) {
        policy.setHorizontalPolicy(look_ == Look::bordered ? QSizePolicy::Preferred : QSizePolicy::Minimum);
        setSizePolicy(policy);
    }
    updateGeometry();
}

void StyledButton::setSymbol(std::string name, DynamicColor color, int pixels) {
    symbol_ = std::move(name);
    symbolColor_ = std::move(color);
    symbolPixels_ = pixels;
    drawSymbol();
}

void StyledButton::setTitleColor(DynamicColor color) {
    titleColor_ = std::move(color);
    restyle();
}

// From the button's edge to its title (and symbol) in the bordered look. The
// platform style's own push button leaves only its frame's few pixels, which
// reads as a title pressed against the bezel. The bezel is still the style's:
// only the width asked for grows, and the style centres the label in whatever
// width the layout gives.
constexpr int borderedTitleInset = 14;

QSize StyledButton::minimumSizeHint() const { return QPushButton::sizeHint(); }

QSize StyledButton::sizeHint() const {
    QSize hint = QPushButton::sizeHint();
    if (look_ != Look::bordered) return hint;
    int content = fontMetrics().size(Qt::TextShowMnemonic, text()).width();
    if (!icon().isNull()) content += iconSize().width() + (text().isEmpty() ? 0 : 4);
    hint.setWidth(std::max(hint.width(), content + 2 * borderedTitleInset));
    return hint;
}

// In the program's appearance: the button's own palette may be the fill its
// sheet sets, and its parent's may not have changed yet.
void StyledButton::drawSymbol() {
    if (symbol_.empty()) return;
    setIcon(QIcon(SymbolImage::pixmap(symbol_, symbolColor_.resolve(appearanceOf(QApplication::palette())), symbolPixels_)));
}

void StyledButton::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::EnabledChange) && !restyling_) restyle();
    if (AppAppearance::mayHaveSwitched(event)) drawSymbol();
}

void StyledButton::paintEvent(QPaintEvent* event) {
    if (icon().isNull() || text().isEmpty() || layoutDirection() != Qt::RightToLeft) QPushButton::paintEvent(event);
    else paintMirroredLabel();
    if (!hasFocus() || look_ == Look::plain) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    drawButtonFocusRing(p, QRectF(rect()), 5, appearanceOf(this));
}

// The platform style mirrors a button's symbol to the right of its title
// when reading from the right, but then aligns the title to the side the
// text direction turns round again: the title lands against the left edge,
// far from its symbol. The pair is laid out here as the style does left to
// right, centred in the bezel, and mirrored: symbol right, title beside it.
void StyledButton::paintMirroredLabel() {
    QStylePainter p(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    p.drawControl(QStyle::CE_PushButtonBevel, option);
    const QRect contents = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    const QIcon::Mode mode = !isEnabled() ? QIcon::Disabled : QIcon::Normal;
    const QPixmap pixmap = icon().pixmap(iconSize(), devicePixelRatio(), mode, isChecked() ? QIcon::On : QIcon::Off);
    const QSize symbol = pixmap.deviceIndependentSize().toSize();
    // The platform style's own measures: the pair is centred as if 4 pixels
    // lay between them, and the title starts half of that past the symbol.
    constexpr int spacing = 4;
    const int title = option.fontMetrics.boundingRect(contents, Qt::TextShowMnemonic, option.text).width();
    const int width = symbol.width() + spacing + title;
    const QRect leftToRight(contents.x() + (contents.width() - width) / 2,
                            contents.y() + (contents.height() - symbol.height()) / 2, symbol.width(), symbol.height());
    const QRect symbolRect = QStyle::visualRect(Qt::RightToLeft, contents, leftToRight);
    p.drawItemPixmap(symbolRect, Qt::AlignCenter, pixmap);
    // The title's last column, as far from the symbol as the first is left to right.
    const int titleRight = symbolRect.left() - 1 - spacing / 2;
    QStyleOptionButton label = option;
    label.icon = QIcon();
    // Centred in a box of its own width: no alignment for the direction to turn round.
    label.rect = QRect(titleRight - title + 1, contents.y(), title, contents.height());
    p.drawControl(QStyle::CE_PushButtonLabel, label);
    if (option.state & QStyle::State_HasFocus) {
        QStyleOptionFocusRect focus;
        focus.QStyleOption::operator=(option);
        focus.rect = style()->subElementRect(QStyle::SE_PushButtonFocusRect, &option, this);
        p.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
}

void StyledButton::restyle() {
    restyling_ = true;
    // A filled button's own palette is the fill its sheet sets, which tells
    // nothing of the appearance around it: the sheet follows the program's,
    // and is written again after every switch.
    themed_style::apply(this, [this](Appearance appearance) { return sheet(appearance); });
    restyling_ = false;
}

QString StyledButton::sheet(Appearance appearance) const {
    QString css;
    switch (look_) {
        case Look::bordered:
            css.clear();
            break;
        case Look::prominent:
        case Look::destructive: {
            QColor fill = (look_ == Look::prominent ? SystemColors::accentFill() : SystemColors::redFill()).resolve(appearance);
            QColor pressed = fill.darker(115);
            QColor text = Qt::white;
            if (!isEnabled()) {
                fill.setAlphaF(0.35f);
                text.setAlphaF(0.7f);
            }
            css = QStringLiteral(
                      "QPushButton { background-color: %1; color: %2; border: none; border-radius: 5px;"
                      " padding: 4px 14px; min-height: 18px; }"
                      "QPushButton:pressed { background-color: %3; }")
                      .arg(cssColor(fill), cssColor(text), cssColor(pressed));
            break;
        }
        case Look::plain:
            css = QStringLiteral("QPushButton { background: transparent; border: none; padding: 2px; }");
            break;
    }
    if (titleColor_ && look_ != Look::prominent && look_ != Look::destructive)
        css += QStringLiteral("QPushButton { color: %1; }").arg(cssColor(titleColor_->resolve(appearance)));
    return css;
}

}  // namespace moorwick
