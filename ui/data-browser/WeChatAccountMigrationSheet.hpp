#pragma once
// The sheet in which the user chooses how one WeChat account folder moves to
// external storage: the mode, the sizes it measures itself in the
// background (what would move and what stays), and "开始迁移", which hands
// the chosen mode and the sizes back to the screen. Closing it drops a
// measurement still under way.
#include "ui/data-browser/WeChatAccountMigrationModel.hpp"
#include "ui/kit/MainThreadWork.hpp"

#include <QWidget>

#include <functional>
#include <memory>

class QPushButton;
class QRadioButton;
class QVBoxLayout;

namespace moorwick {

class TaskCancellation;

class WeChatAccountMigrationSheet : public QWidget {
public:
    static constexpr int sheetWidth = 500;
    using Confirm = std::function<void(WeChatAccountMigrationModel::Mode, std::optional<WeChatAccountMigrationModel::Sizing>)>;
    // Measures an account folder away from the interface thread; throws what the service throws.
    using Measure = std::function<WeChatAccountMigrationModel::Sizing(const std::string& account,
                                                                        const std::string& containerIdentifier)>;
    // The WeChat service for the user's home folder, with the shared journal.
    static Measure serviceMeasure();

    WeChatAccountMigrationSheet(DataDirItem item, std::string containerIdentifier, Confirm onConfirm,
                                std::function<void()> dismiss, Measure measure = serviceMeasure(),
                                BackgroundRunner run = runInBackground, QWidget* parent = nullptr);
    ~WeChatAccountMigrationSheet() override;

    const WeChatAccountMigrationModel& model() const { return model_; }
    void setMode(WeChatAccountMigrationModel::Mode mode);
    QPushButton* startButton() const { return start_; }
    QPushButton* cancelButton() const { return cancel_; }
    QRadioButton* modeButton(WeChatAccountMigrationModel::Mode mode) const;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void startMeasuring();
    void refresh();
    DataDirItem item_;
    std::string containerIdentifier_;
    Confirm onConfirm_;
    std::function<void()> dismiss_;
    Measure measure_;
    BackgroundRunner run_;
    WeChatAccountMigrationModel model_;
    std::shared_ptr<TaskCancellation> cancellation_;
    bool started_ = false;
    QVBoxLayout* block_ = nullptr;
    QWidget* blockContent_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* cancel_ = nullptr;
    std::vector<QRadioButton*> modes_;
};

}  // namespace moorwick
