/*
 * Builds and paints the small widgets of the data directories screen: the statistics line,
 * warnings, loading and empty states, the application list's rows, and the search, sort and filter
 * controls. State comes in through setters or constructor arguments, and choices go out as signals
 * carrying plain ints, bools and strings, so these widgets never change a `DataDirsState`
 * themselves. Setters that rebuild child widgets first compare with what is shown and leave an
 * unchanged view alone. The list is split between a model that holds the rows and a delegate that
 * reads them directly; the delegate's paint and helpEvent work out the same row geometry
 * separately and must be changed together.
 */
#include "ui/data-directories/DataDirsWidgets.hpp"

#include "ui/kit/InterfaceText.hpp"

#include "core/l10n/Localization.hpp"
#include "data/model/DataDirStatus.hpp"
#include "platform/portable/PathComponents.hpp"
#include "ui/app-list/AppIconLoader.hpp"
#include "ui/data-browser/NamedColor.hpp"
#include "ui/data-directories/DataDirsListing.hpp"
#include "ui/kit/ActivityIndicator.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/kit/ThemedStyleSheet.hpp"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

namespace moorwick {
namespace {

using interface_text::q;
using interface_text::translated;

// Returns an unresolved colour: callers resolve it against a widget while painting, or hand it to
// a themed label, so light and dark appearances each get their own value.
DynamicColor named(const std::string& name, double opacity = 1) { return resolveNamedColor({name, opacity}); }

// The dot between two parts of a statistics line: a mark, not a text, drawn
// in the secondary colour at the line's middle.
class StatsSeparatorDot : public QWidget {
public:
    explicit StatsSeparatorDot(QWidget* parent) : QWidget(parent) {
        setObjectName("statsSeparator");
        // With this size the centre is (3, 8), and the radius of 1.3 leaves clear space on both
        // sides in addition to the row's spacing of 8.
        setFixedSize(6, 16);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(SystemColors::secondaryLabel().withAlpha(0.6).resolve(this));
        p.drawEllipse(QPointF(width() / 2.0, height() / 2.0), 1.3, 1.3);
    }
};

// The system font's digits are of one width already; kept as a name for the rule.
QFont monospacedDigits(QFont font) { return font; }

// A capsule with a dot of the colour and the text: a status badge, or a
// navigation label when it can be clicked.
class BadgeLabel : public QPushButton {
public:
    // Both kinds are push buttons, but only a navigation part gets the pointing hand and a place
    // in the Tab order. The part is copied, because painting needs its kind, colour and active
    // flag long after the caller's list may have changed.
    BadgeLabel(const StatsPart& part, QWidget* parent) : QPushButton(q(part.text), parent), part_(part) {
        setFlat(true);
        setFont(monospacedDigits(systemFont(12)));
        setCursor(part.kind == StatsPart::Kind::navigation ? Qt::PointingHandCursor : Qt::ArrowCursor);
        setFocusPolicy(part.kind == StatsPart::Kind::navigation ? Qt::TabFocus : Qt::NoFocus);
        if (!part.tooltip.empty()) setToolTip(q(part.tooltip));
    }
    QSize sizeHint() const override {
        const int text = fontMetrics().horizontalAdvance(this->text());
        const bool padded = part_.kind == StatsPart::Kind::navigation;
        // Must agree with the offsets in paintEvent. For a text 40 wide, a navigation label asks
        // for 12 + 6 + 5 + 40 = 63: the dot starts at 6, the text at 17, and 6 remain on the
        // right. A plain badge asks for 51, with its dot at 0 and its text at 11.
        return {(padded ? 12 : 0) + 6 + 5 + text, fontMetrics().height() + (padded ? 4 : 0)};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool padded = part_.kind == StatsPart::Kind::navigation;
        const QColor color = named(part_.color).resolve(this);
        // Only the active navigation label gets the tinted capsule; an inactive one keeps the same
        // padding, so switching filters doesn't shift the line.
        if (padded && part_.active) {
            QPainterPath capsule;
            capsule.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
            QColor fill = color;
            fill.setAlphaF(0.12f);
            p.fillPath(capsule, fill);
        }
        const int x = padded ? 6 : 0;
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QRectF(x, height() / 2.0 - 3, 6, 6));
        // The dot always has the part's colour, while the text takes it only on the active
        // navigation label and is otherwise secondary.
        p.setPen(padded && part_.active ? color : SystemColors::secondaryLabel().resolve(this));
        p.setFont(font());
        p.drawText(QRect(x + 11, 0, width() - x - 11, height()), Qt::AlignVCenter | Qt::AlignLeading, text());
    }

private:
    StatsPart part_;
};

}  // namespace

