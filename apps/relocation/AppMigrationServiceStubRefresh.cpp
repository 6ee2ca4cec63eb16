// Rebuilding a stale stub: in a stage beside it, from a copy of the live
// stub with a fresh launcher, presentation and signature, swapped in with one
// atomic exchange only while the live stub is still exactly the one copied.
// Whatever fails, the live stub stays as it was.
#include "apps/relocation/AppMigrationService.hpp"
#include "core/jobs/Probe.hpp"
#include "platform/files/DurableFile.hpp"

#include "apps/relocation/AppPortalMaintenance.hpp"
#include "apps/relocation/PortalImageLaunchMetadata.hpp"
#include "apps/relocation/PortalPresentation.hpp"
#include "apps/relocation/PortalStaging.hpp"
#include "core/fs/SmallFileRead.hpp"
#include "core/log/AppLogger.hpp"
#include "core/signing/CodeSigningQueries.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/FaultHook.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "stub-launcher/shared/TauriUpdateSupport.hpp"

#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace moorwick {
namespace {

std::mutex& observerLock() {
    static std::mutex lock;
    return lock;
}
std::function<void(const std::string&)>& observer() {
    static std::function<void(const std::string&)> fn;
    return fn;
}

std::optional<plist::Value> dictionary(const std::string& path) {
    auto bytes = small_file::read(path);
    if (!bytes) return std::nullopt;
    auto v = plist::Value::tryParse(*bytes);
    if (v && v->isDictionary()) return v;
    return std::nullopt;
}

std::string resolved(const std::string& path) {
    return volume_facts::standardizedPath(path_components::resolvingExistingSymlinks(path));
}

}  // namespace

void AppMigrationService::setStubRefreshObserver(std::function<void(const std::string& liveStub)> fn) {
    std::lock_guard guard(observerLock());
    observer() = std::move(fn);
}

bool AppMigrationService::refreshExistingStubPortal(const std::string& local, const std::string& external,
                                                    bool force) const {
    auto preconditions = [&](const std::string& at) {
        return AppPortalMaintenance::targetIdentityMatches(at, external) && hasRealStubStorage(at) &&
               localPortalKind(at, external) == LocalPortalKind::stubPortal;
    };
    if (!preconditions(local)) return false;
    if (!probeOr([&] { return resolved(CodeSigningQueries::resolveAppPath(local)) == resolved(external); }, false)) return false;
    auto externalInfo = dictionary(external + "/Contents/Info.plist");
    auto localInfo = dictionary(local + "/Contents/Info.plist");
    if (!externalInfo || !localInfo) return false;

    auto& log = AppLogger::shared();
    PortalImageLaunchMetadata::Metadata metadata;
    try {
        metadata = PortalImageLaunchMetadata::metadata(external, externalInfo->string("CFBundleIdentifier").value_or(""),
                                                          *localInfo);
    } catch (const std::exception& e) {
        if (CancellationError::matches(e)) throw;
        Error error = asError(e);
        log.logContext("无法刷新应用启动准备信息，保留现有入口", AppLogger::errorDetails(error, "error"), LogLevel::error);
        return false;
    }
    const bool tauriReady = TauriUpdateSupport::preparePortal(external, *externalInfo);
    const bool hadTauri = localInfo->boolean(TauriUpdateSupport::portalKey).value_or(false);
    if (!force && !PortalPresentation::needsRefresh(*localInfo, *externalInfo) && metadata.matches(*localInfo) &&
        tauriReady == hadTauri)
        return false;

    const std::string stagePath = path_components::appending(path_components::parent(local),
                                                            ".moorwick-refresh-" + uuid_text::random() + ".app");
    std::unique_ptr<PortalStaging> staging;
    bool replaced = false;
    try {
        recheckWriterAdmission();
        const PortalStaging::Snapshot live = PortalStaging::snapshot(local);
        staging = std::make_unique<PortalStaging>(stagePath);
        staging->copyContents(local, live);
        if (::unlink((stagePath + "/Contents/MacOS/launcher").c_str()) != 0) throw lastPosixError(stagePath);
        copyNativeLauncher(stagePath + "/Contents/MacOS", stagePath + "/Contents/Resources", external);
        staging->recordGeneratedFiles({"Contents/MacOS/launcher", "Contents/Resources/real_app_path.txt"}, {});
        for (const auto& warning : PortalPresentation::write(external + "/Contents", stagePath + "/Contents", metadata, tauriReady))
            log.log(log_text::outside(warning), LogLevel::warn);
        staging->recordGeneratedFiles({"Contents/Info.plist", "Contents/Resources"},
                                      {"Contents/Resources", "Contents/Resources/real_app_path.txt"});
        signAndVerifyPortal(stagePath);
        staging->recordGeneratedFiles({"Contents/_CodeSignature", "Contents/MacOS/launcher"}, {});
        faultPoint("portal.refresh.signed");
        {
            std::function<void(const std::string&)> notify;
            {
                std::lock_guard guard(observerLock());
                notify = observer();
            }
            if (notify) notify(local);
        }
        staging->prepareForInstall();
        // The exchange: only while the live stub is still the one copied and
        // still this application's stub.
        if (preconditions(local) && PortalStaging::snapshot(local) == live) {
            staging->validate();
            recheckWriterAdmission();
            if (fs_calls::exchange(AT_FDCWD, stagePath, AT_FDCWD, local) != 0) throw PortalStaging::posixError(local);
            staging->owned = live;
            replaced = true;
            DurableFile::syncDirectory(path_components::parent(local));
            faultPoint("portal.refresh.swapped");
        }
        if (replaced) {
            refreshLaunchServices(local);
            if (tauriReady || hadTauri)
                synchronizeDockShortcuts(local, external, "tauri-portal-" + uuid_text::random().substr(0, 8),
                                         effectiveDockUpdater(true));
        }
        staging->cleanup();
        return replaced;
    } catch (const std::exception& e) {
        Error error = asError(e);
        if (staging) staging->cleanup();
        log.logContext("入口显示资料修复失败，保留原入口", AppLogger::errorDetails(error, "error"), LogLevel::error);
        log.logContext("路径状态[local]", log.pathStateDetails(local), LogLevel::error);
        log.logContext("路径状态[external]", log.pathStateDetails(external), LogLevel::error);
        return replaced;
    }
}

}  // namespace moorwick
