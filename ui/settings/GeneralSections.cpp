/*
 * Builds four sections of the settings page and keeps each in step with the state it shows. A
 * constructor creates the rows, connects the controls, registers for changes and ends with
 * refresh, which derives visibility, enabled state and texts from the current sources. Switches
 * write to the settings store and are set from it again in refresh with their signals blocked, so
 * the store remains the one source of truth. Observers registered by id are removed in the
 * destructors, because the observed objects may live longer than the section.
 */
#include "ui/settings/GeneralSections.hpp"

#include "agents/AppLibraryAgentSync.hpp"
#include "privileged/LaunchReadinessChecker.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationNotificationService.hpp"
#include "ui/kit/ActivityIndicator.hpp"
#include "ui/kit/AppSettingsStyle.hpp"
#include "ui/kit/AppSettingsViews.hpp"
#include "ui/kit/InterfaceObservation.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/permissions/PermissionViews.hpp"
#include "ui/readiness/ReadinessCheckView.hpp"
#include "ui/settings/SettingsWidgets.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace moorwick {
namespace {

QVBoxLayout* column(QWidget* owner) {
    auto* layout = new QVBoxLayout(owner);
    // Without margins the group inside lines up with the edges of the section.
    layout->setContentsMargins(0, 0, 0, 0);
    return layout;
}

// A row of a card with the settings margins: a text block and a trailing button.
QWidget* noteRow(QWidget* parent, QWidget* texts, QWidget* button, int spacing) {
    // Creates the row but does not place it; the caller adds it to the card and keeps the pointer
    // if it has to be hidden later.
    auto* row = new QWidget(parent);
    row->setFont(AppSettingsStyle::secondaryFont());
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 10, 16, 10);
    layout->setSpacing(spacing);
    // Callers create the texts and the button without a parent, and the row takes ownership here.
    texts->setParent(row);
    // The stretch of 1 gives spare width to the texts, while the button keeps its own size.
    layout->addWidget(texts, 1);
    // A null button is allowed and leaves a row with text alone, as the progress row uses it.
    if (button) {
        button->setParent(row);
        layout->addWidget(button, 0, Qt::AlignVCenter);
    }
    return row;
}

}  // namespace

// --- Readiness --------------------------------------------------------------------------

ReadinessSection::ReadinessSection(std::shared_ptr<ReadinessCheckModel> model, const SettingsPageServices& services,
                                   std::function<void()> refreshAppStoreInstall, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), services_(services) {
    setObjectName("readinessSection");
    auto* readiness = services_.permissionReadiness;
    // The click handler keeps its own copy of the App Store callback, because it runs long after
    // the constructor's argument is gone. That callback may be empty.
    check_ = new PermissionCheckButton(readiness->level(), QString::fromStdString(readiness->attentionText()),
                                       [this, refreshAppStoreInstall] {
                                           model_->refresh();
                                           // The App Store's state is read again with the items.
                                           if (refreshAppStoreInstall) refreshAppStoreInstall();
                                       });
    auto* group = new AppSettingsGroup(localizedText("准备情况"), check_, this);
    ReadinessCheckView::Options options;
    // The group's header already carries the check button, so the checklist hides its own.
    options.refreshPlacement = ReadinessCheckView::RefreshPlacement::hidden;
    options.isEmbedded = true;
    options.showsLegacyPermissionReset = true;
    checklist_ = new ReadinessCheckView(options, model_, *services_.readinessViews, group->card());
    group->card()->addRow(checklist_);
    column(this)->addWidget(group);
    // The header button depends on two sources, the checklist model and the permission readiness,
    // so a change in either leads to the same refresh.
    modelObserver_ = model_->addObserver(coalescedOnInterface(this, [this] { refresh(); }));
    readinessObserver_ = readiness->addObserver(coalescedOnInterface(this, [this] { refresh(); }));
    refresh();
}

ReadinessSection::~ReadinessSection() {
    // The model is shared and can outlive this section. A callback left behind would call refresh
    // on a destroyed widget.
    model_->removeObserver(modelObserver_);
    services_.permissionReadiness->removeObserver(readinessObserver_);
}

void ReadinessSection::refresh() {
    auto* readiness = services_.permissionReadiness;
    check_->update(readiness->level(), QString::fromStdString(readiness->attentionText()));
    // Disabled while a check is running, so a second click cannot start another one.
    check_->button()->setEnabled(!model_->isChecking());
}

