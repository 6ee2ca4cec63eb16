/*
 * Supplies the widget that shows a running transfer, together with a function that feeds it new
 * snapshots. make() uses a factory installed through setFactory() if there is one and otherwise
 * builds the standard card. The factory lives in one slot for the whole process, guarded by a
 * mutex. The card computes nothing between updates: each update() call rewrites its contents from
 * the snapshot it is given.
 */
#include "ui/tasks/TaskProgressContent.hpp"

#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/tasks/TaskPresentation.hpp"
#include "ui/tasks/TaskProgressViews.hpp"

#include <QProgressBar>
#include <QVBoxLayout>

#include <algorithm>
#include <mutex>

namespace moorwick {
namespace data_progress_content {
namespace {

// A static inside a function is created on first use, so the slot and its mutex are ready even for
// a call made during static initialisation elsewhere.
std::mutex& progressContentSlotMutex() {
    static std::mutex m;
    return m;
}

Factory& progressContentSlot() {
    static Factory f;
    return f;
}

}  // namespace

// An empty factory brings the standard card back. Blocks made earlier keep the widget they have.
void setFactory(Factory factory) {
    std::lock_guard lock(progressContentSlotMutex());
    progressContentSlot() = std::move(factory);
}

DataProgressBlock make(QWidget* actions, QWidget* parent) {
    Factory factory;
    {
        // The factory is copied under the lock and called after its release. A factory that itself
        // calls make() or setFactory() would otherwise lock the same mutex twice, and building
        // widgets would hold up other callers.
        std::lock_guard lock(progressContentSlotMutex());
        factory = progressContentSlot();
    }
    if (factory) return factory(actions, parent);
    auto* card = new TaskProgressCard(actions, parent);
    // The function holds a plain pointer to the card and does not keep it alive, so it may be
    // called only while the card exists.
    return {card, [card](const std::string& title, const DataTransferProgress::Snapshot& snapshot,
                         std::optional<double> overall) { card->update(title, snapshot, overall); }};
}

}  // namespace data_progress_content

TaskProgressCard::TaskProgressCard(QWidget* actions, QWidget* parent) : QWidget(parent) {
    setObjectName("taskProgressCard");
    setFixedWidth(460);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(10);
    title_ = new ThemedLabel(QString(), AppDialogTypography::title(), SystemColors::primaryLabel(), this);
    title_->setObjectName("progressTitle");
    title_->wrapping();
    column->addWidget(title_);
    stage_ = new ThemedLabel(QString(), systemFont(13, QFont::Medium), SystemColors::primaryLabel(), this);
    stage_->setObjectName("progressStage");
    column->addWidget(stage_);
    explanation_ = (new ThemedLabel(QString(), systemFont(11), SystemColors::secondaryLabel(), this))->wrapping();
    column->addWidget(explanation_);
    bar_ = new QProgressBar(this);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(6);
    bar_->setRange(0, 1000);
    column->addWidget(bar_);
    bytes_ = new ThemedLabel(QString(), systemFont(11), SystemColors::secondaryLabel(), this);
    bytes_->setObjectName("progressBytes");
    column->addWidget(bytes_);
    file_ = new ThemedLabel(QString(), systemFont(11), SystemColors::secondaryLabel(), this);
    file_->setObjectName("progressFile");
    // A long file name must not push against the card's fixed width, so the label's own width is
    // ignored and update() shortens the text.
    file_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->addWidget(file_);
    times_ = new ThemedLabel(QString(), systemFont(11), SystemColors::secondaryLabel(), this);
    column->addWidget(times_);
    overall_ = new TaskOverallProgress(0, this);
    column->addWidget(overall_);
    steps_ = new TaskDirectorySteps({}, this);
    column->addWidget(steps_);
    // The buttons are optional. When given, they become children of the card and are destroyed
    // with it.
    if (actions) {
        actions->setParent(this);
        column->addSpacing(4);
        column->addWidget(actions);
    }
}

void TaskProgressCard::update(const std::string& title, const DataTransferProgress::Snapshot& s,
                              std::optional<double> overall) {
    title_->setText(QString::fromStdString(title));
    // A step title given by the snapshot replaces the general name of the stage and is translated
    // here. The qualified call is needed because the parameter hides the function of the same
    // name.
    stage_->setText(QString::fromStdString(s.stepTitle.empty() ? moorwick::title(s.stage) : localized(s.stepTitle)));
    // The snapshot's own detail is shown as it stands; the stage's explanation only fills in when
    // it is empty.
    const std::string detail = s.detail.empty() ? explanation(s.stage) : s.detail;
    explanation_->setText(QString::fromStdString(detail));
    explanation_->setVisible(!detail.empty());
    // With an unknown or zero total there is no bar, which also keeps the division below from
    // having zero as divisor.
    const bool bytes = s.totalBytes > 0;
    bar_->setVisible(bytes);
    std::string line;
    if (bytes) {
        // 300 of 1200 bytes give 0.25 and a bar value of 250. The clamp keeps the bar within its
        // range when more bytes were copied than announced.
        const double fraction = std::clamp(static_cast<double>(s.copiedBytes) / static_cast<double>(s.totalBytes), 0.0, 1.0);
        bar_->setValue(static_cast<int>(fraction * 1000));
        line = localizedFormat("%@ / %@（%@）", {LocalizedByteCountFormatter::string(s.copiedBytes),
                                               LocalizedByteCountFormatter::string(s.totalBytes),
                                               task_presentation::percentText(fraction, task_presentation::formattingLocale())
                                                   .toStdString()});
    }
    // Bytes, items and speed are each optional, and the separator is added only when something
    // already stands before it. With no part at all the line is hidden.
    if (s.expectedItems > 0)
        line += (line.empty() ? "" : " · ") +
                localizedFormat("%@ / %@ 项", {std::to_string(s.completedItems), std::to_string(s.expectedItems)});
    if (s.copyBytesPerSecond && *s.copyBytesPerSecond > 0)
        line += (line.empty() ? "" : " · ") +
                localizedFormat("%@/秒", {LocalizedByteCountFormatter::string(static_cast<int64_t>(*s.copyBytesPerSecond))});
    bytes_->setText(QString::fromStdString(line));
    bytes_->setVisible(!line.empty());
    const QString file = QString::fromStdString(s.currentFile);
    // Cutting the middle keeps the start and the end of the name readable. The lower bound of 400
    // serves while the label has no proper width yet; the card leaves 412 inside its margins. The
    // tooltip holds the full name.
    file_->setText(file_->fontMetrics().elidedText(file, Qt::ElideMiddle, std::max(file_->width(), 400)));
    file_->setToolTip(file);
    file_->setVisible(!file.isEmpty());
    // Elapsed times are measured up to the sample, not up to now. A missing start or a sample
    // older than the start gives 0 instead of a negative time: a start at 100 sampled at 175 shows
    // "1:15".
    const double whole = s.startedAt > 0 && s.sampledAt >= s.startedAt ? s.sampledAt - s.startedAt : 0;
    const double stage = s.stageStartedAt > 0 && s.sampledAt >= s.stageStartedAt ? s.sampledAt - s.stageStartedAt : 0;
    times_->setText(localizedTextFormat("已用时 %@ · 当前阶段 %@",
                                        {task_presentation::taskDuration(whole), task_presentation::taskDuration(stage)}));
    overall_->setVisible(overall.has_value());
    // Without an overall value the display is hidden and keeps its last fraction.
    if (overall) overall_->setFraction(*overall);
    steps_->setSnapshot(s);
}

QString TaskProgressCard::stageText() const { return stage_->text(); }
QString TaskProgressCard::bytesText() const { return bytes_->text(); }
// Asks the step list itself, so the answer reflects the snapshot last passed to update().
int TaskProgressCard::highlightedStep() const { return steps_->highlighted(); }

}  // namespace moorwick
