#include "ui/kit/ProgressOverlay.hpp"

#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "core/l10n/Localization.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/ThemedLabel.hpp"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPainterPath>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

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
    if (totalBytes != 0) {
        const unsigned units = byte_units::mb | byte_units::gb;
        return LocalizedByteCountFormatter::string(copiedBytes, units) + " / " +
               LocalizedByteCountFormatter::string(totalBytes, units);
    }
    return LocalizedByteCountFormatter::string(copiedBytes, byte_units::all);
}

ProgressOverlay::ProgressOverlay(ProgressOverlayValues values, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("ProgressOverlay"));
    setAttribute(Qt::WA_TranslucentBackground);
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
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(20);
    shadow->setOffset(0, 0);
    shadow->setColor(QColor(0, 0, 0, 84));
    setGraphicsEffect(shadow);
    restyleBar();
    setValues(std::move(values));
}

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
    appName_->setWordWrap(ended);
    appName_->setMaximumWidth(ended ? barWidth + 80 : QWIDGETSIZE_MAX);
    if (ended) {
        appName_->setText(QString::fromStdString(*values_.result));
        for (QWidget* w : std::initializer_list<QWidget*>{counter_, phase_, bar_, sizes_, file_}) w->hide();
    } else {
        bar_->show();
    }
    hide_->setText(QString::fromStdString(localized(ended ? "好" : "在后台继续")));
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
    // A translucent card over the window's content.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 16, 16);
    const bool dark = appearanceOf(this) == Appearance::dark;
    p.fillPath(card, dark ? QColor(64, 64, 68, 240) : QColor(252, 252, 252, 240));
    p.setPen(QPen(SystemColors::primary().withAlpha(0.08).resolve(this), 1));
    p.drawPath(card);
}

}  // namespace moorwick
