// The state of each external application for the search-exclusion sheet: a
// snapshot taken without the operation lock; the exclusion itself checks
// everything again under the lock before it moves anything.
#include "apps/relocation/RelocationIntegration.hpp"
#include "core/jobs/CancellationError.hpp"
#include "apps/search/AppSearchExclusionService.hpp"
#include "apps/search/AppSearchRecordStore.hpp"

#include "core/fs/BundleInfo.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/PathEntry.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace moorwick {
namespace {

using Outcome = AppSearchExclusionReport::Outcome;

constexpr const char* kInspectionConflict = textKey("应用存储路径存在冲突或已改变，未执行操作。");
constexpr const char* kInspectionIdentity = textKey("无法确认真实应用身份，未更改存储位置。");
constexpr const char* kInspectionJournal = textKey("转换未完成，已保留应用和恢复记录：%@");
constexpr const char* kPending = textKey("点击「自动处理」开始。");
constexpr const char* kCompleted = textKey("应用存储位置已排除索引。");
constexpr const char* kDockWarning = textKey("应用存储位置已排除索引，Dock 快捷方式同步失败。");

using volume_facts::standardized;

// The library must be a real folder reached without links and listable.
void requireSoundLibrary(const std::string& library) {
    // lstat does not follow a final link, so a library that is itself a link fails the folder
    // test. A link higher up in the path is caught by the comparison of the resolved path with the
    // given one.
    struct stat st {};
    if (::lstat(library.c_str(), &st) != 0) throw lastPosixError(library);
    if (!S_ISDIR(st.st_mode)) throw AppSearchExclusionService::failure(kInspectionConflict);
    if (standardized(path_components::resolvingExistingSymlinks(library)) != library)
        throw AppSearchExclusionService::failure(kInspectionConflict);
    if (!folder_names::list(library)) throw lastPosixError(library);
}

// What inspect gathers once and decide reads for each application. localEntries points at the
// caller's vector, so a Context must not outlive the inspect call.
struct Context {
    std::string root;
    std::string library;
    bool libraryExists = false;
    std::vector<AppSearchRecord> records;
    const std::vector<AppPortalMaintenance::Entry>* localEntries = nullptr;
    AppSearchExclusionService::DockNeedsRedirect dockNeedsRedirect;
};

// The outcome and message of one application; throws for a failed entry.
std::pair<Outcome, std::string> decide(const AppItem& item, const Context& c) {
    // Decided before any path test, so an unsupported application is reported as such even where
    // its location would count as a conflict.
    if (auto reason = AppSearchExclusionService::unsupportedReason(item)) return {Outcome::unsupported, *reason};
    const std::string app = standardized(item.path);
    // For an application already in the library, target equals app; otherwise it is the place the
    // application would take there.
    const std::string target = path_components::appending(c.library, path_components::lastComponent(app));
    const std::string folder = standardized(path_components::parent(app));
    // Only direct children of the root or of the library are accepted. With root "/Volumes/X",
    // "/Volumes/X/A.app" passes and "/Volumes/X/Sub/A.app" is a conflict.
    if (folder != c.root && folder != c.library) throw AppSearchExclusionService::failure(kInspectionConflict);
    if (standardized(path_components::resolvingExistingSymlinks(app)) != app)
        throw AppSearchExclusionService::failure(kInspectionConflict);

    std::vector<const AppSearchRecord*> matching;
    for (const auto& r : c.records)
        if (r.externalPath == app) matching.push_back(&r);
    const auto volume = volume_facts::volumeUUID(app);
    const auto identifier = bundle_info::identifier(app);
    for (const auto* r : matching) {
        // A record without a volume UUID or bundle identifier sets no condition. Where it holds
        // one, a value that cannot be read now counts as a mismatch, so another application that
        // took over the path is not accepted in its place.
        if (r->volumeUUID && (!volume || *volume != *r->volumeUUID)) throw AppSearchExclusionService::failure(kInspectionIdentity);
        if (r->targetBundleIdentifier && (!identifier || *identifier != *r->targetBundleIdentifier))
            throw AppSearchExclusionService::failure(kInspectionIdentity);
    }

    // The paths a journal must not touch: the application, its target and the local places that
    // lead to it. A restored record no longer contributes its local path.
    std::vector<std::string> affected{app, target};
    for (const auto& e : *c.localEntries)
        if (standardized(e.externalPath) == app) affected.push_back(e.localPath);
    for (const auto* r : matching)
        if (r->lifecycle != AppSearchLifecycle::restored) affected.push_back(r->localPath);
    // journalFiles throws when the library cannot be listed, so a library that does not exist yet
    // must skip the search.
    if (c.libraryExists) {
        if (auto journal = AppSearchExclusionService::blockingJournal(c.library, affected))
            throw AppSearchExclusionService::failure(kInspectionJournal, {*journal});
    }

    // From here on the application already stands in the library, and only the Dock can still need
    // work.
    if (path_components::lastComponent(folder) == AppSearchExclusionService::libraryFolderName) {
        const std::string former =
            path_components::appending(path_components::parent(c.library), path_components::lastComponent(app));
        // For "/Volumes/X/Lib/A.app" in library "/Volumes/X/Lib", the former place is
        // "/Volumes/X/A.app". If something stands there now, Dock entries for that path may belong
        // to it, so the application's own path is asked about instead.
        const std::string old = path_entry::exists(former) ? app : former;
        try {
            if (c.dockNeedsRedirect && c.dockNeedsRedirect(old, app)) return {Outcome::dockWarning, localized(kDockWarning)};
        } catch (const Error& e) {
            // Cancellation must end the whole inspection. Other Dock errors become a warning
            // rather than a failure, because the application itself is already in place.
            if (CancellationError::matches(e)) throw;
            return {Outcome::dockWarning, localizedDescription(e)};
        } catch (const std::exception& e) {
            return {Outcome::dockWarning, e.what()};
        }
        return {Outcome::completed, localized(kCompleted)};
    }
    // Something already holds the name in the library, so the application could not be moved there
    // without a clash.
    if (c.libraryExists && path_entry::exists(target)) throw AppSearchExclusionService::failure(kInspectionConflict);
    return {Outcome::pending, localized(kPending)};
}

}  // namespace

