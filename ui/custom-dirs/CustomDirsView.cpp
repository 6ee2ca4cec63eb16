/*
 * Shows the custom folder page from its model and passes the user's actions back to that model.
 * When the model calls onChange, rebuild replaces both panes with new ones made from the current
 * state, then ends in presentSheets, which opens or closes dialogs to match the model's requests.
 * The toolbar, the sheet hosts, the dialogs and the selection anchors stand outside the panes and
 * outlast a rebuild, while pointers to rows, pane buttons and empty states are renewed by it.
 * Volume announcements arrive on another thread once watchVolumes has been called, and are queued
 * to the interface's thread before they touch the model.
 */
#include "ui/custom-dirs/CustomDirsView.hpp"

#include "core/l10n/Localization.hpp"
#include "data/custom/CustomDirConfigStore.hpp"
#include "ui/custom-dirs/AddCustomDirSheet.hpp"
#include "ui/data-browser/CustomDirRowView.hpp"
#include "ui/data-browser/ElidedLabel.hpp"
#include "ui/kit/AppListPrimaryButton.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/SheetFrame.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/main-window/PageToolbar.hpp"
#include "ui/volume-password/VolumePasswordSheet.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/workspace/VolumeMountEvents.hpp"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace moorwick {

namespace {

using interface_text::q;
using interface_text::localizedQ;

// The rounded panel of a pane on the content surface, outlined faintly.
class PanePanel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // The half-pixel inset puts the 1-wide outline on whole pixels: in a panel 320 wide the path
    // runs from 0.5 to 319.5, so the stroke covers 0 to 1 and 319 to 320 instead of being cut in
    // half at the edge. The corners outside the curve stay unpainted and show what lies behind.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        p.fillPath(shape, AppSurfaceColors::content().resolve(this));
        p.setPen(QPen(SystemColors::primary().withAlpha(0.08).resolve(this), 1));
        p.drawPath(shape);
    }
};

// The tinted strip behind the column titles. It is filled without an outline, so its path can use
// the full rectangle with no half-pixel inset.
class ColumnBar : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 8, 8);
        p.fillPath(shape, SystemColors::primary().withAlpha(0.03).resolve(this));
    }
};

// Behind a row: the selection, the divider above every row but the first, and the click that selects.
class RowHolder : public QWidget {
public:
    // Selection and index are fixed for the life of the holder. A changed selection or order shows
    // when rebuild makes new holders.
    RowHolder(bool selected, int index, std::function<void(Qt::KeyboardModifiers)> onClick, QWidget* parent)
        : QWidget(parent), selected_(selected), index_(index), onClick_(std::move(onClick)) {
        setObjectName(QStringLiteral("RowHolder"));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Drawn before the early return below, so unselected rows get their divider too. At a
        // width of 320 the line runs from 16 to 304.
        if (index_ > 0)
            p.fillRect(QRectF(16, 0, width() - 32, 1), SystemColors::primary().withAlpha(0.06).resolve(this));
        if (!selected_) return;
        QPainterPath shape;
        // Rows are stacked without spacing, so the 3 left free at top and bottom puts a gap of 6
        // between the highlights of two selected neighbours.
        shape.addRoundedRect(QRectF(rect()).adjusted(4, 3, -4, -3), 8, 8);
        p.fillPath(shape, SystemColors::accent().withAlpha(0.14).resolve(this));
    }
    void mousePressEvent(QMouseEvent* event) override {
        // The click can lead to a rebuild that discards this very holder. Rebuild uses
        // deleteLater, so the object and its callback still exist when control returns here for
        // the base call.
        if (event->button() == Qt::LeftButton && onClick_) onClick_(event->modifiers());
        QWidget::mousePressEvent(event);
    }

private:
    bool selected_;
    int index_;
    std::function<void(Qt::KeyboardModifiers)> onClick_;
};