// --- The statistics line --------------------------------------------------------------------

StatsLineView::StatsLineView(QWidget* parent) : QWidget(parent) {
    setObjectName("statsLine");
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(8);
}

void StatsLineView::setParts(const std::vector<StatsPart>& parts) {
    // Equal parts keep the existing widgets, and with them the keyboard focus, hover and any open
    // tooltip, so this can be called on every refresh.
    if (parts == parts_) return;
    parts_ = parts;
    // takeAt hands over the layout item but not its widget, so the two are disposed of separately.
    // The widget is hidden at once, since it would otherwise be drawn over its successors, and
    // deleted later, because a click on a badge may lead back here while that badge is still
    // delivering its signal. The trailing stretch has no widget, hence the null check.
    while (QLayoutItem* item = row_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    for (const auto& part : parts) {
        QWidget* view = nullptr;
        switch (part.kind) {
            case StatsPart::Kind::separator:
                view = new StatsSeparatorDot(this);
                break;
            case StatsPart::Kind::text: {
                QFont font = systemFont(12, part.medium ? QFont::Medium : QFont::Normal);
                if (part.monospaced) font = monospacedDigits(font);
                auto* label = new ThemedLabel(q(part.text), font, named(part.color, part.softened ? 0.82 : 1), this);
                if (!part.tooltip.empty()) label->setToolTip(q(part.tooltip));
                view = label;
                break;
            }
            case StatsPart::Kind::badge:
            case StatsPart::Kind::navigation: {
                auto* badge = new BadgeLabel(part, this);
                if (part.kind == StatsPart::Kind::navigation && part.filter) {
                    // The filter's number makes the name that navigationLabel searches for: value
                    // 2 becomes "summary2". Both places must use the same pattern.
                    badge->setObjectName(QStringLiteral("summary%1").arg(static_cast<int>(*part.filter)));
                    // Copied to an int for the lambda: `part` refers into the caller's vector,
                    // which may be gone by the time of the click.
                    const int filter = static_cast<int>(*part.filter);
                    connect(badge, &QPushButton::clicked, this, [this, filter] { emit summarySelected(filter); });
                }
                view = badge;
                break;
            }
        }
        row_->addWidget(view);
    }
    // Takes up the spare width so that the parts stay together at the leading edge; the next
    // rebuild removes it with the other items.
    row_->addStretch(1);
}

// Gives null when the current parts hold no navigation label for this filter.
QWidget* StatsLineView::navigationLabel(DataDirTree::SummaryFilter filter) const {
    return findChild<QWidget*>(QStringLiteral("summary%1").arg(static_cast<int>(filter)));
}

// --- Warnings -----------------------------------------------------------------------------------

ReadWarningView::ReadWarningView(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    text_ = (new ThemedLabel(translated("部分目录无法读取，请检查后刷新。"), systemFont(12), SystemColors::secondaryLabel(), this))
                ->wrapping();
    row->addWidget(text_, 1);
    permission_ = new QToolButton(this);
    permission_->setObjectName("checkPermissions");
    permission_->setText(translated("检查访问权限"));
    permission_->setAutoRaise(true);
    permission_->setCursor(Qt::PointingHandCursor);
    permission_->setToolTip(translated("Moorwick 读取邮件、信息等受保护的应用数据目录需要它。请在「系统设置 › 隐私与安全性 › 完全磁盘访问权限」里勾选 Moorwick。"));
    themed_style::apply(permission_, [](Appearance a) {
        return QStringLiteral("QToolButton { border: none; color: %1; font-size: 12px; }")
            .arg(cssColor(SystemColors::link().resolve(a)));
    });
    connect(permission_, &QToolButton::clicked, this, &ReadWarningView::checkPermissions);
    row->addWidget(permission_, 0, Qt::AlignTop);
}

// The visible sentence stays general and the details go into its tooltip. The permission button
// appears only if at least one issue is a denied permission, since granting access can't help with
// other read errors.
void ReadWarningView::setIssues(const std::vector<DataDirReadIssue>& issues, const std::string& homeDirectory) {
    text_->setToolTip(q(data_dirs_statistics::readWarningTooltip(issues, homeDirectory)));
    permission_->setVisible(data_dirs_statistics::anyPermissionDenied(issues));
}

IdentityWarningView::IdentityWarningView(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(new SymbolLabel("exclamationmark.circle", SystemColors::orange(), 14, this), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    texts->addWidget((new ThemedLabel(translated("应用信息读取失败，以下结果可能不完整。"), systemFont(12),
                                      SystemColors::secondaryLabel(), this))
                         ->wrapping());
    hint_ = (new ThemedLabel(translated("请检查应用路径；若应用位于外置磁盘，请连接磁盘后刷新。"), systemFont(12),
                             SystemColors::secondaryLabel(), this))
                ->wrapping();
    texts->addWidget(hint_);
    row->addLayout(texts, 1);
}

// The advice about the path and an external disk fits only an app that can't be reached, so it is
// hidden for other reasons. The path itself is in the tooltip of the whole view, with the home
// directory abbreviated.
void IdentityWarningView::setIssue(const AppIdentityIssue& issue, const std::string& homeDirectory) {
    hint_->setVisible(issue.reason == AppIdentityIssue::Reason::realAppUnavailable);
    setToolTip(q(path_components::abbreviatingHome(issue.url, homeDirectory)));
}

LoadingView::LoadingView(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setSpacing(12);
    // Equal stretches above and below keep the indicator and its caption vertically centred at
    // whatever height the view gets.
    column->addStretch(1);
    column->addWidget(new ActivityIndicator(20, this), 0, Qt::AlignHCenter);
    column->addWidget(new ThemedLabel(translated("扫描中..."), systemFont(12), SystemColors::secondaryLabel(), this), 0,
                      Qt::AlignHCenter);
    column->addStretch(1);
}

EmptyStateView::EmptyStateView(QWidget* parent) : QWidget(parent) {
    setObjectName("emptyState");
    auto* column = new QVBoxLayout(this);
    column->setSpacing(10);
    column->addStretch(1);
    // This symbol and the empty text are only the initial content; setContent replaces both.
    symbol_ = new SymbolLabel("magnifyingglass", SystemColors::secondaryLabel(), 36, this);
    column->addWidget(symbol_, 0, Qt::AlignHCenter);
    text_ = new ThemedLabel(QString(), systemFont(13), SystemColors::secondaryLabel(), this);
    text_->setAlignment(Qt::AlignHCenter);
    text_->wrapping();
    // The whole width, so the layout gives the wrapped text the height it needs.
    column->addWidget(text_);
    column->addStretch(1);
}

// The text must already be translated: it is only converted to a QString here, not looked up.
void EmptyStateView::setContent(const std::string& symbol, const std::string& translatedText) {
    symbol_->setSymbol(symbol, SystemColors::secondaryLabel());
    text_->setText(q(translatedText));
}

QString EmptyStateView::text() const { return text_->text(); }

// --- The application list -----------------------------------------------------------------------

void AppDataAppListModel::setRows(std::vector<AppListRowData> rows) {
    // True when the same app ids stand in the same order. The sizes are compared first because
    // this form of std::equal reads as many elements from `rows_` as `rows` has, which would run
    // past the end of a shorter list.
    const bool sameShape = rows.size() == rows_.size() &&
                           std::equal(rows.begin(), rows.end(), rows_.begin(), [](const auto& a, const auto& b) {
                               return a.app.id() == b.app.id();
                           });
    // New sizes for apps a, b, c arrive as a dataChanged over rows 0 to 2, so views keep their
    // selection, current row and scroll position. The order b, a, c fails the check and resets the
    // model, after which views drop their selection and current index.
    if (sameShape) {
        rows_ = std::move(rows);
        // With no rows there is no last index to name, and nothing to repaint.
        if (!rows_.empty()) emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
        return;
    }
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

int AppDataAppListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: only the invalid root index has children, so a valid parent must report
    // none.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant AppDataAppListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const auto& r = rows_[static_cast<size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole: return q(r.app.displayName());
        case Qt::AccessibleDescriptionRole:
            // The same text that helpEvent shows as the row's tooltip, so screen readers and the
            // mouse get the same information.
            return q(app_list_row::accessibilitySizeDescription(r.sizeSummary, r.hasMigratedData));
        case idRole: return q(r.app.id());
        default: return {};
    }
}

void AppListRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // Requires the view to use AppDataAppListModel directly. With a proxy model in between,
    // index.model() would be the proxy and this cast would be invalid.
    const auto* model = static_cast<const AppDataAppListModel*>(index.model());
    const auto& r = model->rows()[static_cast<size_t>(index.row())];
    const QWidget* widget = option.widget;
    // The painter is shared with the view and the other rows, so the font, pen, brush and render
    // hint set below must be undone by the restore at the end.
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    // Two units are left free above and below, which gives a gap of 4 between the fills of
    // neighbouring rows.
    const QRectF box = QRectF(option.rect).adjusted(0, 2, 0, -2);
    QPainterPath rounded;
    rounded.addRoundedRect(box, 10, 10);
    // The tint follows the row's own `isSelected`, not the view's selection state, so a change of
    // selection shows only once the rows are set again or updated. Hover is drawn only on rows
    // that aren't selected.
    if (r.isSelected) p->fillPath(rounded, SystemColors::accent().withAlpha(0.12).resolve(widget));
    else if (option.state & QStyle::State_MouseOver) p->fillPath(rounded, SystemColors::primary().withAlpha(0.04).resolve(widget));
    // The row the keys act on, while the list has the focus.
    if ((option.state & QStyle::State_HasFocus) && widget && widget->hasFocus()) {
        // A pen 2 wide is centred on its path, so the path is inset by 1 to keep the ring inside
        // the box; its radius shrinks from 10 to 9 to stay concentric.
        QPen ring(SystemColors::accent().withAlpha(0.8).resolve(widget), 2);
        p->setPen(ring);
        p->setBrush(Qt::NoBrush);
        p->drawRoundedRect(box.adjusted(1, 1, -1, -1), 9, 9);
    }

    // Laid out left to right and mirrored as a whole for a language written
    // right to left: the icon then stands at the row's start, the size at its end.
    const bool mirrored = option.direction == Qt::RightToLeft;
    // Mirrors a run of `width` starting at x within the row. QRect::right() is left + width - 1,
    // hence the + 1: in a row covering 0 to 299, the icon at 10 with width 32 moves to 0 + 299 + 1
    // - 10 - 32 = 258, leaving 10 free at the right edge.
    auto at = [&](int x, int width) { return mirrored ? option.rect.left() + option.rect.right() + 1 - x - width : x; };
    const int x0 = option.rect.x() + 10;
    const int iconTop = option.rect.y() + (option.rect.height() - 32) / 2;
    // The bundle's path is preferred and the app's own path is the fallback. Without an icon, a
    // dashed placeholder of the same size keeps the text where it is.
    if (auto icon = AppIconLoader::shared().icon(r.app.bundlePath.value_or(r.app.path)))
        p->drawPixmap(QRect(at(x0, 32), iconTop, 32, 32), *icon);
    else
        p->drawPixmap(at(x0, 32), iconTop, SymbolImage::pixmap("app.dashed", SystemColors::secondaryLabel().resolve(widget), 32));

    const int textX = x0 + 32 + 8;
    const int right = option.rect.right() - 10;
    const bool breakdown = app_list_row::showsBreakdown(r.sizeSummary, r.hasMigratedData, r.isSizing);
    // With a breakdown the name moves up to baseline 20 and the second line sits 16 below it at
    // 36; alone, the name is placed lower in the row. helpEvent uses the same two values.
    const int nameBaseline = option.rect.y() + (breakdown ? 20 : 29);
    // A text drawn where its run of `width` starts; a name or size is held
    // in its own direction, so that an ellipsis stays at its end.
    auto text = [&](int x, int baseline, const QString& shown, int width) {
        p->drawText(QPoint(at(x, width), baseline), mirrored ? displayedValue(shown.toStdString()) : shown);
    };

    // The size on the right, kept at its natural width.
    int sizeLeft = right;
    // The size is laid out before the name, because the name gets only what is left. In a row
    // covering 0 to 299 `right` is 289; a size 40 wide starts at 249, an incomplete one moves
    // `sizeLeft` on to 236 for its symbol, and the gap of 4 gives 232.
    if (const auto size = app_list_row::totalSizeText(r.sizeSummary, r.isSizing)) {
        const bool incomplete = r.sizeSummary && r.sizeSummary->isIncomplete;
        const QFont font = monospacedDigits(systemFont(11, QFont::Medium));
        const int width = QFontMetrics(font).horizontalAdvance(q(*size));
        sizeLeft = right - width;
        p->setFont(font);
        p->setPen((incomplete ? SystemColors::orange() : SystemColors::secondaryLabel()).resolve(widget));
        text(sizeLeft, nameBaseline, q(*size), width);
        if (incomplete) {
            // Ten for the symbol and three for the gap between it and the size.
            sizeLeft -= 13;
            p->drawPixmap(at(sizeLeft, 10), nameBaseline - 10,
                          SymbolImage::pixmap("exclamationmark.circle", SystemColors::orange().resolve(widget), 10));
        }
        sizeLeft -= 4;
    }
    QFont nameFont = systemFont(13, r.isSelected ? QFont::Medium : QFont::Normal);
    p->setFont(nameFont);
    p->setPen(SystemColors::primaryLabel().resolve(widget));
    const QFontMetrics nameMetrics(nameFont);
    // A resigned app reserves 14 for the seal: a gap of 4, the 9 wide symbol and 1 to spare.
    // Continuing the example, 232 - 50 - 14 leaves 168 for the name. In a very narrow row the
    // result can be negative, so it is clamped to 0 when eliding.
    int nameWidth = sizeLeft - textX - (r.app.isResigned ? 14 : 0);
    const QString name = nameMetrics.elidedText(q(r.app.displayName()), Qt::ElideRight, std::max(0, nameWidth));
    text(textX, nameBaseline, name, nameMetrics.horizontalAdvance(name));
    if (r.app.isResigned) {
        // Measured from the elided name, so the seal stands beside the text as shown and not where
        // the full name would have ended.
        const int sealX = textX + nameMetrics.horizontalAdvance(name) + 4;
        p->drawPixmap(at(sealX, 9), nameBaseline - 9, SymbolImage::pixmap("seal.fill", named("teal").resolve(widget), 9));
    }
    if (breakdown) {
        const auto [migrated, local] = app_list_row::breakdownLabels(r.sizeSummary);
        const QFont font = monospacedDigits(systemFont(10));
        const QFontMetrics metrics(font);
        p->setFont(font);
        p->setPen(SystemColors::secondaryLabel().resolve(widget));
        const QString line = q(migrated + " · " + local);
        // The breakdown may use the full width up to the right margin, because the size stands on
        // the line above it.
        const int width = right - textX;
        if (metrics.horizontalAdvance(line) <= width) {
            text(textX, nameBaseline + 16, line, metrics.horizontalAdvance(line));
        } else {
            // Too narrow for one line: the two parts stacked, each on a line of its own.
            const QString first = metrics.elidedText(q(migrated), Qt::ElideRight, width);
            const QString second = metrics.elidedText(q(local), Qt::ElideRight, width);
            text(textX, nameBaseline + 14, first, metrics.horizontalAdvance(first));
            // The second part follows one line height below the first, less 1 to keep the pair
            // tight: with metrics 12 high and a name baseline of 20, the two baselines are 34 and
            // 45.
            text(textX, nameBaseline + 14 + metrics.height() - 1, second, metrics.horizontalAdvance(second));
        }
    }
    p->restore();
}

