/*
 * Builds the task page and keeps it in step with the task center, the operation state and the
 * store of records. The constructor lays out the widgets, then registers two observers: changes to
 * jobs lead to jobsChanged, changes to records to refreshSummaryIfKeyChanged. The selection is a
 * set of job ids that passes through keptSelection whenever it is set or the jobs change, and the
 * buttons act on that set. The summary behind the badge is read through services_.run under a key
 * and a generation number, so unchanged input costs no read and a late result is dropped. Widgets,
 * rows and summary are touched on the interface side; the reading step gets copies and shared
 * holders only.
 */
#include "ui/tasks/MigrationTaskList.hpp"

#include "data/journal/ContainerMountStore.hpp"
#include "tasks/AppOperationState.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/InterfaceObservation.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/kit/ThemedStyleSheet.hpp"
#include "ui/tasks/DataMigrationTaskRecoveryView.hpp"
#include "ui/tasks/MigrationTaskRow.hpp"
#include "ui/tasks/TaskPresentation.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

namespace moorwick {
namespace {

// The list's panel: the list surface with a faint outline.
class ListPanel : public QFrame {
public:
    explicit ListPanel(QWidget* parent) : QFrame(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        // Inset by half a pixel so that the one pixel outline falls inside the widget instead of
        // being cut at its edge.
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        p.fillPath(shape, AppSurfaceColors::content().resolve(this));
        p.setPen(QPen(SystemColors::primary().withAlpha(0.08).resolve(this), 1));
        p.drawPath(shape);
    }
};

// The orange mark inside the pending button; paintBadge shows it only while the summary asks for
// attention.
class Dot : public QWidget {
public:
    explicit Dot(QWidget* parent) : QWidget(parent) { setFixedSize(6, 6); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(SystemColors::orange().resolve(this));
        p.drawEllipse(rect());
    }
};

QFrame* taskListDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    line->setForegroundRole(QPalette::Midlight);
    return line;
}

}  // namespace

