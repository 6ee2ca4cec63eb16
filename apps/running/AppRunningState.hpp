#pragma once
// Is the application at a place running now? The place may be a plain bundle,
// a portal whose real application lives on an external volume (also while
// that volume is missing), an iOS wrapper or a suite folder. A caller takes
// one snapshot of the running processes and asks any number of questions
// against it; nothing here throws, logs or writes.
#include "apps/model/AppItem.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class AppRunningState {
public:
    // One running process as the workspace reports it.
    struct RunningApplication {
        std::optional<std::string> bundlePath;
        std::optional<std::string> bundleIdentifier;
    };

    struct Snapshot {
        std::set<std::string> paths;              // standard and canonical paths
        std::set<std::string> bundleIdentifiers;  // trimmed, never empty
        // Processes of this program's stub portals are left out entirely.
        explicit Snapshot(const std::vector<RunningApplication>& applications = {});
        bool empty() const { return paths.empty() && bundleIdentifiers.empty(); }
    };

    // The workspace's running applications now (bundle and identifier of each).
    static std::vector<RunningApplication> workspaceApplications();

    static bool isRunning(const std::string& appBundlePath, const Snapshot& snapshot);
    // The rows with only isRunning recomputed, same length and order.
    static std::vector<AppItem> applyingRunningState(const std::vector<AppItem>& rows,
                                                     const std::vector<RunningApplication>& applications);
    static bool isStubPortalBundle(const std::string& bundle);
    // One process against one known application (no stub filter).
    static bool matches(const std::string& appBundlePath, const std::optional<std::string>& bundleIdentifier,
                        const RunningApplication& application);

    struct OfflineTarget {
        std::optional<std::string> targetPath;
        std::optional<std::string> targetBundleIdentifier;
    };
    // Follows a portal by reading only its own side of every link, so it
    // works while the external volume is unplugged.
    static OfflineTarget offlinePortalTarget(const std::string& appBundlePath);
    // The ".app" entries directly inside a folder row (through a folder link).
    static std::vector<std::string> folderAppBundles(const std::string& folder);

    // The standard (links kept) and canonical (links resolved) path forms.
    static std::string standardPath(const std::string& path);
    static std::string canonicalPath(const std::string& path);
};

}  // namespace moorwick
