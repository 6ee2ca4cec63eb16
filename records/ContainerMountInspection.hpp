#pragma once
// The data migration journal as read for a report: its records in stored
// order, and the refusal of its validation when it breaks a rule (the records
// are still given). Manual mount pauses are not part of it.
#include "platform/portable/Error.hpp"
#include "records/ContainerCleanupRecord.hpp"
#include "records/ContainerMountStoreError.hpp"
#include "records/DataTransferMaterial.hpp"
#include "records/ManagedDataLinkRecord.hpp"

#include <map>
#include <vector>

namespace moorwick {

// The kinds of entry the journal keeps in lists of their own, and the two
// maps beside its mount records (one value of each keyed by its volume).
enum class JournalEntryKind { transfer, mount, cleanup, link, material, remountIntervention, manualMountPause };

// An entry of the journal that cannot be read: one that does not decode, or
// a transfer (or preserved material) whose snapshot kept beside the journal
// cannot be read (missing, damaged, too large, no regular file). A value of
// one of the maps is kept as a dictionary of its one key. It is kept
// as stored and written back unchanged among the entries of its kind, the
// files it names with it; it blocks only what could act on what it still
// names (its paths, its volume), never the other records.
struct UnreadableDataTransfer {
    // What the stored entry still says of itself, where it says it: its
    // operation (or record) identifier, application and folder.
    std::string operationID;
    std::string appName;
    std::string originalPath;
    // The file that cannot be read, and why.
    std::string failingPath;
    Error failure;
    plist::Value stored;
    JournalEntryKind kind = JournalEntryKind::transfer;
    // Every path and the volume it still names: what no other operation may
    // act on while it is kept.
    std::vector<std::string> heldPaths;
    std::string volumeUUID;

    bool operator==(const UnreadableDataTransfer& other) const {
        return kind == other.kind && operationID == other.operationID && failingPath == other.failingPath &&
               stored == other.stored;
    }
};

struct ContainerMountInspection {
    std::vector<ContainerMountRecord> mounts;
    std::vector<ContainerCleanupRecord> cleanups;
    std::vector<DataTransferRecord> transfers;
    std::vector<ManagedDataLinkRecord> managedLinks;
    std::map<std::string, std::string> remountInterventions;
    std::vector<DataTransferMaterial> preservedMaterials;
    std::optional<ContainerMountStoreError> validationError;
    std::vector<UnreadableDataTransfer> unreadableTransfers;
};

}  // namespace moorwick