// The observers come last because their callbacks use widgets made above them. Center, operation
// state and store are used without a null check, so completed() has to supply them.
MigrationTaskList::MigrationTaskList(TaskViewServices services, QWidget* parent)
    : QWidget(parent), services_(services.completed()) {
    setObjectName("taskList");
    // The panel, the rows and every label on them take their appearance from
    // the canvas; the rows draw their symbols again after a switch (MigrationTaskRow).
    AppAppearance::paintCanvas(this, AppSurfaceColors::canvas());
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    auto* header = new QWidget(this);
    header->setFixedHeight(48);
    auto* bar = new QHBoxLayout(header);
    bar->setContentsMargins(10, 0, 10, 0);
    bar->setSpacing(12);
    bar->addStretch();
    // The title stays empty because dot, text and badge are laid out inside the button. Its own
    // size hint therefore knows nothing of them, and paintBadge sets the width from the layout.
    pending_ = new StyledButton(QString(), StyledButton::Look::bordered, header);
    pending_->setObjectName("pendingItems");
    pending_->setToolTip(localizedText("查看全部待处理项"));
    auto* label = new QHBoxLayout(pending_);
    // As much room beside its title as the other bordered buttons leave.
    label->setContentsMargins(14, 0, 14, 0);
    label->setSpacing(5);
    dot_ = new Dot(pending_);
    label->addWidget(dot_);
    label->addWidget(new ThemedLabel(localizedText("查看全部待处理项"), systemFont(12), SystemColors::primaryLabel(), pending_));
    badge_ = new QLabel(pending_);
    // The style sheet in paintBadge selects the label by this name; change both together.
    badge_->setObjectName("pendingBadge");
    QFont badgeFont = systemFont(10, QFont::DemiBold);
    badge_->setFont(badgeFont);
    badge_->setContentsMargins(5, 1, 5, 1);
    label->addWidget(badge_);
    connect(pending_, &QPushButton::clicked, this, &MigrationTaskList::showAllPendingItems);
    bar->addWidget(pending_);
    selectAll_ = new StyledButton(QString(), StyledButton::Look::bordered, header);
    selectAll_->setObjectName("selectAll");
    connect(selectAll_, &QPushButton::clicked, this,
            [this] { setSelection(task_list::toggledSelectAll(services_.center->jobs(), selection_)); });
    bar->addWidget(selectAll_);
    clear_ = new StyledButton(localizedText("清空已完成"), StyledButton::Look::bordered, header);
    clear_->setObjectName("clearCompleted");
    clear_->setToolTip(localizedText("只清空已完成的任务记录，不删除文件"));
    connect(clear_, &QPushButton::clicked, this, [this] { services_.center->clearCompleted(); });
    bar->addWidget(clear_);
    page->addWidget(header);

    auto* panel = new ListPanel(this);
    auto* body = new QVBoxLayout(panel);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    empty_ = new ThemedLabel(localizedText("暂无迁移任务"), systemFont(13), SystemColors::secondaryLabel(), panel);
    empty_->setObjectName("noTasks");
    static_cast<QLabel*>(empty_)->setAlignment(Qt::AlignCenter);
    empty_->setMinimumHeight(60);
    body->addWidget(empty_);
    scroll_ = new QScrollArea(panel);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    // Without its own fill, the scroll area lets the surface drawn by ListPanel show through.
    scroll_->viewport()->setAutoFillBackground(false);
    auto* rows = new QWidget();
    rows->setAutoFillBackground(false);
    rowsLayout_ = new QVBoxLayout(rows);
    rowsLayout_->setContentsMargins(10, 10, 10, 10);
    rowsLayout_->setSpacing(0);
    // The stretch takes the spare height, so a few rows stay at the top. It has to remain the last
    // item.
    rowsLayout_->addStretch();
    // The scroll area takes ownership of the rows widget, which was made without a parent. Qt
    // wants the layout in place before this call.
    scroll_->setWidget(rows);
    body->addWidget(scroll_, 1);
    body->addWidget(taskListDivider(panel));
    auto* actions = new QHBoxLayout();
    actions->setContentsMargins(10, 10, 10, 10);
    actions->setSpacing(8);
    pause_ = new StyledButton(localizedText("暂停"), StyledButton::Look::bordered, panel);
    pause_->setObjectName("pauseSelection");
    resume_ = new StyledButton(localizedText("继续"), StyledButton::Look::bordered, panel);
    resume_->setObjectName("resumeSelection");
    cancel_ = new StyledButton(localizedText("取消任务"), StyledButton::Look::bordered, panel);
    cancel_->setObjectName("cancelSelection");
    // Each passes the whole selection; the center skips what it cannot act on.
    connect(pause_, &QPushButton::clicked, this, [this] { services_.center->pause(selection_); });
    connect(resume_, &QPushButton::clicked, this, [this] { services_.center->resume(selection_); });
    connect(cancel_, &QPushButton::clicked, this, [this] { services_.center->cancel(selection_); });
    actions->addWidget(pause_);
    actions->addWidget(resume_);
    actions->addWidget(cancel_);
    actions->addStretch();
    body->addLayout(actions);
    auto* margins = new QVBoxLayout();
    margins->setContentsMargins(10, 2, 10, 10);
    margins->addWidget(panel);
    page->addLayout(margins, 1);

    centerObserver_ = services_.center->addObserver(coalescedOnInterface(this, [this] { jobsChanged(); }));
    stateObserver_ =
        services_.operationState->addObserver(coalescedOnInterface(this, [this] { refreshSummaryIfKeyChanged(); }));
    // The observers report later changes only, so the first fill is asked for here.
    jobsChanged();
}

// A summary read may still be under way. Its completion holds a copy of alive_ and returns once
// this is false, before it touches a member.
MigrationTaskList::~MigrationTaskList() {
    *alive_ = false;
    services_.center->removeObserver(centerObserver_);
    services_.operationState->removeObserver(stateObserver_);
}

