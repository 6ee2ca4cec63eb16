#pragma once
// The program's type scale. Sizes are in points as the program's designs give
// them and are drawn as that many pixels, so a dialog keeps its proportions
// whatever the screen's resolution setting.
#include <QFont>

namespace moorwick {

// The system font at a size and weight.
QFont systemFont(double size, QFont::Weight weight = QFont::Normal);

// Whether the interface's language is written in a script whose strokes are
// hairlines at caption size (Thai): its captions are drawn a size up, and
// fainter ones a shade darker.
bool interfaceScriptHasHairlines();

namespace AppDialogTypography {
// Dialog titles: 14 points, semibold.
QFont title();
// Dialog text: 13 points, regular.
QFont body();
}  // namespace AppDialogTypography

}  // namespace moorwick
