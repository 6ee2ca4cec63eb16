#pragma once
// The account of the machine that asked for the world: the user sudo ran it
// for, or the caller itself. What it names (a display's cookie, a
// compositor's socket) is its own to show, never the machine root's: it is
// reached with that account's rights.
#include <optional>
#include <string>
#include <sys/types.h>

namespace moorwick::host {

// SUDO_UID when the machine's root runs the world, else the real uid.
uid_t invokingUid();

// The bytes of the regular file `path`, read by a child process with the
// invoking user's ids and groups (never the machine root's rights, unless
// root itself asked). None, with `why` said, when that user cannot open it,
// it is no regular file, or it holds more than `limit` bytes.
std::optional<std::string> readAsInvokingUser(const std::string& path, size_t limit, std::string& why);

}  // namespace moorwick::host
