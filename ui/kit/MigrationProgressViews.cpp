/*
 * Turns the state of a running data transfer into two small widgets. The pure functions come
 * first: one formats a fraction, one lists the step names and one maps a snapshot to an index into
 * that list. The overall view feeds its fraction to the percentage label and the bar, while the
 * step view marks the cell whose index matches. Both widgets are filled once, in their
 * constructors, and have no method for taking newer values.
 */
#include "ui/kit/MigrationProgressViews.hpp"

#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/Localization.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/ThemedLabel.hpp"

#include <QHBoxLayout>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QVBoxLayout>

#include <cmath>

namespace moorwick {

namespace migration_progress {

// The language tag's hyphens become underscores before QLocale reads it. No decimals are kept, so
// 0.426 gives 43 followed by the locale's own per cent sign.
QString percentText(double fraction) {
    const QLocale locale(QString::fromStdString(LanguageManager::shared().formattingLocale()).replace('-', '_'));
    return locale.toString(fraction * 100, 'f', 0) + locale.percent();
}

// The order is a contract with currentStep, whose results 0 to 5 index this list: a step added or
// moved here must be renumbered there.
std::vector<std::string> stepLabels() {
    return {localized("准备"), localized("扫描"), localized("复制"),
            localized("校验"), localized("切换"), localized("收尾")};
}

// The boundary flags outrank the stage, and cleanup is tested before the entry switch because both
// may be set by then. Until copying has started, the later stages count as preparation: verifying
// gives 3 after a copy has begun, but 0 before.
int currentStep(const DataTransferProgress::Snapshot& s) {
    const int copied = s.hasStartedCopy ? 1 : 0;
    if (s.hasEnteredCleanup) return copied ? 5 : 0;
    if (s.hasEnteredEntrySwitch) return 4;
    switch (s.stage) {
        case DataTransferStage::scanning:
            return 1;
        case DataTransferStage::copying:
        case DataTransferStage::synchronizing:
            return copied ? 2 : 0;
        case DataTransferStage::verifying:
            return copied ? 3 : 0;
        case DataTransferStage::switching:
            // An operation that reports its own switch counts as switching only once inside it.
            if (s.tracksEntrySwitchBoundaries) return copied ? 3 : 0;
            return copied ? 4 : 0;
        case DataTransferStage::cleaning:
            return copied ? 5 : 0;
        case DataTransferStage::waiting:
        case DataTransferStage::preparing:
        case DataTransferStage::recovering:
            break;
    }
    // Waiting, preparing and recovering end here, as would a stage the switch does not list.
    return 0;
}

}  // namespace migration_progress

MigrationOverallProgress::MigrationOverallProgress(double fraction, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("MigrationOverallProgress"));
    // Written as a template so that its per cent sign is no placeholder.
    setToolTip(QString::fromStdString(localizedFormat(
        "总体进度包含准备、扫描、复制、磁盘写入、各轮校验、切换及收尾，按阶段估算；全部完成后才达到 100%%。", {})));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(5);
    auto* line = new QHBoxLayout();
    line->addWidget(new ThemedLabel(QString::fromStdString(localized("总体进度（估算）")), systemFont(11),
                                    SystemColors::secondaryLabel(), this));
    line->addStretch(1);
    auto* percent = new ThemedLabel(migration_progress::percentText(fraction), systemFont(11),
                                    SystemColors::secondaryLabel(), this);
    percent->setObjectName(QStringLiteral("percent"));
    line->addWidget(percent);
    column->addLayout(line);
    auto* bar = new QProgressBar(this);
    bar->setRange(0, 1000);
    // Clamped first, because QProgressBar ignores a value outside its range: 1.2 fills the bar at
    // 1000, and 0.4267 becomes 427.
    bar->setValue(static_cast<int>(std::lround(std::min(std::max(fraction, 0.0), 1.0) * 1000)));
    bar->setTextVisible(false);
    bar->setFixedHeight(6);
    bar->setAccessibleName(QString::fromStdString(localized("总体进度")));
    column->addWidget(bar);
}

namespace {
// The corner radius is half the fixed height, which makes the ends round. Colours are resolved at
// each paint, so a repaint picks up the current appearance.
class StepBar : public QWidget {
public:
    StepBar(bool current, QWidget* parent) : QWidget(parent), current_(current) { setFixedHeight(3); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath capsule;
        capsule.addRoundedRect(QRectF(rect()), 1.5, 1.5);
        p.fillPath(capsule, (current_ ? SystemColors::accent() : SystemColors::secondaryLabel().withAlpha(0.25)).resolve(this));
    }

private:
    bool current_;
};
}  // namespace

MigrationDirectorySteps::MigrationDirectorySteps(const DataTransferProgress::Snapshot& snapshot, QWidget* parent)
    : QWidget(parent), current_(migration_progress::currentStep(snapshot)) {
    setObjectName(QStringLiteral("MigrationDirectorySteps"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    const auto labels = migration_progress::stepLabels();
    for (int i = 0; i < static_cast<int>(labels.size()); ++i) {
        const bool current = i == current_;
        auto* cell = new QWidget(this);
        auto* column = new QVBoxLayout(cell);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(5);
        column->addWidget(new StepBar(current, cell));
        auto* label = new ThemedLabel(QString::fromStdString(labels[static_cast<size_t>(i)]),
                                      systemFont(10, current ? QFont::DemiBold : QFont::Normal),
                                      current ? DynamicColor{QColor(0, 72, 180), QColor(130, 190, 255)}
                                              : SystemColors::secondaryLabel(),
                                      cell);
        label->setAlignment(Qt::AlignCenter);
        // An explicit minimum replaces the one the label derives from its text, so a long
        // translation cannot force the row wider.
        label->setMinimumWidth(10);
        column->addWidget(label);
        // Tells assistive technology what sighted users see from colour and weight.
        if (current) cell->setAccessibleDescription(QStringLiteral("selected"));
        row->addWidget(cell, 1);
    }
}

}  // namespace moorwick
