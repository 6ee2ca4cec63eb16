/*
 * Lays out the browser and turns input on its parts into changes of one shared model. The widgets
 * keep no view state that can change in place: rows, group headers and the panel are built from
 * the model, and a change throws them away and builds new ones. Clicks, keys and drags call back
 * into AppDataDirectoryBrowser, which changes the model first, then calls rebuildOutline,
 * rebuildPanel or both. Old widgets are hidden and deleted later, because the event that caused
 * the change may still be running inside one of them. Reveal requests wait until the browser has
 * been shown once, then select, rebuild and scroll in the next turn of the event loop.
 */
#include "ui/data-browser/AppDataDirectoryBrowser.hpp"

#include "ui/kit/InterfaceText.hpp"

#include "core/l10n/Localization.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/workspace/FileViewer.hpp"
#include "ui/data-browser/AppDataDirectoryRow.hpp"
#include "ui/data-browser/Capsule.hpp"
#include "ui/data-browser/DataDirBadges.hpp"
#include "ui/data-browser/ElidedLabel.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"

#include <QGuiApplication>

#include <algorithm>
#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace moorwick {

namespace {

using interface_text::q;
using interface_text::localizedQ;

// The padding fills the symbol out to a 24 by 24 button: a symbol of size 11 gets (24 - 11) / 2 =
// 6.5 on each side, and 6.5 + 11 + 6.5 is 24. The same 24 is fixed in iconButton, so the two must
// change together.
CapsuleStyle iconButtonStyle(const std::string& symbol, double size, NamedColor color) {
    CapsuleStyle s;
    s.symbol = symbol;
    s.symbolSize = size;
    s.fill = {"clear"};
    s.foreground = std::move(color);
    s.horizontalPadding = (24 - size) / 2;
    s.verticalPadding = (24 - size) / 2;
    return s;
}

// These buttons show no text, so the help string serves both as the tooltip and as the name that
// assistive tools read out. The parent owns the button.
CapsuleButton* iconButton(const std::string& symbol, double size, NamedColor color, const QString& help,
                          QWidget* parent) {
    auto* b = new CapsuleButton(iconButtonStyle(symbol, size, std::move(color)), parent);
    b->setFixedSize(24, 24);
    b->setToolTip(help);
    b->setAccessibleName(help);
    b->setText(QString());
    return b;
}

// The bordered small buttons of the information panel: a symbol on a light bezel.
CapsuleButton* borderedIconButton(const std::string& symbol, const QString& help, QWidget* parent) {
    CapsuleStyle s;
    s.symbol = symbol;
    s.symbolSize = 12;
    s.fill = {"primary", 0.06};
    s.stroke = NamedColor{"primary", 0.12};
    s.foreground = {"primary", 0.8};
    s.horizontalPadding = 7;
    s.verticalPadding = 4;
    s.cornerRadius = 5;
    auto* b = new CapsuleButton(s, parent);
    b->setToolTip(help);
    b->setAccessibleName(help);
    return b;
}

}  // namespace

// The outline's scroll area: it takes the keyboard focus, turns the arrow
// keys into moves and Command-C into a copy of the selected folder's path.
class DirectoryOutline : public QScrollArea {
public:
    // The browser is both the Qt parent and the target of the forwarded input. Its destructor
    // deletes this widget, so the plain pointer stays valid for as long as the outline exists.
    explicit DirectoryOutline(AppDataDirectoryBrowser* browser) : QScrollArea(browser), browser_(browser) {
        setObjectName(QStringLiteral("DirectoryOutline"));
        setFocusPolicy(Qt::StrongFocus);
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        viewport()->setAutoFillBackground(false);
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        using Move = AppDataDirectoryBrowserModel::Move;
        // Checked before the switch, through the platform's own copy shortcut rather than a fixed
        // key.
        if (event->matches(QKeySequence::Copy)) {
            browser_->copySelectedPath();
            return;
        }
        switch (event->key()) {
            case Qt::Key_Up:
                // The arrow keys return here and never reach QScrollArea, which would scroll the
                // view by them. moveSelection scrolls by itself, just as far as the selected row
                // needs.
                return browser_->moveSelection(Move::up);
            case Qt::Key_Down:
                return browser_->moveSelection(Move::down);
            case Qt::Key_Left:
                return browser_->moveSelection(Move::left);
            case Qt::Key_Right:
                return browser_->moveSelection(Move::right);
            default:
                QScrollArea::keyPressEvent(event);
        }
    }
    void focusInEvent(QFocusEvent* event) override {
        QScrollArea::focusInEvent(event);
        // Rows take the outline's focus state when they are built, so gaining or losing the focus
        // shows only after a rebuild.
        rebuildOnceReleased();
    }
    void focusOutEvent(QFocusEvent* event) override {
        QScrollArea::focusOutEvent(event);
        rebuildOnceReleased();
    }
    // The press that gives the outline its focus may be on a row's button:
    // the rows are made again only once the mouse button is up, so that the
    // button pressed is still there for its release (and its click).
    void rebuildOnceReleased() {
        QPointer<AppDataDirectoryBrowser> browser = browser_;
        // The outline is the timer's context object, so a pending call is dropped when the outline
        // is deleted. With no button down the rebuild waits one turn of the event loop, otherwise
        // 30 ms.
        QTimer::singleShot(QGuiApplication::mouseButtons() == Qt::NoButton ? 0 : 30, this, [this, browser] {
            if (!browser) return;
            // Polls until the release: a button held for 100 ms is looked at after about 30, 60,
            // 90 and 120 ms, and the fourth look rebuilds.
            if (QGuiApplication::mouseButtons() != Qt::NoButton) return rebuildOnceReleased();
            browser->rebuildOutline();
        });
    }

private:
    AppDataDirectoryBrowser* browser_;
};

