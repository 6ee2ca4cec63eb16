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
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/portable/WorkFolderRemoval.hpp"
#include "platform/system/SystemFacts.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace moorwick {

namespace {

using Case = AppUpdateError::Case;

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

std::string currentSystemVersion() {
    const system_facts::OSVersion v = system_facts::operatingSystemVersion();
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

}  // namespace

GitHubUpdatePackage::SigningPolicy GitHubUpdatePackage::SigningPolicy::standard() {
    return {[](const std::string& installed) -> std::optional<std::string> {
        std::optional<codesigning::StaticCode> code;
        if (codesigning::StaticCode::create(installed, code) != codesigning::status::ok || !code) return std::nullopt;
        if (code->checkValidity(codesigning::StaticCode::strictValidate).status != codesigning::status::ok)
            return std::nullopt;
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

ShellCommandResult GitHubUpdatePackage::command(const std::string& executable,
                                                const std::vector<std::string>& arguments) const {
    ShellCommandResult result = runner_.run(executable, arguments, 120);
    if (result.status != 0 || result.timedOut) {
        AppLogger::shared().logContext("更新包处理失败", {{"command", executable}, {"error", joinedOutput(result)}}, "INFO");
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
    command("/usr/bin/ditto", {"-x", "-k", "--noqtn", archive, workspace});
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
    std::optional<codesigning::StaticCode> code;
    if (codesigning::StaticCode::create(application, code) != codesigning::status::ok || !code)
        throw AppUpdateError(Case::application);
    const auto team = policy_.trustedTeam ? policy_.trustedTeam(currentApplication) : std::nullopt;
    if (!team || team->empty() || team->find('"') != std::string::npos) throw AppUpdateError(Case::application);
    const auto requirement = codesigning::CodeRequirement::parse(std::string("identifier \"") + bundleIdentifier +
                                                                 "\" and anchor trusted and certificate leaf[subject.OU] = \"" +
                                                                 *team + "\"");
    if (!requirement) throw AppUpdateError(Case::application);
    const auto validity = code->checkValidity(codesigning::StaticCode::checkAllArchitectures |
                                                  codesigning::StaticCode::strictValidate,
                                              &*requirement);
    if (validity.status != codesigning::status::ok) {
        AppLogger::shared().logContext("更新包签名无效",
                                       {{"status", std::to_string(validity.status)},
                                        {"error", codesigning::statusMessage(validity.status)}},
                                       "WARN");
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
    try {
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
                                           {{"status", std::to_string(q.status)}, {"error", joinedOutput(q)}}, "WARN");

        // 10. Nothing was swapped under us meanwhile.
        if (identity(destination) != originalIdentity) throw AppUpdateError(Case::changed);
        return {workspace, destination, originalIdentity, identity(application), update.version};
    } catch (...) {
        removeQuietly(temporary);
        cleanUpWorkspace(workspace);
        throw;
    }
}

}  // namespace moorwick
