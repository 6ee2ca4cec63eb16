/*
 * Shows one job in a panel with a finished, a live and an observed layout, and provides the button
 * that has a blocking application quit before a retry. Observer calls reach refresh(), which
 * rebuilds the content through build() when the job needs another layout or result button, then
 * fills in the texts. A timer drives tick() while the live layout is up. refresh() also starts a
 * background journal check, whose answer can change the result button and leads back into
 * refresh(). Background work writes to shared values, and its completions test alive_ before they
 * touch a widget.
 */
#include "ui/tasks/MigrationTaskDetail.hpp"

#include "core/jobs/SystemUptime.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/FittingScrollArea.hpp"
#include "ui/kit/InterfaceObservation.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/tasks/AppMigrationTaskRecoveryView.hpp"
#include "ui/tasks/DataMigrationTaskRecoveryView.hpp"
#include "ui/tasks/TaskPresentation.hpp"
#include "ui/tasks/TaskProgressViews.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace moorwick {

using namespace task_presentation;
using task_detail::Layout;
using task_detail::ResultAction;

// --- The blocked application's button ---------------------------------------------------

BlockedAppMigrationButton::BlockedAppMigrationButton(AppMigrationStartBlock block, std::function<bool()> canRetry,
                                                     std::function<void()> retry, TaskViewServices services,
                                                     QWidget* parent)
    : QPushButton(parent),
      block_(std::move(block)),
      canRetry_(std::move(canRetry)),
      retry_(std::move(retry)),
      services_(services.completed()) {
    setObjectName("blockedAppButton");
    connect(this, &QPushButton::clicked, this, &BlockedAppMigrationButton::press);
    // Whether the application runs is followed while the button is shown.
    poll_ = new QTimer(this);
    // An application that quits just after a check is noticed at the next one, about a second
    // later, so the title can lag by that much.
    poll_->setInterval(1000);
    connect(poll_, &QTimer::timeout, this, &BlockedAppMigrationButton::refreshRunning);
    poll_->start();
    // Gives the button a title at once from the initial state; the check started next corrects it
    // when its answer arrives.
    refresh();
    refreshRunning();
}

BlockedAppMigrationButton::~BlockedAppMigrationButton() {
    *alive_ = false;
    // Ends a wait still going on in the background, whose answer nobody would take any more.
    if (waitCancellation_) waitCancellation_->cancel();
}

void BlockedAppMigrationButton::refreshRunning() {
    // Starts as true so that a missing answer counts as running, which leads to asking for a quit
    // and not to a retry beside a live application.
    auto running = std::make_shared<bool>(true);
    auto check = services_.blockIsRunning;
    services_.run([running, check, block = block_] { *running = check(block); },
                  [this, alive = alive_, running] {
                      if (!*alive) return;
                      running_ = *running;
                      refresh();
                  });
}

void BlockedAppMigrationButton::press() {
    // Asked before the background check, so a press on a job that can no longer be retried costs
    // nothing.
    if (!canRetry_()) return;
    // Asked at the press itself: the list may be a second old.
    auto running = std::make_shared<bool>(true);
    auto check = services_.blockIsRunning;
    services_.run([running, check, block = block_] { *running = check(block); },
                  [this, alive = alive_, running] {
                      // Two quick presses start two checks. The first to answer may set waiting_,
                      // and the second then returns here, so the application is not asked to quit
                      // twice.
                      if (!*alive || waiting_) return;
                      running_ = *running;
                      // A running application has to quit first, and setWaiting() retries
                      // afterwards; one that is not running is retried directly.
                      if (running_) setWaiting(true);
                      else retry_();
                      refresh();
                  });
}

