#pragma once
// One row of the custom folder screen: one side of a pair with its icon,
// the folder name, the path, the coloured status badge, a shortcut to the
// running task, the size and the menu of further actions (also its context
// menu). Only revealing in the file browser is its own; every other entry
// calls a callback of the screen, which decides which ones it supplies.
#include "ui/data-browser/Capsule.hpp"
#include "ui/data-browser/CustomDirRowModel.hpp"

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QMenu;
class QAbstractButton;

namespace moorwick {

CapsuleStyle customDirStatusBadgeStyle(const std::string& status);

struct CustomDirRowCallbacks {
    std::function<void(const CustomDirEntry&)> onDeleteLink;
    std::function<void(const CustomDirConfig&)> onRemove;
    std::function<void(const CustomDirEntry&)> onMount, onUnmount, onRestore;  // optional
    std::function<void()> onViewTask;                                          // given while a task runs
    std::function<void(const std::string& path)> onReveal;  // the platform's file viewer when empty
};

class CustomDirRowView : public QWidget {
public:
    CustomDirRowView(CustomDirEntry entry, bool isSelected, CustomDirRowCallbacks callbacks,
                     std::optional<std::string> activeStatus = std::nullopt, QWidget* parent = nullptr);

    const CustomDirRowModel& model() const { return model_; }
    // The size column of the rows and of their heading: wide enough for the
    // language's longest size and its word for a size still being measured
    // (Arabic spells kilobytes out).
    static int sizeColumnWidth();
    // The menu of the actions button and of a right click (the caller owns it).
    QMenu* makeMenu(QWidget* parent);
    QAbstractButton* actionsButton() const { return actions_; }
    QAbstractButton* viewTaskButton() const { return viewTask_; }

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void trigger(CustomDirRowModel::MenuEntry::Action action);
    CustomDirRowModel model_;
    CustomDirRowCallbacks callbacks_;
    QAbstractButton* actions_ = nullptr;
    QAbstractButton* viewTask_ = nullptr;
};

}  // namespace moorwick
