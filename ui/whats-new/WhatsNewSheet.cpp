/*
 * Builds a fixed-size sheet that pages through a release's news, and the dialog that carries it.
 * rebuild() reads the release and recreates the whole content; showPage() swaps only the page
 * view, the dots and the button states. Paging by key, button or dot ends in setPage(), and the
 * page is read back through currentIndex(), so a stored index outside the release counts as 0. The
 * sheet does not close its window itself: it calls dismiss_, which the dialog answers with
 * accept(), and the finished signal then deletes the dialog.
 */
#include "ui/whats-new/WhatsNewSheet.hpp"

#include "core/l10n/LocalizationBundle.hpp"
#include "ui/branding/AppIconPickerView.hpp"
#include "ui/kit/AppSettingsStyle.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/kit/FittingScrollArea.hpp"
#include "ui/kit/SheetFrame.hpp"
#include "ui/whats-new/WhatsNewPageView.hpp"

#include <QShortcut>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace moorwick {

namespace {

// A page dot: a capsule 18 points wide in the accent colour for the current page, 6 points otherwise.
class PageDot : public QPushButton {
public:
    PageDot(bool current, QWidget* parent) : QPushButton(parent), current_(current) {
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
        // The button is 18 points high though the capsule fills only the middle 6, from 6 to 12,
        // so the click area is taller than the drawing.
        setFixedSize(current ? 18 : 6, 18);
        // A click on a dot leaves the focus where it was; the dots are replaced at each page
        // change, and focus on one would go with it.
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor fill = current_ ? SystemColors::accent().resolve(this) : SystemColors::primary().resolve(this);
        if (!current_) fill.setAlphaF(0.16);
        QPainterPath path;
        path.addRoundedRect(QRectF(0, 6, width(), 6), 3, 3);
        p.fillPath(path, fill);
    }

private:
    bool current_;
};

// The header's close button: an "xmark" in a 28-point circle.
class CloseButton : public QPushButton {
public:
    explicit CloseButton(QWidget* parent) : QPushButton(parent) {
        setFlat(true);
        setFixedSize(28, 28);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor fill = SystemColors::primary().resolve(this);
        fill.setAlphaF(0.06);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawEllipse(rect());
        // A 12-point symbol at 8 is centred in the circle: 8 + 12 + 8 = 28.
        p.drawPixmap(QPointF(8, 8), SymbolImage::pixmap("xmark", SystemColors::secondaryLabel().resolve(this), 12));
    }
};

}  // namespace

WhatsNewSheet::WhatsNewSheet(std::function<void()> dismiss, std::function<WhatsNewRelease()> release, QWidget* parent)
    : QWidget(parent), dismiss_(std::move(dismiss)),
      source_(release ? std::move(release) : std::function<WhatsNewRelease()>(WhatsNewCatalog::current)) {
    setFixedSize(sheetWidth, sheetHeight);
    setFocusPolicy(Qt::StrongFocus);
    // The keys without modifiers, wherever the focus is inside the sheet.
    auto key = [this](int k, std::function<void()> action) {
        auto* shortcut = new QShortcut(QKeySequence(k), this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, std::move(action));
    };
    key(Qt::Key_Left, [this] { previous(); });
    key(Qt::Key_Right, [this] { next(); });
    key(Qt::Key_Return, [this] { advance(); });
    key(Qt::Key_Enter, [this] { advance(); });
    key(Qt::Key_Escape, [this] {
        if (dismiss_) dismiss_();
    });
    rebuild();
}

// A release read anew may have fewer pages than before: index 4 of 3 pages gives 0, and so does a
// release without pages. The stored value is left as it is.
int WhatsNewSheet::currentIndex() const { return pageIndex_ >= 0 && pageIndex_ < pageCount() ? pageIndex_ : 0; }

void WhatsNewSheet::setPage(int index) {
    // A page change makes a new page view, and with it a fresh demonstration.
    pageIndex_ = index;
    showPage();
}

void WhatsNewSheet::previous() {
    if (currentIndex() >= 1) setPage(currentIndex() - 1);
}

void WhatsNewSheet::next() {
    if (currentIndex() < pageCount() - 1) setPage(currentIndex() + 1);
}

// With 3 pages, indexes 0 and 1 go on and 2 dismisses; without pages 0 < -1 is false, so it
// dismisses at once. The same comparison picks the button's title in showPage(), and the two must
// stay in step.
void WhatsNewSheet::advance() {
    if (currentIndex() < pageCount() - 1) next();
    else if (dismiss_) dismiss_();
}

