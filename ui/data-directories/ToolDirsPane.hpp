#pragma once
// The tab "工具目录": the statistics bar of the listed tool folders with its
// visibility switches, the column header, and the folders as one flat list
// of rows, each with its size, state, running job and operation buttons
// (or the loading view, or an empty state). Drawn from the screen's state.
#include "ui/data-directories/DataDirsScreen.hpp"

#include <QWidget>

#include <optional>
#include <string>
#include <utility>

class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace moorwick {

class DataDirRowView;
class EmptyStateView;
class ReadWarningView;
class StatsLineView;

class ToolDirsPane : public QWidget {
public:
    ToolDirsPane(DataDirsScreen& screen, QWidget* parent = nullptr);
    void refresh();

    enum class Content { loading, noFolders, noMatch, list };
    Content content() const { return content_; }
    QWidget* statsBar() const { return statsBar_; }
    QWidget* visibilityChips() const { return chipsHost_; }
    StatsLineView* statsLine() const { return stats_; }
    ReadWarningView* readWarning() const { return readWarning_; }
    EmptyStateView* emptyState() const { return empty_; }
    std::vector<DataDirRowView*> rows() const;
    DataDirRowView* row(const std::string& id) const;

private:
    QWidget* buildStatsBar();
    QWidget* buildColumnHeader();
    void rebuildRows(const std::vector<DataDirItem>& items);

    DataDirsScreen& screen_;
    Content content_ = Content::loading;
    QWidget* statsBar_ = nullptr;
    StatsLineView* stats_ = nullptr;
    QWidget* chipsHost_ = nullptr;
    std::optional<std::pair<bool, bool>> shownChips_;
    ReadWarningView* readWarning_ = nullptr;
    QWidget* header_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QWidget* loading_ = nullptr;
    EmptyStateView* empty_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    std::string rowsKey_;
    std::vector<std::pair<std::string, DataDirRowView*>> rows_;
};

}  // namespace moorwick
