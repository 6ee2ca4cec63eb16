#include "core/treecopy/TreeCopyContext.hpp"

#include "platform/volumes/DescriptorVolume.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <cerrno>
#include <optional>
#include <unistd.h>

namespace moorwick {

class SmallFileCopyPool;
// Defined with the batches; declared here so the context can own one.
std::shared_ptr<SmallFileCopyPool> makeSmallFileCopyPool();

TreeCopySession::CopyContext::CopyContext(std::shared_ptr<const TreeCopySnapshot> snapshot, std::string source,
                                          std::string destination, Progress progress, Created created,
                                          ExtentSeek extentSeek, TreeCopyProfile profile)
    : snapshotStorage(std::move(snapshot)),
      indexStorage(std::make_shared<const SnapshotIndex>(snapshotStorage->entries)),
      source(std::move(source)),
      destination(std::move(destination)),
      progress(std::move(progress)),
      created(std::move(created)),
      extentSeek(extentSeek ? std::move(extentSeek)
                            : ExtentSeek([](int fd, int64_t offset, int whence) -> int64_t {
                                  return ::lseek(fd, offset, whence);
                              })),
      destinationIgnoresOwnership(snapshotStorage->ownershipCompatibility &&
                                  snapshotStorage->ownershipCompatibility->destinationIgnoresOwnership),
      profile(profile),
      totalLogicalBytes(snapshotStorage->logicalBytes()),
      mountFacts(std::make_shared<CopyMountFacts>()) {}

TreeCopySession::CopyContext::CopyContext(const CopyContext& shared, bool)
    : snapshotStorage(shared.snapshotStorage),
      indexStorage(shared.indexStorage),
      source(shared.source),
      destination(shared.destination),
      extentSeek(shared.extentSeek),
      destinationIgnoresOwnership(shared.destinationIgnoresOwnership),
      profile(shared.profile),
      totalLogicalBytes(shared.totalLogicalBytes),
      mountFacts(shared.mountFacts) {}

TreeCopySession::CopyContext::~CopyContext() = default;

std::unique_ptr<TreeCopySession::CopyContext> TreeCopySession::CopyContext::privateFor(const CopyContext& shared) {
    return std::unique_ptr<CopyContext>(new CopyContext(shared, true));
}

void TreeCopySession::CopyContext::report(const std::string& currentFile, int64_t copied) const {
    if (!progress) return;
    progress(FileCopyProgress{copied, totalLogicalBytes, currentFile, true, DataTransferStage::copying, ""});
}

void CopyMountFacts::requireOwnership(int fd, const std::string& path, bool allowingIgnored) {
    uint64_t mount = 0;
    if (volume_facts::mountOfDescriptor(fd, mount) != 0) throw TreeCopySession::posix(path);
    std::optional<uint32_t> flags;
    {
        std::lock_guard guard(lock_);
        if (auto it = flagsByMount_.find(mount); it != flagsByMount_.end()) flags = it->second;
    }
    if (!flags) {
        uint32_t read = 0;
        if (volume_facts::mountFlagsOfMount(mount, read) != 0) throw TreeCopySession::posix(path);
        std::lock_guard guard(lock_);
        flags = flagsByMount_.emplace(mount, read).first->second;
    }
    if ((*flags & volume_facts::mount_flag::ignoreOwnership) && !allowingIgnored)
        throw TreeCopyError::ownershipDisabled(path);
}

void CopyMountFacts::requireUnchanged(const std::string& root, bool allowingIgnored) const {
    std::map<uint64_t, uint32_t> seen;
    {
        std::lock_guard guard(lock_);
        seen = flagsByMount_;
    }
    const uint32_t ignore = volume_facts::mount_flag::ignoreOwnership;
    for (const auto& [mount, flags] : seen) {
        uint32_t now = 0;
        if (volume_facts::mountFlagsOfMount(mount, now) != 0) throw TreeCopySession::posix(root);
        if ((now & ignore) == (flags & ignore)) continue;
        if ((now & ignore) && !allowingIgnored) throw TreeCopyError::ownershipDisabled(root);
        throw TreeCopyError::verificationFailed(root);
    }
}

SmallFileCopyPool& TreeCopySession::CopyContext::smallFilePool() {
    if (!pool_) pool_ = makeSmallFileCopyPool();
    return *pool_;
}

}  // namespace moorwick
