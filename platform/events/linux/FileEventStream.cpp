#include "platform/events/FileEventStream.hpp"

#include "platform/portable/PathComponents.hpp"
#include "platform/portable/SerialQueue.hpp"
#include "platform/portable/UniqueFd.hpp"

#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <map>
#include <mutex>
#include <set>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace moorwick {

namespace {

constexpr uint32_t folderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr uint32_t ancestorMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::function<void(const std::string&)>& beforeWatchHookSlot() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

}  // namespace

struct FileEventStream::State {
    // One kernel watch may serve several uses: two missing roots waited for
    // at the same ancestor, or a root that is also a folder inside another.
    struct Watch {
        std::string path;
        enum class Kind { root, child, ancestor } kind;
        size_t root = 0;  // index into roots
    };

    UniqueFd inotify;
    UniqueFd wake;
    std::vector<std::string> roots;
    std::map<int, std::vector<Watch>> watches;
    double latency = 1.0;
    SerialQueue* queue = nullptr;
    Callback callback;
    std::thread thread;
    std::mutex stopMutex;
    bool stopped = false;

    Batch pending;
    std::chrono::steady_clock::time_point opened;

    // The watch's descriptor, or -1. Masks are only ever added to, so that a
    // second use of the same folder does not take events from the first.
    int add(const std::string& path, Watch::Kind kind, size_t root) {
        if (const auto& hook = beforeWatchHookSlot()) hook(path);
        const uint32_t mask = (kind == Watch::Kind::ancestor ? ancestorMask : folderMask) | IN_MASK_ADD;
        const int wd = ::inotify_add_watch(inotify.fd, path.c_str(), mask);
        if (wd < 0) return -1;
        auto& uses = watches[wd];
        for (auto& use : uses)
            if (use.root == root && use.kind == kind) {
                use.path = path;  // the same folder, reached by another name after a move
                return wd;
            }
        uses.push_back(Watch{path, kind, root});
        return wd;
    }

    void drop(int wd, size_t root, Watch::Kind kind) {
        auto it = watches.find(wd);
        if (it == watches.end()) return;
        auto& uses = it->second;
        std::erase_if(uses, [&](const Watch& w) { return w.root == root && w.kind == kind; });
        if (uses.empty()) {
            ::inotify_rm_watch(inotify.fd, wd);
            watches.erase(it);
        }
    }

    std::string nearestExistingAncestor(const std::string& path) const {
        std::string ancestor = path;
        while (ancestor != "/") {
            ancestor = path_components::parent(ancestor);
            if (isFolder(ancestor)) break;
        }
        return ancestor;
    }

    // Puts the root and the folders directly inside it under watch, or else
    // its nearest existing ancestor, and lets go of what the root used before
    // only once the new watches are on, so that no change falls in between.
    void arm(size_t root) {
        const std::string& path = roots[root];
        std::set<std::pair<int, Watch::Kind>> used;
        for (int attempt = 0; attempt < 64; ++attempt) {
            if (isFolder(path)) {
                const int wd = add(path, Watch::Kind::root, root);
                if (wd < 0) continue;  // gone again between the look and the watch
                used.emplace(wd, Watch::Kind::root);
                if (DIR* d = ::opendir(path.c_str())) {
                    while (dirent* e = ::readdir(d)) {
                        const std::string name = e->d_name;
                        if (name == "." || name == "..") continue;
                        const std::string child = joined(path, name);
                        if (!isFolder(child)) continue;
                        if (const int cw = add(child, Watch::Kind::child, root); cw >= 0) used.emplace(cw, Watch::Kind::child);
                    }
                    ::closedir(d);
                }
                break;
            }
            const std::string ancestor = nearestExistingAncestor(path);
            const int wd = add(ancestor, Watch::Kind::ancestor, root);
            // A folder on the way may have been made between the look and the
            // watch, and the watch would never hear of it: look once more.
            if (wd >= 0 && !isFolder(path) && nearestExistingAncestor(path) == ancestor) {
                used.emplace(wd, Watch::Kind::ancestor);
                break;
            }
        }
        std::vector<std::pair<int, Watch::Kind>> stale;
        for (const auto& [wd, uses] : watches)
            for (const auto& use : uses)
                if (use.root == root && !used.count({wd, use.kind})) stale.emplace_back(wd, use.kind);
        for (const auto& [wd, kind] : stale) drop(wd, root, kind);
    }

    void dropChild(const std::string& path, size_t root) {
        int found = -1;
        for (const auto& [wd, uses] : watches)
            for (const auto& use : uses)
                if (use.kind == Watch::Kind::child && use.root == root && use.path == path) found = wd;
        if (found >= 0) drop(found, root, Watch::Kind::child);
    }

    void record(std::string path, uint32_t flags) {
        if (pending.empty()) opened = std::chrono::steady_clock::now();
        pending.push_back(Event{std::move(path), flags});
    }

