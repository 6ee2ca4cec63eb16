#include "updates/GitHubUpdatePackage.hpp"

#include "platform/portable/UniqueFd.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/log/AppLogger.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "platform/codesigning/CodeRequirement.hpp"
#include "platform/codesigning/SigningCertificates.hpp"
#include "platform/codesigning/StaticCode.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/portable/WorkFolderRemoval.hpp"
#include "platform/system/SystemFacts.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace moorwick {

namespace {

using Case = AppUpdateError::Case;

// Every architecture, the nested code's own seals and the strict rules: what
// runs of the bundle is all checked, not only the outer seal's record of it.
constexpr uint32_t wholeSeal = codesigning::StaticCode::checkAllArchitectures |
                               codesigning::StaticCode::checkNestedCode | codesigning::StaticCode::strictValidate;

std::string lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string assetExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return lowered(name.substr(dot + 1));
}

std::optional<std::string> realPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) return std::nullopt;
    return std::string(buffer);
}

bool entryPresent(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

std::optional<plist::Value> bundleInfo(const std::string& bundle) {
    struct stat st{};
    if (::stat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    auto info = plist::Value::tryReadFile(bundle + "/Contents/Info.plist");
    if (!info || !info->isDictionary()) return std::nullopt;
    return info;
}

std::string joinedOutput(const ShellCommandResult& r) {
    std::string text = r.stdoutText() + "\n" + r.stderrText();
    const char* space = " \t\n\r";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

void removeQuietly(const std::string& path) {
    if (!path.empty()) ::unlink(path.c_str());
}

// Never remove a workspace while a volume may be mounted inside it: that would
// delete files on the image or stop half-way.
void cleanUpWorkspace(const std::string& workspace) {
    const std::string mount = workspace + "/mount";
    if (!entryPresent(mount)) {
        work_folder::remove(workspace);
        return;
    }
    const auto volume = DiskUtility::mountedVolumePath(mount);
    if (!volume) return;
    const auto forms = DiskUtility::equivalentPaths(mount);
    if (std::find(forms.begin(), forms.end(), *volume) != forms.end()) return;
    if (volume_facts::standardizedPath(*volume) == volume_facts::standardizedPath(mount)) return;
    work_folder::remove(workspace);
}

// What a tree takes of its volume: every entry below it (file, folder,
// link or anything else) with its blocks, at least one block each, since an
// empty folder or a short link costs an inode and a block of a folder all
// the same; and, apart, the bytes its regular files hold.
struct TreeUsage {
    int64_t entries = 0;
    int64_t bytes = 0;
    int64_t contentBytes = 0;
};

constexpr int64_t blockSize = 4096;

int64_t blocksOf(const struct stat& st) {
    const int64_t allocated = static_cast<int64_t>(st.st_blocks) * 512;
    const int64_t content = S_ISREG(st.st_mode) ? (static_cast<int64_t>(st.st_size) + blockSize - 1) / blockSize * blockSize : 0;
    return std::max({allocated, content, blockSize});
}

// Links are not followed. The tree may be being written meanwhile: what
// vanishes while it is counted is passed over. The walk stops once the
// usage passes `stopAt`, which says enough.
void addUsageBelow(int folder, TreeUsage& usage, int64_t stopAt) {
    const auto names = folder_names::listOf(folder);
    if (!names) return;
    for (const auto& name : *names) {
        if (usage.entries > stopAt || usage.bytes > GitHubUpdatePackage::maximumUnpackedBytes) return;
        struct stat st{};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        ++usage.entries;
        usage.bytes += blocksOf(st);
        if (S_ISREG(st.st_mode)) usage.contentBytes += static_cast<int64_t>(st.st_size);
        if (S_ISDIR(st.st_mode)) {
            const UniqueFd child(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.fd >= 0) addUsageBelow(child.fd, usage, stopAt);
        }
    }
}

TreeUsage usageBelow(int folder) {
    TreeUsage usage;
    addUsageBelow(folder, usage, GitHubUpdatePackage::maximumUnpackedEntries);
    return usage;
}

TreeUsage usageBelow(const std::string& folder) {
    const UniqueFd tree(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (tree.fd < 0) throw posixError(errno, folder);
    return usageBelow(tree.fd);
}

// The room the workspace's volume has for an unpacked release: what it has
// free beyond the headroom it must keep.
int64_t roomFor(const std::string& workspace) {
    struct statvfs vfs{};
    if (::statvfs(workspace.c_str(), &vfs) != 0) throw posixError(errno, workspace);
    const long double available = static_cast<long double>(vfs.f_bavail) * static_cast<long double>(vfs.f_frsize);
    const long double room = available - static_cast<long double>(GitHubUpdatePackage::minimumHeadroom);
    return room <= 0 ? 0 : room >= static_cast<long double>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(room);
}

// An unpacking larger than any release is refused as too large, whatever
// the package's size; one the volume has no room for as a full disk.
void requireWithinBounds(const TreeUsage& usage, int64_t room, const std::string& workspace) {
    if (usage.entries > GitHubUpdatePackage::maximumUnpackedEntries || usage.bytes < 0 ||
        usage.bytes > GitHubUpdatePackage::maximumUnpackedBytes)
        throw AppUpdateError(Case::tooLarge);
    if (usage.bytes > room) throw posixError(ENOSPC, workspace);
}

// What the listing's names make: each name and every folder above it (a
// name "a/b/c" makes "a" and "a/b" too), each once.
int64_t entriesNamed(const std::vector<std::string>& names) {
    std::set<std::string> made;
    for (const auto& name : names) {
        for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            made.insert(name.substr(0, slash));
        if (name.back() != '/') made.insert(name);
        if (made.size() > static_cast<size_t>(GitHubUpdatePackage::maximumUnpackedEntries)) break;
    }
    return static_cast<int64_t>(made.size());
}

// The uncompressed total of the archive's listing: "<n> files, <bytes> bytes
// uncompressed, <bytes> bytes compressed: <ratio>".
std::optional<int64_t> declaredSize(const std::string& totals) {
    const std::string marker = " bytes uncompressed";
    const size_t end = totals.find(marker);
    if (end == std::string::npos) return std::nullopt;
    size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(totals[begin - 1]))) --begin;
    if (begin == end || end - begin > 18) return std::nullopt;
    return std::stoll(totals.substr(begin, end - begin));
}

// The folders below a bundle (relative paths), links not followed, nested
// code not entered; false when one cannot be listed.
bool foldersBelow(int folder, const std::string& prefix, const std::set<std::string>& nested,
                  std::vector<std::string>& out) {
    const auto names = folder_names::listOf(folder);
    if (!names) return false;
    for (const auto& name : *names) {
        struct stat st{};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (!S_ISDIR(st.st_mode)) continue;
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        out.push_back(relative);
        if (nested.count(relative)) continue;
        const UniqueFd child(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.fd < 0 || !foldersBelow(child.fd, relative, nested, out)) return false;
    }
    return true;
}

// A bundle holds nothing its seal does not record. The seal checks the
// files, links and nested code it lists, and finds any it does not; what it
// cannot see is a folder with none of those below it (an empty one, or a
// hundred thousand), and a file beside the seal in its own folder, sealed by
// nobody: either would be installed with the bundle. The nested code the
// seal records is held to the same.
bool holdsOnlySealedEntries(const std::string& bundle) {
    const std::string signatureFolder = codesigning::signatureFolderPath(bundle);
    const auto names = folder_names::list(signatureFolder);
    if (!names || names->size() != 1 || names->front() != "CodeResources") return false;
    codesigning::StoredSignature seal;
    if (codesigning::readStoredSignature(bundle, seal) != codesigning::status::ok) return false;
    std::set<std::string> recorded{signatureFolder.substr(bundle.size() + 1)};
    std::set<std::string> nested;
    auto recordAbove = [&](const std::string& relative) {
        for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1))
            recorded.insert(relative.substr(0, slash));
    };
    for (const auto& [relative, _] : seal.directory.files) recordAbove(relative);
    for (const auto& [relative, _] : seal.directory.links) recordAbove(relative);
    for (const auto& [relative, _] : seal.directory.nested) {
        recordAbove(relative);
        recorded.insert(relative);
        nested.insert(relative);
    }
    recordAbove(signatureFolder.substr(bundle.size() + 1));
    const UniqueFd root(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<std::string> folders;
    if (root.fd < 0 || !foldersBelow(root.fd, "", nested, folders)) return false;
    for (const auto& folder : folders)
        if (!recorded.count(folder)) return false;
    for (const auto& relative : nested)
        if (!holdsOnlySealedEntries(bundle + "/" + relative)) return false;
    return true;
}

std::string currentSystemVersion() {
    const system_facts::OSVersion v = system_facts::operatingSystemVersion();
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

}  // namespace

GitHubUpdatePackage::SigningPolicy GitHubUpdatePackage::SigningPolicy::standard() {
    return {[](const std::string& installed) -> std::optional<std::string> {
        std::optional<codesigning::StaticCode> code;
        if (codesigning::StaticCode::create(installed, code) != codesigning::status::ok || !code) return std::nullopt;
        if (code->checkValidity(wholeSeal).status != codesigning::status::ok) return std::nullopt;
        codesigning::StaticCode::SigningInformation info;
        if (code->signingInformation(info) != codesigning::status::ok || !info.isSigned || info.adhoc) return std::nullopt;
        if (!codesigning::chainIsAnchored(info.certificates)) return std::nullopt;
        return info.teamIdentifier;
    }};
}

std::string GitHubUpdatePackage::identity(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) throw posixError(errno, path);
    if (!S_ISDIR(st.st_mode)) throw AppUpdateError(Case::changed);
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

std::string GitHubUpdatePackage::validateDestination(const std::string& bundle) {
    const std::string path = volume_facts::standardizedPath(bundle);
    if (assetExtension(path) != "app" || path.substr(path.size() - 4) != ".app") throw AppUpdateError(Case::location);
    if (path.rfind("/Volumes/", 0) == 0) throw AppUpdateError(Case::location);
    const auto resolved = realPath(path);
    if (!resolved) {
        if (errno == ENOENT || errno == ENOTDIR) throw AppUpdateError(Case::location);
        throw posixError(errno, path);
    }
    if (*resolved != path) throw AppUpdateError(Case::location);
    if (::access(path_components::parent(path).c_str(), W_OK) != 0) throw AppUpdateError(Case::location);
    if (::access(path.c_str(), W_OK) != 0) throw AppUpdateError(Case::location);
    const auto info = bundleInfo(path);
    if (!info || info->string("CFBundleIdentifier") != std::string(bundleIdentifier)) throw AppUpdateError(Case::location);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) throw posixError(errno, path);
    if (!S_ISDIR(st.st_mode)) throw AppUpdateError(Case::location);
    struct statvfs vfs{};
    if (::statvfs(path.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY)) throw AppUpdateError(Case::location);
    return identity(path);
}

