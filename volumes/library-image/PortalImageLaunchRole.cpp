// The `--prepare-image-launch` role: the main program, started by a stub's
// launcher, brings back what the stub's target has in a library image (the
// image itself, the target's data volumes in it) and checks its managed
// links, then answers with its exit status while the launcher waits.
#include "volumes/library-image/PortalImageLaunchPreparation.hpp"

#include "core/locks/OperationLock.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/log/AppLogger.hpp"
#include "core/volumes/DiskEjectionPauseStore.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/model/ManualMountPauseError.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"
#include "volumes/library-image/AppLibraryImageRecovery.hpp"
#include "volumes/library-image/UnconfirmedEnd.hpp"

#include <cctype>

namespace moorwick::library_image {
namespace {

using Preparation = PortalImageLaunchPreparation;

std::string roleUpper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::vector<Preparation::Plan> currentPlans(const Preparation::Request& request, ContainerMountStore& store) {
    const auto current = AppLibraryImageRecovery::loadRecord(UserDefaults::standard());
    const auto mounts = store.recordsStrict();
    const auto links = store.managedLinks();
    return Preparation::plans(request, current, mounts, links);
}

// Every command of one run bounded by its runner's deadline; nothing here
// may ask for an administrator's password, as no window is there to ask.
struct LaunchTools {
    AppLibraryImageService service;
    std::unique_ptr<ContainerVolumeMigrator> migrator;

    explicit LaunchTools(ContainerMountStore& store) : service(Preparation::LaunchCommandRunner::ahead()) {
        ContainerVolumeMigrator::Configuration configuration;
        configuration.disk = std::make_shared<DiskUtility>(Preparation::LaunchCommandRunner::ahead(), 180,
                                                           DiskUtility::InventorySource{},
                                                           DiskUtility::AdministratorRunner{});
        configuration.store = &store;
        migrator = std::make_unique<ContainerVolumeMigrator>(std::move(configuration));
    }
};

// A volume the user unmounted by hand is not mounted for a launch.
void mountForLaunch(const ContainerMountRecord& mount, ContainerMountStore& store, ContainerVolumeMigrator& migrator) {
    if (store.isManuallyUnmounted(mount)) throw ManualMountPauseError::paused();
    migrator.mountRecordedVolume(mount);
    migrator.requireExpectedVolume(mount.volumeUUID, mount.mountPointPath);
}

void carryOut(const std::vector<Preparation::Plan>& plans, ContainerMountStore& store) {
    LaunchTools tools(store);
    const auto snapshot = DiskEjectionPauseStore::besideJournal(store.filePath()).snapshot();
    for (const auto& plan : plans) {
        const LibraryImageRecord restored = AppLibraryImageRecovery::restoreForLaunch(plan.image, tools.service, snapshot);
        if (!plan.mounts.empty()) {
            const auto uuids = tools.service.volumeUUIDs(restored);
            for (const auto& mount : plan.mounts) {
                if (!uuids.count(roleUpper(mount.volumeUUID))) throw cocoaFileError(cocoa_code::fileReadUnknown);
                mountForLaunch(mount, store, *tools.migrator);
            }
        }
        for (const auto& link : plan.links) Preparation::verifyLink(link, AppLibraryImageFileAccess());
    }
}

void logFailure(const Error& error) {
    AppLogger::shared().logContext("启动应用前接回映像失败", AppLogger::errorDetails(error, "error"), LogLevel::error);
}

}  // namespace

bool PortalImageLaunchPreparation::prepare(const Request& request, ContainerMountStore& store) {
    auto& log = AppLogger::shared();
    const auto plans = currentPlans(request, store);
    if (plans.empty()) return false;
    if (isAlreadyPrepared(plans, store)) {
        log.logContext("启动准备：映像及数据已就绪，跳过操作锁", {{"bundle_id", request.identifier}}, LogLevel::diag);
        return true;
    }

    WriterAdmission::registerCurrentWriter();
    OperationLock lock(OperationLock::defaultFilePath());
    if (!lock.acquireWithin(lockWait)) {
        OperationBlockage blockage = lock.diagnosticFailure(OperationLock::DiagnosticScope::global, std::nullopt);
        log.logContext("启动准备未取得操作锁，映像或数据尚未就绪",
                       {{"bundle_id", request.identifier},
                        {"reason", OperationBlockage::reasonName(blockage.reason())},
                        {"waited_seconds", "5"}},
                       LogLevel::warn);
        throw blockage;
    }
    // Computed again: the library may have changed while the lock was busy.
    const auto locked = currentPlans(request, store);
    if (locked.empty()) return true;
    try {
        carryOut(locked, store);
    } catch (const ShellCommandUnconfirmedTermination& unconfirmed) {
        // The tool may still be working on the image: the lock stays until
        // it has ended.
        log.log("启动准备的磁盘命令尚未确认退出，等待其结束后释放操作锁", LogLevel::warn);
        unconfirmed_end::waitForEnd(unconfirmed.process());
        throw;
    }
    return true;
}

std::optional<int> PortalImageLaunchPreparation::runIfRequested(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2 || arguments[1] != roleSwitch) return std::nullopt;
    if (arguments.size() != 3) return 1;
    auto finished = [](int status) {
        AppLogger::shared().drain();
        return status;
    };
    try {
        const Request request = readRequest(arguments[2]);
        return finished(prepare(request, ContainerMountStore::shared()) ? 0 : 2);
    } catch (const Error& error) {
        logFailure(error);
    } catch (const std::exception& failure) {
        logFailure(Error(error_domain::cocoa, cocoa_code::fileReadUnknown, failure.what()));
    }
    return finished(1);
}

}  // namespace moorwick::library_image
