/*
 * Gathers a burst of kernel events on one directory into a single report. Opening registers the
 * directory with an event queue and keeps that queue together with the directory's device and
 * inode numbers; the two are set and cleared as a pair, and without them nothing is watched. A
 * wait collects event flags until the directory is quiet or time is up, then compares the stored
 * identity with what the path leads to now and reopens on a mismatch. Public calls reach this
 * state through queue_, while the private methods expect to be running on it already.
 */
#include "agents/VolumeChangeMonitor.hpp"

#include "core/log/AppLogger.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {

namespace {

using Clock = std::chrono::steady_clock;

// The shortest decimal text of the number, with ".0" for a whole one ("1.0").
std::string decimalText(double value) {
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, error == std::errc() ? end : buffer);
    // 1 becomes "1.0", while "0.5" and "1e+22" stay as they are; the search for a digit keeps
    // "inf" and "nan" from getting the suffix.
    if (text.find_first_of(".eE") == std::string::npos && text.find_first_of("0123456789") != std::string::npos)
        text += ".0";
    return text;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

VolumeChangeMonitor::VolumeChangeMonitor(std::string directory, double settleInterval)
    : directory_(std::move(directory)), settleInterval_(settleInterval) {}

VolumeChangeMonitor::~VolumeChangeMonitor() {
    // Takes its turn on the queue, so a wait still running there ends before its descriptors are
    // closed.
    queue_.sync([this] { closeDescriptors(); });
}

int64_t VolumeChangeMonitor::resolveAttempts() const {
    // Read on the queue because openDescriptors changes the count there; the call can therefore
    // block for as long as a running wait.
    return queue_.run([this] { return resolveAttempts_; });
}

bool VolumeChangeMonitor::start() {
    return queue_.run([this] { return openDescriptors(); });
}

void VolumeChangeMonitor::stop() {
    // Does not interrupt a wait: the close runs after it, which can take up to that wait's
    // timeout.
    queue_.sync([this] { closeDescriptors(); });
}

void VolumeChangeMonitor::closeDescriptors() {
    queueDescriptor_.reset();
    directoryDescriptor_.reset();
}

bool VolumeChangeMonitor::openDescriptors() {
    // The old watch goes first, so a failure further down leaves nothing watched rather than the
    // previous directory.
    closeDescriptors();
    // Counts failed openings as well.
    ++resolveAttempts_;
    const int directory = DirectoryEventQueue::openForEvents(directory_);
    if (directory < 0) {
        AppLogger::shared().logContext("监听目录变化失败：无法打开目录",
                                       {{"path", directory_}, {"errno", std::to_string(errno)}}, LogLevel::warn);
        return false;
    }
    auto queue = DirectoryEventQueue::create();
    if (!queue) {
        ::close(directory);
        return false;
    }
    struct stat opened {};
    // Asks the open descriptor, not the path, so the identity belongs to the directory being
    // watched even if the path was given to another one meanwhile.
    if (::fstat(directory, &opened) != 0 || queue->add(directory, directory_, watchedEvents) != 0) {
        // Saved at once, since the cleanup below may overwrite errno.
        const int error = errno;
        queue.reset();
        ::close(directory);
        AppLogger::shared().logContext("监听目录变化失败：无法注册 kqueue",
                                       {{"path", directory_}, {"errno", std::to_string(error)}}, LogLevel::warn);
        return false;
    }
    ::close(directory);
    directoryDescriptor_ = Identity{static_cast<uint64_t>(opened.st_dev), static_cast<uint64_t>(opened.st_ino)};
    queueDescriptor_ = std::move(queue);
    AppLogger::shared().logContext("开始监听目录变化",
                                   {{"path", directory_},
                                    {"settle_seconds", decimalText(settleInterval_)},
                                    {"attempt", std::to_string(resolveAttempts_)}},
                                   LogLevel::trace);
    return true;
}

std::optional<VolumeChangeMonitor::Change> VolumeChangeMonitor::waitForChange(double timeout) {
    // Returns without waiting when nothing is watched.
    if (!directoryDescriptor_ || !queueDescriptor_) return std::nullopt;
    const auto start = Clock::now();
    const auto seconds = [](double s) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    // A negative timeout counts as 0, and the loop is then not entered.
    const auto deadline = start + seconds(std::max(0.0, timeout));
    auto waitUntil = deadline;
    uint32_t flags = 0;
    for (double remaining = std::chrono::duration<double>(waitUntil - Clock::now()).count(); remaining > 0;) {
        uint32_t event = 0;
        const int result = queueDescriptor_->wait(std::max(remaining, 0.0), event);
        // Either the whole timeout or a quiet period has run out; flags tells the two apart below.
        if (result == 0) break;
        if (result < 0) {
            if (errno == EINTR) {
                // The time left is worked out anew after a signal, so interruptions do not
                // lengthen the wait.
                remaining = std::chrono::duration<double>(waitUntil - Clock::now()).count();
                continue;
            }
            AppLogger::shared().logContext("等待目录变化出错", {{"path", directory_}, {"errno", std::to_string(errno)}},
                                           LogLevel::warn);
            // Events collected before the error are still reported.
            break;
        }
        flags |= event;
        // Every event starts the quiet period again, but never past the deadline.
        const auto settled = Clock::now() + seconds(settleInterval_);
        // With a timeout of 20 and a settle interval of 1, an event at 3 s moves the end to 4 s,
        // another at 3.5 s to 4.5 s, and one at 19.6 s leaves it at 20 s.
        waitUntil = settled < deadline ? settled : deadline;
        remaining = std::chrono::duration<double>(waitUntil - Clock::now()).count();
    }
    if (flags == 0) return std::nullopt;
    // The time includes the quiet period after the last event.
    return Change{flags, secondsSince(start)};
}

bool VolumeChangeMonitor::watchingStaleDirectory() const {
    // Nothing watched counts as stale, which makes waitForNextChange try to open the directory.
    if (!directoryDescriptor_ || !queueDescriptor_) return true;
    struct stat current {};
    // A directory that is missing now is not treated as replaced: the old
    // watch stays until one appears.
    if (::stat(directory_.c_str(), &current) != 0) return false;
    // A watch the kernel dropped was of a directory that is gone, even when
    // the one there now got its inode number again.
    if (!queueDescriptor_->watching()) return true;
    // Inode numbers are unique only within one device, so both are compared.
    return directoryDescriptor_->device != static_cast<uint64_t>(current.st_dev) ||
           directoryDescriptor_->inode != static_cast<uint64_t>(current.st_ino);
}

std::optional<VolumeChangeMonitor::Change> VolumeChangeMonitor::waitForNextChange(double timeout) {
    return queue_.run([&] {
        auto change = waitForChange(timeout);
        // Comes after the wait, so the change that replaced the directory is still reported from
        // the old watch. After stop() or a failed start() the wait returns at once and this opens
        // the watch for the next call.
        if (watchingStaleDirectory()) openDescriptors();
        return change;
    });
}

}  // namespace moorwick