void GitHubUpdatePackage::verifyArchive(const std::string& file, const AppUpdatePackageAsset& asset) {
    if (!asset.isSupported()) throw AppUpdateError(Case::checksum);
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) throw posixError(errno, file);
    if (!S_ISREG(st.st_mode) || static_cast<int64_t>(st.st_size) != asset.size) throw AppUpdateError(Case::checksum);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw posixError(errno, file);
    UniqueFd owner(fd);
    Sha256 hash;
    std::vector<char> chunk(1048576);
    for (;;) {
        TaskContext::checkCancellation();
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw posixError(errno, file);
        }
        if (n == 0) break;
        hash.update(chunk.data(), static_cast<size_t>(n));
    }
    if (Sha256::toHex(hash.finish()) != lowered(asset.sha256)) throw AppUpdateError(Case::checksum);
}

codesigning::Status GitHubUpdatePackage::sealStatus(const std::string& bundle, const std::string& team) {
    std::optional<codesigning::StaticCode> code;
    if (const auto created = codesigning::StaticCode::create(bundle, code); created != codesigning::status::ok || !code)
        return created != codesigning::status::ok ? created : codesigning::status::staticCodeNotFound;
    if (team.empty() || team.find('"') != std::string::npos) return codesigning::status::requirementInvalid;
    const auto requirement = codesigning::CodeRequirement::parse(std::string("identifier \"") + bundleIdentifier +
                                                                 "\" and anchor trusted and certificate leaf[subject.OU] = \"" +
                                                                 team + "\"");
    if (!requirement) return codesigning::status::requirementInvalid;
    const auto validity = code->checkValidity(wholeSeal, &*requirement);
    if (validity.status != codesigning::status::ok) return validity.status;
    if (!holdsOnlySealedEntries(bundle)) return codesigning::status::badResource;
    return codesigning::status::ok;
}

