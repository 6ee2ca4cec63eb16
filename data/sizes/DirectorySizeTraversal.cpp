#include "data/sizes/DirectorySizeTraversal.hpp"

#include "core/jobs/CancellationError.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/TaskContext.hpp"
#include "platform/files/SizeWalk.hpp"
#include "records/DataPathTopology.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace moorwick {
namespace {

using size_walk::Entry;
using size_walk::Kind;

DataDirReadIssue readIssue(const std::string& path, const Error& error) {
    return DataDirReadIssue(path, error, {});
}

int codeOrEIO(int code) { return code == 0 ? EIO : code; }

// The task's cancellation, and its job's pause and cancel: a paused job holds
// here until it goes on.
bool jobCancelled() {
    try {
        MigrationExecution::checkpoint();
        return false;
    } catch (const CancellationError&) {
        return true;
    }
}

bool coversPath(const std::string& path, const std::string& root) {
    if (root.size() < path.size() || root.compare(0, path.size(), path) != 0) return false;
    return root.size() == path.size() || path == "/" || root[path.size()] == '/';
}

// The walks under way and the folders they give way to, for the whole process.
struct RunningWalks {
    struct Walk {
        std::string root;
        std::atomic<bool> givingWay{false};
    };
    std::mutex mutex;
    std::condition_variable ended;
    std::list<Walk> walks;
    std::multiset<std::string> givenWay;

    static RunningWalks& shared() {
        static RunningWalks running;
        return running;
    }
};

// One walk's place among those under way, for as long as it runs.
class RunningWalk {
public:
    explicit RunningWalk(const std::string& root) {
        auto& running = RunningWalks::shared();
        std::lock_guard lock(running.mutex);
        place_ = running.walks.emplace(running.walks.end());
        place_->root = root;
        for (const auto& path : running.givenWay)
            if (coversPath(path, root)) place_->givingWay = true;
    }
    ~RunningWalk() {
        auto& running = RunningWalks::shared();
        {
            std::lock_guard lock(running.mutex);
            running.walks.erase(place_);
        }
        running.ended.notify_all();
    }
    RunningWalk(const RunningWalk&) = delete;
    RunningWalk& operator=(const RunningWalk&) = delete;

    bool givingWay() const { return place_->givingWay.load(std::memory_order_relaxed); }

private:
    std::list<RunningWalks::Walk>::iterator place_;
};

// Looked up by the walk's own path text, without a copy per file.
struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
};
using PathSet = std::unordered_set<std::string, PathHash, std::equal_to<>>;

// One walk's state: the total so far, the root's issues, the requested
// subtrees that are open on the walk's current path, and the folders to
// leave out.
class SizeCounter final : public size_walk::Visitor {
public:
    SizeCounter(std::string root, const RunningWalk& running, bool pathsAreStandard, PathSet skip,
                std::unordered_set<std::string> subtreePaths, std::map<std::string, DirectorySizeResult>& subtrees,
                const DirectorySizeTraversal::SubtreeFinished& onSubtreeFinished)
        : root_(std::move(root)),
          running_(running),
          pathsAreStandard_(pathsAreStandard),
          skip_(std::move(skip)),
          subtreePaths_(std::move(subtreePaths)),
          subtrees_(subtrees),
          onSubtreeFinished_(onSubtreeFinished),
          lookAtFolders_(!skip_.empty() || !subtreePaths_.empty()) {}

    bool proceed() override {
        bool cancelled = TaskContext::isTaskCancelled() || running_.givingWay();
        // The job's own pause and cancel (and an outside cancellation) are
        // looked at every so many entries: a walk of a million files must
        // stop when its job is cancelled and hold while it is paused.
        if (!cancelled && ++sinceJobCheckpoint_ >= jobCheckpointInterval) {
            sinceJobCheckpoint_ = 0;
            cancelled = jobCancelled();
        }
        if (!cancelled) return true;
        appendIssue(readIssue(root_, CancellationError()), nullptr);
        return false;
    }

