/*
 * Shows the notice on the limits and risks of moving applications, in three layers: the text
 * itself, a sheet with a title and a close button around it, and a dialog that holds the sheet.
 * The text is built anew when the interface language changes, while the sheet's title and footer
 * button are set once in its constructor. The sheet does not close anything itself: it calls the
 * dismiss function it was given, which the dialog fills with accept.
 */
#include "ui/boundary/BoundaryConsensusView.hpp"

#include "core/l10n/LanguageManager.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/DocumentationLink.hpp"
#include "ui/kit/FittingScrollArea.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/MainThreadWork.hpp"
#include "ui/kit/SheetCloseButton.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/kit/SheetFrame.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace moorwick {

namespace {

using namespace EditorialRichText;

// Joins a bold lead and its body into one text, so that a single label wraps them as one
// paragraph.
StyledText concat(StyledText a, const StyledText& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A rounded fill behind its content.
class Surface : public QWidget {
public:
    Surface(const DynamicColor& color, double radius, QWidget* parent) : QWidget(parent), color_(color), radius_(radius) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), radius_, radius_);
        // The colour is resolved at each paint rather than stored, so a repaint picks up whatever
        // applies to this widget at that time.
        p.fillPath(shape, color_.resolve(this));
    }

private:
    DynamicColor color_;
    double radius_;
};

// Builds a card with a tinted symbol tile beside a text. The card belongs to the parent given, but
// the caller still has to put it into a layout.
QWidget* boundaryCard(const std::string& icon, const DynamicColor& color, StyledText text, QWidget* parent) {
    auto* card = new EditorialCard(13, parent);
    card->setObjectName(QStringLiteral("EditorialBoundaryCard"));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(0, 0, 0, 0);  // the card's own padding holds
    row->setSpacing(13);
    auto* tile = new Surface(color.withAlpha(0.1), 8, card);
    tile->setFixedSize(28, 28);
    auto* tileLayout = new QVBoxLayout(tile);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    tileLayout->addWidget(new SymbolLabel(icon, color, 15, tile), 0, Qt::AlignCenter);
    auto* tileColumn = new QVBoxLayout();
    tileColumn->setContentsMargins(0, 1, 0, 0);
    tileColumn->addWidget(tile);
    // The stretch takes the spare height, so the tile stays at the top beside a text of several
    // lines instead of moving to its middle.
    tileColumn->addStretch(1);
    row->addLayout(tileColumn);
    // Stretch 1 gives the text the width left over by the tile, which has a fixed size.
    row->addWidget(new StyledTextLabel(std::move(text), 4, card), 1);
    return card;
}

}  // namespace

std::string BoundaryConsensusContentView::documentationURL() {
    // The choice may be the entry for following the system, which names no language. In that case
    // DocumentationLink supplies the language for the address.
    const std::string chosen = LanguageManager::shared().language();
    return DocumentationLink::homeURL(chosen == LanguageManager::systemLanguage ? DocumentationLink::currentLanguage()
                                                                               : chosen);
}

BoundaryConsensusContentView::BoundaryConsensusContentView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("BoundaryConsensusContentView"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    languages_ = &LanguageManager::shared();
    // The rebuild runs later and may come up after this view is gone. The weak pointer lets it
    // find that out before it touches the view.
    std::weak_ptr<bool> alive = alive_;
    // Observers hear of a change before it is stored: build again afterwards.
    languageObserver_ = languages_->addWillChangeObserver([alive, this](const std::string&) {
        runOnMainThread([alive, this] {
            if (alive.lock()) rebuild();
        });
    });
    rebuild();
}

BoundaryConsensusContentView::~BoundaryConsensusContentView() {
    // Expires the weak pointers first, so a rebuild still waiting does nothing. The observer has
    // to go as well, because it holds a plain pointer to this view and the language manager is
    // shared beyond it.
    alive_.reset();
    languages_->removeObserver(languageObserver_);
}