QSize AppListRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {option.rect.width(), rowHeight};
}

bool AppListRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) {
    const auto* model = static_cast<const AppDataAppListModel*>(index.model());
    const auto& r = model->rows()[static_cast<size_t>(index.row())];
    if (r.app.isResigned) {
        // The seal stands right after the name, where paint put it.
        const int textX = option.rect.x() + 10 + 32 + 8;
        const bool breakdown = app_list_row::showsBreakdown(r.sizeSummary, r.hasMigratedData, r.isSizing);
        const int nameBaseline = option.rect.y() + (breakdown ? 20 : 29);
        // Repeats paint's arithmetic in a different order with the same result: 289 - (40 + 4) -
        // 13 = 232. A change to a font, gap or symbol width in paint has to be made here too, or
        // the seal's tooltip drifts away from the seal.
        int sizeLeft = option.rect.right() - 10;
        if (const auto size = app_list_row::totalSizeText(r.sizeSummary, r.isSizing)) {
            sizeLeft -= QFontMetrics(monospacedDigits(systemFont(11, QFont::Medium))).horizontalAdvance(q(*size)) + 4;
            if (r.sizeSummary && r.sizeSummary->isIncomplete) sizeLeft -= 13;
        }
        const QFontMetrics nameMetrics(systemFont(13, r.isSelected ? QFont::Medium : QFont::Normal));
        const QString name = nameMetrics.elidedText(q(r.app.displayName()), Qt::ElideRight, std::max(0, sizeLeft - textX - 14));
        // The drawn seal is 9 by 9 and starts 4 after the name; this area is 13 by 13 and starts
        // at 2, which adds a margin of 2 on each side for the mouse.
        QRect seal(textX + nameMetrics.horizontalAdvance(name) + 2, nameBaseline - 11, 13, 13);
        // The same mirroring as paint's `at`: seal.right() + 1 is x + width. In a row covering 0
        // to 299, a seal area at 100 to 112 moves to 300 - 113 = 187.
        if (option.direction == Qt::RightToLeft) seal.moveLeft(option.rect.left() + option.rect.right() + 1 - seal.right() - 1);
        if (seal.contains(event->pos())) {
            QToolTip::showText(event->globalPos(), translated("此应用已被 Ad-hoc 重签名"), view);
            return true;
        }
    }
    const std::string description = app_list_row::accessibilitySizeDescription(r.sizeSummary, r.hasMigratedData);
    // An app without a size description shows its name instead, which also helps where the name
    // was shortened in the row.
    QToolTip::showText(event->globalPos(), q(description.empty() ? r.app.displayName() : description), view);
    return true;
}

