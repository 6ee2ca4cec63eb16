#include "platform/events/FileEventStream.hpp"

#include "platform/portable/PathComponents.hpp"
#include "platform/portable/SerialQueue.hpp"
#include "platform/portable/UniqueFd.hpp"

#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <map>
#include <mutex>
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
constexpr uint32_t ancestorMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

struct FileEventStream::State {
    struct Watch {
        std::string path;
        enum class Kind { root, child, ancestor } kind;
        size_t root = 0;  // index into roots
    };

    UniqueFd inotify;
    UniqueFd wake;
    std::vector<std::string> roots;
    std::map<int, Watch> watches;
    double latency = 1.0;
    SerialQueue* queue = nullptr;
    Callback callback;
    std::thread thread;
    std::mutex stopMutex;
    bool stopped = false;

    Batch pending;
    std::chrono::steady_clock::time_point opened;

    void add(const std::string& path, Watch::Kind kind, size_t root) {
        int wd = ::inotify_add_watch(inotify.fd, path.c_str(), kind == Watch::Kind::ancestor ? ancestorMask : folderMask);
        if (wd >= 0) watches[wd] = Watch{path, kind, root};
    }

    // The root itself and its folders, or else its nearest existing ancestor.
    void arm(size_t root) {
        const std::string& path = roots[root];
        if (isFolder(path)) {
            add(path, Watch::Kind::root, root);
            if (DIR* d = ::opendir(path.c_str())) {
                while (dirent* e = ::readdir(d)) {
                    const std::string name = e->d_name;
                    if (name == "." || name == "..") continue;
                    if (isFolder(joined(path, name))) add(joined(path, name), Watch::Kind::child, root);
                }
                ::closedir(d);
            }
            return;
        }
        std::string ancestor = path;
        while (ancestor != "/") {
            ancestor = path_components::parent(ancestor);
            if (isFolder(ancestor)) break;
        }
        add(ancestor, Watch::Kind::ancestor, root);
    }

    void disarm(size_t root) {
        for (auto it = watches.begin(); it != watches.end();) {
            if (it->second.root == root) {
                ::inotify_rm_watch(inotify.fd, it->first);
                it = watches.erase(it);
            } else {
                ++it;
            }
        }
    }

    void record(std::string path, uint32_t flags) {
        if (pending.empty()) opened = std::chrono::steady_clock::now();
        pending.push_back(Event{std::move(path), flags});
    }

    void handle(const inotify_event& e) {
        if (e.mask & IN_Q_OVERFLOW) {
            for (const auto& root : roots) record(root, mustScanSubDirs);
            return;
        }
        auto it = watches.find(e.wd);
        if (it == watches.end()) return;
        const Watch watch = it->second;
        if (e.mask & IN_IGNORED) {
            watches.erase(it);
            return;
        }
        const std::string name = e.len > 0 ? std::string(e.name) : std::string();
        if (watch.kind == Watch::Kind::ancestor) {
            // Something appeared (or vanished) on the way to a missing root: look again.
            disarm(watch.root);
            arm(watch.root);
            if (isFolder(roots[watch.root])) record(roots[watch.root], rootChanged);
            return;
        }
        if ((e.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && watch.kind == Watch::Kind::root) {
            disarm(watch.root);
            arm(watch.root);
            record(roots[watch.root], rootChanged);
            return;
        }
        if (name.empty()) return;  // a watched folder's own change: its parent reports it
        const std::string path = joined(watch.path, name);
        uint32_t flags = (e.mask & IN_ISDIR) ? itemIsDir : itemIsFile;
        if (e.mask & (IN_CREATE | IN_MOVED_TO)) flags |= itemCreated;
        if (e.mask & IN_MOVED_TO) flags |= itemRenamed;
        if (e.mask & IN_MOVED_FROM) flags |= itemRenamed;
        if (e.mask & IN_DELETE) flags |= itemRemoved;
        if (e.mask & (IN_MODIFY | IN_CLOSE_WRITE)) flags |= itemModified;
        if (e.mask & IN_ATTRIB) flags |= itemInodeMetaMod;
        if (watch.kind == Watch::Kind::root && (e.mask & IN_ISDIR) && (e.mask & (IN_CREATE | IN_MOVED_TO)))
            add(path, Watch::Kind::child, watch.root);
        record(path, flags);
    }

    void flush() {
        if (pending.empty()) return;
        Batch batch = std::move(pending);
        pending.clear();
        auto deliver = callback;
        queue->async([deliver, batch = std::move(batch)] { deliver(batch); });
    }

    void run() {
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            int timeout = -1;
            if (!pending.empty()) {
                auto due = opened + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(latency));
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
                timeout = left.count() < 0 ? 0 : static_cast<int>(left.count());
            }
            pollfd fds[2] = {{inotify.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
            int ready = ::poll(fds, 2, timeout);
            if (ready < 0 && errno != EINTR) return;
            if (fds[1].revents & POLLIN) return;
            if (ready > 0 && (fds[0].revents & POLLIN)) {
                ssize_t n = ::read(inotify.fd, buffer, sizeof buffer);
                for (ssize_t i = 0; n > 0 && i < n;) {
                    auto* e = reinterpret_cast<inotify_event*>(buffer + i);
                    handle(*e);
                    i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                }
            }
            if (!pending.empty() && std::chrono::steady_clock::now() - opened >=
                                        std::chrono::duration<double>(latency))
                flush();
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

}  // namespace moorwick
