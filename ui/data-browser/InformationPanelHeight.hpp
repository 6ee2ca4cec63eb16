#pragma once
// The height of the folder browser's information panel and how the user
// changes it: by dragging the handle above it (measured from the height at
// the start of the drag, pointer up makes it taller), by the accessibility
// adjustments or by the panel's expand button. The stored value is a
// persisted setting; it is clamped only where it is used, so a height
// stored in a taller window comes back when the window grows again.
#include <optional>
#include <string>

namespace moorwick {

struct InformationPanelHeight {
    static constexpr const char* defaultsKey = "appDataDirectoryInformationPanelHeight";
    static constexpr double minimum = 48;
    static constexpr double outlineReserve = 160;  // kept for the outline
    static constexpr double handleHeight = 12;
    static constexpr double cap = 480;
    static constexpr double step = 20;
    // Below this the panel shows its one-line form.
    static constexpr double compactLimit = 88;
    static constexpr double expanded = 180;

    // As stored; may be anything a setting can hold, even not a number.
    double stored = minimum;
    std::optional<double> dragStartHeight;

    // The stored value when finite, else the minimum.
    double safeHeight() const;
    // For a browser `available` high: at most 480 and what leaves the outline its 160, at least 48.
    static double maximum(double available);
    double effective(double available) const;
    static bool isCompact(double height) { return height < compactLimit; }

    // Every movement of a drag, with its vertical translation since it began (down positive).
    void dragChanged(double translation, double available);
    void dragEnded() { dragStartHeight.reset(); }
    bool isDragging() const { return dragStartHeight.has_value(); }
    void increment(double available);
    void decrement(double available);
    // The expand button: the expanded height from the compact form, the minimum from the expanded one.
    void toggleForm(double currentHeight);
    // The effective height as a whole number, for assistive technology.
    std::string accessibilityValue(double available) const;
};

}  // namespace moorwick
