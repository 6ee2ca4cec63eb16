/*
 * Builds one application pane and keeps it in step with what its owner hands it. The constructor
 * makes the header, banner, column header, stacked body and footer, then joins their signals;
 * after that the set methods push state in, and what a person does goes out as signals that ask
 * the owner to act. Sorting and selection go round that loop: a click emits a request, and the
 * owner's next call shows the outcome. Widths are settled here too, since every resize fits the
 * title and the footer buttons again and may change how many lines a row's name gets.
 */
#include "ui/main-window/AppListPane.hpp"

#include "ui/kit/StyledButton.hpp"
#include "ui/kit/InterfaceText.hpp"

#include <algorithm>
#include <utility>

#include "core/l10n/Localization.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppListPrimaryButton.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/WrappingRowLayout.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QListView>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace moorwick {

namespace {

// For source texts written in this code, which localized looks up. Strings that arrive already
// translated, such as the size summary and the footer titles, go through QString::fromStdString
// instead, so that they are not looked up a second time.
QString paneText(const std::string& source) { return QString::fromStdString(localized(source)); }

QFont paneFont(int size, QFont::Weight weight = QFont::Normal) {
    QFont f;
    f.setPixelSize(size);
    f.setWeight(weight);
    return f;
}

// A text written in Braille cells (the rendering of the English texts).
bool inBrailleCells(const QString& text) {
    // Stays false for an empty text or one of spaces alone, so such a title keeps its bold face.
    // One character outside U+2800 to U+28FF is enough to answer false.
    bool cells = false;
    for (const QChar c : text) {
        if (c.isSpace()) continue;
        if (c.unicode() < 0x2800 || c.unicode() > 0x28FF) return false;
        cells = true;
    }
    return cells;
}

// The list of a pane's rows. A list view keeps each row's place from its
// last layout but asks the row for its height again whenever it draws it;
// a row's height follows the width (its badges wrap), so without a new
// layout a narrower list draws taller rows over the places of the next ones.
// The view itself lays its rows out again only for a change of height, so
// every change of the width asks for a layout: the window being resized,
// the splitter's second pass, or the scroll bar coming or going.
class PaneRowsListView : public QListView {
public:
    using QListView::QListView;

protected:
    void resizeEvent(QResizeEvent* event) override {
        QListView::resizeEvent(event);
        // A change of height alone is left to the base class. The delayed layout runs once from
        // the event loop however often it was asked for, so dragging the window edge does not lay
        // out the rows inside each resize event.
        if (event->size().width() != event->oldSize().width()) scheduleDelayedItemsLayout();
    }
};

// A one-line label that shortens its text in the middle to the width it is
// given, so that a long folder path never widens the pane.
class PaneElidedLabel : public QLabel {
public:
    using QLabel::QLabel;
    // `kept` ends the text and is never shortened (the count and the size
    // say more than the middle of a long folder path).
    void setFullText(const QString& text, const QString& kept = {}) {
        // The label's own text stays the full one, while paintEvent draws shownText instead. The
        // explicit update covers a call where the text is the same and only the kept part differs,
        // since setText may then see nothing to repaint.
        full_ = text;
        kept_ = kept;
        setToolTip(text);
        setText(text);
        update();
    }
    // What fits the label's width.
    QString shownText() const {
        // Tries the whole text first and leaves it alone if it fits. Otherwise, in a label 200
        // wide with a kept part of 120, the head is shortened to 80 and the kept part is added
        // whole. With a kept part of 200 or more the head is dropped and the kept part itself
        // loses its end. A text that does not end with the kept part is just shortened in the
        // middle.
        const int width = contentsRect().width();
        QString shown = fontMetrics().elidedText(full_, Qt::ElideMiddle, width);
        if (!kept_.isEmpty() && full_.endsWith(kept_) && shown != full_) {
            const int keptWidth = fontMetrics().horizontalAdvance(kept_);
            const QString head = full_.left(full_.size() - kept_.size());
            shown = keptWidth < width ? fontMetrics().elidedText(head, Qt::ElideMiddle, width - keptWidth) + kept_
                                      : fontMetrics().elidedText(kept_, Qt::ElideRight, width);
        }
        return shown;
    }
    // Both hints give a fixed width of 40 so that the length of the text never reaches the layout;
    // the height still comes from QLabel and follows the font.
    QSize minimumSizeHint() const override { return QSize(40, QLabel::minimumSizeHint().height()); }
    QSize sizeHint() const override { return QSize(40, QLabel::sizeHint().height()); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        painter.setFont(font());
        painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
    }

private:
    QString full_;
    QString kept_;
};

// Gives a null pixmap for a name that is not in the table or that the kit does not know, and
// showPaneSymbol takes that as the sign to use a glyph. The table's second column is the kit's
// name, which can differ from the pane's: "desktopcomputer" is drawn as "app".
QPixmap symbolPixmap(const std::string& symbol, const QColor& color, int size) {
    // Names the kit draws; the others are shown as text glyphs.
    static const std::map<std::string, std::string> drawn{
        {"desktopcomputer", "app"},          {"externaldrive.fill", "externaldrive.fill"},
        {"externaldrive.badge.plus", "externaldrive.badge.plus"}, {"folder", "folder"},
        {"doc.text.magnifyingglass", "doc.text.magnifyingglass"},
        {"exclamationmark.shield.fill", "exclamationmark.shield.fill"},
    };
    auto found = drawn.find(symbol);
    if (found == drawn.end() || !SymbolImage::isKnown(found->second)) return {};
    return SymbolImage::pixmap(found->second, color, size);
}

}  // namespace

