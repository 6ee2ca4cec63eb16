#pragma once
// The task views' forms of the kit's two progress views, which follow a
// running job: the estimated overall fraction as a labelled bar, and the six
// steps of a data-folder operation with the one it is in (by the kit's own
// rule). Both draw the value they are given last.
#include "core/jobs/DataTransferProgress.hpp"

#include <QWidget>

#include <string>
#include <vector>

class QLabel;
class QProgressBar;

namespace moorwick {

class ThemedLabel;

class TaskOverallProgress : public QWidget {
public:
    explicit TaskOverallProgress(double fraction = 0, QWidget* parent = nullptr);
    // Shown as given: neither the text nor the bar is clamped here.
    void setFraction(double fraction);
    double fraction() const { return fraction_; }
    QString percentShown() const;
    QProgressBar* bar() const { return bar_; }

private:
    double fraction_ = 0;
    ThemedLabel* percent_;
    QProgressBar* bar_;
};

class TaskDirectorySteps : public QWidget {
public:
    // The steps' source texts, in order: prepare, scan, copy, verify, switch, finish.
    static const std::vector<std::string>& stages();
    // The step a snapshot is in (an index into `stages`).
    static int currentStep(const DataTransferProgress::Snapshot& snapshot);

    explicit TaskDirectorySteps(const DataTransferProgress::Snapshot& snapshot = {}, QWidget* parent = nullptr);
    void setSnapshot(const DataTransferProgress::Snapshot& snapshot);
    int highlighted() const { return current_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void restyle();
    int current_ = 0;
    std::vector<QLabel*> labels_;
};

}  // namespace moorwick
