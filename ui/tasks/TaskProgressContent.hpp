#pragma once
// The progress block of a running data operation belongs to the data
// screen; the task detail shows it through this seam, giving it a fresh
// snapshot four times a second. Until the data screen installs its block, a
// card of the task views stands in: the stage with its explanation, the
// byte progress, counts, rate, file and times, the overall estimate with
// the six steps, and the caller's actions.
#include "core/jobs/DataTransferProgress.hpp"

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QProgressBar;

namespace moorwick {

class TaskDirectorySteps;
class TaskOverallProgress;
class ThemedLabel;

struct DataProgressBlock {
    QWidget* widget = nullptr;
    std::function<void(const std::string& title, const DataTransferProgress::Snapshot& snapshot,
                       std::optional<double> overallProgress)>
        update;
};

namespace data_progress_content {

// `actions` (may be none) is shown with the block.
using Factory = std::function<DataProgressBlock(QWidget* actions, QWidget* parent)>;
void setFactory(Factory factory);
DataProgressBlock make(QWidget* actions, QWidget* parent);

}  // namespace data_progress_content

class TaskProgressCard : public QWidget {
public:
    TaskProgressCard(QWidget* actions, QWidget* parent = nullptr);
    void update(const std::string& title, const DataTransferProgress::Snapshot& snapshot,
                std::optional<double> overallProgress);
    QString stageText() const;
    QString bytesText() const;
    int highlightedStep() const;

private:
    ThemedLabel* title_;
    ThemedLabel* stage_;
    ThemedLabel* explanation_;
    QProgressBar* bar_;
    ThemedLabel* bytes_;
    ThemedLabel* file_;
    ThemedLabel* times_;
    TaskOverallProgress* overall_;
    TaskDirectorySteps* steps_;
};

}  // namespace moorwick
