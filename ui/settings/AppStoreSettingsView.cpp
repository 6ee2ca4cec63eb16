/*
 * Assembles the settings page: a tab bar over an area in which the pages share one place and the
 * selected one is active. The general page is built at once and the others when first selected, so
 * pointers to their sections are null until then and are checked before use. refreshTabs() brings
 * the buttons, the readiness dot and the pages in line with selected_ and hovered_. Changes in the
 * store arrive at settingChanged(), which passes them to the sections and services concerned. Work
 * on the notification permission goes through the services' runner, and its completions check
 * alive_ before touching the view.
 */
#include "platform/portable/TextKey.hpp"
#include "ui/kit/AppAppearance.hpp"
#include "ui/settings/AppStoreSettingsView.hpp"

#include "agents/AppLibraryAgentSync.hpp"
#include "integration/appstore/AppStoreExternalInstallSettings.hpp"
#include "privileged/LaunchReadinessChecker.hpp"
#include "tasks/MigrationNotificationService.hpp"
#include "ui/branding/AppIconPickerView.hpp"
#include "ui/kit/AppPageVisibility.hpp"
#include "ui/kit/AppSettingsStyle.hpp"
#include "ui/kit/AppSettingsViews.hpp"
#include "ui/kit/InterfaceObservation.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/permissions/PermissionViews.hpp"
#include "ui/settings/AppStoreExternalInstallSection.hpp"
#include "ui/settings/ExternalDirectoryNamingSettingsView.hpp"
#include "ui/settings/GeneralSections.hpp"
#include "ui/settings/LogSettingsSection.hpp"
#include "ui/settings/MigrationSections.hpp"
#include "ui/settings/SettingsWidgets.hpp"
#include "ui/settings/UpdateSettingsSection.hpp"
#include "ui/update/AppUpdateSheet.hpp"

#include <QApplication>
#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

namespace moorwick {
namespace {

constexpr int maximumWidth = 760;
// This is also the order of the buttons in the bar. tabBar(), eventFilter() and refreshTabs() all
// walk this list, so a tab missing here would have no button.
const AppStoreSettingsView::SettingsTab allTabs[] = {AppStoreSettingsView::SettingsTab::general,
                                                     AppStoreSettingsView::SettingsTab::migration,
                                                     AppStoreSettingsView::SettingsTab::logsAndAbout};

// A column at most 760 points wide, at the leading side, centred in the full width.
QWidget* centred(QWidget* content, QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    content->setParent(holder);
    content->setMaximumWidth(maximumWidth);
    content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The factors 1, 100 and 1 give the content nearly all the width until its maximum stops it.
    // In 600 points it gets about 588, with 6 on each side; in 1160 it stops at 760 and each side
    // takes 200.
    row->addWidget(content, 100);
    row->addStretch(1);
    return holder;
}

}  // namespace

// These strings become the object names of the buttons and, after "page-", of the scroll areas, so
// a search by name depends on them. general leaves the switch and shares the return below it with
// a value outside the enumeration.
const char* AppStoreSettingsView::rawValue(SettingsTab tab) {
    switch (tab) {
        case SettingsTab::migration: return "migration";
        case SettingsTab::logsAndAbout: return "logsAndAbout";
        case SettingsTab::general: break;
    }
    return "general";
}

// Gives the key and not the translation; tabBar() passes it through localizedText().
const char* AppStoreSettingsView::title(SettingsTab tab) {
    switch (tab) {
        case SettingsTab::migration: return textKey("迁移与存储");
        case SettingsTab::logsAndAbout: return textKey("日志与关于");
        case SettingsTab::general: break;
    }
    return textKey("常规与准备");
}

AppStoreSettingsView::AppStoreSettingsView(SettingsPageServices services, std::optional<SettingsTab> initialTab,
                                           QWidget* parent)
    : QWidget(parent), services_(services.completed()), selected_(initialTab.value_or(SettingsTab::general)) {
    setObjectName("settingsPage");
    setFont(AppSettingsStyle::bodyFont());
    // Every card and label on the page takes its appearance from the canvas.
    AppAppearance::paintCanvas(this, AppSettingsStyle::canvasBackground());
    // The sections built further down are given *store_, so it has to exist before the first
    // buildPage().
    store_ = std::make_unique<SettingsStore>(*services_.defaults);
    externalDrivePath_ = store_->text(settings_keys::externalDrivePath);
    // The page's own readiness model, unless it was given one; its results go to the shared summary.
    readiness_ = services_.readiness ? services_.readiness : std::make_shared<ReadinessCheckModel>();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(tabBar());
    pageArea_ = new QWidget(this);
    // A single grid cell takes all the pages, so each fills the area and switching tabs changes
    // only which one is active.
    new QGridLayout(pageArea_);
    pageArea_->layout()->setContentsMargins(0, 0, 0, 0);
    column->addWidget(pageArea_, 1);
    connect(store_.get(), &SettingsStore::changed, this, &AppStoreSettingsView::settingChanged);
    readinessObserver_ =
        services_.permissionReadiness->addObserver(coalescedOnInterface(this, [this] { refreshTabs(); }));
    // An installation about to start closes the classic mode's acknowledgement.
    new AppUpdatePresentationDismissal(this, [this] {
        if (classic_) classic_->closeAcknowledgement();
    });
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        // Before the first showing this does nothing; showEvent() makes the first refresh.
        if (state == Qt::ApplicationActive && appeared_) refreshOnAppearance();
    });
    buildPage(SettingsTab::general);
    if (selected_ != SettingsTab::general) buildPage(selected_);
    refreshTabs();
}

