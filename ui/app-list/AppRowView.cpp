/*
 * Holds the rows of an application list and draws them, with their badges, button, size and
 * actions mark. AppListModel::setEntries turns a new list into the smallest set of view changes it
 * can, and the delegate reads rows back through entry(). Painting, measuring, clicks and tooltips
 * all take their rectangles from geometry(), so what is drawn and what reacts stay in the same
 * place. Badges and the row button are worked out afresh on each use from the entry, the context
 * and the callbacks. Clicks leave the delegate as signals carrying the row's id.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/app-list/AppRowView.hpp"

#include "core/l10n/Localization.hpp"
#include "ui/app-list/AppIconLoader.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

#include <algorithm>
#include <set>

namespace moorwick {

namespace {

// Titles travel through the code as source texts and are translated here, just before they are
// measured or drawn. Measuring the source text instead would give widths that do not fit the
// translation.
QString textOf(const std::string& source) { return QString::fromStdString(localized(source)); }

}  // namespace

QFont AppRowDelegate::nameFont() {
    QFont f;
    f.setPixelSize(14);
    f.setWeight(QFont::Medium);
    return f;
}

namespace {

// The height of one line of a name as it is drawn: a script the name's font
// lacks (Thai, in a group's count) comes from a fallback font whose lines
// may be taller than the name font's own.
double appRowNameLineHeight(const QString& name) {
    const QFontMetricsF metrics(AppRowDelegate::nameFont());
    // The huge rectangle keeps the name from wrapping, so the height is that of the unwrapped
    // text, fallback fonts included.
    const QRectF laid = metrics.boundingRect(QRectF(0, 0, 1e6, 1e6), Qt::AlignLeft | Qt::AlignTop, name);
    return std::max(metrics.height(), laid.height());
}

QFont smallFont(QFont::Weight weight) {
    QFont f;
    f.setPixelSize(11);
    f.setWeight(weight);
    return f;
}

QFont sizeFont() {
    QFont f;
    f.setPixelSize(12);
    f.setStyleHint(QFont::SansSerif);
    return f;
}

}  // namespace

namespace {

// Whether every id of a list is its own (a list with a repeated id is only ever replaced whole).
bool appRowIdsAreDistinct(const std::vector<AppListEntry>& rows, std::set<std::string>& ids) {
    // Stops at the first repeated id, so the set is complete only when the answer is true.
    for (const auto& row : rows)
        if (!ids.insert(row.id).second) return false;
    return true;
}

}  // namespace

// The rows kept on both sides keep their order in most changes (a move
// changes a row here and adds one there, a scan fills in sizes): those rows
// are updated in place and the others removed or inserted, so that the view
// measures and draws again only what changed and the selection stays on its
// rows. Rows that changed their order replace the whole list.
void AppListModel::setEntries(std::vector<AppListEntry> entries) {
    std::set<std::string> before, after;
    // The second check is skipped if the first fails. Both sets are used further down only when
    // both lists passed.
    const bool distinct = appRowIdsAreDistinct(entries_, before) && appRowIdsAreDistinct(entries, after);
    std::vector<std::string> keptBefore, keptAfter;
    if (distinct) {
        for (const auto& row : entries_)
            if (after.count(row.id)) keptBefore.push_back(row.id);
        for (const auto& row : entries)
            if (before.count(row.id)) keptAfter.push_back(row.id);
    }
    // The kept ids are listed in old and in new order; if the two sequences differ, some row
    // moved. A B C to C A gives A C against C A and resets the model.
    if (!distinct || keptBefore != keptAfter) {
        beginResetModel();
        entries_ = std::move(entries);
        endResetModel();
        return;
    }
    // From the bottom up, so that a removal does not shift the rows still to be looked at.
    for (int row = static_cast<int>(entries_.size()) - 1; row >= 0; --row) {
        if (after.count(entries_[static_cast<size_t>(row)].id)) continue;
        beginRemoveRows({}, row, row);
        entries_.erase(entries_.begin() + row);
        endRemoveRows();
    }
    // What is left now are the kept rows in their new order, so a row either matches at its
    // position or is new. Going from A B C to A X C, B is already gone; X differs from C at row 1
    // and is inserted, and C then matches at row 2.
    for (size_t row = 0; row < entries.size(); ++row) {
        const int at = static_cast<int>(row);
        if (row < entries_.size() && entries_[row].id == entries[row].id) {
            // An unchanged row sends no signal, so the view has no reason to measure or draw it
            // again.
            if (entries_[row] == entries[row]) continue;
            entries_[row] = std::move(entries[row]);
            emit dataChanged(index(at), index(at));
            continue;
        }
        beginInsertRows({}, at, at);
        entries_.insert(entries_.begin() + at, std::move(entries[row]));
        endInsertRows();
    }
}

// The pointer refers into entries_ and must not be kept across a call of setEntries. Rows out of
// range, such as the -1 of an invalid index, give null, which the callers test for.
const AppListEntry* AppListModel::entry(int row) const {
    if (row < 0 || row >= static_cast<int>(entries_.size())) return nullptr;
    return &entries_[static_cast<size_t>(row)];
}

int AppListModel::rowOf(const std::string& id) const {
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].id == id) return static_cast<int>(i);
    return -1;
}

int AppListModel::rowCount(const QModelIndex& parent) const {
    // A list has no children below its rows, so a valid parent reports none.
    return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant AppListModel::data(const QModelIndex& index, int role) const {
    const AppListEntry* e = entry(index.row());
    if (!e) return {};
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole: return QString::fromStdString(e->app.displayName());
        case Qt::ToolTipRole: return QString::fromStdString(e->app.displayName());
        case idRole: return QString::fromStdString(e->id);
        default: return {};
    }
}

Qt::ItemFlags AppListModel::flags(const QModelIndex& index) const {
    const AppListEntry* e = entry(index.row());
    if (!e) return Qt::NoItemFlags;
    // Without flags the view neither selects nor activates the row; paint() also draws it faded.
    if (!e->enabled) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

AppRowDelegate::AppRowDelegate(bool showDeleteLinkButton, AppRowCallbacks callbacks, QObject* parent)
    : QStyledItemDelegate(parent), showDeleteLinkButton_(showDeleteLinkButton), callbacks_(callbacks) {}

// The result must stay the same between geometry() and its callers, which call this again and pair
// badges with rectangles by position.
std::vector<BadgeItem> AppRowDelegate::badges(const AppListEntry& entry) const {
    BadgeStripInputs in;
    in.showsCachedBadges = !entry.showsStatus;
    in.activeTaskStatus = entry.activeTaskStatus;
    in.hasViewTask = entry.activeJobID.has_value();
    in.hasRepairSignature = callbacks_.onRepairSignature;
    in.isEnabled = interactive_ && entry.enabled;
    return badgeStripItems(entry.app, context_, in);
}

std::optional<AppRowDelegate::RowButton> AppRowDelegate::rowButton(const AppListEntry& entry) const {
    // A running job takes the place of a repair button. Without a shown status the button is
    // marked hidden: it is neither drawn nor clickable, but geometry() still reserves its space.
    if (entry.activeJobID) return RowButton{textKey("查看进度"), textKey("查看进度"), true, !entry.showsStatus};
    AppRowCallbacks callbacks = callbacks_;
    // appRowRepairButton gives none while a task can be viewed. This row has no job at this point,
    // so the flag is cleared for it.
    callbacks.onViewTask = false;
    if (auto repair = appRowRepairButton(entry.app, callbacks, entry.showsStatus))
        return RowButton{repair->title, repair->help, false, false};
    return std::nullopt;
}

// Lays the row out from both edges towards the middle. For a rectangle 320 wide starting at 0, the
// content runs from 12 to 308, the actions take 280 to 308, the icon 12 to 44, and the text begins
// at 54 and ends 8 before the size column.
AppRowGeometry AppRowDelegate::geometry(const QRect& rect, const AppListEntry& entry) const {
    AppRowGeometry g;
    QRectF r = QRectF(rect).adjusted(12, 6, -12, -6);
    g.actions = QRectF(r.right() - 28, r.center().y() - 14, 28, 28);
    const double sizeWidth = sizeColumnWidthInLanguage();
    g.size = QRectF(g.actions.left() - sizeWidth, r.top(), sizeWidth - 8, r.height());
    g.icon = QRectF(r.left(), r.center().y() - 16, 32, 32);
    double textLeft = g.icon.right() + 10;
    // The lower bound keeps the width handed to the badge arrangement positive in a very narrow
    // row.
    double textWidth = std::max(10.0, g.size.left() - textLeft - 8);
    const double nameLine = appRowNameLineHeight(QString::fromStdString(entry.app.displayName()));
    // Room for the full line limit is reserved even if the name needs fewer lines, so the badges
    // below do not depend on how the name wraps.
    g.name = QRectF(textLeft, r.top(), textWidth, nameLine * std::max(1, nameLineLimit_));
    std::vector<QSizeF> sizes;
    for (const auto& badge : badges(entry)) sizes.push_back(badge_capsule::size(badge.label));
    auto arrangement = arrangeBadges(sizes, textWidth, 6);
    double badgesTop = g.name.bottom() + 5;
    g.badges = QRectF(textLeft, badgesTop, arrangement.total.width(), arrangement.total.height());
    // One rectangle per badge, in the order of badges(), including those that are not drawn.
    for (size_t i = 0; i < sizes.size(); ++i)
        g.badgeRects.emplace_back(QPointF(textLeft, badgesTop) + arrangement.positions[i], arrangement.sizes[i]);
    if (auto button = rowButton(entry)) {
        QFontMetricsF metrics(smallFont(QFont::Medium));
        // 16 is the inset of 8 on both sides that paint() applies to the title; the other 14 are
        // spare room.
        double w = metrics.horizontalAdvance(textOf(button->title)) + 16 + 14;
        // The button moves up under the name when the badges take no height.
        double top = (g.badges.height() > 0 ? g.badges.bottom() : g.name.bottom()) + 5;
        g.button = QRectF(textLeft, top, w, button->accent ? 22 : 22);
    }
    return g;
}

namespace {
QString appRowSizeText(const AppListEntry& entry) {
    return entry.app.size ? QString::fromStdString(*entry.app.size) : textOf("计算中...");
}
}  // namespace

double AppRowDelegate::sizeColumnWidthInLanguage() {
    const double calculating = QFontMetricsF(sizeFont()).horizontalAdvance(textOf("计算中..."));
    // 8 is the gap geometry() takes off the column and 2 is slack. If the text measures 70.3, the
    // column needs 71 + 8 + 2 = 81, which applies only when the fixed width is smaller.
    return std::max(sizeColumnWidth, std::ceil(calculating) + 8 + 2);
}

// Reports the texts that do not fit their rectangles, using the fonts and insets paint() uses. The
// half pixel in each comparison absorbs rounding. An index of another model or out of range gives
// an empty list.
std::vector<QString> AppRowDelegate::cutTexts(const QRect& rect, const QModelIndex& index) const {
    auto* model = qobject_cast<const AppListModel*>(index.model());
    const AppListEntry* entry = model ? model->entry(index.row()) : nullptr;
    if (!entry) return {};
    std::vector<QString> cut;
    const auto g = geometry(rect, *entry);
    // The name is the application's own and is shortened on purpose, but a
    // line of it is never cut at the top or the bottom.
    const QString name = QString::fromStdString(entry->app.displayName());
    // The name's rectangle is split by the line limit again, to compare the height of one line
    // with one line.
    if (appRowNameLineHeight(name) > g.name.height() / std::max(1, nameLineLimit_) + 0.5) cut.push_back(name);
    const QString size = appRowSizeText(*entry);
    if (QFontMetricsF(sizeFont()).horizontalAdvance(size) > g.size.width() + 0.5) cut.push_back(size);
    if (auto button = rowButton(*entry)) {
        const QString title = textOf(button->title);
        if (QFontMetricsF(smallFont(QFont::Medium)).horizontalAdvance(title) > g.button.width() - 16 + 0.5)
            cut.push_back(title);
    }
    return cut;
}

QSize AppRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    auto* model = qobject_cast<const AppListModel*>(index.model());
    const AppListEntry* entry = model ? model->entry(index.row()) : nullptr;
    if (!entry) return QSize(option.rect.width(), rowHeight);
    // An empty or narrow option rectangle is measured at 320, or the text column would shrink to
    // its minimum and the badges would wrap into a far too tall row.
    QRect rect(0, 0, std::max(option.rect.width(), 320), rowHeight);
    auto g = geometry(rect, *entry);
    // The name counts through the badges, whose rectangle starts 5 below it. A bottom of 51.2
    // gives 59.2 with the margin, rounded up to 60; the row takes that only if it exceeds
    // rowHeight.
    double bottom = std::max({g.icon.bottom(), g.badges.bottom(), g.button.isNull() ? 0.0 : g.button.bottom()});
    return QSize(rect.width(), std::max(rowHeight, static_cast<int>(std::ceil(bottom + 8))));
}

void AppRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    auto* model = qobject_cast<const AppListModel*>(index.model());
    const AppListEntry* entry = model ? model->entry(index.row()) : nullptr;
    if (!entry) return;
    // Opacity, font, pen and render hint change below; the view draws other rows with the same
    // painter, so every path from here must reach restore().
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QPalette& palette = option.palette;
    const bool selected = option.state & QStyle::State_Selected;
    const bool hovered = option.state & QStyle::State_MouseOver;
    QRectF background = QRectF(option.rect).adjusted(4, 2, -4, -2);
    QColor accent = palette.color(QPalette::Highlight);
    QPainterPath shape;
    shape.addRoundedRect(background, 8, 8);
    // Selection wins over hovering, and hovering over the faint stripe of odd rows.
    if (selected) {
        QColor fill = accent;
        fill.setAlphaF(0.16);
        painter->fillPath(shape, fill);
    } else if (hovered) {
        QColor fill = palette.color(QPalette::Text);
        fill.setAlphaF(0.05);
        painter->fillPath(shape, fill);
    } else if (entry->index % 2 == 1) {
        QColor fill = palette.color(QPalette::Text);
        fill.setAlphaF(0.025);
        painter->fillPath(shape, fill);
    }
    // Set after the background, so that only the contents of a disabled row fade.
    if (!entry->enabled) painter->setOpacity(0.55);

    auto g = geometry(option.rect, *entry);
    const std::string iconPath = entry->app.bundlePath ? *entry->app.bundlePath : entry->app.path;
    // While the thumbnail is loading there is none to draw; the icon's place stays empty and the
    // text does not move.
    if (auto icon = AppIconLoader::shared().icon(iconPath)) painter->drawPixmap(g.icon.toRect(), *icon);

    QColor primary = palette.color(QPalette::Text);
    QColor secondary = primary;
    secondary.setAlphaF(0.6);
    painter->setFont(AppRowDelegate::nameFont());
    painter->setPen(primary);
    QFontMetricsF nameMetrics(AppRowDelegate::nameFont());
    QString name = QString::fromStdString(entry->app.displayName());
    // A single line is shortened with an ellipsis. With more lines allowed the name wraps within
    // its rectangle instead.
    if (nameLineLimit_ <= 1) name = nameMetrics.elidedText(name, Qt::ElideRight, g.name.width());
    painter->drawText(g.name, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, name);

    auto items = badges(*entry);
    // An undrawn badge is skipped but keeps its rectangle, so the others stay where geometry() put
    // them.
    for (size_t i = 0; i < items.size() && i < g.badgeRects.size(); ++i)
        if (items[i].drawn) badge_capsule::paint(*painter, g.badgeRects[i], items[i].label);

    if (auto button = rowButton(*entry); button && !button->hidden) {
        QColor tint = button->accent ? accent : primary;
        QPainterPath pill;
        // Half a pixel inwards, so the one-pixel outline falls on pixel centres and stays inside
        // the rectangle.
        pill.addRoundedRect(g.button.adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
        QColor fill = tint;
        fill.setAlphaF(button->accent ? 0.08 : 0.04);
        painter->fillPath(pill, fill);
        QColor stroke = tint;
        stroke.setAlphaF(button->accent ? 0.18 : 0.12);
        painter->setPen(QPen(stroke, 1));
        painter->drawPath(pill);
        painter->setFont(smallFont(QFont::Medium));
        painter->setPen(button->accent ? accent : secondary);
        painter->drawText(g.button.adjusted(8, 0, -8, 0), Qt::AlignCenter, textOf(button->title));
    }

    painter->setFont(sizeFont());
    painter->setPen(secondary);
    const QString size = appRowSizeText(*entry);
    painter->drawText(g.size, Qt::AlignRight | Qt::AlignVCenter, size);

    QFont dots;
    dots.setPixelSize(14);
    dots.setWeight(QFont::DemiBold);
    painter->setFont(dots);
    painter->setPen(secondary);
    painter->drawText(g.actions, Qt::AlignCenter, QStringLiteral("•••"));
    painter->restore();
}

// Handles the release of the left button by hit-testing the rectangles paint() used. True means
// the click was consumed by a signal; false leaves it to the view, for instance for selecting the
// row.
bool AppRowDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) {
    auto* listModel = qobject_cast<AppListModel*>(model);
    const AppListEntry* entry = listModel ? listModel->entry(index.row()) : nullptr;
    if (!entry || event->type() != QEvent::MouseButtonRelease) return QStyledItemDelegate::editorEvent(event, model, option, index);
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    const QPointF at = mouse->position();
    const QString id = QString::fromStdString(entry->id);
    auto g = geometry(option.rect, *entry);
    auto* view = qobject_cast<QAbstractItemView*>(parent());
    // Signals carry screen coordinates, for placing a menu or popover. Without a view as parent
    // the rectangle is passed on unmapped.
    auto global = [&](const QRectF& r) {
        QWidget* viewport = view ? view->viewport() : nullptr;
        QRect rect = r.toAlignedRect();
        return viewport ? QRect(viewport->mapToGlobal(rect.topLeft()), rect.size()) : rect;
    };
    // Tested before the enabled check, so the actions menu can be asked for on a disabled row too.
    if (g.actions.contains(at)) {
        emit actionsRequested(id, global(g.actions).bottomLeft());
        return true;
    }
    if (!interactive_ || !entry->enabled) return false;
    if (auto button = rowButton(*entry); button && !button->hidden && g.button.contains(at)) {
        // The accent is set only for the button of a running job, so it tells the two kinds of
        // button apart.
        if (button->accent) emit viewTaskRequested(id);
        else emit repairSignatureRequested(id);
        return true;
    }
    auto items = badges(*entry);
    for (size_t i = 0; i < items.size() && i < g.badgeRects.size(); ++i) {
        if (!g.badgeRects[i].contains(at) || !items[i].interactive || !items[i].drawn) continue;
        switch (items[i].action) {
            case BadgeItem::Action::viewTask: emit viewTaskRequested(id); return true;
            case BadgeItem::Action::repairSignature: emit repairSignatureRequested(id); return true;
            // A badge without an action explains itself if it has a message; otherwise the click
            // is left to the view.
            case BadgeItem::Action::none:
                if (items[i].message) {
                    emit badgeExplanationRequested(id, QString::fromStdString(*items[i].message),
                                                   global(g.badgeRects[i]));
                    return true;
                }
                return false;
        }
    }
    return false;
}

// Picks the tooltip for the part of the row under the pointer, testing actions, button, name and
// badges in that order.
bool AppRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                               const QModelIndex& index) {
    auto* listModel = qobject_cast<const AppListModel*>(index.model());
    const AppListEntry* entry = listModel ? listModel->entry(index.row()) : nullptr;
    if (!entry) return false;
    auto g = geometry(option.rect, *entry);
    QString tip;
    if (g.actions.contains(event->pos())) tip = textOf("更多操作");
    else if (auto button = rowButton(*entry); button && g.button.contains(event->pos())) tip = textOf(button->help);
    else if (g.name.contains(event->pos())) tip = QString::fromStdString(entry->app.displayName());
    else {
        auto items = badges(*entry);
        for (size_t i = 0; i < items.size() && i < g.badgeRects.size(); ++i)
            if (g.badgeRects[i].contains(event->pos()) && items[i].drawn)
                tip = QString::fromStdString(badge_capsule::accessibleText(items[i].label));
    }
    // Over a part without help a tooltip still showing is taken away. The event counts as handled
    // either way, so the base class does not show the row's own tooltip text.
    if (tip.isEmpty()) {
        QToolTip::hideText();
        return true;
    }
    QToolTip::showText(event->globalPos(), tip, view);
    return true;
}

}  // namespace moorwick
