/*
 * Both labels resolve a dynamic colour against the current palette and do so again on
 * PaletteChange. ThemedLabel stores the result in its own palette, ThemedLinkLabel in the HTML of
 * its text. Each writes under a flag that its changeEvent reads, so a change it makes itself
 * starts no second pass.
 */
#include "ui/kit/ThemedLabel.hpp"

#include <QEvent>

namespace moorwick {

ThemedLabel::ThemedLabel(const QString& text, const QFont& font, DynamicColor color, QWidget* parent)
    : QLabel(text, parent), color_(std::move(color)) {
    setFont(font);
    setTextFormat(Qt::PlainText);
    recolor();
}

void ThemedLabel::setDynamicColor(DynamicColor color) {
    color_ = std::move(color);
    recolor();
}

ThemedLabel* ThemedLabel::wrapping() {
    setWordWrap(true);
    // A policy set by hand must keep the height-for-width flag the wrap set.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    return this;
}

ThemedLabel* ThemedLabel::selectable() {
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return this;
}

void ThemedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && !recoloring_) recolor();
}

ThemedLinkLabel::ThemedLinkLabel(QString url, QString title, QWidget* parent)
    : QLabel(parent), url_(std::move(url)), title_(std::move(title)) {
    setTextFormat(Qt::RichText);
    render();
}

void ThemedLinkLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && !rendering_) render();
}

void ThemedLinkLabel::render() {
    rendering_ = true;
    // Escaping keeps quotes and angle brackets in the address or title from being read as markup.
    // One arg call fills all three places in a single pass, so a "%20" in the address is not taken
    // for a placeholder.
    setText(QStringLiteral("<a href=\"%1\" style=\"color:%2;\">%3</a>")
                .arg(url_.toHtmlEscaped(), cssColor(SystemColors::link().resolve(this)), title_.toHtmlEscaped()));
    rendering_ = false;
}

void ThemedLabel::recolor() {
    // setPalette sends PaletteChange before it returns, which would otherwise lead straight back
    // here.
    recoloring_ = true;
    QPalette p = palette();
    const QColor c = color_.resolve(appearanceOf(p));
    if (p.color(QPalette::WindowText) != c) {
        p.setColor(QPalette::WindowText, c);
        p.setColor(QPalette::Text, c);
        setPalette(p);
    }
    recoloring_ = false;
}

}  // namespace moorwick
