/*
 * Turns the records of data transfers, application transfers, folder links, mounted volumes and
 * unreadable journal entries into `PendingItem` values, with the actions each state allows. For
 * transfers, `copies()` first works out which path holds the data in use, a `Collector` gathers
 * what else is on disk, and `list()` derives the actions from the result. Links and mounts are
 * filtered first, by missing pair, touched folder or replaced link, and the survivors become items
 * one at a time. The `operationID` set here is what leads from an item back to its record.
 * Building items reads the disk but changes no record; `closeReplacedLink()` does, and so it takes
 * the operation lock.
 */
#include "tasks/PendingItems.hpp"

#include "core/l10n/Localization.hpp"
#include "core/l10n/OneLineText.hpp"
#include "core/locks/OperationLock.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/model/DataDirType.hpp"
#include "data/safety/DataCleanupResolution.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "data/sizes/DirectorySizeMeasurement.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "records/DataPathTopology.hpp"

#include <algorithm>
#include <chrono>
#include <sys/stat.h>

namespace moorwick {

namespace {

namespace pc = path_components;
using Kind = PendingCopy::Kind;

DirectorySizeResult measureOnDisk(const std::string& path) {
    // Uncached and never stored: a copy about to be removed or kept is
    // counted as it is now.
    return measureDirectorySize(path, false, {}, {}, false);
}

// Collects the copies of one record: each path once, never the data in use,
// only what is there as a file or folder of its own (a link holds no copy).
class Collector {
public:
    // An empty `measure` is replaced here, once, so `add()` can call `measure_` unchecked; calling
    // an empty `std::function` would throw.
    Collector(std::string inUse, const pending_items::Measure& measure)
        : inUse_(std::move(inUse)), measure_(measure ? measure : pending_items::Measure(measureOnDisk)) {}

