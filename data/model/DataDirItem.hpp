#pragma once
// One data folder as every data screen and data operation sees it: a folder
// of an application in the user's Library, a tool folder of the home folder,
// a special associated folder, one side of a custom folder pair, or a member
// of a split WeChat account. Scanners fill it, the measurement completes it
// (applySize), the screens show and filter it and the movers take it as the
// description of what to move. A plain value: copied, never shared.
#include "data/model/DataDirPriority.hpp"
#include "data/model/DataDirType.hpp"
#include "data/model/DirectorySizeResult.hpp"
#include "data/policy/DataPathPolicy.hpp"
#include "platform/portable/TextKey.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

struct DataDirItem {
    std::string name;
    std::string path;  // the folder's usual (local) place; the row's identity
    DataDirType type = DataDirType::applicationSupport;
    DataDirPriority priority = DataDirPriority::recommended;
    std::string description;  // translated text of what the folder holds
    std::optional<std::string> associatedAppName;  // absent for tool folders
    std::optional<std::string> associatedBundleIdentifier;
    std::string status = textKey("本地");  // a DataDirStatus key
    // A mount record exists for the path and its automatic mounting is paused.
    bool autoMountPaused = false;
    std::optional<std::string> size;  // display size; absent until measured
    int64_t sizeBytes = 0;
    bool sizeIsIncomplete = false;
    bool isMigratable = false;
    std::optional<std::string> nonMigratableReason;
    std::optional<DataPathPolicy::Decision> pathPolicy;  // absent when not evaluated
    bool hasManagedLinkRecord = false;
    std::optional<std::string> recoveryOperationID;  // UUID text of an unfinished transfer to recover
    bool hasMountTransferRecord = false;
    bool hasCompletedRestore = false;
    std::vector<DataDirItem> weChatSplitMembers;
    int weChatExpectedMemberCount = 2;
    std::optional<std::string> migrationWarning;
    bool requiresMountMigration = false;  // only a move onto a data volume may be offered
    std::optional<std::string> symlinkMigrationBlockedReason;
    std::optional<std::string> linkedDestination;  // where the link at `path` points; absent when no link
    std::vector<DataDirItem> children;
    // The program chooses and manages the row's folder on the external drive
    // (false for a custom pair, whose external folder the user chose).
    bool managesExternalSlotDirectory = true;

    // The standardized path: rows for one folder spelled differently are one row.
    std::string id() const;

    // Stores a measurement. A link into the user's own folders is never
    // counted: its target belongs to the user, not to the application.
    void applySize(const DirectorySizeResult& result);

    // An existing (foreign) link inside a sandbox container that points back
    // into the user's home folder, as macOS makes them.
    bool isUserDirectoryLink() const;
    // The same, for the personal folders (Desktop, Downloads ...) only.
    bool isPersonalFolderShortcut() const;
    // The split members are the account's msg/file and msg/video.
    bool isWeChatFilesAndVideosSplit() const;

    bool canRestore() const;
    bool isMigrationUnsupported() const;

    // What the size counts, and its longer explanation (translated).
    std::string sizeScopeLabel() const;
    std::string sizeScopeExplanation() const;

    // Every row that is not a quiet local folder.
    bool needsRecoveryOrAttention() const;
    // Whether the row is listed under the data screen's two switches.
    bool matchesVisibility(bool showZeroByteDirectories, bool showNonMigratableDirectories) const;

    // Links inside a sandbox container's Data folder that lead back to the
    // same place in the home folder (home and target also with their links
    // resolved). The container's own structural folders never count.
    static bool isSandboxHomeEntryLink(const std::string& source, const std::string& target);
    static bool isSandboxPersonalFolderLink(const std::string& source, const std::string& target);

    // Equal when everything a rescan can change is equal; name, type,
    // priority, description and the associated application take no part.
    bool operator==(const DataDirItem& other) const;
};

}  // namespace moorwick
