/*
 * Gathers the external applications and the portals that point at them into one snapshot, then
 * either reports their exclusion state or works through the applications one by one. Rows,
 * inspection entries and portals are joined by the standardized external path, so each side has to
 * be standardized before comparing. The exclusion pass inspects first and uses that result to
 * choose its rows; neither the snapshot nor the inspection is refreshed while it runs. Its report
 * grows row by row, so a pass that stops early still returns what was done.
 */
#include "apps/search/SearchExclusionPass.hpp"

#include "apps/model/AppStatus.hpp"
#include "apps/scanner/AppScanner.hpp"
#include "apps/search/AppSearchRecordStore.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <algorithm>
#include <cerrno>
#include <map>

namespace moorwick::search_exclusion_pass {
namespace {

constexpr const char* kStopped = textKey("操作已停止，可从当前记录继续。");

// How well an external copy is reached from a local folder. Not the
// scanner's rule for two copies within one folder scan: here a status an
// external row should not carry (a local one such as 待迁出) ranks below
// every external status, so it never displaces a real external row.
int externalMergeRank(const std::string& status) {
    if (status == app_status::linked) return 3;
    if (status == app_status::partiallyLinked) return 2;
    if (status == app_status::unlinked || status == app_status::external) return 1;
    return 0;
}

std::string idOf(const AppItem& row) { return volume_facts::standardizedPath(row.path); }

}  // namespace

// Positions are indexed rather than pointers, since appending may reallocate the vector. New rows
// enter the index too, so a path repeated within `next` is merged as well. On equal rank the
// earlier row stays: an unlinked, running row (1) met by a linked, idle one (3) becomes the linked
// row, still marked running.
std::vector<AppItem> mergeExternalApps(std::vector<AppItem> gathered, const std::vector<AppItem>& next) {
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < gathered.size(); ++i) index[idOf(gathered[i])] = i;
    for (const auto& row : next) {
        auto found = index.find(idOf(row));
        if (found == index.end()) {
            index[idOf(row)] = gathered.size();
            gathered.push_back(row);
            continue;
        }
        AppItem& existing = gathered[found->second];
        // Computed before the row may be replaced, as the assignment below would overwrite the
        // earlier mark.
        const bool running = existing.isRunning || row.isRunning;
        if (externalMergeRank(row.status) > externalMergeRank(existing.status)) existing = row;
        existing.isRunning = running;
    }
    return gathered;
}

Snapshot snapshot(const std::string& root, const std::vector<std::string>& localDirectories) {
    Snapshot out;
    // With no local folder nothing is scanned, so the external folder yields no rows either.
    if (localDirectories.empty()) return out;
    AppScanner scanner(std::nullopt, AppScanner::UpdateInspections{});
    for (const auto& folder : localDirectories) {
        out.rows = mergeExternalApps(std::move(out.rows),
                                     scanner.scanExternalApps(root, folder, AppScanner::ExternalGrouping::byPath, {}, {}));
        // A local folder that cannot be listed shows no portals of its own;
        // the log says why.
        auto listed = folder_names::list(folder);
        if (!listed)
            AppLogger::shared().logContext("无法列出本地应用文件夹", {{"path", folder}, {"errno", std::to_string(errno)}},
                                           LogLevel::warn);
        auto names = listed.value_or(std::vector<std::string>{});
        // Sorted so that the portals of a folder, and the local paths later handed to `exclude`,
        // come in name order whatever order the listing had.
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            if (name.empty() || name[0] == '.') continue;
            for (auto& entry : AppPortalMaintenance::entries(path_components::appending(folder, name)))
                out.entries.push_back(std::move(entry));
        }
    }
    return out;
}

AppSearchExclusionReport status(const std::string& root, const std::vector<std::string>& localDirectories,
                                const AppSearchRecordStore& store) {
    const Snapshot s = snapshot(root, localDirectories);
    return AppSearchExclusionService::inspect(s.rows, root, s.entries, store);
}

AppSearchExclusionReport exclusion(const std::string& root, const std::vector<std::string>& localDirectories,
                                   const AppSearchRecordStore& store, const std::function<bool()>& cancelled,
                                   const Exclude& exclude) {
    const Snapshot s = snapshot(root, localDirectories);
    const AppSearchExclusionReport inspection = AppSearchExclusionService::inspect(s.rows, root, s.entries, store);
    // An inspection that failed as a whole is returned as it is, before any application is moved.
    if (inspection.operationError) return inspection;
    using Outcome = AppSearchExclusionReport::Outcome;
    AppSearchExclusionReport result;
    for (const auto& row : s.rows) {
        // Asked between applications only; an empty function means the pass cannot be cancelled
        // this way. Entries already in the result are kept.
        if (cancelled && cancelled()) {
            result.operationError = localized(kStopped);
            break;
        }
        const std::string id = idOf(row);
        auto found = std::find_if(inspection.entries.begin(), inspection.entries.end(),
                                  [&](const auto& e) { return e.id == id; });
        // Settled rows keep their inspected entry. A Dock warning is run again although the
        // application was already excluded, which gives the Dock another try.
        if (found != inspection.entries.end() && found->outcome != Outcome::pending &&
            found->outcome != Outcome::dockWarning) {
            result.entries.push_back(*found);
            continue;
        }
        std::vector<std::string> locals;
        // One external copy may have portals in several local folders; all of them are passed on,
        // and the list is empty when none was found.
        for (const auto& entry : s.entries)
            if (volume_facts::standardizedPath(entry.externalPath) == id) locals.push_back(entry.localPath);
        AppSearchExclusionReport::Entry entry;
        entry.id = id;
        entry.name = row.displayName();
        try {
            const auto done = exclude(row, root, locals);
            entry.iconPath = done.destination;
            // A Dock that did not follow only lowers the outcome to a warning; the move itself
            // counts as done.
            entry.outcome = done.dockSynchronized ? Outcome::completed : Outcome::dockWarning;
            entry.message = localized(done.dockSynchronized ? "应用存储位置已排除索引。"
                                                            : "应用存储位置已排除索引，Dock 快捷方式同步失败。");
        } catch (const CancellationError&) {
            // The cancelled row gets no entry and the pass ends, whereas an Error below marks just
            // its own row as failed and the loop goes on.
            result.operationError = localized(kStopped);
            break;
        } catch (const Error& error) {
            entry.iconPath = row.bundlePath.value_or(row.path);
            entry.outcome = Outcome::failed;
            entry.message = localizedDescription(error);
            AppLogger::shared().logError("排除外盘应用索引失败", &error, std::nullopt, {}, {{"app", row.path}});
        }
        result.entries.push_back(std::move(entry));
    }
    return result;
}

}  // namespace moorwick::search_exclusion_pass
