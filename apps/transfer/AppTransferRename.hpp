#pragma once
// The two renaming primitives a transfer moves objects with: a rename that
// never replaces anything at its target, and an atomic swap of two existing
// paths. A volume that lacks either gets the careful fallback: a plain rename
// only after nothing is found at the target, and a swap through three
// exclusive renames via a hidden `.moorwick-swap-<UUID>` beside the first
// path that undoes itself when a later rename fails.
#include <functional>
#include <string>

namespace moorwick {

class AppTransferRename {
public:
    // The system calls underneath, each 0 or -1 with errno set. Tests replace
    // them to act as a volume without the exclusive or swap form.
    struct Calls {
        std::function<int(const std::string& from, const std::string& to)> renameExclusive;
        std::function<int(const std::string& a, const std::string& b)> exchange;
        std::function<int(const std::string& from, const std::string& to)> rename;
    };
    static Calls systemCalls();

    // Both throw a POSIX error carrying the path concerned (the target for a
    // move, the first path for a swap).
    static void moveExclusively(const std::string& from, const std::string& to, const Calls& calls = systemCalls());
    static void exchange(const std::string& a, const std::string& b, const Calls& calls = systemCalls());
};

}  // namespace moorwick
