#include "ui/data-browser/NamedColor.hpp"

#include <optional>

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
    // Deeper in the light appearance and lighter in the dark one than the
    // system's own, so that texts in them read on the surfaces they sit on.
    if (name == "mint") return fixed(QColor(0, 120, 112), QColor(99, 230, 226));
    if (name == "teal") return fixed(QColor(0, 112, 135), QColor(64, 200, 224));
    if (name == "indigo") return fixed(QColor(72, 70, 196), QColor(140, 138, 255));
    if (name == "purple") return fixed(QColor(137, 50, 186), QColor(205, 130, 250));
    if (name == "gray") return fixed(QColor(96, 96, 102), QColor(170, 170, 176));
    // The accent as a text on a faint accent tint, readable in both appearances.
    if (name == "accentText") return fixed(QColor(0, 72, 180), QColor(130, 190, 255));
    if (name == "white") return fixed(QColor(255, 255, 255), QColor(255, 255, 255));
    if (name == "clear") return fixed(QColor(0, 0, 0, 0), QColor(0, 0, 0, 0));
    return SystemColors::secondaryLabel();
}

// Fills that carry white text: deep in both appearances.
std::optional<DynamicColor> fill(const std::string& name) {
    if (name == "accent" || name == "blue") return SystemColors::accentFill();
    if (name == "red") return SystemColors::redFill();
    if (name == "orange") return fixed(QColor(176, 84, 0), QColor(176, 84, 0));
    if (name == "green") return fixed(QColor(16, 104, 40), QColor(30, 130, 58));
    if (name == "mint") return fixed(QColor(0, 120, 112), QColor(0, 124, 116));
    if (name == "teal") return fixed(QColor(0, 112, 135), QColor(0, 116, 140));
    if (name == "indigo") return fixed(QColor(72, 70, 196), QColor(84, 82, 210));
    if (name == "purple") return fixed(QColor(137, 50, 186), QColor(146, 62, 196));
    if (name == "gray") return fixed(QColor(96, 96, 102), QColor(104, 104, 110));
    return std::nullopt;
}

}  // namespace

DynamicColor resolveFillColor(const NamedColor& color) {
    auto c = fill(color.name);
    if (!c) return resolveNamedColor(color);
    if (color.opacity < 1) {
        c->light.setAlphaF(static_cast<float>(color.opacity));
        c->dark.setAlphaF(static_cast<float>(color.opacity));
    }
    return *c;
}

DynamicColor resolveNamedColor(const NamedColor& color) {
    DynamicColor c = base(color.name);
    if (color.opacity >= 1) return c;
    // The opacity scales the colour's own (the label colours carry one).
    c.light.setAlphaF(static_cast<float>(c.light.alphaF() * color.opacity));
    c.dark.setAlphaF(static_cast<float>(c.dark.alphaF() * color.opacity));
    return c;
}

}  // namespace moorwick
