#include "apps/relocation/AppMigrationStartBlockChecks.hpp"

#include "apps/transfer/AppTransferError.hpp"
#include "apps/transfer/AppTransferStore.hpp"
#include "platform/portable/PathComponents.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <algorithm>
#include <cerrno>

namespace moorwick::app_migration_start_block {
namespace {

constexpr const char* kChanged = textKey("确认后源应用或目标应用已改变，请重新选择替换。");

bool matches(const std::optional<DataPathIdentity>& recorded, const DataPathIdentity& now) {
    return recorded && recorded->matchesFilesystemObject(now);
}

std::string resolvedPath(const std::string& path) {
    return volume_facts::standardizedPath(path_components::resolvingExistingSymlinks(path));
}

bool stillRunning(const workspace::RunningApplication& app) {
    ShellCommandProcessReference process{app.processID, app.startSeconds, app.startMicroseconds};
    try {
        return ProcessCommandRunner::isRunning(process);
    } catch (const Error&) {
        return true;
    }
}

}  // namespace

void validate(const AppMigrationStartBlock& block) {
    std::optional<DataPathIdentity> destination;
    if (AppTransferStore::exists(block.destination)) destination = DataPathIdentity::capture(block.destination);
    if (!matches(block.sourceIdentity, DataPathIdentity::capture(block.source))) throw AppTransferError(kChanged, block.source);
    if (!matches(block.destinationParentIdentity, DataPathIdentity::capture(path_components::parent(block.destination))))
        throw AppTransferError(kChanged, block.source);
    if (!block.destinationIdentity) {
        if (destination) throw AppTransferError(kChanged, block.source);
    } else if (!destination || !block.destinationIdentity->matchesFilesystemObject(*destination)) {
        throw AppTransferError(kChanged, block.source);
    }
}

std::vector<workspace::RunningApplication> runningApplications(const AppMigrationStartBlock& block) {
    const std::string source = volume_facts::standardizedPath(block.source);
    std::vector<std::string> applications;
    for (const auto& url : block.applicationPaths) applications.push_back(resolvedPath(url));
    std::vector<workspace::RunningApplication> out;
    for (const auto& app : workspace::runningApplications()) {
        if (app.bundleIdentifier &&
            std::find(block.identifiers.begin(), block.identifiers.end(), *app.bundleIdentifier) != block.identifiers.end()) {
            out.push_back(app);
            continue;
        }
        if (app.bundlePath.empty()) continue;
        const std::string bundle = resolvedPath(app.bundlePath);
        if (bundle == source || bundle.rfind(source + "/", 0) == 0 ||
            std::find(applications.begin(), applications.end(), bundle) != applications.end())
            out.push_back(app);
    }
    return out;
}

bool quitAndWait(const AppMigrationStartBlock& block) {
    const auto running = runningApplications(block);
    for (const auto& app : running) {
        if (!stillRunning(app) || workspace::terminate(app) == 0 || errno == ESRCH) continue;
        if (stillRunning(app)) return false;
    }
    for (;;) {
        bool allGone = std::none_of(running.begin(), running.end(), stillRunning);
        if (allGone) break;
        TaskContext::sleep(0.2);
    }
    TaskContext::checkCancellation();
    return runningApplications(block).empty();
}

}  // namespace moorwick::app_migration_start_block
