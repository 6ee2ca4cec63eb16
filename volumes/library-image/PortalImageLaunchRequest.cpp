// What a stub asks of the preparation, read from the stub bundle the main
// program wrote, and whether what it asks for is already in place.
#include "volumes/library-image/PortalImageLaunchPreparation.hpp"

#include "core/agents/LaunchAgentTools.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/volumes/DiskEjectionPauseStore.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/StoreFile.hpp"
#include "platform/portable/Whitespace.hpp"
#include "platform/processes/ExecutablePath.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"
#include "volumes/library-image/AppLibraryImageRecovery.hpp"
#include "volumes/library-image/AppLibraryImageService.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>

namespace moorwick::library_image {
namespace {

using Preparation = PortalImageLaunchPreparation;

// Applies to both files that readProtectedFile reads, not just Info.plist; a file of exactly this
// size still passes. The smaller limit below is for the trimmed target path.
constexpr size_t maximumInfoBytes = 1048576;
constexpr size_t maximumTargetPathBytes = 32768;

Error corrupt() { return cocoaFileError(cocoa_code::fileReadCorruptFile); }

// The mask 0022 picks the write bits of group and others: mode 0644 leaves 0 and passes, 0664
// leaves 0020 and fails. The owner must be this user or root, since an owner can change the mode
// at will.
bool protectedFromOthers(const struct stat& st, bool regularFile) {
    if (regularFile ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return false;
    return (st.st_uid == ::getuid() || st.st_uid == 0) && (st.st_mode & 0022) == 0;
}

// A folder of the stub that only its owner, the user or the system, can change.
void requireProtectedFolder(const std::string& path) {
    // lstat judges the entry itself, so a symbolic link in place of the folder is no directory and
    // is refused, wherever it points.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw lastPosixError(path);
    if (!protectedFromOthers(st, false)) throw Preparation::Untrusted(path);
}

// The file's content, read from the descriptor that was judged: a link or
// a file another user may write is refused.
std::string readProtectedFile(const std::string& path) {
    // The path is judged before opening because a descriptor cannot tell whether a link was
    // followed to reach it.
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0) throw lastPosixError(path);
    if (!protectedFromOthers(link, true)) throw Preparation::Untrusted(path);
    auto file = store_file::openForReading(path);
    if (!file) throw cocoaFileError(cocoa_code::fileReadNoSuchFile).withPath(path);
    // Judged a second time on the open descriptor: the path may have come to name another file
    // since the first look, and the content is read from this descriptor.
    struct stat st {};
    if (::fstat(file->fd, &st) != 0) throw lastPosixError(path);
    if (!protectedFromOthers(st, true)) throw Preparation::Untrusted(path);
    if (static_cast<size_t>(st.st_size) > maximumInfoBytes) throw corrupt();
    return store_file::readFrom(file->fd, 0, path);
}

// Empty when the path cannot be resolved, for instance because it does not exist. Callers must
// test for that before comparing, or two unresolvable paths would look equal.
std::string realPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) return {};
    return buffer;
}

// ".../Name.app" of ".../Name.app/Contents/MacOS/Name".
std::optional<std::string> bundleOf(const std::string& executable) {
    const std::string macos = path_components::parent(executable);
    const std::string contents = path_components::parent(macos);
    const std::string bundle = path_components::parent(contents);
    // All three names must fit: a bare tool such as /usr/local/bin/tool has "bin" where "MacOS" is
    // expected and yields none, which requireOwnHelper refuses.
    if (path_components::lastComponent(macos) != "MacOS" || path_components::lastComponent(contents) != "Contents" ||
        path_components::pathExtension(bundle) != "app")
        return std::nullopt;
    return bundle;
}

