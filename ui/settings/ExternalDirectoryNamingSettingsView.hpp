/*
 * Holds the folder naming card as one widget that owns its FolderNamingModel by value and keeps an
 * edit field, a reset button and a message label per category slot. The accessors hand out those
 * child widgets and label texts, while names, checks and the consolidation plan live in the model.
 * A private refresh and a confirmation step sit between the two.
 */
#pragma once
// The card in which the names of the program's three category folders on
// the external drive are chosen, with the block that gathers folders left
// under earlier names into the current ones.
#include "ui/settings/FolderNamingModel.hpp"

#include <QWidget>

#include <map>

class QLineEdit;
namespace moorwick { class AppOperationState; }
class QMessageBox;
class QPushButton;

namespace moorwick {

class ThemedLabel;

class ExternalDirectoryNamingSettingsView : public QWidget {
public:
    ExternalDirectoryNamingSettingsView(std::string externalDrivePath, const SettingsPageServices& services,
                                        QWidget* parent = nullptr);
    ~ExternalDirectoryNamingSettingsView() override;
    FolderNamingModel& model() { return model_; }
    // Looks up with at(), which throws for a slot without an entry instead of inserting a null
    // pointer, and so also works in a const method.
    QLineEdit* field(ExternalDirectorySlot slot) const { return fields_.at(slot); }
    QPushButton* resetButton(ExternalDirectorySlot slot) const { return resets_.at(slot); }
    QString messageText(ExternalDirectorySlot slot) const;
    QPushButton* saveButton() const { return save_; }
    QPushButton* resetAllButton() const { return resetAll_; }
    QString savedNoticeText() const;
    QWidget* consolidationBlock() const { return block_; }
    QString consolidationStatusText() const;
    QPushButton* consolidateButton() const { return consolidate_; }
    QMessageBox* confirmation() const { return confirmation_; }
    void setExternalDrivePath(const std::string& path);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void confirmConsolidation();

    // Destroyed before the child widgets, which the QWidget base deletes after this class's
    // members are gone, so a child's destructor must not reach for the model.
    FolderNamingModel model_;
    AppOperationState* operations_ = nullptr;
    uint64_t operationsObserver_ = 0;
    bool appeared_ = false;
    std::map<ExternalDirectorySlot, QLineEdit*> fields_;
    std::map<ExternalDirectorySlot, QPushButton*> resets_;
    std::map<ExternalDirectorySlot, ThemedLabel*> messages_;
    // From here on, pointers without an initializer hold nothing usable until the constructor
    // assigns them.
    ThemedLabel* notice_;
    QPushButton* save_;
    QPushButton* resetAll_;
    QWidget* blockDivider_;
    QWidget* block_;
    ThemedLabel* status_;
    ThemedLabel* unsavedHint_;
    ThemedLabel* consolidationNotice_;
    QPushButton* consolidate_;
    QMessageBox* confirmation_ = nullptr;
};

}  // namespace moorwick