// --- Search, sort, filters ------------------------------------------------------------------------

DirectorySearchField::DirectorySearchField(QWidget* parent) : QWidget(parent) {
    setObjectName("directorySearch");
    setFixedHeight(28);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 0, 10, 0);
    row->setSpacing(7);
    row->addWidget(new SymbolLabel("magnifyingglass", SystemColors::secondaryLabel().withAlpha(0.8), 12, this));
    edit_ = new QLineEdit(this);
    edit_->setFrame(false);
    edit_->setPlaceholderText(translated("搜索目录或路径…"));
    edit_->setFont(systemFont(12));
    QPalette palette = edit_->palette();
    // A transparent base lets the rounded box from this widget's paintEvent show behind the text.
    palette.setColor(QPalette::Base, Qt::transparent);
    edit_->setPalette(palette);
    // Lets eventFilter see Escape before the line edit handles the key.
    edit_->installEventFilter(this);
    row->addWidget(edit_, 1);
    clear_ = new QToolButton(this);
    clear_->setAutoRaise(true);
    clear_->setText(QStringLiteral("✕"));
    clear_->setAccessibleName(translated("清除搜索"));
    row->addWidget(clear_);
    count_ = new ThemedLabel(QString(), monospacedDigits(systemFont(11)), SystemColors::secondaryLabel().withAlpha(0.8), this);
    row->addWidget(count_);
    // textEdited fires only for the person's edits, not for setText, so setState can write the
    // text without sending it back as a new search.
    connect(edit_, &QLineEdit::textEdited, this, &DirectorySearchField::textEdited);
    connect(clear_, &QToolButton::clicked, this, [this] {
        // clear() is a change by program and emits no textEdited, so the empty search has to be
        // announced by hand.
        edit_->clear();
        emit textEdited(QString());
    });
}

