// The walk of the file copier over a folder's contents: folders recreated,
// links copied, regular files copied one at a time or several at once,
// hard links kept linked, and each folder's metadata applied last, from the
// deepest folder met back to the source folder itself.
#include "core/copier/FileCopier.hpp"
#include "core/fs/TreeWalker.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/UniqueFd.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/files/FileSystem.hpp"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace moorwick {
namespace {

constexpr const char* kLinkMetadataName = ".moorwick-link-metadata.plist";

bool isLinkMetadataMarker(const std::string& name) {
    const std::string suffix = kLinkMetadataName;
    if (name == suffix) return true;
    return name.size() > suffix.size() && name[0] == '.' &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

struct CopiedFile {
    int64_t bytes = 0;
    std::string name;
};

// A window of child copies running on their own threads, each with the walk's
// context and a cancellation of its own under the walk's. Results are
// collected in completion order.
class ChildCopies {
public:
    ~ChildCopies() { cancelAndAwaitAll(); }

    int inFlight() const { return inFlight_; }

    void start(std::function<CopiedFile()> copy) {
        TaskContext context = TaskContext::child(TaskContext::capture());
        auto cancellation = context.cancellation;
        const int index = nextIndex_++;
        std::thread worker = startThread(std::move(context), [this, index, copy = std::move(copy)] {
            Result r{index, {}, nullptr};
            try {
                r.file = copy();
            } catch (...) {
                r.error = std::current_exception();
            }
            std::lock_guard lock(mutex_);
            finished_.push_back(std::move(r));
            condition_.notify_all();
        });
        workers_.emplace(index, Worker{std::move(worker), cancellation});
        ++inFlight_;
    }

    // Waits for the next child to finish; rethrows its failure.
    CopiedFile awaitNext() {
        Result r;
        {
            std::unique_lock lock(mutex_);
            condition_.wait(lock, [&] { return !finished_.empty(); });
            r = std::move(finished_.front());
            finished_.pop_front();
        }
        --inFlight_;
        join(r.index);
        if (r.error) std::rethrow_exception(r.error);
        return r.file;
    }

    // Cancels every child and waits for all of them, discarding their outcomes.
    void cancelAndAwaitAll() {
        for (auto& [index, worker] : workers_) worker.cancellation->cancel();
        for (auto& [index, worker] : workers_)
            if (worker.thread.joinable()) worker.thread.join();
        workers_.clear();
        std::lock_guard lock(mutex_);
        finished_.clear();
        inFlight_ = 0;
    }

private:
    struct Result {
        int index = 0;
        CopiedFile file;
        std::exception_ptr error;
    };
    struct Worker {
        std::thread thread;
        std::shared_ptr<TaskCancellation> cancellation;
    };
    void join(int index) {
        auto it = workers_.find(index);
        if (it == workers_.end()) return;
        if (it->second.thread.joinable()) it->second.thread.join();
        workers_.erase(it);
    }

    std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<Result> finished_;
    std::map<int, Worker> workers_;
    int nextIndex_ = 0;
    int inFlight_ = 0;
};

}  // namespace

// One walk of the copy over the source's contents: what it has copied so
// far, the child copies still running, and the hard links to make last.
struct FileCopier::ContentsCopy {
    FileCopier& copier;
    const std::string& destination;
    const int concurrentCopies;
    const bool removeQuarantine;
    CopyState& state;
    const ProgressHandler& handler;
    std::vector<DirectoryMetadata>& folders;
    ChildCopies children;
    // Hard links: the first path of an object is copied, the others are linked to its copy afterwards.
    std::map<std::pair<uint64_t, uint64_t>, std::string> firstCopies;
    std::vector<std::pair<std::string, std::string>> pendingLinks;

    void account(int64_t bytes, const std::string& name) {
        state.copiedBytes += bytes;
        state.copiedItems += 1;
        state.itemsSinceReport += 1;
        copier.reportProgressIfNeeded(name, state, handler);
    }

    // The walk passes the job's checkpoint before every entry.
    TreeWalker::Step visit(const TreeWalkEntry& entry) {
        if (isLinkMetadataMarker(entry.name)) return TreeWalker::Step::skipContents;
        const std::string target = path_components::appending(destination, entry.relativePath);
        const uint32_t type = entry.status.mode & S_IFMT;
        if (type == S_IFDIR) {
            folders.push_back(copier.directoryMetadata(entry.path, target));
            createDestinationDirectory(target);
            account(0, entry.name);
        } else if (type == S_IFLNK) {
            copySymbolicLink(entry.path, target, removeQuarantine);
            account(0, entry.name);
        } else if (type == S_IFSOCK) {
            AppLogger::shared().logContext("跳过 socket 文件", {{"path", entry.path}}, LogLevel::diag);
        } else if (type == S_IFREG) {
            copyRegularFile(entry, target);
        } else {
            throw unknownFileReadError(entry.path);
        }
        return TreeWalker::Step::enter;
    }

