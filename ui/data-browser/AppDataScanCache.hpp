#pragma once
// The data screen's memory of the last scan of each application's data
// folders, so that coming back to an application shows its folders at once.
// A result is handed out only while everything the scan depended on is
// unchanged (the application record, the external folder, the WeChat split
// setting, the records revision) and only with Full Disk Access granted; a
// scan that met a problem is never kept. A plain value the screen owns and
// replaces: no file, no lock, no scanning of its own.
#include "apps/identity/AppIdentityResolver.hpp"
#include "apps/model/AppItem.hpp"
#include "data/model/DataDirItem.hpp"
#include "data/model/DataDirReadIssue.hpp"
#include "privileged/LaunchReadinessChecker.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

struct AppDataScanCache {
    struct Context {
        AppItem app;
        std::optional<std::string> externalRoot;
        bool splitMode = false;
        uint64_t recordsRevision = 0;

        bool operator==(const Context&) const = default;
    };

    struct Snapshot {
        Context context;
        std::vector<DataDirItem> items;
        std::vector<DataDirReadIssue> readIssues;
        std::optional<AppIdentityIssue> identityIssue;
        bool isSandboxed = false;
        bool isWeChat = false;
        std::string containerIdentifier;
    };

    // By the path text of the application's bundle (`app.path` as scanned).
    std::map<std::string, Snapshot> snapshots;

    // The stored scan of the context's application, when access is granted
    // and it was made for an equal context; a stale entry stays until the
    // next store for that application.
    std::optional<Snapshot> snapshot(const Context& context,
                                     LaunchReadinessChecker::FullDiskAccessState permission) const;
    // Keeps a clean scan; one with an identity or read problem removes the
    // application's entry instead, so that it is scanned again next time.
    void store(const Snapshot& snapshot);
};

}  // namespace moorwick