void DirectorySearchField::setState(const std::string& text, int visible, int total) {
    // Typing comes back here as state. Rewriting an equal text would move the cursor to the end
    // and drop the selection, so only a different text is set.
    if (edit_->text().toStdString() != text) edit_->setText(q(text));
    clear_->setVisible(!text.empty());
    count_->setText(q(localizedFormat("显示 %lld / %lld", {std::to_string(visible), std::to_string(total)})));
}

bool DirectorySearchField::eventFilter(QObject* watched, QEvent* event) {
    if (watched == edit_ && event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        edit_->clear();
        emit textEdited(QString());
        // Escape is consumed even when the field is already empty, so it doesn't travel on to a
        // surrounding window.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void DirectorySearchField::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath box;
    // An inset of half the 0.5 wide pen keeps the outline from being cut off at the widget's edge.
    box.addRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 7, 7);
    p.fillPath(box, SystemColors::primary().withAlpha(0.03).resolve(this));
    p.setPen(QPen(SystemColors::primary().withAlpha(0.09).resolve(this), 0.5));
    p.drawPath(box);
}

RowSortMenu::RowSortMenu(QWidget* parent) : QToolButton(parent) {
    setObjectName("rowSortMenu");
    setPopupMode(QToolButton::InstantPopup);
    setAutoRaise(true);
    setFixedHeight(26);
    setFont(systemFont(12, QFont::Medium));
    setCursor(Qt::PointingHandCursor);
    // Builds the first menu, so the button has entries and a title before the owner sets a mode.
    setMode(AppDataSortMode::defaultOrder);
}

