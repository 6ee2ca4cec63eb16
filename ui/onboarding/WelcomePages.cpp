/*
 * Builds the widgets of the guided flow's pages, one function for a release page, one for the
 * boundary statement and one for the remaining steps. Each fills a column with a header above a
 * content widget and passes it to framed(), which puts it in a scroll area. The returned parts are
 * that scroll area, the header and the content. The last two lie inside the first and are deleted
 * with it, so they must not be used after it.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/onboarding/WelcomePages.hpp"

#include "core/l10n/LocalizationBundle.hpp"
#include "ui/boundary/BoundaryConsensusView.hpp"
#include "ui/branding/AppIconPickerView.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/EditorialText.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/onboarding/FeatureCard.hpp"
#include "ui/onboarding/HeroIcon.hpp"
#include "ui/readiness/ReadinessCheckView.hpp"
#include "ui/whats-new/WhatsNewCatalog.hpp"
#include "ui/whats-new/WhatsNewPageView.hpp"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace moorwick::welcome_pages {

namespace {

// The scroll area around a page's column: the column at most 620 points
// wide in the middle, and centred vertically when it is a short page.
QWidget* framed(QWidget* column, bool centred, bool showsIndicator, int verticalPadding, QWidget* parent) {
    // The column arrives without a parent. It becomes a child of body when its row joins body's
    // layout, and setWidget() then hands body to the scroll area, so deleting the scroll area
    // deletes the whole page.
    auto* scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets body follow the viewport's width, so texts wrap to the window; with the horizontal bar
    // off, content that is too wide would be cut.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Hiding the bar does not stop scrolling: a page taller than the window still moves with the
    // wheel.
    scroll->setVerticalScrollBarPolicy(showsIndicator ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setAutoFillBackground(false);
    auto* body = new QWidget();
    body->setAutoFillBackground(false);
    auto* vertical = new QVBoxLayout(body);
    vertical->setContentsMargins(36, verticalPadding, 36, verticalPadding);
    // Short pages stand centred; the long ones (the statement, a release's
    // page) start at the top, where wrapped texts cannot leave a gap above them.
    if (centred) vertical->addStretch(1);
    // The column is at most 620 points wide and stands in the middle of the
    // window; its own content is leading-aligned or centred.
    auto* row = new QHBoxLayout();
    column->setMaximumWidth(contentMaxWidth);
    row->addStretch(1);
    // The factor of 100 gives the column nearly the whole width until it reaches its maximum. In a
    // window 800 wide, 728 remain inside the margins, so the column gets 620 and each side 54.
    row->addWidget(column, 100);
    row->addStretch(1);
    vertical->addLayout(row);
    // With the stretch above, this one halves the free height; alone, it keeps the column at the
    // top.
    vertical->addStretch(1);
    scroll->setWidget(body);
    // The scroll area fills its widget by default; the page lies on the window's surface.
    body->setAutoFillBackground(false);
    return scroll;
}

// The blur is doubled for the effect's radius: a blur of 6 and an opacity of 0.12 give a radius of
// 12 and an alpha of 30. The icon owns the effect.
QWidget* brandIcon(int size, double shadowOpacity, int blur, int dy, QWidget* parent) {
    auto* icon = new MoorwickBrandIconView(nullptr, parent);
    icon->setFixedSize(size, size);
    auto* shadow = new QGraphicsDropShadowEffect(icon);
    shadow->setColor(QColor(0, 0, 0, int(255 * shadowOpacity)));
    shadow->setBlurRadius(blur * 2);
    shadow->setOffset(0, dy);
    icon->setGraphicsEffect(shadow);
    return icon;
}

// A header row that leaves 120 points on its trailing side for the language switcher.
QHBoxLayout* headerRow(QWidget* header, int spacing) {
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 120, 0);
    row->setSpacing(spacing);
    return row;
}

}  // namespace

PageParts whatsNewPage(int pageIndex, QWidget* parent) {
    const auto release = WhatsNewCatalog::current();
    // A negative index or one past the end shows the first page. For a release without pages the
    // index is 0 too, but the check below keeps it from being used.
    const size_t index = pageIndex >= 0 && size_t(pageIndex) < release.pages.size() ? size_t(pageIndex) : 0;
    auto* column = new QWidget();
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(18);
    auto* header = new QWidget(column);
    auto* row = headerRow(header, 10);
    auto* icon = new MoorwickBrandIconView(nullptr, header);
    icon->setFixedSize(30, 30);
    row->addWidget(icon);
    row->addWidget(new ThemedLabel(localizedTextFormat("Moorwick %@ 更新内容", {release.version}),
                                   systemFont(13.5, QFont::DemiBold), SystemColors::secondaryLabel(), header));
    row->addStretch(1);
    stack->addWidget(header);
    // Stays null for a release without pages; the page then has its header only, and users of the
    // returned content must allow for null.
    QWidget* content = nullptr;
    if (!release.pages.empty()) {
        content = new WhatsNewPageView(release.pages[index], LocalizationBundle::main().resourcesPath(), column);
        stack->addWidget(content);
    }
    return {framed(column, false, false, 24, parent), header, content};
}

// The one page here whose scroll bar can appear. It starts at the top like a release page, and its
// title takes the rest of the row, so a long translation wraps before the space kept for the
// language switcher.
PageParts boundaryPage(QWidget* parent) {
    auto* column = new QWidget();
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(18);
    auto* header = new QWidget(column);
    auto* row = headerRow(header, 12);
    row->addWidget(brandIcon(40, 0.12, 6, 3, header));
    row->addWidget((new ThemedLabel(localizedText("关于 Moorwick 的边界与共识"), systemFont(20, QFont::Bold),
                                    SystemColors::primaryLabel(), header))
                       ->wrapping(),
                   1);
    stack->addWidget(header);
    auto* content = new BoundaryConsensusContentView(column);
    stack->addWidget(content);
    return {framed(column, false, true, 24, parent), header, content};
}

// Builds the welcome, app icon and readiness pages. Any kind other than intro and appIcon ends up
// as readiness, so release pages and the statement must go to their own functions.
PageParts standardPage(const WelcomeStep& step, const ReadinessFactory& readiness, QWidget* parent) {
    auto* column = new QWidget();
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    // No common spacing: each branch adds its own gap between header and content, 26 for the
    // welcome page and 20 for the others.
    stack->setSpacing(0);
    auto* header = new QWidget(column);
    QWidget* content = new QWidget(column);
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 0, 0, 0);

    if (step.kind == WelcomeStep::Kind::intro) {
        auto* centred = new QVBoxLayout(header);
        centred->setContentsMargins(0, 0, 0, 0);
        centred->setSpacing(0);
        // The alignment keeps the icon at its size hint; without it the widget would be stretched
        // over the column's width.
        centred->addWidget(new HeroIcon(92, nullptr, header), 0, Qt::AlignHCenter);
        centred->addSpacing(12);
        QFont title = systemFont(28, QFont::Bold);
        title.setStyleStrategy(QFont::PreferAntialias);
        auto* titleLabel = new ThemedLabel(localizedText("欢迎使用 Moorwick"), title, SystemColors::primaryLabel(), header);
        titleLabel->setAlignment(Qt::AlignHCenter);
        titleLabel->wrapping();
        centred->addWidget(titleLabel);
        centred->addSpacing(6);
        auto* slogan = new ThemedLabel(localizedText("大应用，搬出去。好空间，留给你。"), systemFont(14, QFont::Medium),
                                       SystemColors::secondaryLabel(), header);
        slogan->setAlignment(Qt::AlignHCenter);
        slogan->wrapping();
        centred->addWidget(slogan);

        contentLayout->setSpacing(12);
        struct Card {
            const char* symbol;
            const DynamicColor& color;
            const char* title;
            const char* detail;
        };
        // The cards hold source texts, which are translated only when a FeatureCard is made from
        // them, so the page has the language of the moment it was built.
        const Card cards[] = {
            {"externaldrive.badge.plus", BoundaryConsensusStyle::mutedSlateBlue(), textKey("应用迁移与无角标入口"),
             textKey("将大型应用迁往外置硬盘或 APFS 应用库映像，本机保留轻量启动壳（Stub Portal），从访达与程序坞照常打开。")},
            {"cylinder.split.1x2", BoundaryConsensusStyle::mutedTeal(), textKey("容器与数据分离迁移"),
             textKey("适用的容器数据默认通过 APFS 卷挂载迁移，保留应用原始签名；普通数据、开发工具与自选目录支持按需选择符号链接或 APFS 卷挂载迁移。")},
            {"arrow.uturn.backward.circle", BoundaryConsensusStyle::mutedAmber(), textKey("任务中心与随时还原"),
             textKey("支持任务排队、暂停与异常恢复；需要时可随时将应用本体或数据完整迁回本机，也可独立接回或解绑本地入口。")},
        };
        for (const auto& card : cards)
            contentLayout->addWidget(
                new FeatureCard(card.symbol, card.color, localizedText(card.title), localizedText(card.detail), content));
        // Comes on top of the layout's spacing of 12, so the note stands 16 below the last card.
        contentLayout->addSpacing(4);
        auto* note = new ThemedLabel(localizedText("应用本体与数据各自独立管理；外部存储不满足挂载条件时，容器数据可继续留在本机。"),
                                     systemFont(12.5), SystemColors::secondaryLabel(), content);
        note->setAlignment(Qt::AlignHCenter);
        note->wrapping();
        contentLayout->addWidget(note);
        stack->addWidget(header);
        stack->addSpacing(26);
    } else {
        // The two pages share one header layout; this flag picks the sizes, the texts and, below,
        // the content.
        const bool icon = step.kind == WelcomeStep::Kind::appIcon;
        auto* row = headerRow(header, icon ? 14 : 12);
        row->addWidget(brandIcon(icon ? 56 : 52, 0.12, 8, 4, header), 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(4);
        texts->addWidget(new ThemedLabel(localizedText(icon ? "选择应用图标" : "准备情况"), systemFont(22, QFont::Bold),
                                         SystemColors::primaryLabel(), header));
        texts->addWidget(
            (new ThemedLabel(localizedText(icon ? "挑选一款喜欢的图标风格，之后随时可在「设置」中更换。"
                                                : "Moorwick 需要这些系统权限才能迁移应用与数据；容器挂载迁移需要 APFS 外部存储。"),
                             systemFont(13), SystemColors::secondaryLabel(), header))
                ->wrapping());
        // The texts take all the width the icon leaves, so the wrapping line under the title
        // breaks at the switcher's space.
        row->addLayout(texts, 1);
        if (icon) {
            auto* card = new EditorialCard(18, content);
            auto* inner = new QVBoxLayout(card);
            inner->setContentsMargins(0, 0, 0, 0);
            inner->addWidget(new AppIconPickerView(nullptr, true, card));
            contentLayout->addWidget(card);
        } else if (readiness) {
            // A given factory replaces the live checks entirely. It receives the content widget as
            // the parent for what it makes.
            contentLayout->addWidget(readiness(content));
        } else {
            contentLayout->addWidget(
                new ReadinessCheckView(readinessOptions(), nullptr, ReadinessCheckView::Services::live(), content));
        }
        stack->addWidget(header);
        stack->addSpacing(20);
    }
    // Added after the branches, since the gap each of them puts in the stack must come between
    // header and content.
    stack->addWidget(content);
    return {framed(column, true, false, 28, parent), header, content};
}

// The options standardPage() uses when it has no factory. The footnote is translated at the call,
// so options kept across a language change would hold the old text.
ReadinessCheckView::Options readinessOptions() {
    ReadinessCheckView::Options options;
    options.refreshPlacement = ReadinessCheckView::RefreshPlacement::bottom;
    options.footnote = localizedText("完成后可在「设置」中重新检查");
    return options;
}

}  // namespace moorwick::welcome_pages