// Enters or leaves the waiting state. Entering starts quitAndWait in the background, and its
// completion either retries the job or returns the button to normal.
void BlockedAppMigrationButton::setWaiting(bool waiting) {
    // At most one wait is current. The old token is cancelled and dropped, so the old completion
    // no longer matches waitCancellation_ and changes nothing.
    if (waitCancellation_) waitCancellation_->cancel();
    waitCancellation_.reset();
    waiting_ = waiting;
    refresh();
    if (!waiting || !canRetry_()) return;
    auto cancellation = TaskCancellation::make();
    waitCancellation_ = cancellation;
    auto outcome = std::make_shared<std::optional<bool>>();
    auto quit = services_.quitAndWait;
    services_.run(
        [cancellation, outcome, quit, block = block_] {
            // quit takes only the block, so the token reaches it through the task context, which
            // the scope makes current for the length of the call. Without this,
            // waitCancellation_->cancel() would have no way to end the wait.
            TaskContext context = TaskContext::capture();
            context.cancellation = cancellation;
            TaskContextScope scope(std::move(context));
            try {
                *outcome = quit(block);
            } catch (const std::exception&) {
                // Cancelled: the button went away or stopped waiting.
                outcome->reset();
            }
        },
        [this, alive = alive_, cancellation, outcome] {
            // Compares the tokens by identity: a completion whose wait was cancelled or replaced
            // must not end the state of the newer one.
            if (!*alive || cancellation != waitCancellation_) return;
            waitCancellation_.reset();
            // A cancelled or failed wait leaves no value and counts as false, like an application
            // that did not quit. canRetry_ is asked again because the job may have changed during
            // the wait.
            if (outcome->value_or(false) && canRetry_()) {
                // Stays waiting: the retried job replaces this one.
                retry_();
                return;
            }
            // Without a quit the button becomes usable again, and the running state is asked anew
            // since it may have changed meanwhile.
            waiting_ = false;
            refreshRunning();
            refresh();
        });
}

void BlockedAppMigrationButton::refresh() {
    setText(localizedText(task_detail::blockedButtonTitle(waiting_, running_)));
    // Only waiting disables the button; whether a retry is possible is tested at the press.
    setEnabled(!waiting_);
}

// --- The panel -------------------------------------------------------------------------------

MigrationTaskDetail::MigrationTaskDetail(std::shared_ptr<MigrationJob> job, TaskViewServices services, QWidget* parent)
    : QWidget(parent), job_(std::move(job)), services_(services.completed()) {
    setObjectName("taskDetail");
    setFont(AppDialogTypography::body());
    setFocusPolicy(Qt::StrongFocus);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    timer_ = new QTimer(this);
    timer_->setInterval(250);
    connect(timer_, &QTimer::timeout, this, &MigrationTaskDetail::tick);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Escape works only while the focus is on the panel or one of its children, which is why the
    // panel accepts focus and showEvent() takes it.
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, &MigrationTaskDetail::close);
    // Notifications are brought to the interface thread and merged, so a burst of job changes
    // costs few refreshes.
    observer_ = services_.center->addObserver(coalescedOnInterface(this, [this] { refresh(); }));
    // Has to be set before build(), which chooses the widgets by it.
    layout_ = task_detail::layoutOf(*job_);
    build();
    refresh();
}

MigrationTaskDetail::~MigrationTaskDetail() {
    *alive_ = false;
    // A recovery sheet belongs to the panel it was opened from. As a child it
    // is destroyed after this panel's own part is gone: its end must not
    // write into the panel then.
    if (sheet_) {
        disconnect(sheet_, &QObject::destroyed, this, nullptr);
        sheet_->close();
    }
    services_.center->removeObserver(observer_);
}

void MigrationTaskDetail::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    setFocus();
}

// An ignored mouse event goes on to the parent widget in Qt; accepting both keeps a click on an
// empty part of the panel from acting on what lies behind it.
void MigrationTaskDetail::mousePressEvent(QMouseEvent* event) { event->accept(); }
void MigrationTaskDetail::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

