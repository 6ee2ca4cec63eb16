// Ending a data folder's link without moving data: force unbind puts an
// empty folder where the link was and keeps the link's history as preserved
// material (the external drive need not be there); link removal takes the
// link and its record away once nothing else owns the path and nobody writes
// through it.
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/FailureText.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/ApplicationLaunchProtection.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/Utf8Text.hpp"
#include "platform/workspace/RunningApplications.hpp"
#include "records/DataPathTopology.hpp"

#include <filesystem>
#include <unistd.h>

namespace moorwick {

namespace {

namespace pc = path_components;
namespace fs = std::filesystem;
using Failure = DataOperationSafetyFailure;

// Two spellings of one name count as equal: "é" stored as a single code point matches "e" followed
// by a combining accent once both are composed.
bool sameText(const std::string& a, const std::string& b) {
    return a == b || utf8_text::composed(a) == utf8_text::composed(b);
}

}  // namespace

// Runs in three stages: checks that only read, then the journal giving up the link's history, then
// the switch of the entry itself. The expected destination is what the caller believes the link
// points to; a link that now points elsewhere is refused.
void DataDirMover::resetExistingLink(const DataDirItem& item, const std::string& expectedDestination) {
    const auto identifier = launchIdentifier(item);
    const std::string locks = pc::appending(journalDirectory(), "launch-locks");
    // Outside the protection the method calls itself again through run; that second pass finds the
    // identifier contained and goes on, so everything below executes under the protection.
    if (!ApplicationLaunchProtection::contains(identifier, locks)) {
        ApplicationLaunchProtection::run(identifier, locks, [&] { resetExistingLink(item, expectedDestination); });
        return;
    }
    const std::string local = journal_path::standardized(item.path);
    auto claim = claimCompleting(local);

    const auto link = store().managedLink(local);
    // Asked of the expected destination here and of the link's real target further down, since the
    // two may differ. A link with a record skips both.
    if (!link && DataDirItem::isSandboxHomeEntryLink(local, expectedDestination))
        throw DataDirError::sandboxSystemLink(local);
    requirePolicy(item);
    safety().requireLocalRestoreParent(local, DataOperationSafety::isMountPoint);
    // A folder without a bundle identifier has no application to look for, so this check is passed
    // over.
    if (identifier)
        for (const auto& application : workspace::runningApplications(::getuid()))
            if (application.bundleIdentifier == identifier) throw Failure::occupied(local);
    if (!isSymbolicLink(local)) throw DataDirError::notASymlink(local);
    const DataPathIdentity identity = DataPathIdentity::capture(local);
    std::error_code ec;
    const fs::path text = fs::read_symlink(local, ec);
    if (ec) throw posixError(ec.value(), local);
    // Only the link's text is read, so an absent target is no error. Relative text counts from the
    // link's parent: "../ext" in a link at /a/b/data is joined to /a/b before it is standardized.
    const std::string target = journal_path::standardized(
        text.is_absolute() ? text.string() : pc::appending(pc::parent(local), text.string()));
    if (!link && DataDirItem::isSandboxHomeEntryLink(local, target)) throw DataDirError::sandboxSystemLink(local);
    if (!sameText(target, journal_path::standardized(expectedDestination))) throw Failure::conflict(local);

    std::vector<DataTransferRecord> transfers;
    std::set<std::string> owned;
    for (const auto& t : store().transfers())
        if (sameText(t.originalPath, local)) {
            // A single transfer of this path in another mode refuses the whole unbind, before
            // anything is created.
            if (t.mode != DataTransferRecord::Mode::symlink) throw Failure::conflict(local);
            transfers.push_back(t);
            owned.insert(t.operationID);
        }
    if (link && !sameText(link->originalPath, local)) throw Failure::conflict(local);
    safety().requireNoOverlap(local, std::nullopt, owned, link ? std::optional(link->originalPath) : std::nullopt,
                              std::nullopt);
    // The last point where this method itself looks for a cancel; the folders and the journal
    // change come after it.
    TaskContext::checkCancellation();

    // The staging folder is a sibling of the link, and its random suffix keeps separate attempts
    // apart.
    const std::string staging = pc::appending(pc::parent(local), ".moorwick-unlink-" + uuid_text::random());
    fs::create_directory(staging, ec);
    if (ec) throw posixError(ec.value(), staging);
    const std::string replacement = pc::appending(staging, "empty-directory");
    try {
        fs::create_directory(replacement, ec);
        if (ec) throw posixError(ec.value(), replacement);
        safety().requireLocalRestoreParent(local, DataOperationSafety::isMountPoint);
        store().detachSymlinkHistory(
            local, transfers, link, localized("强制解绑只移除本地软链并创建空目录，保留外部目标数据，无需连接外置盘。"), [&] {
                // Compares the entry with the identity captured before the checks, so a link
                // swapped in the meantime ends in a conflict.
                if (!identity.matchesFilesystemObject(DataPathIdentity::capture(local))) throw Failure::conflict(local);
            });
        // The path's own records were excused in the earlier check. With the history detached
        // nothing is excused any more, so a record still overlapping the path stops the switch
        // while the link stands.
        safety().requireNoOverlap(local, std::nullopt, {}, std::nullopt, std::nullopt);
        switchEntry(local, identity, replacement, staging);
    } catch (...) {
        // Only empty folders go: whatever the switch left inside stays.
        ::rmdir(replacement.c_str());
        ::rmdir(staging.c_str());
        // rmdir refuses a folder that is not empty, so staging still exists if something was left
        // in it. The error then carries the first failure's text with the staging path on a second
        // line; otherwise the first failure is rethrown unchanged.
        const auto first = std::current_exception();
        if (entryExists(staging)) {
            throw Failure::inspection(failureText(first) + "\n" + staging);
        }
        throw;
    }
}

void DataDirMover::deleteLink(const std::string& localPath) {
    if (!isSymbolicLink(localPath)) throw DataDirError::notASymlink(localPath);
    const DataPathIdentity identity = DataPathIdentity::capture(localPath);
    const auto link = store().managedLink(localPath);
    const auto transfers = store().transfers();
    // Without a record the set is empty, and no transfer is excused in the overlap check.
    const std::set<std::string> owned =
        link ? transferAncestors(link->operationID, transfers) : std::set<std::string>{};
    safety().requireNoOverlap(localPath, std::nullopt, owned, link ? std::optional(link->originalPath) : std::nullopt,
                              std::nullopt);
    safety().requireNoManagedFileSystemAncestor(localPath);
    // Writers are looked for at the resolved path, because files opened through the link live in
    // the folder behind it.
    safety().requireNoKnownWriters(pc::resolvingSymlinks(localPath), std::nullopt, false, {},
                                   DataOperationSafety::ProcessInspectionMode::writers);
    auto requireSameLink = [&] {
        if (!identity.matchesFilesystemObject(DataPathIdentity::capture(localPath))) throw Failure::conflict(localPath);
    };
    // For a link without a record this is the only identity check between the inspections above
    // and the removal; with one, the same check runs again as the record goes.
    requireSameLink();
    // The record goes first, proven against the link inside the journal's
    // lock: a crash after it leaves a plain link to intact data, never a
    // record of a link that is gone.
    if (link) store().removeManagedLink(*link, requireSameLink);
    removeEntry(localPath);
}

}  // namespace moorwick
