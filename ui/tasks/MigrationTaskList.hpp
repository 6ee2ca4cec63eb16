#pragma once
// The task page: every job of the task center as a row, newest first; the
// selected jobs paused, resumed or cancelled together; completed records
// cleared; and the count of data operations that still wait for cleanup or
// a decision, with the sheet of all pending items.
#include "ui/tasks/TaskListModel.hpp"
#include "ui/tasks/TaskViewServices.hpp"

#include <QWidget>

#include <map>
#include <set>
#include <string>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace moorwick {

class MigrationTaskRow;
class ThemedLabel;

class MigrationTaskList : public QWidget {
    Q_OBJECT
public:
    explicit MigrationTaskList(TaskViewServices services = {}, QWidget* parent = nullptr);
    ~MigrationTaskList() override;

    const std::set<std::string>& selection() const { return selection_; }
    void setSelection(std::set<std::string> selection);
    const task_list::PendingSummary& pendingSummary() const { return summary_; }
    // The rows in their order on screen.
    std::vector<MigrationTaskRow*> rows() const;
    QWidget* emptyState() const { return empty_; }
    QPushButton* pendingButton() const { return pending_; }
    QLabel* pendingBadge() const { return badge_; }
    QPushButton* selectAllButton() const { return selectAll_; }
    QPushButton* clearButton() const { return clear_; }
    QPushButton* pauseButton() const { return pause_; }
    QPushButton* resumeButton() const { return resume_; }
    QPushButton* cancelButton() const { return cancel_; }
    // The sheet of all pending items while it is open.
    QWidget* pendingSheet() const { return sheet_; }
    void showAllPendingItems();

signals:
    void summaryChanged();

private:
    void jobsChanged();
    void refreshActions();
    void refreshSummaryIfKeyChanged();
    void paintBadge();

    TaskViewServices services_;
    uint64_t centerObserver_ = 0;
    uint64_t stateObserver_ = 0;
    std::set<std::string> selection_;
    std::vector<std::string> shownIDs_;
    std::map<std::string, MigrationTaskRow*> rows_;
    task_list::PendingSummary summary_;
    std::string summaryKey_;
    uint64_t summaryGeneration_ = 0;
    QWidget* sheet_ = nullptr;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    QPushButton* pending_ = nullptr;
    QWidget* dot_ = nullptr;
    QLabel* badge_ = nullptr;
    QPushButton* selectAll_ = nullptr;
    QPushButton* clear_ = nullptr;
    QWidget* empty_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    QPushButton* pause_ = nullptr;
    QPushButton* resume_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

}  // namespace moorwick
