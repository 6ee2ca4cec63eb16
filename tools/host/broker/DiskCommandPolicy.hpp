#pragma once
// Whether the world's user may change disks and volumes on their own (an
// administrator of an older system) or only with administrator rights (a
// system whose disk utility refuses a plain user with kDAReturnNotPrivileged).
// Tests set it to drive the program's privileged retries; reading needs no
// rights, the broker alone enforces it.
#include <string>

namespace moorwick::host {

enum class DiskCommandRights { user, administrator };

std::string diskCommandRightsName(DiskCommandRights rights);
// Throws HostError(invalidRequest) for an unknown name.
DiskCommandRights diskCommandRightsFromName(const std::string& name);

class DiskCommandPolicy {
public:
    explicit DiskCommandPolicy(std::string policyPath);

    // "user" when no policy was set.
    DiskCommandRights current() const;
    void set(DiskCommandRights rights) const;

private:
    std::string policyPath_;
};

}  // namespace moorwick::host
