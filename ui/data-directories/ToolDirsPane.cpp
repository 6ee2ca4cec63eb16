/*
 * Shows the known tool directories as a statistics bar, a column header and a stack that holds a
 * spinner, an empty-state message or the scrolling row list. The pane stores no directory data:
 * refresh() reads the screen's state, picks one page of the stack and, for the list page, passes
 * the filtered items to rebuildRows(). Clicks go the other way, through callbacks into the
 * screen's settings and actions, and become visible here at the next refresh(). Rows and
 * visibility chips are replaced only when a remembered key of what they show has changed, so
 * frequent refreshes leave unchanged widgets alone.
 */
#include "ui/data-directories/ToolDirsPane.hpp"

#include "ui/kit/InterfaceText.hpp"

#include "core/l10n/Localization.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "ui/data-browser/DataDirRowView.hpp"
#include "ui/data-browser/DirectoryVisibility.hpp"
#include "ui/data-directories/DataDirsListing.hpp"
#include "ui/data-directories/DataDirsStatistics.hpp"
#include "ui/data-directories/DataDirsWidgets.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/kit/ThemedStyleSheet.hpp"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <sstream>

namespace moorwick {
namespace {

using interface_text::translated;

// A click anywhere on a row selects it; its own buttons keep their clicks.
class RowSelector : public QObject {
public:
    RowSelector(QObject* parent, std::function<void()> select) : QObject(parent), select_(std::move(select)) {}

protected:
    // Sits on the row alone, so a child that accepts the release, such as a button, keeps it,
    // while one that ignores it lets it propagate up to the row and select it. The event is passed
    // on, not consumed, so the row's own handling still runs.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            select_();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> select_;
};

}  // namespace

// refresh() must stay last: it uses the statistics bar, the header and the three stack pages
// without null checks.
ToolDirsPane::ToolDirsPane(DataDirsScreen& screen, QWidget* parent) : QWidget(parent), screen_(screen) {
    setObjectName("toolDirsPane");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildStatsBar());
    column->addWidget(buildColumnHeader());
    stack_ = new QStackedWidget(this);
    loading_ = new LoadingView(stack_);
    empty_ = new EmptyStateView(stack_);
    scroll_ = new QScrollArea(stack_);
    scroll_->setObjectName("toolDirsList");
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    stack_->addWidget(loading_);
    stack_->addWidget(empty_);
    stack_->addWidget(scroll_);
    column->addWidget(stack_, 1);
    refresh();
}

QWidget* ToolDirsPane::buildStatsBar() {
    statsBar_ = new QWidget(this);
    statsBar_->setObjectName("toolStatsBar");
    auto* column = new QVBoxLayout(statsBar_);
    column->setContentsMargins(14, 12, 14, 8);
    column->setSpacing(6);
    stats_ = new StatsLineView();
    chipsHost_ = new QWidget();
    chipsHost_->setObjectName("toolVisibilityChips");
    auto* chips = new QHBoxLayout(chipsHost_);
    chips->setContentsMargins(0, 0, 0, 0);
    auto* row = new VisibilityStatsAccessoryRow(stats_, chipsHost_, statsBar_);
    row->setMinimumHeight(24);
    column->addWidget(row);
    readWarning_ = new ReadWarningView(statsBar_);
    connect(readWarning_, &ReadWarningView::checkPermissions, this, [this] { screen_.openReadinessCheck(); });
    column->addWidget(readWarning_);
    return statsBar_;
}