// The widget draws its own background, and the corners outside the radius of 16 stay unpainted.
void MigrationTaskDetail::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 16, 16);
    const bool dark = appearanceOf(this) == Appearance::dark;
    p.fillPath(shape, dark ? SystemColors::windowBackground().resolve(this) : QColor(Qt::white));
}

// isVisibleTo() asks whether the button would show if the panel did, so this works before the
// panel is on screen. It also passes over the buttons of replaced content, which build() hides at
// once but deletes later.
QPushButton* MigrationTaskDetail::button(const QString& title) const {
    for (auto* b : findChildren<QPushButton*>())
        if (b->text() == title && b->isVisibleTo(this)) return b;
    return nullptr;
}

// These labels exist only in some layouts, so a missing one reads as empty text.
QString MigrationTaskDetail::stateText() const { return state_ ? state_->text() : QString(); }
QString MigrationTaskDetail::messageText() const { return message_ ? message_->text() : QString(); }
QString MigrationTaskDetail::durationText() const { return duration_ ? duration_->text() : QString(); }
QString MigrationTaskDetail::noteText() const { return note_ && note_->isVisibleTo(this) ? note_->text() : QString(); }

// Only clears the shown job in the center; the job itself goes on, which is why the live layout's
// background button uses this too.
void MigrationTaskDetail::close() { services_.center->setDetailID(std::nullopt); }

void MigrationTaskDetail::showList() {
    services_.center->setDetailID(std::nullopt);
    services_.center->setShowsList(true);
}

// Replaces the whole content with that of layout_. The labels are created empty or with initial
// values, so refresh() has to follow to fill them.
void MigrationTaskDetail::build() {
    if (content_) {
        // deleteLater() leaves the old widgets alive until the event loop gets to them, so they
        // are hidden now to keep them from showing beside the new ones.
        content_->hide();
        content_->deleteLater();
    }
    // These pointed into the old content. Each layout sets only its own, and refresh() takes null
    // to mean that the layout has no such part.
    state_ = message_ = duration_ = note_ = nullptr;
    messageScroll_ = nullptr;
    overall_ = nullptr;
    cancel_ = pause_ = nullptr;
    blocked_ = nullptr;
    // Drops the update function along with the old card, so that tick() returns early until
    // buildLive() sets a new one.
    block_ = {};
    content_ = new QWidget(this);
    auto* column = new QVBoxLayout(content_);
    layout()->addWidget(content_);
    switch (layout_) {
        case Layout::finished: buildFinished(column); break;
        case Layout::live: buildLive(column); break;
        case Layout::observed: buildObserved(column); break;
    }
    content_->show();
    // Only the live layout has values that move between notifications; the others change through
    // refresh() alone.
    if (layout_ == Layout::live) timer_->start();
    else timer_->stop();
}

// The job's title, wrapped at word boundaries as the running card wraps it:
// a long title ("... onto a volume") is never cut within a word.
QLabel* MigrationTaskDetail::titleLabel() {
    auto* title = (new ThemedLabel(QString::fromStdString(displayTitle(job_->title())), AppDialogTypography::title(),
                                   SystemColors::primaryLabel(), content_))
                      ->wrapping();
    title->setObjectName("detailTitle");
    return title;
}

