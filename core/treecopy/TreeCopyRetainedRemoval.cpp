// The removal of a copy a caller kept a recording of: everything is compared
// before the first deletion, and the deletion itself goes node by node under
// the retained removal name, so that an interruption leaves a name the next
// call with the same removal id recognizes.
#include "core/treecopy/TreeCopySession.hpp"

#include "core/fs/TreeCopyError.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/l10n/Localization.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "platform/files/FileSystem.hpp"

#include <fcntl.h>
#include <set>

namespace moorwick {

void TreeCopySession::removeRetainedCopy(const std::string& at, const TreeCopySnapshot& recorded,
                                         const std::string& removalID, const std::optional<std::string>& expectedVolumeUUID,
                                         bool continuing, TreeCopyProfile profile) {
    std::string root = at;
    if (continuing) {
        auto found = retainedRemovalPath(root, removalID);
        if (!found) throw TreeCopyError::verificationFailed(root);
        root = *found;
    }
    if (auto progress = DataTransferSession::progress()) progress->verify(DataTransferVerification::retainedCopy);
    TreeCopySnapshot scan;
    try {
        scan = scanContents(root, recorded.excludedRootEntries, profile, true,
                            recorded.externalFileHardlinks.has_value(), 0);
    } catch (...) {
        std::rethrow_exception(copyDiagnosticError(std::current_exception(), localizedFormat("读取目录：%@", {root})));
    }
    if (!continuing) {
        compare(scan, recorded, false, OwnershipRole::source, root, profile);
    } else {
        compareRemovalRemainder(scan, recorded, root, expectedVolumeUUID, removalID, profile);
    }
    SnapshotIndex index(scan.entries);
    const std::string parent = path_components::parent(root);
    const std::string name = path_components::lastComponent(root);
    UniqueFd parentFd(files::open(parent.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (parentFd.fd < 0) throw posix(parent);
    std::optional<int32_t> device;
    if (!scan.entries.empty()) device = scan.entries.front().identity.device;
    auto node = openNode(parentFd.fd, name, device);
    // A name that appeared at the top since the scan, or one the scan left
    // out, would not be compared: the removal does not begin.
    if (!scan.entries.empty() && scan.entries.front().kind == Entry::Kind::directory) {
        auto names = directoryNames(node.value());
        std::set<std::string> onDisk(names.begin(), names.end()), scanned;
        for (const auto& child : index.childrenOf("")) scanned.insert(path_components::lastComponent(child));
        if (onDisk != scanned) throw TreeCopyError::verificationFailed(root);
    }
    if (auto progress = DataTransferSession::progress()) progress->begin(DataTransferStage::cleaning, "", name, "");
    const bool ignoresOwnership = scan.ownershipCompatibility && scan.ownershipCompatibility->sourceIgnoresOwnership;
    removeNode(node.value(), parentFd.fd, name, "", scan, index, ignoresOwnership, removalID, profile);
}

}  // namespace moorwick
