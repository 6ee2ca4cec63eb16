#pragma once
// The main window split into the sidebar, on the leading side, and the page
// content filling the rest. The user changes the sidebar's width by dragging
// the divider (or by the assistive adjustments of its handle); the width is
// not saved, each new split view starts at the same width. The sidebar's
// background is a translucent sidebar surface, or an opaque colour when the
// user asked for less transparency. It knows nothing of what it holds.
#include "ui/sidebar/SidebarWidth.hpp"

#include <QWidget>

namespace moorwick {

// What stands behind the sidebar: the sidebar surface with its tint, or the
// opaque sidebar colour.
class SidebarBackground : public QWidget {
public:
    explicit SidebarBackground(QWidget* parent = nullptr);
    void setReduceTransparency(bool reduce);
    bool reducesTransparency() const { return reduce_; }
    // The tint laid over the surface in the widget's appearance; none when opaque.
    std::optional<QColor> tint() const;
    QColor surface() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool reduce_ = false;
};

// The divider's drag handle: 8 points wide, over the divider line.
class SidebarDividerHandle : public QWidget {
    Q_OBJECT
public:
    explicit SidebarDividerHandle(class SidebarSplitView* split);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    double translation(QMouseEvent* event) const;

    SidebarSplitView* split_;
    QPointF pressedAt_;
    bool dragging_ = false;
};

class SidebarSplitView : public QWidget {
public:
    static constexpr int handleWidth = 8;

    SidebarSplitView(QWidget* sidebar, QWidget* content, QWidget* parent = nullptr);

    const SidebarWidth& sidebarWidth() const { return width_; }
    SidebarWidth& sidebarWidth() { return width_; }
    // Lays the panes out after a change of the width.
    void applyWidth();

    SidebarBackground* sidebarBackground() const { return background_; }
    SidebarDividerHandle* handle() const { return handle_; }
    QWidget* divider() const { return divider_; }
    QWidget* sidebar() const { return sidebar_; }
    QWidget* content() const { return content_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void placeHandle();
    void paintDivider();

    SidebarWidth width_;
    SidebarBackground* background_ = nullptr;
    QWidget* divider_ = nullptr;
    SidebarDividerHandle* handle_ = nullptr;
    QWidget* sidebar_ = nullptr;
    QWidget* content_ = nullptr;
};

}  // namespace moorwick