void MigrationTaskDetail::buildFinished(QVBoxLayout* column) {
    // Starts at the tallest size; fitFinishedHeight() lowers it once refresh() has set the
    // report's text.
    setFixedSize(finishedWidth, 450);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    column->addWidget(titleLabel());
    auto* stateRow = new QHBoxLayout();
    stateRow->setSpacing(6);
    const bool attention = job_->status() == MigrationJob::Status::attention;
    const DynamicColor& tint = attention ? SystemColors::orange() : SystemColors::primaryLabel();
    auto* icon = new SymbolLabel(resultIcon(job_->status(), job_->guardianPaused()), tint, 16, content_);
    icon->setObjectName("resultIcon");
    stateRow->addWidget(icon);
    state_ = new ThemedLabel(QString(), AppDialogTypography::body(), tint, content_);
    state_->setObjectName("detailState");
    stateRow->addWidget(state_, 1);
    column->addLayout(stateRow);
    // A job with an observed key gets no progress bar here; overall_ stays null and refresh()
    // skips it.
    if (!job_->observedKey) {
        overall_ = new TaskOverallProgress(job_->fraction(), content_);
        column->addWidget(overall_);
    }
    message_ = (new ThemedLabel(QString(), AppDialogTypography::body(), SystemColors::primaryLabel()))->wrapping()->selectable();
    message_->setObjectName("detailMessage");
    message_->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    auto* scroll = new FittingScrollArea(content_);
    scroll->setContent(message_);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    column->addWidget(scroll, 1);
    messageScroll_ = scroll;
    duration_ = new ThemedLabel(QString(), AppDialogTypography::body(), SystemColors::secondaryLabel(), content_);
    duration_->setObjectName("detailDuration");
    column->addWidget(duration_);
    auto* row = new QHBoxLayout();
    row->setSpacing(10);
    auto* list = new StyledButton(localizedText("任务列表"), StyledButton::Look::bordered, content_);
    connect(list, &QPushButton::clicked, this, &MigrationTaskDetail::showList);
    row->addWidget(list);
    // Remembered as the action this content was built for: resultActionButton() reads it next, and
    // refresh() compares against it to see whether a rebuild is due.
    shownAction_ = task_detail::resultAction(*job_, hasPendingDataRecovery_);
    if (QWidget* action = resultActionButton()) row->addWidget(action);
    row->addStretch();
    auto* close = new StyledButton(localizedText("关闭"), StyledButton::Look::bordered, content_);
    connect(close, &QPushButton::clicked, this, &MigrationTaskDetail::close);
    row->addWidget(close);
    column->addLayout(row);
}

// Returns null when the result offers nothing to do, and the row is then built without an action
// button.
QWidget* MigrationTaskDetail::resultActionButton() {
    switch (shownAction_) {
        case ResultAction::rollBackUpdate: {
            auto* rollBack = new StyledButton(localizedText("回退更新"), StyledButton::Look::bordered, content_);
            connect(rollBack, &QPushButton::clicked, this, [this] {
                // The action is fetched at the press, not when the button is built, so one that
                // has gone by then does nothing.
                if (auto action = job_->recoveryAction()) action();
            });
            return rollBack;
        }
        case ResultAction::blockedApplication: {
            MigrationTaskCenter* center = services_.center;
            // The token is taken when the button is built, so canRetry is always asked about that
            // attempt. The functions capture the center, the token and the job but not the panel.
            const auto token = job_->retryToken();
            auto job = job_;
            // Dereferences blockedAppStart, so resultAction() may choose this case only for a job
            // that has one.
            blocked_ = new BlockedAppMigrationButton(
                *job_->state().blockedAppStart, [center, token] { return center->canRetry(token); },
                [job] {
                    if (auto action = job->recoveryAction()) action();
                },
                services_, content_);
            return blocked_;
        }
        case ResultAction::handleProblem: {
            auto* handle = new StyledButton(localizedText("处理异常"), StyledButton::Look::bordered, content_);
            connect(handle, &QPushButton::clicked, this, &MigrationTaskDetail::handleProblem);
            return handle;
        }
        case ResultAction::none: break;
    }
    return nullptr;
}

