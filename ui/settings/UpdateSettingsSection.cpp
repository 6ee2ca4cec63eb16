/*
 * Shows the running build, runs a manual update check and follows the updater's progress in one
 * card. The constructor builds the widgets once; afterwards refresh() decides what is visible from
 * checking_, result_ and the updater's state. startCheck(), the updater's observer and the
 * presentation's onChange callback all end in refresh(). The What's New and boundary sheets go
 * through presentSheet(), which closes the previous one first. The destructor has to detach what
 * may outlive the card: a pending check, the observer and an open sheet.
 */
#include "ui/settings/UpdateSettingsSection.hpp"

#include "core/l10n/Localization.hpp"
#include "ui/branding/AppIconPickerView.hpp"
#include "ui/kit/ActivityIndicator.hpp"
#include "ui/kit/AppSettingsStyle.hpp"
#include "ui/kit/AppSettingsViews.hpp"
#include "ui/kit/InterfaceText.hpp"
#include "ui/kit/StyledButton.hpp"
#include "ui/kit/ThemedLabel.hpp"
#include "ui/settings/SettingsWidgets.hpp"
#include "ui/settings/SettingsWrapRowLayout.hpp"
#include "ui/update/AppUpdateSheet.hpp"
#include "updates/AppUpdateController.hpp"

#include <QDialog>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

