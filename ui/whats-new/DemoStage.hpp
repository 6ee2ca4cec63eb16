#pragma once
// What every painted demonstration stage shares: it is made without
// arguments, shows only its built-in sample data, takes no input and stays
// out of the accessibility tree; it draws itself from its state and its
// animated values, registers the targets of its demo pointer while it
// draws, and runs its script from the moment it is first shown for as long
// as it lives (not at all when motion is reduced then).
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppSettingsStyle.hpp"
#include "ui/whats-new/DemoPointer.hpp"
#include "ui/whats-new/DemoScript.hpp"
#include "ui/whats-new/StageAnimator.hpp"

#include <QFont>
#include <QWidget>

#include <memory>

class QPainter;

namespace moorwick {

class DemoStage : public QWidget {
public:
    explicit DemoStage(QWidget* parent = nullptr);
    // Reduced motion as the stage reads it each time it draws.
    bool reduceMotion() const { return still_ || AppMotion::reduceMotion(); }
    // Shows the still picture of reduced motion from now on and ends the script (sample screens).
    void showStillPicture();
    DemoScript* script() const { return script_; }
    const DemoPointerOverlay& pointer() const { return pointer_; }
    const DemoPointerTargets& targets() const { return targets_; }

protected:
    // The script's cycle; none: a stage without a timeline.
    virtual std::vector<DemoStep> cycle() { return {}; }
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

    QColor color(const DynamicColor& c) const { return c.resolve(this); }
    QColor accent() const { return color(SystemColors::accent()); }
    QColor primary(double alpha = 1) const;
    QColor secondaryText() const { return color(SystemColors::secondaryLabel()); }
    QColor primaryText() const { return color(SystemColors::primaryLabel()); }
    QColor tertiaryText() const;

    StageAnimator animator_;
    DemoPointerOverlay pointer_;
    DemoPointerTargets targets_;

private:
    DemoScript* script_ = nullptr;
    bool started_ = false;
    bool still_ = false;
};

// Drawing helpers of the stages, in points of the system font.
namespace stage_paint {
QFont stageFont(double size, QFont::Weight weight = QFont::Normal, bool monospaced = false);
double textWidth(const QFont& font, const QString& text);
double textHeight(const QFont& font);
// One line of text at `origin` (its top-left); `maxWidth` > 0 cuts it with an
// ellipsis, in the middle when `elideMiddle`, else at its end. Returns its width.
double text(QPainter& p, const QPointF& origin, const QString& text, const QFont& font, const QColor& color,
            double maxWidth = 0, bool elideMiddle = false);
void roundedRect(QPainter& p, const QRectF& rect, double radius, const QColor& fill, const QColor& border = {},
                 double borderWidth = 1);
void capsule(QPainter& p, const QRectF& rect, const QColor& fill, const QColor& border = {}, double borderWidth = 1);
void symbol(QPainter& p, const std::string& name, const QRectF& box, const QColor& color);
void shadow(QPainter& p, const QRectF& rect, double radius, double opacity, double blur, const QPointF& offset);
QColor withAlpha(QColor color, double alpha);
}  // namespace stage_paint

}  // namespace moorwick
