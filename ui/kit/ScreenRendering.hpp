#pragma once
// Showing a catalogued screen offscreen, taking its picture, and finding the
// texts it cuts off or draws too faintly to read.
#include "ui/kit/ScreenCatalog.hpp"

#include <QImage>

#include <string>
#include <vector>

class QWidget;

namespace moorwick::screen_rendering {

// While it lives, the interface is in the language `code` as `entry` is
// drawn in it: for a first start's view, following the system's languages,
// which are `code`; for any other, `code` chosen. It leaves `code` chosen.
class EntryLanguage {
public:
    EntryLanguage(const ScreenEntry& entry, const std::string& code);
    ~EntryLanguage();
    EntryLanguage(const EntryLanguage&) = delete;
    EntryLanguage& operator=(const EntryLanguage&) = delete;

private:
    std::string code_;
    bool followsSystem_;
};

// Builds the screen, lays it out in the interface language's direction and
// shows it; the caller deletes the widget.
QWidget* show(const ScreenEntry& entry);

// Runs the layouts that widgets shown or filled late asked for, each
// enclosing layout in turn, until every label has the size its text asks for.
void settleLayouts();
// The picture of a shown screen, reduced to an indexed palette (small files).
QImage capture(QWidget* widget);
// One line per text of the widget's tree that does not fit its place: a
// label or button narrower or lower than its text needs, or a control that
// lies outside its window, or a text a list's delegate draws that does not
// fit its row (PaintedTextFit). Texts marked with the property "elidesText"
// are shortened on purpose and not reported.
std::vector<std::string> clippedTexts(QWidget* widget);

// The contrast ratio of two opaque colours (1 to 21), by their relative luminance.
double contrastRatio(const QColor& a, const QColor& b);
// The least contrast a text may have against what lies behind it.
inline constexpr double minimumTextContrast = 4.5;
// One line per text of the widget's tree, as drawn in `picture` (the
// widget's own capture), whose contrast is under the minimum: a label, a
// button's title, a field's text or placeholder. Behind each text is the
// colour most of its area shows; the text is its pixel farthest from that.
// Disabled controls and texts another widget covers are left out.
std::vector<std::string> lowContrastTexts(QWidget* widget, const QImage& picture);

}  // namespace moorwick::screen_rendering
