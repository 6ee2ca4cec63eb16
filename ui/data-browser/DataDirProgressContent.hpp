#pragma once
// The progress card of one running data-folder job: its title, the overall
// progress, the folder it works on, the six steps, the stage with its
// explanation, the copy bar, the counts and the rate, the file at hand, the
// stall notice, the elapsed times and the caller's actions. Built anew for
// every snapshot the owner takes.
#include "ui/data-browser/DataDirProgressModel.hpp"

#include <QWidget>

#include <optional>

namespace moorwick {

class DataDirProgressContent : public QWidget {
public:
    static constexpr int cardWidth = 460;
    static constexpr int cardHeight = 450;

    // `actions` is put under the card's content (the card takes it).
    DataDirProgressContent(const QString& title, const DataTransferProgress::Snapshot& snapshot,
                           std::optional<double> overallProgress, QWidget* actions, QWidget* parent = nullptr);
    const DataDirProgressModel& model() const { return model_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    DataDirProgressModel model_;
};

}  // namespace moorwick
