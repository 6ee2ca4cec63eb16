// Which portals stand behind a row of the local list, and the records that
// remember where each leads. Listing never fails: an unreadable folder or
// target simply yields nothing, so a damaged portal is left alone rather than
// recorded wrongly.
#include "apps/relocation/AppPortalMaintenance.hpp"

#include "apps/lists/AppListScanState.hpp"
#include "apps/relocation/AppMigrationService.hpp"
#include "apps/search/AppSearchRecordStore.hpp"
#include "core/fs/SmallFileRead.hpp"
#include "core/jobs/Probe.hpp"
#include "core/log/AppLogger.hpp"
#include "core/signing/CodeSigningQueries.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/Whitespace.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {
namespace {

using volume_facts::standardized;

bool isSymlink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Children of a folder, hidden ones included, in listing order; nullopt when
// the folder cannot be listed.
std::optional<std::vector<std::string>> children(const std::string& folder) { return folder_names::list(folder); }

// Where a portal leads: the stub's target file, else the link's destination,
// else what the signing engine resolves.
std::optional<std::string> portalTarget(const std::string& url) {
    if (auto text = small_file::read(url + "/Contents/Resources/real_app_path.txt")) {
        const std::string path = whitespace::trimmed(*text);
        if (!path.empty() && path[0] == '/') return path;
    }
    if (isSymlink(url)) {
        if (auto destination = AppMigrationService::resolveSymlinkDestination(url)) return standardized(*destination);
        return std::nullopt;
    }
    return probe([&] { return CodeSigningQueries::resolveAppPath(url); });
}

std::string nameWithoutExtension(const std::string& url) {
    std::string name = path_components::lastComponent(url);
    const std::string extension = path_components::pathExtension(name);
    if (!extension.empty()) name.resize(name.size() - extension.size() - 1);
    return name;
}

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool beginsWith(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
    if (prefix.size() > path.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (path[i] != prefix[i]) return false;
    return true;
}

}  // namespace

std::vector<AppPortalMaintenance::Entry> AppPortalMaintenance::entries(const std::string& url) {
    if (AppMigrationService::folderMirrorExternalPath(url) && !isSymlink(url)) {
        if (auto names = children(url)) {
            std::vector<Entry> out;
            for (const auto& name : *names) {
                if (path_components::pathExtension(name) != "app") continue;
                auto inner = entries(path_components::appending(url, name));
                out.insert(out.end(), inner.begin(), inner.end());
            }
            return out;
        }
    }
    if (path_components::pathExtension(url) != "app") return {};
    if (!AppMigrationService::localPortalKind(url)) return {};
    auto target = portalTarget(url);
    if (!target) return {};
    const std::string local = standardized(url);
    const std::string external = standardized(*target);
    if (external == local) return {};
    return {Entry{local, external}};
}

void AppPortalMaintenance::rememberEntries(const std::string& url, bool explicitOperation,
                                           const AppSearchRecordStore& store) {
    for (const auto& entry : entries(url))
        store.record(nameWithoutExtension(entry.localPath), entry.localPath, entry.externalPath, true, explicitOperation);
}

void AppPortalMaintenance::recordCompletedTransfer(const AppListTransfer& transfer, const AppSearchRecordStore& store) {
    if (auto* out = transfer.movedOut()) return rememberEntries(out->item.path, true, store);
    if (auto* in = transfer.linkedIn()) return rememberEntries(in->localDestination, true, store);
    const auto* back = transfer.movedBack();
    if (!back) return;
    for (const auto& retired : back->retiredLocalPaths) recordDeletion(retired, store);
    std::vector<std::string> bundles;
    const bool folder = back->item.isFolder || back->item.containerKind == AppContainerKind::singleAppContainer;
    if (folder) {
        auto names = children(back->localDestination);
        if (!names) throw posixError(errno, back->localDestination);
        for (const auto& name : *names)
            if (path_components::pathExtension(name) == "app")
                bundles.push_back(path_components::appending(back->localDestination, name));
    } else {
        bundles.push_back(back->localDestination);
    }
    for (const auto& bundle : bundles) {
        const std::string external =
            folder ? path_components::appending(back->item.path, path_components::lastComponent(bundle)) : back->item.path;
        store.record(nameWithoutExtension(bundle), bundle, external, true, true);
        store.markRestored(bundle, back->externalSourceRemains);
    }
}

AppPortalMaintenance::RefreshCounts AppPortalMaintenance::refreshEntries(const std::string& url,
                                                                         uint64_t expectedGeneration, bool force,
                                                                         const AppSearchRecordStore& store,
                                                                         const AppMigrationService* service) {
    RefreshCounts counts;
    std::optional<AppMigrationService> defaults;
    if (!service) service = &defaults.emplace();
    auto& log = AppLogger::shared();
    for (const auto& entry : entries(url)) {
        try {
            store.record(nameWithoutExtension(entry.localPath), entry.localPath, entry.externalPath, true, false);
        } catch (const std::exception& e) {
            log.logContext("保存应用搜索记录失败", AppLogger::errorDetails(AppMigrationService::asError(e), "error"), LogLevel::error);
            ++counts.skipped;
            continue;
        }
        if (!matchesRememberedTarget(entry, store) || !targetIdentityMatches(entry.localPath, entry.externalPath)) {
            ++counts.skipped;
            continue;
        }
        bool rebuilt = false;
        auto& coordinator = AppMigrationService::mutationCoordinator();
        if (coordinator.beginIfIdle(expectedGeneration)) {
            try {
                OperationLock lock(service->transferStore().operationLockPath());
                if (lock.tryAcquire()) {
                    try {
                        rebuilt = service->refreshExistingStubPortal(entry.localPath, entry.externalPath, force);
                    } catch (const std::exception& e) {
                        log.logContext("入口显示资料修复失败，保留原入口", AppLogger::errorDetails(AppMigrationService::asError(e), "error"),
                                       LogLevel::error);
                    }
                    lock.release();
                }
            } catch (const std::exception& e) {
                log.logContext("入口显示资料修复失败，保留原入口", AppLogger::errorDetails(AppMigrationService::asError(e), "error"), LogLevel::error);
            }
            coordinator.end();
        }
        if (rebuilt) {
            ++counts.updated;
            NotificationCenter::defaultCenter().post(presentationDidChange, entry.localPath);
        } else if (force) {
            ++counts.skipped;
        }
    }
    return counts;
}

bool AppPortalMaintenance::matchesRememberedTarget(const Entry& entry, const AppSearchRecordStore& store) {
    auto loaded = probe([&] { return store.loadRecords(); }, [](const std::exception& e) {
        AppLogger::shared().logContext("读取应用搜索记录失败", AppLogger::errorDetails(AppMigrationService::asError(e), "error"),
                                       LogLevel::error);
    });
    if (!loaded) return false;
    const std::vector<AppSearchRecord>& records = *loaded;
    for (const auto& record : records) {
        if (record.localPath != entry.localPath) continue;
        if (record.externalPath != entry.externalPath) return false;
        if (!record.volumeUUID) return true;
        auto volume = volume_facts::volumeUUID(entry.externalPath);
        return volume && *volume == *record.volumeUUID;
    }
    return true;
}

void AppPortalMaintenance::recordDeletion(const std::string& url, const AppSearchRecordStore& store) {
    const auto deleted = components(standardized(url));
    for (const auto& record : store.loadRecords())
        if (beginsWith(components(standardized(record.localPath)), deleted))
            store.setExpectedPresence(record.localPath, false);
}

}  // namespace moorwick
