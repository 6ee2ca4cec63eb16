// Guidance the window offers without being asked: letting the App Store
// install onto the chosen drive, and the read-me files of the external folder.
#include "ui/main-window/ContentView.hpp"

#include "core/l10n/Localization.hpp"
#include "integration/appstore/AppStoreExternalInstallSettings.hpp"
#include "platform/portable/PathComponents.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/settings/AppStoreExternalInstallSection.hpp"

#include <QCoreApplication>
#include <QMetaObject>

namespace moorwick {

void ContentView::refreshMASGuidance() {
    AppStoreExternalInstallSettings* settings = services_.appStoreInstall;
    if (!settings) return;
    settings->refresh(state_.externalDrivePath);
    if (!settings->shouldPresentGuidance()) {
        guidanceSheet_->setRequest(std::nullopt);
        return;
    }
    // Not over the settings page (it shows the same setting), not while work
    // blocks the window, never twice, and never over the permission question.
    if (navigation_.mainTab == MainTab::settings) return;
    if (services_.operationState && services_.operationState->blocksInteraction()) return;
    if (guidanceSheet_->request() || sheets_->request()) return;
    guidanceSheet_->setRequest(makeMASGuidanceRequest());
}

ContentView::LanguageSwitchMemory ContentView::memoryForLanguageSwitch() const {
    return {guidanceSheet_->request().has_value(), hasEvaluatedLegacyPermissionReset_, navigation_.mainTab,
            navigation_.selectedDataDirsTab, state_.selectedLocalApps, state_.selectedExternalApps,
            state_.selectedDataDirsApp};
}

void ContentView::appearInNewLanguage(const LanguageSwitchMemory& earlier) {
    // A language switch is no start-up: the guidance comes back only when
    // it was up, now in the new language.
    hasEvaluatedLegacyPermissionReset_ = earlier.legacyPermissionChecked;
    evaluatesGuidanceOnAppear_ = earlier.guidanceShown;
    appear();
    evaluatesGuidanceOnAppear_ = true;
    // The page as the user would choose it again once the window is up; the
    // chosen applications after the lists have their sources (taking one
    // empties the choice), and one the new scan no longer lists drops out.
    // The data page reads its application from the window's state when it
    // is made, so that one is back before the page is.
    state_.selectedDataDirsApp = earlier.dataDirsApp;
    navigation_.selectedDataDirsTab = earlier.dataTab;
    selectTab(earlier.tab);
    state_.selectedLocalApps = earlier.selectedLocalApps;
    state_.selectedExternalApps = earlier.selectedExternalApps;
    scheduleRender();
}

WarningSheetRequest ContentView::makeMASGuidanceRequest() {
    QPointer<ContentView> self(this);
    auto check = [self] {
        if (!self || !self->services_.appStoreInstall) return;
        auto* settings = self->services_.appStoreInstall;
        settings->refresh(self->state_.externalDrivePath);
        if (settings->state().kind == AppStoreExternalInstallSettings::State::Case::ready) {
            self->scanAppLists(false, true, false);
            return;
        }
        // After the answered sheet has closed: the fresh one shows the new
        // state and says that it was looked at, so that it does not read as
        // the same question asked again.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self] {
                if (!self) return;
                auto request = self->makeMASGuidanceRequest();
                const auto destination = self->services_.appStoreInstall->destinationPath();
                const std::string volume =
                    destination ? path_components::lastComponent(path_components::parent(*destination)) : std::string();
                std::string found = localizedFormat("Moorwick 刚刚检查过：App Store 尚未把大型应用安装到「%@」。", {volume});
                request.detail = request.detail ? found + "\n\n" + *request.detail : found;
                self->guidanceSheet_->setRequest(std::move(request));
            },
            Qt::QueuedConnection);
    };
    auto request = services_.appStoreInstall->makeGuidanceRequest(
        [] { AppStoreExternalInstallSection::openAppStoreSettings(); }, std::move(check));
    // Its note points to the settings page; without one the note would send
    // the user looking for a place that is not there.
    if (!hasPage(MainTab::settings)) request.bullets.clear();
    return request;
}

void ContentView::startReadmeUpkeep(const std::string& folder) {
    if (!services_.readmeUpkeep) return;
    // It reads and writes the drive: never on the interface thread. It logs its own failures.
    runInBackground([upkeep = services_.readmeUpkeep, folder] { upkeep(folder); });
}

}  // namespace moorwick
