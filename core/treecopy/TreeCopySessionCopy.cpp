// The verified copy of one tree: record the source, refuse unsafe layouts and
// links, copy node by node onto a destination that holds nothing of it yet,
// force the copy to storage, optionally re-check both sides, and hand back the
// baseline that every later step trusts.
#include "core/fs/DurableFileIO.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/DataTransferSession.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "core/treecopy/MountOwnershipFacts.hpp"
#include "core/treecopy/TreeCopyContext.hpp"
#include "core/fs/TreeCopyError.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/files/FileSystemSync.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/files/FileSystem.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {
namespace {

constexpr int kParentFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Enough to hash the large files as fast as the kernel copies them; more
// would only compete with the read-back and the forced write.
constexpr size_t kKernelCopiedHashingThreads = 3;

// Whether `inner` lies below `outer` ("/" holds everything).
bool isBelow(const std::string& inner, const std::string& outer) {
    if (outer == "/") return inner != "/";
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

}  // namespace

TreeCopySession::TreeCopySession(TreeCopyProfile profile, ExtentSeek extentSeek)
    : profile_(profile), extentSeek_(std::move(extentSeek)) {}

TreeCopySnapshot TreeCopySession::copy(const std::string& from, const std::string& to, const CopyOptions& options) {
    if (!DataTransferSession::current())
        return DataTransferSession::run([&] { return copy(from, to, options); });

    MigrationExecution::checkpoint();
    // The re-check of the source after the copy takes the digests of the
    // baseline scan for files provably unchanged since; the re-check of the
    // copy those of the copy's files read back while it went on.
    std::optional<content_digest_memo::Scope> rememberedDigests;
    if (options.verifySourceAfterCopy) rememberedDigests.emplace();
    auto progressObject = DataTransferSession::progress();
    CopyContext::Progress progress = options.progressHandler;
    if (progressObject) {
        progress = [progressObject, handler = options.progressHandler](const FileCopyProgress& value) {
            progressObject->update(value);
            if (handler) handler(value);
        };
    }

    const std::string source = canonicalLocation(from);
    if (progressObject) {
        progressObject->setDirectory(options.logicalSourceRoot ? *options.logicalSourceRoot : source, true);
        progressObject->observeNewCopy(profile_ == TreeCopyProfile::strictData);
    }
    const std::string destination = canonicalLocation(to);
    const std::string finalPlace = canonicalLocation(options.finalDestination ? *options.finalDestination : destination);

    if (source == destination || isBelow(destination, source) || isBelow(source, destination))
        throw TreeCopyError::unsafeLayout(destination);

    TreeCopySnapshot baseline = prepareBaseline(source, destination, finalPlace, options);
    if (options.preparedHandler && !options.hashSourceWhileCopying) options.preparedHandler(baseline);
    if (options.scannedHandler && options.hashSourceWhileCopying) options.scannedHandler(baseline);
    // One baseline for the whole copy: the context shares it, and it is
    // handed back whole once the context is gone.
    auto shared = std::make_shared<TreeCopySnapshot>(std::move(baseline));
    if (options.verifyDestinationAfterCopy && !rememberedDigests) rememberedDigests.emplace();
    CopiedTree copied = copyTree(shared, source, destination, progress, options);
    if (copied.sourceDigests) {
        // The baseline is whole only now: every file's digest is the one of
        // the bytes its copy was made from.
        completeSourceDigests(*shared, *copied.sourceDigests, source);
        shared->contentDigestsPending = false;
        copied.sourceDigests.reset();
        MigrationExecution::checkpoint();
        if (options.preparedHandler) options.preparedHandler(*shared);
    }
    forceAndRecheck(copied, *shared, source, destination, options);
    const CopyCounters& counters = copied.counters;

    if (counters.separatedHardlinks > 0 || counters.droppedResourceForks > 0)
        AppLogger::shared().logContext("目标存储无法保留部分元数据",
                                       {{"destination", destination},
                                        {"hardlinks_split", std::to_string(counters.separatedHardlinks)},
                                        {"resource_forks_dropped", std::to_string(counters.droppedResourceForks)},
                                        {"note", "文件内容与签名校验仍通过；仅硬链接共享和资源叉未保留。"}},
                                       LogLevel::warn);
    return std::move(*shared);
}

// The baseline scan, the link and root-ownership checks, and the ownership
// facts of the destination: the snapshot the copy is made from and checked
// against.
TreeCopySnapshot TreeCopySession::prepareBaseline(const std::string& source, const std::string& destination,
                                                  const std::string& finalPlace, const CopyOptions& options) {
    auto progressObject = DataTransferSession::progress();
    TreeCopySnapshot baseline = DataTransferSession::measure(DataTransferSession::Phase::scan, [&] {
        if (progressObject)
            progressObject->begin(DataTransferStage::scanning,
                                  localized("正在读取源目录，记录文件内容和属性，作为复制和后续检查的依据。"));
        // The copy hashes the files as it reads them: the scan records
        // their status only.
        ContentDeferral deferral(options.hashSourceWhileCopying);
        try {
            TreeCopySnapshot scanned = scanContents(source, options.excludingRootEntries, profile_, false,
                                                    options.separatesExternalFileHardlinks, 0);
            scanned.contentDigestsPending = options.hashSourceWhileCopying;
            return scanned;
        } catch (...) {
            auto error = copyDiagnosticError(std::current_exception(), localizedFormat("读取目录：%@", {source}));
            std::rethrow_exception(
                copyDiagnosticError(error, localizedFormat("检查源端目录：%@", {source})));
        }
    });

    if (options.validateRelocatedLinks) {
        const std::string logicalSource =
            options.logicalSourceRoot ? canonicalLocation(*options.logicalSourceRoot) : source;
        validateLinks(baseline, logicalSource, finalPlace);
    }

    if (options.legacyRootOwnership) applyLegacyRootOwnership(baseline, source, *options.legacyRootOwnership);

    struct stat existing {};
    const std::string probe = files::lstat(destination.c_str(), &existing) == 0 ? destination : path_components::parent(destination);
    const bool destinationIgnores = ignoresOwnership(probe);
    if (!baseline.ownershipCompatibility) {
        if (destinationIgnores)
            baseline.ownershipCompatibility = TreeCopySnapshot::OwnershipCompatibility{false, true, std::nullopt};
    } else {
        baseline.ownershipCompatibility->destinationIgnoresOwnership = destinationIgnores;
    }
    return baseline;
}

TreeCopySession::CopiedTree TreeCopySession::copyTree(const std::shared_ptr<TreeCopySnapshot>& baseline,
                                                      const std::string& source, const std::string& destination,
                                                      const CopyContextProgress& progress,
                                                      const CopyOptions& options) {
    auto progressObject = DataTransferSession::progress();
    CopyContext context(baseline, source, destination, progress, options.destinationCreatedHandler, extentSeek_,
                        profile_);
    if ((options.verifyDestinationAfterCopy || options.readBackWhileCopying) && content_digest_memo::isActive())
        context.readBack = std::make_shared<EarlyReadBack>();
    if (options.hashSourceWhileCopying) {
        context.sourceDigests = std::make_shared<CopiedSourceDigests>(baseline);
        context.sourceHashing =
            std::make_shared<KernelCopiedSourceHashing>(context.sourceDigests, context.extentSeek,
                                                        kKernelCopiedHashingThreads);
    }
    if (progress)
        progress(FileCopyProgress{0, context.totalLogicalBytes, path_components::lastComponent(source), true,
                                  DataTransferStage::copying, ""});
    MigrationExecution::checkpoint();

    const std::string sourceParentPath = path_components::parent(source);
    int sourceParentFD = files::open(sourceParentPath.c_str(), kParentFlags);
    if (sourceParentFD < 0) throw posix(sourceParentPath);
    Descriptor sourceParent(sourceParentFD);
    const std::string destinationParentPath = path_components::parent(destination);
    int destinationParentFD = files::open(destinationParentPath.c_str(), kParentFlags);
    if (destinationParentFD < 0) throw posix(destinationParentPath);
    Descriptor destinationParent(destinationParentFD);

    DataTransferSession::measure(DataTransferSession::Phase::copy, [&] {
        if (progressObject) progressObject->begin(DataTransferStage::copying);
        try {
            auto root = context.index().root();
            if (!root) throw TreeCopyError::sourceChanged("");
            // The tree may be a volume's root (a volume read where it is
            // mounted): its own mount is the one every node must stay on; its
            // device, inode and birth time still prove it is the scanned root.
            const std::string rootName = path_components::lastComponent(source);
            NodeStatus rootStatus;
            if (NodeStatus::ofChild(sourceParent.value(), rootName, rootStatus) != 0) throw posix(source);
            const ParentMounts rootMounts{
                rootStatus.mountID ? std::optional<uint64_t>(rootStatus.mountID) : std::nullopt, std::nullopt};
            copyNodeContents(*root, "", sourceParent.value(), rootName, destinationParent.value(),
                             path_components::lastComponent(destination), context, rootMounts);
            // Every digest is in before the copy counts as done.
            if (context.sourceHashing) context.sourceHashing->finish();
        } catch (...) {
            std::rethrow_exception(copyDiagnosticError(
                std::current_exception(),
                localizedFormat("复制源端：%@\n复制目标端：%@", {context.source, context.destination})));
        }
    });
    if (progress)
        progress(FileCopyProgress{context.totalLogicalBytes, context.totalLogicalBytes, "", true,
                                  DataTransferStage::copying, ""});
    MigrationExecution::checkpoint();

    CopiedTree copied{{context.separatedHardlinks, context.droppedResourceForks},
                      context.mountFacts,
                      context.destinationIgnoresOwnership,
                      TreeSyncBarrier::everyFile,
                      context.readBack,
                      context.sourceDigests,
                      std::move(context.destinationVolume)};
    // One sync of the destination's volume forces every copied node at
    // once, which on this system is what forcing each file on its own
    // achieves at the cost of one device flush per file; a volume whose
    // sync may skip files gets every file forced by itself. Every node
    // was made through a folder whose mount the copy read: when that was
    // one mount, the sync need not walk the tree to look for another.
    if (fs_sync::syncCoversEveryFile(destination))
        copied.barrier = context.mountFacts->mountCount() == 1 ? TreeSyncBarrier::madeOnRootVolume
                                                               : TreeSyncBarrier::fileSystem;
    return copied;
}

namespace {

// The forced write of a finished copy, on a thread of its own. It reports no
// progress of its own (the re-checks beside it do), and it is always waited
// for: the copy is handed back only once it is done.
class BackgroundSync {
public:
    explicit BackgroundSync(std::function<void()> sync) {
        TaskContext context = TaskContext::capture();
        context.progress = nullptr;
        thread_ = startThread(std::move(context), [this, sync = std::move(sync)] {
            try {
                sync();
            } catch (...) {
                error_ = std::current_exception();
            }
            std::lock_guard guard(lock_);
            done_ = true;
        });
    }
    ~BackgroundSync() {
        if (thread_.joinable()) thread_.join();
    }
    BackgroundSync(const BackgroundSync&) = delete;
    BackgroundSync& operator=(const BackgroundSync&) = delete;

