/*
 * Answers questions about attached disks and their volumes from the host's JSON registry, and
 * reports when that file is replaced. Each query reads and parses the file afresh, so no state is
 * shared between calls and two calls in a row may see different contents. Queries look only at
 * disks marked attached that have an identifier. Watching is separate: watchChanges sets up the
 * descriptors and hands them to an object whose thread runs the callback.
 */
#include "platform/volumes/DiskRegistry.hpp"

#include "platform/portable/UniqueFd.hpp"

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

// Parsing runs with exceptions off, so a damaged file gives a discarded value and then nullopt,
// just like a missing file or a top level that is not an object.
std::optional<nlohmann::json> document() {
    std::ifstream in(registryPath());
    if (!in) return std::nullopt;
    auto doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    return doc;
}

// A missing key and a value of another type both read as empty text, so callers need one test for
// "not given".
std::string text(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The attached disks of the registry (a disk carries its identifier only while attached).
std::vector<nlohmann::json> attachedDisks(const nlohmann::json& doc) {
    std::vector<nlohmann::json> out;
    auto disks = doc.find("disks");
    if (disks == doc.end() || !disks->is_array()) return out;
    for (const auto& d : *disks)
        if (d.is_object() && flag(d, "attached") && !text(d, "identifier").empty()) out.push_back(d);
    return out;
}

// A stable number for one attachment: the media's own UUID and the identifier
// it was given when attached (FNV-1a, kept below 2^63).
uint64_t entryID(const nlohmann::json& disk) {
    uint64_t hash = 1469598103934665603ULL;
    // Media "U" attached as disk4 hashes the text "U:disk4"; attached again as disk5 it hashes
    // "U:disk5" and gets another number.
    for (unsigned char c : text(disk, "uuid") + ":" + text(disk, "identifier")) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash & 0x7FFFFFFFFFFFFFFFULL;
}

class InotifyWatch : public ChangeWatch {
public:
    // Takes over both descriptors and closes them in the destructor. The callback runs on the
    // watch's thread, so it must do its own locking and must not destroy the watch, as a thread
    // cannot join itself.
    InotifyWatch(int inotifyFd, int stopFd, std::string name, std::function<void()> onChange)
        : inotify_(inotifyFd), stop_(stopFd) {
        thread_ = std::thread([this, name = std::move(name), onChange = std::move(onChange)] {
            alignas(struct inotify_event) char buffer[4096];
            for (;;) {
                struct pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) continue;
                // The stop signal is tested before events are read, so no further callback starts
                // once it is seen.
                if (fds[1].revents) return;
                ssize_t n = ::read(inotify_, buffer, sizeof buffer);
                bool relevant = false;
                // One read may return several events of different lengths; len covers the name
                // with its padding, so header plus len leads to the next one. However many of them
                // match, the callback runs once per read. A failed read gives a negative n and
                // skips the loop.
                for (ssize_t off = 0; off < n;) {
                    auto* event = reinterpret_cast<struct inotify_event*>(buffer + off);
                    if (event->len && name == event->name) relevant = true;
                    off += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                }
                if (relevant) onChange();
            }
        });
    }
    ~InotifyWatch() override {
        // The write wakes the poll, which has no timeout. Joining comes before closing, so the
        // thread cannot use a closed descriptor number; destruction therefore waits for a callback
        // in progress.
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

// The first variable that is set and not empty wins. The environment is consulted on each call.
std::string registryPath() {
    for (const char* name : {"MOORWICK_HOST_REGISTRY", "MOORWICK_DISK_REGISTRY"})
        if (const char* custom = std::getenv(name); custom && *custom) return custom;
    return "/private/var/moorwick-host/registry.json";
}

std::optional<DiskDescription> describe(const std::string& deviceIdentifier) {
    auto doc = document();
    if (!doc) return std::nullopt;
    for (const auto& d : attachedDisks(*doc)) {
        if (text(d, "identifier") != deviceIdentifier) continue;
        DiskDescription out;
        out.deviceIdentifier = deviceIdentifier;
        out.internal = flag(d, "internal");
        if (auto protocol = text(d, "protocol"); !protocol.empty()) out.protocol = protocol;
        out.registryEntryID = entryID(d);
        return out;
    }
    return std::nullopt;
}

// The mount point is compared as plain text, so "/Volumes/A/" does not match a recorded
// "/Volumes/A". The first match in file order is returned.
std::optional<DiskDescription> describeDiskOfVolume(const std::string& mountPoint) {
    auto doc = document();
    if (!doc) return std::nullopt;
    for (const auto& d : attachedDisks(*doc)) {
        auto volumes = d.find("volumes");
        if (volumes == d.end() || !volumes->is_array()) continue;
        for (const auto& v : *volumes) {
            if (!v.is_object() || text(v, "mountPoint") != mountPoint) continue;
            DiskDescription out;
            out.deviceIdentifier = text(d, "identifier");
            out.internal = flag(d, "internal");
            if (auto protocol = text(d, "protocol"); !protocol.empty()) out.protocol = protocol;
            out.registryEntryID = entryID(d);
            return out;
        }
    }
    return std::nullopt;
}

// The hash is recomputed for each attached disk. An unreadable registry stays distinct from false,
// so that callers need not mistake a failed read for a detach.
std::optional<bool> mediaEntryPresent(uint64_t registryEntryID) {
    auto doc = document();
    if (!doc) return std::nullopt;
    for (const auto& d : attachedDisks(*doc))
        if (entryID(d) == registryEntryID) return true;
    return false;
}

std::map<std::string, std::string> deviceIdentifiersByMountPoint() {
    std::map<std::string, std::string> out;
    auto doc = document();
    if (!doc) return out;
    for (const auto& d : attachedDisks(*doc)) {
        auto volumes = d.find("volumes");
        if (volumes == d.end() || !volumes->is_array()) continue;
        for (const auto& v : *volumes) {
            if (!v.is_object()) continue;
            std::string mountPoint = text(v, "mountPoint"), identifier = text(v, "identifier");
            // This is the volume's own identifier, not its disk's. If two volumes record the same
            // mount point, the later one replaces the earlier.
            if (!mountPoint.empty() && !identifier.empty()) out[mountPoint] = identifier;
        }
    }
    return out;
}

// A disk without a boolean "internal" entry reads as false; nullopt is kept for an unknown mount
// point or an unreadable registry.
std::optional<bool> volumeIsInternal(const std::string& mountPoint) {
    auto doc = document();
    if (!doc) return std::nullopt;
    for (const auto& d : attachedDisks(*doc)) {
        auto volumes = d.find("volumes");
        if (volumes == d.end() || !volumes->is_array()) continue;
        for (const auto& v : *volumes)
            if (v.is_object() && text(v, "mountPoint") == mountPoint) return flag(d, "internal");
    }
    return std::nullopt;
}

std::optional<std::string> bootSessionUUID() {
    // The kernel makes this ID once per boot and writes it in lower case, hence the conversion
    // below.
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    if (!in || !std::getline(in, id) || id.empty()) return std::nullopt;
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::toupper(c); });
    return id;
}

std::unique_ptr<ChangeWatch> watchChanges(std::function<void()> onChange) {
    auto path = std::optional<std::string>(registryPath());
    auto slash = path->find_last_of('/');
    // The folder is watched, not the file: an atomic replacement puts a new inode under the name,
    // and a watch on the old file would not follow it. "/private/var/moorwick-host/registry.json"
    // splits into its folder and "registry.json"; a bare name is watched in ".".
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path->substr(0, slash);
    std::string name = slash == std::string::npos ? *path : path->substr(slash + 1);
    UniqueFd events(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (events.fd < 0) return nullptr;
    // IN_MOVED_TO catches a rename over the file, IN_CLOSE_WRITE a rewrite in place.
    if (::inotify_add_watch(events.fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE) < 0)
        return nullptr;
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
    if (stop.fd < 0) return nullptr;
    auto watch = std::make_unique<InotifyWatch>(events.fd, stop.fd, name, std::move(onChange));
    events.fd = stop.fd = -1;  // the watch owns them now
    return watch;
}

}  // namespace moorwick::disk_registry
