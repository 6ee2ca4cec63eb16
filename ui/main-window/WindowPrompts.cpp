/*
 * Permission and update looks run their slow half through `runInBackground` and hand any answer to
 * `post`, whose work touches the window. The guidance goes another way: `refreshGuidance`
 * refreshes the App Store settings in place and opens or closes the sheet itself. Work that comes
 * back later holds `this` beside a weak reference to `alive_`, and tests that reference before it
 * uses the object.
 */
#include "ui/main-window/WindowPrompts.hpp"

#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "integration/appstore/AppStoreExternalInstallSettings.hpp"
#include "platform/portable/PathComponents.hpp"
#include "privileged/LaunchReadinessChecker.hpp"

namespace moorwick {

WindowPrompts::WindowPrompts(Host host) : host_(std::move(host)) {}

// Expires the weak references, so work still queued does nothing. The test is no lock: it holds
// only if this runs on the thread that runs posted work.
WindowPrompts::~WindowPrompts() { alive_.reset(); }

void WindowPrompts::refreshReadiness() {
    if (!host_.permissionReadiness) return;
    // The job takes the bare pointer and not `this`, so it may outlast this object but not the
    // readiness object.
    PermissionReadiness* readiness = host_.permissionReadiness;
    host_.runInBackground([readiness] { readiness->refresh(); });
}

void WindowPrompts::checkLegacyPermissionsOnce() {
    if (legacyPermissionsChecked_ || !host_.legacyPermissionCheck) return;
    // Set before the look starts, so a second call during a slow look starts no other. A look that
    // finds nothing counts too.
    legacyPermissionsChecked_ = true;
    std::weak_ptr<bool> alive = alive_;
    // `post` and `check` are copied because the background half may run after this object is gone;
    // `this` is used only in the posted half.
    host_.runInBackground([this, alive, post = host_.post, check = host_.legacyPermissionCheck,
                           readiness = host_.permissionReadiness] {
        auto prompt = check();
        if (!prompt) return;
        if (readiness) readiness->refresh();
        post([this, alive, prompt = *prompt] {
            if (!alive.expired()) host_.showPermissionPrompt(prompt);
        });
    });
}

void WindowPrompts::refreshGuidance() {
    AppStoreExternalInstallSettings* settings = host_.appStoreInstall;
    if (!settings) return;
    settings->refresh(host_.externalFolder());
    if (!settings->shouldPresentGuidance()) {
        // Comes before the guards below, so guidance no longer due is closed even while
        // `guidanceMayShow` says no.
        host_.showGuidance(std::nullopt);
        return;
    }
    // Never twice, and never over the permission question.
    if (!host_.guidanceMayShow() || host_.guidanceShown() || host_.promptShown()) return;
    host_.showGuidance(guidanceRequest());
}

// Builds the sheet with a check that can repeat: while the state is not ready, each check posts a
// fresh request carrying its own check. Callers must have found `appStoreInstall` non-null.
WarningSheetRequest WindowPrompts::guidanceRequest() {
    std::weak_ptr<bool> alive = alive_;
    auto check = [this, alive] {
        if (alive.expired()) return;
        AppStoreExternalInstallSettings* settings = host_.appStoreInstall;
        settings->refresh(host_.externalFolder());
        if (settings->state().kind == AppStoreExternalInstallSettings::State::Case::ready) {
            host_.externalInstallReady();
            return;
        }
        // After the answered sheet has closed: the fresh one shows the new
        // state and says that it was looked at, so that it does not read as
        // the same question asked again.
        host_.post([this, alive] {
            if (alive.expired()) return;
            auto request = guidanceRequest();
            const auto destination = host_.appStoreInstall->destinationPath();
            // For a destination of `/Volumes/Disk/Applications` the parent is `/Volumes/Disk` and
            // the name shown is `Disk`; with no destination the name is empty.
            const std::string volume =
                destination ? path_components::lastComponent(path_components::parent(*destination)) : std::string();
            std::string found = localizedFormat("Moorwick 刚刚检查过：App Store 尚未把大型应用安装到「%@」。", {volume});
            request.detail = request.detail ? found + "\n\n" + *request.detail : found;
            host_.showGuidance(std::move(request));
        });
    };
    auto request = host_.appStoreInstall->makeGuidanceRequest(host_.openAppStoreSettings, std::move(check));
    // Its note points to the settings page; without one the note would send
    // the user looking for a place that is not there.
    if (!host_.offersSettings()) request.bullets.clear();
    return request;
}

void WindowPrompts::checkForUpdate() {
    if (!host_.checkForUpdates) return;
    // Two calls in a row take 1 and 2; when the answer to 1 arrives the member holds 2, and that
    // answer is dropped.
    const uint64_t generation = ++updateCheckGeneration_;
    std::weak_ptr<bool> alive = alive_;
    host_.runInBackground([this, alive, post = host_.post, check = host_.checkForUpdates, generation] {
        std::optional<AppUpdateInfo> found;
        try {
            const UpdateCheckResult result = check();
            if (result.kind == UpdateCheckResult::Kind::available) found = result.update;
        } catch (const std::exception&) {
            // A check that did not end with an answer (cancelled) shows nothing.
        }
        if (!found) return;
        post([this, alive, generation, update = *found] {
            // The order matters: the generation is read through `this`, so `alive` has to be
            // tested first.
            if (alive.expired() || generation != updateCheckGeneration_) return;
            AppLogger::shared().logContext("检测到新版本",
                                           {{"version", update.version},
                                            {"source", AppUpdateInfo::storedForm(update.source)},
                                            {"github_url", update.githubURL.value_or("")},
                                            {"china_download_url", update.chinaDownloadURL}},
                                           LogLevel::info);
            host_.showUpdate(update);
        });
    });
}

}  // namespace moorwick