namespace {

// Behind each folder row: the list's selection, the click that selects and the row's menu.
class RowFrame : public QWidget {
public:
    // Selection and emphasis are fixed for the frame's life. When either changes, rebuildOutline
    // makes a new frame with the new values.
    RowFrame(AppDataDirectoryBrowser* browser, DataDirItem item, bool selected, bool emphasized, QWidget* parent)
        : QWidget(parent), browser_(browser), item_(std::move(item)), selected_(selected), emphasized_(emphasized) {
        setObjectName(QStringLiteral("RowFrame"));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!selected_) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        // The highlight is inset by 4 at the sides and 1 above and below: a 200 by 30 frame gets a
        // 192 by 28 shape. rebuildOutline counts on the same 4 in its row margins.
        shape.addRoundedRect(QRectF(rect()).adjusted(4, 1, -4, -1), 6, 6);
        p.fillPath(shape, (emphasized_ ? SystemColors::accentFill() : SystemColors::primary().withAlpha(0.1)).resolve(this));
    }
    void mousePressEvent(QMouseEvent* event) override {
        QWidget::mousePressEvent(event);
        // A new selection rebuilds the outline and so retires this very frame. It is only
        // scheduled for deletion, which is why the next line can still use its members.
        browser_->select(item_.id());
        // select() returns early when the row is already selected and then moves no focus, so the
        // click has to give the outline the keyboard itself.
        if (auto* outline = browser_->outline()) outline->setFocus(Qt::MouseFocusReason);
    }
    void contextMenuEvent(QContextMenuEvent* event) override {
        QMenu menu(this);
        QPointer<AppDataDirectoryBrowser> browser = browser_;
        // The actions hold a copy of the folder and a guarded pointer to the browser, so they read
        // none of this frame's members when they run.
        const DataDirItem item = item_;
        menu.addAction(localizedQ("在 Finder 中显示"), [browser, item] {
            if (browser) browser->reveal(item);
        });
        menu.addAction(localizedQ("复制路径"), [browser, item] {
            if (browser) browser->copyPath(item);
        });
        menu.exec(event->globalPos());
    }

private:
    AppDataDirectoryBrowser* browser_;
    DataDirItem item_;
    bool selected_, emphasized_;
};

// A group's title line, painted by hand as chevron, icon, title and count. The collapsed state is
// fixed at construction; a click goes to toggleGroup, whose rebuild puts a new header in this
// one's place.
class GroupHeaderButton : public QAbstractButton {
public:
    GroupHeaderButton(DataDirType type, int count, bool collapsed, QWidget* parent)
        : QAbstractButton(parent), type_(type), count_(count), collapsed_(collapsed) {
        setText(q(data_dir_type::localizedTitle(type)));
        // The tooltip names what a click will do, not the present state: a collapsed group offers
        // to expand.
        setToolTip(localizedQ(collapsed ? "展开目录" : "折叠目录"));
        setCursor(Qt::PointingHandCursor);
        // Without a focus policy, a click on the header leaves the keyboard where it was, for
        // instance in the outline.
        setFocusPolicy(Qt::NoFocus);
        setObjectName(QStringLiteral("GroupHeader"));
    }
    QSize sizeHint() const override {
        const QFontMetrics bold(systemFont(13, QFont::DemiBold));
        const QFontMetrics plain(systemFont(13));
        // This sum must follow the steps in paintEvent. With a title 60 wide and a count 20 wide
        // it gives 48 + 60 + 8 + 20 + 12 = 148. Painting starts the title at 58 and the count at
        // 58 + 61 + 8 = 127, which with its 21 ends at 148.
        const int width = 16 + 8 + 16 + 8 + bold.horizontalAdvance(text()) + 8 +
                          plain.horizontalAdvance(QStringLiteral("(%1)").arg(QString::fromStdString(localizedCount(count_)))) + 12;
        return QSize(width, bold.height() + 12);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor secondary = SystemColors::secondaryLabel().resolve(this);
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        double x = 10;
        // Hands out the slots one after another, 8 apart, and mirrors them for right-to-left
        // layouts. In a header 300 wide the first two 16-wide slots start at 10 and 34, or at 274
        // and 250 when mirrored. The calls must come in reading order, since each one moves x on.
        auto place = [&](double width) {
            const double at = rtl ? this->width() - x - width : x;
            x += width + 8;
            return at;
        };
        const double cy = height() / 2.0;
        // The offsets centre each symbol in its 16-wide slot: 3 + 10 + 3 for the chevron, 1.5 + 13
        // + 1.5 for the icon. A collapsed chevron points in the reading direction, so it flips to
        // the left in right-to-left layouts.
        p.drawPixmap(QPointF(place(16) + 3, cy - 5), SymbolImage::pixmap(collapsed_ ? (rtl ? "chevron.left" : "chevron.right")
                                                                                      : "chevron.down",
                                                                           secondary, 10));
        p.drawPixmap(QPointF(place(16) + 1.5, cy - 6.5), SymbolImage::pixmap(data_dir_type::icon(type_), secondary, 13));
        p.setFont(systemFont(13, QFont::DemiBold));
        p.setPen(SystemColors::primaryLabel().resolve(this));
        const double titleWidth = QFontMetricsF(p.font()).horizontalAdvance(text()) + 1;
        p.drawText(QRectF(place(titleWidth), 0, titleWidth, height()), Qt::AlignVCenter, text());
        p.setFont(systemFont(13));
        p.setPen(secondary);
        const QString count = QStringLiteral("(%1)").arg(QString::fromStdString(localizedCount(count_)));
        const double countWidth = QFontMetricsF(p.font()).horizontalAdvance(count) + 1;
        p.drawText(QRectF(place(countWidth), 0, countWidth, height()), Qt::AlignVCenter, count);
    }

private:
    DataDirType type_;
    int count_;
    bool collapsed_;
};

