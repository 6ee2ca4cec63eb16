// Recording a tree as a snapshot through open directory descriptors, on one
// device and one mount, with exclusions, Finder files, hard links inside and
// outside the tree, and parallel reads of the regular files of data folders.
#include "platform/metadata/DescriptorMetadata.hpp"
#include "platform/portable/FolderDepth.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/Utf8Text.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/MigrationTaskControl.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "core/fs/ScanReadCancellation.hpp"
#include "core/treecopy/TreeScanner.hpp"
#include "core/treecopy/TreeCopyText.hpp"
#include "core/treecopy/TreeCopyWorkerPool.hpp"
#include "platform/volumes/DescriptorVolume.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/metadata/Timestamps.hpp"
#include "platform/files/FileSystem.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "core/treecopy/TreeCopyConstants.hpp"


#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <numeric>
#include <unordered_map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace moorwick {
namespace {

using Entry = TreeCopySnapshot::Entry;
using tree_copy::octalText;

using tree_copy_constants::kFinderMetadata;
// Readers are woken and waited for once per batch: a wider batch costs
// fewer hand-overs per file, while holding its files open a little longer.
constexpr int kFilesPerReader = 16;

// Stable order of texts by their composed form.
template <typename T, typename Key>
void sortByStandardOrder(std::vector<T>& items, Key key) {
    // Only texts that are not plain ASCII (whose composed form is
    // themselves) keep a composed copy for the sort.
    std::unordered_map<size_t, std::string> composedOf;
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string& text = key(items[i]);
        if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            composedOf.emplace(i, utf8_text::composed(text));
    }
    auto sortKey = [&](size_t i) -> const std::string& {
        if (composedOf.empty()) return key(items[i]);
        auto it = composedOf.find(i);
        return it == composedOf.end() ? key(items[i]) : it->second;
    };
    std::vector<size_t> order(items.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sortKey(a) < sortKey(b); });
    composedOf.clear();
    // The items move into their places along the permutation's cycles, so a
    // large list is never held twice.
    for (size_t start = 0; start < order.size(); ++start) {
        if (order[start] == start) continue;
        T held = std::move(items[start]);
        size_t at = start;
        for (;;) {
            const size_t from = order[at];
            order[at] = at;
            if (from == start) {
                items[at] = std::move(held);
                break;
            }
            items[at] = std::move(items[from]);
            at = from;
        }
    }
}

std::string childPath(const std::string& path, const std::string& name) { return path.empty() ? name : path + "/" + name; }

using timestamps::sameTime;

uint32_t mountFlags(int fd, const std::string& path) {
    uint32_t flags = 0;
    if (volume_facts::mountFlagsOfDescriptor(fd, flags) != 0) throw TreeCopyBasics::posix(path);
    return flags;
}

// Two names of one folder that are the same text in composed form: this
// system keeps both, but a normalization-insensitive destination (or any
// comparison by text) would see one, so such a tree cannot be moved safely.
void refuseNormalizationTwins(const std::vector<std::string>& names, const std::string& path) {
    // A plain ASCII name is its own composed form, and a folder lists each
    // name once: only a name with other characters can compose into
    // another's, so a folder of ASCII names alone has no twins to look for.
    if (std::all_of(names.begin(), names.end(), [](const std::string& name) {
            return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        }))
        return;
    std::map<std::string, const std::string*> seen;
    for (const auto& name : names) {
        auto [it, inserted] = seen.emplace(utf8_text::composed(name), &name);
        if (!inserted && *it->second != name) throw TreeCopyError::unsafeLayout(childPath(path, name));
    }
}

// The outcome of a parallel batch slot: a captured node, nothing (capture it
// on the scanning thread), or the failure rethrown.
std::optional<TreeCopyBasics::CapturedNode> batchOutcome(TreeScanner::ScanReadResults& results, size_t index) {
    // Each slot is read once, after its batch has ended: its value moves out.
    std::optional<TreeScanner::ScanReadResults::Outcome> slot = std::move(results.values[index]);
    if (!slot) throw TreeCopyError::verificationFailed("");
    if (auto* captured = std::get_if<TreeCopyBasics::CapturedNode>(&*slot)) return std::move(*captured);
    if (std::holds_alternative<std::monostate>(*slot)) return std::nullopt;
    try {
        std::rethrow_exception(std::get<std::exception_ptr>(*slot));
    } catch (const TreeScanner::SerialCaptureRequired&) {
        return std::nullopt;
    }
}

// The reader threads of the scan running on this thread: made for its first
// parallel batch and ended with the scan, so that batches do not each start
// their own. A batch outside a scan starts threads of its own.
struct ScanReaders {
    int count = 0;
    std::unique_ptr<TreeCopyWorkerPool> pool;
};
thread_local ScanReaders* currentScanReaders = nullptr;

