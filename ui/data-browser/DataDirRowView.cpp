/*
 * Lays out the classic card of one data folder and paints its background. The constructor fills
 * the model first and then builds the labels, badges and buttons from it once; afterwards only the
 * hover flag changes, and it affects nothing but the painted card. Enter and leave events set that
 * flag and ask for a repaint, and paintEvent() reads fill, shadow and border back from the model.
 * A context menu hands the folder's place to onReveal, and the shared popup panel is dismissed
 * when the row goes away.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/data-browser/DataDirRowView.hpp"
#include "ui/data-browser/ElidedLabel.hpp"

#include "ui/kit/InterfaceText.hpp"

#include "core/l10n/Localization.hpp"
#include "platform/workspace/FileViewer.hpp"
#include "ui/data-browser/AppDataDirectoryBrowserModel.hpp"
#include "ui/data-browser/AppDataDirectoryRowModel.hpp"
#include "ui/data-browser/DataDirBadges.hpp"
#include "ui/data-browser/PopupMenuPanel.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace moorwick {

namespace {

using interface_text::q;

// The rounded tile behind the type symbol, tinted with the priority's colour.
class TypeTile : public QWidget {
public:
    TypeTile(std::string symbol, std::string color, QWidget* parent)
        : QWidget(parent), symbol_(std::move(symbol)), color_(std::move(color)) {
        setFixedSize(38, 38);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath tile;
        tile.addRoundedRect(QRectF(rect()), 8, 8);
        p.fillPath(tile, resolveNamedColor({color_, 0.12}).resolve(this));
        // The 16-point symbol is centred in the 38-point tile: (38 - 16) / 2 = 11.
        p.drawPixmap(QPointF(11, 11), SymbolImage::pixmap(symbol_, resolveNamedColor({color_}).resolve(this), 16));
    }

private:
    std::string symbol_, color_;
};

class Guides : public QWidget {
public:
    Guides(int level, QWidget* parent) : QWidget(parent), level_(level) {
        setFixedSize(static_cast<int>(level * DataDirRowModel::guideWidth), 16);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QColor line = SystemColors::primary().withAlpha(0.08).resolve(this);
        for (int i = 0; i < level_; ++i) p.fillRect(QRectF(i * DataDirRowModel::guideWidth + 8, 0, 1, 16), line);
    }

private:
    int level_;
};

DynamicColor rowViewColor(const NamedColor& c) { return resolveNamedColor(c); }

}  // namespace

DataDirRowView::DataDirRowView(DataDirItem item, bool isSelected, int level, DataDirOperationCallbacks callbacks,
                               bool classicModeActive, bool prefersMountMigration,
                               std::optional<std::string> activeStatus, std::function<void()> onViewTask,
                               QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("DataDirRowView"));
    setAttribute(Qt::WA_Hover);
    // Has to come before the widgets below, which take their texts from the model while they are
    // built. The item is copied, not moved, because the badge, tooltip and buttons still read it.
    model_.item = item;
    model_.isSelected = isSelected;
    model_.level = level;
    model_.activeStatus = activeStatus;
    // Only a default: the member is public, so an owner can replace it after construction.
    onReveal = [](const std::string& path) { revealInFileViewer({path}); };

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(12);
    if (level > 0) row->addWidget(new Guides(level, this));
    row->addWidget(new TypeTile(model_.typeSymbol(), model_.priorityColor(), this));

    auto* text = new QVBoxLayout();
    text->setSpacing(3);
    auto* title = new QHBoxLayout();
    title->setSpacing(6);
    auto* name = new ThemedLabel(q(model_.displayName()), systemFont(13, QFont::Medium), SystemColors::primaryLabel(), this);
    name->setObjectName(QStringLiteral("name"));
    title->addWidget(name);
    title->addWidget(new PriorityBadge(item.priority, this));
    if (item.requiresMountMigration) {
        auto* shield = new SymbolLabel("shield.lefthalf.filled", rowViewColor({"purple", 0.8}), 10, this);
        shield->setToolTip(q(DataDirRowModel::shieldHelp()));
        title->addWidget(shield);
    }
    title->addStretch(1);
    text->addLayout(title);
    // Elided in the middle so that both the start of the path and the folder's own name can stay
    // readable; the tooltip carries the full path without the "~".
    auto* path = new ElidedLabel(displayedValue(model_.displayPath()), systemFont(11), SystemColors::secondaryLabel(), Qt::ElideMiddle,
                                 this);
    path->setObjectName(QStringLiteral("path"));
    path->setMinimumWidth(40);
    path->setToolTip(q(item.path));
    text->addWidget(path);
    const auto explanation = model_.explanation();
    auto* note = new ElidedLabel(q(explanation.text), systemFont(11), rowViewColor(explanation.color), Qt::ElideRight, this);
    note->setObjectName(QStringLiteral("explanation"));
    note->setMinimumWidth(40);
    if (explanation.tooltip) note->setToolTip(q(*explanation.tooltip));
    text->addWidget(note);
    row->addLayout(text, 1);

    auto* status = new QHBoxLayout();
    status->setSpacing(10);
    const auto size = model_.size();
    auto* sizeLabel = new ThemedLabel(q(size.text), systemFont(size.pointSize, size.medium ? QFont::Medium : QFont::Normal),
                                      rowViewColor(size.color), this);
    sizeLabel->setObjectName(QStringLiteral("size"));
    sizeLabel->setMinimumWidth(56);
    sizeLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    status->addWidget(sizeLabel);
    for (const auto& key : model_.badges()) {
        auto* badge = new DataDirStatusBadge(key, true, false, this);
        // A running task may hand in the same key as its own status. The second test keeps the
        // pause help off that badge.
        if (key == textKey("自动挂载已暂停") && !activeStatus) badge->setToolTip(q(AppDataDirectoryRowModel::pauseBadgeHelp()));
        status->addWidget(badge);
    }
    row->addLayout(status);

    buttons_ = new DataDirOperationButtons(item, std::move(callbacks), classicModeActive, prefersMountMigration, false,
                                           std::move(onViewTask), this);
    row->addWidget(buttons_);
}

// hideEvent() is not enough here: once this destructor has finished, the base class destructor no
// longer reaches the override.
DataDirRowView::~DataDirRowView() { PopupMenuPanel::shared().dismiss(); }

void DataDirRowView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-point inset puts the one-point border on whole pixels, and the larger one below
    // leaves room for the shadow. In a row 60 high the card runs from 0.5 to 57.5 and its shadow
    // from 2.5 to 59.5.
    const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -2.5);
    QPainterPath shape;
    shape.addRoundedRect(card, 10, 10);
    // Painted before the fill, which then covers the shadow except for the rim under the card.
    if (model_.showsHoverShadow()) {
        QPainterPath shadow;
        shadow.addRoundedRect(card.translated(0, 2), 10, 10);
        p.fillPath(shadow, QColor(0, 0, 0, 10));
    }
    const NamedColor fill = model_.cardFill();
    if (fill.name == "control")
        p.fillPath(shape, palette().color(QPalette::Base));
    else
        p.fillPath(shape, resolveNamedColor(fill).resolve(this));
    if (model_.showsHoverBorder()) {
        p.setPen(QPen(SystemColors::primary().withAlpha(0.05).resolve(this), 1));
        p.drawPath(shape);
    }
}

void DataDirRowView::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    model_.isHovered = true;
    update();
}

void DataDirRowView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    model_.isHovered = false;
    update();
}

void DataDirRowView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    // Worked out before the menu opens and captured by value. exec() blocks until the menu closes,
    // so the menu on the stack outlives its action's handler.
    const std::string target = AppDataDirectoryBrowserModel::revealTarget(model_.item);
    menu.addAction(q(localized("在 Finder 中显示")), [this, target] {
        // The owner may have cleared the handler, and calling an empty std::function throws.
        if (onReveal) onReveal(target);
    });
    menu.exec(event->globalPos());
}

void DataDirRowView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A popup opened from this row's split button never outlives it.
    PopupMenuPanel::shared().dismiss();
}

}  // namespace moorwick
