/*
 * Takes and gives back an exclusive flock on one file, so that operations in different processes
 * do not overlap. tryAcquire checks admission, opens the file, locks it without waiting and checks
 * admission again before it keeps the descriptor; acquireWithin repeats that until a deadline.
 * Outside a managed job the descriptor belongs to the OperationLock, inside one to the shared
 * lease table, which counts its owners. Each attempt records why it failed, and diagnosticFailure
 * turns that into an OperationBlockage. stateLock_ guards the object's state and is taken before
 * the table's own mutex.
 */
#include "core/locks/OperationLock.hpp"

#include "core/jobs/CancellationError.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/l10n/Localization.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/files/FileSystem.hpp"

#include <cerrno>
#include <chrono>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {

std::string OperationLock::defaultFilePath() { return user_paths::applicationSupport() + "/operation.lock"; }

OperationLock::OperationLock(std::string filePath, std::function<void()> writerAdmissionCheck)
    : filePath_(std::move(filePath)),
      writerAdmissionCheck_(writerAdmissionCheck
                                ? std::move(writerAdmissionCheck)
                                : std::function<void()>([folder = path_components::parent(filePath_)] {
                                      // The folder comes from filePath_, not from the parameter,
                                      // which has been moved from by now. This relies on filePath_
                                      // being declared before writerAdmissionCheck_.
                                      WriterAdmission::prepareForWrite(folder);
                                  })) {}

OperationLock::~OperationLock() { release(); }

// Runs with stateLock_ held, so the check must not call back into this lock. A refusal is recorded
// both as text, which makes acquireWithin give up, and as an error for diagnosticFailure.
bool OperationLock::checkAdmission() {
    try {
        writerAdmissionCheck_();
    } catch (const Error& e) {
        // A cancelled task is no refused admission: it goes on to the task.
        if (CancellationError::matches(e)) throw;
        auto* admission = dynamic_cast<const WriterAdmissionError*>(&e);
        lastAdmissionFailure_ = admission ? admission->errorDescription() : localizedDescription(e);
        lastAcquisitionFailure_ = Admission{std::make_shared<const Error>(e)};
        return false;
    } catch (const std::exception& e) {
        // Wrapped so that an Admission failure holds an Error whatever the check threw.
        Error wrapped(error_domain::cocoa, cocoa_code::fileWriteUnknown, e.what());
        lastAdmissionFailure_ = e.what();
        lastAcquisitionFailure_ = Admission{std::make_shared<const Error>(wrapped)};
        return false;
    }
    lastAdmissionFailure_.reset();
    return true;
}

std::optional<UniqueFd> OperationLock::openDescriptor(bool recordFailure) {
    const std::string folder = path_components::parent(filePath_);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        // The open below reports what is wrong.
        ignoreFailure([&] {
            user_paths::createDirectories(folder);
        });
    }
    // O_NOFOLLOW refuses a symbolic link in the file's place. O_CLOEXEC keeps the descriptor out
    // of programs started later, which would otherwise hold the flock on after this process closes
    // it.
    UniqueFd file(files::open(filePath_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.fd < 0) {
        if (recordFailure) lastAcquisitionFailure_ = Unavailable{errno};
        return std::nullopt;
    }
    bool inspected = files::fstat(file.fd, &st) == 0;
    if (!inspected || !S_ISREG(st.st_mode)) {
        // A successful fstat sets no errno, so a file of the wrong kind is reported as EINVAL.
        int error = inspected ? EINVAL : errno;
        if (recordFailure) lastAcquisitionFailure_ = Unavailable{error};
        return std::nullopt;
    }
    return file;
}

void OperationLock::recordFlockFailure(int error) {
    if (error == EWOULDBLOCK) lastAcquisitionFailure_ = Busy{error};
    else lastAcquisitionFailure_ = Unavailable{error};
}

