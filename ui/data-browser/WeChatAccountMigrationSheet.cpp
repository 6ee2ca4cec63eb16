/*
 * Lets the user pick a migration mode for one account folder while that folder is measured in the
 * background. The constructor builds the fixed widgets; the first show starts the measurement,
 * whose outcome lands in the model as sizes or as an error text. A mode change and a measured
 * outcome both end in refresh(), which redraws the size block and the start button from the model,
 * so the model has to be changed first. The sheet moves no data itself: it reports the choice
 * through one callback and its cancelling through another.
 */
#include "ui/data-browser/WeChatAccountMigrationSheet.hpp"

#include "ui/kit/ButtonRows.hpp"
#include "ui/kit/InterfaceText.hpp"

#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "ui/kit/ActivityIndicator.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/ThemedLabel.hpp"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPointer>
#include <QRadioButton>
#include <QVBoxLayout>

#include <variant>

namespace moorwick {

namespace {
using interface_text::q;
}  // namespace

// Each call of the returned function builds its own service, so measurements share the journal
// store and nothing else. The function captures nothing and can outlive the sheet that runs it.
WeChatAccountMigrationSheet::Measure WeChatAccountMigrationSheet::serviceMeasure() {
    return [](const std::string& account, const std::string& containerIdentifier) {
        WeChatAccountMigrationService service;
        service.policy = PartialWeChatMigrationPolicy(volume_facts::standardizedPath(user_paths::home()), containerIdentifier);
        service.store = &ContainerMountStore::shared();
        service.enabled = false;  // only measuring
        return service.measure(account);
    };
}

WeChatAccountMigrationSheet::WeChatAccountMigrationSheet(DataDirItem item, std::string containerIdentifier,
                                                         Confirm onConfirm, std::function<void()> dismiss,
                                                         Measure measure, BackgroundRunner run, QWidget* parent)
    : QWidget(parent),
      item_(std::move(item)),
      containerIdentifier_(std::move(containerIdentifier)),
      onConfirm_(std::move(onConfirm)),
      dismiss_(std::move(dismiss)),
      measure_(std::move(measure)),
      run_(std::move(run)) {
    setObjectName(QStringLiteral("WeChatAccountMigrationSheet"));
    setFixedWidth(sheetWidth);
    setFont(AppDialogTypography::body());
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(18);

    auto* header = new QHBoxLayout();
    header->addWidget(new ThemedLabel(q(localized("微信账号迁移")), AppDialogTypography::title(),
                                      SystemColors::primaryLabel(), this));
    header->addStretch(1);
    header->addWidget(new ThemedLabel(q(path_components::lastComponent(item_.id())), AppDialogTypography::body(),
                                      SystemColors::secondaryLabel(), this));
    column->addLayout(header);

    auto* choice = new QVBoxLayout();
    choice->setSpacing(6);
    choice->addWidget(new ThemedLabel(q(localized("迁移方式")), AppDialogTypography::body(), SystemColors::primaryLabel(), this));
    auto* group = new QButtonGroup(this);
    // modeButton() uses the mode's numeric value as an index into modes_, so modeTitles() has to
    // list the modes in the order of the enum, with none left out.
    for (const auto& [mode, title] : WeChatAccountMigrationModel::modeTitles()) {
        auto* button = new QRadioButton(q(title), this);
        // Checked before the signal is connected: setMode() would otherwise run here, with modes_
        // not yet filled and block_ still null.
        button->setChecked(mode == model_.mode);
        const auto chosen = mode;
        connect(button, &QRadioButton::toggled, this, [this, chosen](bool on) {
            if (on) setMode(chosen);
        });
        // The sheet's width is fixed: a longer language's title takes a second line.
        wrapButtonTitle(button, sheetWidth - column->contentsMargins().left() - column->contentsMargins().right());
        group->addButton(button);
        modes_.push_back(button);
        choice->addWidget(button);
    }
    column->addLayout(choice);

    block_ = new QVBoxLayout();
    block_->setSpacing(8);
    column->addLayout(block_);
    column->addWidget((new ThemedLabel(q(localized("切换迁移方式前，需要先完整还原。其他微信数据不受此操作影响。")),
                                       AppDialogTypography::body(), SystemColors::secondaryLabel(), this))
                          ->wrapping());

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    cancel_ = new StyledButton(q(localized("取消")), StyledButton::Look::bordered, this);
    cancel_->setObjectName(QStringLiteral("cancel"));
    connect(cancel_, &QPushButton::clicked, this, [this] {
        // There is no cancellation before the first show, hence the test. Cancelling comes before
        // dismiss_, so a result that arrives while the sheet is closing is already ignored.
        if (cancellation_) cancellation_->cancel();
        if (dismiss_) dismiss_();
    });
    buttons->addWidget(cancel_);
    start_ = new StyledButton(q(localized("开始迁移")), StyledButton::Look::prominent, this);
    start_->setObjectName(QStringLiteral("start"));
    connect(start_, &QPushButton::clicked, this, [this] {
        // The sheet does not close itself here; that is left to the receiver. The sizes go along
        // as an optional, empty if none have arrived.
        if (model_.canStartSelectedMode() && onConfirm_) onConfirm_(model_.mode, model_.sizing);
    });
    buttons->addWidget(start_);
    column->addLayout(buttons);
    refresh();
}

// The background work holds its own reference to the cancellation, so it can still read it after
// the sheet is gone.
WeChatAccountMigrationSheet::~WeChatAccountMigrationSheet() {
    // A measurement still under way is dropped with the sheet.
    if (cancellation_) cancellation_->cancel();
}

QRadioButton* WeChatAccountMigrationSheet::modeButton(WeChatAccountMigrationModel::Mode mode) const {
    return modes_.at(static_cast<size_t>(mode));
}

// Serves code and clicks. Called from code, setChecked() emits toggled and re-enters this method
// with the same mode; the button is checked by then, so the nesting ends there and the block is
// just drawn twice. After a click the button is already checked and there is no nested call.
void WeChatAccountMigrationSheet::setMode(WeChatAccountMigrationModel::Mode mode) {
    model_.mode = mode;
    if (!modeButton(mode)->isChecked()) modeButton(mode)->setChecked(true);
    refresh();
}

void WeChatAccountMigrationSheet::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A sheet that is hidden and shown again gets another show event; started_ keeps it from
    // measuring twice.
    if (!started_) startMeasuring();
}

