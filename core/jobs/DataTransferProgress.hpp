#pragma once
// The progress of one running job: stage, step texts, folder and file, item
// and byte counts, copy rate and a fraction that never goes backwards within
// a unit of work. Writers are the job's workers; readers take consistent
// copies (`snapshot`). All state lives behind one lock.
#include "core/jobs/DataTransferStage.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class DataTransferProgress {
public:
    struct Snapshot {
        DataTransferStage stage = DataTransferStage::waiting;
        std::string detail;
        std::string stepTitle;
        std::string directoryPath;
        std::string currentFile;
        int completedItems = 0;
        int expectedItems = 0;
        int64_t readBytes = 0;
        int64_t copiedBytes = 0;
        int64_t totalBytes = 0;
        std::optional<double> copyBytesPerSecond;
        double unitFraction = 0;
        int unitIndex = 0;
        int unitCount = 1;
        bool hasStartedCopy = false;
        bool tracksEntrySwitchBoundaries = false;
        bool hasEnteredEntrySwitch = false;
        bool hasEnteredCleanup = false;
        double startedAt = 0;
        double stageStartedAt = 0;
        double lastActivityAt = 0;
        double sampledAt = 0;
        // What the work did once it ended well, in the reader's language
        // (where the application went, the space it freed); empty: nothing
        // to tell beyond the job's status.
        std::string outcome;

        // The job's overall fraction: (unit index + unit fraction) / unit count.
        double overallFraction() const;
    };

    using Clock = std::function<double()>;
    explicit DataTransferProgress(Clock clock = {});

    Snapshot snapshot() const;

    void begin(DataTransferStage stage, const std::string& detail = "", const std::string& currentFile = "",
               const std::string& title = "");
    void update(const FileCopyProgress& progress);
    void configureUnits(const std::vector<std::string>& paths);
    void setDirectory(const std::string& path, bool onlyIfUnset);
    void setOutcome(const std::string& outcome);
    void verify(DataTransferVerification kind);
    void observeNewCopy(bool tracksEntrySwitchBoundaries);
    void observeResumedCopy(bool cleanup);
    void startTraversal(const std::string& path, int expectedItems);
    void activity(const std::optional<std::string>& file, int64_t bytesRead, bool completedItem);
    // The same for a file named by a text the caller holds, copied only
    // where it is kept (a walk reports every object it records).
    void activityOf(const std::string& file, int64_t bytesRead, bool completedItem);

    // Holds this thread's activity reports to one progress object and hands
    // them over together: when the scope ends, or as soon as they add up to
    // enough items or bytes that a reader of the progress should see them.
    // A walk over many small files then takes the lock, shared by every
    // reader of the job, once a batch instead of for each report. A scope
    // opened for an object this thread already batches adds nothing.
    class ActivityBatch {
    public:
        explicit ActivityBatch(std::shared_ptr<DataTransferProgress> progress);
        ~ActivityBatch();
        ActivityBatch(const ActivityBatch&) = delete;
        ActivityBatch& operator=(const ActivityBatch&) = delete;

    private:
        friend class DataTransferProgress;
        static constexpr int kItems = 64;
        static constexpr int64_t kBytes = 8 << 20;
        void handOver();

        std::shared_ptr<DataTransferProgress> progress_;
        ActivityBatch* outer_ = nullptr;
        bool owns_ = false;
        std::string file_;
        bool hasFile_ = false;
        int64_t bytes_ = 0;
        int items_ = 0;
    };
    void updateExternalActivity(const std::optional<std::string>& title, const std::optional<std::string>& detail,
                                const std::string& currentFile, int completedItems, int64_t readBytes);

    // For services that adjust several fields at once (the verified removal):
    // runs `body` with the state and the clock while holding the lock.
    void withLockedState(const std::function<void(Snapshot& state, const Clock& clock)>& body);

    // Runs `operation` with this object and a timing session bound to the
    // running task (see DataTransferSession); the operation receives a handler
    // that feeds copier reports into this object.
    template <typename Operation>
    auto track(Operation&& operation) -> decltype(operation(std::declval<std::function<void(const FileCopyProgress&)>>()));

private:
    void transition(DataTransferStage stage, const std::string& detail, const std::string& title, double t);
    void resetStageCounters(double t);
    void raise(double fraction);
    void applyActivity(const std::string* file, int64_t bytesRead, int completedItems);
    void applyOrBatch(const std::string* file, int64_t bytesRead, bool completedItem);

    mutable std::mutex lock_;
    Clock clock_;
    Snapshot state_;
    double rateSampleTime_ = 0;
    int64_t rateSampleBytes_ = 0;
    std::vector<std::string> unitPaths_;
    double verificationStart_ = 0.6;
    double verificationWeight_ = 0.12;
};

}  // namespace moorwick

#include "core/jobs/DataTransferSession.hpp"
