/*
 * Puts a check box without text beside a separate wrapping label and passes left clicks on the
 * label on to the box, which alone holds the checked state.
 */
#include "ui/kit/WrappingCheckBox.hpp"

#include "ui/kit/ThemedLabel.hpp"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>

namespace moorwick {

WrappingCheckBox::WrappingCheckBox(const QString& text, const QFont& font, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    box_ = new QCheckBox(this);
    // The box shows no text of its own, so assistive tools would otherwise find it unnamed.
    box_->setAccessibleName(text);
    layout->addWidget(box_, 0, Qt::AlignTop);
    label_ = new ThemedLabel(text, font, SystemColors::primaryLabel(), this);
    label_->wrapping();
    label_->installEventFilter(this);
    layout->addWidget(label_, 1);
}

bool WrappingCheckBox::isChecked() const { return box_->isChecked(); }
void WrappingCheckBox::setChecked(bool checked) { box_->setChecked(checked); }

bool WrappingCheckBox::eventFilter(QObject* watched, QEvent* event) {
    if (watched == label_ && event->type() == QEvent::MouseButtonRelease && isEnabled()) {
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) box_->toggle();
        // The release of any mouse button over the label ends here, though only the left one
        // toggles.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace moorwick
