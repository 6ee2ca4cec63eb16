#include "ui/kit/AppAppearance.hpp"

#include "ui/kit/InterfaceObservation.hpp"
#include "ui/kit/ThemedStyleSheet.hpp"

#include <QEvent>
#include <QApplication>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOptionMenuItem>
#include <QWidget>

namespace moorwick {

Appearance appearanceOf(const QPalette& palette) {
    return palette.color(QPalette::Window).lightnessF() < 0.45 ? Appearance::dark : Appearance::light;
}

Appearance appearanceOf(const QWidget* widget) {
    return appearanceOf(widget ? widget->palette() : QApplication::palette());
}

DynamicColor DynamicColor::withAlpha(double alpha) const {
    QColor l = light, d = dark;
    l.setAlphaF(static_cast<float>(alpha));
    d.setAlphaF(static_cast<float>(alpha));
    return {l, d};
}

namespace {

QColor rgb(int r, int g, int b, double a = 1.0) {
    QColor c(r, g, b);
    c.setAlphaF(static_cast<float>(a));
    return c;
}

}  // namespace

namespace SystemColors {
// Texts in these colours must read at 4.5:1 or more on the surfaces they
// sit on (white, the light greys, their tints; the dark surfaces), so the
// light variants are deeper and the dark ones lighter than a system's own.
const DynamicColor& accent() {
    static const DynamicColor c{rgb(0, 88, 208), rgb(64, 156, 255)};
    return c;
}
const DynamicColor& accentFill() {
    static const DynamicColor c{rgb(0, 88, 208), rgb(10, 96, 214)};
    return c;
}
const DynamicColor& green() {
    static const DynamicColor c{rgb(16, 104, 40), rgb(70, 225, 110)};
    return c;
}
const DynamicColor& orange() {
    // Dark: lighter than a system's own, so captions in thin scripts keep 4.5:1
    // on the raised dark fields too.
    static const DynamicColor c{rgb(160, 76, 0), rgb(255, 180, 70)};
    return c;
}
const DynamicColor& red() {
    static const DynamicColor c{rgb(200, 0, 20), rgb(255, 105, 97)};
    return c;
}
const DynamicColor& redFill() {
    static const DynamicColor c{rgb(200, 0, 20), rgb(215, 30, 30)};
    return c;
}
const DynamicColor& blue() {
    static const DynamicColor c{rgb(0, 88, 208), rgb(64, 156, 255)};
    return c;
}
const DynamicColor& link() {
    // The dark value sits well above 4.5:1 on the dark sheets, so the thin
    // strokes of scripts such as Devanagari stay readable too.
    static const DynamicColor c{rgb(0, 90, 200), rgb(88, 168, 255)};
    return c;
}
const DynamicColor& primaryLabel() {
    static const DynamicColor c{rgb(0, 0, 0, 0.85), rgb(255, 255, 255, 0.85)};
    return c;
}
const DynamicColor& secondaryLabel() {
    // Dark: high enough that the hairline strokes of Thai, Devanagari and the
    // CJK scripts at caption size still reach 4.5:1 on the dark fields.
    static const DynamicColor c{rgb(0, 0, 0, 0.62), rgb(255, 255, 255, 0.75)};
    return c;
}
const DynamicColor& primary() {
    static const DynamicColor c{rgb(0, 0, 0), rgb(255, 255, 255)};
    return c;
}
const DynamicColor& windowBackground() {
    static const DynamicColor c{rgb(236, 236, 236), rgb(50, 50, 50)};
    return c;
}
const DynamicColor& controlBackground() {
    static const DynamicColor c{rgb(255, 255, 255), rgb(30, 30, 30)};
    return c;
}
}  // namespace SystemColors

namespace AppSurfaceColors {
const DynamicColor& canvas() {
    static const DynamicColor c{rgb(246, 246, 248), rgb(26, 27, 29)};
    return c;
}
const DynamicColor& content() {
    static const DynamicColor c{rgb(255, 255, 255), rgb(35, 37, 39)};
    return c;
}
const DynamicColor& opaqueSidebar() {
    static const DynamicColor c{QColor::fromRgbF(0.95f, 0.95f, 0.95f), QColor::fromRgbF(0.14f, 0.14f, 0.14f)};
    return c;
}
}  // namespace AppSurfaceColors

namespace AppAppearance {

QPalette palette(Appearance appearance) {
    QPalette p;
    const bool dark = appearance == Appearance::dark;
    const QColor window = SystemColors::windowBackground().resolve(appearance);
    const QColor text = dark ? QColor(255, 255, 255, 217) : QColor(0, 0, 0, 217);
    const QColor base = dark ? QColor(68, 68, 70) : QColor(255, 255, 255);
    const QColor button = dark ? QColor(64, 64, 66) : QColor(255, 255, 255);
    const QColor accent = SystemColors::accentFill().resolve(appearance);
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Window, window);
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Base, base);
        p.setColor(group, QPalette::AlternateBase, dark ? QColor(40, 40, 40) : QColor(244, 245, 245));
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::Button, button);
        p.setColor(group, QPalette::ButtonText, text);
        p.setColor(group, QPalette::Highlight, accent);
        p.setColor(group, QPalette::HighlightedText, Qt::white);
        p.setColor(group, QPalette::Link, SystemColors::link().resolve(appearance));
        p.setColor(group, QPalette::PlaceholderText, SystemColors::secondaryLabel().resolve(appearance));
        p.setColor(group, QPalette::ToolTipBase, base);
        p.setColor(group, QPalette::ToolTipText, text);
        p.setColor(group, QPalette::Light, dark ? QColor(110, 110, 110) : QColor(255, 255, 255));
        p.setColor(group, QPalette::Midlight, dark ? QColor(90, 90, 90) : QColor(227, 227, 227));
        p.setColor(group, QPalette::Mid, dark ? QColor(70, 70, 70) : QColor(190, 190, 190));
        p.setColor(group, QPalette::Dark, dark ? QColor(20, 20, 20) : QColor(160, 160, 160));
        p.setColor(group, QPalette::Shadow, QColor(0, 0, 0));
    }
    const QColor disabledText = dark ? QColor(255, 255, 255, 64) : QColor(0, 0, 0, 64);
    p.setColor(QPalette::Disabled, QPalette::Window, window);
    p.setColor(QPalette::Disabled, QPalette::Base, base);
    p.setColor(QPalette::Disabled, QPalette::Button, button);
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabledText);
    p.setColor(QPalette::Disabled, QPalette::Text, disabledText);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabledText);
    p.setColor(QPalette::Disabled, QPalette::Highlight, dark ? QColor(80, 80, 80) : QColor(200, 200, 200));
    return p;
}

