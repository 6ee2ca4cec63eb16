/*
 * Builds the widgets of one task row once and afterwards only refills them from the job. The
 * constructor lays everything out and calls refresh(), which reads the job, sets texts, symbols
 * and visibility, and starts or stops the timer that calls it again. Button presses go to the task
 * center, except the checkbox, which changes the row's own flag and emits a signal. The row shares
 * ownership of the job but holds the center by reference, so the center has to outlive it.
 */
#include "ui/tasks/MigrationTaskRow.hpp"

#include "core/jobs/SystemUptime.hpp"
#include "ui/app-list/AppIconLoader.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/kit/ThemedStyleSheet.hpp"
#include "ui/tasks/TaskPresentation.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace moorwick {
namespace {

using namespace task_presentation;

// Tab focus alone lets the keyboard reach the button, while a mouse click leaves the focus where
// it was.
QToolButton* symbolButton(QWidget* parent, int side) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setFixedSize(side, side);
    button->setIconSize(QSize(16, 16));
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

// The colour is resolved against the button at the moment of the call and fixed in the picture, so
// a symbol follows a change of state or appearance only when this is called again.
void setSymbol(QToolButton* button, const std::string& symbol, const DynamicColor& color) {
    button->setIcon(QIcon(SymbolImage::pixmap(symbol, color.resolve(button), 32)));
}

QFont digits(QFont font) {
    return font;
}

}  // namespace

// refresh() touches nearly every member widget and the timer, so its first call has to stay after
// all of them have been created.
MigrationTaskRow::MigrationTaskRow(std::shared_ptr<MigrationJob> job, MigrationTaskCenter& center, bool selected,
                                   QWidget* parent)
    : QWidget(parent), job_(std::move(job)), center_(center), selected_(selected) {
    setObjectName("taskRow");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(10);

    checkbox_ = symbolButton(this, 24);
    checkbox_->setObjectName("taskCheckbox");
    checkbox_->setAccessibleName(localizedText("选择任务"));
    // The signal is emitted here and not in setSelected(), so code that sets the selection itself,
    // refresh() included, does not get its own change reported back. The flag is flipped first, so
    // the signal carries the new value.
    connect(checkbox_, &QToolButton::clicked, this, [this] {
        setSelected(!selected_);
        emit selectionToggled(QString::fromStdString(job_->id), selected_);
    });
    row->addWidget(checkbox_, 0, Qt::AlignVCenter);

    auto* info = new QVBoxLayout();
    info->setSpacing(5);
    auto* header = new QHBoxLayout();
    header->setSpacing(6);
    icon_ = new QLabel(this);
    icon_->setFixedSize(20, 20);
    icon_->setAlignment(Qt::AlignCenter);
    header->addWidget(icon_);
    const QString shownTitle = QString::fromStdString(displayTitle(job_->title()));
    title_ = new QPushButton(this);
    title_->setObjectName("taskTitle");
    title_->setFlat(true);
    title_->setCursor(Qt::PointingHandCursor);
    title_->setFont(systemFont(12));
    title_->setToolTip(shownTitle + QStringLiteral(" — ") + localizedText("查看任务详情"));
    // A style sheet fixes the title's palette as it was when the sheet was
    // set: it is written again, with its colour, whenever the appearance switches.
    themed_style::apply(title_, [](Appearance appearance) {
        return QStringLiteral("QPushButton { border: none; text-align: left; padding: 0; color: %1; }")
            .arg(cssColor(SystemColors::primaryLabel().resolve(appearance)));
    });
    // The Ignored policy drops the title's own width from the layout, so a long title is cut off
    // instead of widening the row. The minimum keeps a part of it pressable when space is short.
    title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    title_->setMinimumWidth(40);
    connect(title_, &QPushButton::clicked, this, &MigrationTaskRow::openDetail);
    header->addWidget(title_, 1);
    header->addSpacing(8);
    state_ = new ThemedLabel(QString(), systemFont(12), SystemColors::secondaryLabel(), this);
    state_->setObjectName("taskState");
    header->addWidget(state_);
    info->addLayout(header);

    message_ = new ThemedLabel(QString(), systemFont(10), SystemColors::secondaryLabel(), this);
    message_->setObjectName("taskMessage");
    message_->setWordWrap(true);
    info->addWidget(message_);
    // The progress line sits in a widget of its own so that bar and percentage can be hidden
    // together. It and the message above are alternatives: refresh() shows one of the two.
    progressLine_ = new QWidget(this);
    auto* progress = new QHBoxLayout(progressLine_);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(8);
    bar_ = new QProgressBar(progressLine_);
    bar_->setTextVisible(false);
    // A thousand steps let the bar move by tenths of a percent. The factor in refresh() has to
    // match this range.
    bar_->setRange(0, 1000);
    bar_->setFixedHeight(6);
    bar_->setAccessibleName(localizedText("总体进度"));
    progress->addWidget(bar_, 1);
    percent_ = new ThemedLabel(QString(), digits(systemFont(11)), SystemColors::secondaryLabel(), progressLine_);
    percent_->setObjectName("taskPercent");
    // A fixed width keeps the bar from changing its length as the percentage gains or loses a
    // digit.
    percent_->setFixedWidth(32);
    percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    progress->addWidget(percent_);
    info->addWidget(progressLine_);

    auto* times = new QHBoxLayout();
    start_ = new ThemedLabel(QString(), systemFont(12), SystemColors::secondaryLabel(), this);
    start_->setObjectName("taskStart");
    times->addWidget(start_);
    times->addSpacing(4);
    times->addStretch();
    duration_ = new ThemedLabel(QString(), digits(systemFont(12)), SystemColors::secondaryLabel(), this);
    duration_->setObjectName("taskDuration");
    times->addWidget(duration_);
    info->addLayout(times);
    row->addLayout(info, 1);

    auto* buttons = new QVBoxLayout();
    buttons->setSpacing(10);
    buttons->setAlignment(Qt::AlignCenter);
    detail_ = symbolButton(this, 26);
    detail_->setObjectName("taskDetail");
    detail_->setAccessibleName(localizedText("查看任务详情"));
    connect(detail_, &QToolButton::clicked, this, &MigrationTaskRow::openDetail);
    buttons->addWidget(detail_);
    pause_ = symbolButton(this, 24);
    pause_->setObjectName("taskPause");
    connect(pause_, &QToolButton::clicked, this, [this] {
        // Decided from the flags read when the row was last drawn, as the button shows them.
        const std::set<std::string> one{job_->id};
        // The property is written by refresh() together with the symbol, so a press does what the
        // visible symbol promises even if the job's flags have changed since the last tick.
        if (pause_->property("resumes").toBool()) center_.resume(one);
        else center_.pause(one);
        // Redrawing at once spares the wait of up to half a second for the next tick.
        refresh();
    });
    buttons->addWidget(pause_);
    remove_ = symbolButton(this, 26);
    remove_->setObjectName("taskRemove");
    remove_->setToolTip(localizedText("移除任务记录，不删除文件"));
    remove_->setAccessibleName(localizedText("移除任务记录"));
    // The center receives a set with this job's id alone. refresh() shows the button only on
    // finished rows.
    connect(remove_, &QToolButton::clicked, this, [this] { center_.removeFinished({job_->id}); });
    buttons->addWidget(remove_);
    row->addLayout(buttons);

    // The timer is not started here: the refresh() below does that, and only if the job is
    // unfinished.
    timer_ = new QTimer(this);
    timer_->setInterval(500);
    connect(timer_, &QTimer::timeout, this, &MigrationTaskRow::refresh);
    // The signal comes from a shared loader, and whichever icon became ready, the row simply asks
    // again for its own. Passing the row as context ends the connection when the row is destroyed.
    connect(&AppIconLoader::shared(), &AppIconLoader::iconReady, this, [this] { showIcon(); });
    refresh();
    // The symbols are pictures in the colours of the appearance they were
    // drawn in, and a finished row is drawn again only when its job changes.
    AppAppearance::redrawAfterSwitch(this, [this] { refresh(); });
}

