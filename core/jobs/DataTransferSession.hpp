#pragma once
// The timing record of one data operation: exclusive time per phase, bytes
// read for content hashes, and the operation's cache of volume passphrases.
// It is found through the running task's context, so nested code adds to it
// without being handed it; the outermost run logs its figures at level PERF.
#include "core/jobs/OperationPassphraseCache.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "core/jobs/TaskContext.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace moorwick {

enum class DataTransferPhase : int { preparation, scan, copy, verification, switching, cleanup };

class DataTransferSession {
public:
    using Phase = DataTransferPhase;
    static constexpr Phase allPhases[] = {Phase::preparation, Phase::scan,      Phase::copy,
                                          Phase::verification, Phase::switching, Phase::cleanup};
    static std::string rawValue(Phase phase);
    // Case-sensitive; nullopt for any other text.
    static std::optional<Phase> phaseFromRawValue(const std::string& raw);

    // Phases are timed by `clock` (seconds), the system's uptime when none is given.
    explicit DataTransferSession(std::function<double()> clock = {});

    const std::shared_ptr<OperationPassphraseCache>& volumePassphrases() const { return volumePassphrases_; }

    double now() const { return clock_(); }
    void record(Phase phase, double elapsed, std::optional<Phase> parent);
    void recordHashReadBytes(int64_t count);
    // Every phase (negative sums shown as 0) and "hashReadBytes".
    std::map<std::string, double> measurements() const;

    static std::shared_ptr<DataTransferSession> current() { return TaskContext::current().session; }
    static std::shared_ptr<DataTransferProgress> progress() { return TaskContext::current().progress; }
    static bool isMeasuring(Phase phase) { return TaskContext::current().phase == phase; }

    // Runs `operation` in a session: a new one when none is bound (logged when
    // the operation ends, also on failure), else the enclosing one.
    template <typename Operation>
    static auto run(Operation&& operation) -> decltype(operation());

    // Runs `operation` with `phase` bound and adds its time to the session.
    template <typename Operation>
    static auto measure(Phase phase, Operation&& operation) -> decltype(operation());

    // Writes the PERF entry "数据操作分阶段耗时".
    void logMeasurements() const;

private:
    static void beginPreparingStage();
    // What the operation's threads freed is still held by the allocator,
    // pool by pool; the operation is over, so it goes back to the system.
    static void end();

    std::function<double()> clock_;
    std::shared_ptr<OperationPassphraseCache> volumePassphrases_;
    mutable std::mutex lock_;
    std::map<Phase, double> durations_;
    int64_t hashReadBytes_ = 0;
};

template <typename Operation>
auto DataTransferSession::measure(Phase phase, Operation&& operation) -> decltype(operation()) {
    struct Recorder {
        Phase phase;
        std::optional<Phase> parent;
        std::shared_ptr<DataTransferSession> session;
        double start;
        ~Recorder() {
            if (session) session->record(phase, session->now() - start, parent);
        }
    };
    auto session = TaskContext::current().session;
    const double start = session ? session->now() : 0;
    Recorder recorder{phase, TaskContext::current().phase, std::move(session), start};
    TaskBinding<std::optional<Phase>> binding(&TaskContext::phase, phase);
    return operation();
}

template <typename Operation>
auto DataTransferSession::run(Operation&& operation) -> decltype(operation()) {
    if (TaskContext::current().session) return operation();
    struct EndOfRun {
        std::shared_ptr<DataTransferSession> session;
        ~EndOfRun() {
            session->logMeasurements();
            session.reset();
            end();
        }
    } end{std::make_shared<DataTransferSession>()};
    TaskBinding<std::shared_ptr<DataTransferSession>> binding(&TaskContext::session, end.session);
    beginPreparingStage();
    return measure(Phase::preparation, std::forward<Operation>(operation));
}

}  // namespace moorwick

#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/MigrationTaskControl.hpp"

namespace moorwick {

template <typename Operation>
auto DataTransferProgress::track(Operation&& operation)
    -> decltype(operation(std::declval<std::function<void(const FileCopyProgress&)>>())) {
    struct LeaveCriticalSection {
        ~LeaveCriticalSection() {
            if (auto control = TaskContext::current().control) control->clearCriticalSection();
        }
    } leave;
    // The progress object is referenced by the job that owns it and outlives this call.
    std::shared_ptr<DataTransferProgress> self(std::shared_ptr<DataTransferProgress>(), this);
    TaskBinding<std::shared_ptr<DataTransferProgress>> binding(&TaskContext::progress, self);
    std::function<void(const FileCopyProgress&)> handler = [this](const FileCopyProgress& p) { update(p); };
    return DataTransferSession::run([&] { return operation(handler); });
}

}  // namespace moorwick