void RowSortMenu::setMode(AppDataSortMode mode) {
    mode_ = mode;
    auto* menu = new QMenu(this);
    for (AppDataSortMode m : app_data_sort_mode::allCases) {
        QAction* action = menu->addAction(q(localized(app_data_sort_mode::rawValue(m))));
        action->setCheckable(true);
        action->setChecked(m == mode);
        // Choosing an entry only reports it; the title changes once the owner calls setMode.
        connect(action, &QAction::triggered, this, [this, m] { emit chosen(static_cast<int>(m)); });
    }
    // The old menu must be fetched before setMenu replaces it, or the new one would be deleted. It
    // is deleted later because this call may come from one of its own actions.
    if (QMenu* old = this->menu()) old->deleteLater();
    setMenu(menu);
    // The width depends on the mode's title, so the layout has to ask for sizeHint again.
    updateGeometry();
    update();
}

QSize RowSortMenu::sizeHint() const {
    // Padding 9, symbol 12, gap 5, the title, padding 9. A title 60 wide gives 95, and paintEvent,
    // which starts it at 26 and leaves 9 on the right, has exactly 60 for it.
    return {9 + 12 + 5 + fontMetrics().horizontalAdvance(q(localized(app_data_sort_mode::rawValue(mode_)))) + 9, 26};
}

