#pragma once
// The platform's network file system client: mounting an SMB share without
// any user interface, with the credentials the user's keychain keeps for its
// server. The system chooses the mount point (normally /Volumes/<share>).
#include "platform/keychain/GenericPasswordStore.hpp"

#include <optional>
#include <string>

namespace moorwick::netfs {

// Status values of a mount, as the system's network file system gives them.
namespace status {
inline constexpr int success = 0;
inline constexpr int notSupported = 45;     // ENOTSUP: no client for the share
inline constexpr int authentication = 80;   // EAUTH: the server refused the credentials
inline constexpr int badURL = 22;           // EINVAL
inline constexpr int failed = 5;            // EIO
}  // namespace status

// The keychain item of a server's password for a user: service
// "smb://<host>[:<port>]" (host in lower case), account the user's name.
keychain::ItemQuery credentialItem(const std::string& host, const std::optional<std::string>& port,
                                   const std::string& user);

// Mounts smb://[user@]host[:port]/share. With a user name the keychain's
// password for it is used; without one the share is mounted as a guest.
// Never asks anything of the person. Returns a status above.
int mountURLSync(const std::string& url, keychain::GenericPasswordStore& keychain);

}  // namespace moorwick::netfs
