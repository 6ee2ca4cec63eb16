#include "tools/host/broker/DiskCommandPolicy.hpp"

#include "tools/host/client/HostError.hpp"

#include <cerrno>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::host {

std::string diskCommandRightsName(DiskCommandRights rights) {
    return rights == DiskCommandRights::administrator ? "administrator" : "user";
}

DiskCommandRights diskCommandRightsFromName(const std::string& name) {
    if (name == "user") return DiskCommandRights::user;
    if (name == "administrator") return DiskCommandRights::administrator;
    throw HostError(HostErrorCode::invalidRequest, "unknown disk command policy " + name + " (user or administrator)");
}

DiskCommandPolicy::DiskCommandPolicy(std::string policyPath) : policyPath_(std::move(policyPath)) {}

DiskCommandRights DiskCommandPolicy::current() const {
    std::ifstream in(policyPath_);
    std::string word;
    if (!(in >> word)) return DiskCommandRights::user;
    try {
        return diskCommandRightsFromName(word);
    } catch (const HostError&) {
        return DiskCommandRights::user;
    }
}

void DiskCommandPolicy::set(DiskCommandRights rights) const {
    const std::string temporary = policyPath_ + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << diskCommandRightsName(rights) << "\n";
        if (!out) throw systemFailure("cannot write the disk command policy", errno);
    }
    ::chmod(temporary.c_str(), 0644);
    if (::rename(temporary.c_str(), policyPath_.c_str()) != 0)
        throw systemFailure("cannot write the disk command policy", errno);
}

}  // namespace moorwick::host
