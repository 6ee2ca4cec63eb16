/*
 * Builds the widgets that present one readiness item, either as a flat row for a settings list or
 * as a card on a tinted background. ReadinessCard keeps the item and picks the form once, in its
 * constructor; the card form hands its texts to SettingsStyleCard, which lays them out on a
 * CardBackground. Both forms take their trailing side from makeAccessory, which offers a button
 * when the item has an action and a status word without a button otherwise. Nothing here updates a
 * card in place, so a changed item needs a new one.
 */
#include "ui/readiness/ReadinessCard.hpp"

#include "ui/kit/AppSettingsStyle.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace moorwick {

// The frame adds no margins of its own: padding comes from the layout installed in it, 16 by 14
// pixels in the stand-alone cards.
CardBackground::CardBackground(double opacity, QWidget* parent) : QFrame(parent), opacity_(opacity) {
    setContentsMargins(0, 0, 0, 0);
}

void CardBackground::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 12, 12);
    // The colour is resolved against this widget at each paint, so after a change of appearance a
    // repaint is enough.
    p.fillPath(shape, SystemColors::primary().withAlpha(opacity_).resolve(this));
}

// The labels are created under host, which is this widget when embedded and a CardBackground
// otherwise. Embedded content gets no padding here, so whatever surrounds it has to supply that.
SettingsStyleCard::SettingsStyleCard(const std::string& icon, DynamicColor iconColor, const QString& title,
                                     const QString& detail, bool isEmbedded, QWidget* accessory, QWidget* parent)
    : QWidget(parent), embedded_(isEmbedded) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    QWidget* host = this;
    if (!isEmbedded) {
        host = new CardBackground(0.03, this);
        outer->addWidget(host);
    }
    auto* row = new QHBoxLayout();
    // A widget holds one layout. This widget already has outer, so the embedded row nests in it; a
    // new card background has none yet and gets its own, with the padding.
    if (host != this) {
        auto* hostLayout = new QVBoxLayout(host);
        hostLayout->setContentsMargins(16, 14, 16, 14);
        hostLayout->addLayout(row);
    } else {
        outer->addLayout(row);
    }
    row->setSpacing(12);
    auto* text = new QVBoxLayout();
    text->setSpacing(4);
    auto* titleLine = new QHBoxLayout();
    titleLine->setSpacing(6);
    titleLine->addWidget(new SymbolLabel(icon, iconColor, isEmbedded ? 14 : 16, host));
    auto* titleLabel = new ThemedLabel(title, isEmbedded ? systemFont(13, QFont::Medium) : AppDialogTypography::title(),
                                       SystemColors::primaryLabel(), host);
    titleLabel->setObjectName(QStringLiteral("cardTitle"));
    // A longer language's title wraps rather than squeezing the button beside it.
    titleLabel->wrapping();
    titleLine->addWidget(titleLabel, 1);
    text->addLayout(titleLine);
    auto* detailLabel = new ThemedLabel(detail, isEmbedded ? AppSettingsStyle::secondaryFont() : AppDialogTypography::body(),
                                        SystemColors::secondaryLabel(), host);
    detailLabel->setObjectName(QStringLiteral("cardDetail"));
    detailLabel->wrapping();
    text->addWidget(detailLabel);
    row->addLayout(text, 1);
    row->addSpacing(8);
    // A null accessory leaves the trailing side empty. One made without a parent, as ReadinessCard
    // does, gets host as its owner here.
    if (accessory) {
        accessory->setParent(host);
        row->addWidget(accessory, 0, Qt::AlignVCenter);
    }
}

// The failed level shares the final return with a value outside the enumeration, so no input
// leaves the function without a symbol.
std::string ReadinessCard::symbol(Item::Level level) {
    switch (level) {
        case Item::Level::ok:
            return "checkmark.circle.fill";
        case Item::Level::warning:
            return "exclamationmark.triangle.fill";
        case Item::Level::failed:
            break;
    }
    return "xmark.octagon.fill";
}

// Same pattern as symbol: what is neither ok nor warning gets the error colour. Keep the cases of
// the two in step, since icon and colour are shown together.
const DynamicColor& ReadinessCard::color(Item::Level level) {
    switch (level) {
        case Item::Level::ok:
            return AppSettingsStyle::success();
        case Item::Level::warning:
            return AppSettingsStyle::warning();
        case Item::Level::failed:
            break;
    }
    return AppSettingsStyle::error();
}

// The action is optional, and comparing an empty one with appManagement gives false. A warning
// with that action reads 无法确认; a warning with another action, or with none, reads 注意.
QString ReadinessCard::statusWord(const Item& item) {
    switch (item.level) {
        case Item::Level::ok:
            return localizedText("已就绪");
        case Item::Level::warning:
            return item.action == Item::Action::appManagement ? localizedText("无法确认") : localizedText("注意");
        case Item::Level::failed:
            break;
    }
    return localizedText("需要授权");
}