// rows_ is sorted by id, so the screen order comes from shownIDs_. at() throws for an id without a
// row, which is why jobsChanged replaces both together.
std::vector<MigrationTaskRow*> MigrationTaskList::rows() const {
    std::vector<MigrationTaskRow*> shown;
    for (const auto& id : shownIDs_) shown.push_back(rows_.at(id));
    return shown;
}

// Ids that match no current job are dropped first, so callers may pass an outdated set.
void MigrationTaskList::setSelection(std::set<std::string> selection) {
    selection_ = task_list::keptSelection(services_.center->jobs(), selection);
    for (auto& [id, row] : rows_) row->setSelected(selection_.count(id) > 0);
    refreshActions();
}

void MigrationTaskList::jobsChanged() {
    const auto jobs = services_.center->jobs();
    const auto shown = task_list::shownOrder(jobs);
    std::vector<std::string> ids;
    for (const auto& job : shown) ids.push_back(job->id);
    // Removed jobs never stay selected.
    selection_ = task_list::keptSelection(jobs, selection_);
    // The layout is rebuilt only when the ids or their order differ. A mere change of progress or
    // state goes straight to the refresh of the existing rows below.
    if (ids != shownIDs_) {
        std::map<std::string, MigrationTaskRow*> kept;
        for (auto& [id, row] : rows_) {
            auto job = services_.center->job(id);
            // A row survives only if the center still has the very same job object under its id; a
            // new job with a reused id gets a new row. deleteLater lets a signal that the row is
            // just sending finish first.
            if (job && job == row->job()) kept[id] = row;
            else row->deleteLater();
        }
        // The rows in their new order, each followed by a taskListDivider.
        while (rowsLayout_->count() > 0) {
            auto* item = rowsLayout_->takeAt(0);
            // takeAt hands over the layout item but not its widget. Dividers are dropped here,
            // while rows are either kept or already due for deletion. The stretch has no widget.
            if (auto* w = item->widget(); w && !dynamic_cast<MigrationTaskRow*>(w)) w->deleteLater();
            delete item;
        }
        for (const auto& job : shown) {
            MigrationTaskRow* row = kept.count(job->id) ? kept[job->id] : nullptr;
            if (!row) {
                row = new MigrationTaskRow(job, *services_.center, selection_.count(job->id) > 0);
                // Connected once, when the row is made; a kept row must not be connected again.
                // The toggle works on a copy and goes through setSelection, so the other rows and
                // the buttons follow.
                connect(row, &MigrationTaskRow::selectionToggled, this, [this](const QString& id, bool selected) {
                    auto next = selection_;
                    if (selected) next.insert(id.toStdString());
                    else next.erase(id.toStdString());
                    setSelection(next);
                });
            }
            kept[job->id] = row;
            // With A kept and C new in the order C, A, the layout becomes C, line, A, line,
            // stretch. Adding a row also gives it the rows widget as parent.
            rowsLayout_->addWidget(row);
            auto* line = taskListDivider(rowsLayout_->parentWidget());
            rowsLayout_->addWidget(line);
            row->show();
            line->show();
        }
        rowsLayout_->addStretch();
        rows_ = std::move(kept);
        shownIDs_ = std::move(ids);
    }
    for (auto& [id, row] : rows_) {
        row->setSelected(selection_.count(id) > 0);
        row->refresh();
    }
    empty_->setVisible(jobs.empty());
    scroll_->setVisible(!jobs.empty());
    refreshActions();
    refreshSummaryIfKeyChanged();
}

void MigrationTaskList::refreshActions() {
    const auto jobs = services_.center->jobs();
    // With no jobs the title is 全选 whatever everyJobSelected says, and the button is disabled.
    selectAll_->setText(localizedText(!jobs.empty() && task_list::everyJobSelected(jobs, selection_) ? "取消全选" : "全选"));
    selectAll_->setEnabled(!jobs.empty());
    clear_->setEnabled(task_list::canClearCompleted(jobs));
    const auto actions = task_list::selectionActions(jobs, selection_);
    pause_->setEnabled(actions.canPause);
    resume_->setEnabled(actions.canPause);
    cancel_->setEnabled(actions.canCancel);
}