class ScanReadersScope {
public:
    explicit ScanReadersScope(int count) : saved_(currentScanReaders) {
        readers_.count = count;
        currentScanReaders = &readers_;
    }
    ~ScanReadersScope() {
        currentScanReaders = saved_;
        readers_.pool.reset();  // joins the readers, which are idle between batches
    }
    ScanReadersScope(const ScanReadersScope&) = delete;
    ScanReadersScope& operator=(const ScanReadersScope&) = delete;

private:
    ScanReaders readers_;
    ScanReaders* saved_;
};

// The scan's pool when it has enough readers for `workers`, made on first use.
TreeCopyWorkerPool* scanReaderPool(size_t workers) {
    ScanReaders* readers = currentScanReaders;
    if (!readers || workers > static_cast<size_t>(readers->count)) return nullptr;
    if (!readers->pool) readers->pool = std::make_unique<TreeCopyWorkerPool>(static_cast<size_t>(readers->count));
    return readers->pool.get();
}

// The mount an open folder is on: the caller's word for it when given (an
// open folder stays on the mount it was opened on), else its own status.
uint64_t mountOf(int parent, std::optional<uint64_t> knownMount, const std::string& name) {
    if (knownMount) return *knownMount;
    NodeStatus parentStatus;
    if (NodeStatus::ofDescriptor(parent, parentStatus) != 0) throw TreeCopyBasics::posix(name);
    return parentStatus.mountID;
}

}  // namespace

// MARK: descriptor helpers

TreeScanner::ListedNode TreeScanner::ListedNode::recorded(uint64_t inode, TreeCopySnapshot::Entry::Kind kind) {
    using Kind = TreeCopySnapshot::Entry::Kind;
    return {inode, static_cast<unsigned char>(kind == Kind::file ? DT_REG : kind == Kind::directory ? DT_DIR : DT_UNKNOWN)};
}

TreeScanner::ListedNode TreeScanner::ListedNode::found(const NodeStatus& status) {
    const uint32_t type = status.mode & S_IFMT;
    return {status.inode, static_cast<unsigned char>(type == S_IFREG ? DT_REG : type == S_IFDIR ? DT_DIR : DT_UNKNOWN)};
}

TreeCopyBasics::Descriptor TreeScanner::openNode(int parent, const std::string& name,
                                                       std::optional<int32_t> expectedDevice) {
    NodeStatus opened;
    return openNode(parent, name, expectedDevice, opened, std::nullopt);
}

TreeCopyBasics::Descriptor TreeScanner::openNode(int parent, const std::string& name,
                                                       std::optional<int32_t> expectedDevice, NodeStatus& opened,
                                                       std::optional<uint64_t> parentMount) {
    NodeStatus status;
    if (NodeStatus::ofChild(parent, name, status) != 0) throw posix(name);
    const uint32_t type = status.mode & S_IFMT;
    if (type != S_IFIFO && type != S_IFLNK && type != S_IFREG && type != S_IFDIR)
        throw TreeCopyError::unsupportedNode(diagnosticPath(parent, name, name),
                                             localizedFormat("打开文件失败：不支持此文件类型，mode=%@。", {octalText(status.mode)}));
    validateFlags(status, name, parent, name);
    if (expectedDevice) {
        if (snapshotDevice(status.device, name) != *expectedDevice) throw TreeCopyError::mountBoundary(name);
        // A bind mount of the same file system keeps the device number; its
        // own mount is what gives it away.
        // An open directory stays on the mount it was opened on, so a caller
        // that read the parent's mount once may pass it for every child.
        const uint64_t parentMountID = mountOf(parent, parentMount, name);
        if (status.mountID && parentMountID && status.mountID != parentMountID)
            throw TreeCopyError::mountBoundary(name);
    }
    int flags = type == S_IFLNK ? (descriptor_metadata::openLinkItself | O_CLOEXEC) : (O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    int fd = files::openat(parent, name.c_str(), flags);
    if (fd < 0) throw posix(name);
    Descriptor descriptor(fd);
    if (NodeStatus::ofDescriptor(fd, opened) != 0) throw posix("");
    if (opened.device != status.device || opened.inode != status.inode || (opened.mode & S_IFMT) != type)
        throw TreeCopyError::sourceChanged(name);
    return descriptor;
}

TreeCopyBasics::Descriptor TreeScanner::openListedNode(int parent, const std::string& name, const ListedNode& listed,
                                                       int32_t expectedDevice, NodeStatus& opened,
                                                       std::optional<uint64_t> parentMount,
                                                       const std::function<void(int)>* beforeStatus) {
    // Only a file or a folder is opened on the listing's word: opening
    // either reads nothing and starts nothing, and a folder is opened as
    // one only. Any other kind is looked at by name before it is opened.
    const bool folder = listed.type == DT_DIR;
    if ((listed.type != DT_REG && !folder) || listed.inode == 0)
        return openNode(parent, name, expectedDevice, opened, parentMount);
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : 0);
    // The copy a data move checks for the last time was made by this
    // process, which owns it. Each of its files was given its times after it
    // was made, so its change time lies after its access time, and its first
    // reading would write the inode again only to move the access time,
    // which no check reads. Where the owner is another, the open is made as
    // ever.
    const int fd = !folder && TaskContext::current().scanKeepsNoNewDigests
                       ? fs_calls::openatKeepingAccessTime(parent, name.c_str(), flags)
                       : files::openat(parent, name.c_str(), flags);
    // The name no longer leads to what was listed (gone, a link, another
    // kind): the lookup by name decides, and names the failure as before.
    if (fd < 0) return openNode(parent, name, expectedDevice, opened, parentMount);
    Descriptor descriptor(fd);
    if (beforeStatus && !folder) (*beforeStatus)(fd);
    if (NodeStatus::ofDescriptor(fd, opened) != 0) throw posix("");
    const uint32_t type = opened.mode & S_IFMT;
    // A mount point lists the inode it covers, never the one mounted there.
    if (opened.inode != listed.inode || type != (folder ? S_IFDIR : S_IFREG))
        return openNode(parent, name, expectedDevice, opened, parentMount);
    validateFlags(opened, name, parent, name);
    if (snapshotDevice(opened.device, name) != expectedDevice) throw TreeCopyError::mountBoundary(name);
    const uint64_t parentMountID = mountOf(parent, parentMount, name);
    if (opened.mountID && parentMountID && opened.mountID != parentMountID) throw TreeCopyError::mountBoundary(name);
    return descriptor;
}

