/*
 * Answers two yes-or-no questions about a custom pair by matching its standardized paths against
 * transfer groups and link records. Neither function changes anything, and both answer false
 * unless every condition is met.
 */
#include "data/custom/CustomDirRecoveryEligibility.hpp"

#include "platform/volumes/VolumeFacts.hpp"
#include "records/DataPathIdentity.hpp"
#include "records/DataPathTopology.hpp"

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>

namespace moorwick::custom_dir_recovery_eligibility {

namespace {
std::string standardized(const std::string& path) { return volume_facts::standardizedPath(path); }
}  // namespace

bool isRetainedExternalCopy(const CustomDirConfig& config, const std::vector<DataTransferGroup>& groups) {
    const std::string local = standardized(config.localPath);
    const std::string destination = config.externalDestinationPath();
    for (const auto& group : groups) {
        if (!group.isLinear) continue;
        const bool awaitingDecision = std::all_of(group.transfers.begin(), group.transfers.end(),
                                                  [](const auto& t) { return t.isDataSwitchComplete(); });
        if (!awaitingDecision) continue;
        // The current transfer decides the direction: a chain whose current transfer is not a
        // restore does not count, even if it kept a copy at the destination.
        if (group.currentTransfer.direction != DataTransferRecord::Direction::restore) continue;
        if (standardized(group.currentTransfer.originalPath) != local) continue;
        for (const auto& copy : group.retainedCopies())
            if (copy.path && standardized(*copy.path) == destination) return true;
    }
    return false;
}

bool canRestoreMissingSource(const CustomDirConfig& config, const std::vector<ManagedDataLinkRecord>& managedLinks) {
    const std::string local = standardized(config.localPath);
    // Only when nothing at all is there: a folder, a file or a dangling link
    // is something, and an unreadable path is not known to be empty.
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as present. Errors other than ENOENT,
    // such as a denied permission, also end in false. errno is read only after lstat has failed.
    if (::lstat(local.c_str(), &st) == 0 || errno != ENOENT) return false;
    // The first record for the path decides; a later one with a better destination is not tried.
    const auto record = std::find_if(managedLinks.begin(), managedLinks.end(),
                                     [&](const auto& link) { return standardized(link.originalPath) == local; });
    if (record == managedLinks.end()) return false;
    const std::string destination = config.externalDestinationPath();
    if (DataPathTopology::relationship(record->destinationPath, destination) != DataPathTopology::Relationship::same)
        return false;
    try {
        // An equal path is not enough, since another folder may have been put there since; the
        // object must also match the recorded identity.
        return record->destinationIdentity.matchesFilesystemObject(DataPathIdentity::capture(destination));
    } catch (const std::exception&) {
        return false;  // nothing there, or it cannot be examined: not the recorded copy
    }
}

}  // namespace moorwick::custom_dir_recovery_eligibility
