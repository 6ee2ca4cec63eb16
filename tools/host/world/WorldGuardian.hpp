#pragma once
// Holds a world's mount namespace from outside the world until the world's
// first process is gone, and only then lets its mounts go.
//
// An exFAT drive's FUSE driver that dies as the last process of the
// namespace would take the namespace's mounts down on its way out, its own
// among them: the kernel asks the driver to end that file system and waits
// for the answer (fuseblk does), while the driver's /dev/fuse descriptor,
// whose release would abort the connection, is closed only after that. The
// driver then waits for itself for good, holding the file system locked, and
// every sync() of the machine waits with it. With the namespace held here, a
// dying driver is never its last holder: its connection ends with its
// descriptor, and the mounts go when the guardian lets go, once nothing of
// the world runs and every connection left is aborted.
//
// The guardian is nobody's child and keeps no descriptor but its own: it
// outlives a killed `moorwick-host`, a runner that ends a test by killing
// its whole process tree does not take it along, and it holds neither the
// world's lock nor the caller's output.
#include "platform/portable/UniqueFd.hpp"

#include <chrono>
#include <optional>
#include <sys/types.h>

namespace moorwick::host {

class WorldGuardian {
public:
    // Starts the guardian of the world whose first process is `world`, a
    // child of this process that has not been waited for. Nothing when it
    // cannot (the reason is printed): the world then ends as its last
    // process leaves it.
    static std::optional<WorldGuardian> start(pid_t world);

    // Letting go of the value lets go of this handle only: the guardian
    // goes on by itself.

    // Waits, up to `bound`, until the guardian has let go of the world's
    // mounts (the world's first process must be gone for that); false when
    // it has not by then.
    bool awaitRelease(std::chrono::milliseconds bound);

private:
    WorldGuardian() = default;
    UniqueFd released_;  // read end of a pipe the guardian holds open until it is done
};

}  // namespace moorwick::host
