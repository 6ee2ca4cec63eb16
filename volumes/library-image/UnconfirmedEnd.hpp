#pragma once
// A disk tool or helper child that outlived its deadline and whose end could
// not be confirmed may still be working on the image: its caller waits for
// it, checking once a second, before it lets other operations at the image.
// The wait has a limit all the same, so that one hung tool fails its step
// instead of holding every operation of the program behind the lock.
#include "core/process/ShellCommandResult.hpp"

namespace moorwick::unconfirmed_end {

// How long a process whose end was not confirmed is waited for.
inline constexpr double waitLimit = 60;

// Whether the process ended within `limit` seconds. The wait ignores the
// task's cancellation: a cancelled caller still must not leave the tool
// running behind the lock. A check that cannot tell counts as running.
bool waitForEnd(const ShellCommandProcessReference& process, double limit = waitLimit);

}  // namespace moorwick::unconfirmed_end