    void copyRegularFile(const TreeWalkEntry& entry, const std::string& target) {
        if (entry.status.linkCount > 1) {
            auto key = std::make_pair(entry.status.device, entry.status.inode);
            auto [it, first] = firstCopies.emplace(key, target);
            if (!first) {
                pendingLinks.emplace_back(it->second, target);
                return;
            }
        }
        const int64_t size = entry.status.size;
        auto copyOne = [&copier = copier, removeQuarantine = removeQuarantine](const std::string& from,
                                                                              const std::string& to) {
            MigrationExecution::checkpoint();
            copier.copyOperation_(from, to);
            if (removeQuarantine) removeCopiedQuarantine(from, to);
            MigrationExecution::checkpoint();
        };
        if (concurrentCopies <= 1) {
            copyOne(entry.path, target);
            account(size, entry.name);
            return;
        }
        // 4. A window of at most `concurrentCopies` child copies.
        if (children.inFlight() >= concurrentCopies) {
            CopiedFile done = children.awaitNext();
            account(done.bytes, done.name);
        }
        children.start([copyOne, from = entry.path, to = target, size, name = entry.name] {
            copyOne(from, to);
            return CopiedFile{size, name};
        });
    }

    // 5. End of the walk: the running copies awaited, then the hard links made.
    void finish() {
        while (children.inFlight() > 0) {
            CopiedFile done = children.awaitNext();
            account(done.bytes, done.name);
        }
        for (const auto& [first, link] : pendingLinks) {
            MigrationExecution::checkpoint();
            if (::link(first.c_str(), link.c_str()) != 0) throw lastPosixError(link);
            account(0, path_components::lastComponent(link));
        }
    }
};

void FileCopier::copyContents(const std::string& source, const std::string& destination, int concurrentCopies,
                              bool removeQuarantine, CopyState& state, const ProgressHandler& handler) {
    // 1. Preparation.
    std::vector<DirectoryMetadata> folders{directoryMetadata(source, destination)};
    user_paths::createDirectories(path_components::parent(destination), 0777);
    createDestinationDirectory(destination);
    UniqueFd root(files::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.fd < 0) throw unknownFileReadError(source);
    TreeWalker walk;
    // What cannot be examined is not copied, and the copy fails with it; a
    // folder that cannot be listed ends the walk with the listing's error.
    walk.failed = [](const TreeWalker::Failure& failure) -> bool {
        if (!failure.listing) throw unknownFileReadError(failure.path);
        return false;
    };

    // 2. The walk.
    ContentsCopy copy{*this, destination, concurrentCopies, removeQuarantine, state, handler, folders, {}, {}, {}};
    walk.before = [&copy](const TreeWalkEntry& entry) { return copy.visit(entry); };
    try {
        walk.walk(root.fd, source);
        copy.finish();
    } catch (...) {
        // 6. Stop every running copy and wait for it before reporting the failure.
        copy.children.cancelAndAwaitAll();
        throw;
    }
    // 7. Folder metadata, deepest first.
    applyDirectoryMetadata(folders, removeQuarantine, state, handler);
}

void FileCopier::applyDirectoryMetadata(const std::vector<DirectoryMetadata>& folders, bool removeQuarantine,
                                        CopyState& state, const ProgressHandler& handler) const {
    int groupFailures = 0;
    std::string firstFailedPath;
    int firstFailedErrno = 0;
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        MigrationExecution::checkpoint();
        if (it->groupOwnerID && ::lchown(it->destination.c_str(), static_cast<uid_t>(-1), *it->groupOwnerID) != 0) {
            if (groupFailures++ == 0) {
                firstFailedPath = it->destination;
                firstFailedErrno = errno;
            }
        }
        copyDirectoryExtendedAttributes(it->source, it->destination, removeQuarantine);
        // Through a descriptor opened without following links: a folder swapped
        // for a link meanwhile must not pass its permissions on to the link's target.
        UniqueFd folder(files::open(it->destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.fd < 0) throw lastPosixError(it->destination);
        const struct timespec times[2] = {it->accessTime, it->modificationTime};
        if (files::fchmod(folder.fd, it->permissions) != 0 || ::futimens(folder.fd, times) != 0)
            throw lastPosixError(it->destination);
        copyDirectoryACL(it->source, it->destination);
        reportProgressIfNeeded(path_components::lastComponent(it->source), state, handler);
    }
    if (groupFailures > 0)
        AppLogger::shared().logContext("部分目录的组归属无法保留",
                                       {{"directory_count", std::to_string(groupFailures)},
                                        {"destination", firstFailedPath},
                                        {"errno", std::to_string(firstFailedErrno)}},
                                       LogLevel::warn);
}

}  // namespace moorwick