// The stub's helper must be this very program, and this program installed.
void requireOwnHelper(const plist::Value& info, const std::string& portal, const std::string& helper) {
    const auto named = info.string(Preparation::helperPathKey);
    const std::string self = realPath(helper);
    // Both paths are compared with links resolved, so two spellings of one executable match. The
    // test for an empty self comes first, as a named helper that cannot be resolved is empty too.
    if (!named || self.empty() || realPath(*named) != self) throw Preparation::Untrusted(portal);
    const auto bundle = bundleOf(self);
    if (!bundle || !LaunchAgentTools::isInApplicationsFolder(
                       *bundle, path_components::resolvingExistingSymlinks(user_paths::home())))
        throw Preparation::Untrusted(portal);
}

// UUIDs may be recorded in either letter case, so both sides of a comparison go through this. The
// cast to unsigned char is needed because toupper is undefined for negative values.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

PortalImageLaunchPreparation::Untrusted::Untrusted(const std::string& path)
    : Error(domain, 1, "应用入口的启动信息可能已被他人改动，或未指向已安装的 Moorwick，已拒绝准备启动：%@", {path}) {
    withPath(path);
}

// MARK: the stub's request

PortalImageLaunchPreparation::Request PortalImageLaunchPreparation::readRequest(const std::string& portal,
                                                                               const std::optional<std::string>& helper) {
    const std::string contents = portal + "/Contents";
    const std::string resources = contents + "/Resources";
    // The folders are checked as well as the files, because whoever can write to a folder can
    // replace a file in it whatever that file's own mode says.
    requireProtectedFolder(portal);
    requireProtectedFolder(contents);
    const plist::Value info = plist::Value::parse(readProtectedFile(contents + "/Info.plist"));
    if (!info.isDictionary()) throw corrupt();
    // A missing key gives an empty optional, which equals no string, so absence is refused here
    // just like a wrong value.
    if (info.string("CFBundleExecutable") != std::string("launcher")) throw corrupt();
    const auto identifier = info.string("MoorwickTargetBundleIdentifier");
    if (!identifier || identifier->empty()) throw corrupt();
    // The stub's own identifier must derive from its target's: for org.example.app it has to be
    // org.example.app.moorwick.stub.
    if (info.string("CFBundleIdentifier") != *identifier + ".moorwick.stub") throw corrupt();

    requireProtectedFolder(resources);
    // Trimming lets the text file end in a newline without making the path invalid.
    const std::string target = whitespace::trimmed(readProtectedFile(resources + "/real_app_path.txt"));
    // The path must already be in standardized form, since plans compares it with library folders.
    // An embedded NUL is refused because C path functions would stop reading there.
    if (target.empty() || target[0] != '/' || target.size() > maximumTargetPathBytes ||
        target.find('\0') != std::string::npos || volume_facts::standardizedPath(target) != target)
        throw corrupt();

    // Only now does anything the stub says about the helper and its image count.
    requireOwnHelper(info, portal, helper.value_or(currentExecutablePath()));
    // The image record is decoded last, after the helper check. A stub without one is valid: plans
    // then works from the configured record alone.
    return {*identifier, target, storedRecord(info)};
}

// MARK: bounded commands

std::shared_ptr<PortalImageLaunchPreparation::LaunchCommandRunner> PortalImageLaunchPreparation::LaunchCommandRunner::ahead(
    double seconds) {
    // The deadline is fixed here, not when the first command starts, so time spent between
    // commands counts against it too.
    return std::make_shared<LaunchCommandRunner>(systemUptime() + seconds);
}

ShellCommandResult PortalImageLaunchPreparation::LaunchCommandRunner::run(const std::string& executable,
                                                                          const std::vector<std::string>& arguments,
                                                                          double timeout) {
    // With a deadline at uptime 1045, a command asking for 30 s gets 20 at uptime 1000, the
    // per-command limit, and 10 at uptime 1035, all that remains. At 1045 it is not started.
    const double remaining = deadline_ - systemUptime();
    if (remaining <= 0) throw cocoaFileError(cocoa_code::fileReadUnknown);
    ProcessCommandRunner runner(AppLibraryImageService::captureLimit);
    ShellCommandResult result = runner.run(executable, arguments, std::min({timeout, remaining, commandTimeLimit}));
    // Thrown rather than returned so that no caller takes the output for a finished command's. The
    // exception carries the process, which lets prepare wait for its end before the lock is
    // released.
    if (result.runningProcess) throw ShellCommandUnconfirmedTermination(*result.runningProcess);
    return result;
}

