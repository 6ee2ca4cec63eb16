// The owners of an application across a volume that ignores them, and its
// modes across a volume that keeps none: kept on the application's portal
// record when it moves out, given back to the copy of its move back (the
// owners where the user may), and verified as part of that copy.
#include "apps/search/AppSearchRecordStore.hpp"
#include "apps/transfer/AppTransferSteps.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/log/AppLogger.hpp"
#include "core/treecopy/SnapshotComparison.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/metadata/DescriptorMetadata.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/files/FileSystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <cerrno>
#include <optional>
#include <vector>

namespace moorwick {
namespace {

namespace dm = descriptor_metadata;
using Owner = AppBundleOwnership::Owner;

// The items named in the record and the warning; the count tells the rest.
constexpr size_t kListedNotRestored = 20;

// A new owner moves a file's change time, which makes the digest the copy's
// read-back remembered for it unusable, so the re-check after the owners
// are back would read the whole copy again. A read lease taken before the
// change, while the memory's own lease on the file still held, proves no
// writer touched the content across it, and the digest is remembered for the
// new status at once (LeasedDigest::keepRemembered). Only files of a
// mebibyte or more are carried: every other file is simply read again.
class OwnerChangeDigestCarrier {
public:
    static constexpr int64_t kSmallestCarried = 1 << 20;

    // Before the owner of the regular file open at `fd` is changed.
    static std::optional<content_digest_memo::LeasedDigest> before(int fd, const struct stat& st) {
        if (!S_ISREG(st.st_mode) || st.st_size < kSmallestCarried || !content_digest_memo::isActive())
            return std::nullopt;
        return content_digest_memo::LeasedDigest::take(fd);
    }

