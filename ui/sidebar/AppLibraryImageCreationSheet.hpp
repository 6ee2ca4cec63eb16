#pragma once
// The sheet in which a new library image is described: where it goes, its
// name and its largest size. A folder that already lies on a physical
// external APFS drive needs no image, and the sheet says so and offers that
// folder instead. The sheet checks what was typed and reports it; the
// controls close it and hand the work to the controller.
#include "ui/data-browser/ElidedLabel.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/sidebar/AppLibraryImageMenu.hpp"

#include <QDialog>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace moorwick {

class AppLibraryImageCreationSheet : public QDialog {
    Q_OBJECT
public:
    // The folder panel: none when cancelled, an empty folder when it gave none.
    using ChooseFolder = std::function<std::optional<std::optional<std::string>>(QWidget* parent)>;

    AppLibraryImageCreationSheet(AppLibraryImageLocationAdvisory::Probe probe, ChooseFolder chooseFolder,
                                 QWidget* parent = nullptr);

    AppLibraryImageCreationModel& model() { return model_; }
    QPushButton* createButton() const { return create_; }
    QPushButton* chooseButton() const { return choose_; }
    QPushButton* useDirectoryButton() const { return useDirectory_; }
    QLineEdit* nameField() const { return name_; }
    QLineEdit* capacityField() const { return capacity_; }
    QLabel* errorLabel() const { return error_; }
    QWidget* advisory() const { return advisory_; }
    QLabel* locationLabel() const { return location_; }

    // The folder panel ended with OK; as `chooseButton` does after the panel.
    void chooseDirectory(const std::optional<std::string>& folder);

signals:
    void createRequested(QString directory, QString name, qint64 capacityGiB);
    void useDirectoryRequested(QString directory);

private:
    void build();
    void refresh();
    void showLocation();

    AppLibraryImageCreationModel model_;
    ChooseFolder chooseFolder_;
    ElidedLabel* location_ = nullptr;
    QPushButton* choose_ = nullptr;
    QWidget* advisory_ = nullptr;
    QPushButton* useDirectory_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLineEdit* capacity_ = nullptr;
    ThemedLabel* error_ = nullptr;
    QPushButton* create_ = nullptr;
};

}  // namespace moorwick
