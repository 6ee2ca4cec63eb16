#pragma once
// The width of the main window's sidebar and how the user changes it: by
// dragging the divider (measured from the width at the start of the drag)
// or by the accessibility adjustments, always within 150 to 280 points.
#include <optional>
#include <string>

namespace moorwick {

struct SidebarWidth {
    static constexpr double initial = 205;
    static constexpr double minimum = 150;
    static constexpr double maximum = 280;
    static constexpr double step = 10;

    double width = initial;
    // The width when the drag in progress began; none between drags.
    std::optional<double> dragStartWidth;

    // Every change of a drag, with its horizontal translation so far.
    void dragChanged(double translation);
    void dragEnded() { dragStartWidth.reset(); }
    void increment();
    void decrement();
    // The width as a whole number of points, for assistive technology.
    std::string accessibilityValue() const;
};

}  // namespace moorwick
