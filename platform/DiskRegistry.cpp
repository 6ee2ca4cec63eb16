/*
 * Answers questions about disks from a JSON file whose path comes from the environment, and
 * watches that file for changes. describe and mediaEntryPresent read the file anew on each call,
 * so there is no cache to invalidate. An unusable registry gives an empty optional, which callers
 * must tell apart from a disk that is not listed. watchChanges returns an object that owns a
 * thread and two descriptors; the callback runs on that thread until the object is destroyed.
 */
#include "platform/DiskRegistry.hpp"

#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace moorwick::disk_registry {
namespace {

// An empty variable counts as unset.
std::optional<std::string> registryPath() {
    const char* path = std::getenv("MOORWICK_DISK_REGISTRY");
    if (!path || !*path) return std::nullopt;
    return std::string(path);
}

std::optional<nlohmann::json> disks() {
    auto path = registryPath();
    if (!path) return std::nullopt;
    std::ifstream in(*path);
    if (!in) return std::nullopt;
    // With exceptions switched off, bad JSON comes back as a discarded value, tested on the next
    // line.
    auto doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    // An object without "disks" is a valid registry with no disks, while "disks" of another type
    // makes it unusable. So "{}" lets mediaEntryPresent answer false, and {"disks": 5} gives no
    // answer.
    if (!doc.contains("disks")) return nlohmann::json::array();
    if (!doc["disks"].is_array()) return std::nullopt;
    return doc["disks"];
}

// Takes over both descriptors and closes them only after the thread has ended, since the thread
// polls them until then. onChange must not destroy the watch: the thread would be joining itself.
class InotifyWatch : public ChangeWatch {
public:
    InotifyWatch(int inotifyFd, int stopFd, std::string name, std::function<void()> onChange)
        : inotify_(inotifyFd), stop_(stopFd) {
        thread_ = std::thread([this, name = std::move(name), onChange = std::move(onChange)] {
            alignas(struct inotify_event) char buffer[4096];
            for (;;) {
                struct pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) continue;
                // Checked before the events, so once a stop is seen no further callback starts.
                if (fds[1].revents) return;
                ssize_t n = ::read(inotify_, buffer, sizeof buffer);
                bool relevant = false;
                // A failed read gives -1 and skips the loop. One read can carry several events,
                // which together lead to at most one onChange.
                for (ssize_t off = 0; off < n;) {
                    auto* event = reinterpret_cast<struct inotify_event*>(buffer + off);
                    if (event->len && name == event->name) relevant = true;
                    // Events vary in length: the 16-byte header is followed by len bytes of padded
                    // name, so a len of 16 puts the next event 32 bytes on.
                    off += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                }
                if (relevant) onChange();
            }
        });
    }
    // Wakes the thread through the eventfd, which takes an 8-byte value, then waits for it,
    // including a callback still running.
    ~InotifyWatch() override {
        uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        if (thread_.joinable()) thread_.join();
        ::close(inotify_);
        ::close(stop_);
    }

private:
    int inotify_, stop_;
    std::thread thread_;
};

}  // namespace

// The first entry with the identifier wins. Optional fields that are missing or of the wrong type
// keep the defaults of DiskDescription instead of failing the lookup.
std::optional<DiskDescription> describe(const std::string& deviceIdentifier) {
    auto list = disks();
    if (!list) return std::nullopt;
    for (const auto& d : *list) {
        if (!d.is_object() || !d.contains("deviceIdentifier") || d["deviceIdentifier"] != deviceIdentifier) continue;
        DiskDescription out;
        out.deviceIdentifier = deviceIdentifier;
        if (d.contains("whole") && d["whole"].is_boolean()) out.whole = d["whole"].get<bool>();
        if (d.contains("internal") && d["internal"].is_boolean()) out.internal = d["internal"].get<bool>();
        if (d.contains("protocol") && d["protocol"].is_string()) out.protocol = d["protocol"].get<std::string>();
        if (d.contains("registryEntryID") && d["registryEntryID"].is_number_unsigned())
            out.registryEntryID = d["registryEntryID"].get<uint64_t>();
        return out;
    }
    return std::nullopt;
}

// True and false are firm answers from a readable registry; an empty optional means the registry
// could not be consulted.
std::optional<bool> mediaEntryPresent(uint64_t registryEntryID) {
    auto list = disks();
    if (!list) return std::nullopt;
    for (const auto& d : *list)
        if (d.is_object() && d.contains("registryEntryID") && d["registryEntryID"].is_number_unsigned() &&
            d["registryEntryID"].get<uint64_t>() == registryEntryID)
            return true;
    return false;
}

// Linux generates this ID anew at each boot. It is returned in upper case.
std::optional<std::string> bootSessionUUID() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    if (!in || !std::getline(in, id) || id.empty()) return std::nullopt;
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::toupper(c); });
    return id;
}

std::unique_ptr<ChangeWatch> watchChanges(std::function<void()> onChange) {
    auto path = registryPath();
    if (!path) return nullptr;
    auto slash = path->find_last_of('/');
    // The folder is watched rather than the file, so a file that is replaced or does not exist yet
    // is noticed too. "/a/disks.json" splits into "/a" and "disks.json", "/disks.json" into "/"
    // and "disks.json", and a bare "disks.json" is looked for in ".".
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path->substr(0, slash);
    std::string name = slash == std::string::npos ? *path : path->substr(slash + 1);
    int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return nullptr;
    if (::inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE) < 0) {
        ::close(fd);
        return nullptr;
    }
    int stop = ::eventfd(0, EFD_CLOEXEC);
    if (stop < 0) {
        ::close(fd);
        return nullptr;
    }
    // From here on the watch owns both descriptors; the failure paths above close what they had
    // opened.
    return std::make_unique<InotifyWatch>(fd, stop, name, std::move(onChange));
}

}  // namespace moorwick::disk_registry