// The key joins job count, records revision and whether the sheet is open. An equal key means the
// last read still stands, so frequent job updates do not read the journal each time.
void MigrationTaskList::refreshSummaryIfKeyChanged() {
    const std::string key = task_list::summaryKey(services_.center->jobs().size(),
                                                  services_.operationState->recordsRevision(), sheet_ != nullptr);
    if (key == summaryKey_) return;
    summaryKey_ = key;
    // If read 1 is still running when the key changes, read 2 starts with generation 2; read 1
    // then finds 1 != 2 and leaves the summary alone.
    const uint64_t generation = ++summaryGeneration_;
    auto read = std::make_shared<std::optional<ContainerMountInspection>>();
    auto pairs = std::make_shared<std::optional<std::vector<CustomDirConfig>>>();
    ContainerMountStore* store = services_.store;
    // The first function captures no this, only the store pointer, the pair reader and the
    // holders, so it can run on after the list is gone. The second tests alive before the
    // generation, since the generation is itself a member.
    services_.run(
        [store, read, pairs, savedPairs = services_.savedPairs] {
            // The journal is never read on the interface thread; a failed read is an empty summary.
            try {
                *read = store->recordsForInspection();
                *pairs = savedPairs();
            } catch (const std::exception&) {
                // If the records were read but savedPairs threw, the records are dropped too, so
                // no summary is made from half the input.
                read->reset();
            }
        },
        [this, alive = alive_, generation, read, pairs] {
            // A newer key replaced this read: the summary stays as the newer one leaves it.
            if (!*alive || generation != summaryGeneration_) return;
            summary_ = task_list::pendingSummary(*read, *pairs);
            paintBadge();
            emit summaryChanged();
        });
    // While the read is under way the badge keeps showing the previous summary, at first the
    // default one.
    paintBadge();
}

// Dot and badge are independent: the dot follows attention, the badge needs a count of at least 1.
// The fill is resolved per appearance inside the function, so it is not fixed to one theme.
void MigrationTaskList::paintBadge() {
    dot_->setVisible(summary_.attention);
    badge_->setVisible(summary_.count >= 1);
    badge_->setText(task_presentation::formattingLocale().toString(summary_.count));
    const DynamicColor fill = (summary_.attention ? SystemColors::orange() : SystemColors::secondaryLabel()).withAlpha(0.18);
    themed_style::apply(badge_, [fill](Appearance appearance) {
        return QStringLiteral("QLabel#pendingBadge { background: %1; border-radius: 7px; }").arg(cssColor(fill.resolve(appearance)));
    });
    // Comes last because hidden widgets do not count in the layout's hint and the text changes its
    // width: going from 9 to 10 widens the button.
    pending_->setMinimumWidth(pending_->layout()->sizeHint().width());
}

// One sheet at a time: a further call while it is open does nothing.
void MigrationTaskList::showAllPendingItems() {
    if (sheet_) return;
    auto* sheet = new DataMigrationTaskRecoveryView(nullptr, services_, window());
    // Closing has to destroy the sheet, because the destroyed signal is what clears sheet_ and
    // allows the next one.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet_ = sheet;
    // The sheet's parent is the window, not this list, so either may go first; self turns null
    // once the list is gone.
    QPointer<MigrationTaskList> self(this);
    connect(sheet, &QObject::destroyed, this, [self] {
        if (!self) return;
        // Cleared before the refresh, because the key contains whether a sheet is open. That
        // changes the key, and the summary is read again after the user's work in the sheet.
        self->sheet_ = nullptr;
        self->refreshSummaryIfKeyChanged();
    });
    refreshSummaryIfKeyChanged();
    sheet->open();
}

}  // namespace moorwick