// The completions hold their own copy of the shared flag, so they can still read it, now false,
// after the view is gone. The observer has to be taken back by hand because the summary belongs to
// the services and not to this page.
AppStoreSettingsView::~AppStoreSettingsView() {
    *alive_ = false;
    services_.permissionReadiness->removeObserver(readinessObserver_);
}

QWidget* AppStoreSettingsView::tabBar() {
    auto* bar = new QWidget(this);
    bar->setObjectName("settingsTabBar");
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    for (SettingsTab tab : allTabs) {
        auto* button = new SettingsTabButton(localizedText(title(tab)));
        button->setObjectName(QString::fromUtf8(rawValue(tab)));
        // Enter and Leave of the button reach eventFilter() this way and drive hovered_.
        button->installEventFilter(this);
        connect(button, &QAbstractButton::clicked, this, [this, tab] { selectTab(tab); });
        buttons_[tab] = button;
        row->addWidget(button);
    }
    row->addStretch();
    auto* inner = new QWidget();
    inner->setLayout(row);
    auto* outer = new QVBoxLayout(bar);
    outer->setContentsMargins(24, 16, 24, 10);
    outer->addWidget(centred(inner, bar));
    // The line along the bar's bottom edge.
    auto* holder = new QWidget(this);
    auto* stack = new QVBoxLayout(holder);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    bar->setParent(holder);
    stack->addWidget(bar);
    auto* line = settingsDivider(holder);
    line->setStyleSheet(QStringLiteral("color: rgba(128,128,128,115);"));
    stack->addWidget(line);
    return holder;
}

bool AppStoreSettingsView::eventFilter(QObject* watched, QEvent* event) {
    for (SettingsTab tab : allTabs) {
        if (watched != buttons_[tab]) continue;
        if (event->type() == QEvent::Enter) pointerEntered(tab);
        if (event->type() == QEvent::Leave) pointerLeft(tab);
    }
    // The event is only watched here: handing it to the base class leaves the button to handle it
    // as well.
    return QWidget::eventFilter(watched, event);
}

void AppStoreSettingsView::pointerEntered(SettingsTab tab) {
    hovered_ = tab;
    refreshTabs();
}