// An unknown name gives an empty string, so a label or button simply shows nothing.
// "exclamationmark.shield.fill" is also in symbolPixmap's table; showPaneSymbol falls back to its
// glyph only when no picture comes back.
QString symbolGlyph(const std::string& symbol) {
    static const std::map<std::string, QString> glyphs{
        {"arrow.clockwise", QStringLiteral("↻")},    {"arrow.right", QStringLiteral("→")},
        {"arrow.turn.up.left", QStringLiteral("↩")}, {"link", QStringLiteral("⇆")},
        {"magnifyingglass", QStringLiteral("…")},    {"chevron.up", QStringLiteral("▲")},
        {"chevron.down", QStringLiteral("▼")},       {"exclamationmark.shield.fill", QStringLiteral("⚠")},
    };
    auto found = glyphs.find(symbol);
    return found == glyphs.end() ? QString() : found->second;
}

namespace {

// A pane symbol in `color`, or its text glyph where the kit draws none.
void showPaneSymbol(QLabel* label, const std::string& symbol, const QColor& color, int size) {
    // A QLabel holds either a picture or a text, and setting one drops the other, so a label can
    // change between the two kinds from call to call.
    if (QPixmap drawn = symbolPixmap(symbol, color, size); !drawn.isNull()) label->setPixmap(drawn);
    else label->setText(symbolGlyph(symbol));
}

}  // namespace

// The order matters: connectSignals uses widgets and the selection model that the build methods
// create, and setSorting writes on the column buttons. The body alone has a stretch factor, so it
// takes the height the other parts leave.
AppListPane::AppListPane(const std::string& name, bool showDeleteLinkButton, AppRowCallbacks callbacks, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QString::fromStdString(name));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildHeader());
    column->addWidget(buildBanner());
    column->addWidget(buildColumnHeader());
    column->addWidget(buildBody(showDeleteLinkButton, std::move(callbacks)), 1);
    column->addWidget(buildFooter());
    connectSignals();
    // Puts the first titles and the arrow on the column buttons, which have no text until now.
    setSorting(sort_);
    // The symbols are pictures in the colours they were drawn in.
    AppAppearance::redrawAfterSwitch(this, [this] { drawSymbols(); });
}

QWidget* AppListPane::buildHeader() {
    // The titles have the stretch, so the buttons stay at the trailing edge. The two optional
    // buttons start hidden: setHeader shows the action button and setScanSources the folder menu.
    // fitTitle reads this row's margins and spacing back from the layout, so they can be changed
    // here alone.
    auto* header = new QWidget(this);
    header->setObjectName("header");
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(16, 12, 12, 10);
    headerRow->setSpacing(10);
    symbol_ = new QLabel(header);
    symbol_->setFixedWidth(40);
    symbol_->setAlignment(Qt::AlignCenter);
    symbol_->setFont(paneFont(22));
    headerRow->addWidget(symbol_);
    auto* titles = new QVBoxLayout();
    titles->setSpacing(2);
    title_ = new QLabel(header);
    title_->setObjectName("title");
    title_->setFont(paneFont(15, QFont::DemiBold));
    // Made as a PaneElidedLabel although the field is a plain QLabel pointer, because that class
    // is known only in this source. setHeader and headerSubtitleShownText cast it back and rely on
    // this line.
    subtitle_ = new PaneElidedLabel(header);
    subtitle_->setProperty("elidesText", true);
    subtitle_->setObjectName("subtitle");
    subtitle_->setFont(paneFont(11));
    subtitle_->setForegroundRole(QPalette::PlaceholderText);
    subtitle_->setMinimumWidth(40);
    titles->addWidget(title_);
    titles->addWidget(subtitle_);
    headerRow->addLayout(titles, 1);
    action_ = new QToolButton(header);
    action_->setObjectName("addScanFolder");
    action_->setText(QStringLiteral("＋"));
    action_->setFont(paneFont(18, QFont::Medium));
    action_->setAutoRaise(true);
    action_->setMinimumSize(36, 34);
    action_->hide();
    sources_ = new QToolButton(header);
    sources_->setObjectName("scanSources");
    sources_->setAutoRaise(true);
    sources_->setPopupMode(QToolButton::InstantPopup);
    sources_->setFont(paneFont(11, QFont::DemiBold));
    // One menu for the life of the button; setScanSources empties and refills it.
    sources_->setMenu(new QMenu(sources_));
    sources_->hide();
    headerRow->addWidget(sources_);
    headerRow->addWidget(action_);
    refresh_ = new QToolButton(header);
    refresh_->setObjectName("refresh");
    refresh_->setText(symbolGlyph("arrow.clockwise"));
    refresh_->setFont(paneFont(16, QFont::Medium));
    refresh_->setAutoRaise(true);
    refresh_->setFixedSize(34, 34);
    headerRow->addWidget(refresh_);
    return header;
}

