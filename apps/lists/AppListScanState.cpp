/*
 * Merges what a running scan reports with rows restored from the cache, and applies a finished
 * move to the local and external lists without waiting for a scan. resetPreview marks the restored
 * rows as pending; publishPreview then puts scanned rows first and keeps the unfound restored ones
 * behind them, while publishCachedUpdates refreshes only rows still pending. Publishing needs both
 * a matching request and a scan in progress, so finish and cancelInFlight close the door on late
 * results. AppListTransfer works separately from that state, on lists the caller passes in.
 */
#include "apps/lists/AppListScanState.hpp"

#include "apps/model/AppStatus.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <algorithm>

namespace moorwick {

AppListScanState::Request AppListScanState::Request::make(std::optional<std::string> externalDirectory,
                                                          std::vector<std::string> customPaths,
                                                          bool forceSizeRefresh) {
    // Request equality compares the id too, so two scans of the same folders still count as
    // different requests.
    return {uuid_text::random(), std::move(externalDirectory), std::move(customPaths), forceSizeRefresh};
}

// Expects restoredRows to be filled already. The lock state is cleared because it is not known for
// a restored row until it is read again; while it is null, AppBadgeLayout::previewing shows the
// cached badges unchanged.
void AppListScanState::resetPreview() {
    for (auto& row : restoredRows) row.bundleIsLocked.reset();
    preview = restoredRows;
    pendingIDs.clear();
    for (const auto& row : restoredRows) pendingIDs.insert(row.id());
}

void AppListScanState::publishPreview(const std::vector<AppItem>& rows, const Request& from) {
    if (!isCurrent(from) || !isScanning) return;
    // With nothing restored there is nothing to keep, so the scanned rows are the whole preview.
    if (restoredRows.empty()) {
        preview = rows;
        return;
    }
    std::set<std::string> found;
    for (const auto& row : rows) found.insert(row.id());
    std::vector<AppItem> kept;
    pendingIDs.clear();
    // `rows` must hold the full result so far, because preview and pendingIDs are rebuilt on each
    // call. With A, B, C restored and B, D found, the preview becomes B, D, A, C and the pending
    // ids are A and C.
    for (const auto& row : restoredRows)
        if (!found.count(row.id())) {
            kept.push_back(row);
            pendingIDs.insert(row.id());
        }
    preview = rows;
    preview.insert(preview.end(), kept.begin(), kept.end());
}

void AppListScanState::publishCachedUpdates(const std::map<std::string, AppItem>& updates, const Request& from) {
    if (!isCurrent(from) || !isScanning) return;
    if (pendingIDs.empty() || updates.empty()) return;
    auto refresh = [&](std::vector<AppItem>& rows) {
        for (auto& row : rows) {
            const std::string id = row.id();
            // A row the scan has already found is not pending, so a cached update cannot overwrite
            // it.
            if (!pendingIDs.count(id)) continue;
            if (auto it = updates.find(id); it != updates.end()) row = it->second;
        }
    };
    // Both copies need the update: the next publishPreview takes its unfound rows from
    // restoredRows and would otherwise bring the old ones back.
    refresh(restoredRows);
    refresh(preview);
}

// The request itself stays in place; a late publish carrying it is stopped by isScanning being
// false.
void AppListScanState::finish(const Request& from) {
    if (!isCurrent(from)) return;
    isScanning = false;
    restoredRows.clear();
    preview.clear();
    pendingIDs.clear();
    needsSizeRefresh = false;
}

void AppListScanState::cancelInFlight() {
    if (!isScanning) return;
    // Same folders, new id: a late finish does not look at isScanning, so only the changed request
    // makes it fail isCurrent.
    request = Request::make(request ? request->externalDirectory : std::nullopt,
                            request ? request->customPaths : std::vector<std::string>{}, false);
    isScanning = false;
    restoredRows.clear();
    preview.clear();
    pendingIDs.clear();
    needsSizeRefresh = false;
}

AppItem AppListTransfer::relocated(const AppItem& item, const std::string& destination) {
    AppItem copy = item;
    copy.path = destination;
    copy.name = path_components::lastComponent(destination);
    if (!item.bundlePath) return copy;
    const std::string bundle = volume_facts::standardizedPath(*item.bundlePath);
    const std::string root = volume_facts::standardizedPath(item.path);
    // For path /A/Foo, bundle /A/Foo/Foo.app and destination /B/Foo, the rest is "/Foo.app" and
    // the bundle becomes /B/Foo/Foo.app. A root of "/" cuts nothing, so the rest keeps its leading
    // slash.
    if (path_components::isInside(bundle, root)) {
        const std::string rest = bundle.substr(root == "/" ? 0 : root.size());
        copy.bundlePath = volume_facts::standardizedPath(destination + rest);
    } else {
        // A bundle outside the row did not move with it, so no new path can be derived.
        copy.bundlePath.reset();
    }
    return copy;
}

// A row with the same id is replaced where it stands, which keeps the list order; a new one goes
// to the end.
void AppListTransfer::upsert(const AppItem& row, std::vector<AppItem>& list) {
    const std::string id = row.id();
    for (auto& existing : list)
        if (existing.id() == id) {
            existing = row;
            return;
        }
    list.push_back(row);
}

std::set<std::string> AppListTransfer::apply(std::vector<AppItem>& localApps, std::vector<AppItem>& externalApps) const {
    namespace status = app_status;
    // Each constructor sets kind_ together with its matching optional, so the branches dereference
    // that optional unchecked.
    switch (kind_) {
        case Kind::movedOut: {
            AppItem local = movedOut_->item;
            local.status = status::linked;
            local.isMASExternal = false;
            local.size.reset();
            local.sizeBytes = 0;
            // Built from the original item, not from `local`, so the external row keeps the size
            // that was just cleared on the local one.
            AppItem external = relocated(movedOut_->item, movedOut_->destination);
            external.status = status::linked;
            external.isMASExternal = movedOut_->isMASExternal;
            upsert(local, localApps);
            upsert(external, externalApps);
            return {local.id(), external.id()};
        }
        case Kind::linkedIn: {
            AppItem external = linkedIn_->item;
            external.status = status::linked;
            AppItem local = relocated(linkedIn_->item, linkedIn_->localDestination);
            local.status = status::linked;
            local.isMASExternal = false;
            local.size.reset();
            local.sizeBytes = 0;
            upsert(local, localApps);
            upsert(external, externalApps);
            return {local.id(), external.id()};
        }
        case Kind::movedBack: {
            const MovedBack& m = *movedBack_;
            std::set<std::string> retired;
            // Standardized first, because they are compared with row ids.
            for (const auto& url : m.retiredLocalPaths) retired.insert(volume_facts::standardizedPath(url));
            // Retired rows go before the upsert; in the other order, a new local row whose id is
            // also retired would be removed again.
            localApps.erase(std::remove_if(localApps.begin(), localApps.end(),
                                           [&](const AppItem& r) { return retired.count(r.id()) > 0; }),
                            localApps.end());
            AppItem local = relocated(m.item, m.localDestination);
            local.status = status::local;
            local.isMASExternal = false;
            upsert(local, localApps);
            const std::string itemID = m.item.id();
            std::set<std::string> inside;
            // External rows below the moved item are dropped even if its source remains. The
            // item's own row is left out here and settled by externalSourceRemains.
            for (const auto& row : externalApps)
                if (row.id() != itemID && path_components::isInside(row.id(), itemID)) inside.insert(row.id());
            // The result also names rows that were removed, so a caller sees every id whose state
            // may have changed.
            std::set<std::string> result = retired;
            result.insert(inside.begin(), inside.end());
            result.insert(local.id());
            result.insert(itemID);
            externalApps.erase(std::remove_if(externalApps.begin(), externalApps.end(),
                                              [&](const AppItem& r) { return inside.count(r.id()) > 0; }),
                               externalApps.end());
            if (m.externalSourceRemains) {
                AppItem kept = m.item;
                kept.status = status::unlinked;
                upsert(kept, externalApps);
            } else {
                externalApps.erase(std::remove_if(externalApps.begin(), externalApps.end(),
                                                  [&](const AppItem& r) { return r.id() == itemID; }),
                                   externalApps.end());
            }
            return result;
        }
    }
    return {};
}

}  // namespace moorwick
