#pragma once
// The symbols the interface names (the platform's symbol names, such as
// "exclamationmark.triangle.fill" or "trash.fill"), drawn by the program
// itself in a colour and size, and a label that shows one and follows the
// palette.
#include "ui/kit/AppAppearance.hpp"

#include <QLabel>
#include <QPixmap>
#include <string>

namespace moorwick {

namespace SymbolImage {
// The symbol in a square of `size` pixels; an unknown name draws a dot.
QPixmap pixmap(const std::string& name, const QColor& color, int size);
// Whether the name is one the program draws as a symbol of its own.
bool isKnown(const std::string& name);
}  // namespace SymbolImage

class SymbolLabel : public QLabel {
public:
    SymbolLabel(std::string name, DynamicColor color, int size, QWidget* parent = nullptr);
    const std::string& symbolName() const { return name_; }
    void setSymbol(std::string name, DynamicColor color);

protected:
    void changeEvent(QEvent* event) override;

private:
    void redraw();
    std::string name_;
    DynamicColor color_;
    int size_;
};

}  // namespace moorwick