// The strip between the outline and the panel that the user drags.
class ResizeHandle : public QWidget {
public:
    explicit ResizeHandle(AppDataDirectoryBrowser* browser) : QWidget(browser), browser_(browser) {
        setObjectName(QStringLiteral("InformationResizeHandle"));
        setFixedHeight(static_cast<int>(InformationPanelHeight::handleHeight));
        setToolTip(localizedQ("调整信息栏高度"));
        setAccessibleName(localizedQ("调整信息栏高度"));
        // The Tab key reaches the handle, which makes its arrow keys usable, while a click on it
        // does not take the focus from the outline.
        setFocusPolicy(Qt::TabFocus);
        setAttribute(Qt::WA_Hover);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillRect(rect(), SystemColors::primary().withAlpha(0.03).resolve(this));
        // Hovering or dragging raises the grip's opacity from 0.25 to 0.45. Both states live in
        // the browser and its model, so they call update() on this widget when they change.
        const bool strong = browser_->isHandleHovered() || browser_->model().panelHeight.isDragging();
        QPainterPath grip;
        grip.addRoundedRect(QRectF(width() / 2.0 - 16, height() / 2.0 - 1.5, 32, 3), 1.5, 1.5);
        p.fillPath(grip, SystemColors::primary().withAlpha(strong ? 0.45 : 0.25).resolve(this));
    }
    void enterEvent(QEnterEvent* event) override {
        QWidget::enterEvent(event);
        browser_->setHandleHovered(true);
    }
    void leaveEvent(QEvent* event) override {
        QWidget::leaveEvent(event);
        browser_->setHandleHovered(false);
    }
    void mousePressEvent(QMouseEvent* event) override {
        // Global coordinates are needed because the handle itself moves while the panel changes
        // height; a position relative to the handle would shift with it.
        start_ = event->globalPosition().y();
        browser_->dragHandle(0);
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        // The value passed on is the whole distance since the press, not the step since the last
        // event: a press at 500 and a pointer now at 470 give -30. Without a press start_ is empty
        // and nothing is dragged.
        if (start_) browser_->dragHandle(event->globalPosition().y() - *start_);
    }
    void mouseReleaseEvent(QMouseEvent*) override {
        start_.reset();
        browser_->endHandleDrag();
    }
    void keyPressEvent(QKeyEvent* event) override {
        // Up and Down change the height through the model without a drag. Other keys go to the
        // base class, so they keep their usual handling.
        if (event->key() == Qt::Key_Up) return browser_->adjustPanel(true);
        if (event->key() == Qt::Key_Down) return browser_->adjustPanel(false);
        QWidget::keyPressEvent(event);
    }
    void hideEvent(QHideEvent* event) override {
        QWidget::hideEvent(event);
        // A handle that is hidden under the pointer must give the resize cursor back, whether or
        // not a leave event comes as well.
        if (browser_->isHandleHovered()) browser_->setHandleHovered(false);
    }

private:
    AppDataDirectoryBrowser* browser_;
    std::optional<double> start_;
};

// A faint tinted background shared by the column header and the information panel.
class PanelSurface : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), SystemColors::primary().withAlpha(0.03).resolve(this));
    }
};

}  // namespace