ShellCommandResult GitHubUpdatePackage::command(const std::string& executable,
                                                const std::vector<std::string>& arguments) const {
    ShellCommandResult result = runner_.run(executable, arguments, 120);
    if (result.status != 0 || result.timedOut) {
        AppLogger::shared().logContext("更新包处理失败", {{"command", executable}, {"error", joinedOutput(result)}}, LogLevel::info);
        throw AppUpdateError(Case::application);
    }
    return result;
}

bool GitHubUpdatePackage::detach(const std::string& mount) const {
    // Its own task, outside the caller's cancellation: a cancelled
    // preparation still detaches its image.
    bool detached = false;
    TaskContext context = TaskContext::capture();
    context.cancellation = nullptr;
    context.externalCancellationCheck = nullptr;
    context.control = nullptr;
    std::thread worker = startThread(std::move(context), [&] {
        // A detach that could not even run is answered as not detached.
        ignoreFailure<std::exception>([&] {
            const ShellCommandResult r = runner_.run("/usr/bin/hdiutil", {"detach", mount}, 30);
            detached = r.status == 0 && !r.timedOut;
        });
    });
    worker.join();
    return detached;
}

void GitHubUpdatePackage::extractDMG(const std::string& archive, const std::string& workspace) const {
    const std::string mount = workspace + "/mount";
    if (::mkdir(mount.c_str(), 0777) != 0) throw posixError(errno, mount);
    try {
        command("/usr/bin/hdiutil", {"attach", "-readonly", "-nobrowse", "-noautoopen", "-mountpoint", mount, archive});
    } catch (...) {
        detach(mount);
        throw;
    }
    const std::string source = mount + "/Moorwick.app";
    const auto resolved = realPath(source);
    if (!resolved || *resolved != source) {
        detach(mount);
        throw AppUpdateError(Case::application);
    }
    try {
        // The image is attached read-only: what its application holds now is
        // what the copy writes.
        requireWithinBounds(usageBelow(source), roomFor(workspace), workspace);
        command("/usr/bin/ditto", {"--noqtn", source, workspace + "/Moorwick.app"});
    } catch (...) {
        detach(mount);
        throw;
    }
    if (!detach(mount)) throw AppUpdateError(Case::application);
}