// --- Background agents ------------------------------------------------------------------

BackgroundAgentsSection::BackgroundAgentsSection(SettingsStore& store, const SettingsPageServices& services,
                                                 QWidget* parent)
    : QWidget(parent), store_(store), services_(services) {
    setObjectName("backgroundAgentsSection");
    group_ = new AppSettingsGroup(localizedText("Background agents"), nullptr, this);
    auto* card = group_->card();
    // Starts from the stored flag and is connected afterwards, so building the switch writes
    // nothing back to the store.
    disk_ = new AppSettingsToggle(
        localizedText("Disk maintenance agent"), std::nullopt,
        localizedText("At login or when an external drive reconnects, restore migrated data volumes and the app "
                      "library, and keep Moorwick-managed APFS data volumes hidden."),
        store_.flag(settings_keys::diskMaintenanceEnabled), card);
    card->addRow(disk_);
    card->addDivider();
    guardian_ = new AppSettingsToggle(
        localizedText("Application update guardian"), QStringLiteral("BETA"),
        localizedText("退出后仍在后台监测已迁移应用的更新，遇故障尝试自动恢复，结果见任务中心。并非所有应用都支持。"),
        store_.flag(settings_keys::updateGuardianEnabled), card);
    card->addRow(guardian_);
    // Switching only writes the key; the page reacts to the change.
    connect(disk_->control(), &QAbstractButton::toggled, this,
            [this](bool on) { store_.setFlag(settings_keys::diskMaintenanceEnabled, on); });
    // Nothing is applied from here directly; the write comes back through the store's changed
    // signal, which refreshes this section too.
    connect(guardian_->control(), &QAbstractButton::toggled, this,
            [this](bool on) { store_.setFlag(settings_keys::updateGuardianEnabled, on); });

    // Added by hand rather than with addDivider, because refresh needs the pointer to hide the
    // line together with its row.
    progressDivider_ = settingsDivider(card);
    card->rows()->addWidget(progressDivider_);
    auto* applying = new QWidget();
    auto* applyingRow = new QHBoxLayout(applying);
    applyingRow->setContentsMargins(0, 0, 0, 0);
    applyingRow->setSpacing(8);
    applyingRow->addWidget(new ActivityIndicator(14, applying));
    applyingRow->addWidget(new ThemedLabel(localizedText("Applying background settings…"), AppSettingsStyle::secondaryFont(),
                                           SystemColors::secondaryLabel(), applying));
    // Takes up the remaining width, so the indicator and its text stay together at the leading
    // edge.
    applyingRow->addStretch();
    progress_ = noteRow(card, applying, nullptr, 8);
    card->addRow(progress_);

    // The problem row gets its own divider as well, so progress and problem can appear
    // independently without leaving a stray line.
    problemDivider_ = settingsDivider(card);
    card->rows()->addWidget(problemDivider_);
    auto* texts = new QWidget();
    auto* textColumn = new QVBoxLayout(texts);
    textColumn->setContentsMargins(0, 0, 0, 0);
    textColumn->setSpacing(4);
    // Created empty; refresh supplies the text and shows this title for failures only.
    problemTitle_ = new ThemedLabel(QString(), AppSettingsStyle::secondaryFont(), SystemColors::red(), texts);
    problemTitle_->setObjectName("agentProblemTitle");
    textColumn->addWidget(problemTitle_);
    problemDetail_ = (new ThemedLabel(QString(), AppSettingsStyle::secondaryFont(), SystemColors::secondaryLabel(), texts))
                         ->wrapping()
                         ->selectable();
    problemDetail_->setObjectName("agentProblemDetail");
    textColumn->addWidget(problemDetail_);
    retry_ = new StyledButton(localizedText("重试"), StyledButton::Look::bordered);
    retry_->setFont(AppSettingsStyle::bodyFont());
    // Tells the synchronization that the selection changed although the switches stay as they are,
    // so the stored choice is taken up again.
    connect(retry_, &QPushButton::clicked, this, [this] { services_.agentSync->selectionDidChange(); });
    problem_ = noteRow(card, texts, retry_, 16);
    card->addRow(problem_);
    column(this)->addWidget(group_);

    syncObserver_ = services_.agentSync->addObserver([this] { refresh(); });
    stateObserver_ = services_.operationState->addObserver(coalescedOnInterface(this, [this] { refresh(); }));
    connect(&store_, &SettingsStore::changed, this, [this](const QString& key) {
        // Other settings share this signal; they do not affect this section and are ignored.
        if (key == settings_keys::diskMaintenanceEnabled || key == settings_keys::updateGuardianEnabled) refresh();
    });
    // Needed once by hand, since no observer has fired yet and the progress and problem rows would
    // otherwise start visible.
    refresh();
}

