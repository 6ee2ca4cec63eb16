#pragma once
// The two small views of a running operation's progress that the task
// details and the data folder views share: the estimated overall fraction
// as a labelled bar with its percentage, and the six steps of a data-folder
// operation with the one it is in highlighted.
#include "core/jobs/DataTransferProgress.hpp"

#include <QString>
#include <QWidget>

#include <string>
#include <vector>

namespace moorwick {

namespace migration_progress {
// The fraction as a whole percentage in the interface's formatting locale (not clamped).
QString percentText(double fraction);
// "准备", "扫描", "复制", "校验", "切换", "收尾", translated.
std::vector<std::string> stepLabels();
// Which of the six steps the snapshot is in.
int currentStep(const DataTransferProgress::Snapshot& snapshot);
}  // namespace migration_progress

class MigrationOverallProgress : public QWidget {
public:
    explicit MigrationOverallProgress(double fraction, QWidget* parent = nullptr);
};

class MigrationDirectorySteps : public QWidget {
public:
    explicit MigrationDirectorySteps(const DataTransferProgress::Snapshot& snapshot, QWidget* parent = nullptr);
    int current() const { return current_; }

private:
    int current_;
};

}  // namespace moorwick
