#pragma once
// A tool button that opens its menu at once, drawn without the menu's arrow
// where it is too small to carry one (the sidebar's symbol buttons).
#include <QToolButton>

class QStyleOptionToolButton;

namespace moorwick {

class CompactMenuButton : public QToolButton {
public:
    explicit CompactMenuButton(QWidget* parent = nullptr);

    void setShowsMenuArrow(bool shows);
    bool showsMenuArrow() const { return showsMenuArrow_; }

protected:
    // The arrow is left out of the drawing, not hidden by a style sheet: a
    // button with a style sheet of its own kept the light appearance's
    // colours after a switch to dark, and its hover covered its own symbol
    // with a white square.
    void initStyleOption(QStyleOptionToolButton* option) const override;

private:
    bool showsMenuArrow_ = false;
};

}  // namespace moorwick
