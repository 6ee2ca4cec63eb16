#pragma once
// The views that switch the data screen's display options: the options
// button with its count badge and popover of switches, the pills of the
// options that are on (each one switches its option off), the two chips of
// the tool-folder tab, and the row that puts a statistics summary beside an
// accessory, or above it when the width is short. They change the options
// through the screen's callback and filter nothing themselves.
#include "ui/data-browser/DirectoryVisibilityModel.hpp"
#include "ui/kit/AppPopoverButton.hpp"
#include "ui/kit/WrappingRowLayout.hpp"

#include <QAbstractButton>
#include <QLayout>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <vector>

namespace moorwick {

class AppSwitch;

// The pills' row: the interface kit's wrapping row, its lines starting at
// the leading edge and its pills sharing their line's top edge.
class VisibilityWrapRowLayout : public WrappingRowLayout {
public:
    VisibilityWrapRowLayout(int horizontalSpacing, int verticalSpacing, QWidget* parent = nullptr);
};

class DismissibleVisibilityPill : public QAbstractButton {
public:
    DismissibleVisibilityPill(std::string icon, QString title, QString dismissLabel, std::function<void()> onDismiss,
                              QWidget* parent = nullptr);
    QSize sizeHint() const override;
    bool isHovered() const { return hovered_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    std::string icon_;
    bool hovered_ = false;
};

class DirectoryVisibilityChip : public QAbstractButton {
public:
    DirectoryVisibilityChip(std::string icon, QString title, QString tooltip, bool isOn, std::function<void(bool)> onChange,
                            QWidget* parent = nullptr);
    QSize sizeHint() const override;
    bool isOn() const { return on_; }
    directory_visibility::ChipColors colors() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    std::string icon_;
    bool on_;
    bool hovered_ = false;
};

using VisibilityChange = std::function<void(const AppDataVisibilityOptions&)>;

class AppDataVisibilityPopover : public QWidget {
public:
    AppDataVisibilityPopover(AppDataVisibilityOptions options, VisibilityChange onChange, QWidget* parent = nullptr);
    QAbstractButton* resetButton() const { return reset_; }
    AppSwitch* optionSwitch(AppDataVisibilityOptions::Option option) const;

private:
    AppDataVisibilityOptions options_;
    VisibilityChange onChange_;
    QAbstractButton* reset_ = nullptr;
    std::vector<AppSwitch*> switches_;
};

class AppDataVisibilityButton : public AppPopoverButton {
public:
    AppDataVisibilityButton(AppDataVisibilityOptions options, VisibilityChange onChange, QWidget* parent = nullptr);
    ~AppDataVisibilityButton() override;
    void setOptions(AppDataVisibilityOptions options);
    const AppDataVisibilityOptions& options() const { return options_; }
    QSize sizeHint() const override;
    // Where the pill is drawn; the rest of the button is room beside it for the count.
    QRect pillRect() const;
    // The count of the options in use, over the pill's top corner; none while no option is on.
    QWidget* countBadge() const { return badge_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    bool event(QEvent* event) override;

private:
    void placeCountBadge();
    AppDataVisibilityOptions options_;
    VisibilityChange onChange_;
    QPointer<QWidget> badge_;
};

class AppDataVisibilityActivePills : public QWidget {
public:
    AppDataVisibilityActivePills(AppDataVisibilityOptions options, VisibilityChange onChange, QWidget* parent = nullptr);
    std::vector<DismissibleVisibilityPill*> pills() const;
};

class ToolDirectoryVisibilityChips : public QWidget {
public:
    ToolDirectoryVisibilityChips(bool showZeroByteDirectories, bool showNonMigratableDirectories,
                                 std::function<void(bool)> onZeroByteChange,
                                 std::function<void(bool)> onNonMigratableChange, QWidget* parent = nullptr);
    std::vector<DirectoryVisibilityChip*> chips() const;
};

// The summary and the accessory side by side when they fit, else one above the other.
class VisibilityStatsAccessoryRow : public QWidget {
public:
    VisibilityStatsAccessoryRow(QWidget* primary, QWidget* trailing, QWidget* parent = nullptr);
    bool isSideBySide() const;
};

}  // namespace moorwick
