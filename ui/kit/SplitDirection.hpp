#pragma once
// A split of two panes side by side keeps its sizes in the order of its
// panes, whichever side each stands on: after the reading direction
// changes, a width the person gave the pane on one side would belong to the
// pane that now stands there instead. The split takes its first sizes again.
#include <QList>

#include <functional>

class QSplitter;

namespace moorwick::split_direction {

// After each change of `split`'s direction, gives it the sizes `initial` answers.
void resetOnDirectionChange(QSplitter* split, std::function<QList<int>()> initial);

}  // namespace moorwick::split_direction
