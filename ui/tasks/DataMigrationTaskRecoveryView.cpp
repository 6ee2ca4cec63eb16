/*
 * Shows the pending data records of a job in a dialog that is rebuilt whenever its model reports a
 * change. render() asks the model which content applies and puts up a waiting indicator, the
 * record list from data_cleanup_resolution::make, or a panel with an explanation. Buttons call
 * back into the model, whose onChange leads to render() again, so the widgets hold no state worth
 * keeping. A question about forgetting a record is taken from the model at the end of a render and
 * handed to confirmation_.
 */
#include "ui/tasks/DataMigrationTaskRecoveryView.hpp"

#include "ui/kit/ActivityIndicator.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/kit/SheetFrame.hpp"
#include "ui/tasks/DataCleanupResolutionHost.hpp"
#include "ui/tasks/TaskPresentation.hpp"

#include <QHBoxLayout>
#include <QPointer>
#include <QShortcut>
#include <QVBoxLayout>

namespace moorwick {

// onChange is set before the first render(), and loading waits for the first show, so there is
// already content in place when results arrive.
DataMigrationTaskRecoveryView::DataMigrationTaskRecoveryView(std::shared_ptr<MigrationJob> job, TaskViewServices services,
                                                             QWidget* parent)
    : QDialog(parent), model_(std::move(job), services), confirmation_(std::make_unique<WarningSheetHost>(this)) {
    setObjectName("dataTaskRecovery");
    setWindowModality(Qt::WindowModal);
    sheet_frame::apply(this);
    setFont(AppDialogTypography::body());
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    layout_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    model_.onChange = [this] { render(); };
    render();
}

void DataMigrationTaskRecoveryView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A dialog can be shown more than once; only the first time starts the loading. Later readings
    // come from the refresh actions, which call the model directly.
    if (loaded_) return;
    loaded_ = true;
    model_.load();
}

QPushButton* DataMigrationTaskRecoveryView::button(const QString& title) const {
    for (auto* b : findChildren<QPushButton*>())
        if (b->text() == title && b->isVisibleTo(this)) return b;
    return nullptr;
}

QString DataMigrationTaskRecoveryView::explanationText() const {
    auto* label = findChild<QLabel*>("explanation");
    return label ? label->text() : QString();
}

void DataMigrationTaskRecoveryView::render() {
    if (content_) {
        content_->hide();
        // The change may come from a click on a button inside this very content, so deleting it at
        // once could destroy the button while its signal is still being delivered.
        content_->deleteLater();
        content_ = nullptr;
    }
    using Content = DataTaskRecoveryModel::Content;
    switch (model_.content()) {
        case Content::loading: {
            content_ = new QWidget(this);
            content_->setFixedSize(460, 180);
            auto* center = new QVBoxLayout(content_);
            center->addWidget(new ActivityIndicator(24, content_), 0, Qt::AlignCenter);
            break;
        }
        case Content::records: {
            // The selection is copied field by field into the content, so the list does not depend
            // on the model's data after this.
            const auto& s = model_.selection();
            DataCleanupResolutionContent c;
            c.transfers = s.transfers;
            c.currentDataPaths = s.currentDataPaths;
            c.pendingCleanups = s.pendingCleanups;
            c.preservedMaterials = s.preservedMaterials;
            c.remountInterventions = s.remountInterventions;
            c.items = s.items;
            c.title = model_.title();
            // The callbacks go to a widget that an installed factory may build in its own way, so
            // they check that the dialog still exists instead of relying on the widget's lifetime.
            QPointer<DataMigrationTaskRecoveryView> self(this);
            if (!model_.showingAll()) c.onShowAll = [self] { if (self) self->model_.showAll(); };
            else c.onRetryAll = [self] { if (self) self->model_.submitRetry(std::nullopt); };
            c.onRetry = [self](const std::string& id) { if (self) self->model_.submitRetry(id); };
            c.onRetryApplication = [self](const std::string& id) { if (self) self->model_.retryApplication(id); };
            c.onKeep = [self](const std::string& id) { if (self) self->model_.keepOldCopy(id); };
            c.onRemove = [self](const std::string& id) { if (self) self->model_.removeOldCopy(id); };
            c.onRestorePair = [self](const std::string& id) { if (self) self->model_.restorePair(id); };
            c.onCloseLink = [self](const std::string& id) { if (self) self->model_.closeReplacedLink(id); };
            c.onForget = [self](const std::string& key) { if (self) self->model_.forgetRecord(key); };
            c.onChanged = [self] { if (self) self->model_.load(); };
            c.onPermissions = [self] { if (self) self->model_.openFullDiskAccessSettings(); };
            c.onClose = [self] { if (self) self->accept(); };
            content_ = data_cleanup_resolution::make(std::move(c), this);
            break;
        }
        case Content::explanation: content_ = explanationPanel(); break;
    }
    layout_->addWidget(content_, 0, Qt::AlignHCenter);
    // A child added to a parent that is already visible stays hidden until it is shown;
    // adjustSize() then fits the dialog to the new content.
    content_->show();
    adjustSize();
    // This is a reference to the model's own optional. The request is copied and the optional
    // emptied before it is passed on, so the next render() does not ask the same question again.
    if (auto& question = model_.forgetConfirmation()) {
        WarningSheetRequest request = *question;
        question.reset();
        confirmation_->setRequest(request);
    }
}

// The panel is rebuilt by each render() that needs it, so title, explanation and buttons are read
// from the model once and never updated in place. The handlers may hold this directly, as the
// panel is a child of the dialog.
QWidget* DataMigrationTaskRecoveryView::explanationPanel() {
    auto* panel = new QWidget(this);
    panel->setFixedWidth(460);
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);
    column->addWidget(new ThemedLabel(QString::fromStdString(model_.title()), AppDialogTypography::title(),
                                      SystemColors::primaryLabel(), panel));
    auto* text = (new ThemedLabel(QString::fromStdString(model_.explanation()), AppDialogTypography::body(),
                                  SystemColors::primaryLabel(), panel))
                     ->wrapping()
                     ->selectable();
    text->setObjectName("explanation");
    column->addWidget(text);
    auto* row = new QHBoxLayout();
    row->setSpacing(10);
    auto add = [&](const QString& title, std::function<void()> action) {
        auto* button = new StyledButton(title, StyledButton::Look::bordered, panel);
        connect(button, &QPushButton::clicked, this, std::move(action));
        row->addWidget(button);
        return button;
    };
    add(localizedText("刷新"), [this] { model_.load(); });
    // Left out once everything is shown, as it would lead to the same view.
    if (!model_.showingAll()) add(localizedText("查看全部待处理项"), [this] { model_.showAll(); });
    // The model may have no job; then there is no category and no screen to hand over to.
    if (model_.job()) {
        const QString category = localizedText(task_presentation::categoryTitle(model_.job()->category));
        add(category, [this] {
            // The sheet goes first; the screen of the category takes the job over.
            accept();
            model_.handToScreen();
        });
    }
    row->addStretch();
    auto* close = add(localizedText("关闭"), [this] { accept(); });
    close->setObjectName("closeButton");
    column->addLayout(row);
    return panel;
}

}  // namespace moorwick
