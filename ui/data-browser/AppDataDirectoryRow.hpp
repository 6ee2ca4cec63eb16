#pragma once
// One line of the data folder outline: the disclosure control, the folder
// icon, the name with its mark and context path, the size with what it
// covers and the status badges, and the operation controls the screen
// supplies. The outline draws the selection behind it; the row only turns
// its texts white when the selection is emphasized. Its one action of its
// own is the disclosure control's callback.
#include "ui/data-browser/AppDataDirectoryRowModel.hpp"

#include <QWidget>

#include <functional>

class QAbstractButton;

namespace moorwick {

class AppDataDirectoryRow : public QWidget {
public:
    // `actions` is placed in the actions column (the row takes it).
    AppDataDirectoryRow(AppDataDirectoryRowModel model, std::function<void()> onToggle, QWidget* actions,
                        QWidget* parent = nullptr);

    const AppDataDirectoryRowModel& model() const { return model_; }
    QAbstractButton* disclosure() const { return disclosure_; }
    QWidget* actions() const { return actions_; }
    // The width the actions need, at least the column's own.
    int actionsWidthNeeded() const;
    // Every row of an outline takes the width its widest actions need, so
    // that the columns stay aligned and no button is cut.
    void setActionsWidth(int width);
    QSize minimumSizeHint() const override;
    std::string id() const { return model_.row.id(); }

private:
    AppDataDirectoryRowModel model_;
    QAbstractButton* disclosure_ = nullptr;
    QWidget* actions_ = nullptr;
    QWidget* actionsHolder_ = nullptr;
};

}  // namespace moorwick
