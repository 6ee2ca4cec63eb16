#pragma once
// What the progress card of a running data-folder job shows for one
// snapshot of its progress: the target line and folder counter, the stage
// shown (the job's own marks of its switch and cleanup win over the stage
// it reports), the copy fraction, the statistics line, the stall notice and
// the elapsed times. Everything follows from the snapshot; the card holds
// no timer, its owner hands it a newer snapshot.
#include "core/jobs/DataTransferProgress.hpp"

#include <optional>
#include <string>

namespace moorwick {

struct DataDirProgressModel {
    static constexpr double stallAfterSeconds = 15;
    static constexpr double rateFreshSeconds = 3;

    DataTransferProgress::Snapshot snapshot;

    DataTransferStage shownStage() const;
    // Only while copying with a known total; between 0 and 1.
    std::optional<double> copyFraction() const;
    double idleTime() const { return snapshot.sampledAt - snapshot.lastActivityAt; }

    // "当前应用：%@" for an application bundle, else "当前目录：%@"; empty without a folder.
    std::string targetText() const;
    // "2 / 5" for a job of several folders.
    std::optional<std::string> counterText() const;
    std::string stageTitle() const;
    std::string explanation() const;

    struct Statistics {
        std::string left;
        std::optional<std::string> right;
        bool operator==(const Statistics&) const = default;
    };
    std::optional<Statistics> statistics() const;
    std::optional<std::string> stallNotice() const;
    std::string elapsedText() const;
    std::string stageElapsedText() const;

    // 0:05, 59:59, 1:00:00; negative counts as 0.
    static std::string duration(double seconds);
};

}  // namespace moorwick