// The outline is the one stretching part, so it takes the height that header, handle and panel
// leave over. The first rebuilds come last because they use what was made before: refreshHeader
// needs expandButton_, and applyPanelHeight needs handle_. Until a panel exists, applyPanelHeight
// returns at once.
AppDataDirectoryBrowser::AppDataDirectoryBrowser(UserDefaults* defaults, QWidget* parent)
    : QWidget(parent), defaults_(defaults) {
    setObjectName(QStringLiteral("AppDataDirectoryBrowser"));
    setMinimumHeight(minimumBrowserHeight);
    // Only a default: onReveal is public, and a host can replace it to send reveals elsewhere.
    onReveal = [](const std::string& path) { revealInFileViewer({path}); };
    if (defaults_) {
        // Without a stored value the model keeps its own initial height.
        if (auto stored = defaults_->real(InformationPanelHeight::defaultsKey)) model_.panelHeight.stored = *stored;
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    header_ = buildColumnHeader();
    layout->addWidget(header_);
    scroll_ = new DirectoryOutline(this);
    layout->addWidget(scroll_, 1);
    handle_ = new ResizeHandle(this);
    layout->addWidget(handle_);
    auto* holder = new QWidget(this);
    panelHolder_ = new QVBoxLayout(holder);
    panelHolder_->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(holder);
    rebuildOutline();
    rebuildPanel();
}

AppDataDirectoryBrowser::~AppDataDirectoryBrowser() {
    // The resize cursor never stays behind the browser.
    if (handleHovered_) QApplication::restoreOverrideCursor();
    // Cleared so that the handle's hide event, sent while the children go, finds nothing to undo
    // and the cursor is restored once.
    handleHovered_ = false;
    // The children go while this object is whole: their focus and hide
    // events reach back into it.
    dying_ = true;
    // Only direct children are listed. Deeper widgets go with their parents, so none is deleted
    // twice.
    for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) delete child;
}

// Also sets expandButton_ and actionsHeader_, which later rebuilds change in place: the header bar
// is built once and outlives the rows.
QWidget* AppDataDirectoryBrowser::buildColumnHeader() {
    auto* outer = new QWidget(this);
    auto* pad = new QHBoxLayout(outer);
    pad->setContentsMargins(12, 8, 12, 4);
    auto* bar = new PanelSurface(outer);
    bar->setObjectName(QStringLiteral("ColumnHeader"));
    bar->setFixedHeight(30);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(12);
    auto* lead = new QHBoxLayout();
    lead->setSpacing(6);
    // Symbol and help are only starting values; refreshHeader sets them from the model at each
    // rebuild of the outline.
    expandButton_ = iconButton("rectangle.compress.vertical", 11, {"secondary"}, localizedQ("折叠全部"), bar);
    expandButton_->setObjectName(QStringLiteral("ExpandAll"));
    connect(expandButton_, &QAbstractButton::clicked, this, [this] {
        // The model is asked at the moment of the click, so one connection serves both directions.
        model_.isFullyExpanded() ? collapseAll() : expandAll();
    });
    lead->addWidget(expandButton_);
    lead->addWidget(new ThemedLabel(localizedQ("名称"), systemFont(11, QFont::Medium), SystemColors::secondaryLabel(), bar));
    row->addLayout(lead);
    row->addStretch(1);
    auto* status = new ThemedLabel(localizedQ("大小") + QStringLiteral(" · ") + localizedQ("状态"), systemFont(11, QFont::Medium),
                                   SystemColors::secondaryLabel(), bar);
    // The titles use the same width constants as the rows, so they stand above their columns. The
    // actions title may be widened later, together with the rows.
    status->setFixedWidth(static_cast<int>(AppDataDirectoryRowModel::statusColumnWidth));
    status->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(status);
    auto* actions = new ThemedLabel(localizedQ("操作"), systemFont(11, QFont::Medium), SystemColors::secondaryLabel(), bar);
    actions->setFixedWidth(static_cast<int>(AppDataDirectoryRowModel::actionsColumnWidth));
    actions->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    actionsHeader_ = actions;
    row->addWidget(actions);
    pad->addWidget(bar);
    return outer;
}

// The button offers the opposite of the present state: collapse when the model counts as fully
// expanded, expand otherwise.
void AppDataDirectoryBrowser::refreshHeader() {
    const bool expanded = model_.isFullyExpanded();
    // The member is declared as a plain button, but buildColumnHeader always fills it from
    // iconButton, which makes a CapsuleButton. The cast relies on that.
    auto* button = static_cast<CapsuleButton*>(expandButton_);
    button->setCapsuleStyle(iconButtonStyle(expanded ? "rectangle.compress.vertical" : "rectangle.expand.vertical", 11,
                                            {"secondary"}));
    button->setText(QString());
    const QString title = localizedQ(expanded ? "折叠全部" : "展开全部");
    button->setToolTip(title);
    button->setAccessibleName(title);
}

void AppDataDirectoryBrowser::setInputs(AppDataDirectoryBrowserModel::Inputs inputs, StatusOverride statusOverride,
                                        Actions actions) {
    // New inputs can change the selection inside the model, so the old one is kept for comparison.
    // The panel is rebuilt only if the two differ.
    const auto selectionBefore = model_.selectedItemID;
    model_.setInputs(std::move(inputs));
    statusOverride_ = std::move(statusOverride);
    actions_ = std::move(actions);
    // runReveal rebuilds outline and panel itself, hence the early return. Before the first show
    // the request stays pending in the model, and showEvent picks it up.
    if (model_.pendingReveal() && shownOnce_) return runReveal();
    rebuildOutline();
    if (selectionBefore != model_.selectedItemID) rebuildPanel();
}