void GitHubUpdatePackage::extractZIP(const std::string& archive, const std::string& workspace) const {
    const ShellCommandResult listing = command("/usr/bin/unzip", {"-Z1", archive});
    std::vector<std::string> names;
    std::stringstream in(listing.stdoutText());
    std::string line;
    while (std::getline(in, line, '\n'))
        if (!line.empty()) names.push_back(line);
    if (names.empty()) throw AppUpdateError(Case::package);
    for (const auto& name : names) {
        if (name[0] == '/') throw AppUpdateError(Case::package);
        std::stringstream parts(name);
        std::string part;
        while (std::getline(parts, part, '/'))
            if (part == "..") throw AppUpdateError(Case::package);
        if (name.rfind("Moorwick.app/", 0) != 0 && name.rfind("__MACOSX/", 0) != 0) throw AppUpdateError(Case::package);
    }
    const auto declared = declaredSize(command("/usr/bin/unzip", {"-Zt", archive}).stdoutText());
    if (!declared) throw AppUpdateError(Case::package);
    // What the listing says it makes, each entry a block at least.
    const int64_t room = roomFor(workspace);
    const int64_t listed = entriesNamed(names);
    requireWithinBounds({listed, *declared + listed * blockSize, *declared}, room, workspace);

    // The listing is the central directory's, while the unpacking writes the
    // names and the bytes of the entries' own headers, which may differ: the
    // archive is unpacked into a folder of its own, held to the size it
    // declared, and what it really wrote is what is judged.
    const std::string folder = workspace + "/unpacked";
    if (::mkdir(folder.c_str(), 0700) != 0) throw posixError(errno, folder);
    unpackWithin(archive, folder, *declared, room);
    const auto unpacked = folder_names::list(folder);
    if (!unpacked) throw posixError(errno, folder);
    bool application = false;
    for (const auto& name : *unpacked) {
        struct stat st{};
        if (::lstat((folder + "/" + name).c_str(), &st) != 0) throw posixError(errno, folder + "/" + name);
        if (!S_ISDIR(st.st_mode) || (name != "Moorwick.app" && name != "__MACOSX")) throw AppUpdateError(Case::package);
        application = application || name == "Moorwick.app";
    }
    if (!application) throw AppUpdateError(Case::package);
    const std::string bundle = folder + "/Moorwick.app";
    if (::rename(bundle.c_str(), (workspace + "/Moorwick.app").c_str()) != 0) throw posixError(errno, bundle);
    work_folder::remove(folder);
}