// Errors come at two levels. A failure in the shared preparation fills operationError and returns
// without entries; a failure in decide marks that one entry as failed and the loop goes on.
// Cancellation leaves through both levels as an exception.
AppSearchExclusionReport AppSearchExclusionService::inspect(const std::vector<AppItem>& apps,
                                                            const std::string& externalRoot,
                                                            const std::vector<AppPortalMaintenance::Entry>& localEntries,
                                                            const AppSearchRecordStore& store,
                                                            const DockNeedsRedirect& dockNeedsRedirect) {
    AppSearchExclusionReport report;
    Context c;
    c.localEntries = &localEntries;
    // The caller's callback takes precedence over the current integration's. Either may be empty,
    // which decide tests before calling.
    c.dockNeedsRedirect = dockNeedsRedirect ? dockNeedsRedirect : RelocationIntegration::current().dockNeedsRedirect;
    try {
        c.root = standardized(externalRoot);
        c.library = library(c.root);
        auto names = folder_names::list(c.root);
        if (!names) throw lastPosixError(c.root);
        c.records = store.loadRecords();
        // When the root is itself the library, its listing has just succeeded, so it exists
        // without being found among its own names.
        c.libraryExists =
            c.library == c.root || std::find(names->begin(), names->end(), libraryFolderName) != names->end();
        if (c.libraryExists) requireSoundLibrary(c.library);
    } catch (const Error& e) {
        if (CancellationError::matches(e)) throw;
        report.operationError = localizedDescription(e);
        return report;
    } catch (const std::exception& e) {
        report.operationError = e.what();
        return report;
    }
    for (const auto& item : apps) {
        AppSearchExclusionReport::Entry entry;
        entry.id = standardized(item.path);
        entry.name = item.displayName();
        entry.iconPath = item.bundlePath.value_or(item.path);
        try {
            // decide returns a pair, so a throw leaves outcome and message unassigned and the
            // handlers below set both.
            std::tie(entry.outcome, entry.message) = decide(item, c);
        } catch (const Error& e) {
            if (CancellationError::matches(e)) throw;
            entry.outcome = Outcome::failed;
            entry.message = localizedDescription(e);
        } catch (const std::exception& e) {
            entry.outcome = Outcome::failed;
            entry.message = e.what();
        }
        report.entries.push_back(std::move(entry));
    }
    return report;
}

}  // namespace moorwick