void MigrationTaskDetail::buildLive(QVBoxLayout* column) {
    // The other layouts fix the panel's size, which sets both its minimum and maximum. Without
    // lifting these, a panel changing to live would keep the old size through adjustSize().
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    column->setContentsMargins(0, 0, 0, 0);
    auto* actions = new QWidget();
    auto* controls = new QVBoxLayout(actions);
    controls->setContentsMargins(0, 0, 0, 0);
    controls->setSpacing(10);
    note_ = (new ThemedLabel(QString(), systemFont(10), SystemColors::secondaryLabel(), actions))->wrapping();
    note_->setObjectName("detailNote");
    controls->addWidget(note_);
    auto* row = new QHBoxLayout();
    row->setSpacing(10);
    cancel_ = new StyledButton(localizedText("取消任务"), StyledButton::Look::bordered, actions);
    connect(cancel_, &QPushButton::clicked, this, [this] { services_.center->cancel({job_->id}); });
    row->addWidget(cancel_);
    pause_ = new StyledButton(localizedText("暂停"), StyledButton::Look::bordered, actions);
    pause_->setObjectName("detailPause");
    connect(pause_, &QPushButton::clicked, this, [this] {
        // The button acts on what it last showed: tick() stores the meaning of its title in this
        // property, so a state change not yet drawn cannot turn a press on pause into a resume.
        if (pause_->property("resumes").toBool()) services_.center->resume({job_->id});
        else services_.center->pause({job_->id});
        // Updates the controls at once, where the timer could take up to 250 ms.
        tick();
    });
    row->addWidget(pause_);
    row->addStretch();
    auto* background = new StyledButton(localizedText("加入后台"), StyledButton::Look::bordered, actions);
    connect(background, &QPushButton::clicked, this, &MigrationTaskDetail::close);
    row->addWidget(background);
    controls->addLayout(row);
    for (auto* b : actions->findChildren<QPushButton*>()) b->setFont(systemFont(12));
    // The row of controls is handed to the progress card, which comes back as a widget to place
    // and a function that tick() calls with each snapshot.
    block_ = data_progress_content::make(actions, content_);
    column->addWidget(block_.widget);
    // The size is fixed to what the still empty texts need; growToLiveContent() raises the height
    // once they are filled.
    adjustSize();
    setFixedSize(sizeHint());
}

// A job in this layout gets no cancel or pause button. The size is fixed for good, because the
// height fitting applies to the finished layout only.
void MigrationTaskDetail::buildObserved(QVBoxLayout* column) {
    setFixedSize(460, 300);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    column->addWidget(titleLabel());
    state_ = new ThemedLabel(QString(), AppDialogTypography::body(), SystemColors::secondaryLabel(), content_);
    state_->setObjectName("detailState");
    column->addWidget(state_);
    message_ = (new ThemedLabel(QString(), AppDialogTypography::body(), SystemColors::primaryLabel(), content_))
                   ->wrapping()
                   ->selectable();
    message_->setObjectName("detailMessage");
    column->addWidget(message_);
    if (job_->recoveryAction()) {
        auto* rollBack = new StyledButton(localizedText("回退更新"), StyledButton::Look::bordered, content_);
        connect(rollBack, &QPushButton::clicked, this, [this] {
            if (auto action = job_->recoveryAction()) action();
        });
        column->addWidget(rollBack, 0, Qt::AlignLeading);
    }
    column->addStretch();
    auto* row = new QHBoxLayout();
    auto* list = new StyledButton(localizedText("任务列表"), StyledButton::Look::bordered, content_);
    connect(list, &QPushButton::clicked, this, &MigrationTaskDetail::showList);
    row->addWidget(list);
    row->addStretch();
    auto* close = new StyledButton(localizedText("关闭"), StyledButton::Look::bordered, content_);
    connect(close, &QPushButton::clicked, this, &MigrationTaskDetail::close);
    row->addWidget(close);
    column->addLayout(row);
}