ShellCommandResult PortalImageLaunchPreparation::LaunchCommandRunner::run(const std::string&,
                                                                          const std::vector<std::string>&,
                                                                          const std::string&, double) {
    throw cocoaFileError(cocoa_code::featureUnsupported);
}

// MARK: managed links

void PortalImageLaunchPreparation::verifyLink(const ManagedDataLinkRecord& link, const AppLibraryImageFileAccess& files) {
    char buffer[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length. It fails
    // if a real file or folder has taken the link's place, and that error is passed on.
    const ssize_t length = ::readlink(link.originalPath.c_str(), buffer, sizeof buffer);
    if (length < 0) throw lastPosixError(link.originalPath);
    const std::string target(buffer, static_cast<size_t>(length));
    // A relative target counts from the link's own folder: ../Store/Data in a link at
    // /Users/Shared/Library/Data is joined to /Users/Shared/Library/../Store/Data before it is
    // standardized.
    const std::string resolved = volume_facts::standardizedPath(
        target[0] == '/' ? target : path_components::appending(path_components::parent(link.originalPath), target));
    if (resolved != link.destinationPath) throw cocoaFileError(cocoa_code::fileReadUnknown);
    // A matching path is not enough, as another volume could be mounted at the same place; the
    // volume's UUID settles it. If either UUID is unknown, that counts as a mismatch.
    const auto reply = files.inspect(AppLibraryImageFileAccess::Request::linkTarget(resolved));
    const auto& recorded = link.destinationIdentity.volumeUUID;
    if (reply.value != true || !recorded || !reply.uuid || upper(*recorded) != upper(*reply.uuid))
        throw cocoaFileError(cocoa_code::fileReadUnknown);
}

// MARK: the lock-free readiness check

bool PortalImageLaunchPreparation::isAlreadyPrepared(const std::vector<Plan>& plans, ContainerMountStore& store) {
    // Read before the test for empty plans, so a pause state that cannot be read answers false
    // even when there is nothing to check. The one snapshot then serves every plan.
    DiskEjectionPauseStore::Snapshot snapshot;
    try {
        snapshot = DiskEjectionPauseStore::besideJournal(store.filePath()).snapshot();
    } catch (const Error&) {
        return false;
    }
    if (plans.empty()) return true;
    try {
        // The service and the disk utility each get a runner of their own, so each has its own
        // deadline, and time used by one also runs down the other's.
        const AppLibraryImageService service(LaunchCommandRunner::ahead());
        ContainerVolumeMigrator::Configuration configuration;
        configuration.disk = std::make_shared<DiskUtility>(LaunchCommandRunner::ahead(), 180,
                                                           DiskUtility::InventorySource{},
                                                           DiskUtility::AdministratorRunner{});
        // The migrator is handed a plain pointer to the caller's store, which has to outlive it;
        // here the migrator ends with this block.
        configuration.store = &store;
        ContainerVolumeMigrator migrator(std::move(configuration));
        for (const auto& plan : plans) {
            // The image comes first, because its volumes and the links into it can be judged only
            // while it is attached.
            if (!AppLibraryImageRecovery::isMountedForLaunch(plan.image, service, snapshot)) return false;
            if (!plan.mounts.empty()) {
                // Asked once per plan, and only when there are mounts to compare, since it runs
                // diskutil for every device of the image. The set holds upper-case UUIDs, so the
                // recorded one is raised before the lookup.
                const auto uuids = service.volumeUUIDs(plan.image);
                for (const auto& mount : plan.mounts)
                    if (!uuids.count(upper(mount.volumeUUID)) || !migrator.isMountedAsRecorded(mount)) return false;
            }
            for (const auto& link : plan.links) verifyLink(link, AppLibraryImageFileAccess());
        }
    } catch (const std::exception&) {
        // Any doubt sends the launch the long way, through the lock.
        return false;
    }
    return true;
}

}  // namespace moorwick::library_image
