#pragma once
// One explanatory row of a dialog: a small symbol at the top of a column of
// its own, so that the rows' texts line up, and the wrapping text beside it.
#include <QString>
#include <QWidget>

#include <string>

namespace moorwick {

// The text's label is named "bullet".
QWidget* dialogBulletRow(const std::string& symbol, const QString& text, QWidget* parent);

}  // namespace moorwick
