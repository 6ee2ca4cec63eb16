#pragma once
// One job in full, laid over the main window: while it runs, its live
// progress with the pause, resume, cancel and background controls; while
// work done outside the task center is followed, its state and message;
// once ended, its result, message and running time with the action that
// fits the result (the blocked application's retry, rolling back an
// update, or the recovery sheets).
#include "ui/tasks/TaskDetailModel.hpp"
#include "ui/tasks/TaskProgressContent.hpp"
#include "ui/tasks/TaskViewServices.hpp"

#include <QPushButton>
#include <QWidget>

#include <memory>

class QLabel;
class QTimer;
class QVBoxLayout;

namespace moorwick {

class FittingScrollArea;
class TaskOverallProgress;
class ThemedLabel;

// The retry of a move that did not start because its application ran: it
// asks the application to quit, waits until it has, and starts the move again.
class BlockedAppMigrationButton : public QPushButton {
public:
    BlockedAppMigrationButton(AppMigrationStartBlock block, std::function<bool()> canRetry, std::function<void()> retry,
                              TaskViewServices services, QWidget* parent = nullptr);
    ~BlockedAppMigrationButton() override;
    bool isWaiting() const { return waiting_; }
    bool isRunning() const { return running_; }
    // Asks again whether an application of the block runs.
    void refreshRunning();

private:
    void press();
    void setWaiting(bool waiting);
    void refresh();

    AppMigrationStartBlock block_;
    std::function<bool()> canRetry_;
    std::function<void()> retry_;
    TaskViewServices services_;
    bool waiting_ = false;
    bool running_ = true;
    QTimer* poll_;
    std::shared_ptr<TaskCancellation> waitCancellation_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class MigrationTaskDetail : public QWidget {
    Q_OBJECT
public:
    static constexpr int finishedWidth = 460;
    MigrationTaskDetail(std::shared_ptr<MigrationJob> job, TaskViewServices services = {}, QWidget* parent = nullptr);
    ~MigrationTaskDetail() override;

    const std::shared_ptr<MigrationJob>& job() const { return job_; }
    task_detail::Layout shownLayout() const { return layout_; }
    bool hasPendingDataRecovery() const { return hasPendingDataRecovery_; }
    // A button of the panel by its title (tests); none when not shown.
    QPushButton* button(const QString& title) const;
    QString stateText() const;
    QString messageText() const;
    QString durationText() const;
    QString noteText() const;
    TaskOverallProgress* overallProgress() const { return overall_; }
    BlockedAppMigrationButton* blockedButton() const { return blocked_; }
    QWidget* recoverySheet() const { return sheet_; }
    QWidget* progressBlock() const { return block_.widget; }
    // Reads the job again (the center announced a change).
    void refresh();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;
    // Clicks on the panel stay on it (a click beside it closes it).
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void build();
    QLabel* titleLabel();
    void buildFinished(QVBoxLayout* column);
    void buildLive(QVBoxLayout* column);
    void buildObserved(QVBoxLayout* column);
    QWidget* resultActionButton();
    void tick();
    void growToLiveContent();
    void fitFinishedHeight();
    void refreshPendingCheck();
    void handleProblem();
    void presentSheet(QWidget* sheet);
    void close();
    void showList();

    std::shared_ptr<MigrationJob> job_;
    TaskViewServices services_;
    uint64_t observer_ = 0;
    task_detail::Layout layout_ = task_detail::Layout::live;
    bool hasPendingDataRecovery_ = false;
    std::string pendingKey_;
    uint64_t pendingGeneration_ = 0;
    task_detail::ResultAction shownAction_ = task_detail::ResultAction::none;
    QTimer* timer_;
    QWidget* content_ = nullptr;
    ThemedLabel* state_ = nullptr;
    ThemedLabel* message_ = nullptr;
    FittingScrollArea* messageScroll_ = nullptr;
    ThemedLabel* duration_ = nullptr;
    ThemedLabel* note_ = nullptr;
    TaskOverallProgress* overall_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* pause_ = nullptr;
    BlockedAppMigrationButton* blocked_ = nullptr;
    DataProgressBlock block_;
    QWidget* sheet_ = nullptr;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace moorwick