    bool isDone() {
        std::lock_guard guard(lock_);
        return done_;
    }
    // Waits for the sync and throws its error, if any.
    void finish() {
        if (thread_.joinable()) thread_.join();
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::mutex lock_;
    bool done_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

}  // namespace

// The re-checks read the copy and its source back while the copy is forced
// to storage: what they read is what the file system holds either way, and
// the device works while they hash. Nothing is handed back before both are
// done, and the errors keep their order: the forced write's first, then the
// mount facts the nodes were checked against, then the re-checks'.
void TreeCopySession::forceAndRecheck(const CopiedTree& copied, const TreeCopySnapshot& baseline,
                                      const std::string& source, const std::string& destination,
                                      const CopyOptions& options) {
    auto progressObject = DataTransferSession::progress();
    if (progressObject) progressObject->begin(DataTransferStage::synchronizing);
    auto sync = [&] {
        DurableFileIO::syncTree(destination, options.excludingRootEntries, false, copied.barrier,
                                copied.destinationVolume.fd);
    };
    auto requireMountFacts = [&] {
        // The facts each node was checked against must still hold now that all is written.
        copied.mounts->requireUnchanged(destination, copied.destinationIgnoresOwnership);
    };
    auto recheck = [&] {
        if (options.verifyDestinationAfterCopy && options.verifySourceAfterCopy) {
            recheckSideBySide(baseline, source, destination);
            return;
        }
        if (options.verifyDestinationAfterCopy)
            verifyCopy(destination, baseline, profile_, DataTransferVerification::copyResult);
        if (options.verifySourceAfterCopy)
            verifyUnchanged(source, baseline, profile_, DataTransferVerification::sourceUnchanged);
    };
    if (!options.verifyDestinationAfterCopy && !options.verifySourceAfterCopy && !copied.readBack &&
        !options.besideForcedWrite) {
        DataTransferSession::measure(DataTransferSession::Phase::copy, sync);
        requireMountFacts();
        return;
    }

    std::exception_ptr recheckError;
    {
        BackgroundSync background(sync);
        try {
            // The last files the copy finished are read back beside the
            // forced write, as soon as each may be, before the re-check
            // takes their digests.
            if (copied.readBack) copied.readBack->drain();
            recheck();
            if (options.besideForcedWrite) options.besideForcedWrite(baseline);
        } catch (...) {
            recheckError = std::current_exception();
        }
        // The caller's checks have moved its job past the forced write's
        // stage; only the copy's own re-checks hand it back.
        if (!background.isDone() && progressObject && !options.besideForcedWrite)
            progressObject->begin(DataTransferStage::synchronizing);
        DataTransferSession::measure(DataTransferSession::Phase::copy, [&] { background.finish(); });
    }
    requireMountFacts();
    if (recheckError) std::rethrow_exception(recheckError);
}

// The copy and its source, usually on two volumes, are re-checked side by
// side: the source's re-check on a thread of its own with the job's context
// (its progress left to the copy's, which the window shows), both always run
// to their end, and the copy's failure is the one reported when both fail,
// as when one ran after the other.
void TreeCopySession::recheckSideBySide(const TreeCopySnapshot& baseline, const std::string& source,
                                        const std::string& destination) const {
    const auto [sourceError, copyError] =
        checkSideBySide(source, destination, baseline, profile_, DataTransferVerification::copyResult);
    if (copyError) std::rethrow_exception(copyError);
    if (sourceError) std::rethrow_exception(sourceError);
}

// Every file of the baseline gets the digest its copy took. A later name of a
// hard-linked file was linked, not read: it is the same inode, and takes the
// digest of the name that was read. A file whose digest the copy could not
// prove (its status moved while it was read, or was not the recorded one) is
// captured again as the scan captures it, and must be the recorded entry
// with the content that was copied; anything else is a change of the source.
void TreeCopySession::completeSourceDigests(TreeCopySnapshot& baseline, const CopiedSourceDigests& digests,
                                            const std::string& source) const {
    using State = CopiedSourceDigests::State;
    TreeCopyEntryList& entries = baseline.entries;
    std::map<Identity, Sha256::Digest> linked;
    for (size_t i = 0; i < entries.size(); ++i)
        if (digests.state(i) == State::proven && entries.hardlinkGroup(i))
            linked.emplace(entries.identity(i), digests.digest(i));
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries.kind(i) != Entry::Kind::file) continue;
        if (digests.state(i) == State::proven) {
            entries.setDigest(i, digests.digest(i));
            continue;
        }
        if (digests.state(i) == State::none && entries.hardlinkGroup(i)) {
            if (auto it = linked.find(entries.identity(i)); it != linked.end()) {
                entries.setDigest(i, it->second);
                continue;
            }
        }
        MigrationExecution::checkpoint();
        const std::string path = entries.path(i);
        const Entry recorded = entries.entry(i, path);
        auto [parent, name] = openParent(path, source);
        NodeStatus opened;
        Descriptor node = openNode(parent.value(), name, recorded.identity.device, opened, std::nullopt);
        if (!isRecordedObject(opened, recorded, path)) throw TreeCopyError::sourceChanged(path);
        Entry captured =
            captureStableNode(node.value(), parent.value(), name, path, recorded.hardlinkGroup, profile_, nullptr, &opened)
                .entry;
        if (!captured.digest || captured.digest->size() != 32) throw TreeCopyError::sourceChanged(path);
        Sha256::Digest digest{};
        std::copy(captured.digest->begin(), captured.digest->end(), digest.begin());
        if (digests.state(i) == State::unproven && digest != digests.digest(i)) throw TreeCopyError::sourceChanged(path);
        Entry expected = recorded;
        expected.digest = captured.digest;
        if (!(captured == expected)) throw TreeCopyError::sourceChanged(path);
        entries.setDigest(i, digest);
    }
}

// A restore from a volume may give the root back the owner it had before the
// migration, but only when the running user is that owner and the source root
// is itself the mount point of the volume being restored.
void TreeCopySession::applyLegacyRootOwnership(TreeCopySnapshot& baseline, const std::string& source,
                                               const TreeCopySnapshot::Ownership& ownership) {
    bool ok = ::geteuid() == ownership.uid && ::getegid() == ownership.gid;
    ok = ok && (!baseline.ownershipCompatibility || !baseline.ownershipCompatibility->sourceIgnoresOwnership);
    ok = ok && !baseline.entries.empty() && baseline.entries.front().path.empty() &&
         baseline.entries.front().kind == TreeCopySnapshot::Entry::Kind::directory &&
         (baseline.entries.front().uid == 0 || baseline.entries.front().uid == ownership.uid);
    if (ok) {
        auto mount = DiskUtility::mountedVolumePath(source);
        auto equivalents = DiskUtility::equivalentPaths(source);
        ok = mount && std::find(equivalents.begin(), equivalents.end(), *mount) != equivalents.end();
    }
    if (!ok)
        throw TreeCopyError::unsupportedMetadata(
            source, localized("检查源端还原权限失败：旧挂载记录、当前用户或挂载点状态不符合还原条件。"));
    baseline.restoredRootOwnership = ownership;
}

}  // namespace moorwick