BackgroundAgentsSection::~BackgroundAgentsSection() {
    // Both callbacks capture this section, so they have to go before it does.
    services_.agentSync->removeObserver(syncObserver_);
    services_.operationState->removeObserver(stateObserver_);
}

void BackgroundAgentsSection::refresh() {
    const auto& sync = *services_.agentSync;
    // The switches cannot change in the middle of a run from this page.
    group_->setEnabled(!services_.operationState->blocksInteraction() && !sync.isSynchronizing());
    {
        // Without the blockers, setChecked would emit toggled, write the flag back to the store
        // and could lead into refresh again. The braces end the blocking right after the switches
        // are set.
        const QSignalBlocker a(disk_->control());
        const QSignalBlocker b(guardian_->control());
        // Read from the store each time, so a change made elsewhere shows up here too.
        disk_->control()->setChecked(store_.flag(settings_keys::diskMaintenanceEnabled));
        guardian_->control()->setChecked(store_.flag(settings_keys::updateGuardianEnabled));
    }
    progressDivider_->setVisible(sync.isSynchronizing());
    progress_->setVisible(sync.isSynchronizing());
    const bool failed = sync.errorMessage().has_value();
    // A failure outranks a retry: with both present the row shows the title and the error text.
    // With a retry alone, the title is hidden and the note stands by itself.
    const bool problem = failed || sync.guardianRetrying();
    problemDivider_->setVisible(problem);
    problem_->setVisible(problem);
    problemTitle_->setVisible(failed);
    if (failed) {
        problemTitle_->setText(localizedText("Background agent settings could not be applied."));
        // The failure as the synchronization gave it, untranslated.
        problemDetail_->setText(QString::fromStdString(*sync.errorMessage()));
    } else {
        // Also written when there is no problem at all, which has no visible effect because the
        // row is hidden then.
        problemDetail_->setText(localizedText("更新守护尚未就绪，正在重试…"));
    }
}

// isVisibleTo ignores whether the section itself is on screen, so the answer is right even before
// the page has been shown.
bool BackgroundAgentsSection::showsProgress() const { return progress_->isVisibleTo(this); }

QString BackgroundAgentsSection::problemText() const {
    if (!problem_->isVisibleTo(this)) return {};
    // A failure yields the title, a line break and the detail; a retry yields the detail alone.
    QString text = problemTitle_->isVisibleTo(this) ? problemTitle_->text() + QLatin1Char('\n') : QString();
    return text + problemDetail_->text();
}

// --- Task center ------------------------------------------------------------------------

TaskCenterSection::TaskCenterSection(SettingsStore& store, const SettingsPageServices& services, QWidget* parent)
    : QWidget(parent), store_(store), services_(services) {
    setObjectName("taskCenterSection");
    auto* group = new AppSettingsGroup(localizedText("任务中心"), nullptr, this);
    auto* card = group->card();
    notifications_ = new AppSettingsToggle(localizedText("迁移结果系统通知"), std::nullopt,
                                           localizedText("迁移完成或遇到异常需要处理时，通过 macOS 系统通知提醒你。"),
                                           store_.flag(settings_keys::migrationNotificationsEnabled), card);
    card->addRow(notifications_);
    connect(notifications_->control(), &QAbstractButton::toggled, this,
            [this](bool on) { store_.setFlag(settings_keys::migrationNotificationsEnabled, on); });
    // Stored so that the line above the permission hint can come and go with it.
    hintDivider_ = settingsDivider(card);
    card->rows()->addWidget(hintDivider_);
    auto* hintText = (new ThemedLabel(localizedText("系统通知权限未开启，请前往系统设置允许 Moorwick 发送通知。"),
                                      AppSettingsStyle::secondaryFont(), SystemColors::secondaryLabel()))
                         ->wrapping();
    auto* open = new StyledButton(localizedText("打开系统通知设置"), StyledButton::Look::bordered);
    open->setFont(AppSettingsStyle::bodyFont());
    // Calls a static function and captures nothing, so this connection does not depend on the
    // section's state.
    connect(open, &QPushButton::clicked, this, [] { MigrationNotificationService::openSystemNotificationSettings(); });
    hint_ = noteRow(card, hintText, open, 16);
    hint_->setObjectName("notificationHint");
    card->addRow(hint_);
    card->addDivider();
    clear_ = new AppSettingsToggle(localizedText("退出后清理已完成的任务列表"), std::nullopt, QString(),
                                   store_.flag(settings_keys::clearCompletedTasksOnExit), card);
    card->addRow(clear_);
    connect(clear_->control(), &QAbstractButton::toggled, this,
            [this](bool on) { store_.setFlag(settings_keys::clearCompletedTasksOnExit, on); });
    column(this)->addWidget(group);
    // Refreshes on any key. Qt drops the connection when the section is destroyed, which is why
    // this class needs no destructor of its own.
    connect(&store_, &SettingsStore::changed, this, [this] { refresh(); });
    refresh();
}

