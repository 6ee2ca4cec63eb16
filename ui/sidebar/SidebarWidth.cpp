/*
 * Moves the sidebar's width by drag or by step, clamping each result.
 */
#include "ui/sidebar/SidebarWidth.hpp"

#include <algorithm>

namespace moorwick {

void SidebarWidth::dragChanged(double translation) {
    const double start = dragStartWidth.value_or(width);
    // Kept for the whole drag: from 205, translations 100 then 20 give 280, then 225.
    dragStartWidth = start;
    width = std::min(std::max(start + translation, minimum), maximum);
}

void SidebarWidth::increment() { width = std::min(width + step, maximum); }

void SidebarWidth::decrement() { width = std::max(width - step, minimum); }

std::string SidebarWidth::accessibilityValue() const { return std::to_string(static_cast<long long>(width)); }

}  // namespace moorwick
