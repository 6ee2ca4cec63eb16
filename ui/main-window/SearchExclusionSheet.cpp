/*
 * Draws a search-exclusion report as a modal sheet with a status line, a column of completed
 * applications, a column of the rest and a button that starts the pass. The first showing starts
 * the load operation and the button starts the process operation; either answer replaces report_
 * and ends in refresh(). That method derives what is shown from report_, isLoading_ and
 * isProcessing_, so a change to one of them has to be followed by a call to it. The build methods
 * run once in the constructor, before connectSignals() and the first refresh(), which use the
 * widgets they store.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/main-window/SearchExclusionSheet.hpp"

#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/Localization.hpp"
#include "ui/app-list/AppIconLoader.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/SheetFrame.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/kit/ThemedStyleSheet.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

namespace moorwick {
namespace {

using Outcome = AppSearchExclusionReport::Outcome;

QFont callout(QFont::Weight weight = QFont::Normal) { return systemFont(12, weight); }
QFont caption(QFont::Weight weight = QFont::Normal) { return systemFont(10, weight); }

// The text is a key that card() translates, not a finished string. The colour is held by
// reference, so it has to outlive the look.
struct OutcomeLook {
    const char* text;
    const char* symbol;
    const DynamicColor& color;
};

// Pending, unsupported and Dock-warning entries share the orange mark and differ only in their
// text; red is kept for failures. The switch has no default label, so a compiler can warn when an
// outcome is added, and a value outside the enumeration gets the pending look.
OutcomeLook lookOf(Outcome outcome) {
    switch (outcome) {
        case Outcome::completed: return {textKey("已排除索引"), "checkmark.circle.fill", SystemColors::green()};
        case Outcome::pending: return {textKey("等待处理"), "exclamationmark.circle.fill", SystemColors::orange()};
        case Outcome::unsupported: return {textKey("暂不支持"), "exclamationmark.circle.fill", SystemColors::orange()};
        case Outcome::failed: return {textKey("处理失败"), "exclamationmark.circle.fill", SystemColors::red()};
        case Outcome::dockWarning: return {textKey("Dock 待同步"), "exclamationmark.circle.fill", SystemColors::orange()};
    }
    return {textKey("等待处理"), "exclamationmark.circle.fill", SystemColors::orange()};
}

// The icon loads in the background: until it arrives the place stays empty,
// and the sheet asks again when the loader announces an icon.
void showIcon(QLabel* label) {
    // The address is read back from the label itself, so one function serves both the first try in
    // card() and the later ones after iconReady.
    const auto url = label->property("iconURL").toString().toStdString();
    if (const auto pixmap = AppIconLoader::shared().icon(url, 32, label->devicePixelRatioF())) label->setPixmap(*pixmap);
}

// One application: its icon, name, outcome and (unless done) the message.
QWidget* card(const AppSearchExclusionReport::Entry& entry, QWidget* parent) {
    // Object names given in this function are looked up elsewhere: exclusionCard by the style
    // sheet below, cardIcon by the iconReady handler and cardName by columnTexts(). Renaming one
    // in a single place breaks the lookup without any error.
    auto* frame = new QFrame(parent);
    frame->setObjectName("exclusionCard");
    // A style sheet fixes the palette the card and its texts draw with as it
    // was when the sheet was set: the sheet is set again after every switch.
    themed_style::apply(frame, [](Appearance) {
        return QStringLiteral("#exclusionCard { border-radius: 10px; border: 1px solid rgba(0,0,0,13);"
                              " background: palette(base); }");
    });
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(10);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    auto* icon = new QLabel(frame);
    icon->setObjectName("cardIcon");
    icon->setFixedSize(32, 32);
    icon->setProperty("iconURL", QString::fromStdString(entry.iconPath));
    showIcon(icon);
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(5);
    auto* name = new QLabel(QString::fromStdString(SearchExclusionSheet::shownName(entry.name)), frame);
    name->setObjectName("cardName");
    name->setFont(callout(QFont::DemiBold));
    name->setWordWrap(true);
    texts->addWidget(name);
    const auto look = lookOf(entry.outcome);
    auto* outcome = new QHBoxLayout;
    outcome->setSpacing(4);
    outcome->addWidget(new SymbolLabel(look.symbol, look.color, 12, frame));
    outcome->addWidget(new ThemedLabel(localizedText(look.text), caption(), look.color, frame));
    outcome->addStretch();
    texts->addLayout(outcome);
    row->addLayout(texts, 1);
    layout->addLayout(row);
    // Pending and unsupported entries show their message too, not only failures. It can be
    // selected with the mouse, so that an error text can be copied.
    if (entry.outcome != Outcome::completed) {
        auto* message = new ThemedLabel(QString::fromStdString(entry.message), caption(), SystemColors::secondaryLabel(),
                                        frame);
        message->setObjectName("cardMessage");
        message->setWordWrap(true);
        message->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(message);
    }
    // Assistive tools get one name for the whole card: the shown application name, a comma and the
    // translated outcome.
    frame->setAccessibleName(name->text() + ", " + localizedText(look.text));
    return frame;
}

}  // namespace

// Drops one trailing ".app" for display, so "Notes.app" becomes "Notes". The comparison is
// case-sensitive, and a name without the ending, such as the folder "Toolbox", comes back
// unchanged.
std::string SearchExclusionSheet::shownName(const std::string& name) {
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".app") == 0) return name.substr(0, name.size() - 4);
    return name;
}

// Unsupported entries are not work. Three completed and two unsupported entries give false, which
// keeps the process button disabled; a single failed entry or Dock warning gives true, so the pass
// can be started again.
bool SearchExclusionSheet::hasWork(const AppSearchExclusionReport& report) {
    for (const auto& e : report.entries)
        if (e.outcome == Outcome::pending || e.outcome == Outcome::failed || e.outcome == Outcome::dockWarning)
            return true;
    return false;
}

// Either operation may be empty: without a load the sheet starts none when shown, and without a
// process operation the button's click does nothing.
SearchExclusionSheet::SearchExclusionSheet(Operation load, Operation process, QWidget* parent)
    : QDialog(parent), load_(std::move(load)), process_op_(std::move(process)) {
    setObjectName("searchExclusionSheet");
    setWindowTitle(localizedText("排除外盘应用索引"));
    setModal(true);
    sheet_frame::apply(this);
    setFixedWidth(820);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(24, 24, 24, 24);
    root->setSpacing(18);
    root->addLayout(buildHeader());
    root->addWidget(buildExplanation());
    root->addWidget(buildStatus());
    root->addWidget(buildColumns());
    root->addLayout(buildFooter());
    connectSignals();
    refresh();
}

QLayout* SearchExclusionSheet::buildHeader() {
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(new SymbolLabel("magnifyingglass.circle.fill", SystemColors::accent(), 30, this));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    titles->addWidget(new ThemedLabel(localizedText("排除外盘应用索引"), systemFont(17, QFont::Bold),
                                      SystemColors::primaryLabel(), this));
    auto* subtitle = new ThemedLabel(localizedText("避免 Spotlight 同时索引本地入口和外盘应用，导致搜索结果重复。"),
                                     callout(), SystemColors::secondaryLabel(), this);
    subtitle->setWordWrap(true);
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    // Has no text yet; refresh() fills it and shows it only while there is a report.
    count_ = new ThemedLabel({}, callout(), SystemColors::secondaryLabel(), this);
    count_->setObjectName("exclusionCount");
    header->addWidget(count_);
    return header;
}

QWidget* SearchExclusionSheet::buildExplanation() {
    auto* explanation = new ThemedLabel(
        localizedText("普通独立应用会移入专用应用库，本地入口仍可使用。外盘文档和照片的搜索不受影响。"), callout(),
        SystemColors::secondaryLabel(), this);
    explanation->setWordWrap(true);
    return explanation;
}

QWidget* SearchExclusionSheet::buildStatus() {
    // Symbol and text share one holder, so that refresh() can hide the whole row at once.
    status_ = new QWidget(this);
    auto* statusRow = new QHBoxLayout(status_);
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->setSpacing(10);
    statusSymbol_ = new SymbolLabel("tray", SystemColors::secondaryLabel(), 14, status_);
    statusText_ = new QLabel(status_);
    statusText_->setObjectName("exclusionStatus");
    statusText_->setFont(callout());
    statusText_->setWordWrap(true);
    statusRow->addWidget(statusSymbol_);
    statusRow->addWidget(statusText_, 1);
    return status_;
}

// The completed and the incomplete column side by side, at a fixed height.
QWidget* SearchExclusionSheet::buildColumns() {
    auto* columns = new QHBoxLayout;
    columns->setSpacing(16);
    for (int i = 0; i < 2; ++i) columns->addWidget(buildColumn(i), 1);
    auto* columnsHolder = new QWidget(this);
    columnsHolder->setLayout(columns);
    columns->setContentsMargins(0, 0, 0, 0);
    columnsHolder->setFixedHeight(340);
    return columnsHolder;
}

// Index 0 is the completed column and 1 the incomplete one, in columns_, columnCounts_ and
// columnBodies_ alike.
QWidget* SearchExclusionSheet::buildColumn(int index) {
    const bool completed = index == 0;
    auto* column = new QFrame(this);
    column->setObjectName(completed ? "completedColumn" : "incompleteColumn");
    // The selector names this one frame, so its border and tint do not spread to the widgets
    // inside it. The name is captured by value because the function runs again after a switch of
    // appearance, long after this method has returned.
    themed_style::apply(column, [name = column->objectName()](Appearance) {
        return QStringLiteral("#%1 { border-radius: 14px; border: 1px solid rgba(0,0,0,20); background: rgba(0,0,0,6); }")
            .arg(name);
    });
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* head = new QHBoxLayout;
    head->setContentsMargins(14, 14, 14, 14);
    head->setSpacing(8);
    const auto& color = completed ? SystemColors::green() : SystemColors::orange();
    head->addWidget(new SymbolLabel(completed ? "checkmark.circle.fill" : "exclamationmark.circle.fill", color, 16,
                                    column));
    head->addWidget(new ThemedLabel(localizedText(completed ? "已完成" : "未完成"), systemFont(13, QFont::DemiBold),
                                    SystemColors::primaryLabel(), column));
    // Beside the 13-point title; at the caption's size a one-dot digit (the
    // Arabic zero) was too faint to read.
    columnCounts_[index] = new ThemedLabel({}, systemFont(12, QFont::Bold), color, column);
    columnCounts_[index]->setContentsMargins(8, 3, 8, 3);
    head->addWidget(columnCounts_[index]);
    head->addStretch();
    layout->addLayout(head);
    auto* line = new QFrame(column);
    line->setFrameShape(QFrame::HLine);
    line->setContentsMargins(14, 0, 14, 0);
    layout->addWidget(line);
    auto* scroll = new QScrollArea(column);
    // The body takes the width of the viewport, so long names and messages wrap instead of
    // scrolling sideways.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The column's tint shows through the list, whose square corners would
    // otherwise cover the column's rounded ones.
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setAccessibleName(localizedText(completed ? "已完成" : "未完成"));
    auto* body = new QWidget(scroll);
    body->setObjectName(completed ? "completedBody" : "incompleteBody");
    // The layout is what is kept; fillColumn() and columnTexts() reach the body through its
    // parentWidget().
    columnBodies_[index] = new QVBoxLayout(body);
    columnBodies_[index]->setContentsMargins(10, 10, 10, 10);
    columnBodies_[index]->setSpacing(10);
    scroll->setWidget(body);
    // Has to follow setWidget(), which turns the automatic background fill of the widget on.
    body->setAutoFillBackground(false);
    // Held off the column's bottom corners (and its scroll bar off the right
    // one), within the rounded outline.
    auto* list = new QVBoxLayout;
    list->setContentsMargins(0, 0, 6, 6);
    list->addWidget(scroll);
    layout->addLayout(list, 1);
    columns_[index] = column;
    return column;
}

QLayout* SearchExclusionSheet::buildFooter() {
    auto* footer = new QVBoxLayout;
    footer->setSpacing(14);
    note_ = new ThemedLabel({}, caption(), SystemColors::secondaryLabel(), this);
    note_->setWordWrap(true);
    footer->addWidget(note_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    close_ = new StyledButton(localizedText("关闭"), StyledButton::Look::bordered, this);
    close_->setObjectName("closeButton");
    process_ = new StyledButton(localizedText("自动处理"), StyledButton::Look::prominent, this);
    process_->setObjectName("processButton");
    process_->setDefault(true);
    buttons->addWidget(close_);
    buttons->addWidget(process_);
    footer->addLayout(buttons);
    return footer;
}

void SearchExclusionSheet::connectSignals() {
    connect(close_, &QPushButton::clicked, this, &SearchExclusionSheet::reject);
    connect(process_, &QPushButton::clicked, this, &SearchExclusionSheet::startProcessing);
    // The labels are searched for at each signal and not remembered, since fillColumn() deletes
    // the cards and makes new ones on every refresh. The handler takes no argument, so it tries
    // each card's icon again.
    connect(&AppIconLoader::shared(), &AppIconLoader::iconReady, this, [this] {
        for (auto* label : findChildren<QLabel*>("cardIcon")) showIcon(label);
    });
}

void SearchExclusionSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The status is read once per sheet: hiding and showing it again keeps the report it has.
    if (loadStarted_ || !load_) return;
    loadStarted_ = true;
    isLoading_ = true;
    refresh();
    QPointer<SearchExclusionSheet> self(this);
    // Two guards for two cases: the weak pointer expires when the sheet is closed but its object
    // still exists, and the QPointer becomes null when the object is deleted.
    std::weak_ptr<bool> alive = alive_;
    load_([self, alive](AppSearchExclusionReport report) {
        if (alive.expired() || !self) return;  // closed meanwhile: the answer is dropped
        self->report_ = std::move(report);
        self->isLoading_ = false;
        self->refresh();
    });
}

// The close button, Escape and the window's own close control all arrive here, so this one test
// keeps the sheet open during a pass.
void SearchExclusionSheet::reject() {
    if (isProcessing_) return;  // the pass runs to its end with the sheet on screen
    // Replacing the shared value expires the weak pointer held by a status read still under way,
    // which makes its answer drop out.
    alive_ = std::make_shared<bool>(true);
    QDialog::reject();
}

void SearchExclusionSheet::startProcessing() {
    if (isLoading_ || isProcessing_ || !process_op_) return;
    // The flag is set and drawn before the operation is called, so that even an answer given
    // within the call finds it set and clears it last.
    isProcessing_ = true;
    refresh();
    // No weak pointer is needed here as in showEvent(): reject() refuses while the pass runs, so
    // only deletion of the sheet can come before the answer.
    QPointer<SearchExclusionSheet> self(this);
    process_op_([self](AppSearchExclusionReport report) {
        if (!self) return;
        self->report_ = std::move(report);
        self->isProcessing_ = false;
        self->refresh();
    });
}

// Puts the sheet into a given state without running either operation. Marking the load as started
// keeps a later showing from reading a status that would replace this report.
void SearchExclusionSheet::showReport(std::optional<AppSearchExclusionReport> report, bool loading, bool processing) {
    loadStarted_ = true;
    report_ = std::move(report);
    isLoading_ = loading;
    isProcessing_ = processing;
    refresh();
}

// isHidden() tells whether the row was hidden explicitly. isVisible() would also be false while
// the sheet itself is not on screen, and the text would be lost.
QString SearchExclusionSheet::statusText() const { return status_->isHidden() ? QString() : statusText_->text(); }

// Gives the names on the cards or, for an empty column, its placeholder title, so the list also
// has one element when there are no entries.
QStringList SearchExclusionSheet::columnTexts(bool completed) const {
    QStringList out;
    auto* body = columnBodies_[completed ? 0 : 1]->parentWidget();
    for (auto* label : body->findChildren<QLabel*>())
        if (label->objectName() == "cardName" || label->objectName() == "emptyTitle") out << label->text();
    return out;
}

void SearchExclusionSheet::refresh() {
    const bool busy = isLoading_ || isProcessing_;
    count_->setVisible(report_.has_value());
    if (report_)
        count_->setText(QString::fromStdString(
            localizedFormat("共 %d 个应用", {std::to_string(report_->entries.size())})));

    status_->setVisible(true);
    // The order of the branches decides what wins. Running work hides an earlier error, and an
    // error comes before the empty case because a report such as the busy one carries an error and
    // no entries, which would otherwise read as nothing to process. No report yet, or one with
    // entries and no error, hides the row.
    if (busy) {
        statusSymbol_->setSymbol("progress.indicator", SystemColors::secondaryLabel());
        statusText_->setText(localizedText(isLoading_ ? "正在检查…" : "正在处理外盘应用…"));
        // Removes the red that an earlier operation error may have left on the label.
        statusText_->setStyleSheet({});
    } else if (report_ && report_->operationError) {
        statusSymbol_->setSymbol("exclamationmark.triangle.fill", SystemColors::red());
        statusText_->setText(QString::fromStdString(*report_->operationError));
        statusText_->setStyleSheet("color: " + SystemColors::red().resolve(this).name());
    } else if (report_ && report_->entries.empty()) {
        statusSymbol_->setSymbol("tray", SystemColors::secondaryLabel());
        statusText_->setText(localizedText("没有可处理的外盘应用。"));
        statusText_->setStyleSheet({});
    } else {
        status_->setVisible(false);
    }
    fillColumn(true);
    fillColumn(false);
    note_->setText(localizedText(report_ ? "存储位置已排除后，Spotlight 仍可能需要时间更新结果。"
                                         : "App Store、iOS 应用和套件目录暂不处理，以保留安装更新路径和文档搜索。"));
    // Matches reject(), which refuses to close during a pass; a status read may be closed at any
    // time.
    close_->setEnabled(!isProcessing_);
    process_->setEnabled(!busy && report_ && !report_->entries.empty() && hasWork(*report_));
    // Comes last, since the height depends on the wrapped texts and on the visibility of the
    // status row set above.
    fitHeight();
}

// The wrapped texts decide the sheet's height at its fixed width: the
// one-line hints of a dialog's own size left too little room in English, and
// the note was drawn over the columns, which keep their height.
void SearchExclusionSheet::fitHeight() { sheet_frame::fitHeight(this); }

// Rebuilds one column from report_. With two completed, two pending and one unsupported entry, the
// completed column shows two cards and the count 2, the other three cards and the count 3. Entries
// keep the order of the report.
void SearchExclusionSheet::fillColumn(bool completed) {
    auto* layout = columnBodies_[completed ? 0 : 1];
    auto* body = layout->parentWidget();
    // takeAt() only detaches an item from the layout; its widget still belongs to the body and
    // would stay on screen, so both are deleted. A stretch has no widget, and deleting a null
    // pointer does nothing.
    while (auto* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    std::vector<AppSearchExclusionReport::Entry> entries;
    if (report_)
        for (const auto& e : report_->entries)
            if ((e.outcome == Outcome::completed) == completed) entries.push_back(e);
    // Set before the early return below, so that an empty column shows its zero as well.
    columnCounts_[completed ? 0 : 1]->setText(QString::fromStdString(localizedCount(static_cast<int64_t>(entries.size()))));
    if (!entries.empty()) {
        for (const auto& e : entries) layout->addWidget(card(e, body));
        // The stretch takes up the spare height, so that a few cards stay at the top at their own
        // size.
        layout->addStretch();
        return;
    }
    const bool hasResults = report_.has_value();
    // True for any report with entries and no operation error. It means that all are completed
    // only for the incomplete column, because this point is reached only when the column has no
    // cards.
    const bool allCompleted = hasResults && !report_->operationError && !report_->entries.empty();
    // Tested from the top: running work comes first, then a missing report, and only then what the
    // empty column says about the result. A report without entries therefore ends at the last
    // title in the incomplete column.
    const char* title = isLoading_ || isProcessing_ ? textKey("正在整理结果…")
                        : !hasResults               ? textKey("等待处理")
                        : completed                 ? textKey("暂无已完成应用")
                        : allCompleted              ? textKey("全部处理完成")
                                                    : textKey("暂无未完成应用");
    // The seal stands only in the empty incomplete column of a finished report; the completed
    // column keeps the tray even when the report has entries.
    const bool sealed = hasResults && allCompleted && !completed && !isLoading_ && !isProcessing_;
    // This stretch and the one at the end share the spare height, which centres the symbol and its
    // title vertically.
    layout->addStretch();
    auto* symbol = new SymbolLabel(sealed ? "checkmark.seal" : "tray", SystemColors::secondaryLabel(), 26, body);
    layout->addWidget(symbol, 0, Qt::AlignHCenter);
    auto* label = new QLabel(localizedText(title), body);
    label->setObjectName("emptyTitle");
    label->setFont(callout(QFont::Medium));
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label, 0, Qt::AlignHCenter);
    layout->addStretch();
}

}  // namespace moorwick
