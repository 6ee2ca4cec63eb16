/*
 * Holds the fixed texts and small conversions behind the two sides of a custom folder pair. Each
 * side carries its own copy of the pair's config, so id() and dataDirItem() work from one entry
 * alone. Status is a plain string throughout: the code that sets it, the tests on it and the
 * display lookup must all use the same constants.
 */
#include "data/custom/CustomDirEntry.hpp"

#include "core/l10n/Localization.hpp"
#include "data/model/DataDirStatus.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"

namespace moorwick {

namespace custom_dir_entry_kind {

std::string rawValue(CustomDirEntryKind kind) { return kind == CustomDirEntryKind::local ? "local" : "external"; }

std::optional<CustomDirEntryKind> fromRawValue(const std::string& text) {
    if (text == "local") return CustomDirEntryKind::local;
    if (text == "external") return CustomDirEntryKind::external;
    return std::nullopt;
}

}  // namespace custom_dir_entry_kind

const std::set<std::string>& CustomDirStatus::mountStatuses() {
    static const std::set<std::string> statuses{mounted, awaitingMount, volumeMissing, awaitingUnlock};
    return statuses;
}

// volumeMissing takes its text from DataDirStatus; the other keys are looked up directly. A status
// added to the struct must also join this set, or it is shown untranslated.
std::string CustomDirStatus::localized(const std::string& status) {
    static const std::set<std::string> keys{local,        linked,  orphanedLink,   awaitingReconnect, notFound,
                                            external,     targetConflict, retainedCopy, mounted,      awaitingMount,
                                            awaitingUnlock, processing, waiting,     paused,  unreadable, restoredToLocal,
                                            driveMissing};
    if (status == volumeMissing) return DataDirStatus::localized(status);
    if (keys.count(status)) return moorwick::localized(status);
    return status;
}

std::string CustomDirEntry::id() const { return config.id + "-" + custom_dir_entry_kind::rawValue(kind); }

DataDirItem CustomDirEntry::dataDirItem() const {
    DataDirItem item;
    // Both sides take their name from the local folder; the path is what tells the two rows apart.
    item.name = path_components::lastComponent(volume_facts::standardizedPath(config.localPath));
    item.path = url;
    item.type = DataDirType::custom;
    item.priority = DataDirPriority::recommended;
    item.description = moorwick::localized("目录迁移");
    item.status = status;
    item.size = size;
    item.sizeBytes = sizeBytes;
    item.isMigratable = status == CustomDirStatus::local;
    item.linkedDestination = linkedDestination;
    // The user chose the external folder; the program does not manage it.
    item.managesExternalSlotDirectory = false;
    return item;
}

CustomDirPair CustomDirPair::pendingMigration(const CustomDirConfig& config) {
    CustomDirPair pair;
    pair.config = config;
    // The values fill CustomDirEntry by position: size absent, 0 bytes, no link. Reordering its
    // fields would change what these lines mean.
    pair.local = {config, CustomDirEntryKind::local, volume_facts::standardizedPath(config.localPath),
                  CustomDirStatus::local, std::nullopt, 0, std::nullopt};
    pair.external = {config, CustomDirEntryKind::external, config.externalDestinationPath(), CustomDirStatus::notFound,
                     std::nullopt, 0, std::nullopt};
    return pair;
}

}  // namespace moorwick
