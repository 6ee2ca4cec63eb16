#pragma once
// A colour as the data views name it: one of the platform's named colours
// ("accent", "primary", "secondary", "red", "orange", "blue", "green",
// "mint", "teal", "indigo", "purple", "gray", "white", "clear", and "accentText",
// the accent deepened or lightened to read on a faint accent tint) at an
// opacity. The models choose names; the views resolve them per appearance.
#include "ui/kit/AppAppearance.hpp"

#include <string>

namespace moorwick {

struct NamedColor {
    std::string name = "primary";
    double opacity = 1;
    bool operator==(const NamedColor&) const = default;
};

// The colour in both appearances; an unknown name is the secondary label colour.
DynamicColor resolveNamedColor(const NamedColor& color);
// The same colour as the fill under white text (deep in both appearances).
DynamicColor resolveFillColor(const NamedColor& color);

}  // namespace moorwick