// Runs at construction and again when the language follower calls it, so the translated texts are
// made anew. The page index survives, and the reader stays on the same page if the release still
// has it.
void WhatsNewSheet::rebuild() {
    release_ = source_();
    // The old content goes once this rebuild has returned; a new layout takes its place.
    delete layout();
    // Only direct child widgets are removed. The shortcuts are children too but no widgets, so
    // they outlive the rebuild and must not be created here.
    for (auto* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        child->hide();
        child->deleteLater();
    }
    pageView_ = nullptr;
    dots_.clear();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout();
    header->setContentsMargins(24, 20, 24, 12);
    header->setSpacing(12);
    auto* icon = new MoorwickBrandIconView(nullptr, this);
    icon->setFixedSize(34, 34);
    header->addWidget(icon);
    title_ = new ThemedLabel(localizedTextFormat("Moorwick %@ 更新内容", {release_.version}), systemFont(17, QFont::Bold),
                             SystemColors::primaryLabel(), this);
    header->addWidget(title_);
    header->addStretch(1);
    close_ = new CloseButton(this);
    close_->setToolTip(localizedText("关闭"));
    close_->setAccessibleName(localizedText("关闭"));
    connect(close_, &QPushButton::clicked, this, [this] {
        if (dismiss_) dismiss_();
    });
    header->addWidget(close_);
    column->addLayout(header);

    // A page as tall as its wrapped texts are at the sheet's width: measured
    // by its unwrapped hints it would seem taller than it is and draw a
    // scroll bar with nothing to scroll.
    scroll_ = new FittingScrollArea(this);
    scroll_->setAutoFillBackground(false);
    scroll_->viewport()->setAutoFillBackground(false);
    column->addWidget(scroll_, 1);

    auto* footer = new QHBoxLayout();
    footer->setContentsMargins(24, 10, 24, 18);
    footer->setSpacing(10);
    dotsRow_ = new QHBoxLayout();
    dotsRow_->setSpacing(6);
    footer->addLayout(dotsRow_);
    footer->addStretch(1);
    back_ = new StyledButton(localizedText("上一步"), StyledButton::Look::bordered, this);
    connect(back_, &QPushButton::clicked, this, [this] { previous(); });
    footer->addWidget(back_);
    primary_ = new StyledButton(QString(), StyledButton::Look::prominent, this);
    connect(primary_, &QPushButton::clicked, this, [this] { advance(); });
    footer->addWidget(primary_);
    column->addLayout(footer);
    showPage();
}

// Works for the current index and expects the scroll area, the dot row and the buttons from
// rebuild() to exist.
void WhatsNewSheet::showPage() {
    const int index = currentIndex();
    const int count = pageCount();
    if (pageView_) pageView_->deleteLater();
    pageView_ = nullptr;
    auto* holder = new QWidget();
    holder->setAutoFillBackground(false);
    auto* inner = new QVBoxLayout(holder);
    inner->setContentsMargins(24, 6, 24, 18);
    if (count > 0) {
        pageView_ = new WhatsNewPageView(release_.pages[size_t(index)], LocalizationBundle::main().resourcesPath(), holder);
        inner->addWidget(pageView_);
    }
    inner->addStretch(1);
    scroll_->setContent(holder);

    // One of these dots may be the sender of the click being handled, so they are hidden now and
    // deleted later.
    for (auto* dot : dots_) {
        dot->hide();
        dot->deleteLater();
    }
    dots_.clear();
    if (count >= 2)
        for (int i = 0; i < count; ++i) {
            auto* dot = new PageDot(i == index, this);
            dot->setToolTip(QString::fromStdString(release_.pages[size_t(i)].title));
            dot->setAccessibleName(localizedTextFormat("%lld / %lld", {std::to_string(i + 1), std::to_string(count)}));
            connect(dot, &QPushButton::clicked, this, [this, i] { setPage(i); });
            dotsRow_->addWidget(dot);
            dots_.push_back(dot);
        }
    back_->setVisible(index > 0);
    primary_->setText(localizedText(index < count - 1 ? "继续" : "关闭"));
    primary_->setDefault(true);
}

void WhatsNewSheet::paintEvent(QPaintEvent*) {
    QPainter p(this);
    sheet_frame::fillSurface(p, *this, AppSurfaceColors::content().resolve(this));
}

WhatsNewDialog::WhatsNewDialog(QWidget* window) : QDialog(window) {
    // Without a parent window there is nothing for window modality to block, so the dialog blocks
    // the whole application.
    setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    setWindowTitle(localizedTextFormat("Moorwick %@ 更新内容", {WhatsNewCatalog::current().version}));
    sheet_frame::apply(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    sheet_ = new WhatsNewSheet([this] { accept(); }, {}, this);
    layout->addWidget(sheet_);
    setFixedSize(sheet_->size());
    connect(this, &QDialog::finished, this, &QObject::deleteLater);
}

// open() returns at once, so the caller gets a dialog that is still showing; the pointer is good
// only until the dialog finishes. Focus goes to the sheet because its shortcuts work only while
// the focus is inside it.
WhatsNewDialog* WhatsNewDialog::present(QWidget* window) {
    auto* dialog = new WhatsNewDialog(window);
    dialog->open();
    dialog->sheet()->setFocus();
    return dialog;
}

}  // namespace moorwick
