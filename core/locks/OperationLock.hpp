#pragma once
// The one cross-process lock that every changing operation takes before it
// touches applications, data folders, volumes, signatures or records: an
// exclusive, non-blocking flock on operation.lock in the data folder, with a
// writer-admission check before and after every acquisition. Parts of
// task-center jobs in this process share one counted lease instead of
// locking each other out.
#include "core/locks/OperationBlockage.hpp"
#include "platform/portable/UniqueFd.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace moorwick {

class OperationLock {
public:
    struct Busy {
        int error;
    };
    struct Unavailable {
        int error;
    };
    struct Admission {
        std::shared_ptr<const Error> error;
    };
    using AcquisitionFailure = std::variant<Busy, Unavailable, Admission>;
    enum class DiagnosticScope { global, signature };

    // ~/Library/Application Support/Moorwick/operation.lock
    static std::string defaultFilePath();

    // Without a check, the lock runs WriterAdmission::prepareForWrite for its own folder.
    explicit OperationLock(std::string filePath = defaultFilePath(), std::function<void()> writerAdmissionCheck = {});
    ~OperationLock();
    OperationLock(const OperationLock&) = delete;
    OperationLock& operator=(const OperationLock&) = delete;

    // Takes the lock now or answers false; never waits.
    bool tryAcquire();
    // Tries every 100 ms for at most `seconds`; gives up at once on a
    // writer-admission refusal or when the calling task is cancelled.
    bool acquireWithin(double seconds);
    void release();
    // Runs the admission check again (the lock stays as it is); throws its error.
    void recheckWriterAdmission();
    // Describes the last failed acquisition.
    OperationBlockage diagnosticFailure(DiagnosticScope scope, const std::optional<std::string>& applicationPath) const;

    const std::string& filePath() const { return filePath_; }
    bool isHeld() const;
    std::optional<AcquisitionFailure> lastAcquisitionFailure() const;
    std::optional<std::string> lastAdmissionFailure() const;

private:
    bool checkAdmission();
    std::optional<UniqueFd> openDescriptor(bool recordFailure);
    void recordFlockFailure(int error);

    const std::string filePath_;
    const std::function<void()> writerAdmissionCheck_;
    mutable std::mutex stateLock_;
    int descriptor_ = -1;
    bool managedLease_ = false;
    std::optional<std::string> lastAdmissionFailure_;
    std::optional<AcquisitionFailure> lastAcquisitionFailure_;
};

// The counted leases of task-center jobs, one flocked descriptor per lock path.
class ManagedOperationLeases {
public:
    struct Lease {
        int descriptor = -1;
        int owners = 0;
    };
    static ManagedOperationLeases& shared();

    void release(const std::string& path);
    // Owners of the lease at `path` (0 without one).
    int owners(const std::string& path) const;

private:
    friend class OperationLock;
    mutable std::mutex lock_;
    std::map<std::string, Lease> leases_;
};

}  // namespace moorwick
