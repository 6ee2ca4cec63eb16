#pragma once
// The Secret Service of a world (the keychain's stand-in): a private D-Bus
// session bus for the user, on which the keyring daemon is started on first
// use by bus activation. The activated helper fetches the keyring's password
// from the broker and hands it to the daemon on standard input, so the login
// keyring comes up unlocked and the password never sits in a file the user
// can read.
#include "tools/host/world/WorldUser.hpp"

#include <string>
#include <sys/types.h>
#include <vector>

namespace moorwick::host {

class SessionKeyring {
public:
    SessionKeyring(WorldUser user, std::string hostTool);

    // Writes the bus configuration and activation files and starts the bus
    // as the user; returns once the bus accepts connections.
    void start(const std::vector<std::string>& environment);
    void stop();

    std::string busAddress() const;
    // The user's runtime folder, where the bus listens (as "bus").
    std::string runtimeDir() const;
    // Environment entries for processes of the user.
    std::vector<std::string> environment() const;

    // The keyring password of this world, made on first use (root only).
    static std::string password();
    // Runs the keyring daemon with the password on its standard input; the
    // body of the activated helper. Does not return on success.
    [[noreturn]] static void execDaemon(const std::string& password);

private:
    std::string dataDir() const;

    WorldUser user_;
    std::string hostTool_;
    pid_t bus_ = -1;
};

}  // namespace moorwick::host
