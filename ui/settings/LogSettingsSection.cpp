/*
 * Builds the log settings as a column of rows and keeps them in step with the settings store, the
 * log services and the operation state. A user action goes out to a service or the store, and
 * refresh() then redraws the rows from what is stored, without writing back.
 * refreshLogSettingsState() adds to this a new reading of the log's folder and a size measurement
 * in the background. Late background answers are dropped by means of alive_ and, for the size, a
 * generation number. The services passed in must already have log, operationState and run set, as
 * they are used unchecked.
 */
#include "ui/settings/LogSettingsSection.hpp"

#include "core/l10n/IsolatedValue.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"

#include "core/log/AppLogger.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/system/UserPaths.hpp"
#include "tasks/AppOperationState.hpp"
#include "ui/kit/AppSettingsStyle.hpp"
#include "ui/kit/AppSettingsViews.hpp"
#include "ui/kit/InterfaceObservation.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/settings/SettingsWidgets.hpp"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

namespace moorwick {

// The label and the value use different factors on purpose. For 10, the formatter gets 10000000
// bytes and so a whole number of megabytes, while the limit that is stored is 10 * 1048576 =
// 10485760 bytes.
LogSettingsSection::SizeChoice LogSettingsSection::sizeChoice(int mebibytes) {
    // Written as every size of the window is, in the locale's digits and
    // units; held in its own direction, so that read from the right it does
    // not put the unit before the number ("MB 10"). The choice counts
    // mebibytes, as the log's limit always did.
    const std::string shown = LocalizedByteCountFormatter::string(int64_t{mebibytes} * 1000000, byte_units::mb);
    return {QString::fromStdString(isolatedValue(shown)), int64_t{mebibytes} * 1048576};
}

// Seven sizes in rising order, then the unlimited choice. The value -1 stands for "no limit" and
// is also what the constructor looks for to place the separator.
std::vector<LogSettingsSection::SizeChoice> LogSettingsSection::sizeChoices() {
    std::vector<SizeChoice> choices;
    for (int mb : {1, 2, 5, 10, 20, 50, 100}) choices.push_back(sizeChoice(mb));
    choices.push_back({localizedText("不限"), -1});
    return choices;
}

// Builds the widgets first, then subscribes to changes, and calls refresh() last, since that
// touches nearly all of the widgets. No size is measured here: the size text stays empty until
// refreshLogSettingsState() has been called and its answer has arrived.
LogSettingsSection::LogSettingsSection(SettingsStore& store, const SettingsPageServices& services, QWidget* parent)
    : QWidget(parent), store_(store), services_(services) {
    setObjectName("logSettingsSection");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    logging_ = new AppSettingsToggle(localizedText("启用日志记录"), std::nullopt, localizedText("管理应用运行日志和诊断信息"),
                                     store_.flag(settings_keys::isLoggingEnabled), this);
    connect(logging_->control(), &QAbstractButton::toggled, this, [this](bool on) {
        // The log writes its key itself (and logs the switch).
        services_.log->setLoggingEnabled(on);
        // The write did not go through the store, so the store has to be told that the key
        // changed.
        store_.announce(settings_keys::isLoggingEnabled);
        refreshLogSettingsState();
    });
    column->addWidget(logging_);

    // The rows that make sense only while logging is on share this one parent, so refresh() can
    // show or hide them together.
    logRows_ = new QWidget(this);
    auto* rows = new QVBoxLayout(logRows_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    rows->addWidget(settingsDivider(logRows_));
    picker_ = new QComboBox();
    picker_->setAccessibleName(localizedText("最大日志大小"));
    for (const auto& choice : sizeChoices()) {
        // The separator takes an index of its own: the sizes are at 0 to 6, the separator at 7 and
        // the unlimited choice at 8. An index is therefore no position in sizeChoices(), and the
        // code goes by item data instead.
        if (choice.bytes == -1) picker_->insertSeparator(picker_->count());
        // Stored as qlonglong, the same type refresh() searches with, so that findData() compares
        // like with like.
        picker_->addItem(choice.label, QVariant::fromValue<qlonglong>(choice.bytes));
    }
    // activated is sent for a choice by the user, not for setCurrentIndex(), so refresh() can set
    // the picker without this handler storing the value again.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        const int64_t bytes = picker_->itemData(index).toLongLong();
        store_.setInteger(settings_keys::maxLogSize, bytes);
        // A size the user picked is never raised again at launch.
        store_.setInteger(settings_keys::maxLogSizeDefaultVersion, 1);
        refresh();
    });
    // The blank detail is a placeholder; refresh() writes the current size into it.
    sizeRow_ = new AppSettingsRow(localizedText("最大日志大小"), std::nullopt, QStringLiteral(" "), picker_, Qt::AlignVCenter,
                                  logRows_);
    rows->addWidget(sizeRow_);
    rows->addWidget(settingsDivider(logRows_));
    auto* locationButtons = new QWidget();
    auto* buttonRow = new QHBoxLayout(locationButtons);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->setSpacing(6);
    restore_ = new StyledButton(localizedText("恢复默认"), StyledButton::Look::bordered, locationButtons);
    // Going back to the default changes both the folder and the custom-path state, so both are
    // read again and the size is measured anew. The button then hides itself through refresh().
    connect(restore_, &QPushButton::clicked, this, [this] {
        services_.log->resetLogPathToDefault();
        refreshLogSettingsState();
    });
    change_ = new StyledButton(localizedText("更换位置"), StyledButton::Look::bordered, locationButtons);
    connect(change_, &QPushButton::clicked, this, &LogSettingsSection::chooseLogLocation);
    buttonRow->addWidget(restore_);
    buttonRow->addWidget(change_);
    locationRow_ = new AppSettingsRow(localizedText("日志位置"), std::nullopt, QStringLiteral(" "), locationButtons,
                                      Qt::AlignVCenter, logRows_);
    rows->addWidget(locationRow_);
    rows->addWidget(settingsDivider(logRows_));
    auto* block = new QWidget(logRows_);
    auto* blockLayout = new QVBoxLayout(block);
    blockLayout->setContentsMargins(16, 10, 16, 10);
    blockLayout->setSpacing(8);
    actions_ = new QWidget(block);
    finder_ = new StyledButton(localizedText("在 Finder 中查看"), StyledButton::Look::bordered, actions_);
    connect(finder_, &QPushButton::clicked, this, [this] { services_.log->openLogInFinder(); });
    export_ = new StyledButton(localizedText("导出诊断包"), StyledButton::Look::bordered, actions_);
    connect(export_, &QPushButton::clicked, this, [this] { services_.log->exportDiagnostics(); });
    clear_ = new StyledButton(localizedText("清空日志"), StyledButton::Look::destructive, actions_);
    connect(clear_, &QPushButton::clicked, this, [this] {
        // The callback runs once the log has been cleared, which may be after this section is
        // gone. The QPointer is null in that case and nothing is refreshed.
        services_.log->confirmAndClearLog([self = QPointer<LogSettingsSection>(this)] {
            if (self) self->refreshLogSettingsState();
        });
    });
    // The grid installs itself as the layout of actions_, where layOutActions() looks it up. It
    // must exist before the first call below.
    new QGridLayout(actions_);
    layOutActions();
    blockLayout->addWidget(actions_);
    blockLayout->addWidget((new ThemedLabel(localizedText("对外反馈问题请使用「导出诊断包」（默认自动脱敏），避免直接发送本地原始日志。"),
                                            AppSettingsStyle::secondaryFont(), SystemColors::secondaryLabel(), block))
                               ->wrapping());
    rows->addWidget(block);
    column->addWidget(logRows_);

