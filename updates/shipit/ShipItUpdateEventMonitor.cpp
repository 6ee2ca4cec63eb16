/*
 * Turns raw file events into calls of one change action. The constructor brings the Caches folder
 * and the watched files to link-free paths, because accepts compares paths as plain text. Each
 * start call replaces the set of accepted folder names, and opens the stream if none is running;
 * the stream's handler then puts the events of a batch through accepts until one passes. The
 * stream and the folder names are shared state, touched only in work run on the queue, and the
 * handler holds a bare pointer to the monitor, so the destructor has to stop the stream first.
 */
#include "updates/shipit/ShipItUpdateEventMonitor.hpp"

#include "platform/events/FileEventStream.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <algorithm>

namespace moorwick {

namespace {

// Empty parts are dropped, so "a//b/" gives "a" and "b", and a doubled or trailing slash does not
// change the depth that accepts counts.
std::vector<std::string> parts(const std::string& rest) {
    std::vector<std::string> out;
    size_t begin = 0;
    while (begin <= rest.size()) {
        size_t end = rest.find('/', begin);
        std::string part = rest.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (!part.empty()) out.push_back(part);
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return out;
}

}  // namespace

ShipItUpdateEventMonitor::ShipItUpdateEventMonitor(const std::string& caches, double latency,
                                                   const std::vector<std::string>& watchedFiles,
                                                   std::function<void()> onChange)
    : caches_(canonicalFilePath(caches)), latency_(latency), onChange_(std::move(onChange)) {
    for (const auto& file : watchedFiles) watchedFiles_.insert(canonicalFilePath(file));
}

ShipItUpdateEventMonitor::~ShipItUpdateEventMonitor() { stop(); }

std::string ShipItUpdateEventMonitor::canonicalFilePath(const std::string& path) {
    const std::string standardized = volume_facts::standardizedPath(path);
    std::string resolved = path_components::resolvingSymlinks(standardized);
    if (!resolved.empty()) return resolved;
    // Resolve the nearest ancestor that exists and put the missing names back.
    std::vector<std::string> names;
    // Walks up one name at a time: for /a/link/x/y with link pointing to /b and x missing, names
    // collects y, then x, link resolves to /b, and appending in reverse gives /b/x/y.
    std::string current = standardized;
    while (current != "/") {
        const std::string parent = path_components::parent(current);
        if (parent == current) break;
        names.push_back(path_components::lastComponent(current));
        current = parent;
        std::string ancestor = path_components::resolvingSymlinks(current);
        if (!ancestor.empty()) {
            for (auto it = names.rbegin(); it != names.rend(); ++it) ancestor = path_components::appending(ancestor, *it);
            return volume_facts::standardizedPath(ancestor);
        }
    }
    return volume_facts::standardizedPath(path_components::resolvingExistingSymlinks(standardized));
}

bool ShipItUpdateEventMonitor::start(const std::set<std::string>& identifiers) {
    return queue_.run([&] {
        directories_.clear();
        for (const auto& identifier : identifiers) directories_.insert(identifier + ".ShipIt");
        if (stream_) return true;
        std::vector<std::string> folders{caches_};
        for (const auto& file : watchedFiles_) {
            const std::string folder = path_components::parent(file);
            // A watched file directly in the Caches folder, or two files in one folder, must not
            // list that folder twice.
            if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
        }
        stream_ = FileEventStream::start(folders, latency_, queue_, [this](const FileEventStream::Batch& batch) {
            for (const auto& event : batch)
                if (accepts(event.path, event.flags)) {
                    onChange_();
                    return;
                }
        });
        return stream_ != nullptr;
    });
}

void ShipItUpdateEventMonitor::stop() {
    // Once the stream is gone no batch is queued any more; the second pass
    // lets the batches it queued before run, so none outlives the monitor.
    queue_.sync([&] { stream_.reset(); });
    queue_.sync([] {});
}

bool ShipItUpdateEventMonitor::accepts(const std::string& path, uint32_t flags) const {
    // Comes before the prefix test because a watched file may lie outside the Caches folder; its
    // flags do not matter.
    if (watchedFiles_.count(path)) return true;
    // These events stand for changes below or above the path they name, so the path cannot rule
    // them out.
    if (flags & (FileEventStream::mustScanSubDirs | FileEventStream::rootChanged)) return true;
    // The closing slash keeps a sibling such as Caches2 from passing as Caches.
    const std::string prefix = caches_ + "/";
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    const auto rest = parts(path.substr(prefix.size()));
    if (rest.empty() || !directories_.count(rest[0])) return false;
    if (rest.size() == 1)
        return (flags & (FileEventStream::itemCreated | FileEventStream::itemRemoved | FileEventStream::itemRenamed)) != 0;
    // Only these two files directly inside the folder count; anything deeper, such as an unpacked
    // update, is ignored.
    return rest.size() == 2 && (rest[1] == "ShipItState.plist" || rest[1] == "ShipIt_stderr.log");
}

}  // namespace moorwick
