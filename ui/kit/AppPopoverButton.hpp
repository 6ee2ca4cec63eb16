#pragma once
// A compact option button that opens a small transient panel (a popover)
// anchored to itself, and the controller that owns that panel. The panel
// closes on any click outside it; a click on the button itself always
// toggles it: the press that closes the panel does not reopen it when the
// same click's release reaches the button.
#include "ui/kit/AppAppearance.hpp"

#include <QAbstractButton>
#include <QFrame>
#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>
#include <string>

namespace moorwick {

class AppPopoverController;

// The panel's window: it reports to its controller when it closes and which
// press (if any) closed it.
class AppPopoverWindow : public QFrame {
public:
    explicit AppPopoverWindow(AppPopoverController* controller);
    void setContent(QWidget* content);
    QWidget* content() const { return content_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QPointer<AppPopoverController> controller_;
    QWidget* content_ = nullptr;
    // The global position of the press outside the panel that is closing it.
    std::optional<QPointF> closingPress_;
    bool reportedClose_ = false;
};

class AppPopoverController : public QObject {
public:
    // The side of the anchor on which the panel appears.
    enum class Edge { top, bottom, leading, trailing };
    using ContentBuilder = std::function<QWidget*()>;

    explicit AppPopoverController(QObject* parent = nullptr);
    ~AppPopoverController() override;

    bool isShown() const { return isShown_; }
    void setAnchorView(QWidget* anchor) { anchorView_ = anchor; }
    QWidget* anchorView() const { return anchorView_; }
    AppPopoverWindow* popover() const { return popover_; }
    bool suppressesAnchorReopen() const { return suppressAnchorReopen_; }
    bool hasMouseUpMonitor() const { return monitor_ != nullptr; }

    // Closes a shown panel; otherwise opens a new one with `content` (called
    // only then), unless this is the click whose press just closed it.
    void toggle(Edge preferredEdge, const ContentBuilder& content);
    void closeImmediately();
    // Shows the caller's current content in an open panel without reopening it.
    void replaceContent(const ContentBuilder& content);

    // The panel's notifications; `closingPress` is the global position of the
    // left press that is closing it, if a press is.
    void popoverWillClose(AppPopoverWindow* popover, std::optional<QPointF> closingPress);
    void popoverDidClose(AppPopoverWindow* popover);

    // Told of every change of isShown (the button redraws).
    std::function<void(bool shown)> onShownChanged;

private:
    void setShown(bool shown);
    void clearAnchorClickSuppression();
    void armMouseUpCleanupMonitor();
    void place(Edge edge);

    QPointer<QWidget> anchorView_;
    QPointer<AppPopoverWindow> popover_;
    bool suppressAnchorReopen_ = false;
    QObject* monitor_ = nullptr;
    bool isShown_ = false;
};

// The pill-shaped option button. Texts arrive translated.
class AppPopoverButton : public QAbstractButton {
public:
    AppPopoverButton(const QString& label, AppPopoverController::ContentBuilder popoverContent,
                     AppPopoverController::Edge preferredEdge = AppPopoverController::Edge::bottom,
                     QWidget* parent = nullptr);
    ~AppPopoverButton() override;

    AppPopoverController& controller() { return controller_; }
    void setHighlighted(bool highlighted);
    bool isHighlighted() const { return highlighted_; }
    void setHelp(const QString& help) { setToolTip(help); }
    // A symbol before the label (none by default) and a count after it in a
    // small capsule (none while empty).
    void setSymbol(std::string name);
    const std::string& symbol() const { return symbol_; }
    void setBadge(const QString& badge);
    const QString& badge() const { return badge_; }
    // The caller's state changed: an open panel shows the new content.
    void contentChanged();
    bool isHovered() const { return hovered_; }

    struct Look {
        DynamicColor foreground, fill, border;
    };
    // The colours of a state (shown, highlighted, hovered).
    static Look look(bool shown, bool highlighted, bool hovered);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    AppPopoverController controller_;
    AppPopoverController::ContentBuilder content_;
    AppPopoverController::Edge edge_;
    bool highlighted_ = false;
    bool hovered_ = false;
    std::string symbol_;
    QString badge_;
};

}  // namespace moorwick