bool TaskCenterSection::showsPermissionHint() const { return hint_->isVisibleTo(this); }

void TaskCenterSection::refresh() {
    const bool on = store_.flag(settings_keys::migrationNotificationsEnabled);
    {
        // Setting the switches from the store must not count as the user's action, or each refresh
        // could write the flags again.
        const QSignalBlocker a(notifications_->control());
        const QSignalBlocker b(clear_->control());
        notifications_->control()->setChecked(on);
        clear_->control()->setChecked(store_.flag(settings_keys::clearCompletedTasksOnExit));
    }
    // A denied permission keeps the switch on and shows the way to System Settings.
    const bool denied =
        services_.notifications->authorizationStatus() == MigrationNotificationService::AuthorizationStatus::denied;
    // Shown only when both hold. Notifications switched off with permission denied shows no hint,
    // and neither does any status other than denied.
    hintDivider_->setVisible(on && denied);
    hint_->setVisible(on && denied);
}

// --- Search exclusion -------------------------------------------------------------------

SearchExclusionSection::SearchExclusionSection(const SettingsPageServices& services, QWidget* parent)
    : QWidget(parent), services_(services) {
    setObjectName("searchExclusionSection");
    auto* group = new AppSettingsGroup(localizedText("排除外盘应用索引"), nullptr, this);
    check_ = new StyledButton(localizedText("检查"), StyledButton::Look::bordered);
    connect(check_, &QPushButton::clicked, this, [this] {
        // The handler is optional, so it is tested again at the click even though refresh disables
        // the button without it.
        if (services_.onOpenSearchExclusion) services_.onOpenSearchExclusion();
    });
    // The single space is a placeholder; refresh writes the real text into the detail label before
    // the constructor ends.
    row_ = new AppSettingsRow(localizedText("排除外盘应用索引"), std::nullopt, QStringLiteral(" "), check_,
                              Qt::AlignVCenter, group->card());
    group->card()->addRow(row_);
    column(this)->addWidget(group);
    stateObserver_ = services_.operationState->addObserver(coalescedOnInterface(this, [this] { refresh(); }));
    refresh();
}

SearchExclusionSection::~SearchExclusionSection() { services_.operationState->removeObserver(stateObserver_); }

QString SearchExclusionSection::detailText() const { return row_->detailLabel()->text(); }

void SearchExclusionSection::refresh() {
    // A missing predicate counts as "cannot open", the same as one that answers false.
    const bool canOpen = services_.canOpenSearchExclusion && services_.canOpenSearchExclusion();
    QString detail = localizedText("避免 Spotlight 同时索引本地入口和外盘应用，导致搜索结果重复。");
    // The request to choose a storage path goes on a second line, so the explanation above it
    // stays in place.
    if (!canOpen) detail += QLatin1Char('\n') + localizedText("请先选择外部存储路径");
    row_->detailLabel()->setText(detail);
    // A busy program disables the button without changing the text, whereas canOpen being false
    // both disables it and adds the second line.
    check_->setEnabled(canOpen && !services_.operationState->isBusy() && static_cast<bool>(services_.onOpenSearchExclusion));
}

}  // namespace moorwick
