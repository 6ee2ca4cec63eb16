/*
 * Clears the menu feature from the style option after the base class has filled it in, unless the
 * arrow was asked for; the menu itself still opens on press.
 */
#include "ui/kit/CompactMenuButton.hpp"

#include <QStyleOptionToolButton>

namespace moorwick {

CompactMenuButton::CompactMenuButton(QWidget* parent) : QToolButton(parent) {
    setAutoRaise(true);
    setPopupMode(QToolButton::InstantPopup);
}

void CompactMenuButton::setShowsMenuArrow(bool shows) {
    if (showsMenuArrow_ == shows) return;
    showsMenuArrow_ = shows;
    // Size hint and drawing may both depend on the style option, so both are refreshed.
    updateGeometry();
    update();
}

void CompactMenuButton::initStyleOption(QStyleOptionToolButton* option) const {
    QToolButton::initStyleOption(option);
    if (!showsMenuArrow_) option->features &= ~QStyleOptionToolButton::HasMenu;
}

}  // namespace moorwick
