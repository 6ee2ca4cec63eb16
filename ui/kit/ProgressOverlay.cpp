#include "ui/kit/ProgressOverlay.hpp"

#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "core/l10n/Localization.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/ThemedLabel.hpp"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QPainterPath>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <vector>

namespace moorwick {

std::optional<std::string> ProgressOverlayValues::counterText() const {
    if (total < 2) return std::nullopt;
    return localizedFormat("应用 %lld / %lld", {std::to_string(current), std::to_string(total)});
}

std::optional<double> ProgressOverlayValues::fraction() const {
    if (totalBytes < 1) return std::nullopt;
    return std::min(1.0, static_cast<double>(copiedBytes) / static_cast<double>(totalBytes));
}

std::optional<std::string> ProgressOverlayValues::formatProgress(int64_t copiedBytes, int64_t totalBytes) {
    if (copiedBytes <= 0 && totalBytes <= 0) return std::nullopt;
    // Each amount in the unit it reads best in: a small application is
    // kilobytes, never "0 MB".
    if (totalBytes != 0)
        return LocalizedByteCountFormatter::string(copiedBytes, byte_units::all) + " / " +
               LocalizedByteCountFormatter::string(totalBytes, byte_units::all);
    return LocalizedByteCountFormatter::string(copiedBytes, byte_units::all);
}

namespace {

constexpr int progressCardShadowMargin = 20;

// The card's outline, inside the card's own rectangle.
QPainterPath progressCardOutline(const QSizeF& size) {
    QPainterPath card;
    card.addRoundedRect(QRectF(QPointF(0, 0), size).adjusted(1, 1, -1, -1), 16, 16);
    return card;
}

// A recursive exponential blur of the alpha values along rows or columns,
// forward then back, as a window system's shadow spreads: steep at the
// edge, a long soft tail.
void progressShadowBlurPass(std::vector<float>& alpha, int w, int h, float strength, bool rows) {
    const int length = rows ? w : h;
    const int lines = rows ? h : w;
    for (int l = 0; l < lines; ++l) {
        auto at = [&](int i) -> float& {
            return rows ? alpha[static_cast<size_t>(l) * w + i] : alpha[static_cast<size_t>(i) * w + l];
        };
        float z = at(0);
        for (int i = 0; i < length; ++i) at(i) = z += strength * (at(i) - z);
        z = at(length - 1);
        for (int i = length - 1; i >= 0; --i) at(i) = z += strength * (at(i) - z);
    }
}

// The card's soft shadow, drawn once for a size: the outline blurred, in the
// shadow's colour.
QImage progressCardShadowImage(const QSize& card, qreal ratio) {
    const int margin = progressCardShadowMargin;
    const QSize logical = card + QSize(2 * margin, 2 * margin);
    QImage image(logical * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(margin, margin);
        p.fillPath(progressCardOutline(card), QColor(0, 0, 0, 240));
    }
    const int w = image.width(), h = image.height();
    std::vector<float> alpha(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < w; ++x) alpha[static_cast<size_t>(y) * w + x] = static_cast<float>(qAlpha(row[x]));
    }
    // The spread of a shadow of 20 device pixels' blur radius.
    const float strength = 1.0f - static_cast<float>(std::exp(-2.3 / (0.5 * margin * ratio + 1)));
    progressShadowBlurPass(alpha, w, h, strength, true);
    progressShadowBlurPass(alpha, w, h, strength, false);
    const QColor shade(0, 0, 0, 84);
    for (int y = 0; y < h; ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const int a = std::clamp(static_cast<int>(alpha[static_cast<size_t>(y) * w + x] * shade.alpha() / 255.0f + 0.5f), 0, 255);
            row[x] = qRgba(0, 0, 0, a);
        }
    }
    return image;
}

}  // namespace

