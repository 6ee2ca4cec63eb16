#pragma once
// Power cuts for store tests. A test whose file name holds "power_cut" runs in
// a world whose home folder is a disk image of its own; cutting that disk's
// power loses everything not yet flushed, as pulling the plug of a Mac would,
// and the disk comes back as after a restart.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace moorwick::test {

// Why the home folder cannot lose power in this process; empty when it can.
std::string homePowerCutUnavailable();

// Cuts the power of the home folder's disk and waits until it is back.
// Returns the tool's error text, empty on success.
std::string cutHomePower();

// Flushes the file systems holding `paths` (each volume once), and no other:
// what a test claims was durable before a cut or a kill. A flush of the whole
// machine would wait for every other process's writes, and for good on any
// file system of the machine that stopped answering. A path that cannot be
// opened or flushed fails the test, naming it.
void flushVolumesOf(const std::vector<std::string>& paths);

// Runs `body` in a child process that is killed at the fault point `step`
// (the names of the durable writer's steps); true when it died there.
bool killedAt(const std::string& step, const std::function<void()>& body);

// Runs `body` in a child process stopped at the fault point `step` while
// `atPause` runs, then let go to its end. The child's exit status; none when
// it never stopped there or did not exit on its own.
std::optional<int> exitAfterPauseAt(const std::string& step, const std::function<void()>& body,
                                    const std::function<void()>& atPause);

// `exitAfterPauseAt` whose child runs `body` (exiting 1 should it throw)
// while "changed" is appended to `file`; `written` says whether the write
// got through.
std::optional<int> appendWhilePausedAt(const std::string& step, const std::function<void()>& body,
                                       const std::string& file, bool& written);

}  // namespace moorwick::test
