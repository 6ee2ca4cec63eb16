#pragma once
// A style sheet made from the program's dynamic colours. A style sheet keeps
// the colours it was written with, so one written for the light appearance
// would stay light after the window's appearance button switched to dark:
// this one is written again whenever the appearance around it changes.
#include "ui/kit/AppAppearance.hpp"

#include <QString>

#include <functional>

class QWidget;

namespace moorwick::themed_style {

// Sets the widget's style sheet for the appearance it is drawn in now, and
// again after every switch of the appearance. Replaces an earlier one.
void apply(QWidget* widget, std::function<QString(Appearance)> sheet);
// Called by AppAppearance::apply once the program's palette has changed.
void appearanceSwitched();

}  // namespace moorwick::themed_style
