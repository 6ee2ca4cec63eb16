#pragma once
// The sheet that asks for the password of an encrypted data volume, over its
// model. Its caller closes it (after a successful confirmation too); while
// the caller's action runs it cannot be closed.
#include "ui/volume-password/VolumePasswordModel.hpp"

#include <QDialog>
#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace moorwick {

class VolumePasswordSheet : public QWidget {
public:
    static constexpr int sheetWidth = 440;
    VolumePasswordSheet(std::shared_ptr<VolumePasswordModel> model, std::function<void()> dismiss,
                        QWidget* parent = nullptr);
    ~VolumePasswordSheet() override;
    VolumePasswordModel& model() { return *model_; }

    QLineEdit* passwordField() const { return password_; }
    QLineEdit* confirmationField() const { return confirmation_; }
    QCheckBox* keychainBox() const;
    QPushButton* confirmButton() const { return confirm_; }
    QPushButton* cancelButton() const { return cancel_; }
    QLabel* forgetWarning() const { return warning_; }
    QLabel* errorLabel() const { return error_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    std::shared_ptr<VolumePasswordModel> model_;
    std::function<void()> dismiss_;
    QWidget* content_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLineEdit* confirmation_ = nullptr;
    class WrappingCheckBox* keychain_ = nullptr;
    QLabel* warning_ = nullptr;
    QLabel* error_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    QPushButton* confirm_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// The sheet in a window-modal dialog of `window`; it refuses to close while
// the action runs. The caller deletes or closes it when it is done.
class VolumePasswordDialog : public QDialog {
public:
    VolumePasswordDialog(bool isCreating, VolumePasswordModel::Confirm onConfirm, QWidget* window = nullptr,
                         BackgroundRunner run = runInBackground);
    VolumePasswordSheet* sheet() const { return sheet_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    VolumePasswordSheet* sheet_;
};

}  // namespace moorwick