// Centres a symbol and a line of text; the equal stretches above and below share the spare height.
// The parent owns the result, and the caller still has to place it in a layout.
QWidget* emptyState(const std::string& symbol, const QString& text, QWidget* parent) {
    auto* holder = new QWidget(parent);
    holder->setObjectName(QStringLiteral("EmptyState"));
    auto* column = new QVBoxLayout(holder);
    column->addStretch(1);
    column->addWidget(new SymbolLabel(symbol, SystemColors::secondaryLabel().withAlpha(0.45), 34, holder), 0, Qt::AlignHCenter);
    auto* label = new ThemedLabel(text, systemFont(13), SystemColors::secondaryLabel(), holder);
    label->setObjectName(QStringLiteral("EmptyStateText"));
    label->setAlignment(Qt::AlignCenter);
    column->addWidget(label, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return holder;
}

// The local pane's one button is a pane footer, at least 112 wide; the
// external pane's pair is at least 100 wide each.
QPushButton* footerButton(const std::string& title, const std::string& symbol, bool secondary, int minimumWidth,
                          bool enabled, QWidget* parent) {
    auto* button = new AppListPrimaryButton(q(title), AppListPrimaryButton::paneSymbol(symbol), secondary, parent);
    button->setMinimumSize(minimumWidth, 22);
    // Set once, when the button is made; a later change in what can be done reaches the user
    // through the next rebuild, which makes a new button.
    button->setEnabled(enabled);
    return button;
}

}  // namespace

// The order matters: the four hosts must exist before the first rebuild, because rebuild ends in
// presentSheets, which dereferences them. The toolbar goes into outer_ before the panes, so it
// stays above them.
CustomDirsView::CustomDirsView(CustomDirsModel::Services services, QWidget* parent)
    : QWidget(parent), model_(std::make_unique<CustomDirsModel>(std::move(services))) {
    setObjectName(QStringLiteral("CustomDirsView"));
    // One host for each of the model's four request slots, so that a request in one slot does not
    // replace a sheet shown for another.
    sheets_ = std::make_unique<WarningSheetHost>(this);
    advisories_ = std::make_unique<WarningSheetHost>(this);
    confirmations_ = std::make_unique<WarningSheetHost>(this);
    removals_ = std::make_unique<WarningSheetHost>(this);
    // The default folder panel. addDialog_ is looked up at the time of the call, so the panel is
    // attached to the add dialog while that is open and to this page otherwise. Callers may
    // replace the function.
    chooseDirectory = [this](const std::string& message, const std::optional<std::string>& start,
                             const std::optional<CustomDirLocalOpenPanelGuard>& guard) {
        return CustomDirFolderPanel::choose(message, start, guard, addDialog_ ? static_cast<QWidget*>(addDialog_) : this);
    };
    outer_ = new QVBoxLayout(this);
    outer_->setContentsMargins(0, 0, 0, 0);
    outer_->setSpacing(0);

    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("toolbar"));
    bar->setFixedHeight(48);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(10, 0, 10, 0);
    barRow->setSpacing(12);
    search_ = new ToolbarSearchField(localizedQ("搜索目录..."), bar);
    barRow->addWidget(search_);
    barRow->addStretch(1);
    refresh_ = new StyledButton(localizedQ("刷新"), StyledButton::Look::bordered, bar);
    refresh_->setObjectName(QStringLiteral("refresh"));
    refresh_->setIcon(QIcon(SymbolImage::pixmap("arrow.clockwise", SystemColors::primaryLabel().resolve(bar), 12)));
    barRow->addWidget(refresh_);
    outer_->addWidget(bar);
    // The search field belongs to the toolbar and not to the panes, so a rebuild set off by typing
    // leaves its text and cursor alone.
    connect(search_, &ToolbarSearchField::textEdited, this, [this](const QString& text) { model_->setSearchText(text.toStdString()); });
    connect(refresh_, &QPushButton::clicked, this, [this] { model_->refreshTriggered(); });

    // The explicit call fills the page at once, without waiting for the model to report a first
    // change.
    model_->onChange = [this] { rebuild(); };
    rebuild();
}

// The stored token doubles as the mark that watching has begun, so a second call adds no second
// set of observers.
void CustomDirsView::watchVolumes() {
    if (volumeObserver_) return;
    QPointer<CustomDirsView> self = this;
    // The QPointer is copied on the monitor's thread but tested inside the queued call, on the
    // thread where the view is destroyed. An announcement still in the queue when the view goes
    // away then does nothing.
    volumeObserver_ = workspace::notificationCenter().addObserver(
        workspace::notification::willUnmount,
        NotificationCenter::ObjectObserver([self](const std::string&, const std::string& volume) {
            // Told on the monitor's thread; the screen is the interface's.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [self, volume] { if (self) self->model_->volumeWillUnmount(volume); },
                Qt::QueuedConnection);
        }));
    for (const char* name : {workspace::notification::didMount, workspace::notification::didUnmount})
        mountObservers_.push_back(workspace::notificationCenter().addObserver(
            name, NotificationCenter::ObjectObserver([self](const std::string&, const std::string& volume) {
                // The application is the context of the queued call because using the view would
                // mean dereferencing it on the monitor's thread, where it may be disappearing.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [self, volume] { if (self) self->model_->volumeMountChanged(volume); },
                    Qt::QueuedConnection);
            })));
}