    // The retry part hangs on the section itself, not on logRows_, so a failed removal stays
    // visible while logging is off.
    retryDivider_ = settingsDivider(this);
    column->addWidget(retryDivider_);
    retryRow_ = new QWidget(this);
    retryRow_->setFont(AppSettingsStyle::secondaryFont());
    auto* retryLayout = new QHBoxLayout(retryRow_);
    retryLayout->setContentsMargins(16, 10, 16, 10);
    retryLayout->setSpacing(16);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    texts->addWidget((new ThemedLabel(localizedText("旧的登录重签任务尚未完全关闭，请重试。"), AppSettingsStyle::secondaryFont(),
                                      SystemColors::orange(), retryRow_))
                         ->wrapping());
    retryError_ = (new ThemedLabel(QString(), AppSettingsStyle::secondaryFont(), SystemColors::secondaryLabel(), retryRow_))
                      ->wrapping()
                      ->selectable();
    retryError_->setObjectName("autoResignError");
    texts->addWidget(retryError_);
    retryLayout->addLayout(texts, 1);
    retry_ = new StyledButton(localizedText("重试"), StyledButton::Look::bordered, retryRow_);
    connect(retry_, &QPushButton::clicked, this, &LogSettingsSection::retryAutoResignCleanup);
    retryLayout->addWidget(retry_, 0, Qt::AlignVCenter);
    column->addWidget(retryRow_);