// Replaces the tool button's own drawing entirely, so no menu arrow and no raised frame appear.
void RowSortMenu::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath box;
    box.addRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 7, 7);
    p.fillPath(box, SystemColors::primary().withAlpha(0.035).resolve(this));
    p.setPen(QPen(SystemColors::primary().withAlpha(0.08).resolve(this), 0.5));
    p.drawPath(box);
    const QColor secondary = SystemColors::secondaryLabel().resolve(this);
    p.drawPixmap(9, 7, SymbolImage::pixmap("arrow.up.arrow.down", secondary, 12));
    p.setPen(secondary);
    p.setFont(font());
    p.drawText(QRect(26, 0, width() - 26 - 9, height()), Qt::AlignVCenter | Qt::AlignLeading,
               q(localized(app_data_sort_mode::rawValue(mode_))));
}

// Reads the state once while building and keeps no reference to it: the lambdas capture values
// only. The check boxes and the clear button therefore show the filters as they were at
// construction, and later changes need a new popover.
FilterPopoverContent::FilterPopoverContent(const DataDirsState& state, QWidget* parent) : QWidget(parent) {
    setFixedWidth(300);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(16);
    auto* header = new QHBoxLayout();
    header->addWidget(new ThemedLabel(translated("筛选应用数据"), systemFont(13, QFont::DemiBold), SystemColors::primaryLabel(), this));
    header->addStretch(1);
    if (data_dirs_listing::hasActiveAppDataFilters(state)) {
        auto* clear = new QToolButton(this);
        clear->setObjectName("clearFilters");
        clear->setText(translated("清除筛选"));
        clear->setAutoRaise(true);
        connect(clear, &QToolButton::clicked, this, &FilterPopoverContent::clearRequested);
        header->addWidget(clear);
    }
    column->addLayout(header);
    auto* rule = new QFrame(this);
    rule->setFrameShape(QFrame::HLine);
    column->addWidget(rule);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMaximumHeight(420);
    auto* body = new QWidget(scroll);
    auto* sections = new QVBoxLayout(body);
    sections->setContentsMargins(0, 0, 0, 0);
    sections->setSpacing(14);
    auto section = [&](const char* title) {
        auto* box = new QVBoxLayout();
        box->setSpacing(10);
        box->addWidget(new ThemedLabel(translated(title), systemFont(11, QFont::DemiBold), SystemColors::secondaryLabel(), body));
        sections->addLayout(box);
        return box;
    };
    auto* priorities = section("迁移建议");
    for (DataDirPriority priority : data_dir_priority::allCases) {
        auto* check = new QCheckBox(q(localized(data_dir_priority::rawValue(priority))), body);
        // Set before the connection below, so that showing an already active filter isn't reported
        // as a toggle. The other two sections keep the same order.
        check->setChecked(state.selectedPriorityFilters.count(priority) != 0);
        connect(check, &QCheckBox::toggled, this, [this, priority](bool on) { emit priorityToggled(static_cast<int>(priority), on); });
        priorities->addWidget(check);
    }
    auto* statuses = section("链接状态");
    for (const auto& status : appDataStatusOrder()) {
        auto* check = new QCheckBox(q(DataDirStatus::localized(status)), body);
        check->setChecked(state.selectedStatusFilters.count(status) != 0);
        // The signal carries the raw status, the same key `selectedStatusFilters` is searched
        // with; the localized form is only the check box's label.
        connect(check, &QCheckBox::toggled, this, [this, status](bool on) { emit statusToggled(q(status), on); });
        statuses->addWidget(check);
    }
    auto* types = section("数据类型");
    for (DataDirType type : data_dirs_listing::appDataFilterTypes()) {
        auto* check = new QCheckBox(q(data_dir_type::localizedTitle(type)), body);
        check->setChecked(state.selectedTypeFilters.count(type) != 0);
        connect(check, &QCheckBox::toggled, this, [this, type](bool on) { emit typeToggled(static_cast<int>(type), on); });
        types->addWidget(check);
    }
    // The body goes into the scroll area after its layout is complete, because QScrollArea needs
    // the layout to be in place before setWidget.
    scroll->setWidget(body);
    column->addWidget(scroll);
}