// Builds the whole outline anew from the model, keeping only the scroll position. Widget pointers
// taken from rows(), row() or groupHeader() before the call must not be used after it.
void AppDataDirectoryBrowser::rebuildOutline() {
    if (!scroll_ || dying_) return;
    refreshHeader();
    // Read before the old content is taken out, since the new content starts at the top.
    const int scrolled = scroll_->verticalScrollBar()->value();
    if (QWidget* old = scroll_->takeWidget()) {
        // A row's button may be what asked for this: it goes once its click is done.
        old->hide();
        old->deleteLater();
    }
    // The maps hold plain pointers into the old content, so they are emptied before that content
    // is deleted and lookups find only current widgets.
    rows_.clear();
    rowOrder_.clear();
    groupHeaders_.clear();
    content_ = new QWidget();
    content_->setObjectName(QStringLiteral("OutlineContent"));
    auto* list = new QVBoxLayout(content_);
    list->setContentsMargins(8, 0, 8, 8);
    list->setSpacing(0);
    // Read once before the loop, so that all rows of one build agree on focus and window state.
    const bool focused = outlineHasFocus();
    const bool key = isActiveWindow();
    for (const auto& group : model_.inputs().groups) {
        auto* header = new GroupHeaderButton(group.type, model_.matchCount(group), model_.collapsedGroups.count(group.type),
                                             content_);
        // The click handler outlives this loop, so it captures a copy of the type and not a
        // reference to the group.
        const DataDirType type = group.type;
        connect(header, &QAbstractButton::clicked, this, [this, type] { toggleGroup(type); });
        groupHeaders_[group.type] = header;
        list->addWidget(header);
        for (const auto& row : model_.rows(group)) {
            AppDataDirectoryRowModel rowModel;
            rowModel.row = row;
            // The model records what is collapsed, not what is open: a folder whose id it has not
            // seen counts as expanded.
            rowModel.isExpanded = !model_.collapsedDirectoryIDs.count(row.id());
            rowModel.isContext = model_.isContext(row);
            rowModel.isSelected = model_.selectedItemID == row.id();
            rowModel.isOutlineFocused = focused;
            rowModel.isKeyWindow = key;
            if (statusOverride_) rowModel.activeStatus = statusOverride_(row.item);
            auto* frame = new RowFrame(this, row.item, rowModel.isSelected, rowModel.isEmphasized(), content_);
            auto* inset = new QHBoxLayout(frame);
            // The 4 matches the side inset of the frame's highlight, and the 8 is the room between
            // the highlight's edge and the row.
            inset->setContentsMargins(4 + 8, 3, 4 + 8, 3);
            const DataDirItem item = row.item;
            // With no actions function the row gets a null widget for its controls. The toggle
            // callback captures its own copy of the folder.
            auto* view = new AppDataDirectoryRow(rowModel, [this, item] { toggleDirectory(item); },
                                                 actions_ ? actions_(row.item) : nullptr, frame);
            inset->addWidget(view);
            rows_[row.id()] = view;
            // The map finds a row by its id but sorts by key, so the order on screen is kept here.
            rowOrder_.push_back(row.id());
            list->addWidget(frame);
        }
    }
    // A language's longer titles widen the actions column of every row and
    // of the header alike.
    int actionsWidth = static_cast<int>(AppDataDirectoryRowModel::actionsColumnWidth);
    // Two passes, because the common width is known only after every row has been asked. With a
    // base of 100 and rows needing 90 and 130, all rows and the header title get 130.
    for (const auto& [id, view] : rows_) actionsWidth = std::max(actionsWidth, view->actionsWidthNeeded());
    for (const auto& [id, view] : rows_) view->setActionsWidth(actionsWidth);
    if (actionsHeader_) actionsHeader_->setFixedWidth(actionsWidth);
    // Takes up the spare height below a short list, so the rows stay together at the top.
    list->addStretch(1);
    // The content was made without a parent; from here the scroll area owns it. The position can
    // be restored only afterwards, and the scroll bar limits it if the list has become shorter.
    scroll_->setWidget(content_);
    scroll_->verticalScrollBar()->setValue(scrolled);
}

