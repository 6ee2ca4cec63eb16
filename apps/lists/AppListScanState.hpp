#pragma once
// The per-pane state of a running list scan: the rows restored from the
// cache, the rows the scan has found so far, which restored rows it has not
// confirmed yet, and the request it belongs to. Every result carries its
// request; a result of a superseded or cancelled scan changes nothing.
#include "apps/lists/AppListCacheStore.hpp"
#include "apps/model/AppItem.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

struct AppListScanState {
    struct Request {
        std::string id;  // fresh for every scan
        std::optional<std::string> externalDirectory;
        std::vector<std::string> customPaths;
        bool forceSizeRefresh = false;
        bool operator==(const Request&) const = default;

        static Request make(std::optional<std::string> externalDirectory, std::vector<std::string> customPaths,
                            bool forceSizeRefresh);
    };

    std::optional<Request> request;
    bool isScanning = false;
    std::vector<AppItem> preview;
    std::optional<AppListCacheStore::Source> source;
    std::vector<AppItem> restoredRows;
    std::set<std::string> pendingIDs;
    bool needsSizeRefresh = false;

    void resetPreview();
    void publishPreview(const std::vector<AppItem>& rows, const Request& from);
    void publishCachedUpdates(const std::map<std::string, AppItem>& updates, const Request& from);
    void finish(const Request& from);
    void cancelInFlight();

private:
    bool isCurrent(const Request& from) const { return request && *request == from; }
};

// A finished move of one application, applied to both lists at once so the
// panes show the new state before the next scan.
class AppListTransfer {
public:
    struct MovedOut {
        AppItem item;
        std::string destination;
        bool isMASExternal = false;
    };
    struct LinkedIn {
        AppItem item;
        std::string localDestination;
    };
    struct MovedBack {
        AppItem item;
        std::string localDestination;
        bool externalSourceRemains = false;
        std::vector<std::string> retiredLocalPaths;
    };

    AppListTransfer(MovedOut value) : kind_(Kind::movedOut), movedOut_(std::move(value)) {}
    AppListTransfer(LinkedIn value) : kind_(Kind::linkedIn), linkedIn_(std::move(value)) {}
    AppListTransfer(MovedBack value) : kind_(Kind::movedBack), movedBack_(std::move(value)) {}

    // The finished move, as its kind (the other two are null).
    const MovedOut* movedOut() const { return movedOut_ ? &*movedOut_ : nullptr; }
    const LinkedIn* linkedIn() const { return linkedIn_ ? &*linkedIn_ : nullptr; }
    const MovedBack* movedBack() const { return movedBack_ ? &*movedBack_ : nullptr; }

    // Both lists changed in place; the ids of the rows touched.
    std::set<std::string> apply(std::vector<AppItem>& localApps, std::vector<AppItem>& externalApps) const;

    // The row moved to `destination`; a bundle inside the row moves with it.
    static AppItem relocated(const AppItem& item, const std::string& destination);
    static void upsert(const AppItem& row, std::vector<AppItem>& list);

private:
    enum class Kind { movedOut, linkedIn, movedBack };
    Kind kind_;
    std::optional<MovedOut> movedOut_;
    std::optional<LinkedIn> linkedIn_;
    std::optional<MovedBack> movedBack_;
};

}  // namespace moorwick