std::vector<std::string> TreeScanner::directoryNames(int fd, std::vector<bool>* regularFiles) {
    std::vector<ListedNode> listed;
    std::vector<std::string> names = directoryNames(fd, listed);
    if (regularFiles) {
        regularFiles->assign(listed.size(), false);
        for (size_t i = 0; i < listed.size(); ++i) (*regularFiles)[i] = listed[i].type == DT_REG;
    }
    return names;
}

std::vector<std::string> TreeScanner::directoryNames(int fd, std::vector<ListedNode>& listedNodes) {
    int copy = fs_calls::duplicate(fd);
    if (copy < 0) throw posix("");
    DIR* stream = ::fdopendir(copy);
    if (!stream) {
        Error error = posix("");
        ::close(copy);
        throw error;
    }
    struct Closer {
        DIR* stream;
        ~Closer() { ::closedir(stream); }
    } closer{stream};
    ::rewinddir(stream);
    std::vector<std::pair<std::string, ListedNode>> listed;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(stream);
        if (!entry) {
            if (errno != 0) throw posix("");
            break;
        }
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (!tree_copy::isValidUTF8(name))
            throw TreeCopyError::unsupportedMetadata(diagnosticPath(fd, std::nullopt, localized("（路径不可用）")),
                                                     localized("读取子项名称失败：名称不是有效的 UTF-8 文本。"));
        listed.emplace_back(std::move(name), ListedNode{static_cast<uint64_t>(entry->d_ino), entry->d_type});
    }
    sortByStandardOrder(listed, [](const std::pair<std::string, ListedNode>& n) -> const std::string& { return n.first; });
    std::vector<std::string> names;
    names.reserve(listed.size());
    listedNodes.assign(listed.size(), ListedNode{});
    for (size_t i = 0; i < listed.size(); ++i) {
        names.push_back(std::move(listed[i].first));
        listedNodes[i] = listed[i].second;
    }
    return names;
}

void TreeScanner::validateExcludedEntries(int parent, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        NodeStatus status;
        if (NodeStatus::ofChild(parent, name, status) != 0) throw posix(name);
        const uint32_t type = status.mode & S_IFMT;
        if (type != S_IFREG && type != S_IFDIR)
            throw TreeCopyError::unsupportedNode(diagnosticPath(parent, name, name),
                                                 localizedFormat("检查保留项失败：只允许普通文件或目录，mode=%@。", {octalText(status.mode)}));
    }
}

std::pair<TreeCopyBasics::Descriptor, std::string> TreeScanner::openParent(const std::string& relativePath,
                                                                                  const std::string& root) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    std::vector<std::string> components;
    for (size_t i = 0; i <= relativePath.size();) {
        size_t end = relativePath.find('/', i);
        if (end == std::string::npos) end = relativePath.size();
        if (end > i) components.push_back(relativePath.substr(i, end - i));
        i = end + 1;
    }
    if (components.empty()) {
        std::string parent = path_components::parent(root);
        int fd = files::open(parent.c_str(), kFlags);
        if (fd < 0) throw posix(parent);
        return {Descriptor(fd), path_components::lastComponent(root)};
    }
    int fd = files::open(root.c_str(), kFlags);
    if (fd < 0) throw posix(root);
    Descriptor current(fd);
    for (size_t i = 0; i + 1 < components.size(); ++i) {
        int next = files::openat(current.value(), components[i].c_str(), kFlags);
        if (next < 0) throw posix(components[i]);
        current = Descriptor(next);
    }
    return {current, components.back()};
}

