// Whether anything besides the caller still relies on a backup record: an
// unfinished signing operation, an application move, or data migrated out of
// the application's containers. A backup that anything may still need is
// never removed, so every record that cannot be read counts against removal
// wherever it may concern the application.
#include "signing/CodeSigner.hpp"

#include "apps/transfer/AppTransferStore.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "platform/portable/PathComponents.hpp"

namespace moorwick::signing {

namespace {

// Gathers the paths a move record can name, wherever it keeps them, so that the caller's overlap
// test sees stages, activations, portals and clean-up items as well as the source and destination.
// A new path field in the record must be added here, or a move touching the application through it
// would go unnoticed.
std::vector<std::string> transferPaths(const AppTransferRecord& record) {
    std::vector<std::string> paths{record.sourcePath, record.destinationPath, record.stagePath};
    if (record.portalStagePath) paths.push_back(*record.portalStagePath);
    if (record.successorActivation) paths.push_back(record.successorActivation->path);
    if (record.predecessorActivations)
        for (const auto& predecessor : *record.predecessorActivations) paths.push_back(predecessor.activation.path);
    for (const auto& item : record.cleanupItems) {
        paths.push_back(item.path);
        paths.push_back(item.originalPath);
    }
    for (const auto& portal : record.legacyPortals) {
        paths.push_back(portal.path);
        paths.push_back(portal.externalPath);
    }
    paths.insert(paths.end(), record.unclaimedPaths.begin(), record.unclaimedPaths.end());
    std::erase_if(paths, [](const std::string& path) { return path.empty(); });
    return paths;
}

// Decodes each relocation to find the backup record it came from. Only failures of type Error are
// taken as a possible match; others pass to the caller.
bool carriesRelocationOf(const AppTransferRecord& record, const std::string& recordPath) {
    for (const auto& relocation : record.signatureRelocations) {
        try {
            const auto fact = relocation.relocation.fact();
            if (fact.legacyBackupRecordPath == recordPath) return true;
        } catch (const Error&) {
            // A relocation that cannot be decoded may be this record's.
            return true;
        }
    }
    return false;
}

}  // namespace

// Asks three journals in turn and answers true at the first hit, so false means that all three
// were read without one. A journal that throws gives no answer at all. Without an application path
// the overlapsApp tests never match, and only identifiers, record paths, the original path and
// container locations decide.
bool CodeSigner::hasBackupDependencies(const SignatureBackup& backup, const std::string& recordPath,
                                       const std::optional<std::string>& app, const std::vector<std::string>& groups,
                                       const std::optional<std::string>& excludingOperation) {
    auto overlapsApp = [&](const std::string& path) { return app && !path.empty() && overlaps(path, *app); };

    const auto journal = operations.inventory();
    for (const auto& record : journal.records) {
        if (record.phase == Phase::abandoned) continue;
        // An operation cleaning up after itself still has its record in the journal. Unless it is
        // excluded, its own bundle identifier would count as a dependency.
        if (excludingOperation && record.id == *excludingOperation) continue;
        // The identifier alone is enough, so an operation on another copy of the application
        // elsewhere also holds the backup.
        if (record.version.bundleIdentifier == backup.bundleIdentifier) return true;
        if (record.legacyRecordPath && *record.legacyRecordPath == recordPath) return true;
        if (overlapsApp(record.applicationPath)) return true;
    }
    for (const auto& unreadable : journal.unreadable) {
        if (!unreadable.applicationPath) continue;
        // The comparison with the backup's original path still works when no application path was
        // given.
        if (overlapsApp(*unreadable.applicationPath) || *unreadable.applicationPath == backup.originalPath) return true;
    }

    const auto transfers = transferStore().inventory();
    for (const auto& record : transfers.records) {
        if (carriesRelocationOf(record, recordPath)) return true;
        for (const auto& path : transferPaths(record))
            if (overlapsApp(path)) return true;
    }
    for (const auto& issue : transfers.issues) {
        // A damaged move record that names no path at all may be the move of
        // this very application.
        if (issue.knownPaths.empty()) return true;
        for (const auto& path : issue.knownPaths)
            if (overlapsApp(path)) return true;
    }

    // With the home folder /Users/me and the identifier com.example.app this gives
    // /Users/me/Library/Containers/com.example.app. Each group adds a folder under Library/Group
    // Containers.
    std::vector<std::string> containers{
        path_components::appending(homeDirectory, "Library/Containers/" + backup.bundleIdentifier)};
    for (const auto& group : groups)
        containers.push_back(path_components::appending(homeDirectory, "Library/Group Containers/" + group));
    auto nestsWithContainer = [&](const std::string& path) {
        for (const auto& container : containers)
            if (overlaps(path, container)) return true;
        return false;
    };
    auto& data = dataJournal();
    for (const auto& transfer : data.transfers()) {
        // Once the retained copy is gone the migration no longer counts, even if its bundle
        // identifier matches.
        if (transfer.retainedCopyRemovedAt) continue;
        if (transfer.bundleIdentifier == backup.bundleIdentifier) return true;
        if (nestsWithContainer(transfer.originalPath)) return true;
    }
    // These entries are matched by location only, and a restore still being staged counts as much
    // as the local path.
    for (const auto& cleanup : data.legacyCleanups()) {
        if (nestsWithContainer(cleanup.localPath)) return true;
        if (cleanup.restoreStagingPath && nestsWithContainer(*cleanup.restoreStagingPath)) return true;
    }
    return false;
}

}  // namespace moorwick::signing
