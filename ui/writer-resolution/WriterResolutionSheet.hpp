#pragma once
// The view of the writer-resolution model: the folder, its processes with a
// check box each, and the ways out. It is rebuilt from the model after every
// change of the model's state.
#include "ui/writer-resolution/WriterResolutionModel.hpp"

#include <QWidget>

#include <deque>
#include <functional>
#include <memory>

class QPushButton;
class QVBoxLayout;

namespace moorwick {

class WriterResolutionSheet : public QWidget {
public:
    static constexpr int sheetWidth = 560;
    explicit WriterResolutionSheet(std::shared_ptr<WriterResolutionModel> model, QWidget* parent = nullptr);
    ~WriterResolutionSheet() override;
    WriterResolutionModel& model() { return *model_; }
    // Its fitting size: as wide as it is fixed, whatever its texts would take.
    QSize sizeHint() const override;

    QPushButton* terminateButton() const { return terminate_; }
    QPushButton* cancelButton() const { return cancel_; }
    // The quit buttons, in candidate order.
    const std::vector<QPushButton*>& quitButtons() const { return quits_; }

private:
    void rebuild();
    void addIntroduction(QVBoxLayout* layout);
    void addProcessList(QVBoxLayout* layout);
    void addParentQuits(QVBoxLayout* layout);
    void addButtons(QVBoxLayout* layout);
    void pressDefault();
    std::shared_ptr<WriterResolutionModel> model_;
    QVBoxLayout* outer_ = nullptr;
    QWidget* body_ = nullptr;
    QPushButton* terminate_ = nullptr;
    QPushButton* cancel_ = nullptr;
    std::vector<QPushButton*> quits_;
};

// A window that turns a close by the user into one report.
class CloseReportingWindow : public QWidget {
public:
    explicit CloseReportingWindow(QWidget* parent = nullptr);
    std::function<void()> onClose;
    bool didReportClose() const { return didReportClose_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool didReportClose_ = false;
};

// One window at a time for the folders that data operations find in use:
// requests wait in arrival order, each caller hears true (the folder is free)
// or false (the user gave up) exactly once.
class WriterInterventionPanel {
public:
    static WriterInterventionPanel& shared();

    // On the interface thread: shows the request now or after the ones
    // before it; `completion` runs once with the answer.
    void present(const std::string& targetPath, std::vector<WriterProcess> processes,
                 std::function<void(bool)> completion);
    // From a background thread: the same, waiting for the answer.
    bool presentAndWait(const std::string& targetPath, std::vector<WriterProcess> processes);

    // The window shown now, none when idle.
    CloseReportingWindow* window() const { return window_; }
    WriterResolutionSheet* sheet() const { return sheet_; }
    size_t pendingCount() const { return pending_.size(); }

    // Where the sheets look and act (tests put their own); on the interface
    // thread, like every member that shows a request.
    void setServicesFactory(std::function<WriterResolutionModel::Services()> factory);

    // The window's size for a content of the given fitting size.
    static QSize windowSize(QSize fitting);

private:
    struct Request {
        std::string path;
        std::vector<WriterProcess> processes;
        std::function<void(bool)> completion;
    };
    void drainIfIdle();
    void finish(bool proceed, uint64_t request);

    std::deque<Request> pending_;
    std::function<void(bool)> current_;
    uint64_t currentRequest_ = 0;
    uint64_t nextRequest_ = 1;
    CloseReportingWindow* window_ = nullptr;
    WriterResolutionSheet* sheet_ = nullptr;
    std::function<WriterResolutionModel::Services()> servicesFactory_;
};

}  // namespace moorwick