void MigrationTaskDetail::refresh() {
    // A job that ends while the panel is open switches it to the result at once.
    const Layout now = task_detail::layoutOf(*job_);
    // The button can change while the layout stays the same: when the pending check turns
    // hasPendingDataRecovery_ to true, resultAction() may pick another one, and only a rebuild can
    // show it.
    const bool actionChanged =
        now == Layout::finished && task_detail::resultAction(*job_, hasPendingDataRecovery_) != shownAction_;
    // Comes before the texts are set, because build() replaces the labels they go into.
    if (now != layout_ || actionChanged) {
        layout_ = now;
        build();
    }
    if (state_) state_->setText(QString::fromStdString(job_->stateTitle()));
    if (message_) message_->setText(QString::fromStdString(job_->message()));
    if (overall_) overall_->setFraction(job_->fraction());
    if (duration_)
        duration_->setText(localizedTextFormat("处理时间：%@", {taskDuration(job_->elapsed(systemUptime()))}));
    if (layout_ == Layout::live) tick();
    // Follows the message text, since the height is measured from it.
    fitFinishedHeight();
    refreshPendingCheck();
}

// A result of two lines left most of the tallest panel empty: the panel is
// as tall as its report, up to the tallest, where the report scrolls.
void MigrationTaskDetail::fitFinishedHeight() {
    if (layout_ != Layout::finished || !message_ || !messageScroll_) return;
    constexpr int tallest = 450, lowest = 240;
    // An earlier pass left the scroll area at a fixed height. It is released and the panel set to
    // its tallest, so that the room measured below does not depend on the previous report.
    messageScroll_->setMinimumHeight(0);
    messageScroll_->setMaximumHeight(QWIDGETSIZE_MAX);
    setFixedSize(finishedWidth, tallest);
    // Applies the sizes now, not at the next event loop pass, so the scroll area's width and
    // height can be read below. The outer layout goes first because it gives content_ its size.
    layout()->activate();
    content_->layout()->activate();
    // The report is shown whole where it fits, and scrolls in the room the
    // tallest panel leaves it.
    const int room = messageScroll_->height();
    const int report = message_->heightForWidth(messageScroll_->width());
    // A report that fits is shown whole with no scroll bar: the scroll area
    // sizes its text by a measure of its own that runs taller than the
    // text's lines, and would offer to scroll a report of one line.
    const int spare = message_->fontMetrics().lineSpacing() / 2;
    // With a line spacing of 20 the spare is 10. In a room of 200, a report of 20 gets a height of
    // 30 and no scroll bar, while one of 195 would need 205 and so gets the 200 and scrolls.
    const bool fits = report + spare <= room;
    messageScroll_->setVerticalScrollBarPolicy(fits ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    messageScroll_->setFixedHeight(fits ? report + spare : room);
    const int wanted = hasHeightForWidth() ? heightForWidth(finishedWidth) : sizeHint().height();
    // A wanted height of 180 becomes 240, and 600 becomes 450.
    setFixedHeight(std::clamp(wanted, lowest, tallest));
}

void MigrationTaskDetail::tick() {
    // Also covers calls from refresh() and the pause button: without a live card there is nothing
    // to update, and the pointers used below may be null.
    if (layout_ != Layout::live || !block_.update) return;
    block_.update(displayTitle(job_->title()), job_->progress->snapshot(), job_->fraction());
    const auto controls = task_detail::runControls(*job_);
    note_->setText(QString::fromStdString(controls.note.value_or("")));
    // Hidden rather than left empty, so that it takes no line in the layout.
    note_->setVisible(controls.note.has_value());
    cancel_->setEnabled(controls.cancelEnabled);
    pause_->setText(localizedText(controls.pauseResumes ? "继续" : "暂停"));
    // Read by the click handler to choose between resume and pause, so it has to change together
    // with the title.
    pause_->setProperty("resumes", controls.pauseResumes);
    pause_->setEnabled(controls.pauseEnabled);
    pause_->setToolTip(QString::fromStdString(controls.pauseHelp));
    growToLiveContent();
}

// The card's texts arrive with the job's progress, after the panel was sized,
// and are measured in their own fonts only once shown: the panel grows to
// their height (a taller script's lines among them) and never shrinks back,
// so that it does not jump from one tick to the next.
void MigrationTaskDetail::growToLiveContent() {
    if (layout_ != Layout::live) return;
    // At a height of 300, a wanted 320 raises the panel to 320; a later 290 leaves it there.
    const int wanted = hasHeightForWidth() ? heightForWidth(width()) : sizeHint().height();
    if (wanted > height()) setFixedHeight(wanted);
}

bool MigrationTaskDetail::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // Qt sends this request when a child's size needs change, which can happen between ticks. The
    // base class handles it first, so the layout is up to date when it is measured.
    if (event->type() == QEvent::LayoutRequest) growToLiveContent();
    return handled;
}

