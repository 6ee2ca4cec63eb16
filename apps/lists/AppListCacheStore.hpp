#pragma once
// The last list each pane of the main window showed, kept in
// ~/Library/Caches/Moorwick/app-list-<pane>.json with the scanned folders and
// the UUIDs of their volumes, so a pane shows at once when the window opens.
// A cached list is restored only for exactly the same folders on the same
// volumes (a re-attached disk with a new UUID is scanned afresh); its rows
// are provisional until the scan that follows replaces them.
#include "apps/lists/AppSizeCacheStore.hpp"
#include "apps/model/AppItem.hpp"
#include "apps/model/UpdateRecommendationContext.hpp"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class SerialQueue;

class AppListCacheStore {
public:
    enum class Pane { local, external };
    static const char* rawValue(Pane pane) { return pane == Pane::local ? "local" : "external"; }

    struct Source {
        struct Directory {
            std::string path;                       // standard path, links kept
            std::optional<std::string> volumeUUID;  // of the volume holding it
            bool operator==(const Directory&) const = default;
        };
        std::vector<Directory> directories;
        bool operator==(const Source&) const = default;

        // Each folder with the UUID of its volume read now.
        static Source make(const std::vector<std::string>& folders);
        // Every folder's volume is known (a list is kept only then).
        bool isIdentified() const;
    };

    struct Row {
        std::string name;
        std::string path;  // standard path of the row's path
        std::optional<std::string> bundlePath;
        std::string status;
        bool isFolder = false;
        int64_t appCount = 0;
        std::optional<AppBadgeLayout> badgeLayout;
        std::optional<AppUpdateInspection> updateInspection;
        bool operator==(const Row&) const = default;

        // A provisional row with the cached size when its portal flag fits.
        AppItem preview(const std::optional<AppSizeCacheStore::Entry>& size, Pane pane) const;
    };

    struct Snapshot {
        int64_t version = 1;
        Source source;
        std::vector<Row> rows;
        bool operator==(const Snapshot&) const = default;
        nlohmann::json encoded() const;
        static Snapshot decode(const nlohmann::json& value);
    };

    static AppListCacheStore& shared();
    explicit AppListCacheStore(std::string directory);
    ~AppListCacheStore();

    const std::string& directory() const { return directory_; }
    std::string filePath(Pane pane) const;

    // The cached rows of the pane for exactly this source (empty otherwise).
    // Waits for the queue; never call it from the queue.
    std::vector<AppItem> load(Pane pane, const Source& source,
                              const std::map<std::string, AppSizeCacheStore::Entry>& sizes);
    // Queues saving the rows as shown; an unchanged list touches no file.
    void save(const std::vector<AppItem>& rows, Pane pane, const Source& source,
              const UpdateRecommendationContext& context);
    // Returns once every queued save has run (shutdown, tests).
    void drain();

private:
    std::string directory_;
    std::unique_ptr<SerialQueue> queue_;
    std::map<Pane, Snapshot> snapshots_;  // queue only
};

}  // namespace moorwick
