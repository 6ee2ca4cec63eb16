/*
 * Keeps the content's minimum height equal to what its layout needs at the viewport's width. refit
 * does the measuring and runs when content is set, when the area is resized and when the content's
 * layout asks for a new pass.
 */
#include "ui/kit/FittingScrollArea.hpp"

#include <QEvent>
#include <QLayout>
#include <QScrollBar>

namespace moorwick {

FittingScrollArea::FittingScrollArea(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);
}

void FittingScrollArea::setContent(QWidget* content) {
    setWidget(content);
    // The surface behind the scroll area shows through (setting the widget fills it).
    content->setAutoFillBackground(false);
    content->installEventFilter(this);
    refit();
}

bool FittingScrollArea::eventFilter(QObject* watched, QEvent* event) {
    // The content's layout changed (a view re-rendered): measure again.
    if (watched == widget() && event->type() == QEvent::LayoutRequest) refit();
    return QScrollArea::eventFilter(watched, event);
}

void FittingScrollArea::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    refit();
}

void FittingScrollArea::refit() {
    QWidget* content = widget();
    // Content without a layout, or whose layout does not trade height for width, keeps its own
    // minimum height. The flag turns away calls that come back in while the height is being set.
    if (refitting_ || !content || !content->layout() || !content->layout()->hasHeightForWidth()) return;
    refitting_ = true;
    const int width = viewport()->width();
    const int needed = content->layout()->totalHeightForWidth(width);
    if (content->minimumHeight() != needed) content->setMinimumHeight(needed);
    refitting_ = false;
}

}  // namespace moorwick
