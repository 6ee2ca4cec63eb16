#pragma once
// The guided repair sheet of one application whose signature was replaced:
// three steps (bring the linked containers back, restore the signature or
// reinstall, optionally move the data out again) drawn from a
// `SignatureRepairModel`, redrawn whenever the model or the busy state changes.
#include "ui/main-window/SignatureRepairModel.hpp"

#include <QDialog>

#include <memory>
#include <string>

class QVBoxLayout;

namespace moorwick {

class SignatureRepairSheet : public QDialog {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 560;

    // Starts the checks when `startChecks` (a sample screen passes a model in a set state).
    SignatureRepairSheet(std::unique_ptr<SignatureRepairModel> model, bool startChecks, QWidget* parent = nullptr);
    ~SignatureRepairSheet() override;

    SignatureRepairModel& model() { return *model_; }
    // Draws the model again (the model's changes arrive here).
    void refresh();
    // The reinstall group is open.
    void setReinstallExpanded(bool expanded);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QWidget* buildContent();
    // What the header's icon is drawn from: the bundle, else the listed place.
    std::string iconPath() const;
    QWidget* stepRow(int number, const QString& title, bool done, const QString& detail, QWidget* actions);

    std::unique_ptr<SignatureRepairModel> model_;
    QVBoxLayout* root_ = nullptr;
    QWidget* content_ = nullptr;
    bool reinstallExpanded_ = false;
    bool started_ = false;
    bool startChecks_ = true;
    uint64_t observer_ = 0;
    uint64_t revision_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace moorwick
