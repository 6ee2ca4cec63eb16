#pragma once
// What the window's progress card shows of the moves: the batch of jobs the
// window just handed to the task center (or the one job the user asked to
// see), the first of them still unfinished with its phase, bytes and file,
// and, once every followed job has ended, the result to tell. Plain values
// over the task center: no widget, read on the interface thread.
#include "ui/kit/ProgressOverlayValues.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class MigrationJob;
class MigrationTaskCenter;

class MoveProgress {
public:
    explicit MoveProgress(MigrationTaskCenter* center) : center_(center) {}

    // A batch was handed over, in order: the card follows it (jobs of a
    // batch still followed stay followed).
    void follow(const std::vector<std::string>& jobIDs);
    // The user asked to see a job (a row's "查看进度", a notification): shown even after "hide".
    void show(const std::string& jobID);
    // The card goes; the jobs are still followed for their result.
    void hide() { hidden_ = true; }
    bool isHidden() const { return hidden_; }
    bool isFollowing() const { return !followed_.empty(); }
    bool follows(const std::string& jobID) const;

    // The job the card shows: the first unfinished followed one.
    std::shared_ptr<MigrationJob> shownJob() const;
    // Cancels the job shown.
    void cancelShown();
    // Whether a cancel can still change what the job shown does: not once
    // it removes the old copy (the application is already in its new place,
    // and a cancel then would only leave that copy behind), nor while a
    // cancel is already under way.
    bool canCancelShown() const;
    // None while hidden or when nothing unfinished is followed.
    std::optional<ProgressOverlayValues> values() const;

    struct Result {
        bool succeeded = false;
        std::string title;    // source text
        std::string message;  // translated
    };
    // Once, when every followed job has ended; the following stops.
    std::optional<Result> takeResult();

private:
    // What the card last showed of a job's copy, and, for a job cancelled
    // before it switched the application's place, the amounts it showed
    // when the cancel was seen: the copy ends there, and what the job then
    // removes is its own partial copy, not an old one.
    struct Seen {
        int64_t copiedBytes = 0;
        int64_t totalBytes = 0;
        bool switched = false;
    };
    void observe(const MigrationJob& job) const;

    MigrationTaskCenter* center_;
    std::vector<std::string> followed_;
    bool hidden_ = false;
    mutable std::map<std::string, Seen> seen_;
    mutable std::map<std::string, Seen> cancelledCopy_;
};

}  // namespace moorwick
