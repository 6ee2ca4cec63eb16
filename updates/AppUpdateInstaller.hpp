#pragma once
// The hand-over of a self-update: a running program cannot replace its own
// bundle, so a small shell script that outlives it waits for it to exit,
// checks that neither bundle was exchanged, keeps the old bundle as a backup,
// moves the new one into place, starts it with a hand-over token and, once
// the new instance has acknowledged, removes the workspace with the backup.
// Every failure before the acknowledgement leaves the old version restorable.
#include "updates/GitHubUpdatePackage.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

// The running installer script, watched through its process descriptor.
class InstallerProcess {
public:
    virtual ~InstallerProcess() = default;
    virtual int32_t processIdentifier() const = 0;
    virtual bool isRunning() const = 0;
    // Asks the script to stop (SIGTERM); nothing once it has ended.
    virtual void terminate() = 0;
    // Called once, on a thread of its own, when the script has ended; a
    // handler set after the end runs at once. None removes the handler.
    virtual void setTerminationHandler(std::function<void(int status)> handler) = 0;
    // Blocks until the script has ended; its exit status.
    virtual int waitUntilExit() = 0;
};

namespace AppUpdateInstaller {

inline constexpr const char* tokenArgument = "--moorwick-update-token";
// The switches of the program's own role that swap the two bundles for the
// script: as they are (putting the old bundle back), and only once the second,
// the staged bundle, proves sealed whole by the first one's signing authority
// (putting the new bundle in place).
inline constexpr const char* exchangeArgument = "--exchange-update-bundles";
inline constexpr const char* installArgument = "--install-update-bundle";

// Re-checks the staged update, removes from the workspace what only the
// script and the new version make there, writes the receipt, the script and
// its log and starts the script detached from the program, handing it the
// workspace's lock. Throws AppUpdateError(changed) and file-system or process errors.
std::shared_ptr<InstallerProcess> launch(const PreparedAppUpdate& update);

// The script text (nothing touched on disk). Commands default to relaunching
// the destination with the token, reopening it, and the failure alert; the
// exchange tool to this program's executable, as a path inside its bundle.
std::string script(const PreparedAppUpdate& update, int32_t parentPID,
                   const std::optional<std::vector<std::string>>& relaunchCommand = std::nullopt,
                   const std::optional<std::vector<std::string>>& recoveryCommand = std::nullopt,
                   const std::optional<std::vector<std::string>>& failureCommand = std::nullopt, int waitAttempts = 120,
                   const std::optional<std::string>& exchangeTool = std::nullopt);

// Swaps two bundle folders in one step and forces both parent folders to the
// device. Neither may be a link. Throws file-system errors.
void exchangeBundles(const std::string& first, const std::string& second);

// The program started with `exchangeArgument FIRST SECOND` or
// `installArgument TARGET STAGED` (the script's exchanges): swaps them and
// gives the exit status; nullopt for any other command line. An install
// checks the staged bundle's seal before the exchange and the installed
// one's after it, and swaps back, failing, when that fails.
std::optional<int> runExchangeIfRequested(const std::vector<std::string>& arguments);

// At start-up: removes the update workspaces beside the bundle that no
// running script holds (left by a kill, a power cut or a quit before the
// installation), except the one this instance's own token names.
void removeStaleWorkspaces(const std::string& bundle, const std::vector<std::string>& arguments);

// Called by every new instance at start-up with its bundle and arguments:
// when the script started it, tells the script that the new version runs.
// Silent except for an unreadable receipt or a failed marker write.
void acknowledgeLaunch(const std::string& bundle, const std::vector<std::string>& arguments);

// One value as the shell reads it: in single quotes, inner quotes escaped.
std::string shellQuoted(const std::string& value);

}  // namespace AppUpdateInstaller

}  // namespace moorwick
