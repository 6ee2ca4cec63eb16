/*
 * Sets up the state one running tree copy works with, and the store for the digests it takes of
 * its source files. The main context builds the index over the shared snapshot and creates the
 * mount facts and the writeback. Each file of a small-file batch gets a private context through
 * privateFor, which takes over those shared objects but starts without handlers and with fresh
 * counters. Read-back, source digests and source hashing must therefore be set on the main context
 * before a private one is made from it.
 */
#include "core/treecopy/TreeCopyContext.hpp"

#include "platform/volumes/DescriptorVolume.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <unistd.h>

namespace moorwick {

// An incomplete type is enough here: a shared_ptr takes its deleter where the pool is made, so
// neither the context's constructors nor its destructor need the definition.
class SmallFileCopyPool;
// Defined with the batches; declared here so the context can own one.
std::shared_ptr<SmallFileCopyPool> makeSmallFileCopyPool();

// One entry with a digest of its own is enough to move all copied digests into `apart`, because
// holdDigest refuses such an entry. The parameter has been moved from, hence this->baseline.
CopiedSourceDigests::CopiedSourceDigests(std::shared_ptr<TreeCopySnapshot> baseline)
    : baseline(std::move(baseline)), states(this->baseline->entries.size(), State::none) {
    const TreeCopyEntryList& entries = this->baseline->entries;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries.hasDigest(i)) {
            apart.resize(entries.size());
            break;
        }
    }
}

// The baseline's entry still reports no digest after this; only `states` tells that one was taken.
void CopiedSourceDigests::set(uint32_t position, const Sha256::Digest& digest, bool proven) {
    if (position >= states.size()) throw std::out_of_range("copied source digest");
    if (apart.empty()) baseline->entries.holdDigest(position, digest);
    else apart[position] = digest;
    states[position] = proven ? State::proven : State::unproven;
}

// Does not look at the state, so ask state() first whether a digest was set for this position.
Sha256::Digest CopiedSourceDigests::digest(uint32_t position) const {
    return apart.empty() ? baseline->entries.heldDigest(position) : apart.at(position);
}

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
                                  // Used when the caller gives no seek function; a failure comes
                                  // back as -1 with errno set.
                                  return ::lseek(fd, offset, whence);
                              })),
      destinationIgnoresOwnership(snapshotStorage->ownershipCompatibility &&
                                  snapshotStorage->ownershipCompatibility->destinationIgnoresOwnership),
      profile(profile),
      totalLogicalBytes(snapshotStorage->logicalBytes()),
      mountFacts(std::make_shared<MountOwnershipFacts>()),
      writeback(std::make_shared<BackgroundWriteback>()) {}

// The unnamed bool only sets this constructor apart from the deleted copy constructor.
TreeCopySession::CopyContext::CopyContext(const CopyContext& shared, bool)
    : snapshotStorage(shared.snapshotStorage),
      indexStorage(shared.indexStorage),
      source(shared.source),
      destination(shared.destination),
      extentSeek(shared.extentSeek),
      destinationIgnoresOwnership(shared.destinationIgnoresOwnership),
      profile(shared.profile),
      totalLogicalBytes(shared.totalLogicalBytes),
      mountFacts(shared.mountFacts),
      writeback(shared.writeback),
      readBack(shared.readBack),
      sourceDigests(shared.sourceDigests),
      sourceHashing(shared.sourceHashing) {}

TreeCopySession::CopyContext::~CopyContext() = default;

// Plain new, since make_unique cannot reach the private constructor.
std::unique_ptr<TreeCopySession::CopyContext> TreeCopySession::CopyContext::privateFor(const CopyContext& shared) {
    return std::unique_ptr<CopyContext>(new CopyContext(shared, true));
}

// `copied` is the caller's figure; copiedBytes is not read here.
void TreeCopySession::CopyContext::report(const std::string& currentFile, int64_t copied) const {
    if (!progress) return;
    progress(FileCopyProgress{copied, totalLogicalBytes, currentFile, true, DataTransferStage::copying, ""});
}

// The test and the assignment take no lock, so the first call must not run beside another on the
// same context.
SmallFileCopyPool& TreeCopySession::CopyContext::smallFilePool() {
    if (!pool_) pool_ = makeSmallFileCopyPool();
    return *pool_;
}

}  // namespace moorwick
