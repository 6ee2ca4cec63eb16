/*
 * Builds the whole progress card in its constructor from one snapshot, and paints the rounded
 * background behind it. The snapshot goes into the model first, and nearly all texts are then read
 * from that model, so no widget is updated later. The column runs from title to timing; stage,
 * statistics and notices sit in a scroll area that absorbs the height left over in the fixed card.
 * Parts whose value is absent are not created at all.
 */
#include "ui/data-browser/DataDirProgressContent.hpp"

#include "ui/data-browser/ElidedLabel.hpp"
#include "ui/kit/ActivityIndicator.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/MigrationProgressViews.hpp"
#include "ui/kit/ThemedLabel.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>

namespace moorwick {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// The system font's digits are of equal width already.
QFont monospacedDigits(double size, QFont::Weight weight = QFont::Normal) { return systemFont(size, weight); }

// The colour is resolved against the parent once and written into the style sheet as fixed text,
// unlike the card's own colours, which are resolved on every paint.
QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background-color: %1; border: none;")
                            .arg(cssColor(SystemColors::primary().withAlpha(0.1).resolve(parent))));
    return line;
}

}  // namespace

DataDirProgressContent::DataDirProgressContent(const QString& title, const DataTransferProgress::Snapshot& snapshot,
                                               std::optional<double> overallProgress, QWidget* actions, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("DataDirProgressContent"));
    // Must come before any call on model_, because each text below is derived from this copy of
    // the snapshot.
    model_.snapshot = snapshot;
    // With margins of 24 on each side, 412 by 402 remains for the content.
    setFixedSize(cardWidth, cardHeight);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);

    auto* heading = new ThemedLabel(title, systemFont(13, QFont::DemiBold), SystemColors::primaryLabel(), this);
    heading->setObjectName(QStringLiteral("title"));
    heading->wrapping();
    heading->setToolTip(title);
    // The height is fixed so that a long title cannot push the rest down; the tooltip holds the
    // full text.
    heading->setFixedHeight(34);
    heading->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    heading->setProperty("elidesText", true);
    column->addWidget(heading);
    // Tests for presence, not for the value, so a progress of 0 still shows its bar.
    if (overallProgress) column->addWidget(new MigrationOverallProgress(*overallProgress, this));

    auto* target = new QHBoxLayout();
    // Cutting in the middle keeps both the label's lead-in and the end of the name visible, and
    // the tooltip gives the full path.
    auto* folder = new ElidedLabel(q(model_.targetText()), systemFont(12, QFont::Medium), SystemColors::primaryLabel(),
                                   Qt::ElideMiddle, this);
    folder->setObjectName(QStringLiteral("target"));
    folder->setToolTip(q(snapshot.directoryPath));
    target->addWidget(folder, 1);
    if (const auto counter = model_.counterText()) {
        auto* count = new ThemedLabel(q(*counter), monospacedDigits(11), SystemColors::secondaryLabel(), this);
        count->setObjectName(QStringLiteral("counter"));
        target->addWidget(count);
    }
    // A layout has no fixed height of its own, so a holder widget gives this row one. Its margins
    // are cleared because a layout set on a widget otherwise takes the style's default margins.
    auto* targetHolder = new QWidget(this);
    target->setContentsMargins(0, 0, 0, 0);
    targetHolder->setLayout(target);
    targetHolder->setFixedHeight(18);
    column->addWidget(targetHolder);
    column->addWidget(new MigrationDirectorySteps(snapshot, this));

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    // Created without a parent; setWidget below hands it to the scroll area, which then owns it
    // and all its labels.
    auto* details = new QWidget();
    auto* lines = new QVBoxLayout(details);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(14);
    auto* stage = new QVBoxLayout();
    stage->setSpacing(10);
    auto* stageLine = new QHBoxLayout();
    stageLine->setSpacing(10);
    stageLine->addWidget(new ActivityIndicator(16, details));
    auto* stageTitle = new ThemedLabel(q(model_.stageTitle()), systemFont(13, QFont::DemiBold), SystemColors::primaryLabel(),
                                       details);
    stageTitle->setObjectName(QStringLiteral("stageTitle"));
    stageTitle->wrapping();
    stageLine->addWidget(stageTitle, 1);
    // Empty outside copying or when the total is unknown; the percentage and the bar both depend
    // on it, so they appear and vanish together.
    const auto fraction = model_.copyFraction();
    if (fraction) {
        auto* percent = new ThemedLabel(migration_progress::percentText(*fraction), monospacedDigits(13, QFont::Medium),
                                        SystemColors::primaryLabel(), details);
        percent->setObjectName(QStringLiteral("copyPercent"));
        stageLine->addWidget(percent);
    }
    stage->addLayout(stageLine);
    if (fraction) {
        auto* bar = new QProgressBar(details);
        bar->setObjectName(QStringLiteral("copyBar"));
        bar->setRange(0, 1000);
        // The range of 1000 gives steps of a tenth of a percent: 0.4567 becomes 457. The fraction
        // is already limited to 0 to 1, so the value stays in range.
        bar->setValue(static_cast<int>(std::lround(*fraction * 1000)));
        bar->setTextVisible(false);
        bar->setFixedHeight(6);
        // The namespace is needed because the constructor's title parameter hides the function of
        // the same name.
        bar->setAccessibleName(q(moorwick::title(model_.shownStage())));
        stage->addWidget(bar);
    }
    auto* explanation = new ThemedLabel(q(model_.explanation()), systemFont(12), SystemColors::secondaryLabel(), details);
    explanation->setObjectName(QStringLiteral("explanation"));
    explanation->wrapping();
    stage->addWidget(explanation);
    lines->addLayout(stage);
    if (const auto stats = model_.statistics()) {
        auto* line = new QHBoxLayout();
        auto* left = new ThemedLabel(q(stats->left), monospacedDigits(12), SystemColors::primaryLabel(), details);
        left->setObjectName(QStringLiteral("statistics"));
        line->addWidget(left);
        line->addStretch(1);
        if (stats->right) {
            auto* right = new ThemedLabel(q(*stats->right), monospacedDigits(12), SystemColors::primaryLabel(), details);
            right->setObjectName(QStringLiteral("statisticsRight"));
            line->addWidget(right);
        }
        lines->addLayout(line);
    }
    if (!snapshot.currentFile.empty()) {
        auto* file = new ElidedLabel(q(snapshot.currentFile), systemFont(11), SystemColors::secondaryLabel(),
                                     Qt::ElideMiddle, details);
        file->setObjectName(QStringLiteral("currentFile"));
        lines->addWidget(file);
    }
    if (const auto stall = model_.stallNotice()) {
        auto* notice = new ThemedLabel(q(*stall), systemFont(11), SystemColors::secondaryLabel(), details);
        notice->setObjectName(QStringLiteral("stallNotice"));
        notice->wrapping();
        lines->addWidget(notice);
    }
    // Takes up spare height so that a few lines stay at the top instead of spreading out.
    lines->addStretch(1);
    scroll->setWidget(details);
    // The only stretching entry in the column. Longer details scroll here, and the timing row and
    // actions stay in place at the bottom.
    column->addWidget(scroll, 1);
    column->addWidget(divider(this));
    auto* timing = new QHBoxLayout();
    auto* elapsed = new ThemedLabel(q(model_.elapsedText()), monospacedDigits(11), SystemColors::secondaryLabel(), this);
    elapsed->setObjectName(QStringLiteral("elapsed"));
    timing->addWidget(elapsed);
    timing->addStretch(1);
    auto* stageTime = new ThemedLabel(q(model_.stageElapsedText()), monospacedDigits(11), SystemColors::secondaryLabel(), this);
    stageTime->setObjectName(QStringLiteral("stageElapsed"));
    timing->addWidget(stageTime);
    column->addLayout(timing);
    // Null means no actions, and then the second divider is left out as well. Otherwise the card
    // becomes the parent and deletes the widget with itself, so the caller must not delete it
    // after the card is gone.
    if (actions) {
        column->addWidget(divider(this));
        actions->setParent(this);
        column->addWidget(actions);
    }
}

void DataDirProgressContent::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    // The inset of 1 leaves room for the outline, which is centred on the path and would otherwise
    // be cut off at the widget's edge. The corners outside the path are left unpainted.
    card.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 16, 16);
    const bool dark = appearanceOf(this) == Appearance::dark;
    // A shade deeper than the window in the dark, so the accent of the current step reads on it.
    p.fillPath(card, dark ? QColor(40, 40, 40) : QColor(255, 255, 255));
    p.setPen(QPen(SystemColors::primary().withAlpha(0.08).resolve(this), 1));
    p.drawPath(card);
}

}  // namespace moorwick