// Builds the panel for the selected folder, or a hint when nothing is selected, in a compact or a
// full form depending on the height.
void AppDataDirectoryBrowser::rebuildPanel() {
    if (!panelHolder_ || dying_) return;
    if (panel_) {
        // The close button in this panel can be what started the rebuild, so the old panel is
        // hidden now and deleted once the click has returned.
        panel_->hide();
        panel_->deleteLater();
    }
    const double height = panelHeight();
    const bool compact = InformationPanelHeight::isCompact(height);
    auto* panel = new PanelSurface();
    panel->setObjectName(QStringLiteral("InformationPanel"));
    auto* column = new QVBoxLayout(panel);
    // The top margin doubles as a record of the form: applyPanelHeight takes 8 to mean built
    // compact. Changing the 8 here alone would break that test.
    column->setContentsMargins(16, compact ? 8 : 12, 16, compact ? 8 : 12);
    column->setSpacing(8);

    auto expandButton = [&] {
        auto* b = iconButton(compact ? "chevron.up" : "chevron.down", 10, {"secondary"}, localizedQ("调整信息栏高度"), panel);
        b->setObjectName(QStringLiteral("InformationExpand"));
        connect(b, &QAbstractButton::clicked, this, [this, height] {
            model_.panelHeight.toggleForm(height);
            storePanelHeight();
            applyPanelHeight();
        });
        return b;
    };

    const auto item = model_.selectedItem();
    if (!item) {
        auto* hint = new QHBoxLayout();
        hint->setSpacing(8);
        hint->addWidget(new SymbolLabel("info.circle", SystemColors::secondaryLabel(), 12, panel));
        auto* text = new ThemedLabel(localizedQ("选择目录以查看完整路径"), systemFont(11), SystemColors::secondaryLabel(), panel);
        text->setObjectName(QStringLiteral("InformationHint"));
        hint->addWidget(text);
        hint->addStretch(1);
        hint->addWidget(expandButton());
        column->addLayout(hint);
        column->addStretch(1);
    } else {
        auto* header = new QHBoxLayout();
        header->setSpacing(8);
        header->addWidget(new DataDirFolderIcon(22, panel));
        const QString full = q(item->path);
        // The compact form shows the whole path in one line, the full form only the last part of
        // the id. For "a/b/Caches" the last slash is at 3, so substr(4) gives "Caches". Without a
        // slash, npos + 1 wraps to 0 and the whole id is shown.
        auto* title = compact ? new ElidedLabel(displayedValue(item->path), systemFont(11), SystemColors::primaryLabel(), Qt::ElideMiddle, panel)
                              : new ElidedLabel(displayedValue(item->id().substr(item->id().find_last_of('/') + 1)),
                                                systemFont(14, QFont::DemiBold), SystemColors::primaryLabel(),
                                                Qt::ElideMiddle, panel);
        title->setObjectName(QStringLiteral("InformationTitle"));
        // The title may be shortened in the middle, so the tooltip carries the complete path.
        title->setToolTip(full);
        title->setTextInteractionFlags(Qt::TextSelectableByMouse);
        header->addWidget(title, 1);
        if (!compact) header->addWidget(new PriorityBadge(item->priority, panel));
        header->addSpacing(4);
        header->addWidget(expandButton());
        auto* reveal = borderedIconButton("folder", localizedQ("在 Finder 中显示"), panel);
        reveal->setObjectName(QStringLiteral("InformationReveal"));
        // The buttons keep their own copy, so they act on the folder this panel shows and not on
        // whatever the model has selected by then.
        const DataDirItem shown = *item;
        connect(reveal, &QAbstractButton::clicked, this, [this, shown] { this->reveal(shown); });
        header->addWidget(reveal);
        auto* copy = borderedIconButton("doc.on.doc", localizedQ("复制路径"), panel);
        copy->setObjectName(QStringLiteral("InformationCopy"));
        connect(copy, &QAbstractButton::clicked, this, [this, shown] { copyPath(shown); });
        header->addWidget(copy);
        auto* close = iconButton("xmark", 10, {"secondary"}, localizedQ("关闭"), panel);
        close->setObjectName(QStringLiteral("InformationClose"));
        connect(close, &QAbstractButton::clicked, this, [this] { select(std::nullopt); });
        header->addWidget(close);
        column->addLayout(header);
        if (!compact) {
            auto* details = new QScrollArea(panel);
            details->setObjectName(QStringLiteral("InformationDetails"));
            details->setFrameShape(QFrame::NoFrame);
            details->setWidgetResizable(true);
            details->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            details->viewport()->setAutoFillBackground(false);
            auto* body = new QWidget();
            body->setAutoFillBackground(false);
            auto* lines = new QVBoxLayout(body);
            lines->setContentsMargins(0, 0, 0, 0);
            lines->setSpacing(6);
            for (const auto& line : informationDetails(*item)) {
                using Kind = InformationDetailLine::Kind;
                if (line.kind == Kind::path) {
                    auto* pathLine = new QHBoxLayout();
                    pathLine->setSpacing(8);
                    auto* label = new ThemedLabel(q(line.label), systemFont(11), SystemColors::secondaryLabel(), body);
                    // The label keeps its own size, leaving the rest of the line to the path,
                    // which may wrap over several lines.
                    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
                    pathLine->addWidget(label, 0, Qt::AlignTop);
                    QFont mono = systemFont(12);
                    mono.setFamily(QStringLiteral("monospace"));
                    mono.setStyleHint(QFont::Monospace);
                    auto* path = new ThemedLabel(q(line.text), mono, SystemColors::primaryLabel(), body);
                    path->wrapping()->selectable();
                    path->setWordWrap(true);
                    pathLine->addWidget(path, 1);
                    lines->addLayout(pathLine);
                } else if (line.kind == Kind::lock) {
                    auto* lockLine = new QHBoxLayout();
                    lockLine->setSpacing(6);
                    lockLine->addWidget(new SymbolLabel("lock", SystemColors::secondaryLabel(), 12, body), 0, Qt::AlignTop);
                    lockLine->addWidget(
                        (new ThemedLabel(q(line.text), systemFont(12), SystemColors::secondaryLabel(), body))->wrapping(), 1);
                    lines->addLayout(lockLine);
                } else {
                    lines->addWidget(
                        (new ThemedLabel(q(line.text), systemFont(12), SystemColors::secondaryLabel(), body))->wrapping());
                }
            }
            lines->addStretch(1);
            details->setWidget(body);
            column->addWidget(details, 1);
        } else {
            column->addStretch(1);
        }
    }
    // Set before applyPanelHeight below, which gives its height to panel_ and reads its margins.
    // The holder's layout takes over the panel, which was made without a parent.
    panel_ = panel;
    panelHolder_->addWidget(panel);
    applyPanelHeight();
}

