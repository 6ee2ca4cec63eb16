#pragma once
// The foot of the main window's sidebar: how full the internal disk and the
// storage target's volume are (title, used share, a thin bar, the free space,
// and the used and total sizes as tooltip). It follows the workspace's volume
// notifications while it is on screen.
#include "ui/sidebar/SidebarStorageModel.hpp"

#include <QWidget>

class QLabel;

namespace moorwick {

// The used-share bar: a capsule filled from the leading edge in the accent colour.
class CapacityBar : public QWidget {
public:
    explicit CapacityBar(QWidget* parent = nullptr);
    void setFraction(double fraction);
    double fraction() const { return fraction_; }
    QSize sizeHint() const override { return {120, 5}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double fraction_ = 0;
};

// One volume's block: title and percentage, then the checking text or the bar and the free space.
class SpaceUsageBlock : public QWidget {
public:
    SpaceUsageBlock(const QString& title, QWidget* parent = nullptr);
    void show(const std::optional<StorageSpaceSnapshot>& snapshot, bool hasRead);
    QLabel* percentLabel() const { return percent_; }
    QLabel* statusLabel() const { return status_; }
    QLabel* summaryLabel() const { return summary_; }
    CapacityBar* bar() const { return bar_; }

private:
    QString title_;
    QLabel* percent_ = nullptr;
    QLabel* status_ = nullptr;
    QWidget* figures_ = nullptr;
    CapacityBar* bar_ = nullptr;
    QLabel* summary_ = nullptr;
};

class SidebarStorageSection : public QWidget {
    Q_OBJECT
public:
    explicit SidebarStorageSection(QWidget* parent = nullptr);
    SidebarStorageSection(SidebarStorageModel::Sources sources, QWidget* parent = nullptr);
    ~SidebarStorageSection() override;

    SidebarStorageModel& model() { return *model_; }
    SpaceUsageBlock* localBlock() const { return local_; }
    SpaceUsageBlock* targetBlock() const { return target_; }

    // Texts of the blocks (shared with the tests and the screens).
    static QString percentText(double fraction);
    static QString usedAndTotalHelpText(const StorageSpaceSnapshot& snapshot);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();
    void observeVolumes(bool observe);

    SidebarStorageModel* model_ = nullptr;
    SpaceUsageBlock* local_ = nullptr;
    SpaceUsageBlock* target_ = nullptr;
    std::vector<uint64_t> volumeObservers_;
};

}  // namespace moorwick