// Also called by refresh() with the unchanged value, so it must not return early when nothing
// differs: the symbol may need redrawing in new colours.
void MigrationTaskRow::setSelected(bool selected) {
    selected_ = selected;
    setSymbol(checkbox_, selected ? "checkmark.square.fill" : "square",
              selected ? SystemColors::blue() : SystemColors::secondaryLabel());
    checkbox_->setAccessibleDescription(localizedText(selected ? "已选择" : "未选择"));
}

// The row opens no panel itself. It turns the center's list off and names the job whose detail is
// wanted.
void MigrationTaskRow::openDetail() {
    center_.setShowsList(false);
    center_.setDetailID(job_->id);
}

// An application icon has priority over the category symbol. When the loader has no picture yet,
// the label keeps what it shows and iconReady brings the row back here. The stored symbol name is
// cleared even then, so an empty iconSymbol() means that an application path was found, not that
// its picture has arrived.
void MigrationTaskRow::showIcon() {
    if (auto url = appIconPath(job_->category, job_->resources.paths)) {
        iconSymbol_.clear();
        if (auto pixmap = AppIconLoader::shared().icon(*url, 20, icon_->devicePixelRatioF())) icon_->setPixmap(*pixmap);
        return;
    }
    iconSymbol_ = categorySymbol(job_->category);
    icon_->setPixmap(SymbolImage::pixmap(iconSymbol_, SystemColors::secondaryLabel().resolve(this), 16));
}