// MARK: scan

namespace {

using ScanReadOutcome = TreeScanner::ScanReadResults::Outcome;
// `folder`: the batch's folder, as the reader holds it.
using ReadItem = std::function<ScanReadOutcome(size_t index, FileContentHasher* hasher, int folder)>;

// The readers of one batch still at work; the last to end wakes the scanning thread.
struct ReaderGroup {
    std::mutex lock;
    std::condition_variable done;
    int running = 0;

    void ended() {
        std::lock_guard guard(lock);
        if (--running == 0) done.notify_all();
    }
};

// The job's context for the readers of one batch, with the batch's own cancellation.
TaskContext readerContext(const TaskContext& caller, std::shared_ptr<tree_copy::ScanReadCancellation> cancellation) {
    TaskContext context;
    context.session = caller.session;
    context.progress = caller.progress;
    context.control = caller.control;
    context.scanReadCancellation = std::move(cancellation);
    context.isParallelScanRead = true;
    context.scanDefersContentDigests = caller.scanDefersContentDigests;
    context.scanKeepsNoNewDigests = caller.scanKeepsNoNewDigests;
    context.heldTreeFileSystem = caller.heldTreeFileSystem;
    return context;
}

// One reader: takes the batch's next item until none is left; a cancelled
// reader takes no further item.
void readItems(TreeScanner::ScanReadResults& results, size_t count, const tree_copy::ScanReadCancellation& cancellation,
               const ReadItem& read, int folder) {
    FileContentHasher hasher;
    // Every look of a reader by name starts from the folder's open file,
    // which the kernel counts up and down for each call of a process with
    // threads: one open file that all readers share is written by all of
    // them at once. Each reader looks from an open file of its own of the
    // same folder (the same inode on the same mount), or from the shared
    // one where none can be made.
    const UniqueFd own(fs_calls::openFolderForLookups(folder));
    const int from = own.fd >= 0 ? own.fd : folder;
    DataTransferProgress::ActivityBatch reports(TaskContext::current().progress);
    for (;;) {
        const size_t index = results.nextIndex.fetch_add(1);
        if (index >= count) break;
        ScanReadOutcome outcome;
        bool stop = false;
        try {
            if (cancellation.isCancelled()) throw CancellationError();
            MigrationExecution::checkpoint();
            outcome = read(index, &hasher, from);
        } catch (const std::exception& e) {
            stop = CancellationError::matches(e);
            outcome = std::current_exception();
        } catch (...) {
            outcome = std::current_exception();
        }
        results.set(std::move(outcome), index);
        if (stop) break;
    }
}

// Waits for the readers, passing a cancellation of the job on to them.
void awaitReaders(ReaderGroup& group, tree_copy::ScanReadCancellation& cancellation, const TaskContext& caller) {
    std::unique_lock guard(group.lock);
    while (!group.done.wait_for(guard, std::chrono::milliseconds(20), [&] { return group.running == 0; })) {
        if (TaskContext::isTaskCancelled()) {
            cancellation.cancel();
            if (caller.control) caller.control->cancel(systemUptime());
        }
    }
}

}  // namespace