// The card's shadow: a sibling just under the card that draws a picture made
// once per size. A shadow effect on the card itself would render the whole
// card again and blur it whenever any of its lines changes, several times a
// second while a move runs.
class ProgressCardShadow : public QWidget {
public:
    explicit ProgressCardShadow(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("ProgressOverlayShadow"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
    }
    void follow(const QWidget& card) {
        setGeometry(card.geometry().adjusted(-progressCardShadowMargin, -progressCardShadowMargin,
                                             progressCardShadowMargin, progressCardShadowMargin));
        setVisible(card.isVisible());
        stackUnder(const_cast<QWidget*>(&card));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const QSize card = size() - QSize(2 * progressCardShadowMargin, 2 * progressCardShadowMargin);
        if (card.isEmpty()) return;
        const qreal ratio = devicePixelRatioF();
        if (picture_.isNull() || pictureCard_ != card || picture_.devicePixelRatio() != ratio) {
            picture_ = progressCardShadowImage(card, ratio);
            pictureCard_ = card;
        }
        QPainter(this).drawImage(QPointF(0, 0), picture_);
    }

private:
    QImage picture_;
    QSize pictureCard_;
};

ProgressOverlay::ProgressOverlay(ProgressOverlayValues values, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("ProgressOverlay"));
    setAttribute(Qt::WA_TranslucentBackground);
    // Holds the focus of a running card, which has no button to give it to.
    setFocusPolicy(Qt::ClickFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 32, 32, 32);
    layout->setSpacing(16);
    layout->setAlignment(Qt::AlignHCenter);
    auto center = [&](QWidget* w) { layout->addWidget(w, 0, Qt::AlignHCenter); };
    title_ = new ThemedLabel({}, systemFont(13, QFont::DemiBold), SystemColors::primaryLabel(), this);
    title_->setObjectName(QStringLiteral("title"));
    center(title_);
    phase_ = new ThemedLabel({}, systemFont(11), SystemColors::secondaryLabel(), this);
    phase_->setObjectName(QStringLiteral("phase"));
    counter_ = new ThemedLabel({}, systemFont(11), SystemColors::secondaryLabel(), this);
    counter_->setObjectName(QStringLiteral("counter"));
    center(counter_);
    appName_ = new ThemedLabel({}, systemFont(14, QFont::Medium), SystemColors::primaryLabel(), this);
    appName_->setObjectName(QStringLiteral("appName"));
    center(appName_);
    center(phase_);
    bar_ = new QProgressBar(this);
    bar_->setObjectName(QStringLiteral("bar"));
    bar_->setFixedWidth(barWidth);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(6);
    center(bar_);
    QFont digits = systemFont(11);
    digits.setStyleHint(QFont::Monospace);
    digits.setFamily(QStringLiteral("DejaVu Sans Mono"));
    sizes_ = new ThemedLabel({}, digits, SystemColors::secondaryLabel(), this);
    sizes_->setObjectName(QStringLiteral("sizes"));
    center(sizes_);
    file_ = new ThemedLabel({}, systemFont(11), SystemColors::secondaryLabel(), this);
    file_->setObjectName(QStringLiteral("currentFile"));
    file_->setFixedWidth(barWidth);
    file_->setAlignment(Qt::AlignHCenter);
    file_->setProperty("elidesText", true);
    center(file_);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    cancel_ = new QPushButton(QString::fromStdString(localized("取消")), this);
    cancel_->setObjectName(QStringLiteral("cancel"));
    hide_ = new QPushButton(QString::fromStdString(localized("在后台继续")), this);
    hide_->setObjectName(QStringLiteral("hide"));
    for (auto* button : {cancel_, hide_}) {
        button->setAutoDefault(false);
        button->hide();
        buttons->addWidget(button);
    }
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (onCancel_) onCancel_();
    });
    connect(hide_, &QPushButton::clicked, this, [this] {
        if (onHide_) onHide_();
    });
    layout->addLayout(buttons);
    layout->setAlignment(buttons, Qt::AlignHCenter);
    followWithShadow();
    restyleBar();
    setValues(std::move(values));
}

namespace {

constexpr int titleRoom = 14;

}  // namespace

void ProgressOverlay::setValues(ProgressOverlayValues values) {
    values_ = std::move(values);
    refresh();
}

void ProgressOverlay::setActions(std::function<void()> onCancel, std::function<void()> onHide) {
    onCancel_ = std::move(onCancel);
    onHide_ = std::move(onHide);
    cancel_->setVisible(static_cast<bool>(onCancel_));
    hide_->setVisible(static_cast<bool>(onHide_));
}

void ProgressOverlay::refresh() {
    title_->setText(QString::fromStdString(values_.title));
    phase_->setVisible(!values_.phase.empty());
    phase_->setText(QString::fromStdString(values_.phase));
    auto counter = values_.counterText();
    counter_->setVisible(counter.has_value());
    counter_->setText(counter ? QString::fromStdString(*counter) : QString());
    appName_->setText(QString::fromStdString(values_.appName));
    if (auto fraction = values_.fraction()) {
        bar_->setRange(0, 1000);
        bar_->setValue(static_cast<int>(*fraction * 1000 + 0.5));
    } else {
        bar_->setRange(0, 0);  // indeterminate
    }
    auto sizes = ProgressOverlayValues::formatProgress(values_.copiedBytes, values_.totalBytes);
    sizes_->setVisible(sizes.has_value());
    sizes_->setText(sizes ? QString::fromStdString(*sizes) : QString());
    file_->setVisible(!values_.currentFile.empty());
    const QString file = QString::fromStdString(values_.currentFile);
    file_->setText(file_->fontMetrics().elidedText(file, Qt::ElideMiddle, barWidth));
    file_->setToolTip(file);
    const bool ended = values_.result.has_value();
    // While the work runs, a line that comes and goes keeps its place, and so
    // does Cancel once it may no longer be pressed: the card keeps its height,
    // its place over the window and the buttons' places under the pointer.
    for (QWidget* w : std::initializer_list<QWidget*>{phase_, sizes_, file_, cancel_}) {
        QSizePolicy policy = w->sizePolicy();
        policy.setRetainSizeWhenHidden(!ended);
        w->setSizePolicy(policy);
    }
    appName_->setWordWrap(ended);
    // A wrapped text picks its own width from its length: the report of a
    // move back came out narrower than that of the move out. An ended card
    // has one width, as the running one has.
    if (ended) {
        appName_->setFixedWidth(barWidth + 80);
    } else {
        appName_->setMinimumWidth(0);
        appName_->setMaximumWidth(QWIDGETSIZE_MAX);
    }
    if (ended) {
        appName_->setText(QString::fromStdString(*values_.result));
        for (QWidget* w : std::initializer_list<QWidget*>{counter_, phase_, bar_, sizes_, file_}) w->hide();
    } else {
        bar_->show();
    }
    hide_->setText(QString::fromStdString(localized(ended ? "好" : "在后台继续")));
    // The platform's button leaves a long title ("Continue in Background")
    // pressed against its edges: each asks for room beside its title.
    for (QPushButton* button : {cancel_, hide_})
        button->setMinimumWidth(button->fontMetrics().horizontalAdvance(button->text()) + 2 * titleRoom);
}