// The line above the list while only applications with a replaced signature are shown.
QWidget* AppListPane::buildBanner() {
    banner_ = new QWidget(this);
    banner_->setObjectName("signatureFilterBanner");
    banner_->setAutoFillBackground(true);
    // The tint has an alpha of 16 out of 255, so the pane's background shows through. It is
    // painted because autoFillBackground is on; without that the palette's window colour would not
    // be filled in.
    QPalette p = banner_->palette();
    p.setColor(QPalette::Window, QColor(255, 59, 48, 16));
    banner_->setPalette(p);
    auto* row = new QHBoxLayout(banner_);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(8);
    auto* mark = new QLabel(banner_);
    mark->setPixmap(symbolPixmap("exclamationmark.shield.fill", QColor(255, 59, 48), 14));
    auto* text = new QLabel(paneText("只显示签名已被替换的应用"), banner_);
    text->setFont(paneFont(12));
    showAll_ = new QPushButton(paneText("显示全部"), banner_);
    showAll_->setObjectName("showAll");
    showAll_->setFlat(true);
    showAll_->setFont(paneFont(12));
    showAll_->setCursor(Qt::PointingHandCursor);
    row->addWidget(mark);
    row->addWidget(text);
    row->addStretch(1);
    row->addWidget(showAll_);
    banner_->hide();
    return banner_;
}

QWidget* AppListPane::buildColumnHeader() {
    auto* columns = new QWidget(this);
    columns->setObjectName("columnHeader");
    auto* columnRow = new QHBoxLayout(columns);
    // The trailing margin adds the delegate's actions column to the usual 24, so the size title
    // ends before that column and not above it.
    columnRow->setContentsMargins(24, 0, 24 + static_cast<int>(AppRowDelegate::actionsColumnWidth), 4);
    columnRow->setSpacing(0);
    auto makeColumn = [&](const char* objectName, const std::string& title) {
        auto* button = new QToolButton(columns);
        button->setObjectName(objectName);
        button->setAutoRaise(true);
        button->setFont(paneFont(11, QFont::Medium));
        button->setMinimumHeight(30);
        // The bare title is kept as a property because setSorting rebuilds the button's text from
        // it. Reading the text back instead would add another arrow at each call.
        button->setProperty("title", paneText(title));
        return button;
    };
    nameColumn_ = makeColumn("nameColumn", "名称");
    sizeColumn_ = makeColumn("sizeColumn", "大小");
    sizeColumn_->setFixedWidth(static_cast<int>(AppRowDelegate::sizeColumnWidthInLanguage()));
    columnRow->addWidget(nameColumn_);
    columnRow->addStretch(1);
    columnRow->addWidget(sizeColumn_);
    return columns;
}

// The list, or the message that stands in for it: no applications, or no folder chosen yet.
QWidget* AppListPane::buildBody(bool showDeleteLinkButton, AppRowCallbacks callbacks) {
    // The order of these pages is fixed: setBody picks them by number, 0 for the list, 1 for the
    // empty state and 2 for the folder prompt.
    stack_ = new QStackedWidget(this);
    stack_->addWidget(buildList(showDeleteLinkButton, std::move(callbacks)));
    stack_->addWidget(buildEmptyState());
    stack_->addWidget(buildFolderPrompt());
    return stack_;
}