// Replaces the whole body instead of updating its labels, since the texts and the documentation
// link all depend on the language. It must run after the new language is stored, because
// localizedText and documentationURL read the current one.
void BoundaryConsensusContentView::rebuild() {
    if (body_) {
        // deleteLater leaves the old body in place until control returns to the event loop. Hiding
        // it now keeps it from showing or taking up space beside the new one.
        body_->hide();
        body_->deleteLater();
    }
    body_ = new QWidget(this);
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(13);

    auto* intro = new StyledTextLabel(
        body(localizedText("Moorwick 改变了 macOS 与许多应用设计时默认的一个前提：在尽量保持应用原有签名与沙盒机制不变的前提下，"
                           "它通过启动壳、符号链接或挂载的 APFS 卷，把原本放在内置磁盘上的应用程序包和数据移到你选择的外部存储上。"),
             13),
        4, body_);
    intro->setObjectName(QStringLiteral("intro"));
    column->addWidget(intro);

    auto* quote = new Surface(BoundaryConsensusStyle::quoteSurface(), 11, body_);
    auto* quoteRow = new QHBoxLayout(quote);
    quoteRow->setContentsMargins(15, 11, 15, 11);
    quoteRow->setSpacing(12);
    // The radius of 1.5 is half the bar's width of 3, which gives it round ends.
    auto* bar = new Surface(SystemColors::primary(), 1.5, quote);
    bar->setFixedSize(3, 20);
    quoteRow->addWidget(bar, 0, Qt::AlignVCenter);
    quoteRow->addWidget(new StyledTextLabel(
                            {StyledRun{localizedText("但请记住：Moorwick 不是神，它只是一把精密的手术刀。"), 13.5,
                                       QFont::DemiBold, StyledRun::Tone::primary, {}}},
                            0, quote),
                        1);
    column->addWidget(quote);

    // Made here, not once in the constructor, so that its label and address follow a change of
    // language.
    const StyledText documentation = link(localizedText("Moorwick 官方文档") + QStringLiteral(" ↗"), documentationURL());
    auto* cards = new QVBoxLayout();
    cards->setSpacing(10);
    cards->addWidget(boundaryCard(
        "square.grid.2x2", BoundaryConsensusStyle::mutedSlateBlue(),
        concat(emphasis(localizedText("无法穷举的生态："), 13),
               body(localizedText("macOS 上有成千上万的应用，它们在硬编码路径、沙盒与隐私权限检查（Sandbox / TCC）、文件归属、"
                                  "签名与自动更新机制以及后台守护进程上各不相同。我们无法逐一测试每个应用，因此无法保证与你 Mac "
                                  "上的每一个程序完全兼容。"),
                    13)),
        body_));
    cards->addWidget(boundaryCard(
        "exclamationmark.triangle", BoundaryConsensusStyle::mutedAmber(),
        concat(emphasis(localizedText("风险与自由并存："), 13),
               body(localizedText("离开系统与应用对“本地磁盘”的默认假设，就意味着接受不确定性：轻则闪退、设置被重置、更新失败或"
                                  "权限丢失；重则因外置磁盘意外断开、离线时的写入出现分歧或操作失误，导致数据不可见、损坏或丢失。"),
                    13)),
        body_));
    // The last card's text has two numbered places: the first entry of the list, the documentation
    // link, fills %1$@, and the second, the bold advice on backups, fills %2$@. Changing the order
    // of the entries would swap them in the sentence.
    cards->addWidget(boundaryCard(
        "exclamationmark.shield", BoundaryConsensusStyle::mutedTeal(),
        concat(emphasis(localizedText("对数据保持敬畏："), 13),
               format(localizedText("在任何迁移、迁回、解除链接、重新签名或清理旧副本之前，请仔细核对状态与提示；动手前先查阅 %1$@。"
                                    "你也可以把文档页面或它的 Markdown 交给 AI，请它讲解原理并评估目标应用的迁移风险。请确认目标磁盘"
                                    "连接稳定，并且%2$@。"),
                      {documentation,
                       emphasis(localizedText("操作前先做好备份；另外注意，Time Machine 默认只备份 Mac 内置硬盘，"
                                              "迁到外置盘里的重要数据请自己另外留一份备份"),
                                13)},
                      13)),
        body_));
    column->addLayout(cards);

    auto* feedback = new StyledTextLabel(
        format(localizedText("Moorwick 的各项保护来自真实的实验与踩坑。如果你遇到异常或兼容性问题，或者有任何建议，欢迎通过 %@ "
                             "反馈；报告问题时请附上通过「日志 → 导出诊断包」导出的诊断包，也可以通过其他社区渠道联系我们。"),
               {link(QStringLiteral("GitHub Issues ↗"), BoundaryConsensusStyle::githubIssuesURL())}, 13),
        4, body_);
    feedback->setObjectName(QStringLiteral("feedback"));
    feedback->setContentsMargins(0, 1, 0, 0);
    column->addWidget(feedback);

    auto* closing = new StyledTextLabel(
        {StyledRun{localizedText("Moorwick 赋予你掌控存储空间的自由，但数据的最终安全，永远掌握在你自己手中。"), 13.5,
                   QFont::DemiBold, StyledRun::Tone::primary, {}}},
        3.5, body_);
    closing->setContentsMargins(0, 2, 0, 0);
    column->addWidget(closing);
    layout_->addWidget(body_);
    // A widget added to a parent that is already on screen does not appear at once by itself,
    // which is the case at a rebuild. On the first build, this lets it appear together with its
    // parent.
    body_->show();
}

