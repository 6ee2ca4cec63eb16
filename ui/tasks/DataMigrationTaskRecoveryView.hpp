#pragma once
// The sheet of unfinished data-journal records: those of one ended job, or
// (without a job, or after "查看全部待处理项") all of them, handed to the
// data screen's cleanup sheet, with the empty and error states and the retry
// that runs the data part of operation maintenance as a task-center job.
#include "ui/kit/WarningSheet.hpp"
#include "ui/tasks/DataTaskRecoveryModel.hpp"

#include <QDialog>

#include <memory>

class QVBoxLayout;

namespace moorwick {

class DataMigrationTaskRecoveryView : public QDialog {
public:
    DataMigrationTaskRecoveryView(std::shared_ptr<MigrationJob> job, TaskViewServices services,
                                  QWidget* parent = nullptr);
    DataTaskRecoveryModel& model() { return model_; }
    // The buttons of the explanation panel by title (tests).
    QPushButton* button(const QString& title) const;
    QString explanationText() const;
    // The question shown before a record is forgotten (tests).
    const WarningSheetHost& confirmation() const { return *confirmation_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void render();
    QWidget* explanationPanel();

    DataTaskRecoveryModel model_;
    std::unique_ptr<WarningSheetHost> confirmation_;
    QVBoxLayout* layout_;
    QWidget* content_ = nullptr;
    bool loaded_ = false;
};

}  // namespace moorwick
