#pragma once
// Push buttons in the looks the dialogs use: bordered, prominent (filled with
// the accent colour), destructive (filled red) and plain (no bezel). The fill
// follows the palette's appearance. Return never presses a button merely
// because it has focus; a dialog names the one button that answers Return.
// The button that has the keyboard focus wears a ring, so that the key a
// person presses (Space) is seen to land somewhere.
#include "ui/kit/AppAppearance.hpp"

#include <QPushButton>

#include <optional>
#include <string>

namespace moorwick {

class StyledButton : public QPushButton {
public:
    enum class Look { bordered, prominent, destructive, plain };
    StyledButton(const QString& title, Look look, QWidget* parent = nullptr);
    Look look() const { return look_; }
    void setLook(Look look);
    // A symbol as the button's icon, drawn `pixels` wide in `color` of the
    // appearance the button is shown in, and drawn again after every switch.
    void setSymbol(std::string name, DynamicColor color, int pixels);
    // The title in `color` of the appearance the button is shown in (a plain
    // button that reads as a link), again after every switch.
    void setTitleColor(DynamicColor color);
    // A bordered button asks for room beside its title, within the bezel;
    // the bezel, its height and the filled looks stay the style's own. In a
    // row too narrow for that room it gives it up, down to the width the
    // title itself needs (its minimum size hint), never cutting the title.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void restyle();
    void paintMirroredLabel();
    QString sheet(Appearance appearance) const;
    void drawSymbol();
    void fitLook();
    Look look_;
    bool restyling_ = false;
    std::string symbol_;
    DynamicColor symbolColor_;
    int symbolPixels_ = 0;
    std::optional<DynamicColor> titleColor_;
};

}  // namespace moorwick
