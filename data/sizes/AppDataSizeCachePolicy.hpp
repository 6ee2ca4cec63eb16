#pragma once
// Which application data folders may have their sizes cached, and what the
// mounts and links around a folder look like (its topology fingerprint), so
// that a cached size is only reused while the folder and everything the
// program manages at or inside it are unchanged. Built from one read of the
// data migration journal; without a readable, valid journal nothing is
// cached.
#include "data/model/DataDirReadIssue.hpp"
#include "records/ContainerMountInspection.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

struct DataDirItem;

struct AppDataSizeCachePolicy {
    struct MountState {
        std::string path;        // standardized mount point
        std::string volumeUUID;  // upper case
        bool isMounted = false;
        bool operator==(const MountState&) const = default;
    };

    struct ManagedLinkState {
        std::string sourcePath;       // standardized path of the link
        std::string destinationPath;  // standardized path of its target
        bool operator==(const ManagedLinkState&) const = default;
    };

    bool allowCaching = true;
    // Paused mounts and the folders of unfinished journal work: a folder
    // overlapping one of them is never cached.
    std::set<std::string> uncacheablePaths;
    std::vector<MountState> mountStates;
    std::vector<ManagedLinkState> managedLinks;

    bool operator==(const AppDataSizeCachePolicy&) const = default;

    // Caching allowed, nothing recorded: where no journal context exists.
    static AppDataSizeCachePolicy empty() { return {}; }

    AppDataSizeCachePolicy() = default;
    // `inspection` absent: the journal could not be read (nothing is cached).
    // `pausedMountDirectories`: standardized paths of the folders whose
    // automatic remount is paused. `isMountPoint` absent: the mount table.
    AppDataSizeCachePolicy(const std::optional<ContainerMountInspection>& inspection,
                           const std::set<std::string>& pausedMountDirectories,
                           const DataDirReadIssue::MountPointTest& isMountPoint = {});

    bool isCacheable(const DataDirItem& item) const;
    // "M:path:UUID:1|0" for each recorded volume and "L:source->destination"
    // for each managed link at or inside the row's folder, sorted and joined
    // with ";"; empty when there is none.
    std::string topologyFingerprint(const DataDirItem& item) const;
};

}  // namespace moorwick