// When the pointer goes from general to migration, Enter for migration may come first; the late
// Leave for general then finds hovered_ at migration and keeps it.
void AppStoreSettingsView::pointerLeft(SettingsTab tab) {
    // Entering the next button first is not undone by leaving this one late.
    if (hovered_ == tab) hovered_.reset();
    refreshTabs();
}

void AppStoreSettingsView::selectTab(SettingsTab tab) {
    selected_ = tab;
    // Comes before refreshTabs(), so that a page made just now is already in pages_ when the
    // active one is set.
    buildPage(tab);
    refreshTabs();
}

// Null until buildPage() has made the page; buildPage() relies on this to make each page once.
QWidget* AppStoreSettingsView::page(SettingsTab tab) const {
    auto found = pages_.find(tab);
    return found == pages_.end() ? nullptr : found->second;
}

QScrollArea* AppStoreSettingsView::scrollArea(SettingsTab tab) const {
    auto* p = page(tab);
    return p ? qobject_cast<QScrollArea*>(p) : nullptr;
}

// The dot belongs to the general tab while another is selected, and takes the summary's level;
// otherwise a button gets no level. With migration selected and a problem reported, the general
// button carries the dot, and selecting general takes it away.
void AppStoreSettingsView::refreshTabs() {
    for (SettingsTab tab : allTabs) {
        auto* button = buttons_[tab];
        button->setSelected(tab == selected_);
        button->setHovered(hovered_ == tab);
        // A readiness problem stays in sight from the other tabs.
        button->dot()->setLevel(tab == SettingsTab::general && tab != selected_ ? services_.permissionReadiness->level()
                                                                               : std::nullopt);
        button->updateGeometry();
    }
    for (auto& [tab, widget] : pages_) AppPageVisibility::setActive(widget, tab == selected_);
}

QWidget* AppStoreSettingsView::buildPage(SettingsTab tab) {
    // Selecting a tab again returns the page already made, so its sections keep their state and
    // the section pointers are not replaced.
    if (auto* built = page(tab)) return built;
    auto* content = new QWidget();
    auto* sections = new QVBoxLayout(content);
    sections->setContentsMargins(0, 0, 0, 0);
    sections->setSpacing(18);
    switch (tab) {
        case SettingsTab::general:
            readinessSection_ = new ReadinessSection(readiness_, services_, [this] { refreshAppStoreInstall(); }, content);
            sections->addWidget(readinessSection_);
            sections->addWidget(new AppIconSettingsSection(services_.icons, content));
            agents_ = new BackgroundAgentsSection(*store_, services_, content);
            sections->addWidget(agents_);
            taskCenter_ = new TaskCenterSection(*store_, services_, content);
            sections->addWidget(taskCenter_);
            searchExclusion_ = new SearchExclusionSection(services_, content);
            sections->addWidget(searchExclusion_);
            break;
        case SettingsTab::migration:
            migration_ = new MigrationBehaviourSection(*store_, services_, content);
            sections->addWidget(migration_);
            naming_ = new ExternalDirectoryNamingSettingsView(externalDrivePath_, services_, content);
            sections->addWidget(naming_);
            classic_ = new ClassicModeSection(*store_, services_, content);
            sections->addWidget(classic_);
            break;
        case SettingsTab::logsAndAbout: {
            update_ = new UpdateSettingsSection(true, services_, content);
            sections->addWidget(update_);
            auto* group = new AppSettingsGroup(localizedText("日志设置"), nullptr, content);
            log_ = new LogSettingsSection(*store_, services_, group->card());
            group->card()->addRow(log_);
            sections->addWidget(group);
            // A log section made after the first showing has missed refreshOnAppearance(), so it
            // is brought up to date here. One made earlier is left to that call.
            if (appeared_) log_->refreshLogSettingsState();
            break;
        }
    }
    auto* footer = (new ThemedLabel(localizedText("更改设置后，请刷新应用列表以查看效果"), AppSettingsStyle::secondaryFont(),
                                    SystemColors::secondaryLabel(), content))
                       ->wrapping();
    footer->setContentsMargins(4, 2, 4, 0);
    sections->addWidget(footer);
    sections->addStretch();
    QWidget* built = scrollPage(tab, content);
    pages_[tab] = built;
    static_cast<QGridLayout*>(pageArea_->layout())->addWidget(built, 0, 0);
    return built;
}

