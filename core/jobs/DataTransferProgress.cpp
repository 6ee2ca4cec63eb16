/*
 * Merges the reports of a job's workers into one state that readers copy out. Stage changes lift
 * unitFraction to a floor, copied bytes and verified items fill the space above it, and a new unit
 * or a new copy starts again from zero. Activity reports may first gather in a thread-local
 * ActivityBatch, which passes on their sum. transition, resetStageCounters and raise take no lock
 * themselves: the caller must hold it, and the mutex is not recursive.
 */
#include "core/jobs/DataTransferProgress.hpp"

#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/MigrationTaskControl.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <algorithm>

namespace moorwick {

double DataTransferProgress::Snapshot::overallFraction() const {
    // With unitIndex 1, unitFraction 0.5 and unitCount 4 this gives 1.5 / 4 = 0.375. The lower
    // bound of 1 keeps a zero count from dividing.
    return (unitIndex + unitFraction) / std::max(unitCount, 1);
}

DataTransferProgress::DataTransferProgress(Clock clock) : clock_(clock ? std::move(clock) : Clock(&systemUptime)) {
    double t = clock_();
    state_.startedAt = state_.stageStartedAt = state_.lastActivityAt = state_.sampledAt = t;
    rateSampleTime_ = t;
}

DataTransferProgress::Snapshot DataTransferProgress::snapshot() const {
    std::lock_guard lock(lock_);
    Snapshot copy = state_;
    // Stamped by the same clock as the other times, so a reader can subtract lastActivityAt or
    // startedAt from it without a clock of its own.
    copy.sampledAt = clock_();
    return copy;
}

// A lower value is ignored, which is why the resets assign unitFraction directly.
void DataTransferProgress::raise(double fraction) { state_.unitFraction = std::max(fraction, state_.unitFraction); }

// Leaves copiedBytes and rateSampleBytes_ alone; the callers set them, as their right values
// depend on the stage.
void DataTransferProgress::resetStageCounters(double t) {
    state_.stageStartedAt = t;
    state_.lastActivityAt = t;
    state_.currentFile.clear();
    state_.copyBytesPerSecond.reset();
    state_.completedItems = 0;
    state_.expectedItems = 0;
    state_.readBytes = 0;
    rateSampleTime_ = t;
}

void DataTransferProgress::transition(DataTransferStage s, const std::string& d, const std::string& e, double t) {
    // A repeated report of the same step must not restart its counters and times. A change of
    // detail or title alone does count as a new step.
    if (s == state_.stage && d == state_.detail && e == state_.stepTitle) return;
    state_.stage = s;
    // Read before the copying case sets the flag. Before a copy, checks and switches count as
    // preparation and stay near 0.03; after one, the same stages start from 0.55 upwards.
    const bool c = state_.hasStartedCopy;
    const double f = state_.unitFraction;
    switch (s) {
        case DataTransferStage::waiting: raise(0); break;
        case DataTransferStage::preparing: raise(0.01); break;
        case DataTransferStage::scanning: raise(c ? f : 0.05); break;
        case DataTransferStage::copying:
            raise(0.2);
            state_.hasStartedCopy = true;
            break;
        case DataTransferStage::synchronizing: raise(c ? 0.55 : 0.03); break;
        case DataTransferStage::verifying: raise(c ? 0.6 : 0.03); break;
        case DataTransferStage::switching:
            // With tracked entry boundaries the stage makes no jump to 0.88; the fraction stays
            // where it is after a copy.
            if (state_.tracksEntrySwitchBoundaries) raise(c ? f : 0.03);
            else raise(c ? 0.88 : 0.03);
            break;
        case DataTransferStage::cleaning:
            if (c) {
                raise(0.94);
                state_.hasEnteredCleanup = true;
            } else {
                raise(0.03);
            }
            break;
        case DataTransferStage::recovering: raise(f); break;
    }
    state_.detail = d;
    state_.stepTitle = e;
    resetStageCounters(t);
    if (s == DataTransferStage::copying) {
        // A new copying step counts its bytes from zero. Other stages keep copiedBytes, and the
        // rate baseline is set level with it.
        rateSampleBytes_ = 0;
        state_.copiedBytes = 0;
        state_.totalBytes = 0;
    } else {
        rateSampleBytes_ = state_.copiedBytes;
    }
}

void DataTransferProgress::begin(DataTransferStage stage, const std::string& detail, const std::string& currentFile,
                                 const std::string& title) {
    // The control's lock is never held together with this object's lock.
    if (auto control = MigrationExecution::control()) {
        // Switching and recovering turn the critical section on and cleaning clears it; the other
        // stages leave it as it was.
        if (stage == DataTransferStage::switching || stage == DataTransferStage::recovering)
            control->setCriticalSection(true);
        else if (stage == DataTransferStage::cleaning)
            control->clearCriticalSection();
    }
    std::lock_guard lock(lock_);
    transition(stage, detail, title, clock_());
    // Has to follow transition, which clears currentFile when the step changes.
    if (!currentFile.empty() && currentFile != state_.currentFile) {
        state_.currentFile = currentFile;
        state_.lastActivityAt = clock_();
    }
}

void DataTransferProgress::update(const FileCopyProgress& p) {
    std::lock_guard lock(lock_);
    const double t = clock_();
    DataTransferStage shown = p.stage;
    // Without byte progress the report shows as preparing, so it neither lifts the fraction to 0.2
    // nor sets hasStartedCopy.
    if (shown == DataTransferStage::copying && !p.showsByteProgress) shown = DataTransferStage::preparing;
    transition(shown, p.detail, "", t);
    std::string file = p.showsByteProgress ? p.currentFile : std::string();
    // Compared before currentFile and copiedBytes are overwritten below. A report that changes
    // neither leaves lastActivityAt alone, so a stalled copy can be seen.
    if (file != state_.currentFile) state_.lastActivityAt = t;
    else if (shown == DataTransferStage::copying && p.copiedBytes != state_.copiedBytes) state_.lastActivityAt = t;
    state_.currentFile = file;
    if (shown != DataTransferStage::copying) return;
    const int64_t b = std::max<int64_t>(p.copiedBytes, 0);
    // A falling count means the copier started counting again. The baseline moves down with it and
    // the rate becomes unknown instead of negative.
    if (b < state_.copiedBytes) {
        rateSampleTime_ = t;
        rateSampleBytes_ = b;
        // The rate is averaged over at least half a second: 4 MB more after 0.5 s gives 8 MB/s.
        // Until then the previous rate stands.
        state_.copyBytesPerSecond.reset();
    } else if (t - rateSampleTime_ >= 0.5) {
        state_.copyBytesPerSecond = static_cast<double>(b - rateSampleBytes_) / (t - rateSampleTime_);
        rateSampleTime_ = t;
        rateSampleBytes_ = b;
    }
    state_.copiedBytes = b;
    state_.totalBytes = std::max<int64_t>(p.totalBytes, 0);
    // Copying fills 0.2 to 0.55: half the bytes give 0.2 + 0.35 * 0.5 = 0.375. The cap holds when
    // more is copied than the total foretold; an unknown total leaves the fraction alone.
    if (p.totalBytes > 0)
        raise(0.2 + 0.35 * std::min(static_cast<double>(b) / static_cast<double>(state_.totalBytes), 1.0));
}

void DataTransferProgress::configureUnits(const std::vector<std::string>& paths) {
    std::lock_guard lock(lock_);
    unitPaths_.clear();
    // Stored in standardized form because setDirectory looks up a standardized path by plain
    // equality.
    for (const auto& p : paths) unitPaths_.push_back(volume_facts::standardizedPath(p));
    state_.unitCount = paths.empty() ? 1 : static_cast<int>(paths.size());
    state_.unitFraction = 0;
    state_.unitIndex = 0;
}

void DataTransferProgress::setOutcome(const std::string& outcome) {
    std::lock_guard lock(lock_);
    state_.outcome = outcome;
}

void DataTransferProgress::setDirectory(const std::string& path, bool onlyIfUnset) {
    std::lock_guard lock(lock_);
    const std::string p = volume_facts::standardizedPath(path);
    if (onlyIfUnset && !state_.directoryPath.empty()) return;
    state_.directoryPath = p;
    auto it = std::find(unitPaths_.begin(), unitPaths_.end(), p);
    if (it == unitPaths_.end()) return;
    int i = static_cast<int>(it - unitPaths_.begin());
    // Units only move forward: a path of the current or an earlier unit changes directoryPath but
    // keeps index and fraction. For a later unit the copy flags are cleared too, so its stages
    // begin at the low floors.
    if (i <= state_.unitIndex) return;
    state_.unitIndex = i;
    state_.unitFraction = 0;
    state_.hasStartedCopy = state_.tracksEntrySwitchBoundaries = false;
    state_.hasEnteredEntrySwitch = state_.hasEnteredCleanup = false;
}

void DataTransferProgress::verify(DataTransferVerification kind) {
    std::lock_guard lock(lock_);
    const std::string x = explanation(kind), y = title(kind);
    const double t = clock_();
    // Repeating the same kind keeps the counters running; a different text restarts them even
    // though the stage stays verifying.
    if (!(state_.stage == DataTransferStage::verifying && state_.detail == x && state_.stepTitle == y)) {
        state_.stage = DataTransferStage::verifying;
        raise(state_.hasStartedCopy ? 0.6 : 0.03);
        state_.detail = x;
        state_.stepTitle = y;
        resetStageCounters(t);
        rateSampleBytes_ = state_.copiedBytes;
    }
    // These set the range that applyActivity fills as items complete, so they are renewed even
    // when the step itself is unchanged.
    verificationStart_ = startWeight(kind);
    verificationWeight_ = weight(kind);
    if (state_.hasStartedCopy) raise(verificationStart_);
}

void DataTransferProgress::observeNewCopy(bool tracksEntrySwitchBoundaries) {
    std::lock_guard lock(lock_);
    state_.tracksEntrySwitchBoundaries = tracksEntrySwitchBoundaries;
    state_.hasStartedCopy = state_.hasEnteredEntrySwitch = state_.hasEnteredCleanup = false;
    state_.unitFraction = 0;
    rateSampleBytes_ = 0;
    state_.copiedBytes = state_.totalBytes = 0;
    const double t = clock_();
    // Already in a blank preparing step: its times and item counters go on, and the fraction stays
    // at 0 instead of 0.01.
    if (state_.stage == DataTransferStage::preparing && state_.detail.empty() && state_.stepTitle.empty()) return;
    state_.stage = DataTransferStage::preparing;
    raise(0.01);
    state_.detail.clear();
    state_.stepTitle.clear();
    resetStageCounters(t);
}

void DataTransferProgress::observeResumedCopy(bool cleanup) {
    std::lock_guard lock(lock_);
    // The copy happened before this run, so the flag is set by hand; otherwise later stages would
    // use the floors meant for work without a copy.
    state_.hasStartedCopy = true;
    state_.tracksEntrySwitchBoundaries = true;
    if (cleanup) {
        state_.hasEnteredCleanup = true;
        raise(0.94);
    } else {
        raise(0.6);
    }
}

void DataTransferProgress::startTraversal(const std::string& path, int expectedItems) {
    std::lock_guard lock(lock_);
    // Counts restart for each traversal, but unitFraction does not, so a second pass shows no
    // advance until it exceeds the first.
    state_.completedItems = 0;
    state_.expectedItems = std::max(expectedItems, 0);
    state_.readBytes = 0;
    state_.stageStartedAt = clock_();
    std::string standardized = volume_facts::standardizedPath(path);
    auto slash = standardized.rfind('/');
    state_.currentFile = slash == std::string::npos ? standardized : standardized.substr(slash + 1);
    // A path ending in a slash, such as "/", has no last component, so the whole path is shown.
    if (state_.currentFile.empty()) state_.currentFile = standardized;
    state_.lastActivityAt = clock_();
}

namespace {
thread_local DataTransferProgress::ActivityBatch* batching = nullptr;
}

DataTransferProgress::ActivityBatch::ActivityBatch(std::shared_ptr<DataTransferProgress> progress)
    : progress_(std::move(progress)) {
    if (!progress_) return;
    // A nested scope for the same object stays unowned: its destructor does nothing and reports
    // keep going to the outer batch.
    for (auto* b = batching; b; b = b->outer_)
        if (b->progress_ == progress_) return;
    owns_ = true;
    outer_ = batching;
    // The chain is a stack, so scopes must end on the thread that opened them and in reverse
    // order.
    batching = this;
}

DataTransferProgress::ActivityBatch::~ActivityBatch() {
    if (!owns_) return;
    batching = outer_;
    try {
        handOver();
    } catch (...) {
        // A report lost to a failed allocation costs a moment of the display only.
    }
}

void DataTransferProgress::ActivityBatch::handOver() {
    if (!hasFile_ && bytes_ == 0 && items_ == 0) return;
    progress_->applyActivity(hasFile_ ? &file_ : nullptr, bytes_, items_);
    hasFile_ = false;
    bytes_ = 0;
    items_ = 0;
}

void DataTransferProgress::activity(const std::optional<std::string>& file, int64_t bytesRead, bool completedItem) {
    applyOrBatch(file ? &*file : nullptr, bytesRead, completedItem);
}

void DataTransferProgress::activityOf(const std::string& file, int64_t bytesRead, bool completedItem) {
    applyOrBatch(&file, bytesRead, completedItem);
}

void DataTransferProgress::applyOrBatch(const std::string* file, int64_t bytesRead, bool completedItem) {
    // The whole chain is searched, as a batch for another object may lie on top of the one for
    // this object.
    for (auto* b = batching; b; b = b->outer_) {
        if (b->progress_.get() != this) continue;
        if (file && !file->empty()) {
            b->file_ = *file;
            b->hasFile_ = true;
        }
        b->bytes_ += std::max<int64_t>(bytesRead, 0);
        if (completedItem) b->items_ += 1;
        // With small files, 200 items take the lock four times: three handovers of 64 and the last
        // 8 when the scope ends.
        if (b->items_ >= ActivityBatch::kItems || b->bytes_ >= ActivityBatch::kBytes) b->handOver();
        return;
    }
    applyActivity(file && !file->empty() ? file : nullptr, bytesRead, completedItem ? 1 : 0);
}

void DataTransferProgress::applyActivity(const std::string* file, int64_t bytesRead, int completedItems) {
    std::lock_guard lock(lock_);
    if (file) state_.currentFile = *file;
    state_.readBytes += std::max<int64_t>(bytesRead, 0);
    state_.completedItems += completedItems;
    // Items move the fraction only when verifying after a copy with a known count. With start 0.6
    // and weight 0.12, 25 of 100 items give 0.63; extra items stop at 0.72.
    if (state_.stage == DataTransferStage::verifying && state_.hasStartedCopy && state_.expectedItems > 0) {
        double done = std::min(static_cast<double>(state_.completedItems) / state_.expectedItems, 1.0);
        raise(verificationStart_ + verificationWeight_ * done);
    }
    state_.lastActivityAt = clock_();
}

void DataTransferProgress::updateExternalActivity(const std::optional<std::string>& title,
                                                  const std::optional<std::string>& detail,
                                                  const std::string& currentFile, int completedItems,
                                                  int64_t readBytes) {
    std::lock_guard lock(lock_);
    const int n = std::max(completedItems, 0);
    const int64_t r = std::max<int64_t>(readBytes, 0);
    // Worked out before the fields are overwritten. The counts here are totals that replace the
    // old ones, not increments, so an identical report does not pass for activity.
    bool changed = (title && !title->empty() && *title != state_.stepTitle) ||
                   (detail && !detail->empty() && *detail != state_.detail) ||
                   (!currentFile.empty() && currentFile != state_.currentFile) || n != state_.completedItems ||
                   r != state_.readBytes;
    if (title && !title->empty()) state_.stepTitle = *title;
    if (detail && !detail->empty()) state_.detail = *detail;
    if (!currentFile.empty()) state_.currentFile = currentFile;
    state_.completedItems = n;
    state_.readBytes = r;
    if (changed) state_.lastActivityAt = clock_();
}

void DataTransferProgress::withLockedState(const std::function<void(Snapshot&, const Clock&)>& body) {
    std::lock_guard lock(lock_);
    // The body must not call this object's locking methods, which would deadlock. It writes the
    // state directly, past raise, so keeping the fraction from falling is up to the body.
    body(state_, clock_);
}

}  // namespace moorwick