void WeChatAccountMigrationSheet::startMeasuring() {
    started_ = true;
    cancellation_ = TaskCancellation::make();
    auto cancellation = cancellation_;
    // The work writes this and the completion reads it. It needs no lock as long as the runner
    // calls the completion after the work has ended.
    auto result = std::make_shared<std::variant<std::monostate, WeChatAccountMigrationModel::Sizing, std::string>>();
    QPointer<WeChatAccountMigrationSheet> self = this;
    // Copies, so that the work does not reach through this: the sheet may be destroyed while the
    // folder is still being measured.
    const std::string account = item_.path;
    const std::string container = containerIdentifier_;
    const Measure measure = measure_;
    run_(
        [=] {
            TaskContext context = TaskContext::capture();
            context.cancellation = cancellation;
            TaskContextScope scope(std::move(context));
            try {
                *result = measure(account, container);
            } catch (const Error& error) {
                *result = localizedDescription(error);
            } catch (const std::exception& error) {
                *result = std::string(error.what());
            }
        },
        [=] {
            // Has to run on the interface thread, since it touches widgets. The pointer turns null
            // when the sheet is destroyed; the flag covers a sheet that was cancelled but still
            // exists.
            if (!self || cancellation->isCancelled()) return;
            if (auto* sizing = std::get_if<WeChatAccountMigrationModel::Sizing>(result.get()))
                self->model_.sizing = *sizing;
            else if (auto* message = std::get_if<std::string>(result.get()))
                self->model_.errorMessage = *message;
            self->refresh();
        });
}

void WeChatAccountMigrationSheet::refresh() {
    // deleteLater() waits for the event loop, so the old block is hidden at once and takes no room
    // beside the new one. Its labels are its children and go with it.
    if (blockContent_) {
        blockContent_->hide();
        blockContent_->deleteLater();
    }
    blockContent_ = new QWidget(this);
    blockContent_->setObjectName(QStringLiteral("sizeBlock"));
    auto* lines = new QVBoxLayout(blockContent_);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(8);
    using Kind = WeChatAccountMigrationModel::Line::Kind;
    for (const auto& line : model_.sizeBlock()) {
        switch (line.kind) {
            case Kind::measuring: {
                auto* row = new QHBoxLayout();
                row->addWidget(new ActivityIndicator(14, blockContent_));
                row->addWidget(new ThemedLabel(q(line.title), AppDialogTypography::body(), SystemColors::primaryLabel(),
                                               blockContent_));
                row->addStretch(1);
                lines->addLayout(row);
                break;
            }
            case Kind::size: {
                auto* row = new QHBoxLayout();
                row->addWidget(new ThemedLabel(q(line.title), AppDialogTypography::body(), SystemColors::primaryLabel(),
                                               blockContent_));
                row->addStretch(1);
                auto* value = new ThemedLabel(q(line.value), AppDialogTypography::body(), SystemColors::primaryLabel(),
                                              blockContent_);
                value->setObjectName(QStringLiteral("sizeValue"));
                row->addWidget(value);
                lines->addLayout(row);
                break;
            }
            case Kind::explanation:
                lines->addWidget((new ThemedLabel(q(line.title), AppDialogTypography::body(), SystemColors::secondaryLabel(),
                                                  blockContent_))
                                     ->wrapping());
                break;
            case Kind::error:
            case Kind::warning: {
                auto* warning = new ThemedLabel(q(line.title), AppDialogTypography::body(), SystemColors::orange(),
                                                blockContent_);
                warning->setObjectName(QStringLiteral("warning"));
                lines->addWidget(warning->wrapping());
                break;
            }
        }
    }
    block_->addWidget(blockContent_);
    start_->setEnabled(model_.canStartSelectedMode());
}

void WeChatAccountMigrationSheet::keyPressEvent(QKeyEvent* event) {
    // Goes through the button, so Escape stops the measurement and dismisses just as a click does.
    if (event->key() == Qt::Key_Escape) return cancel_->click();
    // While the start button is disabled, Return goes on to the base class, which passes it to the
    // parent widget.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && start_->isEnabled()) return start_->click();
    QWidget::keyPressEvent(event);
}

}  // namespace moorwick