FilterSummaryView::FilterSummaryView(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* top = new QHBoxLayout();
    top->setSpacing(10);
    sort_ = new ThemedLabel(QString(), systemFont(11), SystemColors::secondaryLabel(), this);
    top->addWidget(sort_);
    auto* clear = new QToolButton(this);
    clear->setObjectName("summaryClearFilters");
    clear->setText(translated("清除筛选"));
    clear->setAutoRaise(true);
    connect(clear, &QToolButton::clicked, this, &FilterSummaryView::clearRequested);
    top->addWidget(clear);
    top->addStretch(1);
    column->addLayout(top);
    pills_ = new QHBoxLayout();
    pills_->setSpacing(8);
    column->addLayout(pills_);
}

void FilterSummaryView::setState(const DataDirsState& state) {
    // Updated before the early return below, since the sort mode can change while the filter
    // labels stay the same.
    sort_->setText(q(localizedFormat("排序：%@", {localized(app_data_sort_mode::rawValue(state.selectedAppDataSortMode))})));
    const auto labels = data_dirs_listing::activeAppDataFilterLabels(state);
    // Compares the finished labels rather than the filters, so the pills are rebuilt only when
    // their texts or order change.
    if (labels == shownPills_) return;
    shownPills_ = labels;
    while (QLayoutItem* item = pills_->takeAt(0)) {
        // Hidden at once: until it is deleted it would still be drawn where it stood.
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    for (const auto& label : labels) {
        auto* pill = new QLabel(q(label), this);
        pill->setFont(systemFont(11, QFont::Medium));
        pill->setContentsMargins(8, 4, 8, 4);
        // The style sheet carries the text colour too: a sheet of its own replaces a themed label's.
        themed_style::apply(pill, [](Appearance a) {
            return QStringLiteral("QLabel { color: %1; background: %2; border-radius: 10px; }")
                .arg(cssColor(SystemColors::secondaryLabel().resolve(a)),
                     cssColor(SystemColors::primary().withAlpha(0.06).resolve(a)));
        });
        pills_->addWidget(pill);
    }
    // Keeps the pills at their natural width at the leading edge; it is taken out with them on the
    // next rebuild.
    pills_->addStretch(1);
}

}  // namespace moorwick