    // After the change.
    static void after(content_digest_memo::LeasedDigest leased) { std::move(leased).keepRemembered(); }
};

// The records beside the transfer journal: the shared ones for the shared
// journal, and a journal of its own (a test's) keeps its own records.
AppSearchRecordStore portalRecords(AppTransferTransaction& t, const AppTransferTransaction::Configuration& config) {
    if (config.portalRecords) return *config.portalRecords;
    return AppSearchRecordStore(
        path_components::appending(path_components::parent(t.store().directoryPath()), AppSearchRecordStore::fileName));
}

bool isBundleMove(const AppTransferRecord& record) {
    return !record.usesFolderOperation && path_components::pathExtension(record.sourcePath) == "app";
}

bool inOwnGroups(gid_t gid) {
    if (gid == ::getegid()) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int read = ::getgroups(count, groups.data());
    return read > 0 && std::find(groups.begin(), groups.begin() + read, gid) != groups.begin() + read;
}

// The item at `relative` under the open root, each step taken without
// following a link; a link or an unreadable item is opened as itself.
UniqueFd openBeneath(int root, const std::string& relative, bool& pathOnly) {
    pathOnly = false;
    if (relative.empty()) return UniqueFd(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    UniqueFd parent(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    size_t start = 0;
    for (;;) {
        if (parent.fd < 0) return UniqueFd();
        const size_t slash = relative.find('/', start);
        const std::string name = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (slash != std::string::npos) {
            parent = UniqueFd(files::openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            start = slash + 1;
            continue;
        }
        UniqueFd item(files::openat(parent.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (item.fd < 0 && (errno == ELOOP || errno == EACCES)) {
            item = UniqueFd(files::openat(parent.fd, name.c_str(), dm::openLinkItself | O_CLOEXEC));
            pathOnly = true;
        }
        return item;
    }
}

using Kind = TreeCopySnapshot::Entry::Kind;

// The mode a kind's items share most often; `fallback` when there is none.
uint16_t mostCommon(const std::map<uint16_t, size_t>& counts, uint16_t fallback) {
    uint16_t mode = fallback;
    size_t most = 0;
    for (const auto& [candidate, count] : counts)
        if (count > most) {
            mode = candidate;
            most = count;
        }
    return mode;
}

// The items the items' digest names, in its order, with their
// modification times: the order the kept lost times follow.
struct TimedItem {
    std::string key;
    std::string path;
    Kind kind;
    TreeCopyTimestamp time;
};
std::vector<TimedItem> timedItems(const TreeCopySnapshot& tree) {
    std::vector<TimedItem> items;
    for (auto& entry : SnapshotComparison::contentEntries(tree))
        items.push_back({TreeCopySnapshot::Entry::rawValue(entry.kind) + '\0' + entry.path, entry.path, entry.kind,
                         entry.modificationTime});
    std::sort(items.begin(), items.end(), [](const TimedItem& a, const TimedItem& b) { return a.key < b.key; });
    return items;
}

std::string shownTimesDigestOf(const std::vector<TimedItem>& items) {
    Sha256 hash;
    for (const auto& item : items) {
        const std::string time = std::to_string(item.time.seconds) + "." + std::to_string(item.time.nanoseconds) + ";";
        hash.update(time);
    }
    return Sha256::toHex(hash.finish());
}

// What the volume lost of each item's time, when every item shows its
// original time cut short (a link's is not kept, and counts as none lost).
std::optional<std::vector<uint32_t>> lostTimesOf(const std::vector<TimedItem>& original,
                                                 const std::vector<TimedItem>& shown) {
    if (original.empty() || original.size() != shown.size() || original.size() > AppBundleModes::maxLostTimes)
        return std::nullopt;
    std::vector<uint32_t> lost(original.size(), 0);
    bool any = false;
    for (size_t i = 0; i < original.size(); ++i) {
        if (original[i].key != shown[i].key) return std::nullopt;
        if (original[i].kind == Kind::symbolicLink) continue;
        const int64_t difference = (original[i].time.seconds - shown[i].time.seconds) * 1'000'000'000 +
                                   (original[i].time.nanoseconds - shown[i].time.nanoseconds);
        if (difference < 0 || difference > static_cast<int64_t>(UINT32_MAX)) return std::nullopt;
        lost[i] = static_cast<uint32_t>(difference);
        any = any || difference != 0;
    }
    if (!any) return std::nullopt;
    return lost;
}

}  // namespace

std::string AppTransferSteps::itemsDigestOf(const TreeCopySnapshot& tree) {
    std::vector<std::string> items;
    for (const auto& entry : SnapshotComparison::contentEntries(tree))
        items.push_back(TreeCopySnapshot::Entry::rawValue(entry.kind) + '\0' + entry.path);
    std::sort(items.begin(), items.end());
    Sha256 hash;
    for (const auto& item : items) {
        const std::string length = std::to_string(item.size()) + ":";
        hash.update(length);
        hash.update(item);
    }
    return Sha256::toHex(hash.finish());
}

AppBundleModes AppTransferSteps::modesOf(const TreeCopySnapshot& tree) {
    AppBundleModes modes;
    if (tree.entries.empty()) return modes;
    modes.root = tree.entries.mode(0) & 07777;
    std::map<uint16_t, size_t> folders, others;
    for (size_t i = 1; i < tree.entries.size(); ++i) {
        const Kind kind = tree.entries.kind(i);
        if (kind == Kind::symbolicLink) continue;
        ++(kind == Kind::directory ? folders : others)[tree.entries.mode(i) & 07777];
    }
    modes.folders = mostCommon(folders, modes.folders);
    modes.others = mostCommon(others, modes.others);
    for (size_t i = 1; i < tree.entries.size(); ++i) {
        const Kind kind = tree.entries.kind(i);
        if (kind == Kind::symbolicLink) continue;
        const uint16_t mode = tree.entries.mode(i) & 07777;
        if (mode == (kind == Kind::directory ? modes.folders : modes.others)) continue;
        if (modes.differing.size() == AppBundleModes::maxDiffering) {
            modes.truncated = true;
            break;
        }
        modes.differing.emplace(tree.entries.path(i), mode);
    }
    modes.itemsDigest = itemsDigestOf(tree);
    return modes;
}

void AppTransferSteps::rememberModes(AppTransferTransaction& t, const AppTransferRecord& record) {
    if (record.direction != AppTransferRecord::Direction::migrate || !record.hasSourceBaseline || !isBundleMove(record))
        return;
    // A copy on a volume that keeps its modes carries them itself: nothing
    // kept for an earlier move of the pair may outlive that.
    std::optional<AppBundleModes> modes;
    if (TreeCopyBasics::keepsNoModes(record.destinationPath)) {
        const auto source = manifest(t, record, "source");
        if (!source.tree) return;
        modes = modesOf(*source.tree);
        // The copy as the volume showed it right after it was made tells
        // what the volume kept of each time; without it none are kept.
        std::optional<TreeCopySnapshot> shown;
        try {
            shown = manifest(t, record, "candidate").tree;
        } catch (const std::exception& e) {
            if (CancellationError::matches(e)) throw;
        }
        if (shown && itemsDigestOf(*shown) == modes->itemsDigest) {
            const auto shownItems = timedItems(*shown);
            if (auto lost = lostTimesOf(timedItems(*source.tree), shownItems)) {
                modes->lostTimes = std::move(*lost);
                modes->shownTimesDigest = shownTimesDigestOf(shownItems);
            }
        }
        if (modes->truncated)
            AppLogger::shared().logContext("应用中权限不同的项目过多，仅记录了部分项目的权限",
                                           {{"operation_id", record.operationID},
                                            {"source_path", record.sourcePath},
                                            {"limit", std::to_string(AppBundleModes::maxDiffering)}},
                                           LogLevel::warn);
    }
    const AppSearchRecordStore records = portalRecords(t, t.config_);
    if (!modes && !records.rememberedModes(record.sourcePath, record.destinationPath)) return;
    records.rememberModes(record.appName, record.sourcePath, record.destinationPath, modes);
}

TreeCopySnapshot AppTransferSteps::restoreModes(AppTransferTransaction& t, const AppTransferRecord& record,
                                                const std::string& candidate, const TreeCopySnapshot& copied,
                                                bool& changed) {
    changed = false;
    if (record.direction != AppTransferRecord::Direction::restore || !isBundleMove(record) || copied.entries.empty() ||
        !TreeCopyBasics::keepsNoModes(record.sourcePath))
        return copied;
    // Without kept modes (unreadable records, or a move out before they were
    // kept) nothing the drive shows is known but its own mode; nothing
    // comes back writable by others from it all the same.
    std::optional<AppBundleModes> remembered;
    try {
        remembered = portalRecords(t, t.config_).rememberedModes(record.destinationPath, record.sourcePath);
    } catch (const std::exception& e) {
        if (CancellationError::matches(e)) throw;
        AppLogger::shared().logContext("应用记录无法读取，未恢复移出前的权限",
                                       {{"operation_id", record.operationID}, {"reason", e.what()}}, LogLevel::warn);
    }
    // Only the very items the modes were kept for take their kind's mode;
    // any other that is not listed keeps the drive's, less others' writing.
    const bool sameItems = remembered && !remembered->truncated && remembered->itemsDigest == itemsDigestOf(copied);

    UniqueFd root(files::open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.fd < 0) throw lastPosixError(candidate);
    TreeCopySnapshot expected = copied;
    // Deepest first: a folder given a narrow mode closes nothing still to come.
    for (size_t i = expected.entries.size(); i-- > 0;) {
        const Kind kind = expected.entries.kind(i);
        if (kind == Kind::symbolicLink) continue;
        const uint16_t shown = expected.entries.mode(i);
        const std::string path = expected.entries.path(i);
        uint16_t wanted = shown & ~022;
        if (remembered) {
            const auto listed = remembered->differing.find(path);
            if (i == 0) wanted = remembered->root;
            else if (listed != remembered->differing.end()) wanted = listed->second;
            else if (sameItems) wanted = kind == Kind::directory ? remembered->folders : remembered->others;
        }
        if (wanted == shown) continue;
        bool pathOnly = false;
        UniqueFd item = openBeneath(root.fd, path, pathOnly);
        const std::string at = path.empty() ? candidate : path_components::appending(candidate, path);
        if (item.fd < 0 || pathOnly || files::fchmod(item.fd, wanted) != 0) throw lastPosixError(at);
        changed = true;
        expected.entries.setMode(i, wanted);
    }
    // The times the volume cut short, each given back whole where every item
    // still shows the time the move out saw on the volume.
    if (remembered && !remembered->lostTimes.empty() && remembered->itemsDigest == itemsDigestOf(copied)) {
        const auto items = timedItems(copied);
        if (items.size() == remembered->lostTimes.size() && shownTimesDigestOf(items) == remembered->shownTimesDigest) {
            for (size_t i = 0; i < items.size(); ++i) {
                const uint32_t lost = remembered->lostTimes[i];
                if (lost == 0 || items[i].kind == Kind::symbolicLink) continue;
                const int64_t total = items[i].time.nanoseconds + static_cast<int64_t>(lost);
                const timespec times[2] = {{0, UTIME_OMIT},
                                           {static_cast<time_t>(items[i].time.seconds + total / 1'000'000'000),
                                            static_cast<long>(total % 1'000'000'000)}};
                bool pathOnly = false;
                UniqueFd item = openBeneath(root.fd, items[i].path, pathOnly);
                const std::string at =
                    items[i].path.empty() ? candidate : path_components::appending(candidate, items[i].path);
                if (item.fd < 0 || pathOnly || ::futimens(item.fd, times) != 0) throw lastPosixError(at);
                changed = true;
            }
        }
    }
    return expected;
}

AppBundleOwnership AppTransferSteps::ownershipOf(const TreeCopySnapshot& tree) {
    AppBundleOwnership ownership;
    if (tree.entries.empty()) return ownership;
    ownership.root = {tree.entries.uid(0), tree.entries.gid(0)};
    for (size_t i = 1; i < tree.entries.size(); ++i) {
        const Owner owner{tree.entries.uid(i), tree.entries.gid(i)};
        if (owner == ownership.root) continue;
        if (ownership.differing.size() == AppBundleOwnership::maxDiffering) {
            ownership.differing.clear();
            ownership.truncated = true;
            break;
        }
        ownership.differing.emplace(tree.entries.path(i), owner);
    }
    return ownership;
}

void AppTransferSteps::rememberOwnership(AppTransferTransaction& t, const AppTransferRecord& record) {
    if (record.direction != AppTransferRecord::Direction::migrate || !record.hasSourceBaseline || !isBundleMove(record))
        return;
    const auto source = manifest(t, record, "source");
    if (!source.tree) return;
    const AppBundleOwnership ownership = ownershipOf(*source.tree);
    if (ownership.truncated)
        AppLogger::shared().logContext("应用中所有者不同的项目过多，仅记录了应用本身的所有者",
                                       {{"operation_id", record.operationID},
                                        {"source_path", record.sourcePath},
                                        {"limit", std::to_string(AppBundleOwnership::maxDiffering)}},
                                       LogLevel::warn);
    portalRecords(t, t.config_).rememberOwnership(record.appName, record.sourcePath, record.destinationPath, ownership);
}

TreeCopySnapshot AppTransferSteps::restoreOwnership(AppTransferTransaction& t, AppTransferRecord& record,
                                                    const std::string& candidate, const TreeCopySnapshot& copied,
                                                    bool& changed) {
    changed = false;
    record.ownershipNotRestored.clear();
    record.ownershipNotRestoredCount.reset();
    if (record.direction != AppTransferRecord::Direction::restore || !isBundleMove(record) ||
        !copied.ownershipCompatibility || !copied.ownershipCompatibility->sourceIgnoresOwnership || copied.entries.empty())
        return copied;
    // Unreadable records keep the move back as it was without them: the
    // copy keeps the owners the drive gave it.
    std::optional<AppBundleOwnership> remembered;
    try {
        remembered = portalRecords(t, t.config_).rememberedOwnership(record.destinationPath, record.sourcePath);
    } catch (const std::exception& e) {
        AppLogger::shared().logContext("应用记录无法读取，未恢复移出前的所有者",
                                       {{"operation_id", record.operationID}, {"reason", e.what()}}, LogLevel::warn);
    }
    if (!remembered) return copied;

    UniqueFd root(files::open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.fd < 0) throw lastPosixError(candidate);
    const bool privileged = ::geteuid() == 0;
    // What the copy must show once the owners are back: the owner each item
    // was given, replaced where it could be restored. The copy is verified
    // against exactly this, owners included.
    TreeCopySnapshot expected = copied;
    expected.restoredRootOwnership.reset();
    expected.ownershipCompatibility.reset();
    expected.entries.clear();
    size_t index = 0;
    int64_t notRestored = 0;
    for (const auto& recorded : copied.entries) {
        TreeCopySnapshot::Entry entry = copied.destinationEntry(recorded);
        Owner wanted = remembered->root;
        if (index++ > 0) {
            auto differing = remembered->differing.find(entry.path);
            if (differing != remembered->differing.end()) wanted = differing->second;
            else if (remembered->truncated) wanted = {entry.uid, entry.gid};
        }
        if (wanted.uid != entry.uid || wanted.gid != entry.gid) {
            const bool uidPermitted = privileged || wanted.uid == entry.uid || wanted.uid == ::geteuid();
            const bool gidPermitted = privileged || wanted.gid == entry.gid || inOwnGroups(wanted.gid);
            const Owner target{uidPermitted ? wanted.uid : entry.uid, gidPermitted ? wanted.gid : entry.gid};
            bool restored = false;
            if (target.uid != entry.uid || target.gid != entry.gid) {
                bool pathOnly = false;
                UniqueFd item = openBeneath(root.fd, entry.path, pathOnly);
                struct stat st {};
                if (item.fd >= 0 && files::fstat(item.fd, &st) == 0) {
                    // A hard link met earlier may have brought its owner already.
                    if (st.st_uid == target.uid && st.st_gid == target.gid) {
                        restored = true;
                    } else if (st.st_uid == entry.uid && st.st_gid == entry.gid) {
                        std::optional<content_digest_memo::LeasedDigest> leased;
                        if (!pathOnly) leased = OwnerChangeDigestCarrier::before(item.fd, st);
                        if (dm::setOwner(item.fd, target.uid, target.gid) == 0) {
                            restored = true;
                            changed = true;
                            // A new owner clears the set-id bits; the copy keeps its
                            // mode (a failure here shows in the verification below).
                            if (!pathOnly && !S_ISLNK(st.st_mode) && files::fstat(item.fd, &st) == 0 &&
                                (st.st_mode & 07777) != entry.mode)
                                (void)files::fchmod(item.fd, entry.mode);
                            if (leased) OwnerChangeDigestCarrier::after(std::move(*leased));
                        }
                    }
                }
                if (restored) {
                    entry.uid = target.uid;
                    entry.gid = target.gid;
                }
            }
            if (!restored || !uidPermitted || !gidPermitted) {
                if (record.ownershipNotRestored.size() < kListedNotRestored)
                    record.ownershipNotRestored.push_back(entry.path);
                ++notRestored;
            }
        }
        expected.entries.push_back(entry);
    }
    record.ownershipNotRestoredCount = notRestored > 0 ? std::optional<int64_t>(notRestored) : std::nullopt;
    if (notRestored > 0)
        AppLogger::shared().logContext("部分项目的所有者或群组未能恢复",
                                       {{"operation_id", record.operationID},
                                        {"destination_path", record.destinationPath},
                                        {"count", std::to_string(notRestored)},
                                        {"first", record.ownershipNotRestored.front()}},
                                       LogLevel::warn);
    return expected;
}

}  // namespace moorwick
