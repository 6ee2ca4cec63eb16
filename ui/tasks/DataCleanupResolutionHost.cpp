/*
 * Builds the widget that lists pending data records, either through an installed factory or, when
 * none is set, as the plain PendingRecordsList. The factory sits in one process-wide slot behind a
 * mutex. The list does all its work in its constructor: it turns the content into rows of text,
 * gives each row the buttons its record allows, and puts the general actions in a bar below. It
 * keeps no records afterwards; the buttons hold copies of the callbacks and ids, so a change in
 * the data needs a new widget.
 */
#include "ui/tasks/DataCleanupResolutionHost.hpp"

#include "core/l10n/Localization.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/FittedText.hpp"
#include "ui/kit/FittingScrollArea.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/ThemedLabel.hpp"

#include <QHBoxLayout>
#include <QShortcut>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <mutex>

namespace moorwick {
namespace data_cleanup_resolution {
namespace {

// A function-local static is created on first use, so the slot works even when it is reached
// during the start-up of other static objects.
std::mutex& cleanupHostSlotMutex() {
    static std::mutex m;
    return m;
}

Factory& cleanupHostSlot() {
    static Factory f;
    return f;
}

}  // namespace

void setFactory(Factory factory) {
    std::lock_guard lock(cleanupHostSlotMutex());
    cleanupHostSlot() = std::move(factory);
}

QWidget* make(DataCleanupResolutionContent content, QWidget* parent) {
    Factory factory;
    {
        // The factory is copied under the lock and called after it is released. std::mutex is not
        // recursive, so a factory that itself called make() or setFactory() would otherwise block
        // for good.
        std::lock_guard lock(cleanupHostSlotMutex());
        factory = cleanupHostSlot();
    }
    if (factory) return factory(std::move(content), parent);
    return new PendingRecordsList(std::move(content), parent);
}

}  // namespace data_cleanup_resolution

namespace {

// A path set into a line on its own: held left to right in a right-to-left language.
std::string shownPath(const std::string& path) { return displayedPath(QString::fromStdString(path)).toStdString(); }

// The pointer leads into the given vector and holds only while that vector is neither changed nor
// destroyed. A transfer without an item gives null, which the callers accept.
const PendingItem* itemOf(const std::vector<PendingItem>& items, const std::string& operationID) {
    for (const auto& item : items)
        if (item.operationID == operationID) return &item;
    return nullptr;
}

// One line per copy: what it is, where, and its size.
std::string copyLines(const PendingItem* item) {
    std::string lines;
    if (!item) return lines;
    for (const auto& copy : item->copies)
        lines += "\n" + localizedFormat("%@：%@", {copy.description(), copy.path}) + " · " + copy.size.formattedSize();
    return lines;
}

// Up to three parts, one under the other: application and path, what happens to the old copy, and
// the current location if the map has one; the item's copies follow. With an empty application
// name the first line is the path alone, without the " · ".
std::string transferLine(const DataTransferRecord& transfer, const std::map<std::string, std::string>& current,
                         const PendingItem* item) {
    const std::string path = shownPath(transfer.originalPath);
    std::string line = transfer.appName.empty() ? path : transfer.appName + " · " + path;
    const bool kept = transfer.cleanupDisposition == DataTransferRecord::CleanupDisposition::keep;
    line += "\n" + localized(kept ? "已保留旧副本，不再自动清理" : "旧副本等待清理");
    if (auto found = current.find(transfer.operationID); found != current.end())
        line += "\n" + localizedFormat("数据当前位置：%@", {found->second});
    return line + copyLines(item);
}

// What cannot be read first, then which folder, then the file and why.
std::string unreadableLine(const PendingItem& item) {
    // Without a location the name stands in for the folder, and the next line then shows it once:
    // name "a" with no location gives "a", name "a" with location "/b" gives "a · /b".
    const std::string folder = item.location.empty() ? item.name : item.location;
    const std::string what = item.name == folder ? folder : item.name + " · " + folder;
    std::string line;
    if (!item.notes.empty()) line = item.notes[0] + "\n";
    line += what;
    // Starts at 1 because the first note already stands above the folder.
    for (size_t n = 1; n < item.notes.size(); ++n) line += "\n" + item.notes[n];
    return line;
}

}  // namespace

PendingRecordsList::PendingRecordsList(DataCleanupResolutionContent c, QWidget* parent) : QWidget(parent) {
    setObjectName("pendingRecordsList");
    constexpr int listWidth = 520;
    constexpr int margin = 20;
    setFixedWidth(listWidth);
    setFont(AppDialogTypography::body());
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(margin, margin, margin, margin);
    column->setSpacing(14);
    column->addWidget(new ThemedLabel(QString::fromStdString(c.title), AppDialogTypography::title(),
                                      SystemColors::primaryLabel(), this));

    auto* body = new QWidget();
    auto* rows = new QVBoxLayout(body);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(12);
    using Action = PendingItem::Action;
    // A record's line, its buttons beside it; the list keeps its text.
    // What a row's text may take of the list's width: the rest is its
    // buttons' and the scroll bar's, which appears once the rows overflow.
    const int rowWidth = listWidth - 2 * margin - style()->pixelMetric(QStyle::PM_ScrollBarExtent) - 4;
    // Set by textRow and read by addRow right after, so that the text can be fitted once the row's
    // buttons are known.
    ThemedLabel* label = nullptr;
    auto textRow = [&](const std::string& text) {
        auto* row = new QHBoxLayout();
        row->setSpacing(10);
        label = (new ThemedLabel(QString::fromStdString(text), AppDialogTypography::body(),
                                       SystemColors::primaryLabel(), body))
                          ->wrapping()
                          ->selectable();
        row->addWidget(label, 1);
        rows->addLayout(row);
        // Recorded before the text is fitted to the row, so recordLines() gives the text as it was
        // composed.
        lines_ << label->text();
        return row;
    };
    // Without a retryID a row gets none of the addAction buttons. The same id serves every action
    // of the row, so each callback receives the record's own id.
    auto addRow = [&](const std::string& text, const std::optional<std::string>& retryID,
                      const PendingItem* item = nullptr) {
        auto* row = textRow(text);
        auto addAction = [&](const char* title, const std::function<void(const std::string&)>& action) {
            // A missing callback leaves its button out, rather than showing one that does nothing.
            if (!retryID || !action) return;
            auto* button = new StyledButton(localizedText(title), StyledButton::Look::bordered, body);
            // The id is copied into the handler, since retryID is gone when the constructor
            // returns. With body as context, the connection ends when body is destroyed.
            QObject::connect(button, &QPushButton::clicked, body, [action, id = *retryID] { action(id); });
            row->addWidget(button, 0, Qt::AlignTop);
        };
        const bool application = item && item->source == PendingItem::Source::application;
        const bool pair = item && (item->source == PendingItem::Source::folderPair ||
                                   item->source == PendingItem::Source::replacedLink);
        const bool unreadable = item && item->source == PendingItem::Source::unreadableRecord;
        // A folder whose pair was removed, or whose link was replaced, has
        // nothing to retry: its way out is its pair, or ending its record. A
        // record that cannot be read is read again, or forgotten.
        if (unreadable && c.onChanged) {
            // Built by hand because onChanged takes no id, while addAction passes one.
            auto* again = new StyledButton(localizedText("刷新"), StyledButton::Look::bordered, body);
            QObject::connect(again, &QPushButton::clicked, body, [onChanged = c.onChanged] { onChanged(); });
            row->addWidget(again, 0, Qt::AlignTop);
        }
        // A row without an item, such as a preserved material, counts as neither pair nor
        // unreadable and gets the ordinary retry.
        if (!pair && !unreadable) addAction("重试", application ? c.onRetryApplication : c.onRetry);
        if (item && item->allows(Action::keep)) addAction("保留副本并结束清理", c.onKeep);
        if (item && item->allows(Action::remove)) addAction("清理旧副本", c.onRemove);
        if (item && item->allows(Action::restorePair)) addAction("恢复目录配对", c.onRestorePair);
        if (item && item->allows(Action::closeLink)) addAction("结束链接记录", c.onCloseLink);
        if (item && item->allows(Action::forgetRecord)) addAction("忘记此记录", c.onForget);
        int buttons = 0;
        // Index 0 is the text itself. Each button costs its width and one gap: with 460 for the
        // row and two buttons of 80, the text gets 460 - 2 × (80 + 10) = 280. The floor of 60
        // keeps the width positive when the buttons need more than there is.
        for (int i = 1; i < row->count(); ++i)
            if (auto* button = row->itemAt(i)->widget()) buttons += button->sizeHint().width() + row->spacing();
        setFittedText(label, label->text(), std::max(rowWidth - buttons, 60));
    };
    // Items of a source not handled in the loops below get no row of their own; their copies and
    // allowed actions appear only here, through the transfer with the same operation id.
    for (const auto& transfer : c.transfers) {
        const auto* item = itemOf(c.items, transfer.operationID);
        addRow(transferLine(transfer, c.currentDataPaths, item), transfer.operationID, item);
    }
    for (const auto& item : c.items)
        if (item.source == PendingItem::Source::application)
            addRow(item.name + " · " + shownPath(item.location) + copyLines(&item), item.operationID, &item);
    for (const auto& item : c.items) {
        if (item.source != PendingItem::Source::folderPair && item.source != PendingItem::Source::replacedLink) continue;
        std::string line = item.name + " · " + shownPath(item.location);
        for (const auto& note : item.notes) line += "\n" + note;
        addRow(line, item.operationID, &item);
    }
    // These rows are for information only: without an id they carry no buttons.
    for (const auto& cleanup : c.pendingCleanups)
        addRow(localizedFormat("旧版清理记录：%@", {cleanup.localPath}), std::nullopt);
    for (const auto& material : c.preservedMaterials) {
        std::string line = (material.appName.empty() ? material.originalPath : material.appName + " · " + material.originalPath);
        if (!material.reason.empty()) line += "\n" + material.reason;
        // The material's own id goes to onRetry, just as a transfer's operation id does, so the
        // receiver must recognise both kinds.
        addRow(line, material.id);
    }
    for (const auto& reason : c.remountInterventions) addRow(reason, std::nullopt);
    // A loop of its own keeps the unreadable records at the end of the list, wherever they stand
    // in items.
    for (const auto& item : c.items) {
        if (item.source != PendingItem::Source::unreadableRecord) continue;
        addRow(unreadableLine(item), item.operationID, &item);
    }
    // Takes up spare height, so that a few rows stay together at the top.
    rows->addStretch();
    auto* scroll = new FittingScrollArea(this);
    scroll->setContent(body);
    scroll->setMaximumHeight(320);
    column->addWidget(scroll, 1);

    auto* bar = new QHBoxLayout();
    bar->setSpacing(10);
    auto addButton = [&](const char* title, const std::function<void()>& action) {
        if (!action) return;
        auto* button = new StyledButton(localizedText(title), StyledButton::Look::bordered, this);
        connect(button, &QPushButton::clicked, this, [action] { action(); });
        bar->addWidget(button);
    };
    addButton("查看全部待处理项", c.onShowAll);
    addButton("重试所有待处理项", c.onRetryAll);
    addButton("检查权限", c.onPermissions);
    bar->addStretch();
    auto* close = new StyledButton(localizedText("关闭"), StyledButton::Look::bordered, this);
    close->setObjectName("closeButton");
    // The one button of the bar that is there even without its callback.
    connect(close, &QPushButton::clicked, this, [onClose = c.onClose] { if (onClose) onClose(); });
    bar->addWidget(close);
    column->addLayout(bar);
}

}  // namespace moorwick