// The outer widget exists to carry the margins around the tinted header. refresh() reaches its
// layout through header_'s parent and casts it to QHBoxLayout, so both that parent and that layout
// type must stay.
QWidget* ToolDirsPane::buildColumnHeader() {
    auto* outer = new QWidget(this);
    auto* outerRow = new QHBoxLayout(outer);
    outerRow->setContentsMargins(12, 0, 12, 4);
    header_ = new QFrame(outer);
    header_->setObjectName("toolColumnHeader");
    header_->setFixedHeight(30);
    // The colour is resolved inside the callback for the appearance passed in, so light and dark
    // each get their own value.
    themed_style::apply(header_, [](Appearance a) {
        return QStringLiteral("#toolColumnHeader { background: %1; border-radius: 8px; }")
            .arg(cssColor(SystemColors::primary().withAlpha(0.03).resolve(a)));
    });
    auto* row = new QHBoxLayout(header_);
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(12);
    const QFont font = systemFont(11, QFont::Medium);
    // The name column has the only stretch and takes the width left over by the fixed 110 and 96
    // columns.
    row->addWidget(new ThemedLabel(translated("名称"), font, SystemColors::secondaryLabel(), header_), 1);
    auto* sizeStatus = new ThemedLabel(translated("大小") + QStringLiteral(" · ") + translated("状态"), font, SystemColors::secondaryLabel(), header_);
    sizeStatus->setFixedWidth(110);
    sizeStatus->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(sizeStatus);
    auto* actions = new ThemedLabel(translated("操作"), font, SystemColors::secondaryLabel(), header_);
    actions->setFixedWidth(96);
    actions->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(actions);
    outerRow->addWidget(header_);
    return outer;
}

// Filtering happens once, and the same result feeds both the statistics and the rows. Whether the
// bar shows depends on the unfiltered list, so a filter that matches nothing still leaves the
// statistics and chips within reach.
void ToolDirsPane::refresh() {
    const auto& s = screen_.state();
    const auto filtered = data_dirs_listing::filteredDotFolderItems(s);
    statsBar_->setVisible(!s.dotFolderItems.empty());
    if (!s.dotFolderItems.empty()) {
        stats_->setParts(data_dirs_statistics::statsSummary(filtered, s.dotFolderItems, s.dotFolderReadIssues, false,
                                                            nullptr, false, std::nullopt));
        const auto failures = data_dirs_listing::readFailures(s.dotFolderReadIssues);
        readWarning_->setVisible(!failures.empty());
        if (!failures.empty()) readWarning_->setIssues(failures, screen_.services().homeDirectory);
        const auto shown = std::make_pair(s.showZeroByteDirectories, s.showNonMigratableToolDirectories);
        // The chips are rebuilt only when one of the two flags differs from the pair last shown.
        if (shownChips_ != shown) {
            shownChips_ = shown;
            // takeAt() hands over the layout item but not its widget, so each is freed separately.
            while (QLayoutItem* item = chipsHost_->layout()->takeAt(0)) {
                if (QWidget* w = item->widget()) {
                    w->hide();  // else drawn where it stood until deleted
                    w->deleteLater();
                }
                delete item;
            }
            DataDirsScreen* screen = &screen_;
            chipsHost_->layout()->addWidget(new ToolDirectoryVisibilityChips(
                shown.first, shown.second, [screen](bool on) { screen->settings().setShowZeroByteDirectories(on); },
                [screen](bool on) { screen->settings().setShowNonMigratableToolDirectories(on); }, chipsHost_));
        }
    }
    // With the statistics bar hidden, its bottom margin is gone too, so the header gets 10 pixels
    // above it instead of 0.
    static_cast<QHBoxLayout*>(header_->parentWidget()->layout())
        ->setContentsMargins(12, s.dotFolderItems.empty() ? 10 : 0, 12, 4);
    // The spinner is only for a scan with nothing to show yet; a rescan with known items keeps the
    // list on screen.
    if (s.isScanning && s.dotFolderItems.empty()) {
        content_ = Content::loading;
        stack_->setCurrentWidget(loading_);
    } else if (s.dotFolderItems.empty()) {
        content_ = Content::noFolders;
        empty_->setContent("folder.badge.questionmark", localized("未发现已知工具目录"));
        stack_->setCurrentWidget(empty_);
    } else if (filtered.empty()) {
        content_ = Content::noMatch;
        empty_->setContent("line.3.horizontal.decrease.circle", localized("没有匹配当前筛选条件的数据目录"));
        stack_->setCurrentWidget(empty_);
    } else {
        content_ = Content::list;
        stack_->setCurrentWidget(scroll_);
        rebuildRows(filtered);
        // Runs on every refresh that shows the list, even if rebuildRows() returned early, because
        // the preparing path is not part of the row key.
        DataDirOperationButtons::markPreparing(scroll_, s.preparingPath);
    }
}