// A browser not yet laid out can be lower than its minimum, so the available height counts as at
// least 220: a height of 100 is taken as 220, one of 600 as 600.
double AppDataDirectoryBrowser::panelHeight() const {
    return model_.panelHeight.effective(std::max<double>(height(), minimumBrowserHeight));
}

// Gives the panel its current height without rebuilding it, which keeps a drag light. Only a
// height that crosses between compact and full asks for a new panel.
void AppDataDirectoryBrowser::applyPanelHeight() {
    if (!panel_) return;
    const double h = panelHeight();
    panel_->setFixedHeight(static_cast<int>(h));
    const bool compactNow = InformationPanelHeight::isCompact(h);
    const bool builtCompact = panel_->layout()->contentsMargins().top() == 8;
    // Deferred because the caller may be one of the panel's own buttons or rebuildPanel itself.
    // The new panel is built in the form that fits the height, so the test then agrees and the
    // rebuilding ends.
    if (compactNow != builtCompact) QTimer::singleShot(0, this, [this] { rebuildPanel(); });
    handle_->setAccessibleDescription(q(model_.panelHeight.accessibilityValue(std::max<double>(height(), minimumBrowserHeight))));
    handle_->update();
}

// Writes the stored height, not the one in effect. A smaller window limits what panelHeight()
// returns but does not overwrite the kept value, as resizeEvent does not come here.
void AppDataDirectoryBrowser::storePanelHeight() {
    if (defaults_) defaults_->set(InformationPanelHeight::defaultsKey, plist::Value(model_.panelHeight.stored));
}

void AppDataDirectoryBrowser::setStoredPanelHeight(double height) {
    model_.panelHeight.stored = height;
    storePanelHeight();
    applyPanelHeight();
}

// Expects the whole distance since the drag began. Each call stores the height as well, so
// endHandleDrag has nothing left to save.
void AppDataDirectoryBrowser::dragHandle(double translation) {
    model_.panelHeight.dragChanged(translation, std::max<double>(height(), minimumBrowserHeight));
    storePanelHeight();
    applyPanelHeight();
}

void AppDataDirectoryBrowser::endHandleDrag() {
    model_.panelHeight.dragEnded();
    // The grip is drawn stronger during a drag, so its end needs a repaint.
    handle_->update();
}

void AppDataDirectoryBrowser::adjustPanel(bool taller) {
    const double available = std::max<double>(height(), minimumBrowserHeight);
    taller ? model_.panelHeight.increment(available) : model_.panelHeight.decrement(available);
    storePanelHeight();
    applyPanelHeight();
}

void AppDataDirectoryBrowser::setHandleHovered(bool hovered) {
    // A hidden page refuses to start a hover but still lets one end; otherwise its resize cursor
    // could not be taken back.
    if (dying_ || (!pageActive_ && hovered)) return;
    // Qt keeps override cursors on a stack. Ignoring repeated calls gives one restore for each
    // set, so cursors that other code has set are left alone.
    if (hovered == handleHovered_) return;
    handleHovered_ = hovered;
    // Made current on entering, the arrow again on leaving.
    if (hovered)
        QApplication::setOverrideCursor(Qt::SizeVerCursor);
    else
        QApplication::restoreOverrideCursor();
    handle_->update();
}

void AppDataDirectoryBrowser::setPageActive(bool active) {
    pageActive_ = active;
    if (!active && handleHovered_) setHandleHovered(false);
}

// An empty id clears the selection. Choosing the same id again does nothing, which spares both
// rebuilds.
void AppDataDirectoryBrowser::select(const std::optional<std::string>& id) {
    if (model_.selectedItemID == id) return;
    model_.select(id);
    selectionChanged();
}

void AppDataDirectoryBrowser::selectionChanged() {
    // The outline is rebuilt before the focus moves. If the focus does change, focusInEvent queues
    // one more rebuild so that the rows show it.
    rebuildOutline();
    rebuildPanel();
    // A folder chosen in any way takes the keyboard to the outline.
    if (model_.selectedItemID && scroll_) scroll_->setFocus(Qt::OtherFocusReason);
}

void AppDataDirectoryBrowser::toggleDirectory(const DataDirItem& item) {
    const auto before = model_.selectedItemID;
    model_.toggleDirectory(item);
    // Toggling a folder can change the selection in the model. Only then do the panel and the
    // focus need to follow.
    before != model_.selectedItemID ? selectionChanged() : rebuildOutline();
}

// Unlike toggleDirectory, a changed selection here refreshes the panel without moving the keyboard
// focus to the outline.
void AppDataDirectoryBrowser::toggleGroup(DataDirType type) {
    const auto before = model_.selectedItemID;
    model_.toggleGroup(type);
    rebuildOutline();
    if (before != model_.selectedItemID) rebuildPanel();
}

