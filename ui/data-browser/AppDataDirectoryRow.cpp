/*
 * Builds the widgets of one outline row in the constructor, from a model that the class does not
 * change afterwards. A stretching name column is followed by a status column and an actions column
 * of set widths, which keeps the columns of different rows in line. Texts, colours and sizes come
 * from the model, and the one signal connected here is the disclosure click. After construction
 * the actions column can still be resized: actionsWidthNeeded reports what a row requires, and
 * setActionsWidth applies the width chosen for the outline.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/data-browser/AppDataDirectoryRow.hpp"
#include "ui/data-browser/ElidedLabel.hpp"

#include "ui/kit/InterfaceText.hpp"

#include "ui/data-browser/Capsule.hpp"
#include "ui/data-browser/DataDirBadges.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"

#include <algorithm>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace moorwick {

namespace {
using interface_text::q;
DynamicColor directoryRowColor(const NamedColor& c) { return resolveNamedColor(c); }
}  // namespace

AppDataDirectoryRow::AppDataDirectoryRow(AppDataDirectoryRowModel model, std::function<void()> onToggle,
                                         QWidget* actions, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), actions_(actions) {
    setObjectName(QStringLiteral("AppDataDirectoryRow"));
    // Read from model_, because the parameter has already been moved from.
    const DataDirItem& item = model_.row.item;
    const NamedColor secondary = model_.secondaryColor();

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);

    auto* nameColumn = new QHBoxLayout();
    nameColumn->setSpacing(8);
    // At 18 per level, a folder at level 2 starts 36 pixels in.
    nameColumn->addSpacing(static_cast<int>(model_.indentation()));
    if (model_.hasDisclosure()) {
        CapsuleStyle chevron;
        chevron.symbol = model_.isExpanded ? "chevron.down" : "chevron.forward";
        chevron.symbolSize = 10;
        chevron.fill = {"clear"};
        chevron.foreground = secondary;
        chevron.horizontalPadding = 3;
        chevron.verticalPadding = 9;
        auto* button = new CapsuleButton(chevron, this);
        button->setObjectName(QStringLiteral("disclosure"));
        button->setFixedSize(16, 28);
        // Neither a click nor the Tab key gives the button the keyboard focus, so the arrow keys
        // keep going where they went before.
        button->setFocusPolicy(Qt::NoFocus);
        button->setToolTip(q(model_.disclosureHelp()));
        // The button shows a symbol without text; this gives screen readers words for it.
        button->setAccessibleName(q(model_.disclosureHelp()));
        // The callback moves into the connection, so the parameter must not be used below. With an
        // empty callback the click does nothing.
        connect(button, &QAbstractButton::clicked, this, [onToggle = std::move(onToggle)] {
            if (onToggle) onToggle();
        });
        disclosure_ = button;
        nameColumn->addWidget(button);
    } else {
        // Keeps the control's fixed width of 16 free, so that the icon of a folder without
        // children does not slide into its place.
        nameColumn->addSpacing(16);
    }
    auto* icon = new DataDirFolderIcon(26, this);
    if (model_.isContext) {
        // size() counts device pixels, so the ratio has to be copied as well: at ratio 2 a pixmap
        // 52 pixels wide is drawn 26 wide, and without the ratio it would appear twice as large.
        QPixmap faded(icon->pixmap().size());
        faded.setDevicePixelRatio(icon->pixmap().devicePixelRatio());
        // A new pixmap has undefined contents, and the half-transparent drawing would let them
        // show through.
        faded.fill(Qt::transparent);
        QPainter p(&faded);
        p.setOpacity(model_.iconOpacity());
        p.drawPixmap(0, 0, icon->pixmap());
        // Painting has to end before the pixmap is handed to the label.
        p.end();
        icon->setPixmap(faded);
    }
    nameColumn->addWidget(icon);

    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto* nameLine = new QHBoxLayout();
    nameLine->setSpacing(5);
    // A narrow window shortens the name and the context path with an ellipsis;
    // the row's own tooltip (the full path) stays the one shown over them.
    auto* name = new ElidedLabel(displayedValue(model_.name()), systemFont(14), directoryRowColor(model_.nameColor()), Qt::ElideRight,
                                 this);
    name->setObjectName(QStringLiteral("name"));
    name->setToolTip({});
    // An explicit minimum takes the place of the label's own minimum hint, so the layout may
    // shrink the name down to 30 pixels.
    name->setMinimumWidth(30);
    nameLine->addWidget(name, 1);
    if (const auto mark = model_.mark()) {
        auto* symbol = new SymbolLabel(mark->symbol, directoryRowColor(secondary), 11, this);
        symbol->setObjectName(QStringLiteral("mark"));
        symbol->setToolTip(q(mark->tooltip));
        nameLine->addWidget(symbol);
    }
    texts->addLayout(nameLine);
    if (const auto context = model_.contextPath()) {
        // Shortened in the middle, so that both the start of the path and its last part stay
        // readable, whereas the name loses its end.
        auto* label = new ElidedLabel(displayedValue(*context), systemFont(11), directoryRowColor(secondary), Qt::ElideMiddle, this);
        label->setObjectName(QStringLiteral("contextPath"));
        label->setToolTip({});
        label->setMinimumWidth(30);
        texts->addWidget(label);
    }
    nameColumn->addLayout(texts, 1);
    auto* nameHolder = new QWidget(this);
    nameHolder->setLayout(nameColumn);
    // This is the stored path, while the name shown is taken from the item's id.
    nameHolder->setToolTip(q(item.path));
    row->addWidget(nameHolder, 1);

    auto* statusHolder = new QWidget(this);
    // A fixed width keeps this column in the same place whatever the length of the size or the
    // badge.
    statusHolder->setFixedWidth(static_cast<int>(AppDataDirectoryRowModel::statusColumnWidth));
    auto* status = new QVBoxLayout(statusHolder);
    // The scope, the size and the state stack in the row's height; margins
    // of their own would squeeze the size below its line height.
    status->setContentsMargins(0, 0, 0, 0);
    status->setSpacing(1);
    auto* scope = new ThemedLabel(q(item.sizeScopeLabel()), systemFont(10), directoryRowColor(secondary), statusHolder);
    scope->setObjectName(QStringLiteral("sizeScope"));
    scope->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    scope->setToolTip(q(item.sizeScopeExplanation()));
    scope->setProperty("elidesText", true);
    status->addWidget(scope, 0, Qt::AlignRight);
    auto* size = new ThemedLabel(q(model_.sizeText()), systemFont(13, QFont::Medium), directoryRowColor(model_.sizeColor()),
                                 statusHolder);
    size->setObjectName(QStringLiteral("size"));
    size->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    status->addWidget(size, 0, Qt::AlignRight);
    status->addWidget(new DataDirStatusBadge(model_.badgeStatus(), true, model_.isEmphasized(), statusHolder), 0,
                      Qt::AlignRight);
    if (model_.showsPauseBadge()) {
        // Two badges leave no line for the scope: it goes into the size's help
        // text, so that the size keeps a line of its own.
        scope->hide();
        // A hidden label keeps its text but takes no room in the layout, so the text can still be
        // read here. The size's help then has the scope on its first line and the explanation
        // below.
        size->setToolTip(scope->text() + QStringLiteral("\n") + q(item.sizeScopeExplanation()));
        auto* pause = new DataDirStatusBadge(textKey("自动挂载已暂停"), true, model_.isEmphasized(), statusHolder);
        pause->setToolTip(q(AppDataDirectoryRowModel::pauseBadgeHelp()));
        status->addWidget(pause, 0, Qt::AlignRight);
    }
    row->addWidget(statusHolder);

    auto* actionsHolder = new QWidget(this);
    actionsHolder_ = actionsHolder;
    actionsHolder->setFixedWidth(static_cast<int>(AppDataDirectoryRowModel::actionsColumnWidth));
    auto* actionsLayout = new QHBoxLayout(actionsHolder);
    actionsLayout->setContentsMargins(0, 0, 0, 0);
    actionsLayout->setSpacing(6);
    // The stretch in front pushes the controls to the right edge of the column.
    actionsLayout->addStretch(1);
    if (actions_) {
        // From here the controls belong to the row's widget tree and are destroyed with it.
        // actions_ is a plain pointer, so they must not be deleted earlier by someone else.
        // Without controls the column stays empty at its usual width.
        actions_->setParent(actionsHolder);
        actionsLayout->addWidget(actions_);
    }
    row->addWidget(actionsHolder);
}

int AppDataDirectoryRow::actionsWidthNeeded() const {
    const int column = static_cast<int>(AppDataDirectoryRowModel::actionsColumnWidth);
    // A hint of 200 gives 200, and one of 120 gives the column's 168.
    return actions_ ? std::max(column, actions_->sizeHint().width()) : column;
}

// Replaces the width set by the constructor; a value below actionsWidthNeeded would cut the
// controls.
void AppDataDirectoryRow::setActionsWidth(int width) { actionsHolder_->setFixedWidth(width); }

// The row is at least its model's height, and never less than its texts
// need: a fixed minimum of its own would let a long list squeeze the name
// and the size stack below their line heights, cutting off descenders and
// underscores.
QSize AppDataDirectoryRow::minimumSizeHint() const {
    // A layout that needs a height of 58 keeps 58, and one that needs 40 gets 46. The width passes
    // through unchanged.
    QSize size = QWidget::minimumSizeHint();
    size.setHeight(std::max(size.height(), static_cast<int>(AppDataDirectoryRowModel::minimumHeight)));
    return size;
}

}  // namespace moorwick