QWidget* AppListPane::buildList(bool showDeleteLinkButton, AppRowCallbacks callbacks) {
    list_ = new PaneRowsListView(stack_);
    list_->setObjectName("list");
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Without tracking, the view hears of mouse moves only while a button is held down, so rows
    // could not follow the pointer.
    list_->setMouseTracking(true);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->viewport()->setAutoFillBackground(false);
    // A view does not own its model or its delegate, so both get the list as their parent and are
    // deleted with it.
    model_ = new AppListModel(list_);
    delegate_ = new AppRowDelegate(showDeleteLinkButton, std::move(callbacks), list_);
    // Setting the model gives the view its selection model, which connectSignals listens to.
    // Setting another model later would bring a new selection model and leave that connection
    // behind on the old one.
    list_->setModel(model_);
    list_->setItemDelegate(delegate_);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    return list_;
}

QWidget* AppListPane::buildEmptyState() {
    auto* empty = new QWidget(stack_);
    empty->setObjectName("emptyState");
    auto* emptyColumn = new QVBoxLayout(empty);
    emptyColumn->addStretch(1);
    emptySymbol_ = new QLabel(empty);
    emptySymbol_->setAlignment(Qt::AlignCenter);
    emptySymbol_->setFont(paneFont(30));
    emptySymbol_->setForegroundRole(QPalette::PlaceholderText);
    emptyText_ = new QLabel(empty);
    emptyText_->setObjectName("emptyText");
    emptyText_->setAlignment(Qt::AlignCenter);
    emptyText_->setForegroundRole(QPalette::PlaceholderText);
    emptyText_->setWordWrap(true);
    emptyColumn->addWidget(emptySymbol_);
    emptyColumn->addSpacing(10);
    emptyColumn->addWidget(emptyText_);
    emptyColumn->addStretch(1);
    return empty;
}

QWidget* AppListPane::buildFolderPrompt() {
    auto* prompt = new QWidget(stack_);
    prompt->setObjectName("folderPrompt");
    auto* promptColumn = new QVBoxLayout(prompt);
    promptColumn->addStretch(1);
    auto* promptSymbol = new QLabel(prompt);
    // Kept in a field so that drawSymbols can draw the picture again in the new highlight colour;
    // the symbol name and the size of 40 are repeated there and must agree.
    promptSymbol_ = promptSymbol;
    showPaneSymbol(promptSymbol, "externaldrive.badge.plus", palette().color(QPalette::Highlight), 40);
    promptSymbol->setAlignment(Qt::AlignCenter);
    promptSymbol->setFont(paneFont(40));
    promptSymbol->setForegroundRole(QPalette::Highlight);
    auto* promptText = new QLabel(paneText("请选择外部存储路径"), prompt);
    promptText->setAlignment(Qt::AlignCenter);
    promptText->setFont(paneFont(15, QFont::Medium));
    promptText->setForegroundRole(QPalette::PlaceholderText);
    promptText->setWordWrap(true);
    chooseFolder_ = new StyledButton(paneText("选择文件夹"), StyledButton::Look::prominent, prompt);
    chooseFolder_->setObjectName("chooseFolder");
    // With both off, pressing Return elsewhere in a dialog does not press this button.
    chooseFolder_->setDefault(false);
    chooseFolder_->setAutoDefault(false);
    auto* buttonRow = new QHBoxLayout();
    buttonRow->addStretch(1);
    buttonRow->addWidget(chooseFolder_);
    buttonRow->addStretch(1);
    promptColumn->addWidget(promptSymbol);
    promptColumn->addSpacing(14);
    promptColumn->addWidget(promptText);
    promptColumn->addSpacing(14);
    promptColumn->addLayout(buttonRow);
    promptColumn->addStretch(1);
    return prompt;
}

// The pane's bulk buttons are added by setFooter, held to the trailing edge.
QWidget* AppListPane::buildFooter() {
    auto* footer = new QWidget(this);
    footer->setObjectName("footer");
    footerLayout_ = new WrappingRowLayout({8, 8, row_wrapping::Edge::trailing, row_wrapping::Alignment::centre}, footer);
    footerLayout_->setContentsMargins(12, 8, 16, 12);
    return footer;
}