// Takes things apart in the reverse of how they feed each other: first the announcements, then the
// model's callback, then the dialogs. The dialogs' handlers use model_, so they must go in this
// body, before the members are destroyed.
CustomDirsView::~CustomDirsView() {
    if (volumeObserver_) workspace::notificationCenter().removeObserver(*volumeObserver_);
    for (uint64_t token : mountObservers_) workspace::notificationCenter().removeObserver(token);
    // Cleared before disappear, so that a change reported while the model winds down cannot start
    // a rebuild of a view being destroyed.
    model_->onChange = nullptr;
    model_->disappear();
    // The three dialogs are children of the window, not of this view, so they would otherwise
    // outlive it. Their QPointers are null if a dialog has already deleted itself.
    if (addDialog_) delete addDialog_;
    if (unlockDialog_) delete unlockDialog_;
    if (alert_) delete alert_;
}

// The first showing starts the model with appear; later ones just make it active again.
void CustomDirsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!appeared_) {
        appeared_ = true;
        model_->appear(true);
        return;
    }
    model_->setActive(true);
}

// isVisibleTo asks whether the page would be seen if its window were shown. Minimising the window
// therefore leaves the model active, while switching to another page makes it inactive.
void CustomDirsView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Hidden behind another page (not when the window itself is hidden).
    if (!isVisibleTo(window())) model_->setActive(false);
}

void CustomDirsView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), AppSurfaceColors::canvas().resolve(this));
}

VolumePasswordDialog* CustomDirsView::unlockDialog() const { return unlockDialog_; }

AddCustomDirSheet* CustomDirsView::addSheet() const {
    return addDialog_ ? addDialog_->findChild<AddCustomDirSheet*>() : nullptr;
}

// Works on a copy of one pane's selection and hands it back at the end. With rows A, B, C, D: a
// plain click on B selects B and anchors there; Shift on D adds B to D and keeps the anchor at B;
// Shift on A then adds A, leaving A to D selected, since a range adds and does not remove; Control
// on C takes C out and moves the anchor to C. Shift without an anchor counts as a plain click.
void CustomDirsView::clickRow(bool localPane, const std::string& id, Qt::KeyboardModifiers modifiers) {
    auto ids = localPane ? model_->selectedLocalIDs() : model_->selectedExternalIDs();
    auto& anchor = localPane ? anchorLocal_ : anchorExternal_;
    const auto entries = localPane ? model_->localEntries() : model_->externalEntries();
    if (modifiers & (Qt::ControlModifier | Qt::MetaModifier)) {
        // erase returns how many it removed, so zero means the row was not selected and is to be
        // added.
        if (!ids.erase(id)) ids.insert(id);
        anchor = id;
    } else if ((modifiers & Qt::ShiftModifier) && anchor) {
        std::vector<std::string> order;
        for (const auto& e : entries) order.push_back(e.id());
        auto a = std::find(order.begin(), order.end(), *anchor);
        auto b = std::find(order.begin(), order.end(), id);
        // The anchor may name a row that is no longer listed. Then no range can be formed, and the
        // selection goes back unchanged.
        if (a != order.end() && b != order.end()) {
            // A click above the anchor gives the ends in reverse; the swap lets the inclusive loop
            // below run forwards in both cases.
            if (a > b) std::swap(a, b);
            for (auto it = a; it <= b; ++it) ids.insert(*it);
        }
    } else {
        ids = {id};
        anchor = id;
    }
    localPane ? model_->setSelectedLocalIDs(std::move(ids)) : model_->setSelectedExternalIDs(std::move(ids));
}

