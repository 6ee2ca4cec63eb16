#include "ui/onboarding/WelcomeView.hpp"

#include "platform/defaults/UserDefaults.hpp"
#include "ui/kit/AppSettingsStyle.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/SymbolImage.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/kit/WrappingCheckBox.hpp"
#include "ui/onboarding/HeroIcon.hpp"
#include "ui/onboarding/LanguageSwitcher.hpp"
#include "ui/whats-new/WhatsNewCatalog.hpp"

#include <QCheckBox>
#include <QAbstractScrollArea>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPropertyAnimation>
#include <QShortcut>
#include <QTimer>
#include <QVariantAnimation>

#include <cmath>
#include <QVBoxLayout>

namespace moorwick {

namespace {

// One capsule per step, the current one 18 points wide in the accent colour.
class PageIndicator : public QWidget {
public:
    PageIndicator(const WelcomeFlow& flow, QWidget* parent) : QWidget(parent), flow_(flow) {
        const int count = int(flow.steps().size());
        setFixedSize(18 + (count - 1) * 6 + (count - 1) * 6, 6);
        setAccessibleName(QString::fromStdString(flow.indicatorAccessibilityLabel()));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        double x = 0;
        for (int i = 0; i < int(flow_.steps().size()); ++i) {
            const bool current = i == flow_.step();
            QColor fill = current ? SystemColors::accent().resolve(this) : SystemColors::primary().resolve(this);
            if (!current) fill.setAlphaF(0.16);
            const double w = current ? 18 : 6;
            QPainterPath path;
            path.addRoundedRect(QRectF(x, 0, w, 6), 3, 3);
            p.fillPath(path, fill);
            x += w + 6;
        }
    }

private:
    const WelcomeFlow& flow_;
};

bool readsRightToLeft() { return interfaceLayoutDirection() == Qt::RightToLeft; }

// The primary button's title followed by the arrow.
class ArrowButton : public StyledButton {
public:
    explicit ArrowButton(QWidget* parent) : StyledButton(QString(), Look::prominent, parent) {
        // The arrow stands 6 points after the title, which way the language
        // reads: the button lays out against the reading direction to put
        // its icon last, and the icon carries the gap on the title's side.
        setIconSize(QSize(6 + 11, 11));
        setLayoutDirection(readsRightToLeft() ? Qt::LeftToRight : Qt::RightToLeft);
    }
    void setTitle(const QString& title) {
        setText(title);
        setLayoutDirection(readsRightToLeft() ? Qt::LeftToRight : Qt::RightToLeft);
        const QPixmap arrow = SymbolImage::pixmap("arrow.forward", QColor(255, 255, 255), 22);
        QPixmap padded(2 * (6 + 11), 2 * 11);
        padded.fill(Qt::transparent);
        {
            QPainter p(&padded);
            p.drawPixmap(QRect(readsRightToLeft() ? 0 : 2 * 6, 0, 2 * 11, 2 * 11), arrow);
        }
        padded.setDevicePixelRatio(2);
        setIcon(QIcon(padded));
    }
};

// Puts a widget back where its layout placed it once a rise has ended or stopped.
void settleInLayout(QWidget* widget) {
    if (!widget || !widget->parentWidget() || !widget->parentWidget()->layout()) return;
    widget->parentWidget()->layout()->invalidate();
    widget->parentWidget()->layout()->activate();
}

// Fades a widget in after `delay` over `duration` milliseconds, rising the
// last `rise` points into its place on the same curve; nothing with reduced motion.
void fadeIn(QWidget* widget, int duration, int delay, int rise = 0) {
    if (!widget || AppMotion::reduceMotion()) return;
    auto* effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(0);
    widget->setGraphicsEffect(effect);
    auto* animation = new QPropertyAnimation(effect, "opacity", widget);
    animation->setObjectName(QStringLiteral("welcomeEntrance"));
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setDuration(duration);
    animation->setEasingCurve(QEasingCurve::OutQuad);
    QPointer<QWidget> target(widget);
    QObject::connect(animation, &QPropertyAnimation::finished, widget, [target] {
        // The effect goes once it is done: nested scroll areas draw best without one.
        if (target) target->setGraphicsEffect(nullptr);
    });
    QTimer::singleShot(delay, animation, [animation, target, rise, duration] {
        if (!animation->targetObject()) return;
        if (rise > 0 && target) {
            // The layout's place is taken as the rise starts, when the page has settled.
            auto* lift = new QVariantAnimation(animation);
            lift->setStartValue(double(rise));
            lift->setEndValue(0.0);
            lift->setDuration(duration);
            lift->setEasingCurve(QEasingCurve::OutQuad);
            const QPoint rest = target->pos();
            QObject::connect(lift, &QVariantAnimation::valueChanged, target, [target, rest](const QVariant& value) {
                if (target) target->move(rest.x(), rest.y() + int(std::lround(value.toDouble())));
            });
            QObject::connect(lift, &QObject::destroyed, [target] { settleInLayout(target); });
            lift->start();
        }
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    });
}

}  // namespace

WelcomeView::WelcomeView(WelcomePresentationMode mode, std::function<void()> onComplete, WelcomeViewOptions options,
                         QWidget* parent)
    : QWidget(parent), options_(std::move(options)) {
    setObjectName("WelcomeView");
    setMinimumSize(560, 620);
    UserDefaults& defaults = options_.defaults ? *options_.defaults : UserDefaults::standard();
    const int64_t revision =
        options_.whatsNewRevision >= 0 ? options_.whatsNewRevision : WhatsNewCatalog::current().revision;
    flow_ = std::make_unique<WelcomeFlow>(std::move(mode), defaults, revision, [onComplete = std::move(onComplete)] {
        // The window replaces this view in its completion: it runs once the click has returned.
        QTimer::singleShot(0, [onComplete] {
            if (onComplete) onComplete();
        });
    });
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    switcher_ = new LanguageSwitcher(options_.operations, options_.chooseLanguage, this);
    auto key = [this](int k) {
        auto* shortcut = new QShortcut(QKeySequence(k), this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] { advance(); });
    };
    key(Qt::Key_Return);
    key(Qt::Key_Enter);
    showStep(false);
    language_ = std::make_unique<LanguageFollower>([this] { retranslate(); });
}

