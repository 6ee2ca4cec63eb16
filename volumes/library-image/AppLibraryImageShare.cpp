// The SMB share that holds a library image, mounted without any user
// interface in a child of the program: the parent waits for it at most 30
// seconds, and neither side logs (the recovery logs what it receives).
#include "volumes/library-image/AppLibraryImageRecovery.hpp"

#include "core/process/ProcessCommandRunner.hpp"
#include "platform/keychain/GenericPasswordStore.hpp"
#include "platform/netfs/NetworkFileSystem.hpp"
#include "volumes/library-image/AppLibraryImageFileAccess.hpp"

namespace moorwick::AppLibraryImageRecovery {

void connectShare(const std::string& url) {
    ProcessCommandRunner runner;
    connectShare(url, runner, AppLibraryImageFileAccess::programExecutable());
}

void connectShare(const std::string& url, ShellCommandRunning& runner, const std::optional<std::string>& executable) {
    if (!executable) throw cocoaFileError(cocoa_code::executableNotLoadable);
    const ShellCommandResult result = runner.run(*executable, {shareRoleSwitch, url}, shareMountTimeLimit);
    if (result.runningProcess) throw ShellCommandUnconfirmedTermination(*result.runningProcess);
    if (result.status != 0 || result.timedOut) throw cocoaFileError(cocoa_code::fileReadUnknown);
}

std::optional<int> runNetworkMountIfRequested(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2 || arguments[1] != shareRoleSwitch) return std::nullopt;
    if (arguments.size() != 3) return 2;
    const std::string& url = arguments[2];
    const auto sanitized = sanitizedShareURL(url);
    if (!sanitized || *sanitized != url) return 2;
    auto keychain = keychain::defaultStore();
    return netfs::mountURLSync(url, *keychain) == netfs::status::success ? 0 : 1;
}

}  // namespace moorwick::AppLibraryImageRecovery
