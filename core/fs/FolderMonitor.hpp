#pragma once
// Watches one folder and calls a handler once the folder's entries have
// stopped changing for one second. Bursts of events become one call; trace
// entries about changes are thinned out to one per 10 seconds. The handler
// runs on the monitor's own thread, not on the main thread.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace moorwick {

class FolderEventSource;

class FolderMonitor {
public:
    using DescriptorClosed = std::function<void(int descriptor, int closeResult)>;
    static constexpr double debounceInterval = 1.0;
    static constexpr double changeLogCoalesceInterval = 10.0;

    // Seconds since start-up; the quiet second of the debounce is measured on it.
    using Clock = std::function<double()>;

    // `clock` is the system's uptime unless a test drives the debounce itself.
    explicit FolderMonitor(std::string path, DescriptorClosed onDescriptorClosed = {}, Clock clock = {});
    ~FolderMonitor();
    FolderMonitor(const FolderMonitor&) = delete;
    FolderMonitor& operator=(const FolderMonitor&) = delete;

    // Replaces a running watch. A missing or unreadable folder is logged and
    // nothing is watched.
    void startMonitoring(std::function<void()> onChange);
    // Safe to call when not monitoring; a pending delivery is dropped.
    void stopMonitoring();

    const std::string& path() const { return path_; }
    bool isMonitoring() const;

private:
    struct Watch;
    void run(std::shared_ptr<Watch> watch);
    void deliver(const std::shared_ptr<Watch>& watch);

    const std::string path_;
    const DescriptorClosed onDescriptorClosed_;
    const Clock clock_;
    mutable std::mutex stateLock_;
    std::shared_ptr<Watch> current_;
    std::function<void()> onChange_;
    int pendingRawEventCount_ = 0;
    int suppressedChangeLogCount_ = 0;
    double lastChangeLogUptime_ = 0;
};

}  // namespace moorwick
