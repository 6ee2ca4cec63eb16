#pragma once
// The sheet in which an application job that ended with a problem is
// handled: its unfinished transfer records, each with "重试处理" and the two
// forced ways out (confirmed by an alert), the unreadable records that can
// only be archived, and the App Management guidance when the system refused.
#include "ui/tasks/AppTaskRecoveryModel.hpp"

#include <QDialog>

class QMessageBox;
class QVBoxLayout;

namespace moorwick {

class AppMigrationTaskRecoveryView : public QDialog {
public:
    AppMigrationTaskRecoveryView(std::shared_ptr<MigrationJob> job, TaskViewServices services, QWidget* parent = nullptr);
    AppTaskRecoveryModel& model() { return model_; }
    QWidget* guidanceBox() const { return guidance_; }
    QString messageText() const;
    // The confirmation of a forced action while it is up.
    QMessageBox* confirmation() const { return alert_; }
    QPushButton* button(const QString& title, int index = 0) const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void render();
    void presentConfirmation();
    QWidget* recordRow(const AppTransferRecord& record, QWidget* parent);
    QWidget* issueRow(const AppTransferRecordIssue& issue, QWidget* parent);

    AppTaskRecoveryModel model_;
    QVBoxLayout* layout_;
    QWidget* guidance_ = nullptr;
    QWidget* body_ = nullptr;
    QMessageBox* alert_ = nullptr;
};

}  // namespace moorwick
