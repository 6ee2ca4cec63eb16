#pragma once
// The state of one running tree copy: the prepared baseline and its index, the
// canonical source and destination, the caller's handlers, the seek function
// and profile of the copier, and the counters the node copy fills while it
// works. One context is shared by reference for the whole copy; the small-file
// batches give each concurrently copied file a private one.
#include "core/jobs/DataTransferStage.hpp"
#include "core/treecopy/BackgroundWriteback.hpp"
#include "core/treecopy/EarlyReadBack.hpp"
#include "core/treecopy/KernelCopiedSourceHashing.hpp"
#include "core/treecopy/MountOwnershipFacts.hpp"
#include "core/treecopy/TreeCopySession.hpp"
#include "records/DataPathIdentity.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace moorwick {

class SmallFileCopyPool;

// The SHA-256 the copy took of each source file from the bytes it copied, by
// baseline position. Each position is written by the one thread copying its
// file and read once the copy has ended. A baseline scanned without digests
// holds them in its own records (where the file's digest goes once the copy
// proves it), so that a large tree's digests are not kept twice.
struct CopiedSourceDigests {
    enum class State : uint8_t { none, proven, unproven };
    explicit CopiedSourceDigests(std::shared_ptr<TreeCopySnapshot> baseline);
    void set(uint32_t position, const Sha256::Digest& digest, bool proven);
    Sha256::Digest digest(uint32_t position) const;
    State state(uint32_t position) const { return states[position]; }

private:
    const std::shared_ptr<TreeCopySnapshot> baseline;
    std::vector<State> states;
    // Only when an entry of the baseline carries a digest already.
    std::vector<Sha256::Digest> apart;
};

struct TreeCopySession::CopyContext {
    using Progress = std::function<void(const FileCopyProgress&)>;
    using Created = std::function<void(const DataPathIdentity&)>;

    // The snapshot is shared, not copied: a large tree's baseline is held once.
    CopyContext(std::shared_ptr<const TreeCopySnapshot> snapshot, std::string source, std::string destination,
                Progress progress, Created created, ExtentSeek extentSeek, TreeCopyProfile profile);
    ~CopyContext();
    CopyContext(const CopyContext&) = delete;
    CopyContext& operator=(const CopyContext&) = delete;

    // A context for one file of a small-file batch: the immutable fields of
    // `shared`, no handlers, empty table and counters.
    static std::unique_ptr<CopyContext> privateFor(const CopyContext& shared);

    // Shared with the private contexts of the batches, never copied.
    const std::shared_ptr<const TreeCopySnapshot> snapshotStorage;
    const std::shared_ptr<const SnapshotIndex> indexStorage;
    const TreeCopySnapshot& snapshot() const { return *snapshotStorage; }
    const SnapshotIndex& index() const { return *indexStorage; }
    const std::string source;
    const std::string destination;
    const Progress progress;
    const Created created;
    const ExtentSeek extentSeek;
    const bool destinationIgnoresOwnership;
    const TreeCopyProfile profile;
    const int64_t totalLogicalBytes;
    // Shared with the private contexts of the batches.
    const std::shared_ptr<MountOwnershipFacts> mountFacts;
    // Starts the device on large files while the copy goes on; shared with
    // the private contexts, ended (what waits dropped) with the copy.
    const std::shared_ptr<BackgroundWriteback> writeback;
    // Reads large finished files back while the copy goes on, for a re-check
    // of the copy that follows it; none without one. Set before the first
    // node is copied, shared with the private contexts, ended with the copy.
    std::shared_ptr<EarlyReadBack> readBack;
    // Set when the copy hashes the source as it reads it (shared with the
    // private contexts); none when the baseline's scan hashed it.
    std::shared_ptr<CopiedSourceDigests> sourceDigests;
    // With those digests: hashes the large files the kernel copied, beside
    // the copy (shared with the private contexts); finished before the
    // digests are read.
    std::shared_ptr<KernelCopiedSourceHashing> sourceHashing;

    // Opened on the root as it is made, before any of the copy's data is
    // written (see CopiedTree); never set in a private context.
    UniqueFd destinationVolume;

    // Source identity of a hard-linked file -> relative path of its first copy.
    std::map<TreeCopySnapshot::Identity, std::string> hardlinks;
    int separatedHardlinks = 0;
    int droppedResourceForks = 0;
    int64_t copiedBytes = 0;

    // The report every node makes: the copied bytes so far against the total.
    void report(const std::string& currentFile, int64_t copied) const;

    // The worker threads of the small-file batches, started on first use and
    // ended with the context.
    SmallFileCopyPool& smallFilePool();

private:
    CopyContext(const CopyContext& shared, bool);
    std::shared_ptr<SmallFileCopyPool> pool_;  // made and ended with the batches' code
};

}  // namespace moorwick