// Most of these pass a child's signal straight on, since the pane does not scan, repair or filter
// anything itself. Runs once, after all the widgets and the selection model exist.
void AppListPane::connectSignals() {
    connect(action_, &QToolButton::clicked, this, &AppListPane::actionRequested);
    connect(refresh_, &QToolButton::clicked, this, &AppListPane::refreshRequested);
    connect(showAll_, &QPushButton::clicked, this, &AppListPane::showAllRequested);
    // The next order is worked out at the moment of the click from the current sort_, which is why
    // the lambda takes the pane and not a copy of the value. sort_ itself does not change here:
    // that waits for the owner to call setSorting.
    auto connectColumn = [this](QToolButton* button, app_list_sort::Column which) {
        connect(button, &QToolButton::clicked, this,
                [this, which] { emit sortingRequested(app_list_sort::afterPressing(which, sort_)); });
    };
    connectColumn(nameColumn_, app_list_sort::Column::name);
    connectColumn(sizeColumn_, app_list_sort::Column::size);
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &AppListPane::selectionChangedByUser);
    connect(delegate_, &AppRowDelegate::actionsRequested, this, &AppListPane::rowActionsRequested);
    connect(delegate_, &AppRowDelegate::viewTaskRequested, this, &AppListPane::viewTaskRequested);
    connect(delegate_, &AppRowDelegate::repairSignatureRequested, this, &AppListPane::repairSignatureRequested);
    connect(list_, &QListView::customContextMenuRequested, this, [this](const QPoint& at) {
        // Below the last row indexAt gives an invalid index, whose row is -1. The menu is asked
        // for only when the model returns an entry and that entry has showsStatus set. The point
        // is in the viewport's coordinates, so the viewport must map it to the screen.
        QModelIndex index = list_->indexAt(at);
        const AppListEntry* entry = model_->entry(index.row());
        if (entry && entry->showsStatus)
            emit rowActionsRequested(QString::fromStdString(entry->id), list_->viewport()->mapToGlobal(at));
    });
    connect(chooseFolder_, &QPushButton::clicked, this, &AppListPane::chooseFolderRequested);
}

void AppListPane::setHeader(const Header& header) {
    // Remembered because a picture keeps the colour it was drawn in; drawSymbols needs the name to
    // draw it anew after a switch of appearance.
    headerSymbol_ = header.symbol;
    showPaneSymbol(symbol_, headerSymbol_, palette().color(QPalette::Highlight), 24);
    title_->setText(paneText(header.title));
    // Braille cells know no bold: a bold face only draws their dots larger
    // and the cells wider, which took the external title past its room at
    // the window's first size where the English one fits.
    title_->setFont(paneFont(15, inBrailleCells(title_->text()) ? QFont::Normal : QFont::DemiBold));
    // The subtitle line: folder, "·", count, "·", size, each only when present.
    QStringList parts;
    // Cleared first so that a header without a count does not leave the previous one for
    // headerCountText.
    countText_.clear();
    if (header.appCount) {
        // One application has a source text of its own; other counts, zero included, go through
        // the format.
        countText_ = *header.appCount == 1 ? localized("1 个应用")
                                           : localizedFormat("%lld 个应用", {std::to_string(*header.appCount)});
        parts << QString::fromStdString(countText_);
    }
    if (header.sizeSummary && !header.sizeSummary->empty()) parts << QString::fromStdString(*header.sizeSummary);
    // With "3 apps" and "1.2 GB" this is "3 apps · 1.2 GB". A subtitle of "/Apps" then makes it "
    // · 3 apps · 1.2 GB" and the line "/Apps · 3 apps · 1.2 GB". The separator moves into the kept
    // part so that shortening touches the folder alone, and the line must end with exactly that
    // part for shownText to find it.
    QString kept = parts.join(QStringLiteral(" · "));
    QString line = kept;
    if (!header.subtitle.empty()) {
        if (!kept.isEmpty()) kept.prepend(QStringLiteral(" · "));
        line = displayedValue(header.subtitle) + kept;
    }
    static_cast<PaneElidedLabel*>(subtitle_)->setFullText(line, kept);
    // What headerSubtitleText returns: the whole line, however much of it is drawn.
    subtitle_->setProperty("fullText", line);
    action_->setVisible(header.hasAction);
    action_->setText(header.actionTitle.empty() ? QStringLiteral("＋") : paneText(header.actionTitle));
    action_->setFont(paneFont(header.actionTitle.empty() ? 18 : 12, QFont::Medium));
    // Read after the text and the font are set, since the hint follows both. A worded title widens
    // the button, while the plain sign keeps at least 36.
    action_->setMinimumSize(std::max(36, action_->sizeHint().width()), 34);
    action_->setToolTip(paneText(header.actionTooltip.empty() ? "添加扫描目录" : header.actionTooltip));
    // Disabled during a scan, so a second refresh cannot be asked for from here until a header
    // with isRefreshing false arrives.
    refresh_->setEnabled(!header.isRefreshing);
    refresh_->setText(header.isRefreshing ? QStringLiteral("…") : symbolGlyph("arrow.clockwise"));
    QString refreshLabel = paneText(header.isRefreshing ? "正在扫描..." : "刷新列表");
    refresh_->setToolTip(refreshLabel);
    refresh_->setAccessibleName(refreshLabel);
    // Comes last because the title, its font and the action button's visibility and width all
    // change the room that is measured.
    fitTitle();
}

