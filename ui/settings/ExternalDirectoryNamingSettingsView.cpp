/*
 * Lays out the naming card, one row per external folder plus a footer and a consolidation block,
 * and ties it to model_, which holds the drafts, the validation and the saved names. User actions
 * go to the model; the model calls onChange, and refresh() copies its whole state back into the
 * widgets. Changes in the shared operation state lead to the same refresh(). Drafts are loaded
 * when the card is first shown, not when it is built, and consolidation starts only after a
 * confirmation.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/settings/ExternalDirectoryNamingSettingsView.hpp"

#include "platform/defaults/UserDefaults.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "ui/kit/AppSettingsStyle.hpp"
#include "ui/kit/AppSettingsViews.hpp"
#include "ui/kit/InterfaceObservation.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/settings/SettingsWidgets.hpp"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QVBoxLayout>

namespace moorwick {
namespace {

// Holds untranslated keys; they are translated where the labels are made.
struct SlotTexts {
    const char* title;
    const char* description;
};

SlotTexts textsOf(ExternalDirectorySlot slot) {
    switch (slot) {
        case ExternalDirectorySlot::shortcuts:
            return {textKey("应用数据快捷方式"), textKey("用于存放微信、QQ 等容器数据卷的 Finder 替身快捷方式。")};
        case ExternalDirectorySlot::custom:
            return {textKey("其他应用数据"), textKey("用于存放 Conda 等不在 ~/Library 下的特殊应用数据，不影响侧边栏「目录迁移」。")};
        // `tools` leaves the switch and takes the return below it, which also covers a value
        // outside the enumeration, so no path ends without texts.
        case ExternalDirectorySlot::tools: break;
    }
    return {textKey("工具目录"), textKey("用于存放 ~/.npm、~/.gradle 等点开头的命令行工具目录。")};
}

}  // namespace

// The defaults, naming, task centre and operation state are dereferenced at once and must not be
// null. The operation state must also outlive the card, because the destructor still calls it.
ExternalDirectoryNamingSettingsView::ExternalDirectoryNamingSettingsView(std::string externalDrivePath,
                                                                         const SettingsPageServices& services,
                                                                         QWidget* parent)
    : QWidget(parent),
      model_(*services.defaults, *services.naming, *services.taskCenter, *services.operationState, services.run,
             std::move(externalDrivePath)) {
    setObjectName("folderNamingCard");
    auto* group = new AppSettingsGroup(localizedText("外置存储目录"), nullptr, this);
    auto* card = group->card();
    for (ExternalDirectorySlot slot : external_directory_slot::allCases) {
        const auto texts = textsOf(slot);
        auto* row = new QWidget(card);
        row->setMinimumHeight(48);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(16, 11, 16, 11);
        rowLayout->setSpacing(16);
        auto* column = new QVBoxLayout();
        column->setSpacing(4);
        column->addWidget(new ThemedLabel(localizedText(texts.title), AppSettingsStyle::rowFont(),
                                          SystemColors::primaryLabel(), row));
        column->addWidget((new ThemedLabel(localizedText(texts.description), AppSettingsStyle::secondaryFont(),
                                           SystemColors::secondaryLabel(), row))
                              ->wrapping());
        auto* message = (new ThemedLabel(QString(), AppSettingsStyle::secondaryFont(), AppSettingsStyle::error(), row))->wrapping();
        message->setObjectName("namingMessage");
        column->addWidget(message);
        // The message, reset link and field of each row are stored under their slot. refresh()
        // looks up all three for every slot, so a row that failed to register one would break it.
        messages_[slot] = message;
        rowLayout->addLayout(column, 1);
        auto* controls = new QHBoxLayout();
        controls->setSpacing(8);
        auto* reset = new SettingsLink(localizedText("恢复默认"), row);
        // The slot is captured by value, since the loop variable is gone by the time of the click.
        connect(reset, &QPushButton::clicked, this, [this, slot] { model_.resetSlot(slot); });
        controls->addWidget(reset);
        resets_[slot] = reset;
        auto* field = new QLineEdit(row);
        field->setFixedWidth(220);
        field->setPlaceholderText(QString::fromStdString(external_directory_slot::defaultName(slot)));
        field->setToolTip(localizedText("不能包含斜杠或冒号，不能以点开头，首尾不能有空白，且不能与保留目录重名。"));
        // `textEdited` fires for typing but not for setText(), so the text that refresh() writes
        // into a field does not come back to the model as a draft.
        connect(field, &QLineEdit::textEdited, this,
                [this, slot](const QString& text) { model_.setDraft(slot, text.toStdString()); });
        controls->addWidget(field);
        fields_[slot] = field;
        rowLayout->addLayout(controls);
        card->addRow(row);
        // Expects `custom` to be the last slot: its row gets no divider here because the one added
        // after the loop follows it.
        if (slot != ExternalDirectorySlot::custom) card->addDivider();
    }
    card->addDivider();
    auto* footer = new QWidget(card);
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(16, 11, 16, 11);
    footerLayout->setSpacing(16);
    auto* notes = new QVBoxLayout();
    notes->setSpacing(2);
    for (const char* note : {textKey("新迁移立即使用以下名称并生成双语 README.md，已有数据原地兼容不受影响。"),
                             textKey("Moorwick.noindex 与 ~/Library 下的原生英文目录保持原名，不影响「目录迁移」页。")})
        notes->addWidget((new ThemedLabel(localizedText(note), AppSettingsStyle::secondaryFont(),
                                          SystemColors::secondaryLabel(), footer))
                             ->wrapping());
    footerLayout->addLayout(notes, 1);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    notice_ = new ThemedLabel(QString(), AppSettingsStyle::secondaryFont(), SystemColors::secondaryLabel(), footer);
    notice_->setObjectName("savedNotice");
    buttons->addWidget(notice_);
    save_ = new StyledButton(localizedText("保存"), StyledButton::Look::bordered, footer);
    connect(save_, &QPushButton::clicked, this, [this] { model_.save(); });
    buttons->addWidget(save_);
    resetAll_ = new StyledButton(localizedText("全部恢复默认"), StyledButton::Look::bordered, footer);
    connect(resetAll_, &QPushButton::clicked, this, [this] { model_.resetAll(); });
    buttons->addWidget(resetAll_);
    footerLayout->addLayout(buttons);
    card->addRow(footer);

    // Kept in a member, unlike the other dividers, so that refresh() can hide it together with the
    // block; otherwise a stray line would remain under the footer.
    blockDivider_ = settingsDivider(card);
    card->rows()->addWidget(blockDivider_);
    block_ = new QWidget(card);
    block_->setObjectName("consolidationBlock");
    auto* blockLayout = new QVBoxLayout(block_);
    blockLayout->setContentsMargins(16, 11, 16, 11);
    blockLayout->setSpacing(4);
    auto* line = new QHBoxLayout();
    line->setSpacing(8);
    auto* statusColumn = new QVBoxLayout();
    statusColumn->setSpacing(4);
    status_ = (new ThemedLabel(QString(), AppSettingsStyle::secondaryFont(), SystemColors::secondaryLabel(), block_))->wrapping();
    status_->setObjectName("consolidationStatus");
    statusColumn->addWidget(status_);
    unsavedHint_ = (new ThemedLabel(localizedText("请先保存目录名称更改，再整理旧目录。"), AppSettingsStyle::secondaryFont(),
                                    SystemColors::secondaryLabel(), block_))
                       ->wrapping();
    statusColumn->addWidget(unsavedHint_);
    line->addLayout(statusColumn, 1);
    consolidate_ = new StyledButton(localizedText("整理旧目录到新名称…"), StyledButton::Look::bordered, block_);
    connect(consolidate_, &QPushButton::clicked, this, &ExternalDirectoryNamingSettingsView::confirmConsolidation);
    line->addWidget(consolidate_, 0, Qt::AlignVCenter);
    blockLayout->addLayout(line);
    consolidationNotice_ = (new ThemedLabel(QString(), AppSettingsStyle::secondaryFont(), SystemColors::secondaryLabel(),
                                            block_))
                               ->wrapping();
    consolidationNotice_->setObjectName("consolidationNotice");
    blockLayout->addWidget(consolidationNotice_);
    card->addRow(block_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(group);
    // The model reports changes without saying what changed, and refresh() answers by rereading
    // everything. It is connected only now that all the widgets exist.
    model_.onChange = [this] { refresh(); };
    operations_ = services.operationState;
    // Whether consolidation may start can depend on operations run elsewhere, so the card listens
    // to them as well. The returned token is needed to stop listening in the destructor.
    operationsObserver_ = operations_->addObserver(coalescedOnInterface(this, [this] { refresh(); }));
    // Gives the card a consistent first state, with unused messages, notices and the block hidden,
    // before any change is reported.
    refresh();
}

ExternalDirectoryNamingSettingsView::~ExternalDirectoryNamingSettingsView() {
    // The card leaves the screen with its page: a running inspection delivers nothing.
    model_.cancelInspection();
    // The operation state lives on after the card and would otherwise keep a callback that refers
    // to it.
    operations_->removeObserver(operationsObserver_);
}

void ExternalDirectoryNamingSettingsView::showEvent(QShowEvent* event) {
    // Comes on screen once: a page hidden behind another tab keeps its drafts.
    QWidget::showEvent(event);
    // Qt sends a show event each time the page returns, also when a minimised window is restored.
    // Without the flag, each of them would load the drafts again over what the user has typed.
    if (appeared_) return;
    appeared_ = true;
    model_.loadDrafts();
    model_.refreshConsolidationPlan();
}

void ExternalDirectoryNamingSettingsView::setExternalDrivePath(const std::string& path) {
    // Does not redraw by itself: the card follows when the model calls onChange.
    model_.setExternalDrivePath(path);
}

void ExternalDirectoryNamingSettingsView::refresh() {
    for (ExternalDirectorySlot slot : external_directory_slot::allCases) {
        QLineEdit* field = fields_[slot];
        const QString text = QString::fromStdString(model_.text(slot));
        // setText() moves the cursor to the end and drops the undo history, so it is called only
        // on a real difference. Typing b between a and c makes the draft "abc", the field already
        // says so, and the cursor stays behind the b.
        if (field->text() != text) field->setText(text);
        const auto message = model_.validationMessage(slot);
        messages_[slot]->setText(QString::fromStdString(message.value_or("")));
        // An absent message hides the label as well as emptying it, so a valid row keeps no gap
        // under its description.
        messages_[slot]->setVisible(message.has_value());
        // Shown for a folder with a saved name of its own, whatever its field says.
        resets_[slot]->setVisible(model_.hasSavedName(slot));
    }
    notice_->setText(QString::fromStdString(model_.savedNotice().value_or("")));
    notice_->setVisible(model_.savedNotice().has_value());
    save_->setEnabled(model_.canSave());
    resetAll_->setEnabled(model_.hasAnyCustomized());
    // The model decides whether there is anything to say about old folders; the divider and the
    // block follow that one answer and cannot disagree.
    const bool block = model_.shouldShowConsolidationBlock();
    blockDivider_->setVisible(block);
    block_->setVisible(block);
    status_->setText(QString::fromStdString(model_.consolidationStatusSummary()));
    // Sits inside the block, so it appears only when the block does and unsaved changes exist.
    unsavedHint_->setVisible(model_.hasChanges());
    consolidate_->setEnabled(model_.canStartConsolidation());
    consolidationNotice_->setText(QString::fromStdString(model_.consolidationNotice().value_or("")));
    consolidationNotice_->setVisible(model_.consolidationNotice().has_value());
}

void ExternalDirectoryNamingSettingsView::confirmConsolidation() {
    // confirmation_ is set for as long as a box is open, so a second request does not stack
    // another one on top.
    if (confirmation_) return;
    confirmation_ = new QMessageBox(QMessageBox::Question, localizedText("确认整理旧外置目录"),
                                    localizedText("确认整理旧外置目录"), QMessageBox::NoButton, this);
    confirmation_->setObjectName("consolidationConfirmation");
    // The text is taken from the model when the box opens and does not follow later changes.
    confirmation_->setInformativeText(QString::fromStdString(model_.consolidationConfirmationMessage()));
    auto* start = confirmation_->addButton(localizedText("开始整理"), QMessageBox::AcceptRole);
    confirmation_->addButton(localizedText("取消"), QMessageBox::RejectRole);
    confirmation_->setWindowModality(Qt::WindowModal);
    QPointer<ExternalDirectoryNamingSettingsView> self(this);
    // open() below returns at once, so the answer arrives here and not after the call. The view is
    // both the context of the connection and guarded by the QPointer.
    connect(confirmation_, &QMessageBox::finished, this, [self, start] {
        if (!self) return;
        // Clears the member first, so the view no longer counts a box as open when consolidation
        // begins and a later click can ask again.
        QMessageBox* box = std::exchange(self->confirmation_, nullptr);
        // Only the start button confirms; cancelling or dismissing the box with Escape leaves the
        // folders as they are.
        const bool confirmed = box->clickedButton() == start;
        // The box is still emitting its signal at this point, so it is deleted later from the
        // event loop and not on the spot.
        box->deleteLater();
        if (confirmed) self->model_.startConsolidation();
    });
    confirmation_->open();
}

QString ExternalDirectoryNamingSettingsView::messageText(ExternalDirectorySlot slot) const {
    // Tests visibility relative to the card, so a page that is not on screen still answers
    // correctly, and a hidden message reads as empty.
    return messages_.at(slot)->isVisibleTo(this) ? messages_.at(slot)->text() : QString();
}
QString ExternalDirectoryNamingSettingsView::savedNoticeText() const {
    return notice_->isVisibleTo(this) ? notice_->text() : QString();
}
// Unlike the two readers above, gives the text even while the consolidation block is hidden.
QString ExternalDirectoryNamingSettingsView::consolidationStatusText() const { return status_->text(); }

}  // namespace moorwick
