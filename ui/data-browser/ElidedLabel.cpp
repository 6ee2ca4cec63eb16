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
    const QMargins margins = contentsMargins();
    return QSize(QFontMetrics(font()).horizontalAdvance(full_) + 2 + margins.left() + margins.right(),
                 QFontMetrics(font()).height() + margins.top() + margins.bottom());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    ThemedLabel::resizeEvent(event);
    refit();
}

// Within the margins and frame: a field drawn as a box with room inside its
// border had its path cut at the inner edge instead of shortened.
void ElidedLabel::refit() {
    setText(QFontMetrics(font()).elidedText(full_, mode_, std::max(0, contentsRect().width())));
}

}  // namespace moorwick
