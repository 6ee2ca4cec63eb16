/*
 * Draws the space of two volumes as blocks and passes volume notices to the model behind them.
 * Showing the widget subscribes to mount and unmount notices and starts the model's readings;
 * hiding it undoes both. A notice is queued to the interface thread and handed to the model, whose
 * changed signal brings refresh, which writes the model's current values into both blocks. The
 * blocks keep no snapshot of their own, so refresh can run at any time.
 */
#include "ui/sidebar/SidebarStorageSection.hpp"

#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizedByteCountFormatter.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/workspace/VolumeMountEvents.hpp"
#include "ui/data-browser/ElidedLabel.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/kit/ThemedStyleSheet.hpp"
#include "ui/kit/AppTypography.hpp"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

#include <cmath>

namespace moorwick {
namespace {

QString storageText(const std::string& source) { return QString::fromStdString(localized(source)); }

QFont sectionFont(QFont::Weight weight = QFont::Normal) { return systemFont(11, weight); }

// Figures that change every few seconds should not jitter: the desktop's
// interface fonts draw digits of one width, so the plain font is used.
QFont tabularFont() { return sectionFont(); }

// Hyphens become underscores, the form of QLocale's own names: pt-BR turns into pt_BR. The locale
// is built at each call, so a changed formatting locale is used from the next text on.
QLocale sidebarLocale() {
    return QLocale(QString::fromStdString(LanguageManager::shared().formattingLocale()).replace('-', '_'));
}

QString sizeText(int64_t bytes) { return QString::fromStdString(LocalizedByteCountFormatter::string(bytes)); }

void secondary(QLabel* label) {
    themed_style::apply(label, [](Appearance appearance) {
        return QStringLiteral("color: %1;").arg(cssColor(SystemColors::secondaryLabel().resolve(appearance)));
    });
}

}  // namespace

CapacityBar::CapacityBar(QWidget* parent) : QWidget(parent) {
    setFixedHeight(5);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// A share outside 0 to 1 is clamped, so 1.2 draws and reports a full bar.
void CapacityBar::setFraction(double fraction) {
    fraction_ = std::clamp(fraction, 0.0, 1.0);
    update();
}

void CapacityBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = rect();
    QPainterPath capsule;
    capsule.addRoundedRect(box, box.height() / 2, box.height() / 2);
    // The clip gives the used part the capsule's round ends; the plain rectangle filled below
    // would otherwise have square corners.
    p.setClipPath(capsule);
    p.fillPath(capsule, SystemColors::secondaryLabel().withAlpha(0.15).resolve(this));
    QRectF used = box;
    used.setWidth(box.width() * fraction_);
    // The painter does not mirror by itself: at 0.25 a bar 120 wide fills 0 to 30, or 90 to 120 in
    // a right-to-left layout.
    if (layoutDirection() == Qt::RightToLeft) used.moveRight(box.right());
    p.fillRect(used, SystemColors::accent().resolve(this));
}

SpaceUsageBlock::SpaceUsageBlock(const QString& title, QWidget* parent) : QWidget(parent), title_(title) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* header = new QHBoxLayout();
    header->setSpacing(4);
    // A long name in some languages shortens itself before the percentage.
    auto* titleLabel = new ElidedLabel(title, sectionFont(QFont::Medium), SystemColors::primaryLabel(), Qt::ElideRight, this);
    header->addWidget(titleLabel, 1);
    percent_ = new QLabel(this);
    percent_->setObjectName("percent");
    percent_->setFont(tabularFont());
    secondary(percent_);
    header->addWidget(percent_);
    column->addLayout(header);

    status_ = new QLabel(this);
    status_->setObjectName("status");
    status_->setFont(sectionFont());
    secondary(status_);
    column->addWidget(status_);

    // The bar and the summary share one parent, so show hides or reveals both in one step.
    figures_ = new QWidget(this);
    auto* figures = new QVBoxLayout(figures_);
    figures->setContentsMargins(0, 0, 0, 0);
    figures->setSpacing(4);
    bar_ = new CapacityBar(figures_);
    bar_->setAccessibleName(title + QStringLiteral(" · ") + storageText("使用率"));
    figures->addWidget(bar_);
    summary_ = new QLabel(figures_);
    summary_->setObjectName("summary");
    summary_->setFont(tabularFont());
    secondary(summary_);
    figures->addWidget(summary_);
    column->addWidget(figures_);
}

