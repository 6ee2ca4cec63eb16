/*
 * Supplies the shared settings colours and fonts by forwarding to the palette and systemFont(),
 * and answers whether animations should be skipped. That answer is looked up once, then kept for
 * the whole process.
 */
#include "ui/kit/AppSettingsStyle.hpp"

#include "ui/kit/AppTypography.hpp"

#include <atomic>
#include <cstdlib>

namespace moorwick {

namespace AppSettingsStyle {
const DynamicColor& canvasBackground() { return AppSurfaceColors::canvas(); }
const DynamicColor& background() { return AppSurfaceColors::content(); }
const DynamicColor& success() { return SystemColors::green(); }
const DynamicColor& warning() { return SystemColors::orange(); }
const DynamicColor& error() { return SystemColors::red(); }
QFont bodyFont() { return systemFont(13); }
QFont sectionFont() { return systemFont(14, QFont::DemiBold); }
QFont rowFont() { return systemFont(13, QFont::Medium); }
QFont secondaryFont() { return systemFont(12); }
}  // namespace AppSettingsStyle

namespace AppMotion {
namespace {
// -1 means not looked up yet, 0 full motion, 1 reduced.
std::atomic<int> reduce{-1};
}

QEasingCurve interactionCurve() { return QEasingCurve(QEasingCurve::OutCubic); }

bool reduceMotion() {
    int value = reduce.load();
    if (value < 0) {
        // The desktop's wish for less animation, as GTK and GNOME publish it.
        const char* e = std::getenv("GTK_ENABLE_ANIMATIONS");
        // Only the exact text "0" reduces motion; an unset variable means full motion. A value set
        // earlier through setReduceMotion() keeps the environment from being read.
        value = (e && std::string(e) == "0") ? 1 : 0;
        reduce.store(value);
    }
    return value == 1;
}

void setReduceMotion(bool r) { reduce.store(r ? 1 : 0); }
}  // namespace AppMotion

}  // namespace moorwick
