/*
 * Shows what is left over from an interrupted application move and lets the user retry it, force a
 * restore or archive the record. The dialog holds no task state of its own: buttons call the
 * model, the model answers through its change callback, and render() rebuilds the body from what
 * the model then reports. A forced action takes two steps: the button files a request with the
 * model, and the next render() finds it and opens an alert whose answer confirms or cancels it.
 * The guidance box and the close button stay outside the rebuilt body.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/tasks/AppMigrationTaskRecoveryView.hpp"

#include "ui/kit/ActivityIndicator.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/FittingScrollArea.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/kit/SheetFrame.hpp"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

namespace moorwick {
namespace {

// The orange box of the App Management guidance.
class GuidanceBox : public QWidget {
public:
    explicit GuidanceBox(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        // Inset by half a unit because the one-unit pen is centred on the path: the border then
        // lies fully inside the widget instead of being cut off at its edges.
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        p.fillPath(shape, SystemColors::orange().withAlpha(0.08).resolve(this));
        p.setPen(QPen(SystemColors::orange().withAlpha(0.3).resolve(this), 1));
        p.drawPath(shape);
    }
};

// The text can be selected, so a path or an error message can be copied out of the dialog.
ThemedLabel* bodyText(const std::string& text, QWidget* parent, const DynamicColor& color = SystemColors::primaryLabel()) {
    return (new ThemedLabel(QString::fromStdString(text), AppDialogTypography::body(), color, parent))->wrapping()->selectable();
}

}  // namespace

AppMigrationTaskRecoveryView::AppMigrationTaskRecoveryView(std::shared_ptr<MigrationJob> job, TaskViewServices services,
                                                           QWidget* parent)
    : QDialog(parent), model_(std::move(job), services) {
    setObjectName("appTaskRecovery");
    setWindowModality(Qt::WindowModal);
    sheet_frame::apply(this);
    setFixedWidth(480);
    setFont(AppDialogTypography::body());
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(20, 20, 20, 20);
    layout_->setSpacing(14);
    layout_->addWidget(new ThemedLabel(localizedText("处理应用迁移异常"), AppDialogTypography::title(),
                                       SystemColors::primaryLabel(), this));
    layout_->addWidget(bodyText(model_.job()->message(), this));

    guidance_ = new GuidanceBox(this);
    guidance_->setObjectName("appManagementGuidance");
    auto* box = new QVBoxLayout(guidance_);
    box->setContentsMargins(10, 10, 10, 10);
    box->setSpacing(8);
    box->addWidget(bodyText(textKey("Moorwick 尚未获得系统的「App 管理」权限，可能导致替换或清理本地应用时被拒绝。开启权限后点击下方「重试处理」即可继续，无需重新复制。"),
                            guidance_));
    auto* open = new StyledButton(localizedText("前往「App 管理」设置"), StyledButton::Look::prominent, guidance_);
    connect(open, &QPushButton::clicked, this, [this] { model_.openAppManagementSettings(); });
    box->addWidget(open, 0, Qt::AlignLeading);
    layout_->addWidget(guidance_);

    body_ = new QWidget(this);
    layout_->addWidget(body_);
    auto* bar = new QHBoxLayout();
    bar->addStretch();
    auto* close = new StyledButton(localizedText("关闭"), StyledButton::Look::bordered, this);
    close->setObjectName("closeButton");
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    bar->addWidget(close);
    layout_->addLayout(bar);

    // Set before the first render() and before showEvent() starts loading, so no change goes
    // unseen.
    model_.onChange = [this] { render(); };
    model_.onClose = [this] { accept(); };
    // Back from System Settings: the permission is read again, the records are not.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) model_.refreshAppManagementState();
    });
    render();
}

// Loading starts here and not in the constructor: a dialog that is built but never shown asks for
// nothing, and one shown again loads again.
void AppMigrationTaskRecoveryView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    model_.load();
}

// Visibility is judged relative to the dialog, so the text is also found while the dialog itself
// is not on screen. Empty when there is no message.
QString AppMigrationTaskRecoveryView::messageText() const {
    auto* label = findChild<QLabel*>("recoveryMessage");
    return label && label->isVisibleTo(this) ? label->text() : QString();
}

// Several rows carry buttons with the same title, so `index` picks among the visible matches,
// counting from 0. With index 1 the first match fails the test and lowers it to 0, and the second
// is returned. Null when there are too few matches.
QPushButton* AppMigrationTaskRecoveryView::button(const QString& title, int index) const {
    for (auto* b : findChildren<QPushButton*>())
        if (b->text() == title && b->isVisibleTo(this) && index-- == 0) return b;
    return nullptr;
}

// Builds a whole new body for the model's present state and swaps it in, so no row has to be
// updated in place. The guidance is only shown or hidden.
void AppMigrationTaskRecoveryView::render() {
    guidance_->setVisible(model_.needsAppManagementGuidance());
    auto* fresh = new QWidget(this);
    auto* column = new QVBoxLayout(fresh);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    if (model_.loading()) {
        column->addWidget(new ActivityIndicator(20, fresh), 0, Qt::AlignLeading);
    } else {
        if (!model_.message().empty()) {
            auto* message = bodyText(model_.message(), fresh, SystemColors::secondaryLabel());
            message->setObjectName("recoveryMessage");
            column->addWidget(message);
        }
        auto* list = new QWidget();
        auto* rows = new QVBoxLayout(list);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(12);
        for (const auto& record : model_.records()) rows->addWidget(recordRow(record, list));
        for (const auto& issue : model_.issues()) rows->addWidget(issueRow(issue, list));
        rows->addStretch();
        auto* scroll = new FittingScrollArea(fresh);
        scroll->setContent(list);
        scroll->setMaximumHeight(240);
        // With nothing to list the scroll area is hidden, so that it takes no room under the
        // message.
        scroll->setVisible(!model_.records().empty() || !model_.issues().empty());
        column->addWidget(scroll);
    }
    // The layout hands back the old body's item: it is ours to delete.
    delete layout_->replaceWidget(body_, fresh);
    // Deleted later, not at once: this call may come from a click on a button inside the old body,
    // which must outlive its own signal.
    body_->deleteLater();
    body_ = fresh;
    // A child made under a visible parent starts hidden, and layouts give hidden widgets no room,
    // so it is shown before adjustSize() measures the dialog.
    body_->show();
    adjustSize();
    // A render while the alert is open must not put a second one on top of it.
    if (model_.forcedOperation() && !alert_) presentConfirmation();
}

// One row for a record: its name, a line for each pending task, then retry and the two forced
// actions. The click handlers hold copies of what they need, since the reference is only good
// while the row is built.
QWidget* AppMigrationTaskRecoveryView::recordRow(const AppTransferRecord& record, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(bodyText(record.appName, row));
    for (const auto& task : record.pendingTasks()) {
        auto* line = new QHBoxLayout();
        auto* texts = new QVBoxLayout();
        texts->setSpacing(3);
        texts->addWidget(bodyText(task.message, row));
        if (task.path) {
            texts->addWidget(bodyText(*task.path, row, SystemColors::secondaryLabel()));
            line->addLayout(texts, 1);
            auto* reveal = new StyledButton(localizedText("在访达中查看"), StyledButton::Look::bordered, row);
            connect(reveal, &QPushButton::clicked, this, [this, path = *task.path] { model_.revealInFileViewer(path); });
            line->addWidget(reveal, 0, Qt::AlignTop);
        } else {
            line->addLayout(texts, 1);
        }
        column->addLayout(line);
    }
    auto* retry = new StyledButton(localizedText("重试处理"), StyledButton::Look::bordered, row);
    connect(retry, &QPushButton::clicked, this, [this, record] { model_.retry(record); });
    column->addWidget(retry, 0, Qt::AlignLeading);
    auto* forced = new QHBoxLayout();
    auto* restore = new StyledButton(localizedText("忽略错误强制回迁"), StyledButton::Look::bordered, row);
    // Both forced buttons only file a request; the last value tells them apart, true for restoring
    // and false for archiving. Nothing is carried out before the alert is confirmed.
    connect(restore, &QPushButton::clicked, this,
            [this, id = record.operationID, name = record.appName] { model_.requestForcedRecovery({id, name, true}); });
    auto* archive = new StyledButton(localizedText("忽略错误结束任务"), StyledButton::Look::bordered, row);
    connect(archive, &QPushButton::clicked, this,
            [this, id = record.operationID, name = record.appName] { model_.requestForcedRecovery({id, name, false}); });
    forced->addWidget(restore);
    forced->addWidget(archive);
    forced->addStretch();
    column->addLayout(forced);
    return row;
}

// A record with an issue gets neither retry nor restore. It can only be archived, and only when an
// operation ID can be obtained from the issue; otherwise the row is plain text.
QWidget* AppMigrationTaskRecoveryView::issueRow(const AppTransferRecordIssue& issue, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(bodyText(issue.appName, row));
    column->addWidget(bodyText(issue.message, row));
    if (auto id = AppTaskRecoveryModel::issueOperationID(issue)) {
        auto* archive = new StyledButton(localizedText("忽略错误结束任务"), StyledButton::Look::bordered, row);
        connect(archive, &QPushButton::clicked, this,
                [this, id = *id, name = issue.appName] { model_.requestForcedRecovery({id, name, false}); });
        column->addWidget(archive, 0, Qt::AlignLeading);
    }
    return row;
}

// Call only while the model holds a forced request, as it is dereferenced unchecked. The request's
// restore flag picks the title and the explanation.
void AppMigrationTaskRecoveryView::presentConfirmation() {
    const auto& request = *model_.forcedOperation();
    alert_ = new QMessageBox(QMessageBox::Warning, localizedText(request.restore ? "忽略错误强制回迁" : "忽略错误结束任务"),
                             localizedText(request.restore ? "忽略错误强制回迁" : "忽略错误结束任务"), QMessageBox::NoButton,
                             this);
    alert_->setObjectName("forcedRecoveryAlert");
    alert_->setInformativeText(localizedText(
        request.restore ? "将外置盘上的应用复制到本地，不进行内容校验。复制成功后替换本地链接，保留外置盘原文件和已有本地副本；原迁移记录归档为未完成。"
                        : "只将这条迁移记录强制归档为未完成，解除其占用，不删除任何文件；下次迁移可以重新开始。"));
    auto* proceed = alert_->addButton(localizedText("继续"), QMessageBox::DestructiveRole);
    alert_->addButton(localizedText("取消"), QMessageBox::RejectRole);
    alert_->setWindowModality(Qt::WindowModal);
    QPointer<AppMigrationTaskRecoveryView> self(this);
    // Only the proceed button confirms; any other way of ending the alert cancels the request.
    connect(alert_, &QMessageBox::finished, this, [self, proceed] {
        if (!self) return;
        // Cleared before the model is told, because its answer may lead back into render(), which
        // opens no alert while this pointer is set.
        QMessageBox* alert = std::exchange(self->alert_, nullptr);
        const bool confirmed = alert->clickedButton() == proceed;
        // The alert is still emitting its signal here, so it can't be deleted directly.
        alert->deleteLater();
        if (confirmed) self->model_.confirmForcedRecovery();
        else self->model_.cancelForcedRecovery();
    });
    // Returns at once; the answer arrives through the handler above.
    alert_->open();
}

}  // namespace moorwick
