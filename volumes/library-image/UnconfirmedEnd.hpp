#pragma once
// A disk tool or helper child that outlived its deadline and whose end could
// not be confirmed may still be working on the image: its caller waits for
// it, checking once a second, before it lets other operations at the image.
// The wait has no limit: releasing the lock while the tool may still write to
// the image would let the next operation meet a half-detached or half-mounted
// image, where a hung tool only holds the program's operations until it ends
// or the user ends it.
#include "core/process/ShellCommandResult.hpp"

#include <limits>

namespace moorwick::unconfirmed_end {

// How long a process whose end was not confirmed is waited for: until it ends.
inline constexpr double waitLimit = std::numeric_limits<double>::infinity();

// Whether the process ended within `limit` seconds. The wait ignores the
// task's cancellation: a cancelled caller still must not leave the tool
// running behind the lock. A check that cannot tell counts as running.
bool waitForEnd(const ShellCommandProcessReference& process, double limit = waitLimit);

}  // namespace moorwick::unconfirmed_end