// Runs on each timer tick, after a pause or resume, and after an appearance switch. Calling it
// repeatedly is harmless, since it sets values and adds no widgets or connections.
void MigrationTaskRow::refresh() {
    // Status, message and start time are taken from this one reading, so they belong together even
    // if the job moves on meanwhile.
    const auto state = job_->state();
    const bool finished = MigrationJob::isFinished(state.status);
    const bool observed = job_->observedKey.has_value();
    setSelected(selected_);
    showIcon();
    title_->setText(QString::fromStdString(displayTitle(job_->title())));
    state_->setText(QString::fromStdString(job_->stateTitle()));

    message_->setVisible(observed);
    progressLine_->setVisible(!observed);
    if (observed) {
        message_->setText(QString::fromStdString(state.message.rendered()));
        // At most two lines of the message.
        message_->setMaximumHeight(QFontMetrics(message_->font()).lineSpacing() * 2 + 2);
    } else {
        const double fraction = job_->fraction();
        // A fraction that is not finite becomes 0 before the clamp, because clamp lets
        // not-a-number through and converting that to int is undefined. A fraction of 0.5 gives
        // 500, and 1.7 gives 1000.
        bar_->setValue(static_cast<int>(std::clamp(std::isfinite(fraction) ? fraction : 0.0, 0.0, 1.0) * 1000));
        percent_->setText(task_presentation::percentText(fraction, formattingLocale()));
    }

    const QLocale locale = formattingLocale();
    if (state.startedAt) {
        const QDateTime start = toDateTime(*state.startedAt);
        start_->setText(localizedTextFormat("开始：%@", {startTimeText(start, locale).toStdString()}));
        start_->setToolTip(startDateTimeText(start, locale));
    } else {
        start_->setText(localizedText("尚未开始"));
        start_->setToolTip(QString());
    }
    // Running time is asked for at the current system uptime, whereas the start shown above is a
    // calendar time.
    duration_->setText(localizedTextFormat("处理时间：%@", {taskDuration(job_->elapsed(systemUptime()))}));

    const bool attention = state.status == MigrationJob::Status::attention;
    setSymbol(detail_, attention ? "exclamationmark.circle.fill" : "chevron.forward",
              attention ? SystemColors::orange() : SystemColors::secondaryLabel());
    // Remove and pause exclude each other: a finished job offers removal, an unfinished job of the
    // center's own offers pause or resume, and an unfinished observed job offers neither.
    remove_->setVisible(finished);
    if (finished) setSymbol(remove_, "trash", SystemColors::secondaryLabel());
    pause_->setVisible(!finished && !observed);
    if (!finished && !observed) {
        // Symbol, name, enabled state and the property read by the click handler come from one
        // reading of the control, so they cannot contradict each other.
        const auto control = job_->control->state();
        pause_->setProperty("resumes", control.pauseRequested);
        setSymbol(pause_, control.pauseRequested ? "play.fill" : "pause.fill", SystemColors::primaryLabel());
        pause_->setAccessibleName(localizedText(control.pauseRequested ? "继续" : "暂停"));
        pause_->setEnabled(!control.criticalSection && !control.cancelled);
        pause_->setToolTip(control.criticalSection ? localizedText("当前处于切换关键阶段，暂不支持暂停") : QString());
    }
    // Finished rows are drawn again only when the job changes.
    if (finished) timer_->stop();
    else if (!timer_->isActive()) timer_->start();
    // Setting the children repaints only them. The row's own tinted background needs this call to
    // follow a status change.
    update();
}

// Tints the row behind its children, which are painted after it, and reads the status afresh
// instead of relying on a value kept by refresh().
void MigrationTaskRow::paintEvent(QPaintEvent*) {
    if (job_->status() != MigrationJob::Status::attention) return;
    QPainter p(this);
    p.fillRect(rect(), SystemColors::orange().withAlpha(0.12).resolve(this));
}

QString MigrationTaskRow::stateText() const { return state_->text(); }
QString MigrationTaskRow::timeText() const { return start_->text(); }
QString MigrationTaskRow::durationText() const { return duration_->text(); }
// Visibility is asked relative to the row, so the answer is right even while the row itself is not
// on screen. The hidden alternative may hold old text and is reported as empty.
QString MigrationTaskRow::messageText() const { return message_->isVisibleTo(this) ? message_->text() : QString(); }
QString MigrationTaskRow::percentText() const { return progressLine_->isVisibleTo(this) ? percent_->text() : QString(); }
bool MigrationTaskRow::showsProgress() const { return progressLine_->isVisibleTo(this); }
bool MigrationTaskRow::isRefreshing() const { return timer_->isActive(); }
std::string MigrationTaskRow::iconSymbol() const { return iconSymbol_; }

}  // namespace moorwick
