// The public restore of a linked data folder: an interrupted migration of the
// folder is finished first, then the verified restore runs under the folder's
// completing claim and the external copy goes once the switch is proven.
#include "core/locks/ApplicationLaunchProtection.hpp"
#include "data/links/DataDirMover.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/TextKey.hpp"
#include "records/DataPathTopology.hpp"

namespace moorwick {

DataDirMover::CompletionResult completeRetainedLineage(DataDirMover& mover, const std::string& operationID,
                                                       const char* warningText,
                                                       const DataDirMover::ProgressHandler& progressHandler);

DataDirMover::CompletionResult DataDirMover::restoreAndComplete(const DataDirItem& item,
                                                                const ProgressHandler& progressHandler) {
    // The scan, the read-back of the copy and every later check of the same
    // files (the retained copy's removal included): a file proven unchanged
    // since it was hashed is not read and hashed again.
    content_digest_memo::Scope rememberedDigests;
    const auto identifier = launchIdentifier(item);
    const std::string locks = path_components::appending(journalDirectory(), "launch-locks");
    if (!ApplicationLaunchProtection::contains(identifier, locks))
        return ApplicationLaunchProtection::run(identifier, locks,
                                                [&] { return restoreAndComplete(item, progressHandler); });

    completeInterruptedMigrationBeforeRestore(item.path, progressHandler);
    auto claim = claimCompleting(journal_path::standardized(item.path));
    const std::string operationID = restoreRetainingOriginal(item, progressHandler, std::nullopt);
    return completeRetainedLineage(*this, operationID, textKey("数据已还原到本地，但旧副本尚未全部清理。%@"), progressHandler);
}

}  // namespace moorwick
