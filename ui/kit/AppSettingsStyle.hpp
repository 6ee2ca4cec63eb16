#pragma once
// The settings look that many screens share: status colours, fonts and the
// interaction motion.
#include "ui/kit/AppAppearance.hpp"

#include <QEasingCurve>
#include <QFont>

namespace moorwick {

namespace AppSettingsStyle {
const DynamicColor& canvasBackground();
const DynamicColor& background();
const DynamicColor& success();
const DynamicColor& warning();
const DynamicColor& error();
QFont bodyFont();       // 13 regular
QFont sectionFont();    // 14 semibold
QFont rowFont();        // 13 medium
QFont secondaryFont();  // 12 regular
}  // namespace AppSettingsStyle

namespace AppMotion {
// The interaction spring (response 0.28 s, damping 0.82), as a duration and
// a curve that settles without overshooting.
inline constexpr int interactionMilliseconds = 280;
QEasingCurve interactionCurve();
// The user's wish for less motion (the desktop's setting; tests set it).
bool reduceMotion();
void setReduceMotion(bool reduce);
}  // namespace AppMotion

}  // namespace moorwick
