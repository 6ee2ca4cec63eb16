/*
 * Keeps the last application list of each pane in a JSON file, so that rows can be shown before a
 * scan has finished. Saving and loading share one serial queue, which also guards the snapshots
 * held in memory. A snapshot is restored only for the same source folders on the same volumes, and
 * sizes are not part of it but are supplied by the caller at load.
 */
#include "apps/lists/AppListCacheStore.hpp"

#include "apps/lists/CacheFileCoding.hpp"
#include "apps/model/AppStatus.hpp"
#include "apps/model/JSONCoding.hpp"
#include "core/fs/DurableFileIO.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/portable/SerialQueue.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/portable/IgnoreFailure.hpp"

#include <nlohmann/json.hpp>

namespace moorwick {
namespace {

using nlohmann::json;

// Absent optional values are left out rather than written as null. The keys must stay the same as
// those decodeRow reads.
json encodeRow(const AppListCacheStore::Row& row) {
    json out = json::object();
    cache_file::putText(out, "name", row.name);
    cache_file::putText(out, "path", row.path);
    if (row.bundlePath) cache_file::putText(out, "bundlePath", *row.bundlePath);
    out["status"] = row.status;
    out["isFolder"] = row.isFolder;
    out["appCount"] = row.appCount;
    if (row.badgeLayout) out["badgeLayout"] = row.badgeLayout->encoded();
    if (row.updateInspection) out["updateInspection"] = row.updateInspection->encoded();
    return out;
}

// An exception from a single row discards the whole file, because load ignores the failure and
// restores nothing.
AppListCacheStore::Row decodeRow(const json& value) {
    using namespace json_coding;
    requireObject(value, "row");
    AppListCacheStore::Row row;
    row.name = cache_file::text(value, "name");
    row.path = cache_file::text(value, "path");
    row.bundlePath = cache_file::optionalText(value, "bundlePath");
    row.status = string(value, "status");
    row.isFolder = boolean(value, "isFolder");
    row.appCount = integer(value, "appCount");
    if (const json* layout = optional(value, "badgeLayout")) row.badgeLayout = AppBadgeLayout::decode(*layout);
    if (const json* inspection = optional(value, "updateInspection"))
        row.updateInspection = AppUpdateInspection::decode(*inspection);
    return row;
}

}  // namespace

AppListCacheStore::Source AppListCacheStore::Source::make(const std::vector<std::string>& folders) {
    Source source;
    for (const auto& folder : folders)
        source.directories.push_back({volume_facts::standardizedPath(folder), volume_facts::volumeUUID(folder)});
    return source;
}

// One folder without a volume UUID is enough to make the source unidentified, as is an empty list.
// Such a source is neither loaded nor saved, since another volume at the same path could not be
// told apart.
bool AppListCacheStore::Source::isIdentified() const {
    if (directories.empty()) return false;
    for (const auto& d : directories)
        if (!d.volumeUUID) return false;
    return true;
}

AppItem AppListCacheStore::Row::preview(const std::optional<AppSizeCacheStore::Entry>& size, Pane pane) const {
    AppItem item;
    item.name = name;
    item.status = status;
    item.isFolder = isFolder;
    item.appCount = appCount;
    item.updateInspection = updateInspection;
    item.cachedBadgeLayout = badgeLayout;
    item.path = path;
    item.bundlePath = bundlePath;
    if (size) {
        // A size measured for a portal must not appear on a real application, or the reverse. In
        // the external pane a portal's size is refused; elsewhere the portal flag must agree with
        // the linked status, so a linked row given a size with isLocalPortal false shows none.
        const bool fits = pane == Pane::external ? !size->isLocalPortal
                                                 : size->isLocalPortal == (status == app_status::linked);
        if (fits) {
            item.size = size->size;
            item.sizeBytes = size->bytes;
        }
    }
    return item;
}

json AppListCacheStore::Snapshot::encoded() const {
    json directories = json::array();
    for (const auto& d : source.directories) {
        json entry = json::object();
        cache_file::putText(entry, "path", d.path);
        if (d.volumeUUID) entry["volumeUUID"] = *d.volumeUUID;
        directories.push_back(entry);
    }
    json list = json::array();
    for (const auto& row : rows) list.push_back(encodeRow(row));
    return json{{"version", version}, {"source", json{{"directories", directories}}}, {"rows", list}};
}

// Returns whatever version the file states; load decides whether it is accepted.
AppListCacheStore::Snapshot AppListCacheStore::Snapshot::decode(const json& value) {
    using namespace json_coding;
    requireObject(value, "list cache");
    Snapshot snapshot;
    snapshot.version = integer(value, "version");
    const json& source = requireObject(require(value, "source"), "source");
    const json& directories = require(source, "directories");
    if (!directories.is_array()) throw JSONDecodingError("Expected an array for key \"directories\".");
    for (const auto& d : directories) {
        requireObject(d, "directory");
        snapshot.source.directories.push_back({cache_file::text(d, "path"), optionalString(d, "volumeUUID")});
    }
    const json& rows = require(value, "rows");
    if (!rows.is_array()) throw JSONDecodingError("Expected an array for key \"rows\".");
    for (const auto& row : rows) snapshot.rows.push_back(decodeRow(row));
    return snapshot;
}

AppListCacheStore& AppListCacheStore::shared() {
    static AppListCacheStore store(cache_file::directory());
    return store;
}

AppListCacheStore::AppListCacheStore(std::string directory)
    : directory_(std::move(directory)), queue_(std::make_unique<SerialQueue>("com.quorlen.Moorwick.app-list-cache")) {}

// Queued saves write the snapshots: the queue ends (running what is queued)
// before the snapshots it writes are destroyed.
AppListCacheStore::~AppListCacheStore() { queue_.reset(); }

std::string AppListCacheStore::filePath(Pane pane) const {
    return path_components::appending(directory_, std::string("app-list-") + rawValue(pane) + ".json");
}

// Waits for the saves queued before it, so it sees their result. The rows are built after the
// queue is left, from a copy of the snapshot.
std::vector<AppItem> AppListCacheStore::load(Pane pane, const Source& source,
                                             const std::map<std::string, AppSizeCacheStore::Entry>& sizes) {
    if (!source.isIdentified()) return {};
    std::optional<Snapshot> snapshot;
    queue_->sync([&] {
        if (auto it = snapshots_.find(pane); it != snapshots_.end()) {
            snapshot = it->second;
            return;
        }
        // A missing, damaged or foreign file restores nothing; the scan follows anyway.
        ignoreFailure<std::exception>([&] {
            auto bytes = cache_file::read(filePath(pane));
            if (!bytes) return;
            Snapshot decoded = Snapshot::decode(json::parse(*bytes));
            if (decoded.version != 1) return;
            // Kept even when the source turns out not to match, since the source is compared on
            // each load. The copy has to be made before the next line moves the snapshot away.
            snapshots_[pane] = decoded;
            snapshot = std::move(decoded);
        });
    });
    if (!snapshot || !(snapshot->source == source) || snapshot->rows.empty()) return {};
    std::vector<AppItem> items;
    items.reserve(snapshot->rows.size());
    for (const auto& row : snapshot->rows) {
        // The sizes must be keyed by standardized path, because that is the form save stores in
        // the rows.
        auto it = sizes.find(row.path);
        items.push_back(row.preview(it == sizes.end() ? std::nullopt : std::optional(it->second), pane));
    }
    return items;
}

void AppListCacheStore::save(const std::vector<AppItem>& rows, Pane pane, const Source& source,
                             const UpdateRecommendationContext& context) {
    if (!source.isIdentified()) return;
    // Everything is captured by value because the job runs after the caller has gone on. The store
    // itself outlives the job, as its destructor ends the queue first.
    queue_->async([this, rows, pane, source, context] {
        Snapshot snapshot{1, source, {}};
        snapshot.rows.reserve(rows.size());
        for (const auto& item : rows)
            snapshot.rows.push_back({item.name, volume_facts::standardizedPath(item.path), item.bundlePath, item.status,
                                     item.isFolder, item.appCount, AppBadgeLayout::make(item, context),
                                     item.updateInspection});
        // Skips the write when the list equals the one last loaded or written. After a start
        // without a load, memory holds nothing and the first save does write.
        if (auto it = snapshots_.find(pane); it != snapshots_.end() && it->second == snapshot) return;
        try {
            user_paths::createDirectories(directory_);
            DurableFileIO::write(snapshot.encoded().dump(), filePath(pane));
            // Recorded only after the write succeeded. If it failed, the older snapshot stays in
            // memory and the next save of the same list tries again.
            snapshots_[pane] = std::move(snapshot);
        } catch (const Error& e) {
            AppLogger::shared().logContext("保存首页应用清单失败", AppLogger::errorDetails(e, "error"), LogLevel::error);
        } catch (const std::exception& e) {
            AppLogger::shared().logContext("保存首页应用清单失败", {{"error", e.what()}}, LogLevel::error);
        }
    });
}

void AppListCacheStore::drain() {
    // The empty job runs behind all saves queued earlier, so returning from it means they have
    // finished, whether they succeeded or were logged as failed.
    queue_->sync([] {});
}

}  // namespace moorwick
