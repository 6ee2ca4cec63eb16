#pragma once
// The close button in a sheet's header: a plain button that shows only its
// symbol, named "关闭" to the tooltip and to the accessibility tools (it has
// no title of its own to read), and that calls the sheet's `dismiss` once
// pressed (nothing when none is given).
#include <QSize>
#include <QWidget>

#include <functional>
#include <string>

namespace moorwick {

class StyledButton;

// `symbol` drawn `pixels` wide, shown at `iconSize`; the object name is "close".
StyledButton* sheetCloseButton(const std::string& symbol, int pixels, QSize iconSize, std::function<void()> dismiss,
                               QWidget* parent);

}  // namespace moorwick