// The dismiss function goes to both the close button in the header and the footer button. The
// footer checks it first, so with an empty function a click there does nothing.
BoundaryConsensusSheet::BoundaryConsensusSheet(std::function<void()> dismiss, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("BoundaryConsensusSheet"));
    setFixedSize(sheetWidth, sheetHeight);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout();
    header->setContentsMargins(24, 20, 24, 12);
    header->setSpacing(12);
    // Without the program's own icon, a symbol that follows the appearance.
    const QIcon brand = QApplication::windowIcon();
    QLabel* icon = brand.isNull() ? new SymbolLabel("app", SystemColors::accent(), 36, this) : new QLabel(this);
    if (!brand.isNull()) icon->setPixmap(brand.pixmap(36, 36));
    // The title beside it says what the mark stands for.
    icon->setAccessibleName(QString());
    icon->setFixedSize(36, 36);
    header->addWidget(icon);
    // Longer titles of other languages go onto a second line.
    header->addWidget((new ThemedLabel(localizedText("关于 Moorwick 的边界与共识"), systemFont(18, QFont::Bold),
                                       SystemColors::primaryLabel(), this))
                          ->wrapping(),
                      1);
    close_ = sheetCloseButton("xmark", 22, QSize(11, 11), dismiss, this);
    close_->setFixedSize(28, 28);
    header->addWidget(close_);
    layout->addLayout(header);

    // Only the text scrolls. The scroll area is the one part of the sheet with a stretch, so the
    // header and footer keep their height and stay in view.
    auto* scroll = new FittingScrollArea(this);
    auto* content = new QWidget(scroll);
    auto* padding = new QVBoxLayout(content);
    padding->setContentsMargins(24, 6, 24, 22);
    padding->addWidget(new BoundaryConsensusContentView(content));
    // Keeps a text shorter than the view at the top instead of spreading it over the height.
    padding->addStretch(1);
    scroll->setContent(content);
    layout->addWidget(scroll, 1);

    auto* footer = new QHBoxLayout();
    footer->setContentsMargins(24, 8, 24, 18);
    footer->addStretch(1);
    footer_ = new StyledButton(localizedText("关闭"), StyledButton::Look::prominent, this);
    footer_->setObjectName(QStringLiteral("done"));
    // The lambda keeps its own copy of dismiss, because a click comes long after the constructor's
    // parameter has gone.
    connect(footer_, &QPushButton::clicked, this, [dismiss] {
        if (dismiss) dismiss();
    });
    footer->addWidget(footer_);
    layout->addLayout(footer);
}

void BoundaryConsensusSheet::paintEvent(QPaintEvent*) {
    QPainter p(this);
    sheet_frame::fillSurface(p, *this, AppSurfaceColors::content().resolve(this));
}

BoundaryConsensusDialog::BoundaryConsensusDialog(QWidget* window) : QDialog(window) {
    // With a parent window the dialog blocks that window and those above it; without one there is
    // nothing to attach to, so it blocks the whole application.
    setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    setWindowTitle(localizedText("关于 Moorwick 的边界与共识"));
    sheet_frame::apply(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The sheet is a child of this dialog and goes with it, so the plain pointer in the lambda
    // stays valid as long as the sheet's buttons exist.
    sheet_ = new BoundaryConsensusSheet([this] { accept(); }, this);
    layout->addWidget(sheet_);
    // The sheet has a fixed size and the layout has no margins, so the dialog takes exactly that
    // size and cannot be resized.
    setFixedSize(sheet_->size());
    // Return answers the footer's button; Escape reaches reject. Both end the dialog.
    sheet_->footerButton()->setDefault(true);
    // The dialog deletes itself once it ends, whether accepted or rejected, so it must be created
    // with new, as present does.
    connect(this, &QDialog::finished, this, &QObject::deleteLater);
}

// open returns at once instead of waiting for an answer. The pointer is valid only until the
// dialog has ended, so a caller that keeps it needs a guard such as QPointer.
BoundaryConsensusDialog* BoundaryConsensusDialog::present(QWidget* window) {
    auto* dialog = new BoundaryConsensusDialog(window);
    dialog->open();
    return dialog;
}

}  // namespace moorwick
