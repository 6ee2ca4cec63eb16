/*
 * Converts the size table to and from JSON and does its file access on one serial queue. A save
 * hands its own snapshot to the queue and returns at once, while load blocks until its turn, so it
 * sees the result of saves queued before it. Failures end in the log, and a failed load yields an
 * empty version 1 snapshot.
 */
#include "apps/lists/AppSizeCacheStore.hpp"

#include "apps/lists/CacheFileCoding.hpp"
#include "apps/model/JSONCoding.hpp"
#include "core/fs/DurableFileIO.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/portable/SerialQueue.hpp"
#include "platform/system/UserPaths.hpp"

#include <nlohmann/json.hpp>

namespace moorwick {
namespace {

using nlohmann::json;

// Optional dates are left out when absent, which decode reads back as null.
json encode(const AppSizeCacheStore::Snapshot& snapshot) {
    json entries = json::object();
    // Paths that are not UTF-8 are keyed by their bytes in hexadecimal, in a
    // table of their own that earlier versions pass over.
    json entriesByBytes = json::object();
    for (const auto& [path, e] : snapshot.entries) {
        json entry{{"size", e.size}, {"bytes", e.bytes}};
        if (e.mtime) entry["mtime"] = cache_file::encodedDate(*e.mtime);
        entry["isLocalPortal"] = e.isLocalPortal;
        if (auto hex = cache_file::hexIfNotUtf8(path)) entriesByBytes[*hex] = entry;
        else entries[path] = entry;
    }
    json out{{"version", snapshot.version}, {"entries", entries}};
    // Written only when needed, so a table with only UTF-8 paths has no second object.
    if (!entriesByBytes.empty()) out["entriesByBytes"] = entriesByBytes;
    if (snapshot.updatedAt) out["updatedAt"] = cache_file::encodedDate(*snapshot.updatedAt);
    return out;
}

// The first malformed entry makes the whole decode throw; no partial table comes back.
AppSizeCacheStore::Snapshot decode(const json& value) {
    using namespace json_coding;
    requireObject(value, "size cache");
    AppSizeCacheStore::Snapshot snapshot;
    snapshot.version = integer(value, "version");
    auto read = [&](const json& entries, bool byBytes) {
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            const json& e = requireObject(it.value(), it.key());
            AppSizeCacheStore::Entry entry;
            entry.size = string(e, "size");
            entry.bytes = integer(e, "bytes");
            if (auto mtime = optionalNumber(e, "mtime")) entry.mtime = cache_file::decodedDate(*mtime);
            entry.isLocalPortal = boolean(e, "isLocalPortal");
            // emplace keeps an existing entry, so if both tables name the same path, the one from
            // `entries`, read first, wins.
            snapshot.entries.emplace(byBytes ? cache_file::fromHex(it.key()) : it.key(), std::move(entry));
        }
    };
    read(requireObject(require(value, "entries"), "entries"), false);
    if (const json* byBytes = optional(value, "entriesByBytes")) read(requireObject(*byBytes, "entriesByBytes"), true);
    if (auto updated = optionalNumber(value, "updatedAt")) snapshot.updatedAt = cache_file::decodedDate(*updated);
    return snapshot;
}

LogDetails errorDetails(const Error& e) { return AppLogger::errorDetails(e, "error"); }

}  // namespace

AppSizeCacheStore& AppSizeCacheStore::shared() {
    // Constructed on the first call; C++ guarantees that concurrent first calls still build a
    // single store.
    static AppSizeCacheStore store(path_components::appending(cache_file::directory(), "app-sizes.json"));
    return store;
}

AppSizeCacheStore::AppSizeCacheStore(std::string filePath)
    : filePath_(std::move(filePath)), queue_(std::make_unique<SerialQueue>("com.quorlen.Moorwick.app-size-cache")) {}

// Defined here, where SerialQueue.hpp is included, because unique_ptr needs the complete type to
// delete the queue and the header only declares it.
AppSizeCacheStore::~AppSizeCacheStore() = default;

AppSizeCacheStore::Snapshot AppSizeCacheStore::load() {
    Snapshot result;
    queue_->sync([&] {
        try {
            auto bytes = cache_file::read(filePath_);
            // No file is the normal first-launch case: the empty snapshot is returned without a
            // log entry.
            if (!bytes) return;
            json value;
            try {
                value = json::parse(*bytes);
            } catch (const json::exception& e) {
                // The outer handler catches only Error, so the JSON library's own exception has to
                // be translated before it leaves this block.
                throw JSONDecodingError(e.what());
            }
            // A table of another version is ignored silently, whatever else it holds.
            if (value.is_object() && value.contains("version") && value["version"].is_number() &&
                value["version"] != 1)
                return;
            // Reached when the version equals 1, is absent or is not a number. `result` is
            // assigned only after a full decode, so a throw leaves it empty.
            Snapshot decoded = decode(value);
            if (decoded.version == 1) result = std::move(decoded);
        } catch (const Error& e) {
            AppLogger::shared().logContext("读取应用大小缓存失败，将重新统计", errorDetails(e), LogLevel::error);
        }
    });
    return result;
}

void AppSizeCacheStore::save(std::map<std::string, Entry> entries, Date updatedAt) {
    Snapshot snapshot{1, std::move(entries), updatedAt};
    // The block owns its snapshot, so the caller may change its table at once, but it uses `this`
    // for the path: the store has to outlive the queued work.
    queue_->async([this, snapshot = std::move(snapshot)] {
        try {
            // The folder may not exist yet, and the write needs it.
            user_paths::createDirectories(path_components::parent(filePath_));
            DurableFileIO::write(encode(snapshot).dump(), filePath_);
        } catch (const Error& e) {
            // Error comes first for its structured details. The wider handler below also takes
            // JSON library exceptions, such as the one dump() throws for text that is not valid
            // UTF-8.
            AppLogger::shared().logContext("保存应用大小缓存失败", errorDetails(e), LogLevel::error);
        } catch (const std::exception& e) {
            AppLogger::shared().logContext("保存应用大小缓存失败", {{"error", e.what()}}, LogLevel::error);
        }
    });
}

}  // namespace moorwick