// The deadline is looked at only after a failed try, so even 0 seconds makes one attempt. With
// 0.25, tries fall near 0, 100, 200 and 300 ms, and the last failure ends the wait. A busy or
// unusable file is tried again.
bool OperationLock::acquireWithin(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (tryAcquire()) return true;
        if (lastAdmissionFailure() || TaskContext::isTaskCancelled()) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool OperationLock::tryAcquire() {
    std::lock_guard state(stateLock_);
    lastAcquisitionFailure_.reset();
    // Checked even when the lock is already held: a refusal then answers false while isHeld stays
    // true. Repeated successful calls are not counted, so one release undoes them.
    if (!checkAdmission()) return false;
    if (descriptor_ >= 0 || managedLease_) return true;

    if (MigrationExecution::managed()) {
        const std::string path = volume_facts::standardizedPath(filePath_);
        auto& leases = ManagedOperationLeases::shared();
        bool result = false;
        {
            // Held from the search to the insertion, so two jobs cannot both open the file. Two
            // separate opens conflict under flock even within one process, and the second job
            // would find the lock busy.
            std::lock_guard lock(leases.lock_);
            auto it = leases.leases_.find(path);
            if (it != leases.leases_.end()) {
                it->second.owners += 1;
                result = true;
            } else if (auto file = openDescriptor(true)) {
                // Closing the file drops the flock: a refusal (or a
                // cancellation) never leaves the lock held.
                if (files::flock(file->fd, LOCK_EX | LOCK_NB) != 0) {
                    recordFlockFailure(errno);
                } else if (checkAdmission()) {
                    // Ownership passes to the table; the -1 left behind keeps the local UniqueFd
                    // from closing the descriptor.
                    leases.leases_[path] = {std::exchange(file->fd, -1), 1};
                    result = true;
                }
            }
        }
        managedLease_ = result;
        return result;
    }

    auto file = openDescriptor(true);
    if (!file) return false;
    if (files::flock(file->fd, LOCK_EX | LOCK_NB) != 0) {
        recordFlockFailure(errno);
        return false;
    }
    // Closing the file drops the flock: a refusal (or a cancellation) never
    // leaves the lock held.
    if (!checkAdmission()) return false;
    descriptor_ = std::exchange(file->fd, -1);
    return true;
}

void OperationLock::release() {
    std::lock_guard state(stateLock_);
    // Goes by how the lock was taken, not by whether the caller is in a managed job now. Without a
    // held lock nothing happens, so the destructor can call this freely.
    if (managedLease_) {
        ManagedOperationLeases::shared().release(volume_facts::standardizedPath(filePath_));
        managedLease_ = false;
    } else if (descriptor_ >= 0) {
        // The lock's own descriptor, given back with the lock, not with the object.
        files::flock(descriptor_, LOCK_UN);
        ::close(descriptor_);
        descriptor_ = -1;
    }
}

void OperationLock::recheckWriterAdmission() {
    std::lock_guard state(stateLock_);
    try {
        writerAdmissionCheck_();
    } catch (const Error& e) {
        auto* admission = dynamic_cast<const WriterAdmissionError*>(&e);
        lastAdmissionFailure_ = admission ? admission->errorDescription() : localizedDescription(e);
        throw;
    }
    lastAdmissionFailure_.reset();
}

OperationBlockage OperationLock::diagnosticFailure(DiagnosticScope scope,
                                                   const std::optional<std::string>& applicationPath) const {
    std::lock_guard state(stateLock_);
    OperationBlockage::Fields f;
    f.applicationPath = applicationPath;
    f.lockPath = filePath_;
    // Stands also when no failure is recorded. The scope matters only for a busy lock.
    f.reason = OperationBlockage::Reason::lockUnavailable;
    if (lastAcquisitionFailure_) {
        if (auto* busy = std::get_if<Busy>(&*lastAcquisitionFailure_)) {
            f.reason = scope == DiagnosticScope::global ? OperationBlockage::Reason::globalLockBusy
                                                        : OperationBlockage::Reason::signatureLockBusy;
            f.systemErrorCode = busy->error;
        } else if (auto* unavailable = std::get_if<Unavailable>(&*lastAcquisitionFailure_)) {
            f.systemErrorCode = unavailable->error;
        } else if (auto* admission = std::get_if<Admission>(&*lastAcquisitionFailure_)) {
            f.reason = OperationBlockage::Reason::writerAdmission;
            auto* w = dynamic_cast<const WriterAdmissionError*>(admission->error.get());
            f.admissionReason = w ? w->errorDescription() : localizedDescription(*admission->error);
            f.underlyingError = admission->error;
        }
    }
    return OperationBlockage(std::move(f));
}

bool OperationLock::isHeld() const {
    std::lock_guard state(stateLock_);
    return descriptor_ >= 0 || managedLease_;
}

std::optional<OperationLock::AcquisitionFailure> OperationLock::lastAcquisitionFailure() const {
    std::lock_guard state(stateLock_);
    return lastAcquisitionFailure_;
}

std::optional<std::string> OperationLock::lastAdmissionFailure() const {
    std::lock_guard state(stateLock_);
    return lastAdmissionFailure_;
}

ManagedOperationLeases& ManagedOperationLeases::shared() {
    static ManagedOperationLeases instance;
    return instance;
}

// With two owners the first release only lowers the count to 1; the second unlocks, closes and
// erases the entry. An unknown path is ignored.
void ManagedOperationLeases::release(const std::string& path) {
    std::lock_guard lock(lock_);
    auto it = leases_.find(path);
    if (it == leases_.end()) return;
    if (it->second.owners <= 1) {
        // The last job sharing the lease gives the shared descriptor back.
        files::flock(it->second.descriptor, LOCK_UN);
        ::close(it->second.descriptor);
        leases_.erase(it);
    } else {
        it->second.owners -= 1;
    }
}

int ManagedOperationLeases::owners(const std::string& path) const {
    std::lock_guard lock(lock_);
    auto it = leases_.find(path);
    return it == leases_.end() ? 0 : it->second.owners;
}

}  // namespace moorwick