void GitHubUpdatePackage::unpackWithin(const std::string& archive, const std::string& folder, int64_t declared,
                                       int64_t room) const {
    const UniqueFd tree(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (tree.fd < 0) throw posixError(errno, folder);
    // What the tree holds past what the archive declared, or takes past the
    // bounds of a release or the room of its volume, ends the unpacking.
    const auto judged = [&](const TreeUsage& usage) -> std::exception_ptr {
        if (usage.contentBytes > declared) return std::make_exception_ptr(AppUpdateError(Case::package));
        try {
            requireWithinBounds(usage, room, folder);
        } catch (const Error&) {
            return std::current_exception();
        }
        return nullptr;
    };
    // The unpacking runs as a child task that a watcher stops once the tree
    // grows past the bound; the caller's cancellation still reaches it.
    TaskContext unpacking = TaskContext::child(TaskContext::current());
    const std::shared_ptr<TaskCancellation> stop = unpacking.cancellation;
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    std::exception_ptr overflowed;  // written by the watcher, read after it is joined
    std::thread watcher([&] {
        std::unique_lock guard(lock);
        while (!done) {
            guard.unlock();
            const std::exception_ptr over = judged(usageBelow(tree.fd));
            guard.lock();
            if (over) {
                overflowed = over;
                stop->cancel();
                return;
            }
            changed.wait_for(guard, std::chrono::milliseconds(20), [&] { return done; });
        }
    });
    const auto endWatch = [&] {
        {
            std::lock_guard guard(lock);
            done = true;
        }
        changed.notify_all();
        watcher.join();
    };
    try {
        TaskContextScope scope(unpacking);
        command("/usr/bin/ditto", {"-x", "-k", "--noqtn", archive, folder});
    } catch (const std::exception& e) {
        endWatch();
        if (overflowed && CancellationError::matches(e)) std::rethrow_exception(overflowed);
        throw;
    }
    endWatch();
    if (overflowed) std::rethrow_exception(overflowed);
    if (const std::exception_ptr over = judged(usageBelow(tree.fd))) std::rethrow_exception(over);
}

void GitHubUpdatePackage::validateApplication(const std::string& application, const std::string& version,
                                              const std::string& currentApplication) const {
    const auto info = bundleInfo(application);
    if (!info) throw AppUpdateError(Case::application);
    if (info->string("CFBundleIdentifier") != std::string(bundleIdentifier)) throw AppUpdateError(Case::application);
    if (info->string("CFBundleShortVersionString") != version) throw AppUpdateError(Case::application);
    const auto installed = bundleInfo(currentApplication);
    const auto installedVersion = installed ? installed->string("CFBundleShortVersionString") : std::nullopt;
    if (!installedVersion ||
        UpdateVersioning::compareVersions(version, *installedVersion) != UpdateVersioning::Ordering::descending)
        throw AppUpdateError(Case::application);

    const auto executableName = info->string("CFBundleExecutable");
    if (!executableName || executableName->empty() || executableName->find('/') != std::string::npos)
        throw AppUpdateError(Case::application);
    const std::string executable = application + "/Contents/MacOS/" + *executableName;
    const auto resolvedExecutable = realPath(executable);
    const auto resolvedBundle = realPath(application);
    if (!resolvedExecutable || !resolvedBundle || resolvedExecutable->rfind(*resolvedBundle + "/", 0) != 0)
        throw AppUpdateError(Case::application);
    struct stat st{};
    if (::stat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(executable.c_str(), X_OK) != 0)
        throw AppUpdateError(Case::application);

    if (const auto minimum = info->string("LSMinimumSystemVersion")) {
        if (UpdateVersioning::compareVersions(*minimum, currentSystemVersion()) == UpdateVersioning::Ordering::descending)
            throw AppUpdateError(Case::application);
    }

    // Reads the executable's header only; the downloaded code is not run.
    const ShellCommandResult archs = command("/usr/bin/lipo", {"-archs", executable});
    std::stringstream words(archs.stdoutText());
    std::string word;
    bool fits = false;
    while (words >> word) fits = fits || word == architecture_;
    if (!fits) throw AppUpdateError(Case::application);

    // Only code sealed by the program's own signing authority is installed:
    // the digest came with the download address and proves nothing alone.
    const auto team = policy_.trustedTeam ? policy_.trustedTeam(currentApplication) : std::nullopt;
    if (!team) throw AppUpdateError(Case::application);
    const codesigning::Status sealed = sealStatus(application, *team);
    if (sealed != codesigning::status::ok) {
        AppLogger::shared().logContext(
            "更新包签名无效", {{"status", std::to_string(sealed)}, {"error", codesigning::statusMessage(sealed)}}, LogLevel::warn);
        throw AppUpdateError(Case::application);
    }
}

PreparedAppUpdate GitHubUpdatePackage::prepare(const AppUpdateInfo& update, const std::string& destinationPath,
                                               const std::function<void(double)>& progress) const {
    // 1. The package and its expected digest.
    AppUpdatePackageAsset asset;
    if (update.source == AppUpdateInfo::Source::official) {
        const auto& a = update.domesticAsset;
        if (!a || !a->isSupported() || a->name != "Moorwick" + update.version + ".dmg" || !update.sha256 ||
            lowered(*update.sha256) != a->sha256)
            throw AppUpdateError(Case::domesticPackage);
        asset = *a;
    } else {
        const auto& a = update.githubAsset;
        if (!a || !a->isSupported() || !a->sha256()) throw AppUpdateError(Case::package);
        asset = {a->name, a->size, a->browserDownloadURL, *a->sha256()};
    }

    // 2. The installed bundle.
    const std::string destination = volume_facts::standardizedPath(destinationPath);
    const std::string originalIdentity = validateDestination(destination);

    // 3. The workspace beside it.
    const std::string workspace = path_components::parent(destination) + "/" + workspacePrefix + uuid_text::random();
    if (::mkdir(workspace.c_str(), 0700) != 0) throw posixError(errno, workspace);
    ::chmod(workspace.c_str(), 0700);
    std::string temporary = workspace + "/.download-" + uuid_text::random();
    std::shared_ptr<const UniqueFd> hold;
    try {
        // Locked at once: another copy of the program starting beside this
        // one removes every unlocked workspace as left by a crash.
        auto folder = std::make_shared<UniqueFd>(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder->fd < 0) throw posixError(errno, workspace);
        if (::flock(folder->fd, LOCK_EX | LOCK_NB) != 0) throw posixError(errno, workspace);
        hold = std::move(folder);

        // 4. Download, never past the announced size.
        UpdateRequest request;
        request.url = asset.downloadURL;
        request.timeout = 300;
        request.headers = {{"User-Agent", "Moorwick-Updater"}};
        const int64_t expected = asset.size;
        UpdateResponse response;
        try {
            response = session_.download(request, temporary, [&](int64_t written) {
                if (written > expected) return false;
                if (progress) progress(std::min(static_cast<double>(written) / static_cast<double>(expected), 1.0));
                return true;
            });
        } catch (...) {
            removeQuietly(temporary);
            throw;
        }
        // 5. Only an https answer of 200 counts, also after redirects.
        const auto final = UpdateURL::parse(response.finalURL);
        if (!response.isHTTP || response.status != 200 || !final || final->scheme != "https") {
            removeQuietly(temporary);
            throw AppUpdateError(Case::package);
        }
        const std::string archive = workspace + "/update." + assetExtension(asset.name);
        if (::rename(temporary.c_str(), archive.c_str()) != 0) {
            const int e = errno;
            removeQuietly(temporary);
            throw posixError(e, archive);
        }
        temporary.clear();

        // 6. Size and digest.
        verifyArchive(archive, asset);
        TaskContext::checkCancellation();
        if (progress) progress(1.0);

        // 7. Unpack.
        if (assetExtension(archive) == "dmg")
            extractDMG(archive, workspace);
        else
            extractZIP(archive, workspace);

        // 8. The application inside.
        const std::string application = workspace + "/Moorwick.app";
        validateApplication(application, update.version, destination);

        // 9. Quarantine.
        const ShellCommandResult q = runner_.run("/usr/bin/xattr", {"-drs", "com.apple.quarantine", application}, 120);
        if (q.timedOut) throw AppUpdateError(Case::application);
        if (q.status != 0)
            AppLogger::shared().logContext("更新包隔离属性未能完全清除，交由系统策略处理",
                                           {{"status", std::to_string(q.status)}, {"error", joinedOutput(q)}}, LogLevel::warn);

        // 10. Nothing was swapped under us meanwhile.
        if (identity(destination) != originalIdentity) throw AppUpdateError(Case::changed);
        return {workspace, destination, originalIdentity, identity(application), update.version, hold};
    } catch (...) {
        removeQuietly(temporary);
        cleanUpWorkspace(workspace);
        throw;
    }
}

}  // namespace moorwick