    // Order of calls matters: when two fields of a record name the same path, the kind given first
    // is the one listed. Paths are compared as plain text, so two spellings of one folder count as
    // two, and so does another spelling of the path in use.
    void add(Kind kind, const std::optional<std::string>& path) {
        if (!path || path->empty() || *path == inUse_) return;
        if (std::find(seen_.begin(), seen_.end(), *path) != seen_.end()) return;
        // Noted before the disk is looked at, so a missing path or a link is not examined again
        // when a later field repeats it.
        seen_.push_back(*path);
        struct stat st{};
        // `lstat` looks at the entry itself, whereas `stat` would follow a link and report its
        // target as a copy. Any failure of the call, not only a missing entry, leaves the path
        // out.
        if (::lstat(path->c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
        copies_.push_back({kind, *path, measure_(*path)});
    }
    // Moves the list out, so it has to be the last call on a collector.
    std::vector<PendingCopy> take() { return std::move(copies_); }

private:
    std::string inUse_;
    pending_items::Measure measure_;
    std::vector<std::string> seen_;
    std::vector<PendingCopy> copies_;
};

bool hasOldCopy(const std::vector<PendingCopy>& copies) {
    return std::any_of(copies.begin(), copies.end(), [](const PendingCopy& c) { return c.kind == Kind::oldCopy; });
}

// The folder a link record stands at, and the one a volume is mounted at.
const std::string& folderOfLink(const ManagedDataLinkRecord& link) { return link.originalPath; }
const std::string& folderOfMount(const ContainerMountRecord& mount) { return mount.mountPointPath; }

// The custom folders of `records` (at `folderOf`) that no saved pair names;
// none when the pairs could not be read.
template <class Record, class FolderOf>
std::vector<Record> unpaired(const std::vector<Record>& records,
                             const std::optional<std::vector<CustomDirConfig>>& savedPairs, FolderOf folderOf) {
    // An empty result therefore has two meanings: each custom folder has its pair, or the pairs
    // are unknown. Without this early return, unknown pairs would make every custom folder look as
    // if its pair had been removed.
    std::vector<Record> out;
    if (!savedPairs) return out;
    for (const auto& record : records) {
        // Records of other data folder types are left out here, since only custom folders are set
        // up through saved pairs.
        if (record.dataDirType != data_dir_type::rawValue(DataDirType::custom)) continue;
        const bool paired = std::any_of(savedPairs->begin(), savedPairs->end(), [&](const CustomDirConfig& pair) {
            return DataPathTopology::isSamePath(pair.localPath, folderOf(record));
        });
        if (!paired) out.push_back(record);
    }
    return out;
}

// Those of `records` whose folder (at `folderOf`) is one of `subjectPaths`.
template <class Record, class FolderOf>
std::vector<Record> touching(const std::vector<Record>& records, const std::set<std::string>& subjectPaths,
                             FolderOf folderOf) {
    // The outer loop runs over the records, so the result keeps their order and holds a record
    // once even when several subject paths match its folder.
    std::vector<Record> out;
    for (const auto& record : records)
        if (std::any_of(subjectPaths.begin(), subjectPaths.end(),
                        [&](const std::string& path) { return DataPathTopology::isSamePath(path, folderOf(record)); }))
            out.push_back(record);
    return out;
}

}  // namespace

std::string PendingCopy::description() const {
    switch (kind) {
        case Kind::oldCopy: return localized("旧副本");
        case Kind::unfinishedCopy: return localized("未完成的副本");
        case Kind::stagingFolder: return localized("暂存目录");
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new kind is not handled.
    return {};
}

bool PendingItem::allows(Action action) const {
    return std::find(actions.begin(), actions.end(), action) != actions.end();
}

namespace pending_items {

// Settles the path in use first, because the same field means different things before and after
// the switch: the destination is an unfinished copy before it and the live data after it.
std::vector<PendingCopy> copies(const DataTransferRecord& t, const Measure& measure) {
    // A completed rollback cancels the switch. With the switch complete and `rollbackCompletedAt`
    // set, `originalPath` counts as in use again, the backup is not offered as an old copy, and a
    // differing destination is listed as unfinished.
    const bool switched = t.isDataSwitchComplete() && !t.rollbackCompletedAt;
    Collector c(switched ? t.activePath : t.originalPath, measure);
    if (switched && t.backupPath) {
        c.add(Kind::oldCopy, t.backupPath);
        // A removal that was cut short holds the rest under its deleting name.
        c.add(Kind::oldCopy,
              pc::appending(pc::parent(*t.backupPath), DataTransferRecord::deletingName(t.operationID)));
    }
    c.add(Kind::unfinishedCopy, t.preparationPath);
    c.add(Kind::stagingFolder, t.stagingPath);
    // Before the switch the copy at the destination is the transfer's own;
    // after it, the data in use.
    if (!switched && t.destinationPath != t.originalPath) c.add(Kind::unfinishedCopy, t.destinationPath);
    // Added last, so a quarantined path that an earlier field already named keeps the kind it got
    // there.
    for (const auto& quarantined : t.preparationQuarantinePaths()) c.add(Kind::unfinishedCopy, quarantined);
    return c.take();
}

// The counterpart for applications: the destination counts as in use from the `switching` phase
// on, not only once committed, and in any other phase the source does.
std::vector<PendingCopy> copies(const AppTransferRecord& t, const Measure& measure) {
    using Phase = AppTransferRecord::Phase;
    const bool switched = t.phase == Phase::switching || t.phase == Phase::committed;
    Collector c(switched ? t.destinationPath : t.sourcePath, measure);
    // The same path changes its kind with the phase: before switching it is the unfinished copy,
    // afterwards a staging folder left behind.
    c.add(switched ? Kind::stagingFolder : Kind::unfinishedCopy, t.stagePath);
    c.add(Kind::stagingFolder, t.portalStagePath);
    // A cleanup item marked completed is skipped without a look at the disk, even if something
    // stands at its path again.
    for (const auto& item : t.cleanupItems)
        if (!item.completed) c.add(Kind::oldCopy, item.path);
    for (const auto& path : t.unclaimedPaths) c.add(Kind::unfinishedCopy, path);
    return c.take();
}

// Builds the items in two passes over the records, both through `add`, which fills the shared
// fields and collects the copies; only data transfers can gain actions beyond retry.
std::vector<PendingItem> list(const std::vector<DataTransferRecord>& transfers,
                              const std::vector<AppTransferRecord>& applications, const Measure& measure) {
    using Action = PendingItem::Action;
    std::vector<PendingItem> items;
    // Every record can be retried; what else it allows depends on its kind.
    auto add = [&](PendingItem::Source source, const auto& t, const std::string& location) -> PendingItem& {
        // This reference points into `items` and goes stale when the vector grows, so a caller
        // must finish with the returned item before the next `add`.
        PendingItem& item = items.emplace_back();
        item.source = source;
        item.operationID = t.operationID;
        // A record without an application name is shown by the last part of its location:
        // `/a/b/Notes` gives `Notes`.
        item.name = t.appName.empty() ? pc::lastComponent(location) : t.appName;
        item.location = location;
        item.copies = copies(t, measure);
        item.actions = {Action::retry};
        return item;
    };
    for (const auto& t : transfers) {
        // The old copy is already gone, so the record is settled; skipping it here also saves
        // measuring its other paths.
        if (t.retainedCopyRemovedAt) continue;
        PendingItem& item = add(PendingItem::Source::dataFolder, t, t.originalPath);
        // Only a switched transfer's old copy may be kept or removed: before
        // the switch a copy is finished or undone by the retry.
        if (t.isDataSwitchComplete() && !t.rollbackCompletedAt && hasOldCopy(item.copies)) {
            // Keep is not offered twice. A record already set to keep gets retry and remove, any
            // other gets retry, keep and remove. `hasOldCopy` looks at copies found on disk, so a
            // recorded backup that no longer exists brings neither action.
            if (t.cleanupDisposition != DataTransferRecord::CleanupDisposition::keep) item.actions.push_back(Action::keep);
            item.actions.push_back(Action::remove);
        }
    }
    for (const auto& t : applications) add(PendingItem::Source::application, t, t.sourcePath);
    return items;
}

std::vector<ManagedDataLinkRecord> unpairedFolderLinks(const std::vector<ManagedDataLinkRecord>& links,
                                                       const std::optional<std::vector<CustomDirConfig>>& savedPairs) {
    return unpaired(links, savedPairs, folderOfLink);
}

std::vector<ContainerMountRecord> unpairedFolderVolumes(const std::vector<ContainerMountRecord>& mounts,
                                                        const std::optional<std::vector<CustomDirConfig>>& savedPairs) {
    return unpaired(mounts, savedPairs, folderOfMount);
}

std::vector<ContainerMountRecord> touchedBy(const std::vector<ContainerMountRecord>& mounts,
                                            const std::set<std::string>& subjectPaths) {
    return touching(mounts, subjectPaths, folderOfMount);
}

std::vector<ManagedDataLinkRecord> touchedBy(const std::vector<ManagedDataLinkRecord>& links,
                                             const std::set<std::string>& subjectPaths) {
    return touching(links, subjectPaths, folderOfLink);
}

// Builds no copies and offers no retry: the data is in use through the link, so saving the pair
// again is the only action.
PendingItem unpairedFolderItem(const ManagedDataLinkRecord& link) {
    PendingItem item;
    item.source = PendingItem::Source::folderPair;
    item.operationID = link.operationID;
    item.name = pc::lastComponent(link.originalPath);
    item.location = link.originalPath;
    item.notes.push_back(localizedFormat(textKey("目录配对已移除，文件夹仍链接到外部存储：%@"), {link.destinationPath}));
    // Where the data is out of reach, it says so, naming the drive.
    if (auto absent = DataOperationSafety::absentDriveRefusal(link.originalPath, link.destinationPath))
        item.notes.push_back(localizedDescription(*absent));
    item.actions = {PendingItem::Action::restorePair};
    return item;
}

PendingItem unpairedFolderItem(const ContainerMountRecord& mount) {
    PendingItem item;
    item.source = PendingItem::Source::folderPair;
    // The folder path stands in for an operation id here, so code that looks the record up again
    // must compare it with `mountPointPath`.
    item.operationID = mount.mountPointPath;
    item.name = pc::lastComponent(mount.mountPointPath);
    item.location = mount.mountPointPath;
    item.notes.push_back(localizedFormat(textKey("目录配对已移除，文件夹仍挂载着外部存储「%1$@」上的卷「%2$@」"),
                                         {mount.externalRootPath, mount.volumeName}));
    if (auto absent = DataOperationSafety::absentDriveRefusal(mount.mountPointPath, mount.externalRootPath))
        item.notes.push_back(localizedDescription(*absent));
    item.actions = {PendingItem::Action::restorePair};
    return item;
}

namespace {

// Now as saved pairs count their times: from 2001-01-01 00:00:00 UTC.
double savedNow() {
    // Seconds from 1970-01-01 to 2001-01-01 UTC: 31 years with 8 leap days are 11323 days, times
    // 86400. A system clock at 978307260 therefore gives 60.
    constexpr double referenceDateOffset = 978307200;
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
           referenceDateOffset;
}

}  // namespace

// Needs no check like the one for links: the external side is the root of the drive itself, not a
// base folder worked out from a destination name.
CustomDirConfig pairOf(const ContainerMountRecord& mount) {
    return CustomDirConfig{ascii_case::uppercased(uuid_text::random()),
                           volume_facts::standardizedPath(mount.mountPointPath),
                           volume_facts::standardizedPath(mount.externalRootPath), savedNow(),
                           CustomDirConfig::Carrier::volume};
}

// Works backwards from the link: the parent of the recorded destination becomes the base folder,
// and the pair is returned only if it leads to that same destination.
std::optional<CustomDirConfig> pairOf(const ManagedDataLinkRecord& link) {
    const double createdAt = savedNow();
    const std::string local = volume_facts::standardizedPath(link.originalPath);
    const std::string destination = volume_facts::standardizedPath(link.destinationPath);
    CustomDirConfig pair{ascii_case::uppercased(uuid_text::random()), local, pc::parent(destination), createdAt,
                         CustomDirConfig::Carrier::link};
    // Folder `/a/Notes` linked to `/x/base/Notes` gives the base `/x/base`, which leads back to
    // the destination. Linked to `/x/base/Other`, the pair would point to `/x/base/Notes`, a
    // different place, so none is returned. Both sides are standardized first, so spelling alone
    // causes no mismatch.
    if (pair.externalDestinationPath() != destination) return std::nullopt;
    return pair;
}

// Keeps the folder identity found now beside its link, since `closeReplacedLink()` later hands
// both to the mover.
std::vector<ReplacedLink> replacedLinks(const std::vector<ManagedDataLinkRecord>& links) {
    std::vector<ReplacedLink> out;
    for (const auto& link : links)
        if (auto folder = DataDirMover::replacingFolder(link)) out.push_back({link, *folder});
    return out;
}

// Matches by operation id, not by path, so another record of the same folder stays in the list.
std::vector<ManagedDataLinkRecord> without(const std::vector<ManagedDataLinkRecord>& links,
                                           const std::vector<ReplacedLink>& replaced) {
    std::vector<ManagedDataLinkRecord> out;
    for (const auto& link : links)
        if (std::none_of(replaced.begin(), replaced.end(),
                         [&](const ReplacedLink& r) { return r.link.operationID == link.operationID; }))
            out.push_back(link);
    return out;
}

PendingItem replacedLinkItem(const ReplacedLink& replaced) {
    const auto& link = replaced.link;
    PendingItem item;
    item.source = PendingItem::Source::replacedLink;
    item.operationID = link.operationID;
    item.name = pc::lastComponent(link.originalPath);
    item.location = link.originalPath;
    item.notes.push_back(localizedFormat(
        textKey("此处的链接已被换成本机的真实文件夹，迁移记录仍指向外部存储上的副本：%@"), {link.destinationPath}));
    item.notes.push_back(localized(textKey("结束这条记录后，本机文件夹和外部存储上的副本都保持原样，之后可以重新迁移此文件夹。")));
    item.actions = {PendingItem::Action::closeLink};
    return item;
}

// Waits for the lock, then lets a mover close the record. The identity passed along is the one
// found when the list was made, not one read afresh, so a folder swapped in the meantime can be
// told apart.
void closeReplacedLink(const ReplacedLink& replaced, ContainerMountStore& store, const std::string& lockFilePath,
                       const std::string& homeDirectory) {
    OperationLock lock(lockFilePath);
    if (!lock.acquireWithin(15)) {
        // A recorded admission failure names the actual reason and goes first; the general text
        // about another operation is left for a plain timeout.
        if (auto refusal = lock.lastAdmissionFailure()) throw DataCleanupResolution::Failure(*refusal);
        throw DataCleanupResolution::Failure(localized("其他操作正在进行，请稍后重试。"));
    }
    // Releases the lock on every way out, including a throw from the mover. It is declared only
    // after the lock is held, so the refusals above never release a lock that was not acquired.
    struct Release {
        OperationLock& lock;
        ~Release() { lock.release(); }
    } release{lock};
    DataDirMover::Configuration configuration;
    configuration.homeDir = homeDirectory;
    configuration.store = &store;
    DataDirMover(configuration).closeReplacedLink(replaced.link, replaced.folder);
}

// Hashes the stored bytes, so it works even when no field can be read. 16 of the 64 hex digits are
// kept, which makes a key of 27 characters with the prefix. Any change to the stored entry changes
// its key, so a key from an older list may no longer match.
std::string unreadableKey(const UnreadableDataTransfer& record) {
    return "unreadable-" + Sha256::toHex(Sha256::digest(record.stored.serialize(plist::Format::binary))).substr(0, 16);
}

namespace {

// Returns the untranslated key; the caller passes it through `localized`. A value outside the
// enumerators reads as a transfer record.
const char* kindText(JournalEntryKind kind) {
    switch (kind) {
    case JournalEntryKind::transfer: return textKey("迁移记录");
    case JournalEntryKind::mount: return textKey("挂载记录");
    case JournalEntryKind::cleanup: return textKey("旧版清理记录");
    case JournalEntryKind::link: return textKey("链接记录");
    case JournalEntryKind::material: return textKey("保留材料记录");
    case JournalEntryKind::remountIntervention: return textKey("重新挂载原因记录");
    case JournalEntryKind::manualMountPause: return textKey("自动挂载暂停记录");
    }
    return textKey("迁移记录");
}

}  // namespace

PendingItem unreadableItem(const UnreadableDataTransfer& record) {
    PendingItem item;
    item.source = PendingItem::Source::unreadableRecord;
    item.operationID = unreadableKey(record);
    // What the damaged entry says of itself is outside text: one line of it.
    item.location = oneLineText(record.originalPath);
    // A record that names no folder is known by its operation or its volume,
    // else by the file that fails.
    const std::string folder = !record.originalPath.empty() ? record.originalPath
                               : !record.operationID.empty() ? record.operationID
                               : !record.volumeUUID.empty()  ? record.volumeUUID
                                                             : record.failingPath;
    // The first filled field wins: application name, folder, operation, volume, failing path.
    // `location` has no such fallback and may stay empty, which `forgetConfirmation()` allows for.
    item.name = oneLineText(record.appName.empty() ? folder : record.appName);
    item.notes.push_back(localized(ContainerMountStoreError::userText));
    item.notes.push_back(localizedFormat("%@\n路径：%@", {localizedDescription(record.failure), oneLineText(record.failingPath)}));
    item.notes.push_back(localizedFormat("记录类型：%@", {localized(kindText(record.kind))}));
    // Only a record with neither a held path nor a volume gets one of these notes, and a transfer
    // record gets none.
    if (record.heldPaths.empty() && record.volumeUUID.empty()) {
        // What it still holds when it names nothing: the road it could belong to.
        if (record.kind == JournalEntryKind::link)
            item.notes.push_back(localized("这条记录读不出文件夹：忘记它之前，符号链接迁移及其还原都不会进行，挂载迁移不受影响。"));
        else if (record.kind != JournalEntryKind::transfer)
            item.notes.push_back(localized("这条记录读不出文件夹：忘记它之前，挂载迁移及其还原都不会进行，符号链接迁移不受影响。"));
    }
    if (record.kind == JournalEntryKind::mount && !record.heldPaths.empty())
        item.notes.push_back(localized("此文件夹上仍挂载着卷时，不能忘记这条挂载记录；请先推出该卷。"));
    item.actions = {PendingItem::Action::forgetRecord};
    return item;
}

// Computes each key afresh until one matches. The pointer leads into `records`, so it is valid
// only while that vector lives unchanged; null means that no entry has this key.
const UnreadableDataTransfer* unreadableWithKey(const std::vector<UnreadableDataTransfer>& records,
                                                const std::string& key) {
    for (const auto& record : records)
        if (unreadableKey(record) == key) return &record;
    return nullptr;
}

// Only builds the question; nothing is forgotten until the person picks the destructive action,
// which runs `onForget`. The handler does not hold the item, so `onForget` must know by itself
// which record is meant.
WarningSheetRequest forgetConfirmation(const PendingItem& item, std::function<void()> onForget) {
    WarningSheetRequest r;
    r.title = localized("忘记这条无法读取的记录？");
    r.icon = "exclamationmark.triangle.fill";
    r.tint = "orange";
    // An unreadable record may name no folder; its name then takes the place, so the question
    // still shows what it is about.
    r.intro = item.location.empty() ? item.name : item.location;
    r.bullets = {{uuid_text::random(), "folder", localized("文件夹和外部存储上的副本都保持原样，不会被删除或移动")},
                 {uuid_text::random(), "doc.on.doc",
                  localized("这条记录及其附属文件会改名保留在迁移记录旁边，不会被删除")},
                 {uuid_text::random(), "exclamationmark.circle",
                  localized("软件将不再完成或撤回这次操作，之后请自行检查这些文件")}};
    r.cancelTitle = localized("取消");
    r.onCancel = [] {};
    WarningAction forget;
    forget.title = localized("忘记此记录");
    forget.style = WarningActionStyle::destructive;
    forget.handler = std::move(onForget);
    r.actions.push_back(std::move(forget));
    return r;
}

std::string unreadableJournalText(const ContainerMountStoreError& error) {
    std::string text = localizedDescription(error);
    const auto named = error.userInfo().find(user_info_key::filePath);
    // The extra lines need both parts, a cause and a file path. With only one of them the text
    // stays the plain description.
    if (error.underlying() && named != error.userInfo().end())
        text += "\n" + localizedFormat("%@\n路径：%@", {localizedDescription(*error.underlying()), named->second});
    return text;
}

}  // namespace pending_items

}  // namespace moorwick
