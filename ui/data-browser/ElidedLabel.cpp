#include "ui/data-browser/ElidedLabel.hpp"

#include <QFontMetrics>

namespace moorwick {

ElidedLabel::ElidedLabel(const QString& text, const QFont& font, DynamicColor color, Qt::TextElideMode mode,
                         QWidget* parent)
    : ThemedLabel(text, font, std::move(color), parent), full_(text), mode_(mode) {
    setProperty("elidesText", true);
    setToolTip(text);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text) {
    full_ = text;
    setToolTip(text);
    refit();
}

QSize ElidedLabel::minimumSizeHint() const { return QSize(20, QFontMetrics(font()).height()); }

QSize ElidedLabel::sizeHint() const {
    return QSize(QFontMetrics(font()).horizontalAdvance(full_) + 2, QFontMetrics(font()).height());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    ThemedLabel::resizeEvent(event);
    refit();
}

void ElidedLabel::refit() { setText(QFontMetrics(font()).elidedText(full_, mode_, std::max(0, width()))); }

}  // namespace moorwick