QString AppListPane::headerCountText() const { return QString::fromStdString(countText_); }
QString AppListPane::headerSubtitleText() const { return subtitle_->property("fullText").toString(); }
QString AppListPane::headerSubtitleShownText() const { return static_cast<PaneElidedLabel*>(subtitle_)->shownText(); }

// The only place that changes sort_. It shows the order and does not sort the entries, which
// setEntries takes in the order they come. The active button alone has the arrow and the check
// mark; a click toggles a checkable button by itself, and setChecked puts the mark back where the
// order says.
void AppListPane::setSorting(AppListSort sort) {
    sort_ = sort;
    const bool byName = app_list_sort::isNameSort(sort);
    const QString arrow = symbolGlyph(app_list_sort::isAscending(sort) ? "chevron.up" : "chevron.down");
    auto label = [&](QToolButton* button, bool active) {
        QString title = button->property("title").toString();
        button->setText(active ? title + QStringLiteral(" ") + arrow : title);
        button->setAccessibleDescription(active ? QStringLiteral("selected") : QString());
        button->setCheckable(true);
        button->setChecked(active);
    };
    label(nameColumn_, byName);
    label(sizeColumn_, !byName);
}

QToolButton* AppListPane::sortButton(app_list_sort::Column column) const {
    return column == app_list_sort::Column::name ? nameColumn_ : sizeColumn_;
}

void AppListPane::setBanner(bool shown) { banner_->setVisible(shown); }

void AppListPane::setEntries(std::vector<AppListEntry> entries, const std::set<std::string>& selection) {
    // While this is set, selectionChangedByUser stays silent. Otherwise replacing the rows or
    // applying the owner's selection would be sent back to the owner as an edit.
    applyingSelection_ = true;
    // Equal entries leave the model alone, so a repeated update costs no new layout. When they
    // differ, the scroll position is put back afterwards; the scroll bar limits it to its range if
    // the new list is shorter.
    if (entries != model_->entries()) {
        int scroll = list_->verticalScrollBar()->value();
        model_->setEntries(std::move(entries));
        list_->verticalScrollBar()->setValue(scroll);
    }
    // Ids without a row here are passed over. The comparison is of ranges, so the same rows held
    // in differently cut ranges count as different and are merely selected once more. An empty
    // selection clears what was selected.
    QItemSelection wanted;
    for (int row = 0; row < model_->rowCount(); ++row)
        if (selection.count(model_->entry(row)->id)) wanted.select(model_->index(row), model_->index(row));
    if (wanted != list_->selectionModel()->selection())
        list_->selectionModel()->select(wanted, QItemSelectionModel::ClearAndSelect);
    applyingSelection_ = false;
}

// Sends the complete set of selected ids rather than what was added or removed, so the owner can
// replace its own set with it.
void AppListPane::selectionChangedByUser() {
    if (applyingSelection_) return;
    std::set<std::string> ids;
    for (const auto& index : list_->selectionModel()->selectedIndexes())
        if (const AppListEntry* entry = model_->entry(index.row())) ids.insert(entry->id);
    emit selectionEdited(ids);
}

// Runs through the selection model with applyingSelection_ unset, so selectionEdited follows as
// after a real click. With `adding`, a row that was already selected is deselected, and the answer
// is still true. False means that the id has no row or the row cannot be selected.
bool AppListPane::clickRow(const std::string& id, bool adding) {
    int row = model_->rowOf(id);
    if (row < 0 || !(model_->flags(model_->index(row)) & Qt::ItemIsSelectable)) return false;
    list_->selectionModel()->select(model_->index(row),
                                    adding ? QItemSelectionModel::Toggle : QItemSelectionModel::ClearAndSelect);
    return true;
}

bool AppListPane::focusList() {
    if (body_ != Body::list || model_->rowCount() == 0) return false;
    list_->setFocus(Qt::TabFocusReason);
    return true;
}

void AppListPane::setBody(Body body, const std::string& symbol, const std::string& text) {
    // The symbol and the text matter for the empty state alone; the other two pages ignore them.
    body_ = body;
    switch (body) {
        case Body::list: stack_->setCurrentIndex(0); break;
        case Body::emptyState:
            emptySymbolName_ = symbol;
            showPaneSymbol(emptySymbol_, emptySymbolName_, palette().color(QPalette::PlaceholderText), 34);
            emptyText_->setText(paneText(text));
            stack_->setCurrentIndex(1);
            break;
        case Body::folderPrompt: stack_->setCurrentIndex(2); break;
    }
}

