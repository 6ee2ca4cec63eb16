/*
 * Carries the root side of a launch: it checks the command line, proves the folder and the request
 * file through their open descriptors, then runs the mode's work while a second thread publishes
 * progress. The validated exchange carries the folder descriptor, the owner and the request's
 * device and inode from the first stage to the second, which needs them for the markers, the
 * progress records and the stop check. Errors thrown on the way reach the mode runner, which ends
 * the process.
 */
#include "privileged/exchange/PrivilegedModeRun.hpp"

#include "core/log/ShownFailure.hpp"

#include "platform/portable/UniqueFd.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/SystemErrorText.hpp"
#include "privileged/exchange/PrivilegedExchange.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace moorwick::PrivilegedAppTransfer {
namespace {

// Accepts a whole decimal number from 1 to UINT32_MAX: "501" gives 501, while "", "0", "+501",
// "501x" and "4294967296" throw EPERM. Root is thus refused as the launching user.
uid_t parseOwner(const std::string& text) {
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value == 0 || value > UINT32_MAX) throw posixError(EPERM);
    return static_cast<uid_t>(value);
}

std::string readAll(int fd, size_t expected) {
    std::string bytes;
    bytes.reserve(expected);
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw lastPosixError();
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

// Publishes the run's progress: first 0.1 s after it starts, then every
// 0.2 s, until it is stopped; stopping waits for a tick in progress.
class ProgressPublisher {
public:
    ProgressPublisher(const DataTransferProgress& progress, int folder, uid_t owner)
        : progress_(progress), folder_(folder), owner_(owner), thread_([this] { loop(); }) {}
    ~ProgressPublisher() {
        {
            // Changing the flag under the mutex keeps the loop from missing the wake-up between
            // testing it and going to sleep.
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    void loop() {
        auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        std::unique_lock lock(mutex_);
        for (;;) {
            // The mutex is released during the wait but held while a record is written, so the
            // destructor cannot set the flag in the middle of a write.
            if (wake_.wait_until(lock, next, [this] { return stopped_; })) return;
            auto s = progress_.snapshot();
            writeProgress(ProgressUpdate{s.stepTitle, s.currentFile, s.completedItems, s.readBytes}, folder_, owner_);
            // Counted from the planned time, not from now, so ticks fall due at 0.1, 0.3 and 0.5 s
            // however long a write takes; overdue ticks follow at once.
            next += std::chrono::milliseconds(200);
        }
    }

    const DataTransferProgress& progress_;
    const int folder_;
    const uid_t owner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    // Must stay the last member: members are initialized in this order, and the new thread uses
    // the mutex, the condition variable and the flag at once.
    std::thread thread_;
};

}  // namespace

ValidatedExchange readValidatedRequestFile(const std::vector<std::string>& arguments, std::string& bytes) {
    if (::geteuid() != 0) throw posixError(EPERM);
    if (arguments.size() != 4) throw posixError(EPERM);
    const uid_t owner = parseOwner(arguments[3]);
    const std::string& requestPath = arguments[2];
    const std::string directory = path_components::parent(requestPath);
    const std::string name = path_components::lastComponent(requestPath);

    // The folder is opened once, without following a link, and proven to be
    // the private folder of the launching user; everything else is relative to it.
    auto folder = std::make_shared<UniqueFd>(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder->fd < 0) throw posixError(EACCES);
    // The status comes from the opened folder, not from its path. The 07777 mask also refuses
    // set-id and sticky bits.
    struct stat folderStatus{};
    if (::fstat(folder->fd, &folderStatus) != 0 || !S_ISDIR(folderStatus.st_mode) || folderStatus.st_uid != owner ||
        (folderStatus.st_mode & 07777) != 0700)
        throw posixError(EPERM);

    // O_NONBLOCK keeps the open from hanging should the name be a FIFO, which the regular-file
    // test below then refuses.
    UniqueFd file(::openat(folder->fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd < 0) throw posixError(EACCES);
    struct stat st{};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner || (st.st_mode & 0777) != 0600 ||
        st.st_nlink != 1 || st.st_size < 1 || st.st_size > exchange::maximumRequestSize)
        throw posixError(EPERM);
    bytes = readAll(file.fd, static_cast<size_t>(st.st_size));
    return ValidatedExchange{owner, directory, requestPath, st.st_dev, st.st_ino, std::move(folder)};
}

void runWithExchange(const ValidatedExchange& exchange, const std::function<void()>& body) {
    const int folder = exchange.folder->fd;
    (void)UniqueFd(::openat(folder, exchange::readyMarkerName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));

    const std::string requestName = path_components::lastComponent(exchange.requestPath);
    auto shouldStop = [folder, requestName, owner = exchange.owner, device = exchange.requestDevice,
                       inode = exchange.requestInode] {
        struct stat st{};
        // Only a regular file of the launching user counts as the cancel marker; a link under that
        // name is not followed.
        if (::fstatat(folder, exchange::cancelMarkerName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == owner)
            return true;
        // A request file that was removed, replaced or given away counts as a
        // stop request: the launching side has gone or taken the folder back.
        if (::fstatat(folder, requestName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
        // Device and inode together identify the file, so a new file under the old name counts as
        // replaced even with equal contents.
        return !S_ISREG(st.st_mode) || st.st_uid != owner || st.st_dev != device || st.st_ino != inode;
    };

    auto progress = std::make_shared<DataTransferProgress>();
    // The order of these locals matters: on the way out the bindings end first, then the publisher
    // joins its thread, and the progress object it reads goes last.
    ProgressPublisher publisher(*progress, folder, exchange.owner);
    auto cancellation = MigrationExecution::bindExternalCancellationCheck(shouldStop);
    TaskBinding<std::shared_ptr<DataTransferProgress>> progressBinding(&TaskContext::progress, progress);
    body();
}

bool runModeIfRequested(const std::vector<std::string>& arguments, const std::string& modeSwitch,
                        const std::function<void(const std::vector<std::string>&)>& run) {
    if (arguments.size() < 2 || arguments[1] != modeSwitch) return false;
    try {
        run(arguments);
    } catch (const Error& error) {
        // The launching side logs what it reads here: a failure in the
        // system's words keeps them, as the log keeps every such failure.
        std::string text = (system_error_text::plainText(error) ? error.description() : localizedDescription(error)) + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        // _Exit runs no destructors or exit handlers, hence the explicit flush before it.
        std::_Exit(1);
    } catch (const std::exception& error) {
        // Standard error is what the person reads: a programmer's message
        // stays in the log.
        std::fprintf(stderr, "%s\n", shown_failure::describe(error).c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    return true;
}

}  // namespace moorwick::PrivilegedAppTransfer
