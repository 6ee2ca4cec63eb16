/*
 * Keeps a switch in step with the stored notification setting and shows a hint row, with a button
 * to the system settings, while notifications are on but the system denies them. A flip of the
 * switch goes through setEnabled, which stores the value and may ask for permission. refreshStatus
 * runs on each show and on each return to the foreground. Both hand their slow part to the
 * background runner and finish in render, guarded by a shared flag in case the card is gone by
 * then.
 */
#include "ui/whats-new/WhatsNewNotificationToggleCard.hpp"

#include "platform/defaults/UserDefaults.hpp"
#include "ui/kit/AppSettingsViews.hpp"
#include "ui/kit/AppTypography.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/ThemedLabel.hpp"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace moorwick {

namespace {
// The pointers in Services are borrowed, not owned. Whatever is passed in must outlive the card,
// and the notification service must also outlive any background job still using it.
UserDefaults& defaultsOf(const WhatsNewNotificationToggleCard::Services& s) {
    return s.defaults ? *s.defaults : UserDefaults::standard();
}
MigrationNotificationService& serviceOf(const WhatsNewNotificationToggleCard::Services& s) {
    return s.notifications ? *s.notifications : MigrationNotificationService::shared();
}
}  // namespace

WhatsNewNotificationToggleCard::WhatsNewNotificationToggleCard(Services services, QWidget* parent)
    : EditorialCard(14, parent), services_(std::move(services)) {
    // Filled in before anything can start a job, so setEnabled and refreshStatus call it without a
    // check.
    if (!services_.run) services_.run = runInBackground;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* top = new QHBoxLayout();
    top->setSpacing(12);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(3);
    texts->addWidget(new ThemedLabel(localizedText("迁移结果系统通知"), systemFont(13.5, QFont::DemiBold),
                                     SystemColors::primaryLabel(), this));
    texts->addWidget((new ThemedLabel(localizedText("迁移完成或遇到异常需要处理时，通过 macOS 系统通知提醒你。"),
                                      systemFont(12), SystemColors::secondaryLabel(), this))
                         ->wrapping());
    top->addLayout(texts, 1);
    switch_ = new AppSwitch(this);
    switch_->setAccessibleName(localizedText("迁移结果系统通知"));
    // Set before toggled is connected below, so building the card neither writes the setting nor
    // asks for permission.
    switch_->setChecked(isEnabled());
    top->addWidget(switch_, 0, Qt::AlignVCenter);
    column->addLayout(top);

    divider_ = new QFrame(this);
    divider_->setFrameShape(QFrame::HLine);
    divider_->setFixedHeight(1);
    column->addWidget(divider_);
    // Text and button share this one parent, so render hides or shows the whole row by a single
    // widget.
    hint_ = new QWidget(this);
    auto* hintRow = new QHBoxLayout(hint_);
    hintRow->setContentsMargins(0, 0, 0, 0);
    hintRow->setSpacing(10);
    hintRow->addWidget((new ThemedLabel(localizedText("系统通知权限未开启，请前往系统设置允许 Moorwick 发送通知。"),
                                        systemFont(12), SystemColors::secondaryLabel(), hint_))
                           ->wrapping(),
                       1);
    settings_ = new StyledButton(localizedText("打开系统通知设置"), StyledButton::Look::bordered, hint_);
    settings_->setFont(systemFont(11));
    hintRow->addWidget(settings_, 0, Qt::AlignVCenter);
    column->addWidget(hint_);
    connect(settings_, &QPushButton::clicked, this, [this] {
        if (services_.openSystemSettings) services_.openSystemSettings();
        else MigrationNotificationService::openSystemNotificationSettings();
    });
    connect(switch_, &QAbstractButton::toggled, this, [this](bool on) { setEnabled(on); });
    // A permission granted or withdrawn while the program was in the background shows on return.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) refreshStatus();
    });
    // Uses the permission status the service holds now; the first show then asks for a fresh one.
    render();
}

// Cleared before the members go, so a reply arriving during destruction sees false; afterwards
// lock() yields null.
WhatsNewNotificationToggleCard::~WhatsNewNotificationToggleCard() { *alive_ = false; }

bool WhatsNewNotificationToggleCard::isEnabled() const {
    return serviceOf(services_).isEnabled();
}

void WhatsNewNotificationToggleCard::setEnabled(bool on) {
    // Has to be read before the new value is stored, otherwise the change from off to on could not
    // be told.
    const bool was = isEnabled();
    defaultsOf(services_).set(MigrationNotificationService::enabledKey, on);
    {
        // When code rather than the user calls setEnabled, setChecked would emit toggled and enter
        // this method a second time.
        QSignalBlocker block(switch_);
        switch_->setChecked(on);
    }
    render();
    // Only off to on goes further; on to on, or any turn to off, has been stored and drawn
    // already.
    if (!on || was) return;
    // Turning it on asks the system once, when it was never asked; the answer shows at once.
    auto* service = &serviceOf(services_);
    std::weak_ptr<bool> alive = alive_;
    // The job captures the service alone and never this, so it can finish even after the card is
    // deleted.
    services_.run([service] { service->requestAuthorizationIfNeeded(); },
                  [this, alive] {
                      if (auto a = alive.lock(); a && *a) render();
                  });
}

// A denied permission matters only while the switch is on, and a status other than denied shows no
// hint.
bool WhatsNewNotificationToggleCard::showsPermissionHint() const {
    return isEnabled() &&
           serviceOf(services_).authorizationStatus() == MigrationNotificationService::AuthorizationStatus::denied;
}

void WhatsNewNotificationToggleCard::refreshStatus() {
    auto* service = &serviceOf(services_);
    std::weak_ptr<bool> alive = alive_;
    // wait() blocks until the system has answered, which would freeze the window if it ran outside
    // the background job.
    services_.run([service] { service->refreshAuthorizationStatus().wait(); },
                  [this, alive] {
                      if (auto a = alive.lock(); a && *a) render();
                  });
}

void WhatsNewNotificationToggleCard::showEvent(QShowEvent* event) {
    EditorialCard::showEvent(event);
    refreshStatus();
}

void WhatsNewNotificationToggleCard::render() {
    const bool hint = showsPermissionHint();
    divider_->setVisible(hint);
    hint_->setVisible(hint);
}

}  // namespace moorwick
