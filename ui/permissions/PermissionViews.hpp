#pragma once
// The views that help the user grant the program its privacy permissions:
// the guide card floated beside System Settings, whose application icon the
// user drags into the permission list, and the small permission buttons
// with their attention dot. None starts work of its own.
#include "privileged/FullDiskAccessGuide.hpp"
#include "privileged/LaunchReadinessChecker.hpp"

#include <QAbstractButton>
#include <QIcon>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QDrag;
class QLabel;
class QPushButton;

namespace moorwick {

using ReadinessLevel = LaunchReadinessChecker::Item::Level;

// The application's icon as a drag source: a drag hands the application's
// file address to whatever list accepts a copy of it.
class PermissionApplicationDragView : public QWidget {
public:
    PermissionApplicationDragView(std::string applicationPath, std::function<void(bool accepted)> onDragEnded,
                                  QWidget* parent = nullptr);

    const std::string& applicationPath() const { return applicationPath_; }
    // Another address reloads the icon and redraws; the same one changes nothing.
    void setApplicationPath(const std::string& url);
    void setOnDragEnded(std::function<void(bool accepted)> onDragEnded) { onDragEnded_ = std::move(onDragEnded); }
    bool isDraggingApplication() const { return dragging_; }
    int iconLoads() const { return iconLoads_; }

    // Runs one drag session offering `supported` (with `preferred` first)
    // and answers the action the destination took (the desktop's drag unless
    // a test gives its own).
    using DragRunner = std::function<Qt::DropAction(QDrag& drag, Qt::DropActions supported, Qt::DropAction preferred)>;
    void setDragRunner(DragRunner run) { runDrag_ = std::move(run); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void loadIcon();
    std::string applicationPath_;
    std::function<void(bool)> onDragEnded_;
    QIcon icon_;
    bool dragging_ = false;
    int iconLoads_ = 0;
    DragRunner runDrag_;
};

// The card beside System Settings: the icon tile, the title and the one-line instruction.
class FullDiskAccessGuideView : public QWidget {
public:
    static constexpr int panelWidth = 640;
    static constexpr int panelHeight = 116;
    FullDiskAccessGuideView(const std::string& applicationPath, LaunchReadinessChecker::Item::Action permission,
                            std::function<void(bool accepted)> onDragEnded, QWidget* parent = nullptr);
    // Updates the card in place (the drag source is kept).
    void update(const std::string& applicationPath, LaunchReadinessChecker::Item::Action permission,
                std::function<void(bool accepted)> onDragEnded);
    static QString instruction(LaunchReadinessChecker::Item::Action permission);
    PermissionApplicationDragView* dragView() const { return drag_; }
    QLabel* instructionLabel() const { return instruction_; }
    bool isHovered() const { return hovered_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* tile_;
    PermissionApplicationDragView* drag_;
    QLabel* instruction_;
    bool hovered_ = false;
};

// The guide's floating panel as the guide drives it. The guide may call it
// from its following thread: the window itself is touched on the interface
// thread only.
std::unique_ptr<FullDiskAccessGuide::Panel> makePermissionGuidePanel();

// A red (failed) or orange (warning) dot; nothing, taking no room, otherwise.
class PermissionAttentionDot : public QWidget {
public:
    explicit PermissionAttentionDot(std::optional<ReadinessLevel> level, QWidget* parent = nullptr);
    void setLevel(std::optional<ReadinessLevel> level);
    bool showsDot() const { return level_ == ReadinessLevel::failed || level_ == ReadinessLevel::warning; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<ReadinessLevel> level_;
};

// The gear button that opens the settings (also by Command-,), with the dot of the permissions' level.
class PermissionSettingsButton : public QAbstractButton {
public:
    PermissionSettingsButton(std::optional<ReadinessLevel> level, const QString& attentionText, bool isSelected,
                             std::function<void()> action, QWidget* parent = nullptr);
    void update(std::optional<ReadinessLevel> level, const QString& attentionText, bool isSelected);
    static QString helpText(const QString& attentionText);
    bool isSelected() const { return selected_; }
    PermissionAttentionDot* dot() const { return dot_; }
    QSize sizeHint() const override { return {32, 30}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool selected_;
    PermissionAttentionDot* dot_;
};

// The "检查" button with the dot in front of it.
class PermissionCheckButton : public QWidget {
public:
    PermissionCheckButton(std::optional<ReadinessLevel> level, const QString& attentionText, std::function<void()> action,
                          QWidget* parent = nullptr);
    void update(std::optional<ReadinessLevel> level, const QString& attentionText);
    QPushButton* button() const { return button_; }
    PermissionAttentionDot* dot() const { return dot_; }

private:
    PermissionAttentionDot* dot_;
    QPushButton* button_;
};

}  // namespace moorwick
