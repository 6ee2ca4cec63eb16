#pragma once
// The ordinary user a world runs its program as, shaped like the first
// account on a Mac: uid 501, primary group staff (20), member of admin (80)
// and everyone (12), home folder /Users/<name>.
#include <string>
#include <sys/types.h>
#include <vector>

namespace moorwick::host {

struct WorldUser {
    std::string name = "tester";
    uid_t uid = 501;
    gid_t gid = 20;
    std::vector<gid_t> groups{20, 12, 80};
    std::string home() const { return "/Users/" + name; }
};

inline constexpr gid_t staffGroup = 20;
inline constexpr gid_t adminGroup = 80;
inline constexpr gid_t wheelGroup = 0;

}  // namespace moorwick::host
