// The pure step of the migration preparation: finding the chosen row again
// in a fresh scan and judging its fresh measurement.
#include "data/preparation/AppDataMigrationPreparation.hpp"

#include "core/jobs/TaskContext.hpp"
#include "core/locks/DataOperationSafetyFailure.hpp"
#include "core/log/AppLogger.hpp"
#include "data/model/DataDirStatus.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <algorithm>
#include <set>

namespace moorwick {

namespace {

// Caps how many issues are spelled out in the log, since each one also costs a file health
// summary. The logged issue_count still gives the full number.
constexpr size_t kLoggedIssues = 5;

using volume_facts::standardized;

// Standardized paths in a set, so that the order, repetition or spelling of the members makes no
// difference when two rows are compared.
std::set<std::string> memberPaths(const DataDirItem& item) {
    std::set<std::string> paths;
    for (const auto& member : item.weChatSplitMembers) paths.insert(standardized(member.path));
    return paths;
}

}  // namespace

DataDirItem AppDataMigrationPreparation::refreshedItem(const DataDirItem& item, const DataDirScanResult& result,
                                                       const Measure& measure) {
    if (result.identityIssue) throw Failure::changed();
    const std::string path = standardized(item.path);
    auto found = std::find_if(result.items.begin(), result.items.end(),
                              [&](const DataDirItem& row) { return standardized(row.path) == path; });
    if (found == result.items.end()) throw Failure::changed();
    // The fresh row is judged here, not the caller's, which may be stale. Members must match
    // exactly: a row chosen with members A and B is refused when the scan now finds A alone.
    if (!found->isMigratable || found->status != DataDirStatus::local || memberPaths(*found) != memberPaths(item))
        throw Failure::changed();

    DataDirItem refreshed = *found;
    const DirectorySizeResult measured = measure(refreshed);
    // Comes before the issues are judged, so that a cancelled task ends as a cancellation and not
    // as a refusal or a finished row.
    TaskContext::checkCancellation();
    if (measured.readIssues.empty()) {
        refreshed.applySize(measured);
        return refreshed;
    }

    std::string lines;
    for (size_t i = 0; i < std::min(kLoggedIssues, measured.readIssues.size()); ++i) {
        const auto& issue = measured.readIssues[i];
        if (i) lines += "\n";
        lines += issue.url() + " [permissionDenied=" + (issue.isPermissionDenied() ? "true" : "false") +
                 "]: " + issue.errorDescription() + " | health: " + AppLogger::fileHealthSummary(issue.url());
    }
    AppLogger::shared().logContext("迁移前目录扫描不完整，已阻止迁移",
                                   {{"path", refreshed.path},
                                    {"issue_count", std::to_string(measured.readIssues.size())},
                                    {"issues", lines}},
                                   LogLevel::warn);
    // A refused access is reported ahead of the issues listed before it: with one other issue
    // first and a denied one second, the second is thrown as accessDenied. The list is not empty
    // here, so front() below has an element.
    const auto denied = std::find_if(measured.readIssues.begin(), measured.readIssues.end(),
                                     [](const DataDirReadIssue& issue) { return issue.isPermissionDenied(); });
    if (denied != measured.readIssues.end()) throw DataOperationSafetyFailure::accessDenied(denied->url());
    throw DataOperationSafetyFailure::inspection(measured.readIssues.front().url());
}

}  // namespace moorwick