namespace {

// The capture of one batch on the readers, begun when it is made and awaited
// by finish(). It owns the batch's items, which the readers fill in. One
// dropped unfinished (its scan failed on an earlier batch) stops its readers
// and waits for them before the items go.
class ScanBatchCapture {
public:
    ScanBatchCapture(std::vector<TreeScanner::ScanRead> items, int parent, TreeCopyProfile profile, int workerCount,
                     int32_t expectedDevice, std::optional<uint64_t> parentMount)
        : items_(std::move(items)), results_(std::make_shared<TreeScanner::ScanReadResults>(items_.size())),
          caller_(TaskContext::capture()) {
        // One item: opened, then captured when it is a regular file.
        readItem_ = [this, profile, expectedDevice, parentMount](size_t index, FileContentHasher* hasher,
                                                                 int parent) -> ScanReadOutcome {
            TreeScanner::ScanRead& item = items_[index];
            // The pause point comes before the open, which then proves the name for the capture.
            TreeScanner::scanReadCheckpoint();
            if (auto unopened = TreeScanner::captureUnopened(parent, item.name, item.path, item.listed, expectedDevice))
                return std::move(*unopened);
            item.descriptor = TreeScanner::openListedNode(parent, item.name, item.listed, expectedDevice, item.opened,
                                                          parentMount);
            if (!S_ISREG(item.opened.mode)) return std::monostate{};
            return TreeScanner::captureStableNode(item.descriptor.value(), parent, item.name, item.path, std::nullopt,
                                                  profile, hasher, &item.opened, nullptr, true);
        };
        if (items_.size() == 1) {
            try {
                results_->set(readItem_(0, nullptr, parent), 0);
            } catch (...) {
                results_->set(std::current_exception(), 0);
            }
            return;
        }
        if (items_.empty() || workerCount <= 0) return;

        const TaskContext workerContext = readerContext(caller_, cancellation_);
        const size_t workers = std::min(items_.size(), static_cast<size_t>(workerCount));
        group_.running = static_cast<int>(workers);
        TreeCopyWorkerPool* pool = scanReaderPool(workers);
        if (!pool) threads_.reserve(workers);
        for (size_t w = 0; w < workers; ++w) {
            auto body = [this, parent, cancellation = cancellation_, results = results_] {
                readItems(*results, items_.size(), *cancellation, readItem_, parent);
                group_.ended();
            };
            // Each reader takes items until none is left; the pool has a thread
            // for every reader, so all of them read at once.
            if (pool) pool->submit(workerContext, std::move(body));
            else threads_.push_back(startThread(workerContext, std::move(body)));
        }
        started_ = true;
    }
    ~ScanBatchCapture() {
        if (!started_) return;
        cancellation_->cancel();
        std::unique_lock guard(group_.lock);
        group_.done.wait(guard, [this] { return group_.running == 0; });
        guard.unlock();
        for (auto& t : threads_) t.join();
    }
    ScanBatchCapture(const ScanBatchCapture&) = delete;
    ScanBatchCapture& operator=(const ScanBatchCapture&) = delete;

    std::vector<TreeScanner::ScanRead>& items() { return items_; }

    // Waits for the readers, passing a cancellation of the job on to them.
    std::shared_ptr<TreeScanner::ScanReadResults> finish() {
        if (started_) {
            awaitReaders(group_, *cancellation_, caller_);
            for (auto& t : threads_) t.join();
            threads_.clear();
            started_ = false;
            MigrationExecution::checkpoint();
        }
        return results_;
    }

private:
    std::vector<TreeScanner::ScanRead> items_;
    std::shared_ptr<TreeScanner::ScanReadResults> results_;
    std::shared_ptr<tree_copy::ScanReadCancellation> cancellation_ = std::make_shared<tree_copy::ScanReadCancellation>();
    TaskContext caller_;
    ReadItem readItem_;
    ReaderGroup group_;
    std::vector<std::thread> threads_;
    bool started_ = false;
};

}  // namespace

namespace {

// The settings and accumulators of one scan.
struct Scan {
    const std::set<std::string>& exclusions;
    TreeCopyProfile profile;
    bool includeFinderMetadata;
    uint64_t device;
    TreeScanSink& sink;
    std::map<TreeCopyBasics::Identity, TreeScanner::ScannedHardlinks> hardlinks;
    bool passedOverFinderFiles = false;
    // The folders being walked, one inside the other.
    size_t foldersOpen = 0;
};

// Keeps every captured object: the snapshot of the tree.
class SnapshotBuilder : public TreeScanSink {
public:
    uint32_t add(uint32_t parent, std::string_view name, const NodeStatus&, TreeCopyEntry&& entry) override {
        return entries.appendChild(parent, name, entry);
    }
    TreeCopyEntryList entries;
};

// `openedSinceLastPause`: `fd` was opened by `name` after the last pause point, none since.
void walk(Scan& scan, int fd, int parent, const std::string& name, const std::string& path, uint32_t parentToken,
          int concurrentReads, std::optional<TreeCopyBasics::CapturedNode> capturedNode,
          const NodeStatus* opened = nullptr, bool openedSinceLastPause = false);

// Files and pipes are accounted by identity; only objects with more than
// one name can form a group or have names outside the tree, so a single
// name needs no place in the table.
void accountLinks(Scan& scan, const std::string& name, const std::string& path, Entry::Kind kind,
                  const TreeCopyBasics::Identity& identity, uint64_t linkCount) {
    if (linkCount <= 1) return;
    const bool separable = kind == Entry::Kind::file && name != kFinderMetadata;
    auto it = scan.hardlinks.find(identity);
    if (it != scan.hardlinks.end()) {
        if (it->second.reportedCount != linkCount) throw TreeCopyError::sourceChanged(path);
        it->second.count += 1;
        if (TreeCopyBasics::standardOrderLess(path, it->second.canonicalPath)) it->second.canonicalPath = path;
        it->second.canSeparate = it->second.canSeparate && separable;
    } else {
        scan.hardlinks.emplace(identity, TreeScanner::ScannedHardlinks{linkCount, 1, path, separable});
    }
}

// The names of a folder that the scan records: the root's exclusions
// checked and left out, an application's AppleDouble files left out.
// `listed`: what the listing said of each kept name.
std::vector<std::string> recordedNames(Scan& scan, int fd, const std::string& path,
                                       std::vector<TreeScanner::ListedNode>& listed) {
    std::vector<std::string> names = TreeScanner::directoryNames(fd, listed);
    refuseNormalizationTwins(names, path);
    if (path.empty()) {
        std::vector<std::string> excluded;
        for (const auto& n : names)
            if (scan.exclusions.count(n)) excluded.push_back(n);
        TreeScanner::validateExcludedEntries(fd, excluded);
    }
    if (scan.profile == TreeCopyProfile::appBundle) {
        size_t kept = 0;
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i].rfind("._", 0) == 0 && !scan.exclusions.count(names[i])) continue;
            if (kept != i) {
                names[kept] = std::move(names[i]);
                listed[kept] = listed[i];
            }
            ++kept;
        }
        names.resize(kept);
        listed.resize(kept);
    }
    return names;
}