QWidget* AppStoreSettingsView::scrollPage(SettingsTab tab, QWidget* content) {
    auto* scroll = new QScrollArea(pageArea_);
    scroll->setObjectName(QStringLiteral("page-") + QString::fromUtf8(rawValue(tab)));
    // The holder follows the viewport's width, so with the horizontal bar off the wrapping labels
    // break their lines to fit and the page scrolls only in height.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* holder = new QWidget();
    holder->setAutoFillBackground(false);
    auto* margins = new QVBoxLayout(holder);
    margins->setContentsMargins(24, 16, 24, 24);
    margins->addWidget(centred(content, holder));
    scroll->setWidget(holder);
    scroll->viewport()->setAutoFillBackground(false);
    return scroll;
}

void AppStoreSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only the first showing refreshes here; coming back from another program is handled by the
    // connection made in the constructor.
    if (appeared_) return;
    appeared_ = true;
    refreshOnAppearance();
}

void AppStoreSettingsView::refreshOnAppearance() {
    refreshAppStoreInstall();
    if (log_) log_->refreshLogSettingsState();
    refreshNotificationStatus();
}

void AppStoreSettingsView::refreshAppStoreInstall() {
    const std::string path = store_->text(settings_keys::externalDrivePath);
    // An empty stored path is passed on as no value, while one such as /Volumes/Archive goes
    // through as it is. The migration section is refreshed only after the settings object, so that
    // it finds the new state.
    services_.appStoreInstall->refresh(path.empty() ? std::nullopt : std::optional<std::string>(path));
    if (migration_) migration_->refresh();
}

void AppStoreSettingsView::refreshNotificationStatus() {
    auto* notifications = services_.notifications;
    // wait() blocks until the status is there, so it belongs in the work given to run and not in
    // this method. The work captures the service pointer alone, so it does not need the view, but
    // the service has to outlive it.
    services_.run([notifications] { notifications->refreshAuthorizationStatus().wait(); },
                  [this, alive = alive_] {
                      if (*alive && taskCenter_) taskCenter_->refresh();
                  });
}

void AppStoreSettingsView::settingChanged(const QString& key) {
    const std::string k = key.toStdString();
    // The signal carries only the key, so the new value is read from the store.
    if (k == settings_keys::migrationNotificationsEnabled && store_->flag(settings_keys::migrationNotificationsEnabled)) {
        // Asks for the permission only when it has not been decided; switching off asks nothing.
        auto* notifications = services_.notifications;
        services_.run([notifications] { notifications->requestAuthorizationIfNeeded(); },
                      [this, alive = alive_] {
                          if (*alive && taskCenter_) taskCenter_->refresh();
                      });
    }
    // Unlike the notification switch above, these two count in both directions, on and off.
    if (k == settings_keys::diskMaintenanceEnabled || k == settings_keys::updateGuardianEnabled)
        services_.agentSync->selectionDidChange();
    if (k == settings_keys::externalDrivePath) {
        // The member is updated as well as the naming section, because buildPage() starts that
        // section from it: a migration page built later gets the new path, and one already built
        // is told below.
        externalDrivePath_ = store_->text(settings_keys::externalDrivePath);
        refreshAppStoreInstall();
        if (naming_) naming_->setExternalDrivePath(externalDrivePath_);
        if (searchExclusion_) searchExclusion_->refresh();
    }
}

}  // namespace moorwick