    bool visit(const Entry& entry) override {
        if (entry.kind == Kind::folder && entry.level == 0 && onSubtreeFinished_)
            rootDevice_ = entry.hasStatus ? std::optional<uint64_t>(entry.device) : std::nullopt;
        closeFinishedSubtrees(entry);
        switch (entry.kind) {
        case Kind::file:
            // The marker files at a data volume's root are left out like its folders.
            if (!skip_.empty() && isSkipped(entry.path)) return true;
            total_ += entry.size;
            return true;
        case Kind::folder:
            return enterFolder(entry);
        case Kind::unreadableFolder:
            reportUnreadableFolder(entry);
            return true;
        case Kind::cycle:
        case Kind::error:
        case Kind::noStatus:
            reportFailure(entry);
            return true;
        case Kind::folderDone:
        case Kind::link:
        case Kind::other:
            return true;
        }
        return true;
    }

    // The subtrees still open when the walk ended (cancelled) get what was
    // counted in them so far, without a callback.
    DirectorySizeResult finish() {
        for (const auto& open : stack_) subtrees_[open.path].bytes = total_ - open.startBytes;
        stack_.clear();
        return DirectorySizeResult{total_, std::move(rootIssues_)};
    }

private:
    struct OpenSubtree {
        std::string path;
        int level = 0;
        int64_t startBytes = 0;
    };

    std::string standardizedPath(std::string_view path) const {
        if (pathsAreStandard_) return std::string(path);
        return journal_path::standardized(std::string(path));
    }

    bool isSkipped(std::string_view path) const {
        return pathsAreStandard_ ? skip_.find(path) != skip_.end() : skip_.count(standardizedPath(path)) != 0;
    }

    void closeFinishedSubtrees(const Entry& entry) {
        while (!stack_.empty() && stack_.back().level >= entry.level) {
            OpenSubtree& top = stack_.back();
            DirectorySizeResult& result = subtrees_[top.path];
            result.bytes = total_ - top.startBytes;
            // Only a subtree walked to its end on the root's volume is
            // finished; another volume's root was never entered.
            if (onSubtreeFinished_ && entry.kind == Kind::folderDone && top.level == entry.level && rootDevice_ &&
                entry.hasStatus && entry.device == *rootDevice_)
                onSubtreeFinished_(top.path, result);
            stack_.pop_back();
        }
    }

    bool enterFolder(const Entry& entry) {
        if (!lookAtFolders_) return true;
        std::string path = standardizedPath(entry.path);
        if (skip_.count(path)) return false;
        if (subtreePaths_.count(path)) stack_.push_back({std::move(path), entry.level, total_});
        return true;
    }

    void reportUnreadableFolder(const Entry& entry) {
        std::string path = standardizedPath(entry.path);
        if (skip_.count(path)) return;
        int code = codeOrEIO(entry.error);
        // A folder that vanished while the walk ran is no damage.
        if (entry.level > 0 && code == ENOENT) return;
        appendIssue(readIssue(path, posixError(code, path)), subtreePaths_.count(path) ? &path : nullptr);
    }

    void reportFailure(const Entry& entry) {
        int code = codeOrEIO(entry.error);
        if (entry.level > 0 && code == ENOENT) return;
        std::string path = standardizedPath(entry.path);
        appendIssue(readIssue(path, posixError(code, path)), subtreePaths_.count(path) ? &path : nullptr);
    }

    // The issue goes to the root and, once each, to every subtree open on
    // the current path and to the subtree it concerns exactly.
    void appendIssue(const DataDirReadIssue& issue, const std::string* exactSubtree) {
        rootIssues_.push_back(issue);
        std::unordered_set<std::string_view> done;
        for (const auto& open : stack_)
            if (done.insert(open.path).second) subtrees_[open.path].readIssues.push_back(issue);
        if (exactSubtree && done.insert(*exactSubtree).second) subtrees_[*exactSubtree].readIssues.push_back(issue);
    }