WelcomeView::~WelcomeView() = default;

void WelcomeView::advance() {
    const int before = flow_->step();
    flow_->advance();
    if (flow_->isFinished() || flow_->step() == before) return;
    showStep(true);
    focusFirstControl();
}

void WelcomeView::goBack() {
    const int before = flow_->step();
    flow_->goBack();
    if (flow_->step() == before) return;
    showStep(true);
    focusFirstControl();
}

// A new page takes the keyboard focus to its first control, else to the box
// that holds the flow back or the button that goes on: the focus would
// otherwise fall back to the language switcher, the one control that stays,
// and Tab and Space would start from there on every page.
void WelcomeView::focusFirstControl() {
    auto takes = [this](QWidget* w) {
        // A scrolling area only moves what it shows, and a link in the text is
        // part of the reading: neither is where the page's controls begin.
        return w && w->isVisibleTo(this) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) &&
               !qobject_cast<QAbstractScrollArea*>(w) && !qobject_cast<QLabel*>(w);
    };
    QWidget* target = nullptr;
    for (QWidget* w : parts_.page->findChildren<QWidget*>())
        if (takes(w)) {
            target = w;
            break;
        }
    if (!target && confirmation_ && takes(confirmation_->box())) target = confirmation_->box();
    if (!target && takes(primary_)) target = primary_;
    if (!target && takes(back_)) target = back_;
    if (target) target->setFocus(Qt::OtherFocusReason);
}

void WelcomeView::retranslate() {
    showStep(false);
    switcher_->refresh();
    placeSwitcher();
}

void WelcomeView::showStep(bool crossFade) {
    if (parts_.page) {
        layout_->removeWidget(parts_.page);
        parts_.page->hide();
        parts_.page->deleteLater();
    }
    if (actionBar_) {
        layout_->removeWidget(actionBar_);
        actionBar_->hide();
        actionBar_->deleteLater();
        actionBar_ = nullptr;
    }
    const WelcomeStep step = flow_->currentStep();
    switch (step.kind) {
        case WelcomeStep::Kind::whatsNew: parts_ = welcome_pages::whatsNewPage(step.pageIndex, this); break;
        case WelcomeStep::Kind::boundaryConsensus: parts_ = welcome_pages::boundaryPage(this); break;
        default: parts_ = welcome_pages::standardPage(step, options_.readiness, this); break;
    }
    layout_->addWidget(parts_.page, 1);
    renderActionBar();
    layout_->addWidget(actionBar_);
    // Shown now rather than when the layout gets to it, so that a control of
    // the new page can take the focus at once.
    parts_.page->show();
    actionBar_->show();
    switcher_->raise();
    if (crossFade) fadeIn(parts_.page, 260, 0);
}

