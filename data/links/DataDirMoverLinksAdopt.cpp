// Making a data folder's usual place a managed link to a folder that is
// already on the drive, without copying: the folder is proven safe to adopt,
// recorded, marked, and proven unchanged by the marking before the link goes
// in. A link that already leads there only gets its record and marker.
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/l10n/Localization.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/links/DataDirMoverSupport.hpp"
#include "data/links/LinkMetadataMarker.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/PathComponents.hpp"
#include "records/DataPathTopology.hpp"

#include <filesystem>
#include <sys/stat.h>

namespace moorwick {

namespace {

namespace pc = path_components;
namespace fs = std::filesystem;
using Failure = DataOperationSafetyFailure;

using data_dir_mover_support::samePlace;

}  // namespace

// Until the journal is written, a failed check throws with no record, marker or link made here.
// After that nothing is rolled back: a failure leaves the record in place, and a repeated call
// finds it and carries on under the same operation ID.
void DataDirMover::createLink(const std::string& localPath, const std::string& externalPath,
                              const std::optional<std::string>& bundleIdentifier,
                              const std::optional<std::string>& appName, std::optional<DataDirType> sourceType) {
    const std::string local = journal_path::standardized(localPath);
    const std::string external = journal_path::standardized(externalPath);
    safety().requireToolDirectoryParent(local, sourceType, DataOperationSafety::isMountPoint);
    if (DataDirItem::isSandboxHomeEntryLink(local, external)) throw DataDirError::sandboxSystemLink(local);
    DataDirItem item;
    item.path = local;
    requirePolicy(item);
    // Only the last component may not be a link; links higher up are allowed and are resolved
    // before the scan.
    if (!existingDirectory(external) || isSymbolicLink(external)) throw DataDirError::externalNotFound(external);

    const auto recorded = store().managedLink(local);
    const DataPathIdentity externalIdentity = DataPathIdentity::capture(external);
    // A record for this place is reused only if it names the same folder by identity and by path.
    // A different destination is a conflict, not a silent retarget.
    if (recorded && (!recorded->destinationIdentity.matchesFilesystemObject(externalIdentity) ||
                     !samePlace(recorded->destinationPath, external)))
        throw Failure::conflict(local);

    // Three cases: a link that already leads to the folder is captured, a free place leaves this
    // empty, and anything else found there, such as a real folder or a link elsewhere, is refused.
    std::optional<DataPathIdentity> existingLink;
    if (isSymbolicLink(local) && samePlace(local, external))
        existingLink = DataPathIdentity::capture(local);
    else if (entryExists(local))
        throw DataDirError::destinationExists(local);

    const DataDirType type =
        managedType(local, external, recorded ? std::optional(recorded->dataDirType) : std::nullopt);
    requireMarker(external, local, type, true);
    // A link already on record would meet its own entries in the overlap checks, so its path and
    // the lineage of its operation go along. For a first adoption both are empty.
    const std::set<std::string> ancestors =
        recorded ? transferAncestors(recorded->operationID, store().transfers()) : std::set<std::string>{};
    const auto ownedLink = recorded ? std::optional(recorded->originalPath) : std::nullopt;
    safety().requireNoOverlap(local, std::nullopt, ancestors, ownedLink, std::nullopt);
    safety().requireNoOverlap(external, std::nullopt, ancestors, ownedLink, std::nullopt);
    safety().requireNoManagedFileSystemAncestor(local);
    // With external /d/Data and local /d/Data/cache, the link would sit inside its own target and
    // change the very folder being adopted. An existing link is exempt, as it has already been
    // found to lead there.
    if (!existingLink && DataPathTopology::overlaps(DataPathTopology::relationship(local, external)))
        throw Failure::conflict(local);
    safety().requireNoManagedDescendants(external);
    // The caller's identifier wins over the recorded one for the writer check, but it is not
    // written into an existing record.
    const auto bundle = bundleIdentifier ? bundleIdentifier : recorded ? recorded->bundleIdentifier : std::nullopt;
    safety().requireNoKnownWriters(external, bundle, false, {}, DataOperationSafety::ProcessInspectionMode::writers);

    // The baseline the marking is proven against, read through the real
    // parent so that a link above the folder cannot change what is compared.
    const std::string resolved =
        journal_path::standardized(pc::appending(pc::resolvingSymlinks(pc::parent(external)), pc::lastComponent(external)));
    const auto progress = DataTransferSession::progress();
    if (progress) {
        progress->setDirectory(resolved, true);
        progress->begin(DataTransferStage::scanning);
    }
    const TreeCopySnapshot snapshot = DataTransferSession::measure(DataTransferSession::Phase::scan, [&] {
        if (progress)
            progress->begin(DataTransferStage::scanning,
                            localized("正在读取源目录，记录文件内容和属性，作为复制和后续检查的依据。"));
        try {
            // The marker's name is left out, so the baseline has no entry for the file this method
            // is about to write.
            return TreeCopySession::scanContents(resolved, {managedLinkMarkerFileName}, TreeCopyProfile::strictData,
                                                 false, false, 0);
        } catch (...) {
            std::rethrow_exception(TreeCopySession::copyDiagnosticError(
                TreeCopySession::copyDiagnosticError(std::current_exception(),
                                                     localizedFormat("读取目录：%@", {resolved})),
                localizedFormat("检查源端目录：%@", {resolved})));
        }
    });
    TreeCopySession::validateLinks(snapshot, resolved, resolved);

    ManagedDataLinkRecord link;
    if (recorded) {
        // A known link is stored again as it was, keeping its operation ID and creation time.
        link = *recorded;
    } else {
        link.operationID = uuid_text::random();
        link.originalPath = local;
        link.destinationPath = external;
        link.destinationIdentity = externalIdentity;
        link.appName = appName.value_or(pc::lastComponent(local));
        link.bundleIdentifier = bundleIdentifier ? bundleIdentifier
                                                 : inferredBundleIdentifier(local);
        link.dataDirType = data_dir_type::rawValue(type);
        link.createdAt = plist::now();
    }
    // The scan can take long, so the parent is checked again just before the first write.
    safety().requireToolDirectoryParent(local, sourceType, DataOperationSafety::isMountPoint);
    // The record comes before the marker and the link, so a run that stops in between leaves a
    // journal entry that explains them.
    store().upsertManagedLink(link);
    std::error_code ec;
    fs::create_directories(pc::parent(local), ec);
    if (ec) throw posixError(ec.value(), pc::parent(local));
    // Another link's marker may have appeared during the scan and must not be overwritten.
    requireMarker(external, local, type, true);
    try {
        writeManagedLinkMetadata(local, external, type);
        // The marker must not change the folder's own metadata (times, mode).
        TreeCopySession::applyRootMetadata(external, snapshot, TreeCopySession::OwnershipRole::source,
                                           TreeCopyProfile::strictData);
    } catch (const std::exception& error) {
        throw DataDirError::metadataWriteFailed(error);
    }
    TreeCopySession::verifyUnchanged(external, snapshot, TreeCopyProfile::strictData,
                                     DataTransferVerification::sourceUnchanged);
    // The link is made last, so the usual place never leads to a folder that failed the comparison
    // above.
    if (!existingLink) {
        try {
            createSymbolicLink(local, external);
        } catch (const std::exception& error) {
            throw DataDirError::symlinkFailed(error);
        }
        return;
    }
    // The link found at the start must still be the same object and lead to the same folder; one
    // replaced during the scan is a conflict.
    if (!existingLink->matchesFilesystemObject(DataPathIdentity::capture(local)) || !samePlace(local, external))
        throw Failure::conflict(local);
}

}  // namespace moorwick