// The files of one batch: as many as the readers take at once, but within a
// small share of what the process may open, since two batches are held open
// at a time beside the walk's folders and the other tree's.
size_t batchFiles(int concurrentReads) {
    const size_t wide = static_cast<size_t>(concurrentReads) * kFilesPerReader;
    return std::clamp(fs_calls::openFileLimit() / 16, static_cast<size_t>(concurrentReads), wide);
}

void walkFolder(Scan& scan, int fd, const std::string& path, uint32_t token, uint64_t mountID, int concurrentReads) {
    // Refused before the thread's stack runs out (deepestFolderLevel).
    if (scan.foldersOpen == TreeScanner::deepestFolderLevel) throw TreeCopyError::unsafeLayout(path);
    const folder_depth::Descent descent(scan.foldersOpen);
    const int32_t snapshotDev = TreeCopyBasics::snapshotDevice(scan.device, path);
    const size_t filesPerBatch = batchFiles(concurrentReads);
    DataTransferProgress::ActivityBatch reports(TaskContext::current().progress);
    std::optional<uint64_t> parentMount = mountID ? std::optional<uint64_t>(mountID) : std::nullopt;
    std::vector<TreeScanner::ScanRead> batch;
    // The readers capture a batch while this thread records the one before
    // it, so that neither waits for the other's part. One captured batch at
    // most is held, and none while a child is walked here: the files held
    // open stay few however deep the tree.
    std::unique_ptr<ScanBatchCapture> inFlight;
    auto record = [&] {
        if (!inFlight) return;
        const std::unique_ptr<ScanBatchCapture> capture = std::move(inFlight);
        auto results = capture->finish();
        auto& items = capture->items();
        for (size_t i = 0; i < items.size(); ++i) {
            auto& item = items[i];
            auto captured = batchOutcome(*results, i);
            // An object the readers only opened is captured here, from the
            // status read right after it was opened.
            if (captured)
                walk(scan, item.descriptor.value(), fd, item.name, item.path, token, 1, std::move(captured));
            else
                walk(scan, item.descriptor.value(), fd, item.name, item.path, token, concurrentReads, std::nullopt,
                     &item.opened);
        }
    };
    // `unlisted`: the names not yet looked at, which bound the next batch.
    auto runBatch = [&](size_t unlisted) {
        auto next = std::make_unique<ScanBatchCapture>(std::move(batch), fd, scan.profile, concurrentReads, snapshotDev,
                                                       parentMount);
        // The items went with the batch: the next one is gathered in room
        // made once, not grown into file by file.
        batch = std::vector<TreeScanner::ScanRead>();
        batch.reserve(std::min(filesPerBatch, unlisted));
        record();
        inFlight = std::move(next);
    };
    std::vector<TreeScanner::ListedNode> listed;
    const std::vector<std::string> names = recordedNames(scan, fd, path, listed);
    batch.reserve(std::min(filesPerBatch, names.size()));
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& childName = names[i];
        if (path.empty() && scan.exclusions.count(childName)) continue;
        if (!scan.includeFinderMetadata && childName == kFinderMetadata) {
            NodeStatus finder;
            if (NodeStatus::ofChild(fd, childName, finder) != 0) throw TreeCopyBasics::posix(kFinderMetadata);
            if (S_ISREG(finder.mode) && finder.linkCount == 1) {
                scan.passedOverFinderFiles = true;
                continue;
            }
        }
        std::string childRelative = childPath(path, childName);
        // What the listing calls a regular file is opened, checked and read
        // by the batch's readers, every one of them as openNode opens a child.
        if (concurrentReads > 1 && listed[i].type == DT_REG) {
            batch.push_back(TreeScanner::ScanRead{childName, std::move(childRelative), listed[i], {}, {}});
            if (batch.size() == filesPerBatch) runBatch(names.size() - i - 1);
            continue;
        }
        record();
        NodeStatus childStatus;
        // The child's pause point comes before its open, which then proves its name for the capture.
        MigrationExecution::checkpoint();
        if (auto unopened = TreeScanner::captureUnopened(fd, childName, childRelative, listed[i], snapshotDev)) {
            walk(scan, -1, fd, childName, childRelative, token, 1, std::move(unopened));
            continue;
        }
        TreeCopyBasics::Descriptor child =
            TreeScanner::openListedNode(fd, childName, listed[i], snapshotDev, childStatus, mountID);
        // The status read right after opening is the status of this descriptor.
        walk(scan, child.value(), fd, childName, childRelative, token, concurrentReads, std::nullopt, &childStatus,
             true);
    }
    if (!batch.empty()) runBatch(0);
    record();
}