void AppDataDirectoryBrowser::expandAll() {
    model_.expandAll();
    rebuildOutline();
}

void AppDataDirectoryBrowser::collapseAll() {
    // Read before the model collapses, as the selection may be gone afterwards.
    const bool hadSelection = model_.selectedItemID.has_value();
    model_.collapseAll();
    rebuildOutline();
    if (hadSelection) rebuildPanel();
}

void AppDataDirectoryBrowser::moveSelection(AppDataDirectoryBrowserModel::Move move) {
    const auto before = model_.selectedItemID;
    model_.moveSelection(move);
    // The outline is rebuilt even when the selection stays, and the scrolling comes last because
    // it looks up the row among the newly built ones.
    before != model_.selectedItemID ? selectionChanged() : rebuildOutline();
    scrollToSelection(false);
}

void AppDataDirectoryBrowser::copyPath(const DataDirItem& item) {
    QGuiApplication::clipboard()->clear();
    QGuiApplication::clipboard()->setText(q(item.path));
}

void AppDataDirectoryBrowser::copySelectedPath() {
    // With nothing to copy, the clipboard keeps what it holds.
    if (const auto text = model_.copyText()) {
        QGuiApplication::clipboard()->clear();
        QGuiApplication::clipboard()->setText(q(*text));
    }
}

void AppDataDirectoryBrowser::reveal(const DataDirItem& item) {
    // The model chooses the path to hand over; with an empty onReveal the request is dropped.
    if (onReveal) onReveal(AppDataDirectoryBrowserModel::revealTarget(item));
}

QWidget* AppDataDirectoryBrowser::outline() const { return scroll_; }

// Null for a type that has no group in the current inputs. The header lasts only until the next
// rebuild.
QAbstractButton* AppDataDirectoryBrowser::groupHeader(DataDirType type) const {
    auto found = groupHeaders_.find(type);
    return found == groupHeaders_.end() ? nullptr : found->second;
}

// Returns the rows from top to bottom. at() finds each id because rebuildOutline fills the map and
// the order list together.
std::vector<AppDataDirectoryRow*> AppDataDirectoryBrowser::rows() const {
    std::vector<AppDataDirectoryRow*> ordered;
    for (const auto& id : rowOrder_) ordered.push_back(rows_.at(id));
    return ordered;
}

AppDataDirectoryRow* AppDataDirectoryBrowser::row(const std::string& id) const {
    auto found = rows_.find(id);
    return found == rows_.end() ? nullptr : found->second;
}

bool AppDataDirectoryBrowser::outlineHasFocus() const { return scroll_ && scroll_->hasFocus(); }

// Rebuilds outline and panel even when there is no folder to reveal, because setInputs and
// showEvent leave their refresh to this method.
void AppDataDirectoryBrowser::runReveal() {
    const auto target = model_.revealPending();
    rebuildOutline();
    rebuildPanel();
    if (!target) return;
    scroll_->setFocus(Qt::OtherFocusReason);
    // One turn of the event loop lets the rows just opened be laid out; a
    // newer request in the meantime makes this one stale.
    const uint64_t generation = model_.revealGeneration();
    QPointer<AppDataDirectoryBrowser> self = this;
    QTimer::singleShot(0, this, [self, generation] {
        // If this request has generation 4 and another raises it to 5 before the timer fires, 4 no
        // longer matches and only the newer request scrolls.
        if (self && self->model_.revealGeneration() == generation) self->scrollToSelection(true);
    });
}

void AppDataDirectoryBrowser::scrollToSelection(bool centre) {
    if (!model_.selectedItemID) return;
    AppDataDirectoryRow* view = row(*model_.selectedItemID);
    if (!view) return;
    // The frame is the full-width row with its highlight; the view inside it is smaller by the
    // margins.
    QWidget* frame = view->parentWidget();
    if (centre) {
        // Puts the row's middle at the middle of the viewport. A row at 600, 30 high, has its
        // middle at 615, so a viewport 400 high scrolls to 415. Near the top the result is
        // negative, and the scroll bar holds it at 0.
        const int y = frame->mapTo(content_, QPoint(0, 0)).y() + frame->height() / 2;
        scroll_->verticalScrollBar()->setValue(y - scroll_->viewport()->height() / 2);
    } else {
        // Scrolls just far enough to show the row, and not at all if it is already in view.
        scroll_->ensureWidgetVisible(frame, 0, 0);
    }
}

void AppDataDirectoryBrowser::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), AppSurfaceColors::content().resolve(this));
}

void AppDataDirectoryBrowser::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The panel's height in effect depends on the browser's height, so each resize works it out
    // again and may switch the form.
    applyPanelHeight();
}

void AppDataDirectoryBrowser::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only the first show counts; returning to the page later starts no new reveal. From then on
    // setInputs runs pending reveals itself.
    if (shownOnce_) return;
    shownOnce_ = true;
    model_.appeared();
    runReveal();
}

// Rows learn whether the window is active only when they are built, so a change of activation
// needs new ones.
void AppDataDirectoryBrowser::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The selection is emphasized only in the key window.
    if (event->type() == QEvent::ActivationChange) rebuildOutline();
}

}  // namespace moorwick
