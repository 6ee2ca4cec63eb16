#pragma once
// The classic card of one data folder in a flat list (the tool-folder
// tab): type icon, name, priority, path and explanation, size, badges and
// the operation buttons; it highlights under the pointer and offers to show
// the folder in the file browser. It starts nothing itself.
#include "ui/data-browser/DataDirOperationButtons.hpp"
#include "ui/data-browser/DataDirRowModel.hpp"

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

namespace moorwick {

class DataDirRowView : public QWidget {
public:
    DataDirRowView(DataDirItem item, bool isSelected, int level, DataDirOperationCallbacks callbacks,
                   bool classicModeActive, bool prefersMountMigration, std::optional<std::string> activeStatus,
                   std::function<void()> onViewTask, QWidget* parent = nullptr);
    ~DataDirRowView() override;

    const DataDirRowModel& model() const { return model_; }
    DataDirOperationButtons* operationButtons() const { return buttons_; }
    // Called when the user asks to see the folder (the data's place for a linked one).
    std::function<void(const std::string& path)> onReveal;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    DataDirRowModel model_;
    DataDirOperationButtons* buttons_ = nullptr;
};

}  // namespace moorwick
