/*
 * Builds one row from an entry and a set of callbacks, and routes the choices made in its menu
 * back to them. The constructor turns the callbacks into the model's flags, the model decides from
 * these which entries exist, makeMenu builds a menu from them, and trigger maps the chosen action
 * to its callback. The button at the end of the row and a right click share makeMenu, so both
 * offer the same entries. The row is a snapshot: its labels are filled once, and a changed entry
 * or task needs a new row.
 */
#include "ui/data-browser/CustomDirRowView.hpp"

#include "ui/kit/InterfaceText.hpp"

#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "platform/workspace/FileViewer.hpp"
#include "ui/data-browser/ElidedLabel.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"

#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QMenu>
#include <QVBoxLayout>

namespace moorwick {

namespace {
using interface_text::q;
}  // namespace

// Text and fill share the status colour, the fill at 0.12 opacity so the text stands out on it.
// Takes the status key, not its translation, because the colour is looked up by key.
CapsuleStyle customDirStatusBadgeStyle(const std::string& status) {
    const std::string color = CustomDirRowModel::badgeColor(status);
    CapsuleStyle s;
    s.title = CustomDirStatus::localized(status);
    s.fontSize = 10;
    s.weight = QFont::DemiBold;
    s.foreground = {color};
    s.fill = {color, 0.12};
    s.horizontalPadding = 6;
    s.verticalPadding = 2;
    s.cornerRadius = 5;
    return s;
}

int CustomDirRowView::sizeColumnWidth() {
    const QFontMetrics metrics(systemFont(12));
    int widest = 64;
    // One long sample for each magnitude: 999 bytes, 999 thousand, 999.9 million and 999.9
    // billion. The font has to be the one the size label uses, or the measured widths do not hold
    // for it.
    for (int64_t bytes : {int64_t(999), int64_t(999'000), int64_t(999'900'000), int64_t(999'900'000'000)})
        widest = std::max(widest, metrics.horizontalAdvance(q(LocalizedByteCountFormatter::string(bytes))) + 2);
    return std::max(widest, metrics.horizontalAdvance(q(localized("计算中..."))) + 2);
}

CustomDirRowView::CustomDirRowView(CustomDirEntry entry, bool isSelected, CustomDirRowCallbacks callbacks,
                                   std::optional<std::string> activeStatus, QWidget* parent)
    : QWidget(parent), callbacks_(std::move(callbacks)) {
    setObjectName(QStringLiteral("CustomDirRowView"));
    model_.entry = std::move(entry);
    model_.isSelected = isSelected;
    // Read from callbacks_, as the parameter has been moved from. A mount, unmount or restore
    // without a callback thus never reaches the menu; disconnecting and removing have no flag, so
    // they are listed even without one, and trigger then does nothing.
    model_.hasMount = bool(callbacks_.onMount);
    model_.hasUnmount = bool(callbacks_.onUnmount);
    model_.hasRestore = bool(callbacks_.onRestore);
    model_.hasViewTask = bool(callbacks_.onViewTask);
    model_.activeStatus = std::move(activeStatus);
    // From here on onReveal is set, which lets trigger call it unchecked.
    if (!callbacks_.onReveal) callbacks_.onReveal = [](const std::string& path) { revealInFileViewer({path}); };

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(10);
    const bool external = model_.isExternal();
    row->addWidget(new SymbolLabel(external ? "externaldrive.fill" : "folder.fill",
                                   external ? resolveNamedColor({"teal"}) : SystemColors::accent(), 24, this));
    auto* texts = new QVBoxLayout();
    texts->setSpacing(5);
    auto* name = new ElidedLabel(displayedValue(model_.folderName()), systemFont(14, QFont::Medium), SystemColors::primaryLabel(),
                                 Qt::ElideRight, this);
    name->setObjectName(QStringLiteral("name"));
    texts->addWidget(name);
    auto* path = new ElidedLabel(displayedValue(model_.entry.url), systemFont(11), SystemColors::secondaryLabel(), Qt::ElideMiddle, this);
    path->setObjectName(QStringLiteral("path"));
    texts->addWidget(path);
    auto* badges = new QHBoxLayout();
    badges->setSpacing(6);
    auto* badge = new CapsuleLabel(customDirStatusBadgeStyle(model_.badgeStatus()), this);
    badge->setObjectName(QStringLiteral("status"));
    badges->addWidget(badge);
    // Without a task to view there is no button, and viewTaskButton() returns null.
    if (callbacks_.onViewTask) {
        CapsuleStyle s;
        s.symbol = "clock.arrow.circlepath";
        s.symbolSize = 10;
        s.title = localized("查看进度");
        s.fontSize = 10;
        s.foreground = {"accent"};
        s.fill = {"accent", 0.1};
        s.horizontalPadding = 6;
        s.verticalPadding = 2;
        s.cornerRadius = 5;
        auto* button = new CapsuleButton(s, this);
        button->setObjectName(QStringLiteral("viewTask"));
        button->setToolTip(q(localized("查看进度")));
        connect(button, &QAbstractButton::clicked, this, [this] {
            if (callbacks_.onViewTask) callbacks_.onViewTask();
        });
        viewTask_ = button;
        badges->addWidget(button);
    }
    badges->addStretch(1);
    texts->addLayout(badges);
    row->addLayout(texts, 1);
    auto* size = new ElidedLabel(q(model_.sizeText()), systemFont(12), SystemColors::secondaryLabel(), Qt::ElideRight, this);
    size->setObjectName(QStringLiteral("size"));
    size->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    // The same fixed width in each row keeps the sizes in one column, whatever their length.
    size->setFixedWidth(sizeColumnWidth());
    size->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(size);
    CapsuleStyle more;
    more.symbol = "ellipsis";
    more.symbolSize = 14;
    more.fill = {"clear"};
    more.foreground = {"secondary"};
    more.horizontalPadding = 7;
    more.verticalPadding = 7;
    auto* actions = new CapsuleButton(more, this);
    actions->setObjectName(QStringLiteral("moreActions"));
    // The style asks for 14 + 2 * 7 = 28 in width, but its height follows the font's line height
    // where that exceeds the symbol; the fixed size keeps the button square.
    actions->setFixedSize(28, 28);
    actions->setText(QString());
    actions->setToolTip(q(localized("更多操作")));
    // The button shows a symbol only, so its name has to be given separately.
    actions->setAccessibleName(q(localized("更多操作")));
    connect(actions, &QAbstractButton::clicked, this, [this] {
        // popup returns at once, while the menu is still open, so the menu has to delete itself
        // when it closes. actions_ is set by the time a click can arrive.
        QMenu* menu = makeMenu(this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(actions_->mapToGlobal(QPoint(0, actions_->height())));
    });
    actions_ = actions;
    row->addWidget(actions);
}

QMenu* CustomDirRowView::makeMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    for (const auto& item : model_.menuItems()) {
        if (item.separatorBefore) menu->addSeparator();
        QAction* action = menu->addAction(q(item.title));
        action->setEnabled(item.enabled);
        // Copied, because the list of entries ends with the loop while the menu lives on. The row
        // is the connection's receiver, so a menu that outlives it no longer calls trigger.
        const auto which = item.action;
        connect(action, &QAction::triggered, this, [this, which] { trigger(which); });
    }
    return menu;
}

void CustomDirRowView::trigger(CustomDirRowModel::MenuEntry::Action action) {
    using Action = CustomDirRowModel::MenuEntry::Action;
    // The callbacks receive references into model_, valid only as long as this row; one that
    // replaces the rows has to copy what it still needs first.
    const CustomDirEntry& e = model_.entry;
    switch (action) {
        case Action::reveal:
            return callbacks_.onReveal(e.url);
        case Action::viewTask:
            if (callbacks_.onViewTask) callbacks_.onViewTask();
            return;
        case Action::unmount:
            if (callbacks_.onUnmount) callbacks_.onUnmount(e);
            return;
        case Action::restore:
            if (callbacks_.onRestore) callbacks_.onRestore(e);
            return;
        case Action::mount:
            if (callbacks_.onMount) callbacks_.onMount(e);
            return;
        case Action::deleteLink:
            if (callbacks_.onDeleteLink) callbacks_.onDeleteLink(e);
            return;
        case Action::remove:
            if (callbacks_.onRemove) callbacks_.onRemove(e.config);
            return;
    }
}

void CustomDirRowView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = makeMenu(this);
    // exec returns only once the menu has closed and the chosen action has run through trigger, so
    // the menu can be deleted right after it.
    menu->exec(event->globalPos());
    delete menu;
}

}  // namespace moorwick