// The parameters item and onAction are moved from before the body starts, so the code below reads
// the members. makeAccessory also reads item_ and embedded_ and may set button_, so it may run
// only once these are initialised.
ReadinessCard::ReadinessCard(Item item, bool isEmbedded, std::function<void(Item::Action)> onAction, QWidget* parent)
    : QWidget(parent), item_(std::move(item)), embedded_(isEmbedded), onAction_(std::move(onAction)) {
    setObjectName(QStringLiteral("ReadinessCard"));
    const QString title = QString::fromStdString(item_.title);
    const QString detail = QString::fromStdString(item_.detail);
    if (!isEmbedded) {
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        // The accessory starts without a parent because the card that will own it does not exist
        // yet; SettingsStyleCard adopts it while it is constructed.
        outer->addWidget(new SettingsStyleCard(symbol(item_.level), color(item_.level), title, detail, false,
                                               makeAccessory(nullptr), this));
        return;
    }
    setMinimumHeight(48);
    // The detail stays reachable when the row does not show it.
    setToolTip(detail);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 11, 16, 11);
    layout->setSpacing(16);
    // This one flag decides both whether the detail label exists and whether texts and accessory
    // are centred or start at the top. The two choices must agree, or a lone title would sit off
    // the middle of its row.
    const bool ok = item_.level == Item::Level::ok;
    // The texts in a column of their own, aligned as a widget: an aligned
    // layout would be held to its size hint and cut a longer language's
    // wrapped lines off at the bottom.
    auto* column = new QWidget(this);
    column->setObjectName(QStringLiteral("cardTexts"));
    auto* text = new QVBoxLayout(column);
    text->setContentsMargins(0, 0, 0, 0);
    text->setSpacing(4);
    auto* titleLabel = new ThemedLabel(title, AppSettingsStyle::rowFont(), SystemColors::primaryLabel(), column);
    titleLabel->setObjectName(QStringLiteral("cardTitle"));
    titleLabel->wrapping();
    text->addWidget(titleLabel);
    if (!ok) {
        auto* detailLabel = new ThemedLabel(detail, AppSettingsStyle::secondaryFont(), SystemColors::secondaryLabel(), column);
        detailLabel->setObjectName(QStringLiteral("cardDetail"));
        detailLabel->wrapping();
        text->addWidget(detailLabel);
    }
    // The title is centred when it stands alone; with its detail the row starts at the top.
    layout->addWidget(column, 1, ok ? Qt::AlignVCenter : Qt::AlignTop);
    layout->addWidget(makeAccessory(this), 0, ok ? Qt::AlignVCenter : Qt::AlignTop);
}

// With a null parent the caller must see to ownership. The action decides the shape before the
// level does: an ok item with an action still gets the button, while a failed item without one
// gets its status word. In that second case button_ stays null, and settingsButton() answers null.
QWidget* ReadinessCard::makeAccessory(QWidget* parent) {
    auto* accessory = new QWidget(parent);
    accessory->setObjectName(QStringLiteral("accessory"));
    // The fixed width keeps button and word at their hinted size; the texts beside them carry the
    // stretch and wrap instead.
    accessory->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    auto* layout = new QVBoxLayout(accessory);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    if (item_.action) {
        // Only appManagement shows its status word above the button. For the other actions the
        // button stands alone.
        if (*item_.action == Item::Action::appManagement) {
            auto* word = new ThemedLabel(statusWord(item_),
                                         embedded_ ? AppSettingsStyle::secondaryFont() : AppDialogTypography::body(),
                                         embedded_ ? SystemColors::primaryLabel() : color(item_.level), accessory);
            word->setObjectName(QStringLiteral("statusWord"));
            word->setAlignment(Qt::AlignTrailing);
            layout->addWidget(word, 0, Qt::AlignTrailing);
        }
        if (*item_.action == Item::Action::openApplicationsFolder) {
            button_ = new StyledButton(localizedText("打开应用程序文件夹"), StyledButton::Look::bordered, accessory);
        } else {
            // The arrow is added outside the localized text, so translations need not carry it.
            button_ = new StyledButton(localizedText("打开系统设置") + QStringLiteral(" ↗"), StyledButton::Look::bordered,
                                       accessory);
            button_->setToolTip(localizedText("去设置授予权限"));
        }
        button_->setObjectName(QStringLiteral("openSettings"));
        QFont font = embedded_ ? AppSettingsStyle::bodyFont() : AppDialogTypography::body();
        if (!embedded_) font.setWeight(QFont::DemiBold);
        button_->setFont(font);
        const Item::Action action = *item_.action;
        // The accessory is the context object, so the connection ends with it. It is a descendant
        // of this card, which keeps the captured pointer valid. With an empty onAction_ a click
        // does nothing.
        QObject::connect(button_, &QPushButton::clicked, accessory, [this, action] {
            if (onAction_) onAction_(action);
        });
        layout->addWidget(button_, 0, Qt::AlignTrailing);
        return accessory;
    }
    auto* row = new QHBoxLayout();
    row->setSpacing(4);
    QFont font = embedded_ ? AppSettingsStyle::secondaryFont() : AppDialogTypography::body();
    if (!embedded_) font.setWeight(QFont::DemiBold);
    auto* word = new ThemedLabel(statusWord(item_), font, embedded_ ? SystemColors::secondaryLabel() : color(item_.level),
                                 accessory);
    word->setObjectName(QStringLiteral("statusWord"));
    row->addWidget(word);
    // The stand-alone card already shows the symbol beside its title, so only the embedded row
    // adds it, after the word.
    if (embedded_) row->addWidget(new SymbolLabel(symbol(item_.level), color(item_.level), 13, accessory));
    layout->addLayout(row);
    return accessory;
}

}  // namespace moorwick
