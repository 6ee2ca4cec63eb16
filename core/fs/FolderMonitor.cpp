/*
 * Watches one folder and calls a handler once a burst of changes has gone quiet. startMonitoring
 * opens an event source and starts a thread in run, which polls that source together with a wake
 * pipe and moves a deadline forward with each batch of events; when the deadline passes, deliver
 * calls the handler on that same thread. stateLock_ guards the current watch, the handler and the
 * counters, and a thread whose watch is no longer current_ discards its events. stopMonitoring
 * clears this state first, then wakes the thread and waits for it, unless it is running on that
 * thread.
 */
#include "core/fs/FolderMonitor.hpp"

#include "core/jobs/SystemUptime.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/portable/Error.hpp"
#include "platform/events/FolderEventSource.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {

// One active watch: its event source, the thread that waits on it, and a pipe
// that wakes the thread when the watch is stopped.
struct FolderMonitor::Watch {
    std::unique_ptr<FolderEventSource> source;
    int wake[2] = {-1, -1};
    std::atomic<bool> cancelled{false};
    std::thread thread;
    // Runs when the last share goes. The thread holds one, so the pipe stays open for as long as
    // run polls it.
    ~Watch() {
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
    }
};

FolderMonitor::FolderMonitor(std::string path, DescriptorClosed onDescriptorClosed, Clock clock)
    : path_(std::move(path)),
      onDescriptorClosed_(std::move(onDescriptorClosed)),
      clock_(clock ? std::move(clock) : Clock(systemUptime)) {}

FolderMonitor::~FolderMonitor() { stopMonitoring(); }

bool FolderMonitor::isMonitoring() const {
    std::lock_guard lock(stateLock_);
    return current_ != nullptr;
}

void FolderMonitor::startMonitoring(std::function<void()> onChange) {
    // Done before anything can fail, so a start that returns early leaves no old watch running.
    stopMonitoring();
    AppLogger::shared().logContext("FolderMonitor 开始监控请求", {{"path", path_}}, LogLevel::trace);
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        AppLogger::shared().logError("FolderMonitor 启动失败：目录不存在", nullptr, std::nullopt, {{"path", path_}},
                                     {{"path", path_}});
        return;
    }
    auto watch = std::make_shared<Watch>();
    watch->source = FolderEventSource::open(path_);
    if (!watch->source || ::pipe(watch->wake) != 0) {
        Error error = lastPosixError();
        AppLogger::shared().logError("FolderMonitor 启动失败：无法打开目录", &error, std::nullopt, {{"path", path_}},
                                     {{"path", path_}});
        return;
    }
    for (int fd : watch->wake) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    {
        // Published before the thread starts; otherwise its first events would be taken for those
        // of a stale watch.
        std::lock_guard lock(stateLock_);
        onChange_ = std::move(onChange);
        current_ = watch;
    }
    watch->thread = std::thread([this, watch] { run(watch); });
    AppLogger::shared().logContext("FolderMonitor 已启动", {{"path", path_}}, LogLevel::trace);
}

void FolderMonitor::run(std::shared_ptr<Watch> watch) {
    std::optional<double> deadline;  // the scheduled delivery of the current burst
    while (!watch->cancelled) {
        int timeout = -1;
        // Rounded up so that poll does not wake just before the deadline and spin: 0.2504 s left
        // waits 251 ms, and a passed deadline waits 0. Without a pending burst, -1 waits
        // indefinitely.
        if (deadline) timeout = std::max(0, static_cast<int>(std::ceil((*deadline - clock_()) * 1000)));
        pollfd fds[2] = {{watch->source->descriptor(), POLLIN, 0}, {watch->wake[0], POLLIN, 0}};
        int ready = ::poll(fds, 2, timeout);
        if (watch->cancelled) break;
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            int events = watch->source->drain();
            if (events > 0) {
                std::lock_guard lock(stateLock_);
                if (current_ != watch) continue;  // a stale event after a restart
                pendingRawEventCount_ += events;
                // Events at 0 and at 0.6 of the interval are delivered together at 1.6 intervals.
                deadline = clock_() + debounceInterval;  // every event restarts the wait
            }
        }
        if (deadline && clock_() >= *deadline) {
            deadline.reset();
            deliver(watch);
        }
    }
    // Taken before the close, because the callback reports the number together with the close
    // result.
    int fd = watch->source->descriptor();
    int result = watch->source->close();
    if (onDescriptorClosed_) onDescriptorClosed_(fd, result);
}

void FolderMonitor::deliver(const std::shared_ptr<Watch>& watch) {
    std::function<void()> handler;
    bool logged = false;
    int rawEvents = 0, suppressed = 0;
    {
        std::lock_guard lock(stateLock_);
        // The watch may have been stopped or replaced since its deadline passed.
        if (current_ != watch || watch->cancelled) return;
        rawEvents = pendingRawEventCount_;
        pendingRawEventCount_ = 0;
        double t = clock_();
        // Limits only the log; the handler runs either way. Deliveries at 0, 0.5 and 1 interval
        // after the first log entry give an entry, a suppressed count, and an entry with
        // coalesced_triggers 1. A stored time of 0 means nothing has been logged since the start.
        if (lastChangeLogUptime_ == 0 || t - lastChangeLogUptime_ >= changeLogCoalesceInterval) {
            suppressed = suppressedChangeLogCount_;
            suppressedChangeLogCount_ = 0;
            lastChangeLogUptime_ = t;
            logged = true;
        } else {
            suppressedChangeLogCount_ += 1;
        }
        // Copied so that it is called without the lock, which lets the handler stop or restart the
        // monitor.
        handler = onChange_;
    }
    if (!handler) return;
    if (logged) {
        LogDetails details{{"path", path_}, {"raw_events", std::to_string(std::max(rawEvents, 1))}};
        if (suppressed > 0) details.emplace_back("coalesced_triggers", std::to_string(suppressed));
        AppLogger::shared().logContext("FolderMonitor 检测到目录变化", details, LogLevel::trace);
    }
    handler();
}

void FolderMonitor::stopMonitoring() {
    std::shared_ptr<Watch> watch;
    int suppressed = 0;
    {
        std::lock_guard lock(stateLock_);
        // Taking the watch out under the lock means a second stop finds none and returns.
        watch = std::move(current_);
        current_.reset();
        suppressed = suppressedChangeLogCount_;
        onChange_ = nullptr;
        pendingRawEventCount_ = 0;
        suppressedChangeLogCount_ = 0;
        lastChangeLogUptime_ = 0;
    }
    if (!watch) return;
    LogDetails details{{"path", path_}};
    if (suppressed > 0) details.emplace_back("coalesced_triggers", std::to_string(suppressed));
    AppLogger::shared().logContext("FolderMonitor 停止监控", details, LogLevel::trace);
    // Set before the write, so the woken thread sees it and leaves the loop. The byte is never
    // read; the flag alone ends the watch.
    watch->cancelled = true;
    [[maybe_unused]] auto w = ::write(watch->wake[1], "x", 1);
    // A thread cannot join itself; its own share keeps the watch alive until run returns. Any
    // other caller waits here, outside stateLock_, because run and deliver take that lock.
    if (watch->thread.get_id() == std::this_thread::get_id()) watch->thread.detach();  // stopped from its own handler
    else if (watch->thread.joinable()) watch->thread.join();
}

}  // namespace moorwick
