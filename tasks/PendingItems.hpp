#pragma once
// Everything the program has not settled, as the person's list of pending
// items shows it: each data-folder transfer whose old copy is not yet removed
// and each unfinished application transfer, with every copy it keeps on disk
// apart from the data in use (what it is, where, how large) and the actions
// its state allows. A copy that is gone is not listed; the data in use never is.
#include "apps/transfer/AppTransferRecord.hpp"
#include "core/shared/WarningSheetRequest.hpp"
#include "data/model/CustomDirConfig.hpp"
#include "data/model/DirectorySizeResult.hpp"
#include "records/DataPathIdentity.hpp"
#include "records/ContainerMountInspection.hpp"
#include "records/ContainerMountStoreError.hpp"
#include "records/DataTransferRecord.hpp"
#include "records/ManagedDataLinkRecord.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

struct PendingCopy {
    enum class Kind { oldCopy, unfinishedCopy, stagingFolder };
    Kind kind = Kind::unfinishedCopy;
    std::string path;
    DirectorySizeResult size;
    // What it holds, translated.
    std::string description() const;
    bool operator==(const PendingCopy&) const = default;
};

struct PendingItem {
    // folderPair: a folder the journal still links to external storage
    // whose folder pair was removed; no page shows it, and a new move of the
    // folder is refused while the record is there. replacedLink: a folder
    // the journal links to external storage whose link was replaced by a
    // real folder; a new move of it is refused while the record is there.
    // unreadableRecord: a record of the journal that cannot be read; it is
    // kept as stored and holds its folder until it is forgotten.
    enum class Source { dataFolder, application, folderPair, replacedLink, unreadableRecord };
    // Retry finishes or undoes the record; keep ends the automatic cleanup of
    // its old copy; remove deletes the old copy, each file only while it is
    // still the recorded one; restorePair saves the folder pair again, so
    // its page restores the data (once its drive is back); closeLink ends
    // the record of a replaced link, the folder and the external copy kept.
    // forgetRecord drops an unreadable record from the journal after asking,
    // keeping its bytes aside and touching no data.
    enum class Action { retry, keep, remove, restorePair, closeLink, forgetRecord };
    Source source = Source::dataFolder;
    // Of an unreadable record, the key of its stored bytes (unreadableKey):
    // what it says of its operation may be missing or damaged.
    std::string operationID;
    std::string name;      // the application's name, else the folder
    std::string location;  // the folder or application the record is about
    std::vector<PendingCopy> copies;
    // Translated lines about its state beyond its copies.
    std::vector<std::string> notes;
    std::vector<Action> actions;
    bool allows(Action action) const;
    bool operator==(const PendingItem&) const = default;
};

class ContainerMountStore;

namespace pending_items {

// The size of one copy; the default measures it on disk, uncached.
using Measure = std::function<DirectorySizeResult(const std::string& path)>;

// The copies a record keeps, in the order of its fields; existing ones only.
std::vector<PendingCopy> copies(const DataTransferRecord& transfer, const Measure& measure = {});
std::vector<PendingCopy> copies(const AppTransferRecord& transfer, const Measure& measure = {});

// Data-folder transfers first (those whose old copy is removed are settled
// and left out), then application transfers, each in the given order.
std::vector<PendingItem> list(const std::vector<DataTransferRecord>& transfers,
                              const std::vector<AppTransferRecord>& applications, const Measure& measure = {});

// The folders of custom pairs that the journal links to external storage
// while no saved pair is theirs, in the given order: none while the saved
// pairs cannot be read (`savedPairs` none), so no link is taken for one
// without its pair.
std::vector<ManagedDataLinkRecord> unpairedFolderLinks(const std::vector<ManagedDataLinkRecord>& links,
                                                       const std::optional<std::vector<CustomDirConfig>>& savedPairs);
// The same for the folders of custom pairs that the journal keeps mounted
// from a volume of external storage while no saved pair is theirs.
std::vector<ContainerMountRecord> unpairedFolderVolumes(const std::vector<ContainerMountRecord>& mounts,
                                                        const std::optional<std::vector<CustomDirConfig>>& savedPairs);
// Those whose folder a task touched (one of its subject paths): a move of
// the folder that the record refused leads to them.
std::vector<ManagedDataLinkRecord> touchedBy(const std::vector<ManagedDataLinkRecord>& links,
                                             const std::set<std::string>& subjectPaths);
std::vector<ContainerMountRecord> touchedBy(const std::vector<ContainerMountRecord>& mounts,
                                            const std::set<std::string>& subjectPaths);
// Such a folder as a pending item: where it is linked, and the drive when
// that drive is not connected; its way out is its pair saved again.
PendingItem unpairedFolderItem(const ManagedDataLinkRecord& link);
// The same of a folder a volume is mounted at; the item's operation id is
// the folder (a mount record has no other).
PendingItem unpairedFolderItem(const ContainerMountRecord& mount);
// The pair the link was made for, with a new id, made now: the folder
// keeps its name outside, so its base folder is the one holding the
// destination. None when the names differ (no pair can stand for it).
std::optional<CustomDirConfig> pairOf(const ManagedDataLinkRecord& link);
// The volume pair a mount was made for, with a new id, made now: onto the
// drive the volume lives on.
CustomDirConfig pairOf(const ContainerMountRecord& mount);

// An unreadable record's key: the start of the digest of its stored bytes,
// the same in every list made from one read.
std::string unreadableKey(const UnreadableDataTransfer& record);
// Such a record as a pending item: its folder (what it still says of it, as
// one line), that it cannot be read, the file that fails and why, its kind,
// and what it still holds when it names no folder; its way out is to be
// forgotten (a mount record only once no volume is mounted at its folder).
PendingItem unreadableItem(const UnreadableDataTransfer& record);
// The one listed with `key`, if any.
const UnreadableDataTransfer* unreadableWithKey(const std::vector<UnreadableDataTransfer>& records,
                                                const std::string& key);
// The question before an unreadable record is forgotten: what is kept (the
// folder, any copy, the record beside the journal) and that the program will
// no longer finish or undo that operation. Forgetting is no default.
WarningSheetRequest forgetConfirmation(const PendingItem& item, std::function<void()> onForget);
// What the list says when the journal as a whole cannot be read: the
// journal's sentence, and the file that failed with its cause where the
// error names them. Nothing of it can be forgotten on its own.
std::string unreadableJournalText(const ContainerMountStoreError& error);

// A managed link whose link the person replaced by a real folder, with the
// folder as found (device, inode and kind): its record is closed only while
// that folder stands there.
struct ReplacedLink {
    ManagedDataLinkRecord link;
    DataPathIdentity folder;
    bool operator==(const ReplacedLink&) const = default;
};
// The managed links of `links` whose path now holds a real folder, in the
// given order (read from the disk now).
std::vector<ReplacedLink> replacedLinks(const std::vector<ManagedDataLinkRecord>& links);
// `links` without those of `replaced`.
std::vector<ManagedDataLinkRecord> without(const std::vector<ManagedDataLinkRecord>& links,
                                           const std::vector<ReplacedLink>& replaced);
// Such a folder as a pending item: what stands there and where the record
// says the data is; its way out is closing the record.
PendingItem replacedLinkItem(const ReplacedLink& replaced);
// Closes the record under the operation lock (waited for at most 15 s) with
// a mover of `store`; throws the refusal.
void closeReplacedLink(const ReplacedLink& replaced, ContainerMountStore& store, const std::string& lockFilePath,
                       const std::string& homeDirectory);

}  // namespace pending_items

}  // namespace moorwick
