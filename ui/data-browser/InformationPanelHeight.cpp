/*
 * Turns whatever height is stored into one that fits the browser, and stores the result of drags
 * and steps already clamped.
 */
#include "ui/data-browser/InformationPanelHeight.hpp"

#include <algorithm>
#include <cmath>

namespace moorwick {

namespace {
double clampTo(double value, double available) {
    return std::min(std::max(value, InformationPanelHeight::minimum), InformationPanelHeight::maximum(available));
}
}  // namespace

double InformationPanelHeight::safeHeight() const { return std::isfinite(stored) ? stored : minimum; }

double InformationPanelHeight::maximum(double available) {
    // The outer max wins in a short browser: 200 available leaves 28, so the result is 48.
    return std::max(minimum, std::min(cap, available - outlineReserve - handleHeight));
}

double InformationPanelHeight::effective(double available) const { return clampTo(safeHeight(), available); }

void InformationPanelHeight::dragChanged(double translation, double available) {
    // Translations count from the drag's start, so that height is kept: from 180, -10 then -30
    // give 190, then 210.
    const double start = dragStartHeight.value_or(effective(available));
    dragStartHeight = start;
    stored = clampTo(start - translation, available);
}

// Steps from the height in effect, so a larger stored value cannot swallow the step.
void InformationPanelHeight::increment(double available) { stored = clampTo(effective(available) + step, available); }

void InformationPanelHeight::decrement(double available) { stored = clampTo(effective(available) - step, available); }

void InformationPanelHeight::toggleForm(double currentHeight) { stored = isCompact(currentHeight) ? expanded : minimum; }

std::string InformationPanelHeight::accessibilityValue(double available) const {
    return std::to_string(static_cast<long long>(effective(available)));
}

}  // namespace moorwick
