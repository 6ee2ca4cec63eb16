#pragma once
// A text in a given font and one of the program's dynamic colours, recoloured
// whenever the palette it draws with turns light or dark.
#include "ui/kit/AppAppearance.hpp"

#include <QLabel>

namespace moorwick {

class ThemedLabel : public QLabel {
public:
    ThemedLabel(const QString& text, const QFont& font, DynamicColor color, QWidget* parent = nullptr);

    void setDynamicColor(DynamicColor color);
    const DynamicColor& dynamicColor() const { return color_; }
    // Long texts wrap onto as many lines as they need.
    ThemedLabel* wrapping();
    // The text can be selected with the mouse and copied.
    ThemedLabel* selectable();

protected:
    void changeEvent(QEvent* event) override;

private:
    void recolor();
    DynamicColor color_;
    bool recoloring_ = false;
};

}  // namespace moorwick