// The label keeps its last text after the pane has gone back to the list, so the body is checked
// before the text is given out.
QString AppListPane::emptyStateText() const { return body_ == Body::emptyState ? emptyText_->text() : QString(); }

// Buttons are made when more are needed and never removed; spare ones are hidden. After three
// buttons and then one, the second and third wait hidden, and a later call with two shows the
// second again with its new title.
void AppListPane::setFooter(const std::vector<Footer>& buttons) {
    while (footerButtons_.size() < buttons.size()) {
        auto* button = new AppListPrimaryButton(QString(), std::string(), false, this);
        button->setObjectName(QStringLiteral("footer%1").arg(footerButtons_.size()));
        button->setMinimumSize(112, 26);
        // Taken before the button is added, so it equals the button's place in footerButtons_. As
        // the list only grows, the number sent by footerPressed stays right.
        int index = static_cast<int>(footerButtons_.size());
        connect(button, &QPushButton::clicked, this, [this, index] { emit footerPressed(index); });
        footerLayout_->addWidget(button);
        // Made after the rest of the window, a button would come last in the
        // window's Tab order: it follows its own pane's list (or the button
        // before it), where a person reaching for it goes.
        QWidget::setTabOrder(footerButtons_.empty() ? static_cast<QWidget*>(list_) : footerButtons_.back(), button);
        footerButtons_.push_back(button);
    }
    for (size_t i = 0; i < footerButtons_.size(); ++i) {
        auto* button = footerButtons_[i];
        if (i >= buttons.size()) {
            button->hide();
            continue;
        }
        const auto& spec = buttons[i];
        const QString title = QString::fromStdString(spec.title);
        if (button->text() != title) button->setText(title);
        button->setSymbol(AppListPrimaryButton::paneSymbol(spec.symbol));
        button->setEnabled(spec.enabled);
        button->setSecondary(!spec.primary);
        button->show();
    }
    // Needs the final titles and visibility of all the buttons, so it follows the loop.
    fitFooter();
}

AppListPrimaryButton* AppListPane::footerButton(int index) const {
    // Null outside the buttons made so far. A button that setFooter has hidden is still returned.
    return index >= 0 && index < static_cast<int>(footerButtons_.size()) ? footerButtons_[static_cast<size_t>(index)]
                                                                          : nullptr;
}

void AppListPane::setUpdateContext(const UpdateRecommendationContext& context) { delegate_->setUpdateContext(context); }

void AppListPane::setInteractive(bool interactive) {
    // The delegate is not a widget, so disabling the pane does not reach it and it has to be told
    // separately.
    delegate_->setInteractive(interactive);
    setEnabled(interactive);
}

void AppListPane::setScanSources(const std::string& applicationsFolder, const std::vector<std::string>& folders,
                                 const QString& tooltip) {
    sources_->setVisible(!folders.empty());
    // Called before the early return because hiding the button gives its room back to the title,
    // and again below because the number in the button's text can change its width.
    fitTitle();
    if (folders.empty()) return;
    sources_->setText(QStringLiteral("▤ %1").arg(folders.size()));
    fitTitle();
    sources_->setToolTip(tooltip);
    QMenu* menu = sources_->menu();
    // Deletes the actions the menu owns, and their connections go with them, so repeated calls do
    // not pile up requests to remove a folder.
    menu->clear();
    menu->addAction(QString::fromStdString(applicationsFolder))->setEnabled(false);
    menu->addSeparator();
    for (const auto& folder : folders) {
        // The last part of the path that is not empty: "/Volumes/Data/Apps/" gives "Apps". A path
        // of slashes alone has no such part and is shown whole. The full path stays in the
        // tooltip, which tells apart folders of the same name.
        QString name = QString::fromStdString(folder).section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty);
        if (name.isEmpty()) name = QString::fromStdString(folder);
        QAction* remove = menu->addAction(QStringLiteral("✕ ") + name);
        remove->setToolTip(QString::fromStdString(folder));
        remove->setData(QString::fromStdString(folder));
        // The folder is captured by value, as the action lives on in the menu after the caller's
        // list may be gone.
        connect(remove, &QAction::triggered, this, [this, folder] { emit scanSourceRemoveRequested(QString::fromStdString(folder)); });
    }
    menu->setToolTipsVisible(true);
}