void WelcomeView::renderActionBar() {
    actionBar_ = new QWidget(this);
    auto* outer = new QHBoxLayout(actionBar_);
    outer->setContentsMargins(36, 10, 36, 18);
    auto* bar = new QWidget(actionBar_);
    bar->setMaximumWidth(welcome_pages::contentMaxWidth);
    outer->addStretch(1);
    outer->addWidget(bar, 100);
    outer->addStretch(1);
    auto* column = new QVBoxLayout(bar);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    confirmation_ = nullptr;
    if (flow_->showsConfirmation()) {
        confirmationRow_ = new QWidget(bar);
        auto* row = new QHBoxLayout(confirmationRow_);
        row->setContentsMargins(0, 2, 0, 0);
        row->setSpacing(8);
        confirmation_ = new WrappingCheckBox(localizedText("我已阅读并了解以上使用边界与数据风险"),
                                             systemFont(13, QFont::Medium), confirmationRow_);
        confirmation_->setChecked(flow_->boundaryAcknowledged());
        connect(confirmation_->box(), &QCheckBox::toggled, this, [this](bool on) {
            flow_->setBoundaryAcknowledged(on);
            primary_->setEnabled(flow_->canAdvance());
        });
        row->addWidget(confirmation_, 1);
        column->addWidget(confirmationRow_);
    }

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(12);
    note_ = nullptr;
    indicator_ = nullptr;
    if (flow_->showsPageIndicator()) {
        indicator_ = new PageIndicator(*flow_, bar);
        buttons->addWidget(indicator_, 0, Qt::AlignVCenter);
    } else {
        note_ = (new ThemedLabel(localizedText("确认后将不再重复弹出，可随时在「设置」中重看"), systemFont(12),
                                 SystemColors::secondaryLabel(), bar))
                    ->wrapping();
        buttons->addWidget(note_, 1);
    }
    buttons->addStretch(note_ ? 0 : 1);
    back_ = new StyledButton(localizedText("上一步"), StyledButton::Look::bordered, bar);
    back_->setFont(systemFont(13, QFont::DemiBold));
    back_->setVisible(flow_->showsBackButton());
    connect(back_, &QPushButton::clicked, this, [this] { goBack(); });
    buttons->addWidget(back_);
    auto* primary = new ArrowButton(bar);
    primary->setFont(systemFont(13, QFont::DemiBold));
    primary->setTitle(localizedText(flow_->primaryButtonTitle()));
    primary->setEnabled(flow_->canAdvance());
    primary_ = primary;
    connect(primary_, &QPushButton::clicked, this, [this] { advance(); });
    buttons->addWidget(primary_);
    column->addLayout(buttons);
}

void WelcomeView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    placeSwitcher();
    if (contentIn_) return;
    contentIn_ = true;
    // The entrance plays once; later steps only cross-fade their pages.
    const WelcomeStep step = flow_->currentStep();
    if (step.kind == WelcomeStep::Kind::whatsNew || step.kind == WelcomeStep::Kind::boundaryConsensus) {
        fadeIn(parts_.page, 350, 0);
    } else {
        if (step.kind == WelcomeStep::Kind::intro) fadeIn(parts_.header, 500, 120, 10);
        fadeIn(parts_.content, 480, 240, 12);
    }
    fadeIn(actionBar_, 450, 320, 8);
    fadeIn(switcher_, 450, 350);
}

void WelcomeView::finishEntrance() {
    for (auto* animation : findChildren<QPropertyAnimation*>(QStringLiteral("welcomeEntrance"))) animation->deleteLater();
    for (QWidget* w : {parts_.page, parts_.header, parts_.content, actionBar_, static_cast<QWidget*>(switcher_)})
        if (w) w->setGraphicsEffect(nullptr);
    for (auto* widget : findChildren<QWidget*>())
        if (auto* hero = dynamic_cast<HeroIcon*>(widget)) hero->finishEntrance();
}

void WelcomeView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeSwitcher();
}

void WelcomeView::placeSwitcher() {
    switcher_->adjustSize();
    const QSize size = switcher_->sizeHint();
    const int x = layoutDirection() == Qt::RightToLeft ? 18 : width() - 18 - size.width();
    switcher_->setGeometry(x, 16, size.width(), size.height());
    switcher_->raise();
}

void WelcomeView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), AppSurfaceColors::content().resolve(this));
}

}  // namespace moorwick
