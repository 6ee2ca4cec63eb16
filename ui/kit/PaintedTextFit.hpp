#pragma once
// A delegate that draws its rows' texts itself tells which of them do not
// fit where it draws them: no widget holds those texts, so the layout check
// (ScreenRendering's clippedTexts) asks the delegate instead.
#include <QModelIndex>
#include <QRect>
#include <QString>

#include <vector>

namespace moorwick {

class PaintedTextFit {
public:
    virtual ~PaintedTextFit() = default;
    // The texts of the row at `index`, drawn within `rect`, that are cut or
    // shortened; texts from the data (a name, a path) may be shortened and
    // are not among them.
    virtual std::vector<QString> cutTexts(const QRect& rect, const QModelIndex& index) const = 0;
};

}  // namespace moorwick
