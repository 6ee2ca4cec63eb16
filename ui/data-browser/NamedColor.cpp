#include "ui/data-browser/NamedColor.hpp"

namespace moorwick {

namespace {

// The named colours the kit does not carry, as the platform draws them.
DynamicColor fixed(QColor light, QColor dark) { return {light, dark}; }

DynamicColor base(const std::string& name) {
    if (name == "accent") return SystemColors::accent();
    if (name == "primary") return SystemColors::primary();
    if (name == "red") return SystemColors::red();
    if (name == "orange") return SystemColors::orange();
    if (name == "blue") return SystemColors::blue();
    if (name == "green") return SystemColors::green();
    if (name == "mint") return fixed(QColor(0, 199, 190), QColor(99, 230, 226));
    if (name == "teal") return fixed(QColor(48, 176, 199), QColor(64, 200, 224));
    if (name == "indigo") return fixed(QColor(88, 86, 214), QColor(94, 92, 230));
    if (name == "purple") return fixed(QColor(175, 82, 222), QColor(191, 90, 242));
    if (name == "gray") return fixed(QColor(142, 142, 147), QColor(152, 152, 157));
    if (name == "white") return fixed(QColor(255, 255, 255), QColor(255, 255, 255));
    if (name == "clear") return fixed(QColor(0, 0, 0, 0), QColor(0, 0, 0, 0));
    return SystemColors::secondaryLabel();
}

}  // namespace

DynamicColor resolveNamedColor(const NamedColor& color) {
    DynamicColor c = base(color.name);
    if (color.opacity >= 1) return c;
    // The opacity scales the colour's own (the label colours carry one).
    c.light.setAlphaF(static_cast<float>(c.light.alphaF() * color.opacity));
    c.dark.setAlphaF(static_cast<float>(c.dark.alphaF() * color.opacity));
    return c;
}

}  // namespace moorwick
