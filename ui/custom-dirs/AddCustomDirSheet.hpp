#pragma once
// The sheet that adds a custom pair: the carrier, the local folder, the
// external parent folder (link) or the disk of the new volume (volume),
// the final place, the ownership notice and the confirmation. It is rebuilt
// from its model after every change of the model.
#include "ui/custom-dirs/AddCustomDirModel.hpp"

#include <QFileDialog>
#include <QWidget>

#include <memory>

class QPushButton;
class QVBoxLayout;

namespace moorwick {

class AddCustomDirSheet : public QWidget {
public:
    static constexpr int sheetWidth = 640;
    explicit AddCustomDirSheet(std::shared_ptr<AddCustomDirModel> model, QWidget* parent = nullptr);
    AddCustomDirModel& model() { return *model_; }

    QPushButton* migrateButton() const { return migrate_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* carrierButton(AddCustomDirModel::Carrier carrier) const;
    QPushButton* chooseLocalButton() const { return chooseLocal_; }
    QPushButton* chooseExternalButton() const { return chooseExternal_; }
    std::vector<QWidget*> volumeRows() const { return volumeRows_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    QWidget* pickerRow(const QString& caption, const std::optional<std::string>& value, const QString& button,
                       const std::string& symbol, QPushButton** made);
    QWidget* volumeSection();
    std::shared_ptr<AddCustomDirModel> model_;
    QVBoxLayout* outer_ = nullptr;
    QWidget* body_ = nullptr;
    bool appeared_ = false;
    QPushButton* migrate_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* link_ = nullptr;
    QPushButton* volume_ = nullptr;
    QPushButton* chooseLocal_ = nullptr;
    QPushButton* chooseExternal_ = nullptr;
    std::vector<QWidget*> volumeRows_;
};

// The folder panel of the add sheet: folders only, links given back as
// themselves, and for the local folder the items the guard rules out shown
// but not selectable, and a confirmed choice the local checks refuse
// explained inside the panel, which stays open.
class CustomDirFolderPanel : public QFileDialog {
public:
    CustomDirFolderPanel(const QString& message, const std::optional<std::string>& start,
                         std::optional<CustomDirLocalOpenPanelGuard> guard, QWidget* parent = nullptr);
    // Whether the guard lets the user select the path (always without a guard).
    bool shouldEnable(const std::string& path) const;
    // None when the choice may close the panel, else the reason it may not.
    std::optional<std::string> validate(const std::string& path) const;
    const std::optional<std::string>& refusal() const { return refusal_; }

    // Runs the panel; the chosen folder, none when cancelled.
    static std::optional<std::string> choose(const std::string& message, const std::optional<std::string>& start,
                                             const std::optional<CustomDirLocalOpenPanelGuard>& guard, QWidget* parent);

    void accept() override;

private:
    std::optional<CustomDirLocalOpenPanelGuard> guard_;
    std::optional<std::string> refusal_;
};

}  // namespace moorwick
