#include "platform/portable/TextKey.hpp"
#include "ui/tasks/TaskProgressViews.hpp"

#include "core/l10n/Localization.hpp"
#include "ui/kit/MigrationProgressViews.hpp"

#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/tasks/TaskPresentation.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace moorwick {
namespace {

constexpr int capsuleHeight = 3;

}  // namespace

TaskOverallProgress::TaskOverallProgress(double fraction, QWidget* parent) : QWidget(parent) {
    // Written as a template so that its per cent sign is no placeholder.
    setToolTip(QString::fromStdString(localizedFormat(
        "总体进度包含准备、扫描、复制、磁盘写入、各轮校验、切换及收尾，按阶段估算；全部完成后才达到 100%%。", {})));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(5);
    auto* line = new QHBoxLayout();
    line->addWidget(new ThemedLabel(localizedText("总体进度（估算）"), systemFont(10), SystemColors::primaryLabel(), this));
    line->addStretch();
    QFont digits = systemFont(10);
    digits.setStyleHint(QFont::Monospace);
    percent_ = new ThemedLabel(QString(), digits, SystemColors::primaryLabel(), this);
    percent_->setObjectName("overallPercent");
    line->addWidget(percent_);
    column->addLayout(line);
    bar_ = new QProgressBar(this);
    bar_->setObjectName("overallBar");
    bar_->setTextVisible(false);
    bar_->setRange(0, 1000);
    bar_->setFixedHeight(6);
    bar_->setAccessibleName(localizedText("总体进度"));
    column->addWidget(bar_);
    setFraction(fraction);
}

void TaskOverallProgress::setFraction(double fraction) {
    fraction_ = fraction;
    percent_->setText(percentShown());
    // The bar itself cannot draw past its ends: a fraction beyond them shows it full or empty.
    const double shown = std::isfinite(fraction) ? fraction : 0;
    bar_->setValue(static_cast<int>(std::clamp(shown, 0.0, 1.0) * 1000));
}

QString TaskOverallProgress::percentShown() const {
    return task_presentation::percentText(fraction_, task_presentation::formattingLocale());
}

const std::vector<std::string>& TaskDirectorySteps::stages() {
    static const std::vector<std::string> all = {textKey("准备"), textKey("扫描"), textKey("复制"), textKey("校验"), textKey("切换"), textKey("收尾")};
    return all;
}

int TaskDirectorySteps::currentStep(const DataTransferProgress::Snapshot& s) {
    return migration_progress::currentStep(s);
}

TaskDirectorySteps::TaskDirectorySteps(const DataTransferProgress::Snapshot& snapshot, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, capsuleHeight + 5, 0, 0);
    row->setSpacing(6);
    for (const auto& stage : stages()) {
        auto* label = new QLabel(localizedText(stage), this);
        label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        label->setMinimumWidth(0);
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        row->addWidget(label, 1);
        labels_.push_back(label);
    }
    setSnapshot(snapshot);
}

void TaskDirectorySteps::setSnapshot(const DataTransferProgress::Snapshot& snapshot) {
    current_ = currentStep(snapshot);
    restyle();
}

void TaskDirectorySteps::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    restyle();
}

void TaskDirectorySteps::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The captions' colours are set into their own palettes, which an
    // appearance switch leaves as they were.
    if (AppAppearance::mayHaveSwitched(event)) restyle();
}

void TaskDirectorySteps::restyle() {
    for (size_t i = 0; i < labels_.size(); ++i) {
        const bool current = static_cast<int>(i) == current_;
        QLabel* label = labels_[i];
        // A label may shrink to 65% of its size before it is cut. The type
        // scale's fonts are sized in pixels, so it shrinks by whole pixels.
        QFont font = systemFont(10, current ? QFont::DemiBold : QFont::Normal);
        const int room = label->width();
        const int least = static_cast<int>(std::ceil(font.pixelSize() * 0.65));
        while (room > 0 && font.pixelSize() > least && QFontMetrics(font).horizontalAdvance(label->text()) > room)
            font.setPixelSize(font.pixelSize() - 1);
        label->setFont(font);
        // The current step is marked by its bar and weight; its label is in the primary colour, which stays legible on the dark card.
        QPalette palette = label->palette();
        // The other steps' hairline captions in Thai reach 4.5:1 on the light card only a shade darker.
        const DynamicColor others = interfaceScriptHasHairlines()
                                        ? DynamicColor{QColor(0, 0, 0, 184), SystemColors::secondaryLabel().dark}
                                        : SystemColors::secondaryLabel();
        palette.setColor(QPalette::WindowText, (current ? SystemColors::primaryLabel() : others).resolve(this));
        label->setPalette(palette);
        label->setAccessibleName(label->text());
        label->setAccessibleDescription(current ? localizedText("已选择") : QString());
    }
    update();
}

void TaskDirectorySteps::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    for (size_t i = 0; i < labels_.size(); ++i) {
        const QRect cell = labels_[i]->geometry();
        const QRectF capsule(cell.left(), 0, cell.width(), capsuleHeight);
        const bool current = static_cast<int>(i) == current_;
        p.setPen(Qt::NoPen);
        p.setBrush((current ? SystemColors::accent() : SystemColors::secondaryLabel().withAlpha(0.25)).resolve(this));
        p.drawRoundedRect(capsule, capsuleHeight / 2.0, capsuleHeight / 2.0);
    }
}

}  // namespace moorwick