    // The observer is registered by number and must be removed in the destructor. The connection
    // to the store below needs no such step, as Qt drops it together with this object.
    stateObserver_ = services_.operationState->addObserver(coalescedOnInterface(this, [this] { refresh(); }));
    connect(&store_, &SettingsStore::changed, this, [this] { refresh(); });
    // Read before the first refresh(), which shows both values.
    logDirectory_ = services_.log->logDirectory();
    usingCustomPath_ = services_.log->isUsingCustomLogPath();
    refresh();
}

// Background work may still be running. Its completion holds a copy of the shared flag, so it can
// read false there after the section's own members are gone.
LogSettingsSection::~LogSettingsSection() {
    *alive_ = false;
    services_.operationState->removeObserver(stateObserver_);
}

// Call this after anything that may have changed the log's place or size. refresh() alone would go
// on showing the values read last time.
void LogSettingsSection::refreshLogSettingsState() {
    logDirectory_ = services_.log->logDirectory();
    usingCustomPath_ = services_.log->isUsingCustomLogPath();
    // A newer measurement replaces a running one: only the latest answer is shown.
    const uint64_t generation = ++sizeGeneration_;
    auto text = std::make_shared<std::string>();
    // The function and the result holder are copied into the work, which does not touch this, so
    // the measurement can finish even if the section is destroyed meanwhile.
    auto measure = services_.log->logSizeText;
    services_.run([text, measure] { *text = measure(); },
                  [this, alive = alive_, generation, text] {
                      // alive is tested first because sizeGeneration_ is a member and may no
                      // longer exist. If two measurements run as 1 and 2, the answer of 1 is
                      // dropped whether it comes before or after that of 2.
                      if (!*alive || generation != sizeGeneration_) return;
                      sizeText_ = *text;
                      refresh();
                  });
    // Shows the new folder at once; the old size text stays until the measurement answers.
    refresh();
}

// The panel opens in the current folder. Cancelling gives no value, and then neither the path nor
// the display changes.
void LogSettingsSection::chooseLogLocation() {
    const auto chosen = services_.log->chooseFolder(logDirectory_);
    if (!chosen || chosen->empty()) return;
    // The log keeps its file name; only its folder is chosen.
    services_.log->setLogPath(*chosen + "/Moorwick_Log.txt");
    refreshLogSettingsState();
}

// Runs the removal in the background and reports its outcome. retrying_ is set until the
// completion has run, which blocks a second start and, through refresh(), disables the button.
void LogSettingsSection::retryAutoResignCleanup() {
    if (retrying_) return;
    retrying_ = true;
    refresh();
    auto failure = std::make_shared<std::optional<LogDetails>>();
    auto retry = services_.log->retryAutoResignCleanup;
    services_.run(
        [retry, failure] {
            // Exceptions are caught inside the work and carried over in the shared holder, so a
            // failed retry still reaches the completion that resets retrying_.
            try {
                retry();
            } catch (const Error& error) {
                *failure = AppLogger::errorDetails(error, "error");
            } catch (const std::exception& error) {
                *failure = LogDetails{{"error_description", std::string(error.what())}};
            }
        },
        [this, alive = alive_, failure] {
            if (!*alive) return;
            if (*failure) AppLogger::shared().logContext("重试关闭开机重签任务失败", **failure, LogLevel::error);
            // Reset before the announcement, so that a refresh set off by it already finds the
            // retry finished.
            retrying_ = false;
            // The service removed the stored error, or stored the new one.
            store_.announce(settings_keys::autoResignPolicyError);
            refresh();
        });
}

