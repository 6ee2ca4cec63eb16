#pragma once
// A wrapping label breaks a line only where the text allows it: a path or a
// file name with no break in it (a digest as a file name, say) would stretch
// the label, and what sits beside it, past its window's edge. Such a run is
// shown shortened in the middle instead, keeping its start and its end; the
// whole text goes into the label's tooltip.
#include <QFontMetrics>
#include <QString>

class QLabel;

namespace moorwick {

// The text with every run between two break opportunities that is wider
// than `width` elided in the middle to fit it. Line breaks, spaces and the
// direction marks that hold a path left to right are kept.
QString fittedToWidth(const QString& text, const QFontMetrics& metrics, int width);

// Sets the label's text fitted to `width` in the label's font, and the whole
// text as its tooltip when anything had to be shortened.
void setFittedText(QLabel* label, const QString& text, int width);

}  // namespace moorwick
