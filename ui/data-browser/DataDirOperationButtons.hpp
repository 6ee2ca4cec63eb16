#pragma once
// The operation controls at the end of a data folder row, as their model
// decides them: pills, informative icons and the split migration button
// whose chevron opens the alternate method in the program's popup. Every
// control calls its callback with the row at the moment of the click,
// without confirming (the owner confirms).
#include "ui/data-browser/DataDirOperationButtonsModel.hpp"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QAbstractButton;

namespace moorwick {

class DataDirOperationButtons : public QWidget {
public:
    DataDirOperationButtons(DataDirItem item, DataDirOperationCallbacks callbacks, bool classicModeActive,
                            bool prefersMountMigration, bool isInline, std::function<void()> onViewTask,
                            QWidget* parent = nullptr);

    const DataDirOperationButtonsModel& model() const { return model_; }
    const DataDirItem& item() const { return item_; }
    // The pressable controls in order (the split button's primary half among them).
    const std::vector<QAbstractButton*>& buttons() const { return buttons_; }
    QAbstractButton* chevron() const { return chevron_; }
    // Opens the alternate method's card below the chevron, or closes any open popup.
    void presentAlternateMigrationMenu();
    // While the operation chosen here is prepared (a check of the destination
    // or of the folder's writers, which can take seconds), the controls
    // cannot be pressed again and a spinner says that something is under way.
    void setPreparing(bool preparing);
    bool isPreparing() const { return preparing_; }
    QWidget* preparingIndicator() const { return indicator_; }
    // Marks the rows under `root`: the one of the folder at `path` preparing, every other not.
    static void markPreparing(QWidget* root, const std::optional<std::string>& path);

private:
    void run(DataDirOperation action);
    static void perform(DataDirOperation action, const DataDirItem& item, const DataDirOperationCallbacks& callbacks,
                        const std::function<void()>& onViewTask);
    QWidget* makeSplit(const DataDirOperationControl& control);
    DataDirItem item_;
    DataDirOperationCallbacks callbacks_;
    std::function<void()> onViewTask_;
    DataDirOperationButtonsModel model_;
    std::vector<QAbstractButton*> buttons_;
    QPointer<QAbstractButton> chevron_;
    QWidget* split_ = nullptr;
    QWidget* indicator_ = nullptr;
    bool preparing_ = false;
};

}  // namespace moorwick