void ToolDirsPane::rebuildRows(const std::vector<DataDirItem>& items) {
    const auto& s = screen_.state();
    std::ostringstream key;
    // The key collects what the rows are built from. An item with id x, status s, size 5 MB,
    // complete, not paused, migratable and unlinked adds "x,s,5 MB001;". Any further value a row
    // displays must be added here, or a change to it leaves the old rows standing.
    key << s.externalDrivePrefersMountMigration << s.selectedItemID.value_or("") << "|";
    for (const auto& item : items) {
        key << item.id() << "," << item.status << "," << item.size.value_or("") << item.sizeIsIncomplete
            << item.autoMountPaused << item.isMigratable << item.linkedDestination.value_or("");
        // A job that starts, ends or changes its badge therefore also forces a rebuild.
        if (auto job = screen_.actions().activeJob(item)) key << job->id << job->badgeStatus();
        key << ";";
    }
    if (key.str() == rowsKey_) return;
    rowsKey_ = key.str();
    auto* content = new QWidget();
    auto* list = new QVBoxLayout(content);
    list->setContentsMargins(0, 4, 0, 4);
    list->setSpacing(4);
    // These are plain pointers to widgets owned by the old content, so they are dropped before
    // that content goes.
    rows_.clear();
    DataDirsScreen* screen = &screen_;
    for (const auto& item : items) {
        DataDirOperationCallbacks callbacks = screen_.actions().operationCallbacks();
        const auto job = screen_.actions().activeJob(item);
        std::optional<std::string> badge;
        std::function<void()> onViewTask;
        if (job) {
            badge = job->badgeStatus();
            onViewTask = [screen, job] { screen->actions().openJob(*job); };
        }
        const std::string id = item.id();
        auto* row = new DataDirRowView(item, s.selectedItemID == id, 0, std::move(callbacks), false,
                                       s.externalDrivePrefersMountMigration, badge, std::move(onViewTask), content);
        // The filter is a child of its row and is deleted with it. The id is captured by value
        // because the item belongs to the caller's list.
        row->installEventFilter(new RowSelector(row, [screen, id] { screen->settings().selectToolRow(id); }));
        auto* padded = new QHBoxLayout();
        padded->setContentsMargins(12, 0, 12, 0);
        padded->addWidget(row);
        list->addLayout(padded);
        rows_.emplace_back(id, row);
    }
    list->addStretch(1);
    // Read before the content is swapped, since the bar's range follows the widget inside.
    const int scrolled = scroll_->verticalScrollBar() ? scroll_->verticalScrollBar()->value() : 0;
    // setWidget() would delete the old content at once. Taking it out and deleting it later keeps
    // a row alive if the rebuild was triggered from that row's own click.
    if (QWidget* old = scroll_->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    scroll_->setWidget(content);
    // setValue() clamps to the bar's current range, so an offset beyond it is cut to the maximum.
    if (scroll_->verticalScrollBar()) scroll_->verticalScrollBar()->setValue(scrolled);
}

// In display order. The pointers hold until the next rebuild, and rows of the last list remain
// here while another page is showing.
std::vector<DataDirRowView*> ToolDirsPane::rows() const {
    std::vector<DataDirRowView*> out;
    for (const auto& [id, row] : rows_) out.push_back(row);
    return out;
}

// Returns null when the last built list has no row with this id, for instance because a filter
// hides it.
DataDirRowView* ToolDirsPane::row(const std::string& id) const {
    for (const auto& [rowID, row] : rows_)
        if (rowID == id) return row;
    return nullptr;
}

}  // namespace moorwick