void ProgressOverlay::takeFocus() {
    QWidget* focused = QApplication::focusWidget();
    const bool inside = focused && (focused == this || isAncestorOf(focused));
    if (values_.result && hide_->isVisible()) {
        if (focused != hide_) hide_->setFocus(Qt::OtherFocusReason);
        return;
    }
    if (!inside) setFocus(Qt::OtherFocusReason);
}

void ProgressOverlay::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            if (values_.result && hide_->isVisible()) {
                hide_->click();
                return;
            }
            // Escape while the work runs offers Cancel: its button takes the
            // focus, visibly, and one more key (Space) presses it, so that a
            // stray Escape never stops a move by itself.
            if (event->key() == Qt::Key_Escape && cancel_->isVisible() && cancel_->isEnabled())
                cancel_->setFocus(Qt::TabFocusReason);
            // Nothing else to answer while the work runs; it is not passed on.
            event->accept();
            return;
        default: QWidget::keyPressEvent(event);
    }
}

// Tab goes round the card's own buttons; it never leaves for the window behind.
bool ProgressOverlay::focusNextPrevChild(bool next) {
    std::vector<QWidget*> ring;
    for (QPushButton* button : {cancel_, hide_})
        if (button->isVisibleTo(this) && button->isEnabled()) ring.push_back(button);
    if (ring.empty()) {
        setFocus(Qt::TabFocusReason);
        return true;
    }
    if (!next) std::reverse(ring.begin(), ring.end());
    QWidget* focused = QApplication::focusWidget();
    auto at = std::find(ring.begin(), ring.end(), focused);
    QWidget* target = at == ring.end() || at + 1 == ring.end() ? ring.front() : *(at + 1);
    target->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

ProgressOverlay::~ProgressOverlay() {
    if (shadow_) delete shadow_.data();
}

// The shadow lives in the card's parent, under the card, wherever the card goes.
void ProgressOverlay::followWithShadow() {
    if (!parentWidget()) {
        if (shadow_) delete shadow_.data();
        return;
    }
    if (shadow_ && shadow_->parentWidget() != parentWidget()) delete shadow_.data();
    if (!shadow_) shadow_ = new ProgressCardShadow(parentWidget());
    static_cast<ProgressCardShadow*>(shadow_.data())->follow(*this);
}

bool ProgressOverlay::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    switch (event->type()) {
        case QEvent::ParentChange:
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::ZOrderChange: followWithShadow(); break;
        default: break;
    }
    return handled;
}

void ProgressOverlay::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        restyleBar();
        update();
    }
}

void ProgressOverlay::restyleBar() {
    bar_->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 3px; }"
                                       "QProgressBar::chunk { background: %2; border-radius: 3px; }")
                            .arg(cssColor(SystemColors::primary().withAlpha(0.12).resolve(this)),
                                 cssColor(SystemColors::accent().resolve(this))));
}

void ProgressOverlay::paintEvent(QPaintEvent*) {
    // A translucent card over the window's content, drawn once per size and
    // look: the card is painted again for every change of its lines.
    const bool dark = appearanceOf(this) == Appearance::dark;
    const QColor fill = dark ? QColor(64, 64, 68, 240) : QColor(252, 252, 252, 240);
    const QColor edge = SystemColors::primary().withAlpha(0.08).resolve(this);
    const qreal ratio = devicePixelRatioF();
    if (background_.isNull() || backgroundSize_ != size() || background_.devicePixelRatio() != ratio ||
        backgroundFill_ != fill || backgroundEdge_ != edge) {
        background_ = QImage(size() * ratio, QImage::Format_ARGB32_Premultiplied);
        background_.setDevicePixelRatio(ratio);
        background_.fill(Qt::transparent);
        QPainter p(&background_);
        p.setRenderHint(QPainter::Antialiasing);
        const QPainterPath card = progressCardOutline(size());
        p.fillPath(card, fill);
        p.setPen(QPen(edge, 1));
        p.drawPath(card);
        backgroundSize_ = size();
        backgroundFill_ = fill;
        backgroundEdge_ = edge;
    }
    QPainter(this).drawImage(QPointF(0, 0), background_);
}

}  // namespace moorwick
