/*
 * Groups the status keys of mounted folders and turns a key into display text, passing unknown
 * texts through.
 */
#include "data/model/DataDirStatus.hpp"

#include "core/l10n/Localization.hpp"

namespace moorwick {

// `autoMountPaused` is not in the set, so a row with that status fails `isMountStatus`.
const std::set<std::string>& DataDirStatus::mountStatuses() {
    static const std::set<std::string> statuses{mounted, awaitingMount, awaitingUnlock, volumeMissing};
    return statuses;
}

std::string DataDirStatus::localized(const std::string& status) {
    static const std::set<std::string> keys{local,           linked,         needsNormalization, existingSymlink,
                                            userDirectoryEntry, awaitingReconnect, notFound,      notMigratable,
                                            pendingCompletion, restoredToLocal, mounted,          awaitingUnlock,
                                            autoMountPaused, awaitingMount,  processing,         waiting,
                                            paused,          unreadable};
    // A missing volume is shown as the drive the person can plug back in.
    if (status == volumeMissing) return moorwick::localized("外置盘未连接");
    // The qualified call matters: a bare `localized` would find this method and recurse without
    // end. A new key must join the set above to be translated.
    if (keys.count(status)) return moorwick::localized(status);
    return status;
}

}  // namespace moorwick