    // A folder that just appeared inside a root: what was made in it before
    // its watch went on sent no event, so it is reported from a look inside.
    void watchNewChild(const std::string& path, size_t root) {
        if (add(path, Watch::Kind::child, root) < 0) return;
        DIR* d = ::opendir(path.c_str());
        if (!d) return;
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string inner = joined(path, name);
            record(inner, itemCreated | (isFolder(inner) ? itemIsDir : itemIsFile));
        }
        ::closedir(d);
    }

    void handle(const inotify_event& e) {
        if (e.mask & IN_Q_OVERFLOW) {
            // Events were lost, folders made meanwhile among them: watch
            // again what is there now, and have the reader look for itself.
            for (size_t root = 0; root < roots.size(); ++root) {
                arm(root);
                record(roots[root], mustScanSubDirs);
            }
            return;
        }
        auto it = watches.find(e.wd);
        if (it == watches.end()) return;
        if (e.mask & IN_IGNORED) {
            watches.erase(it);
            return;
        }
        const std::vector<Watch> uses = it->second;
        const std::string name = e.len > 0 ? std::string(e.name) : std::string();
        std::set<std::string> reported;
        for (const Watch& watch : uses) {
            if (watch.kind == Watch::Kind::ancestor) {
                if (!(e.mask & ancestorMask)) continue;  // the folder is also watched for another use
                // Something appeared (or vanished) on the way to a missing root: look again.
                arm(watch.root);
                if (isFolder(roots[watch.root])) record(roots[watch.root], rootChanged);
                continue;
            }
            if ((e.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && watch.kind == Watch::Kind::root) {
                arm(watch.root);
                record(roots[watch.root], rootChanged);
                continue;
            }
            if (name.empty()) continue;  // a watched folder's own change: its parent reports it
            if (watch.kind == Watch::Kind::root && (e.mask & IN_ISDIR) && (e.mask & IN_MOVED_FROM))
                dropChild(joined(watch.path, name), watch.root);  // its watch would report it under this name
            const std::string path = joined(watch.path, name);
            if (watch.kind == Watch::Kind::root && (e.mask & IN_ISDIR) && (e.mask & (IN_CREATE | IN_MOVED_TO)))
                watchNewChild(path, watch.root);
            if (!reported.insert(path).second) continue;
            uint32_t flags = (e.mask & IN_ISDIR) ? itemIsDir : itemIsFile;
            if (e.mask & (IN_CREATE | IN_MOVED_TO)) flags |= itemCreated;
            if (e.mask & IN_MOVED_TO) flags |= itemRenamed;
            if (e.mask & IN_MOVED_FROM) flags |= itemRenamed;
            if (e.mask & IN_DELETE) flags |= itemRemoved;
            if (e.mask & (IN_MODIFY | IN_CLOSE_WRITE)) flags |= itemModified;
            if (e.mask & IN_ATTRIB) flags |= itemInodeMetaMod;
            record(path, flags);
        }
    }

    void flush() {
        if (pending.empty()) return;
        Batch batch = std::move(pending);
        pending.clear();
        auto deliver = callback;
        queue->async([deliver, batch = std::move(batch)] { deliver(batch); });
    }

    // Reads what the kernel has queued. Bounded, so that a writer that never
    // stops cannot keep a batch from ever being handed on.
    void drain() {
        alignas(inotify_event) char buffer[16384];
        for (int round = 0; round < 256; ++round) {
            const ssize_t n = ::read(inotify.fd, buffer, sizeof buffer);
            if (n <= 0) return;
            for (ssize_t i = 0; i < n;) {
                auto* e = reinterpret_cast<inotify_event*>(buffer + i);
                handle(*e);
                i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }

    void run() {
        const auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(latency));
        for (;;) {
            int timeout = -1;
            if (!pending.empty()) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(opened + span - std::chrono::steady_clock::now());
                timeout = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
            }
            pollfd fds[2] = {{inotify.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
            int ready = ::poll(fds, 2, timeout);
            if (ready < 0 && errno != EINTR) return;
            if (fds[1].revents & POLLIN) return;
            // Taken before reading, and read even when the wait timed out:
            // whatever the kernel queued by now happened within the batch's
            // latency, even when this thread ran late, and goes out with it.
            const auto now = std::chrono::steady_clock::now();
            drain();
            if (!pending.empty() && now - opened >= span) flush();
        }
    }
};

std::unique_ptr<FileEventStream> FileEventStream::start(const std::vector<std::string>& folders, double latency,
                                                        SerialQueue& queue, Callback callback) {
    auto state = std::make_shared<State>();
    state->inotify = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (state->inotify.fd < 0) return nullptr;
    state->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (state->wake.fd < 0) return nullptr;
    state->roots = folders;
    state->latency = latency;
    state->queue = &queue;
    state->callback = std::move(callback);
    for (size_t i = 0; i < state->roots.size(); ++i) state->arm(i);
    if (state->watches.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    state->thread = std::thread([s = state.get()] { s->run(); });
    return std::unique_ptr<FileEventStream>(new FileEventStream(state));
}

void FileEventStream::stop() {
    std::lock_guard lock(state_->stopMutex);
    if (state_->stopped) return;
    state_->stopped = true;
    uint64_t one = 1;
    (void)::write(state_->wake.fd, &one, sizeof one);  // the eventfd cannot be full
    if (state_->thread.joinable()) state_->thread.join();
}

FileEventStream::~FileEventStream() { stop(); }

void FileEventStream::setBeforeWatchHook(std::function<void(const std::string&)> hook) {
    beforeWatchHookSlot() = std::move(hook);
}

}  // namespace moorwick