// The title stays on one line wherever the window leaves the header room
// beside its buttons; only a longer language's title that would lose its end
// there wraps between words, never narrower than its longest word.
void AppListPane::fitTitle() {
    const QFontMetrics metrics(title_->font());
    const auto lineWidth = [&](const QString& text) {
        return metrics.boundingRect(QRect(0, 0, 4000, 4000), Qt::AlignLeft | Qt::TextExpandTabs, text).width();
    };
    const int line = lineWidth(title_->text());
    // The least width a wrapped title may have, with 2 pixels to spare so that rounding does not
    // break a word.
    int longestWord = 0;
    for (const QString& word : title_->text().split(QLatin1Char(' '), Qt::SkipEmptyParts))
        longestWord = std::max(longestWord, lineWidth(word) + 2);
    auto* row = static_cast<QHBoxLayout*>(title_->parentWidget()->layout());
    const QMargins margins = row->contentsMargins();
    // In a pane 400 wide, the margins of 16 and 12, the symbol's 40 and one spacing of 10 leave
    // 322. A button with a hint of 34 then takes 44 and leaves 278. isHidden is asked rather than
    // isVisible, which is also false while the window itself is not on screen.
    int room = width() - margins.left() - margins.right() - symbol_->width() - row->spacing();
    for (QWidget* button : {static_cast<QWidget*>(sources_), static_cast<QWidget*>(action_), static_cast<QWidget*>(refresh_)})
        if (!button->isHidden()) room -= button->sizeHint().width() + row->spacing();
    // A title on one line holds the pane as wide as it needs while the window
    // has the room; it wraps once the pane is held narrower than that, and
    // goes back to one line once the header has room for it again.
    const bool squeezed = width() > 0 && width() < minimumSizeHint().width();
    // The current wrap is part of the test to keep it steady. Wrapping lowers the title's minimum
    // width, so the pane no longer counts as squeezed; on that alone the next call would unwrap
    // the title, raise the minimum and start over.
    const bool wraps = line > room && (title_->wordWrap() || squeezed);
    if (title_->wordWrap() != wraps) title_->setWordWrap(wraps);
    title_->setMinimumWidth(wraps ? longestWord : line);
}

void AppListPane::drawSymbols() {
    // The two names are empty until setHeader and setBody have given one, and there is nothing to
    // draw before that. The folder prompt's symbol is fixed and is drawn every time.
    if (!headerSymbol_.empty()) showPaneSymbol(symbol_, headerSymbol_, palette().color(QPalette::Highlight), 24);
    if (!emptySymbolName_.empty())
        showPaneSymbol(emptySymbol_, emptySymbolName_, palette().color(QPalette::PlaceholderText), 34);
    showPaneSymbol(promptSymbol_, "externaldrive.badge.plus", palette().color(QPalette::Highlight), 40);
}

void AppListPane::fitFooter() {
    std::vector<AppListPrimaryButton*> shown;
    for (auto* button : footerButtons_)
        if (!button->isHidden()) shown.push_back(button);
    if (shown.empty()) return;
    const QMargins margins = footerLayout_->contentsMargins();
    // The 8 for each gap goes with the spacing given to the footer layout in buildFooter; a change
    // there has to be made here as well. The margins are read from the layout.
    const double room = width() - margins.left() - margins.right() - 8.0 * double(shown.size() - 1);
    double titles = 0, rest = 0, natural = 0;
    for (auto* button : shown) {
        titles += button->titleWidth();
        rest += button->chromeWidth();
        // Back to full size before the hint is read, so that the natural width does not depend on
        // the scale left by an earlier call and the titles can grow again in a wider pane.
        button->setTitleScale(1);
        natural += button->sizeHint().width();
    }
    double scale = 1;
    if (natural > room && titles > 0) {
        // One scale for all: the buttons of a row read alike.
        const double fitting = (room - rest - 2.0 * double(shown.size())) / titles;
        scale = fitting >= AppListPrimaryButton::smallestTitleScale() ? fitting : 1;
    }
    for (auto* button : shown) button->setTitleScale(scale);
}

void AppListPane::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitTitle();
    fitFooter();
    const int lines = nameLineLimit(width());
    // Goes on only when the width crosses 420: from 430 to 410 the limit goes from 1 to 2, while
    // from 410 to 400 nothing is left to do. The rows are then laid out at once, as their stored
    // places were worked out with the old number of lines.
    if (!delegate_ || delegate_->nameLineLimit() == lines) return;
    delegate_->setNameLineLimit(lines);
    // The rows' heights follow the names' lines.
    list_->doItemsLayout();
    list_->viewport()->update();
}

}  // namespace moorwick