    const std::string root_;
    const RunningWalk& running_;
    const bool pathsAreStandard_;
    const PathSet skip_;
    const std::unordered_set<std::string> subtreePaths_;
    std::map<std::string, DirectorySizeResult>& subtrees_;
    const DirectorySizeTraversal::SubtreeFinished& onSubtreeFinished_;
    const bool lookAtFolders_;
    static constexpr int jobCheckpointInterval = 256;
    int sinceJobCheckpoint_ = 0;
    int64_t total_ = 0;
    std::vector<DataDirReadIssue> rootIssues_;
    std::vector<OpenSubtree> stack_;
    std::optional<uint64_t> rootDevice_;
};

// The walk could not start: the root and every requested subtree carry the
// error, and nothing is counted.
DirectorySizeTraversal::Result failedBeforeWalking(const std::string& root, DirectorySizeTraversal::Result result,
                                                   const Error& error) {
    result.root.readIssues.push_back(readIssue(root, error));
    for (auto& [path, subtree] : result.subtrees) subtree.readIssues.push_back(readIssue(path, error));
    return result;
}

}  // namespace

DirectorySizeTraversal::Result DirectorySizeTraversal::measure(const std::string& at,
                                                               const std::set<std::string>& skippingDirectories,
                                                               const std::set<std::string>& subtrees,
                                                               const SubtreeFinished& onSubtreeFinished) {
    const std::string root = journal_path::standardized(at);
    Result result;
    std::unordered_set<std::string> subtreePaths;
    for (const auto& subtree : subtrees) {
        std::string path = journal_path::standardized(subtree);
        result.subtrees[path] = DirectorySizeResult{};
        subtreePaths.insert(std::move(path));
    }
    PathSet skip;
    for (const auto& folder : skippingDirectories) skip.insert(journal_path::standardized(folder));

    if (jobCancelled()) return failedBeforeWalking(root, std::move(result), CancellationError());
    // A path with a NUL byte names nothing the system could open.
    if (at.find('\0') != std::string::npos) return failedBeforeWalking(root, std::move(result), posixError(EINVAL, at));

    // A trailing slash would make the system follow a root that is a link.
    std::string_view given = at;
    while (given.size() > 1 && given.back() == '/') given.remove_suffix(1);
    // The walk's paths are the root as given followed by names; when the root
    // is already standard they are too, and need no standardizing per folder.
    const bool pathsAreStandard = given == root;

    const RunningWalk running(root);
    SizeCounter counter(root, running, pathsAreStandard, std::move(skip), std::move(subtreePaths), result.subtrees,
                        onSubtreeFinished);
    size_walk::walk(given, counter);
    result.root = counter.finish();
    return result;
}

DirectorySizeTraversal::GivingWay::GivingWay(const std::string& path, std::chrono::milliseconds patience)
    : GivingWay(std::vector<std::string>{path}, patience) {}

DirectorySizeTraversal::GivingWay::GivingWay(const std::vector<std::string>& paths, std::chrono::milliseconds patience) {
    for (const auto& path : paths) paths_.push_back(journal_path::standardized(path));
    const auto covered = [&](const std::string& root) {
        for (const auto& path : paths_)
            if (coversPath(path, root)) return true;
        return false;
    };
    auto& running = RunningWalks::shared();
    std::unique_lock lock(running.mutex);
    for (const auto& path : paths_) running.givenWay.insert(path);
    for (auto& walk : running.walks)
        if (covered(walk.root)) walk.givingWay = true;
    // A walk stuck in a slow call still holds its folder after the patience:
    // the unmount then finds the volume busy, as it would without this.
    running.ended.wait_for(lock, patience, [&] {
        for (const auto& walk : running.walks)
            if (covered(walk.root)) return false;
        return true;
    });
}

DirectorySizeTraversal::GivingWay::~GivingWay() {
    auto& running = RunningWalks::shared();
    std::lock_guard lock(running.mutex);
    for (const auto& path : paths_) running.givenWay.erase(running.givenWay.find(path));
}

}  // namespace moorwick