// Returns a scroll area without a parent, which the caller's layout takes over. Rows are appended
// to localRows_ or externalRows_, so rebuild must have emptied those lists first.
QWidget* CustomDirsView::buildRows(bool local, const std::vector<CustomDirEntry>& entries) {
    auto* scroll = new QScrollArea();
    scroll->setObjectName(local ? QStringLiteral("LocalList") : QStringLiteral("ExternalList"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget();
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const auto& selection = local ? model_->selectedLocalIDs() : model_->selectedExternalIDs();
    auto& rows = local ? localRows_ : externalRows_;
    int index = 0;
    for (const auto& entry : entries) {
        const auto job = model_->busyJob(entry.config);
        CustomDirRowCallbacks callbacks;
        // The callbacks hold the model and not the row, because the model is made once and
        // outlasts the rows that a rebuild replaces.
        CustomDirsModel* m = model_.get();
        callbacks.onDeleteLink = [m](const CustomDirEntry& e) { m->deleteLocalLink(e); };
        callbacks.onRemove = [m](const CustomDirConfig& c) { m->removeConfig(c); };
        callbacks.onMount = [m](const CustomDirEntry& e) { m->mountEntry(e, std::nullopt); };
        callbacks.onUnmount = [m](const CustomDirEntry& e) { m->unmountEntry(e); };
        callbacks.onRestore = [m](const CustomDirEntry& e) { m->askRestoreVolumeEntry(e); };
        std::optional<std::string> activeStatus;
        if (job) {
            activeStatus = job->badgeStatus();
            // Held weakly so that a row does not keep a job alive; a click after the job has gone
            // does nothing. Without a job both the status and onViewTask stay empty.
            std::weak_ptr<MigrationJob> weak = job;
            callbacks.onViewTask = [m, weak] {
                if (auto j = weak.lock()) m->openJobDetail(*j);
            };
        }
        // Copied for the click handler, which runs long after the caller's list of entries is
        // gone.
        const std::string id = entry.id();
        auto* holder = new RowHolder(selection.count(id) != 0, index++,
                                     [this, local, id](Qt::KeyboardModifiers modifiers) { clickRow(local, id, modifiers); },
                                     content);
        auto* inset = new QVBoxLayout(holder);
        inset->setContentsMargins(4, 4, 4, 4);
        auto* row = new CustomDirRowView(entry, selection.count(id) != 0, std::move(callbacks), activeStatus, holder);
        row->setObjectName(QString::fromStdString(id));
        inset->addWidget(row);
        rows.push_back(row);
        column->addWidget(holder);
    }
    // The space lets the last row be scrolled clear of the bottom edge. The stretch after it keeps
    // a short list at the top instead of spreading its rows over the height.
    column->addSpacing(48);
    column->addStretch(1);
    // Called once the content has its layout, as Qt expects; the scroll area then owns the
    // content.
    scroll->setWidget(content);
    return scroll;
}

// Builds either side with the same header, column titles, body and footer; local picks the texts,
// the add button and the bulk buttons. The pane is a child of panes_, so rebuild has to create
// that first.
QWidget* CustomDirsView::buildPane(bool local) {
    auto* pane = new PanePanel(panes_);
    pane->setObjectName(local ? QStringLiteral("LocalPane") : QStringLiteral("ExternalPane"));
    // With two panes, 10 between them and margins of 10 at the sides, the page needs at least 320
    // + 320 + 10 + 20 = 670 in width.
    pane->setMinimumWidth(320);
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(pane);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(16, 12, 12, 10);
    headerRow->setSpacing(10);
    auto* icon = new SymbolLabel(local ? "folder.fill" : "externaldrive.fill",
                                 local ? SystemColors::accent() : DynamicColor{QColor(0, 112, 135), QColor(64, 200, 224)}, 22,
                                 header);
    headerRow->addWidget(icon);
    auto* titles = new QVBoxLayout();
    titles->setSpacing(2);
    auto* title = new ThemedLabel(localizedQ(local ? "本地文件夹" : "外部文件夹/卷"), systemFont(15, QFont::DemiBold),
                                  SystemColors::primaryLabel(), header);
    title->setObjectName(QStringLiteral("paneTitle"));
    titles->addWidget(title);
    auto* subtitle = new ThemedLabel(q(model_->pairCountSubtitle()), systemFont(11), SystemColors::secondaryLabel(), header);
    subtitle->setObjectName(QStringLiteral("paneSubtitle"));
    titles->addWidget(subtitle);
    headerRow->addLayout(titles, 1);
    if (local) {
        add_ = new StyledButton(QStringLiteral("＋"), StyledButton::Look::plain, header);
        add_->setObjectName(QStringLiteral("addPair"));
        add_->setFont(systemFont(18, QFont::Medium));
        add_->setMinimumSize(36, 34);
        add_->setToolTip(localizedQ("添加目录迁移"));
        add_->setAccessibleName(localizedQ("添加目录迁移"));
        // The flag is written straight into the model, which has no chance to report it, so
        // rebuild is called here to reach presentSheets. This replaces the clicked button too,
        // which deleteLater allows during its own signal.
        connect(add_, &QPushButton::clicked, this, [this] {
            model_->showAddSheet = true;
            rebuild();
        });
        headerRow->addWidget(add_);
    }
    column->addWidget(header);

    auto* columnsHolder = new QWidget(pane);
    auto* columnsPad = new QHBoxLayout(columnsHolder);
    columnsPad->setContentsMargins(12, 0, 12, 4);
    auto* bar = new ColumnBar(columnsHolder);
    bar->setFixedHeight(30);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(12, 0, 12, 0);
    barRow->setSpacing(10);
    barRow->addWidget(new ThemedLabel(localizedQ("名称"), systemFont(11, QFont::Medium), SystemColors::secondaryLabel(), bar), 1);
    auto* size = new ThemedLabel(localizedQ("大小"), systemFont(11, QFont::Medium), SystemColors::secondaryLabel(), bar);
    // The width comes from the row view, so the title and the sizes below it share one column
    // width.
    size->setFixedWidth(CustomDirRowView::sizeColumnWidth());
    barRow->addWidget(size);
    barRow->addSpacing(28);
    columnsPad->addWidget(bar);
    column->addWidget(columnsHolder);

    const auto entries = local ? model_->localEntries() : model_->externalEntries();
    if (entries.empty()) {
        // The scanning message stands in for an empty local list; a list that already has entries
        // stays on view during a scan, and the external pane does not mention it.
        const bool scanning = local && model_->isScanning();
        auto* empty = emptyState(local ? (scanning ? "magnifyingglass" : "folder.badge.plus") : "externaldrive.badge.plus",
                                 localizedQ(scanning ? "正在扫描..." : "未添加目录迁移"), pane);
        (local ? localEmpty_ : externalEmpty_) = empty;
        column->addWidget(empty, 1);
    } else {
        column->addWidget(buildRows(local, entries), 1);
    }

    auto* footer = new QWidget(pane);
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(12, 10, 12, 10);
    footerRow->setSpacing(8);
    footerRow->addStretch(1);
    if (local) {
        migrate_ = footerButton(model_->migrateButtonTitle(), "arrow.right", false, 112, !model_->migratablePairs().empty(), footer);
        migrate_->setObjectName(QStringLiteral("migrateSelected"));
        connect(migrate_, &QPushButton::clicked, this, [this] { model_->migrateSelected(); });
        footerRow->addWidget(migrate_);
    } else {
        // Either kind of restorable pair is enough to enable the button; restoreSelected gets no
        // hint from here as to which kind it was.
        restore_ = footerButton(model_->restoreButtonTitle(), "arrow.turn.up.left", true, 100,
                                !model_->volumeRestorablePairs().empty() || !model_->restorablePairs().empty(), footer);
        restore_->setObjectName(QStringLiteral("restoreSelected"));
        connect(restore_, &QPushButton::clicked, this, [this] { model_->restoreSelected(); });
        footerRow->addWidget(restore_);
        relink_ = footerButton(model_->relinkButtonTitle(), "link", false, 100, !model_->relinkablePairs().empty(), footer);
        relink_->setObjectName(QStringLiteral("relinkSelected"));
        connect(relink_, &QPushButton::clicked, this, [this] { model_->relinkSelected(); });
        footerRow->addWidget(relink_);
    }
    column->addWidget(footer);
    return pane;
}

// Pointers into the old panes are dropped first, and buildPane assigns the new buttons before this
// method returns. The result depends on the model's state alone, so extra calls do no more than
// repeat the work.
void CustomDirsView::rebuild() {
    localRows_.clear();
    externalRows_.clear();
    localEmpty_ = externalEmpty_ = nullptr;
    damage_ = nullptr;
    // A rebuild may start from a click inside these panes, so they are deleted later, from the
    // event loop. Hiding them now frees their room in the layout for the new ones.
    if (panes_) {
        panes_->hide();
        panes_->deleteLater();
    }
    panes_ = new QWidget(this);
    auto* column = new QVBoxLayout(panes_);
    column->setContentsMargins(10, 2, 10, 10);
    column->setSpacing(8);
    if (const auto damage = model_->storeDamage()) {
        // The pairs are kept as stored; nothing is changed until they can be read.
        auto* notice = new ThemedLabel(localizedQ("已保存的目录配对无法读取，已原样保留；在它们能读取之前不会添加或移除配对。"),
                                       systemFont(12), SystemColors::orange(), panes_);
        notice->setObjectName(QStringLiteral("StoreDamage"));
        notice->wrapping();
        damage_ = notice;
        column->addWidget(notice);
    }
    if (const auto damaged = model_->damagedPairs(); !damaged.empty()) {
        // Saved pairs that break the rules of adding one: named, never acted on.
        std::string list;
        // Gives one line per pair, local path, arrow, external path and the reason in brackets,
        // with a line break before every pair but the first.
        for (const auto& pair : damaged)
            list += (list.empty() ? "" : "\n") + pair.config.localPath + " → " + pair.config.externalBasePath + "（" +
                    localizedDescription(pair.why) + "）";
        auto* notice = new ThemedLabel(
            QString::fromStdString(localizedFormat("以下目录配对不符合添加配对的规则，已标为损坏，不会对它们做任何操作：\n%@", {list})),
            systemFont(12), SystemColors::orange(), panes_);
        notice->setObjectName(QStringLiteral("DamagedPairs"));
        // Paths can contain characters such as < or &, which a label might take for markup; plain
        // text shows them as they are and keeps the line breaks.
        notice->setTextFormat(Qt::PlainText);
        notice->wrapping();
        column->addWidget(notice);
    }
    auto* row = new QHBoxLayout();
    row->setSpacing(10);
    row->addWidget(buildPane(true), 1);
    row->addWidget(buildPane(false), 1);
    column->addLayout(row, 1);
    // Disabling the container blocks both panes together, while the toolbar outside it stays
    // usable. Enabling it does not revive a footer button that was disabled on its own.
    panes_->setEnabled(!model_->blocksInteraction());
    outer_->addWidget(panes_, 1);
    presentSheets();
}

// Runs at the end of every rebuild, so each step compares the model's request with what is already
// open and acts on a difference alone.
void CustomDirsView::presentSheets() {
    CustomDirsModel& m = *model_;
    // The confirmations: resolving one empties the model's binding first.
    const auto bind = [this](std::optional<WarningSheetRequest> CustomDirsModel::*slot, WarningSheetHost& host) {
        const auto& request = (*model_).*slot;
        // Compared by id: a rebuild with request A still showing leaves its sheet alone, request B
        // replaces it, and an emptied slot closes it.
        if (request && (!host.request() || host.request()->id != request->id)) {
            // A copy, so the handlers can be wrapped without altering the model's own request.
            // Emptying the slot before the handler runs lets that handler put a new request in the
            // same slot without losing it, and an action with no handler still empties it.
            WarningSheetRequest r = *request;
            auto wrap = [this, slot](std::function<void()> handler) {
                return [this, slot, handler] {
                    ((*model_).*slot).reset();
                    if (handler) handler();
                };
            };
            for (auto& action : r.actions) action.handler = wrap(action.handler);
            r.onCancel = wrap(r.onCancel);
            host.setRequest(std::move(r));
        } else if (!request && host.request()) {
            host.setRequest(std::nullopt);
        }
    };
    bind(&CustomDirsModel::carrierChoiceRequest, *sheets_);
    bind(&CustomDirsModel::ownershipAdvisoryRequest, *advisories_);
    bind(&CustomDirsModel::restoreConfirmRequest, *confirmations_);
    bind(&CustomDirsModel::removeConfirmRequest, *removals_);

    if (m.showAddSheet && !addDialog_) {
        AddCustomDirModel::Services s;
        s.operationState = m.services().operationState;
        s.homeDirectory = m.services().homeDirectory;
        s.selectedExternalFolder = m.services().jobs.selectedExternalFolder;
        s.listVolumes = m.services().listVolumes;
        s.ownership = m.services().ownership;
        s.run = m.services().run;
        // Goes through the member at each call, so a replacement set after the sheet opened is
        // used as well. An empty function counts as no folder chosen.
        s.chooseDirectory = [this](const std::string& message, const std::optional<std::string>& start,
                                   const std::optional<CustomDirLocalOpenPanelGuard>& guard) {
            return chooseDirectory ? chooseDirectory(message, start, guard) : std::nullopt;
        };
        // The pairs as they stand when the sheet opens, or none if there is no store.
        const auto configs = m.services().configStore ? m.services().configStore->configs() : std::vector<CustomDirConfig>{};
        auto sheetModel = std::make_shared<AddCustomDirModel>(
            configs, [this](const CustomDirConfig& c, CustomDirConfig::Carrier carrier) { return model_->addAndMigrateConfig(c, carrier); },
            std::move(s));
        auto* dialog = new QDialog(window());
        dialog->setObjectName(QStringLiteral("AddCustomDirDialog"));
        dialog->setWindowTitle(localizedQ("添加目录迁移"));
        dialog->setWindowModality(Qt::WindowModal);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        sheet_frame::apply(dialog);
        auto* layout = new QVBoxLayout(dialog);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new AddCustomDirSheet(sheetModel, dialog));
        // The sheet may ask to be dismissed after its dialog has closed and deleted itself; the
        // QPointer is null by then.
        QPointer<QDialog> weak = dialog;
        sheetModel->onDismiss = [weak] {
            if (weak) weak->close();
        };
        connect(dialog, &QDialog::finished, this, [this] {
            model_->showAddSheet = false;
        });
        // Covers a dialog destroyed without finishing. Were the flag left set, the next rebuild
        // would find no dialog and open another.
        connect(dialog, &QObject::destroyed, this, [this] { model_->showAddSheet = false; });
        addDialog_ = dialog;
        dialog->open();
    }

    // The remembered id keeps later rebuilds from opening a second dialog for the same request; a
    // request with another id replaces the dialog.
    if (m.unlockRequest && unlockShownFor_ != m.unlockRequest->id) {
        if (unlockDialog_) unlockDialog_->deleteLater();
        const auto request = *m.unlockRequest;
        unlockShownFor_ = request.id;
        // The confirmation works on copies of the services and the request, so its thread does not
        // read the model. The raw model pointer is used in the posted step alone, after self has
        // shown that the view owning the model still exists.
        const auto services = m.services();
        auto post = services.post;
        CustomDirsModel* model = model_.get();
        QPointer<CustomDirsView> self = this;
        // The sheet runs its confirmation on a thread of its own; the end is the interface's.
        auto* dialog = new VolumePasswordDialog(
            false,
            [services, request, post, self, model](const APFSVolumeEncryption::Credentials& credentials) {
                const auto outcome = CustomDirsModel::performUnlock(services, request, credentials);
                // Thrown before anything is posted, so a failed attempt does not reach
                // unlockFinished and the request stays open.
                if (outcome.failure) throw Error("Moorwick.CustomDirsUnlock", 1, *outcome.failure);
                post([self, model, request, outcome] {
                    if (self) model->unlockFinished(request, outcome);
                });
            },
            window(), services.run);
        dialog->setObjectName(QStringLiteral("UnlockDialog"));
        // Clears the request if it is still the one this dialog was made for. The end of a
        // replaced dialog carries the old id and leaves the newer request untouched.
        connect(dialog, &QDialog::finished, this, [this, id = request.id] {
            if (model_->unlockRequest && model_->unlockRequest->id == id) {
                model_->unlockRequest.reset();
                unlockShownFor_.reset();
            }
        });
        unlockDialog_ = dialog;
        dialog->open();
    } else if (!m.unlockRequest && unlockDialog_) {
        // The model has dropped its request while the dialog is open. Closing it may run the
        // finished handler, which finds no request and does nothing.
        unlockShownFor_.reset();
        unlockDialog_->close();
        unlockDialog_->deleteLater();
        unlockDialog_ = nullptr;
    }

    // One alert at a time: its text is taken from the model when it is made, and later rebuilds
    // leave an open one as it is.
    if (m.showError && !alert_) {
        auto* alert = new QMessageBox(QMessageBox::Warning, localizedQ("操作失败"), q(m.errorMessage), QMessageBox::NoButton,
                                      window());
        alert->setObjectName(QStringLiteral("FailureAlert"));
        alert->addButton(localizedQ("好的"), QMessageBox::RejectRole);
        alert->setAttribute(Qt::WA_DeleteOnClose);
        alert->setWindowModality(Qt::WindowModal);
        // Without this the flag would stay set, and the next rebuild after the alert deleted
        // itself would show it again.
        connect(alert, &QMessageBox::finished, this, [this] { model_->showError = false; });
        alert_ = alert;
        alert->open();
    }
}

}  // namespace moorwick