// Without a snapshot, hasRead tells a reading that failed from one that has not come back yet.
// This form hides QWidget::show() for callers holding this type, so the block itself is shown
// through setVisible.
void SpaceUsageBlock::show(const std::optional<StorageSpaceSnapshot>& snapshot, bool hasRead) {
    percent_->setVisible(snapshot.has_value());
    status_->setVisible(!snapshot);
    figures_->setVisible(snapshot.has_value());
    if (!snapshot) {
        status_->setText(storageText(hasRead ? "无法读取" : "正在检查…"));
        return;
    }
    const double used = snapshot->usedFraction();
    percent_->setText(SidebarStorageSection::percentText(used));
    bar_->setFraction(used);
    // The description keeps two decimals where the label rounds: 0.4567 is read out as 45.67
    // percent and shown as 46.
    bar_->setAccessibleDescription(sidebarLocale().toString(used * 100, 'f', 2) + sidebarLocale().percent());
    summary_->setText(storageText("空余") + QStringLiteral(" ") + sizeText(snapshot->available));
    summary_->setToolTip(SidebarStorageSection::usedAndTotalHelpText(*snapshot));
}

// Rounding comes before formatting, so halves go away from zero: 0.125 gives 12.5 and then 13.
QString SidebarStorageSection::percentText(double fraction) {
    const QLocale locale = sidebarLocale();
    return locale.toString(std::round(fraction * 100), 'f', 0) + locale.percent();
}

// The used size is total minus available: 500 GB with 200 GB available reads as 300 GB used.
QString SidebarStorageSection::usedAndTotalHelpText(const StorageSpaceSnapshot& s) {
    return storageText("已用") + QStringLiteral(" ") + sizeText(s.total - s.available) + QStringLiteral(" · ") +
           storageText("总容量") + QStringLiteral(" ") + sizeText(s.total);
}

SidebarStorageSection::SidebarStorageSection(QWidget* parent) : SidebarStorageSection(SidebarStorageModel::Sources{}, parent) {}

SidebarStorageSection::SidebarStorageSection(SidebarStorageModel::Sources sources, QWidget* parent)
    : QWidget(parent), model_(new SidebarStorageModel(std::move(sources), this)) {
    setObjectName("storageSection");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(6, 0, 6, 0);
    column->setSpacing(12);
    local_ = new SpaceUsageBlock(storageText("本机磁盘"), this);
    local_->setObjectName("localSpace");
    target_ = new SpaceUsageBlock(storageText("目标存储"), this);
    target_->setObjectName("targetSpace");
    column->addWidget(local_);
    column->addWidget(target_);
    connect(model_, &SidebarStorageModel::changed, this, &SidebarStorageSection::refresh);
    // The model reads nothing before the section is shown, so this first call puts the blocks in
    // their checking state.
    refresh();
}

// When the QWidget destructor runs, the hideEvent override can no longer be reached, so the
// subscriptions are ended here. The model is still alive at this point; it is deleted later as a
// child.
SidebarStorageSection::~SidebarStorageSection() { observeVolumes(false); }

void SidebarStorageSection::refresh() {
    local_->show(model_->localSpace(), model_->hasReadLocal());
    target_->setVisible(model_->showsTargetBlock());
    target_->show(model_->targetSpace(), model_->hasReadTarget());
}

void SidebarStorageSection::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Subscribing comes before the readings start, so a volume change during the first reading is
    // not missed.
    observeVolumes(true);
    model_->setOnScreen(true);
}

void SidebarStorageSection::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    observeVolumes(false);
    model_->setOnScreen(false);
}

// Existing tokens are removed in either case, so a repeated call with true does not register the
// observers twice.
void SidebarStorageSection::observeVolumes(bool observe) {
    auto& center = workspace::notificationCenter();
    for (auto token : volumeObservers_) center.removeObserver(token);
    volumeObservers_.clear();
    if (!observe) return;
    // Notifications arrive on the monitor's thread; the model lives on the interface thread.
    QPointer<SidebarStorageModel> model(model_);
    // Builds the observer for one kind of notice. The call is posted to the application object, so
    // the monitor's thread does not use the model, and the QPointer is tested on the interface
    // thread. An empty object becomes an absent volume.
    auto deliver = [model](bool willUnmount) {
        return [model, willUnmount](const std::string&, const std::string& object) {
            std::optional<std::string> volume;
            if (!object.empty()) volume = object;
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [model, willUnmount, volume] {
                    if (!model) return;
                    if (willUnmount) model->volumeWillUnmount(volume);
                    else model->volumeDidMountOrUnmount(volume);
                },
                Qt::QueuedConnection);
        };
    };
    volumeObservers_.push_back(center.addObserver(workspace::notification::willUnmount,
                                                  NotificationCenter::ObjectObserver(deliver(true))));
    for (const char* name : {workspace::notification::didMount, workspace::notification::didUnmount})
        volumeObservers_.push_back(center.addObserver(name, NotificationCenter::ObjectObserver(deliver(false))));
}

}  // namespace moorwick
