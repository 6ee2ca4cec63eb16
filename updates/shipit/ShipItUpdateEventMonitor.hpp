#pragma once
// The file events that start a check of the takeover: ShipIt's folder of a
// watched application appearing, disappearing or moving in the Caches
// folder, its request or its log changing, and a change of the portal
// records. One event stream watches the Caches folder and the folders of
// the watched files; which applications count is set on every start call,
// without restarting the stream. Each batch of events calls the change
// action at most once.
#include "platform/portable/SerialQueue.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class FileEventStream;

class ShipItUpdateEventMonitor {
public:
    ShipItUpdateEventMonitor(const std::string& caches, double latency, const std::vector<std::string>& watchedFiles,
                             std::function<void()> onChange);
    ~ShipItUpdateEventMonitor();
    ShipItUpdateEventMonitor(const ShipItUpdateEventMonitor&) = delete;
    ShipItUpdateEventMonitor& operator=(const ShipItUpdateEventMonitor&) = delete;

    // Watches the ShipIt folders of these applications; true while the stream runs.
    bool start(const std::set<std::string>& identifiers);
    void stop();

    // The path with every link resolved, also for a file that does not exist yet.
    static std::string canonicalFilePath(const std::string& path);
    // Called on the monitor's queue.
    bool accepts(const std::string& path, uint32_t flags) const;

    const std::string& caches() const { return caches_; }
    const std::set<std::string>& watchedFiles() const { return watchedFiles_; }

private:
    std::string caches_;
    double latency_;
    std::function<void()> onChange_;
    std::set<std::string> watchedFiles_;
    SerialQueue queue_{"com.quorlen.Moorwick.shipitEvents"};
    // Read and written on the queue only.
    std::unique_ptr<FileEventStream> stream_;
    std::set<std::string> directories_;
};

}  // namespace moorwick
