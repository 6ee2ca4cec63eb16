#pragma once
// The one program-wide popup shown directly below a control, like a menu,
// without taking the keyboard focus from the window: showing a new one
// closes the old one, a click anywhere else in the program closes it (and
// still reaches what was clicked), a click on the anchor control is left to
// that control, and a click inside is the content's own. Escape closes it;
// Return, Enter or Space chooses its first choice.
#include <QKeyEvent>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <functional>
#include <optional>

namespace moorwick {

class PopupMenuPanel : public QObject {
public:
    static PopupMenuPanel& shared();

    // Shows `content` (the panel takes it) `gap` points below `anchor`, its
    // right edge on the anchor's; above the anchor when it would end more
    // than a point below the screen. Nothing is shown when the anchor is in
    // no window or the content has no size; any earlier popup is closed
    // either way. `onDismiss` runs when a click outside or Escape closes the popup.
    void present(QWidget* content, QWidget* anchor, double gap, std::function<void()> onDismiss = {});
    // Closes the popup, if any; never calls `onDismiss`.
    void dismiss();

    bool isOpen() const { return panel_ != nullptr; }
    QWidget* panel() const { return panel_; }
    std::optional<QRect> anchorScreenRect() const { return anchorRect_; }
    bool hasOutsideClickMonitor() const { return monitoring_; }

    // Where the popup's top-left corner goes, in screen coordinates (y grows
    // downwards); `screen` is the anchor's screen's available area, if any.
    // It hangs from the anchor's trailing edge: the right one left to right,
    // the left one right to left.
    static QPoint origin(const QRect& anchor, QSize popup, double gap, const std::optional<QRect>& screen,
                         Qt::LayoutDirection direction = Qt::LeftToRight);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    PopupMenuPanel() = default;
    bool keyPressed(QObject* watched, QKeyEvent* key);
    void dismissByUser();
    QPointer<QWidget> panel_;
    QPointer<QWidget> parentWindow_;
    std::optional<QRect> anchorRect_;
    std::function<void()> onDismiss_;
    bool monitoring_ = false;
};

}  // namespace moorwick