namespace moorwick {

std::string UpdateSettingsSection::statusText(const UpdateCheckResult& result) {
    switch (result.kind) {
        case UpdateCheckResult::Kind::available:
            return localized("发现新版本") + " · " + (result.update ? result.update->version : std::string());
        case UpdateCheckResult::Kind::upToDate: return localized("当前已是最新版本。");
        // Leaves the switch so that the failure text is chosen below: an unreachable server asks
        // the user to check the network, any other failure only to try again later.
        case UpdateCheckResult::Kind::failed: break;
    }
    if (result.unreachable) return localized("无法连接到更新服务器。请检查网络连接后重试。");
    return localized("无法检查更新，请稍后重试。");
}

std::string UpdateSettingsSection::versionText(const std::optional<std::string>& shortVersion,
                                               const std::optional<std::string>& build) {
    // Each missing part is replaced on its own: no short version and build 120 fill the
    // placeholder with — (120).
    const std::string dash = "\u2014";
    return localizedFormat("Version %@", {shortVersion.value_or(dash) + " (" + build.value_or(dash) + ")"});
}

UpdateSettingsSection::UpdateSettingsSection(bool isEmbedded, const SettingsPageServices& services, QWidget* parent)
    : QWidget(parent), services_(services) {
    setObjectName("updateSection");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The two surfaces take their content through different calls, rows() and contentLayout(), so
    // the casts below must repeat this same isEmbedded test.
    QWidget* surface = isEmbedded ? static_cast<QWidget*>(new AppSettingsCard(this)) : new AppSettingsPanel(this);
    outer->addWidget(surface);
    auto* stack = new QVBoxLayout();
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    if (isEmbedded) static_cast<AppSettingsCard*>(surface)->rows()->addLayout(stack);
    else static_cast<AppSettingsPanel*>(surface)->contentLayout()->addLayout(stack);

    auto* header = new QHBoxLayout();
    header->setContentsMargins(16, 12, 16, 12);
    header->setSpacing(14);
    auto* icon = new MoorwickBrandIconView(services_.icons, surface);
    icon->setFixedSize(48, 48);
    header->addWidget(icon);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(3);
    texts->addWidget(new ThemedLabel(QStringLiteral("Moorwick"), AppSettingsStyle::sectionFont(), SystemColors::primaryLabel(), surface));
    const auto versions = services_.update->bundleVersions();
    version_ = new ThemedLabel(QString::fromStdString(versionText(versions.first, versions.second)),
                               AppSettingsStyle::secondaryFont(), SystemColors::secondaryLabel(), surface);
    version_->setObjectName("runningVersion");
    texts->addWidget(version_);
    auto* path = (new ThemedLabel(displayedValue(services_.update->bundlePath()), AppSettingsStyle::secondaryFont(),
                                  SystemColors::secondaryLabel(), surface))
                     ->wrapping()
                     ->selectable();
    path->setToolTip(localizedText("当前运行的 Moorwick"));
    texts->addWidget(path);
    header->addLayout(texts, 1);
    check_ = new StyledButton(localizedText("检查更新"), StyledButton::Look::bordered, surface);
    connect(check_, &QPushButton::clicked, this, &UpdateSettingsSection::startCheck);
    header->addWidget(check_, 0, Qt::AlignVCenter);
    // Shares its place in the header with check_: refresh() shows one or the other, never both.
    controls_ = new GitHubUpdateControls(std::nullopt, false, services_.update->views, surface);
    header->addWidget(controls_, 0, Qt::AlignVCenter);
    stack->addLayout(header);

    statusDivider_ = settingsDivider(surface);
    stack->addWidget(statusDivider_);
    // The block holds three alternatives: the running check, the result of the last one, and the
    // updater's own status. refresh() shows at most one of them.
    statusBlock_ = new QWidget(surface);
    statusBlock_->setFont(AppSettingsStyle::secondaryFont());
    auto* status = new QVBoxLayout(statusBlock_);
    status->setContentsMargins(16, 10, 16, 10);
    checkingRow_ = new QWidget(statusBlock_);
    auto* checkingLayout = new QHBoxLayout(checkingRow_);
    checkingLayout->setContentsMargins(0, 0, 0, 0);
    checkingLayout->setSpacing(8);
    checkingLayout->addWidget(new ActivityIndicator(14, checkingRow_));
    checkingLayout->addWidget(new ThemedLabel(localizedText("正在检查更新…"), AppSettingsStyle::secondaryFont(),
                                              SystemColors::secondaryLabel(), checkingRow_));
    checkingLayout->addStretch();
    status->addWidget(checkingRow_);
    resultText_ = (new ThemedLabel(QString(), AppSettingsStyle::secondaryFont(), SystemColors::secondaryLabel(), statusBlock_))
                      ->wrapping();
    resultText_->setObjectName("checkResult");
    status->addWidget(resultText_);
    updaterStatus_ = new GitHubUpdateStatus(services_.update->views, statusBlock_);
    status->addWidget(updaterStatus_);
    stack->addWidget(statusBlock_);
    stack->addWidget(settingsDivider(surface));

    links_ = new QWidget(surface);
    links_->setObjectName("settingsLinks");
    auto* wrap = new SettingsWrapRowLayout(8, 8, links_);
    // Replaces the zero margins the layout sets for itself, so the links line up with the 16 pixel
    // inset of the header.
    wrap->setContentsMargins(16, 10, 16, 10);
    auto addLink = [&](const char* title, bool looksLikeLink, std::function<void()> action) {
        QPushButton* control = looksLikeLink ? static_cast<QPushButton*>(new SettingsLink(localizedText(title), links_))
                                             : new StyledButton(localizedText(title), StyledButton::Look::bordered, links_);
        // An action that was not supplied leaves its button in place but disabled and unconnected,
        // since calling an empty std::function would throw.
        control->setEnabled(static_cast<bool>(action));
        if (action) connect(control, &QPushButton::clicked, this, std::move(action));
        wrap->addWidget(control);
    };
    addLink("官网", true, services_.update->openWebsite);
    addLink("文档", true, services_.update->openDocumentation);
    // The factory is copied into the click handler, and window() is asked at the click, so the
    // sheet gets the window the card sits in then and not the one at construction.
    auto makeWhatsNew = services_.update->makeWhatsNewSheet;
    addLink("更新说明", false, makeWhatsNew ? std::function<void()>([this, makeWhatsNew] { presentSheet(makeWhatsNew(window())); })
                                         : std::function<void()>());
    auto makeBoundary = services_.update->makeBoundarySheet;
    addLink("边界与共识", false, makeBoundary ? std::function<void()>([this, makeBoundary] { presentSheet(makeBoundary(window())); })
                                          : std::function<void()>());
    addLink("关于", false, services_.update->presentAbout);
    stack->addWidget(links_);

    presentation_ = new AppUpdatePresentation(this, services_.update->views);
    presentation_->onChange = [this] { refresh(); };
    // An installation about to start closes the What's New and boundary sheets too.
    new AppUpdatePresentationDismissal(this, [this] {
        if (sheet_) sheet_->close();
    });
    // Registered only once the widgets exist, because refresh() touches them; the returned number
    // is what the destructor needs to remove the observer.
    updaterObserver_ = services_.update->views.updater->addObserver([this] { refresh(); });
    refresh();
}

UpdateSettingsSection::~UpdateSettingsSection() {
    // Leaving cancels a running check: its outcome is dropped.
    *alive_ = false;
    // The observer captures this, so it must not stay registered past the card's life.
    services_.update->views.updater->removeObserver(updaterObserver_);
    if (sheet_) sheet_->close();
}

void UpdateSettingsSection::startCheck() {
    if (checking_) return;
    checking_ = true;
    const uint64_t generation = ++checkGeneration_;
    refresh();
    // The work fills this shared result and captures no member, so it may finish after the card is
    // gone; only the completion touches the card, and only after its guard.
    auto outcome = std::make_shared<UpdateCheckResult>();
    auto check = services_.update->check;
    services_.run([outcome, check] { *outcome = check(); },
                  [this, alive = alive_, generation, outcome] {
                      // The flag is tested first because checkGeneration_ is itself a member and
                      // cannot be read once the card is destroyed. A completion whose number is no
                      // longer the latest is dropped.
                      if (!*alive || generation != checkGeneration_) return;
                      result_ = *outcome;
                      checking_ = false;
                      // Only a found version that comes with its details reaches the presentation;
                      // other outcomes are told by the status line alone.
                      if (outcome->kind == UpdateCheckResult::Kind::available && outcome->update)
                          presentation_->setUpdate(*outcome->update);
                      refresh();
                  });
}

void UpdateSettingsSection::presentSheet(QWidget* sheet) {
    if (!sheet) return;
    if (sheet_) sheet_->close();
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet_ = sheet;
    QPointer<UpdateSettingsSection> self(this);
    // A closed sheet is deleted later, from the event loop, so the signal of a replaced sheet
    // arrives when sheet_ already points to its successor. The comparison keeps that late signal
    // from clearing the new pointer.
    connect(sheet, &QObject::destroyed, this, [self, sheet] {
        if (self && self->sheet_ == sheet) self->sheet_ = nullptr;
    });
    // open() makes a dialog modal to its window and returns at once, so the code here does not
    // wait for it to close.
    if (auto* dialog = qobject_cast<QDialog*>(sheet)) dialog->open();
    else sheet->show();
}

void UpdateSettingsSection::refresh() {
    const auto& u = *services_.update->views.updater;
    // An update being prepared and one already prepared both count as pending, and both take the
    // check button's place.
    const bool pending = u.isPreparing() || u.prepared().has_value();
    check_->setVisible(!pending);
    check_->setEnabled(!checking_);
    controls_->setVisible(pending);
    const bool block = checking_ || pending || u.errorMessage().has_value() || result_.has_value();
    statusDivider_->setVisible(block);
    statusBlock_->setVisible(block);
    checkingRow_->setVisible(checking_);
    // A running check hides everything else, then a pending update or an updater error wins over
    // the last result. Starting a download after a check therefore hides the result line but keeps
    // result_, so the line returns if the updater goes idle again without an error.
    const bool showsResult = !checking_ && !pending && !u.errorMessage();
    resultText_->setVisible(showsResult && result_.has_value());
    if (result_) resultText_->setText(QString::fromStdString(statusText(*result_)));
    updaterStatus_->setVisible(!checking_ && !showsResult);
}

std::optional<QString> UpdateSettingsSection::statusShown() const {
    // Asked relative to the card, so the answer is also right while the card or its page is not on
    // screen; isVisible() would be false then.
    if (!statusBlock_->isVisibleTo(this)) return std::nullopt;
    if (checkingRow_->isVisibleTo(this)) return localizedText("正在检查更新…");
    if (resultText_->isVisibleTo(this)) return resultText_->text();
    return updaterStatus_->shownText();
}

QString UpdateSettingsSection::versionLabel() const { return version_->text(); }

QPushButton* UpdateSettingsSection::link(const QString& title) const {
    // The title must be the translated text, matched exactly; without a match the result is null.
    for (auto* b : links_->findChildren<QPushButton*>())
        if (b->text() == title) return b;
    return nullptr;
}

}  // namespace moorwick
