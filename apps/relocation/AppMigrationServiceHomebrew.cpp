// Homebrew casks keep working with `brew` only while the cask metadata points
// at where the application really lies. On every local scan the routing of
// uninstalled casks is forgotten and every relocated cask application whose
// portal still matches its record is registered. The pass stands aside
// (empty result, nothing logged) while a portal change runs or ran since the
// caller's scan, or another process holds the operation lock.
#include "apps/relocation/AppMigrationService.hpp"

#include "apps/relocation/HomebrewCaskRouting.hpp"
#include "apps/search/AppSearchRecordStore.hpp"
#include "core/fs/SmallFileRead.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"

namespace moorwick {
namespace {

std::optional<std::string> declaredTarget(const std::string& local) {
    auto bytes = small_file::read(local + "/Contents/Info.plist");
    if (!bytes) return std::nullopt;
    auto info = plist::Value::tryParse(*bytes);
    if (info && info->isDictionary()) return info->string("MoorwickTargetBundleIdentifier");
    return std::nullopt;
}

}  // namespace

std::set<std::string> AppMigrationService::reconcileHomebrew(const AppSearchRecordStore& records,
                                                             std::optional<uint64_t> expectedGeneration) const {
    std::set<std::string> retired;
    const std::shared_ptr<HomebrewCaskRouting> routing = homebrewRouting_;
    if (!routing) return retired;
    auto& coordinator = mutationCoordinator();
    if (!coordinator.beginIfIdle(expectedGeneration)) return retired;
    struct EndCoordinator {
        PortalMutationCoordinator& c;
        ~EndCoordinator() { c.end(); }
    } endCoordinator{coordinator};
    OperationLock lock(transferStore_->operationLockPath(), writerAdmissionCheck_);
    if (!lock.tryAcquire()) return retired;

    auto& log = AppLogger::shared();
    try {
        recheckWriterAdmission();
        for (const auto& registration : routing->registrations()) {
            try {
                if (routing->retireUninstalled(registration)) retired.insert(registration.local);
            } catch (const std::exception& e) {
                log.logContext("核对 Homebrew 卸载状态失败", AppLogger::errorDetails(asError(e), "error"), LogLevel::error);
            }
        }
        const std::vector<AppSearchRecord> list = records.loadRecords();

        // One inventory read per pass, shared by every registration that asks;
        // a failed read is not kept, so the next registration tries again.
        std::optional<std::vector<HomebrewCaskInstallation>> inventory;
        const HomebrewCaskRouting::Installations installations = [&]() {
            if (!inventory) inventory = routing->inventory();
            return *inventory;
        };
        for (const auto& record : list) {
            if (!record.expectsLocalEntry || record.lifecycle == AppSearchLifecycle::restored) continue;
            const std::string local = path_components::appending(
                volume_facts::standardizedPath(path_components::parent(record.localPath)),
                path_components::lastComponent(record.localPath));
            if (retired.count(local)) continue;
            if (!record.volumeUUID) continue;
            auto volume = volume_facts::volumeUUID(record.externalPath);
            if (!volume || *volume != *record.volumeUUID) continue;
            if (!record.targetBundleIdentifier) continue;
            auto declared = declaredTarget(record.localPath);
            if (!declared || *declared != *record.targetBundleIdentifier) continue;
            try {
                routing->registerPair(record.localPath, record.externalPath, installations);
            } catch (const std::exception& e) {
                log.logContext("核对 Homebrew 应用位置失败", AppLogger::errorDetails(asError(e), "error"), LogLevel::error);
                log.logContext("路径状态[app]", AppLogger::pathStateDetails(record.localPath), LogLevel::error);
            }
        }
    } catch (const std::exception& e) {
        log.logContext("读取 Homebrew 应用位置记录失败", AppLogger::errorDetails(asError(e), "error"), LogLevel::error);
    }
    lock.release();
    return retired;
}

}  // namespace moorwick