// Redraws the rows from the store and the cached members. It may be called at any time and as
// often as needed, since it changes no setting.
void LogSettingsSection::refresh() {
    const bool enabled = store_.flag(settings_keys::isLoggingEnabled);
    {
        // Without the blocker, setChecked() would send toggled and the handler would switch the
        // log again, although the user did nothing.
        const QSignalBlocker block(logging_->control());
        logging_->control()->setChecked(enabled);
    }
    logRows_->setVisible(enabled);
    sizeRow_->detailLabel()->setText(localizedTextFormat("当前大小: %@", {sizeText_}));
    // A stored size that is no choice (another version wrote it) leaves the picker without one.
    const int64_t stored = store_.integer(settings_keys::maxLogSize);
    // findData() gives -1 when nothing matches, and setCurrentIndex(-1) clears the selection. A
    // stored -1 is a different matter: it matches the data of the unlimited choice.
    const int index = picker_->findData(QVariant::fromValue<qlonglong>(stored));
    picker_->setCurrentIndex(index);
    // The row shows the path with the home folder abbreviated; the tooltip keeps the full path.
    locationRow_->detailLabel()->setText(displayedValue(path_components::abbreviatingHome(logDirectory_, user_paths::home())));
    locationRow_->setToolTip(QString::fromStdString(logDirectory_));
    restore_->setVisible(usingCustomPath_);
    const std::string error = store_.text(settings_keys::autoResignPolicyError);
    retryDivider_->setVisible(!error.empty());
    retryRow_->setVisible(!error.empty());
    retryError_->setText(QString::fromStdString(error));
    // A retry must not start beside another running operation or a retry of its own. The operation
    // observer calls refresh(), so the button comes back when the other work ends.
    retry_->setEnabled(!services_.operationState->isBusy() && !retrying_);
}

void LogSettingsSection::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layOutActions();
}

// Runs on each resize, so it returns early when the arrangement would stay the same. The count is
// 0 on the first call, which makes that call place the buttons even though oneRow_ already starts
// as true.
void LogSettingsSection::layOutActions() {
    // All three in one row when they fit, else "清空日志" on a line of its own.
    auto* grid = static_cast<QGridLayout*>(actions_->layout());
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);
    // 16 is the two gaps of 8 between three buttons, and the 32 below is the block's left and
    // right margins of 16. Buttons of 120, 100 and 80 need 316, so they share a row from a section
    // width of 348 on.
    const int needed = finder_->sizeHint().width() + export_->sizeHint().width() + clear_->sizeHint().width() + 16;
    const int available = width() - 32;
    const bool oneRow = width() <= 0 || needed <= available;
    if (oneRow == oneRow_ && grid->count() == 3) return;
    oneRow_ = oneRow;
    // Taken out before they are added again, so that the grid holds one entry for each button and
    // its count stays 3. The buttons themselves are not deleted.
    for (auto* b : {finder_, export_, clear_}) grid->removeWidget(b);
    grid->addWidget(finder_, 0, 0);
    grid->addWidget(export_, 0, 1);
    grid->addWidget(clear_, oneRow ? 0 : 1, oneRow ? 2 : 0);
    // The empty fourth column takes the spare width, which keeps the buttons together at the
    // leading side.
    grid->setColumnStretch(3, 1);
}

bool LogSettingsSection::actionsInOneRow() const { return oneRow_; }
QString LogSettingsSection::sizeDetail() const { return sizeRow_->detailLabel()->text(); }
QString LogSettingsSection::locationDetail() const { return locationRow_->detailLabel()->text(); }
QString LogSettingsSection::locationHelp() const { return locationRow_->toolTip(); }
// isVisibleTo() asks whether the row would show if the section did, so the answer also holds while
// the section itself is not on screen.
bool LogSettingsSection::showsRetryRow() const { return retryRow_->isVisibleTo(this); }
bool LogSettingsSection::showsLogRows() const { return logRows_->isVisibleTo(this); }

}  // namespace moorwick
