/*
 * Files scan snapshots in one map under the application's path, so a new clean scan replaces the
 * previous one.
 */
#include "ui/data-browser/AppDataScanCache.hpp"

namespace moorwick {

std::optional<AppDataScanCache::Snapshot> AppDataScanCache::snapshot(
    const Context& context, LaunchReadinessChecker::FullDiskAccessState permission) const {
    // Without the access the scan may have missed folders it could not see.
    if (permission != LaunchReadinessChecker::FullDiskAccessState::granted) return std::nullopt;
    const auto found = snapshots.find(context.app.path);
    // The key holds just the path, so the full context must match as well before the entry is
    // used.
    if (found == snapshots.end() || !(found->second.context == context)) return std::nullopt;
    return found->second;
}

void AppDataScanCache::store(const Snapshot& snapshot) {
    const std::string& key = snapshot.context.app.path;
    if (!snapshot.identityIssue && snapshot.readIssues.empty())
        snapshots[key] = snapshot;
    else
        snapshots.erase(key);
}

}  // namespace moorwick
