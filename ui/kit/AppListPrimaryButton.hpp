#pragma once
// The action buttons of list footers and panes, one look wherever a list
// offers its bulk actions. The prominent form is white on the accent colour;
// the secondary form, for the quieter of two actions, is primary text on the
// control background; a disabled button of either form is secondary text on
// the control background, so that it reads as out of reach, and gives no
// pressed feedback. Both forms wear a faint outline and a soft shadow, dim
// and shrink a little while pressed, and show their title followed by their
// symbol in the text's colour. Colours follow the appearance the button is
// drawn in, so a switch of appearance needs no work of the caller.
#include "ui/kit/AppAppearance.hpp"

#include <QPushButton>

#include <string>
#include <utility>

namespace moorwick {

class AppPressButtonStyle;

class AppListPrimaryButton : public QPushButton {
public:
    struct Colors {
        QColor text;
        QColor fill;
        QColor outline;
        bool operator==(const Colors&) const = default;
    };
    static Colors colors(bool secondary, bool enabled, Appearance appearance);
    static constexpr double cornerRadius = 8;
    // A footer's symbol as two panes side by side stand in the interface's
    // direction: from right to left the local pane is on the right, so moving
    // out points left and coming back turns the other way.
    static std::string paneSymbol(const std::string& symbol);

    AppListPrimaryButton(const QString& title, std::string symbol, bool secondary, QWidget* parent = nullptr);

    bool isSecondary() const { return secondary_; }
    void setSecondary(bool secondary);
    // The symbol drawn after the title (a name of SymbolImage).
    const std::string& symbolName() const { return symbol_; }
    void setSymbol(std::string symbol);
    AppPressButtonStyle* pressStyle() const { return press_; }
    // The title as it is drawn at the button's width: whole when it fits,
    // else drawn smaller, down to 85 % of its size, and shortened only below that.
    QString shownTitle() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // A row of buttons too wide for its room by a little asks each for its
    // title drawn smaller (down to `smallestTitleScale`) before it breaks
    // into two lines: the size hint follows the scale, the title is drawn to
    // fit the width it gets. 1: the title's own size.
    static double smallestTitleScale();
    void setTitleScale(double scale);
    double titleScale() const { return titleScale_; }
    // The title's width at its own size, and the rest of the ideal width.
    double titleWidth() const;
    int chromeWidth() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    int symbolRoom() const;
    // The scale the title is drawn at, and the title as drawn.
    std::pair<double, QString> fittedTitle() const;
    std::string symbol_;
    bool secondary_;
    AppPressButtonStyle* press_;
    double titleScale_ = 1;
};

}  // namespace moorwick