namespace {

// The base style draws a menu's section title at the menu's very edge,
// flush against the item above, and runs a line after it; the menus here
// put a divider before a section, as this platform's menus do, so the
// title met that divider. A section title is drawn as this platform draws
// one instead: bold in the secondary colour, in the column of the items'
// titles, with room above it and no line of its own.
class AppMenuSectionStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    static constexpr int roomAbove = 5;

    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget) const override {
        const auto* item = sectionTitle(type == CT_MenuItem ? option : nullptr);
        if (!item) return QProxyStyle::sizeFromContents(type, option, size, widget);
        const QStyleOptionMenuItem shown = asTitle(*item);
        const QSize text = shown.fontMetrics.size(Qt::TextSingleLine, shown.text);
        QSize laid = QProxyStyle::sizeFromContents(type, &shown, text, widget);
        laid.setHeight(laid.height() + roomAbove);
        return laid;
    }

    // The base style engraves a disabled text with a copy in the palette's
    // light colour beneath it: in the dark appearance that copy is brighter
    // than the text, and an item that cannot be chosen stood out more than
    // one that can. This platform dims such a text and nothing more.
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returned) const override {
        if (hint == SH_EtchDisabledText) return 0;
        return QProxyStyle::styleHint(hint, option, widget, returned);
    }

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        const auto* item = sectionTitle(element == CE_MenuItem ? option : nullptr);
        if (!item) return QProxyStyle::drawControl(element, option, painter, widget);
        QStyleOptionMenuItem shown = asTitle(*item);
        shown.rect.setTop(shown.rect.top() + roomAbove);
        QProxyStyle::drawControl(element, &shown, painter, widget);
    }

private:
    static const QStyleOptionMenuItem* sectionTitle(const QStyleOption* option) {
        const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
        return item && item->menuItemType == QStyleOptionMenuItem::Separator && !item->text.isEmpty() ? item : nullptr;
    }
    // An item that cannot be chosen, in the bold font and the secondary colour.
    static QStyleOptionMenuItem asTitle(const QStyleOptionMenuItem& section) {
        QStyleOptionMenuItem shown = section;
        shown.menuItemType = QStyleOptionMenuItem::Normal;
        shown.state &= ~(QStyle::State_Enabled | QStyle::State_Selected);
        shown.font.setBold(true);
        shown.fontMetrics = QFontMetrics(shown.font);
        const QColor secondary = section.palette.color(QPalette::Active, QPalette::PlaceholderText);
        for (auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
            shown.palette.setColor(QPalette::Disabled, role, secondary);
        return shown;
    }
};

}  // namespace

void apply(QApplication& application, Appearance appearance) {
    if (auto* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) application.setStyle(new AppMenuSectionStyle(fusion));
    application.setPalette(palette(appearance));
    themed_style::appearanceSwitched();
}

namespace {

class AppCanvasPainter : public QObject {
public:
    AppCanvasPainter(QWidget* widget, DynamicColor canvas) : QObject(widget), widget_(widget), canvas_(std::move(canvas)) {
        setObjectName(QStringLiteral("appCanvasPainter"));
        qApp->installEventFilter(this);
        paint();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) paint();
        return false;
    }

private:
    void paint() {
        QPalette palette = widget_->palette();
        palette.setColor(QPalette::Window, canvas_.resolve(appearanceOf(QApplication::palette())));
        widget_->setPalette(palette);
    }
    QWidget* widget_;
    DynamicColor canvas_;
};

}  // namespace

void paintCanvas(QWidget* widget, const DynamicColor& canvas) {
    widget->setAutoFillBackground(true);
    const QObjectList children = widget->children();
    for (QObject* child : children)
        if (auto* earlier = dynamic_cast<AppCanvasPainter*>(child)) delete earlier;
    new AppCanvasPainter(widget, canvas);
}

bool mayHaveSwitched(const QEvent* event) {
    const auto type = event->type();
    return type == QEvent::PaletteChange || type == QEvent::ApplicationPaletteChange || type == QEvent::StyleChange;
}

// One switch reaches a widget as several events, and its parents' palettes
// in no set order: the pictures are drawn once, after all of them.
void redrawAfterSwitch(QWidget* widget, std::function<void()> redraw) {
    coalescedAfterEvents(widget, [](const QEvent* event) { return mayHaveSwitched(event); }, std::move(redraw));
}

}  // namespace AppAppearance

QString cssColor(const QColor& color) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(QString::number(color.alphaF(), 'f', 3));
}

}  // namespace moorwick
