#pragma once
// One line of the task list: a selection box, the job's icon, title and
// state, its progress (or, for work followed from outside the task center,
// its message), its start and running time, and the buttons that open its
// detail, pause or resume it, or remove its finished record. While the job
// is unfinished the row is drawn again twice a second.
#include "tasks/MigrationTaskCenter.hpp"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QToolButton;

namespace moorwick {

class SymbolLabel;
class ThemedLabel;

class MigrationTaskRow : public QWidget {
    Q_OBJECT
public:
    MigrationTaskRow(std::shared_ptr<MigrationJob> job, MigrationTaskCenter& center, bool selected,
                     QWidget* parent = nullptr);

    const std::shared_ptr<MigrationJob>& job() const { return job_; }
    bool isSelected() const { return selected_; }
    void setSelected(bool selected);
    // Reads the job again and redraws.
    void refresh();

    // What a person sees and presses, for tests and the list.
    QToolButton* checkbox() const { return checkbox_; }
    QLabel* icon() const { return icon_; }
    QPushButton* titleButton() const { return title_; }
    QToolButton* detailButton() const { return detail_; }
    QToolButton* pauseButton() const { return pause_; }
    QToolButton* removeButton() const { return remove_; }
    QString stateText() const;
    QString timeText() const;
    QString durationText() const;
    QString messageText() const;
    QString percentText() const;
    bool showsProgress() const;
    bool isRefreshing() const;
    // The symbol the icon shows when the job has no application icon.
    std::string iconSymbol() const;

signals:
    void selectionToggled(const QString& jobID, bool selected);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void openDetail();
    void showIcon();

    std::shared_ptr<MigrationJob> job_;
    MigrationTaskCenter& center_;
    bool selected_;
    QTimer* timer_;
    QToolButton* checkbox_;
    QLabel* icon_;
    QPushButton* title_;
    ThemedLabel* state_;
    ThemedLabel* message_;
    QWidget* progressLine_;
    QProgressBar* bar_;
    ThemedLabel* percent_;
    ThemedLabel* start_;
    ThemedLabel* duration_;
    QToolButton* detail_;
    QToolButton* pause_;
    QToolButton* remove_;
    std::string iconSymbol_;
    // A redrawing of the symbols after an appearance switch is on its way.
};

}  // namespace moorwick
