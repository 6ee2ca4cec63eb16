#pragma once
// Starting the program's own executable once more, as root after the user
// authenticates, in one of its two privileged modes, and waiting for it. The
// request travels in a private exchange folder made for this one launch and
// removed whatever the outcome; the caller learns when the privileged side
// has validated the request, follows its progress, and gets either a normal
// return (the swap or removal is done), the cancellation error (the user
// dismissed the password dialog or the job was cancelled), or an error whose
// text the user reads.
#include "core/elevation/AdministratorAuthorization.hpp"
#include "platform/portable/Error.hpp"
#include "platform/plist/PropertyList.hpp"
#include "privileged/exchange/AppManagementPermission.hpp"
#include "privileged/exchange/PrivilegedExchange.hpp"

#include <functional>
#include <optional>
#include <string>

namespace moorwick::PrivilegedAppTransfer {

inline constexpr const char* appTransferSwitch = "--privileged-app-transfer";
inline constexpr const char* dataCleanupSwitch = "--privileged-data-cleanup";
// Errors of a privileged run that did not end well: code 60 for an
// unanswered password dialog, else the privileged command's exit status.
inline constexpr const char* errorDomain = "Moorwick.AdministratorTransfer";
inline constexpr int passwordTimeoutCode = 60;

using AuthorizedHandler = std::function<void()>;
using ProgressHandler = std::function<void(const ProgressUpdate&)>;

// What one launch runs with; tests replace the executable and the runner.
struct LaunchSettings {
    // The program to start; nullopt means it cannot be found (Cocoa 3584).
    std::function<std::optional<std::string>()> executable;
    // The administrator runner; the shared one when null.
    const AdministratorAuthorization* runner = nullptr;
    // The folder in which the exchange folder is made; the user's temporary folder when empty.
    std::string temporaryDirectory;
    // How long the password dialog may stay unanswered.
    double passwordWaitTimeout = 180;
};

// Blocks the calling thread until the privileged command has ended or been
// given up; must run off the interface thread, inside the task whose
// cancellation is to stop the command. Both handlers are called on the
// calling thread; `onAuthorized` at most once.
void authorizeEncoded(const std::function<plist::Value()>& encodeRequest, const std::string& argument,
                      const AuthorizedHandler& onAuthorized, const ProgressHandler& onProgress,
                      const LaunchSettings& settings = {});

// Any request that encodes itself by key (`plist::Value encoded() const`).
template <typename Request>
void authorize(const Request& request, const std::string& argument, const AuthorizedHandler& onAuthorized = {},
               const ProgressHandler& onProgress = {}, const LaunchSettings& settings = {}) {
    authorizeEncoded([&request] { return request.encoded(); }, argument, onAuthorized, onProgress, settings);
}

// The privileged side's error text as the user reads it: a refusal by the
// system's protection gets the hint to grant App Management, unless that is
// already granted.
std::string formattedAuthorizationFailure(const std::string& rawError, AppManagementPermission::State state);

}  // namespace moorwick::PrivilegedAppTransfer