void walk(Scan& scan, int fd, int parent, const std::string& name, const std::string& path, uint32_t parentToken,
          int concurrentReads, std::optional<TreeCopyBasics::CapturedNode> capturedNode, const NodeStatus* opened,
          bool openedSinceLastPause) {
    if (!openedSinceLastPause) MigrationExecution::checkpoint();
    TreeCopyBasics::CapturedNode node =
        capturedNode ? std::move(*capturedNode)
                     : TreeScanner::captureStableNode(fd, parent, name, path, std::nullopt, scan.profile, nullptr,
                                                          opened, nullptr, openedSinceLastPause);
    const NodeStatus before = node.before;
    const Entry::Kind kind = node.entry.kind;
    const TreeCopyBasics::Identity identity = node.entry.identity;
    // The root is nobody's child: its name in the list is empty.
    const uint32_t token = scan.sink.add(parentToken, path.empty() ? std::string_view() : std::string_view(name), before,
                                         std::move(node.entry));
    // The binding itself, not a copy: the batch's readers report to the same
    // progress, and copies would count its one object up and down on every
    // thread at once, several times a file.
    if (const auto& progress = TaskContext::current().progress) progress->activity(std::nullopt, 0, true);

    if (kind == Entry::Kind::file || kind == Entry::Kind::namedPipe)
        accountLinks(scan, name, path, kind, identity, before.linkCount);
    else if (kind == Entry::Kind::directory)
        walkFolder(scan, fd, path, token, before.mountID, concurrentReads);

    // An object without children was re-checked against the same status at
    // the end of its capture, through the descriptor still held, whether
    // here or by the batch's readers: nothing of this walk comes between,
    // and what changes later is what the next proof of the tree looks for.
    // A directory is checked again once its children were walked.
    if (kind != Entry::Kind::directory) return;
    NodeStatus after;
    if (NodeStatus::ofDescriptor(fd, after) != 0) throw TreeCopyBasics::posix("");
    if (after.device != before.device || after.inode != before.inode || after.size != before.size ||
        after.mode != before.mode || after.linkCount != before.linkCount)
        throw TreeCopyError::sourceChanged(path);
    if (scan.profile == TreeCopyProfile::appBundle) return;
    bool mtimeChanged = !sameTime(after.modificationTime, before.modificationTime);
    bool ctimeChanged = !sameTime(after.changeTime, before.changeTime);
    if (mtimeChanged || ctimeChanged) {
        AppLogger::shared().logContext("读取期间文件时间发生变化",
                                       {{"relative_path", path},
                                        {"mtime_changed", mtimeChanged ? "true" : "false"},
                                        {"ctime_changed", ctimeChanged ? "true" : "false"}},
                                       LogLevel::diag);
        throw TreeCopyError::sourceChanged(path);
    }
}

}  // namespace

TreeCopySnapshot TreeScanner::scanContents(const std::string& root, const std::set<std::string>& exclusions,
                                               TreeCopyProfile profile, bool includeFinderMetadata,
                                               bool permitsExternalFileHardlinks, int expectedItems) {
    SnapshotBuilder builder;
    TreeScanFacts facts = scanInto(root, exclusions, profile, includeFinderMetadata, permitsExternalFileHardlinks,
                                   expectedItems, builder);
    TreeCopyEntryList& entries = builder.entries;
    if (!facts.hardlinkGroups.empty()) {
        for (size_t i = 0; i < entries.size(); ++i) {
            const auto kind = entries.kind(i);
            if (kind != Entry::Kind::file && kind != Entry::Kind::namedPipe) continue;
            if (auto it = facts.hardlinkGroups.find(entries.identity(i)); it != facts.hardlinkGroups.end())
                entries.setHardlinkGroup(i, it->second);
        }
    }
    entries.sortByStandardOrder();

    TreeCopySnapshot snapshot;
    snapshot.ownershipCompatibility = std::move(facts.ownershipCompatibility);
    snapshot.externalFileHardlinks = std::move(facts.externalFileHardlinks);
    snapshot.entries = std::move(entries);
    snapshot.excludedRootEntries = exclusions;
    return snapshot;
}