// Finds out in the background whether the journal still holds records of this job. It runs once
// for each change of the key.
void MigrationTaskDetail::refreshPendingCheck() {
    const std::string key = task_detail::pendingCheckKey(*job_);
    // This also ends the cycle with refresh(): the completion calls refresh(), which comes back
    // here with the same key and stops.
    if (key == pendingKey_) return;
    pendingKey_ = key;
    // If check 1 is still reading when the key changes, the counter goes to 2 and the answer of
    // check 1 is dropped. It is raised before the early return below, so a job that no longer
    // needs a check also drops an older answer.
    const uint64_t generation = ++pendingGeneration_;
    if (!task_detail::needsPendingCheck(*job_)) {
        hasPendingDataRecovery_ = false;
        return;
    }
    const auto scope = DataTaskRecoveryModel::scope(*job_);
    // Starts as true, so a check that leaves no answer counts as having pending records.
    auto answer = std::make_shared<bool>(true);
    ContainerMountStore* store = services_.store;
    services_.run(
        [store, scope, answer, savedPairs = services_.savedPairs] {
            std::optional<ContainerMountInspection> read;
            std::optional<std::vector<CustomDirConfig>> pairs;
            try {
                read = store->recordsForInspection();
                pairs = savedPairs();
            } catch (const std::exception&) {
                // If either read fails, the journal's result is dropped as well, so
                // hasPendingRecords() never judges it without the folder pairs having been read.
                read.reset();
            }
            *answer = task_detail::hasPendingRecords(read, scope, pairs);
        },
        [this, alive = alive_, generation, answer] {
            // A newer check (the status changed) or a closed panel: the flag stays.
            if (!*alive || generation != pendingGeneration_) return;
            hasPendingDataRecovery_ = *answer;
            // Shows the new answer: a changed flag can change the result action, and refresh()
            // then rebuilds the row.
            refresh();
        });
}

void MigrationTaskDetail::handleProblem() {
    switch (task_detail::problemTarget(*job_)) {
        case task_detail::ProblemTarget::applicationRecovery:
            presentSheet(new AppMigrationTaskRecoveryView(job_, services_, window()));
            break;
        case task_detail::ProblemTarget::screenOfCategory:
            // The main window hands the job to the screen that submitted it.
            services_.center->setRecoveryJobID(job_->id);
            break;
        case task_detail::ProblemTarget::dataRecovery:
            presentSheet(new DataMigrationTaskRecoveryView(job_, services_, window()));
            break;
    }
}

// Takes over a newly made sheet and allows one at a time: while one is open, the new one is
// deleted unseen. The argument has to be a QDialog, because it is cast to one without a check.
void MigrationTaskDetail::presentSheet(QWidget* sheet) {
    if (sheet_) {
        delete sheet;
        return;
    }
    // Closing the sheet destroys it, and its destroyed signal then clears sheet_; without this
    // attribute a closed sheet would block every later one.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet_ = sheet;
    QPointer<MigrationTaskDetail> self(this);
    connect(sheet, &QObject::destroyed, this, [self] {
        if (self) self->sheet_ = nullptr;
    });
    // open() returns at once and makes the sheet modal to its window, so the panel goes on
    // receiving job updates behind it.
    static_cast<QDialog*>(sheet)->open();
}

}  // namespace moorwick
