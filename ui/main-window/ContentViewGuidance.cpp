// Guidance the window offers without being asked: letting the App Store
// install onto the chosen drive, and the read-me files of the external folder.
#include "ui/main-window/ContentView.hpp"

#include "integration/appstore/AppStoreExternalInstallSettings.hpp"
#include "ui/kit/WarningSheet.hpp"
#include "ui/settings/AppStoreExternalInstallSection.hpp"

#include <QCoreApplication>
#include <QMetaObject>

namespace moorwick {

void ContentView::refreshMASGuidance() {
    AppStoreExternalInstallSettings* settings = services_.appStoreInstall;
    if (!settings) return;
    settings->refresh(state_.externalDriveURL);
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

WarningSheetRequest ContentView::makeMASGuidanceRequest() {
    QPointer<ContentView> self(this);
    auto check = [self] {
        if (!self || !self->services_.appStoreInstall) return;
        auto* settings = self->services_.appStoreInstall;
        settings->refresh(self->state_.externalDriveURL);
        if (settings->state().kind == AppStoreExternalInstallSettings::State::Case::ready) {
            self->scanAppLists(false, true, false);
            return;
        }
        // After the answered sheet has closed: the fresh one shows the new state.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self] { if (self) self->guidanceSheet_->setRequest(self->makeMASGuidanceRequest()); },
            Qt::QueuedConnection);
    };
    return services_.appStoreInstall->makeGuidanceRequest([] { AppStoreExternalInstallSection::openAppStoreSettings(); },
                                                          std::move(check));
}

void ContentView::startReadmeUpkeep(const std::string& folder) {
    if (!services_.readmeUpkeep) return;
    // It reads and writes the drive: never on the interface thread. It logs its own failures.
    runInBackground([upkeep = services_.readmeUpkeep, folder] { upkeep(folder); });
}

}  // namespace moorwick
