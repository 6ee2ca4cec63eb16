/*
 * Keeps the disk command rights as one word in a policy file, read afresh at each query, so a
 * change counts from the next query on.
 */
#include "tools/host/broker/DiskCommandPolicy.hpp"

#include "tools/host/broker/PolicyFile.hpp"
#include "tools/host/client/HostError.hpp"

#include <cerrno>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::host {

std::string diskCommandRightsName(DiskCommandRights rights) {
    return rights == DiskCommandRights::administrator ? "administrator" : "user";
}

// Matches exactly, so "Administrator" throws; these spellings must stay those of
// diskCommandRightsName, or current() would not recognise what set() stored.
DiskCommandRights diskCommandRightsFromName(const std::string& name) {
    if (name == "user") return DiskCommandRights::user;
    if (name == "administrator") return DiskCommandRights::administrator;
    throw HostError(HostErrorCode::invalidRequest, "unknown disk command policy " + name + " (user or administrator)");
}

DiskCommandPolicy::DiskCommandPolicy(std::string policyPath) : policyPath_(std::move(policyPath)) {}

DiskCommandRights DiskCommandPolicy::current() const {
    const auto word = policy_file::read(policyPath_);
    if (!word) return DiskCommandRights::user;
    try {
        return diskCommandRightsFromName(*word);
    } catch (const HostError&) {
        // An unknown word, say "admin", counts as no policy instead of failing the query.
        return DiskCommandRights::user;
    }
}

void DiskCommandPolicy::set(DiskCommandRights rights) const {
    // A failed write throws and leaves the earlier word in force, since the file is replaced only
    // by a final rename.
    policy_file::write(policyPath_, diskCommandRightsName(rights), "disk command policy");
}

}  // namespace moorwick::host