TreeScanner::ContentDeferral::ContentDeferral(bool defers)
    : task_(TaskContext::current()), before_(task_.scanDefersContentDigests) {
    task_.scanDefersContentDigests = defers;
}

TreeScanner::ContentDeferral::~ContentDeferral() { task_.scanDefersContentDigests = before_; }

TreeScanner::FirstReadingsUnkept::FirstReadingsUnkept()
    : task_(TaskContext::current()), before_(task_.scanKeepsNoNewDigests) {
    task_.scanKeepsNoNewDigests = true;
}

TreeScanner::FirstReadingsUnkept::~FirstReadingsUnkept() { task_.scanKeepsNoNewDigests = before_; }

TreeScanFacts TreeScanner::scanInto(const std::string& root, const std::set<std::string>& exclusions,
                                        TreeCopyProfile profile, bool includeFinderMetadata,
                                        bool permitsExternalFileHardlinks, int expectedItems, TreeScanSink& sink) {
    MigrationExecution::checkpoint();
    if (auto progress = TaskContext::current().progress) progress->startTraversal(root, expectedItems);
    for (const auto& name : exclusions)
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            throw TreeCopyError::unsafeLayout(name);

    std::string parentPath = path_components::parent(root);
    int parentFD = files::open(parentPath.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (parentFD < 0) throw posix(parentPath);
    Descriptor parent(parentFD);
    const std::string rootName = path_components::lastComponent(root);
    Descriptor rootNode = openNode(parent.value(), rootName, std::nullopt);

    NodeStatus rootStatus;
    if (NodeStatus::ofDescriptor(rootNode.value(), rootStatus) != 0) throw posix("");
    if (S_ISLNK(rootStatus.mode))
        throw TreeCopyError::unsupportedNode(root, localized("扫描入口是符号链接，不能作为真实目录读取。"));
    const uint32_t flagsBefore = mountFlags(rootNode.value(), root);
    // Every node of the walk is on the root's mount, which stays open until it ends.
    HeldTreeFileSystem heldFileSystem(rootNode.value(), rootStatus);

    // Both profiles read their files on parallel readers: an application's
    // bundle is hashed as often as a data folder, and in large files.
    const int readers = std::clamp(concurrentScanReads(), 1, 4);

    Scan scan{exclusions, profile, includeFinderMetadata, rootStatus.device, sink, {}, false};
    {
        ScanReadersScope readerThreads(readers);
        walk(scan, rootNode.value(), parent.value(), rootName, "", TreeCopyEntryList::none, readers, std::nullopt);
    }

    TreeScanFacts facts;
    facts.passedOverFinderFiles = scan.passedOverFinderFiles;
    std::map<std::string, int64_t> external;
    for (const auto& [identity, links] : scan.hardlinks) {
        if (links.count >= 2) facts.hardlinkGroups.emplace(identity, links.canonicalPath);
        if (links.reportedCount == static_cast<uint64_t>(links.count)) continue;
        int64_t excess = static_cast<int64_t>(links.reportedCount) - links.count;
        if (excess >= 1 && permitsExternalFileHardlinks && links.canSeparate) external[links.canonicalPath] = excess;
        else throw TreeCopyError::hardlinkOutsideSelection(links.canonicalPath);
    }

    const uint32_t flagsAfter = mountFlags(rootNode.value(), root);
    const uint32_t ignore = volume_facts::mount_flag::ignoreOwnership;
    if ((flagsBefore & ignore) != (flagsAfter & ignore)) throw TreeCopyError::sourceChanged(root);

    if (flagsAfter & ignore)
        facts.ownershipCompatibility = TreeCopySnapshot::OwnershipCompatibility{
            true, true, TreeCopySnapshot::Ownership{static_cast<uint32_t>(::geteuid()), static_cast<uint32_t>(::getegid())}};
    if (!external.empty()) facts.externalFileHardlinks = std::move(external);
    return facts;
}

std::shared_ptr<TreeScanner::ScanReadResults> TreeScanner::captureBatch(std::vector<ScanRead>& batch,
                                                                               int parent, TreeCopyProfile profile,
                                                                               int workerCount, int32_t expectedDevice,
                                                                               std::optional<uint64_t> parentMount) {
    ScanBatchCapture capture(std::move(batch), parent, profile, workerCount, expectedDevice, parentMount);
    auto results = capture.finish();
    batch = std::move(capture.items());
    return results;
}

}  // namespace moorwick
