// Building a portal of a requested kind at a local path, and the folder
// mirrors that stand for relocated application suites. Every portal is built
// in a hidden stage beside its place and moved in by one exclusive rename, so
// the place holds either nothing or the complete portal.
#include "apps/relocation/AppMigrationService.hpp"

#include "platform/portable/UniqueFd.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "core/fs/TreeRemoval.hpp"
#include "platform/portable/FolderNames.hpp"
#include "core/fs/DurableFileIO.hpp"

#include "apps/transfer/AppTransferError.hpp"
#include "platform/codesigning/CodeDirectory.hpp"
#include "platform/codesigning/StaticCode.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/PathEntry.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/portable/AsciiCase.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {
namespace {

using volume_facts::standardized;

// Clean-up after a failure that is reported on its own.
void removeQuietly(const std::string& path) {
    ignoreFailure([&] { tree_removal::remove(path); });
}

void touch(const std::string& path) { ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW); }

void makeLink(const std::string& at, const std::string& target) {
    if (::symlink(target.c_str(), at.c_str()) != 0) throw lastPosixError(at);
}

// A built portal goes in whole: its files reach the device before the rename
// and the rename before the caller goes on.
void moveExclusively(const std::string& from, const std::string& to) {
    DurableFileIO::syncTree(from, {}, false, TreeSyncBarrier::everyFile);
    if (fs_calls::renameExclusive(AT_FDCWD, from, AT_FDCWD, to) != 0) throw lastPosixError(to);
    DurableFile::syncDirectory(path_components::parent(to));
}

Error fileExists(const std::optional<std::string>& path) {
    Error e(error_domain::cocoa, cocoa_code::fileWriteFileExists, "目标位置已存在同名项目：%@", {path.value_or("")});
    if (path) e.withPath(*path);
    return e;
}

Error occupiedByOther() {
    return BrackwellError::generalError(Error("Brackwell", 6, "本地已有其他应用或入口，无法自动覆盖"));
}

// Names in a folder in sorted order; hidden ones only when asked.
std::vector<std::string> names(const std::string& folder, bool includeHidden, bool& ok) {
    std::vector<std::string> out;
    auto listed = folder_names::list(folder);
    ok = listed.has_value();
    if (!listed) return out;
    for (auto& name : *listed) {
        if (!includeHidden && name[0] == '.') continue;
        out.push_back(std::move(name));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<uint64_t> inodeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_ino);
}

using ascii_case::lowercased;

}  // namespace

void AppMigrationService::createLocalPortal(const std::string& local, const std::string& external,
                                            std::optional<LocalPortalKind> requested,
                                            const std::optional<std::string>& operationID) const {
    recheckWriterAdmission();
    const LocalPortalKind kind = requested ? *requested
                                           : (path_components::pathExtension(external) == "app" ? LocalPortalKind::stubPortal
                                                                                                 : LocalPortalKind::wholeAppSymlink);
    auto& log = AppLogger::shared();
    log.logContext("创建本地入口",
                   {{"operation_id", operationID}, {"portal_kind", logName(kind)}, {"local_path", local},
                    {"external_path", external}},
                   LogLevel::diag);
    switch (kind) {
    case LocalPortalKind::wholeAppSymlink:
        makeLink(local, external);
        log.log("已创建符号链接: " + log_text::path(local) + " -> " + log_text::path(external));
        break;
    case LocalPortalKind::deepContentsWrapper: {
        const std::string stage = path_components::appending(path_components::parent(local),
                                                              ".moorwick-create-" + uuid_text::random() + ".app");
        try {
            if (::mkdir(stage.c_str(), 0755) != 0) throw lastPosixError(stage);
            makeLink(stage + "/Contents", external + "/Contents");
            touch(stage);
            recheckWriterAdmission();
            moveExclusively(stage, local);
        } catch (...) {
            removeQuietly(stage);
            throw;
        }
        log.log("已创建 Contents 符号链接: " + log_text::path(local + "/Contents") + " -> " + log_text::path(external + "/Contents"));
        break;
    }
    case LocalPortalKind::folderMirror:
        createFolderMirrorPortal(local, external);
        break;
    case LocalPortalKind::stubPortal:
    case LocalPortalKind::transparentHybrid:
        createStubPortal(local, external, true);
        break;
    }
    log.logContext("路径状态[本地入口结果[" + log_text::identifier(operationID.value_or("n/a")) + "]]", log.pathStateDetails(local), LogLevel::diag);
}

// --- Folder mirrors ----------------------------------------------------------------------------

void AppMigrationService::createFolderMirrorPortal(const std::string& local, const std::string& external) const {
    recheckWriterAdmission();
    if (path_entry::exists(local)) throw fileExists(local);
    const std::string stage =
        path_components::appending(path_components::parent(local), ".moorwick-create-" + uuid_text::random());
    if (::mkdir(stage.c_str(), 0755) != 0) throw lastPosixError(stage);
    int stubs = 0;
    int links = 0;
    try {
        bool listed = false;
        for (const auto& name : names(external, false, listed)) {
            recheckWriterAdmission();
            const std::string staged = stage + "/" + name;
            const std::string entry = path_components::appending(external, name);
            if (path_components::pathExtension(name) == "app") {
                try {
                    createStubPortal(staged, entry, false);
                    ++stubs;
                    continue;
                } catch (const std::exception& e) {
                    Error error = asError(e);
                    AppLogger::shared().logError("Folder Mirror：创建内部 Stub 失败，回退为符号链接", &error,
                                                 "FOLDER-MIRROR-STUB-FAILED", {},
                                                 {{"local", staged}, {"external", entry}});
                    recheckWriterAdmission();
                }
            }
            makeLink(staged, entry);
            ++links;
        }
        writeFolderPortalMarker(stage, external);
        touch(stage);
        recheckWriterAdmission();
        moveExclusively(stage, local);
    } catch (...) {
        removeQuietly(stage);
        throw;
    }
    AppLogger::shared().log("已创建 Folder Mirror: " + log_text::path(path_components::lastComponent(local)) + " (stubs=" +
                            log_text::number(stubs) + ", links=" + log_text::number(links) + ") -> " + log_text::path(external));
    refreshLaunchServicesRecursive(local);
}

void AppMigrationService::writeFolderPortalMarker(const std::string& folder, const std::string& externalFolder) const {
    plist::Value marker;
    marker.set("externalPath", standardized(externalFolder));
    marker.set("createdBy", "Moorwick");
    marker.set("kind", "folderMirror");
    marker.set("version", 1);
    const std::string bytes = marker.serialize(plist::Format::xml);
    recheckWriterAdmission();
    const std::string path = path_components::appending(folder, folderPortalMarkerName);
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.fd < 0) throw lastPosixError(path);
    ssize_t written = ::write(file.fd, bytes.data(), bytes.size());
    if (written != static_cast<ssize_t>(bytes.size())) throw posixError(written < 0 ? errno : EIO, path);
}

void AppMigrationService::addMissingFolderEntries(const std::string& local, const std::string& external) const {
    struct stat st {};
    if (::lstat(local.c_str(), &st) != 0) throw lastPosixError(local);
    const std::optional<uint64_t> mirrorInode = static_cast<uint64_t>(st.st_ino);
    bool listed = false;
    auto entries = names(external, false, listed);
    if (!listed) throw lastPosixError(external);

    std::vector<std::string> missing;
    for (const auto& name : entries) {
        const std::string target = local + "/" + name;
        if (path_entry::exists(target)) {
            if (path_components::pathExtension(name) == "app" &&
                !localPortalKind(target, path_components::appending(external, name)))
                throw occupiedByOther();
            continue;
        }
        missing.push_back(name);
    }
    const std::string stage =
        path_components::appending(path_components::parent(local), ".moorwick-suite-add-" + uuid_text::random());
    recheckWriterAdmission();
    if (::mkdir(stage.c_str(), 0755) != 0) throw lastPosixError(stage);
    struct RemoveStage {
        std::string path;
        ~RemoveStage() { removeQuietly(path); }
    } removeStage{stage};

    for (const auto& name : missing) {
        recheckWriterAdmission();
        const std::string entry = path_components::appending(external, name);
        if (path_components::pathExtension(name) == "app") createStubPortal(stage + "/" + name, entry, false);
        else makeLink(stage + "/" + name, entry);
    }
    std::vector<std::pair<std::string, std::optional<uint64_t>>> added;
    try {
        for (const auto& name : missing) {
            if (localPortalKind(local, external) != LocalPortalKind::folderMirror) throw fileExists(std::nullopt);
            struct stat now {};
            if (::lstat(local.c_str(), &now) != 0) throw lastPosixError(local);
            if (static_cast<uint64_t>(now.st_ino) != mirrorInode) throw fileExists(std::nullopt);
            const std::string staged = stage + "/" + name;
            struct stat item {};
            if (::lstat(staged.c_str(), &item) != 0) throw lastPosixError(staged);
            recheckWriterAdmission();
            const std::string destination = local + "/" + name;
            if (fs_calls::renameExclusive(AT_FDCWD, staged, AT_FDCWD, destination) != 0) throw posixError(errno);
            added.emplace_back(destination, static_cast<uint64_t>(item.st_ino));
        }
    } catch (...) {
        for (auto it = added.rbegin(); it != added.rend(); ++it) {
            auto inode = inodeOf(it->first);
            if (!inode || !it->second || *inode != *it->second) continue;
            try {
                recheckWriterAdmission();
                tree_removal::remove(it->first);
            } catch (const std::exception& e) {
                Error error = asError(e);
                AppLogger::shared().logError("添加套件入口回滚失败", &error, std::nullopt, {}, {{"local", it->first}});
            }
        }
        throw;
    }
    if (!added.empty()) {
        touch(local);
        refreshLaunchServicesRecursive(local);
    }
}

void AppMigrationService::requireOnlyManagedFolderEntries(const std::string& local, const std::string& externalFolder) {
    bool listed = false;
    auto entries = names(local, true, listed);
    if (!listed) throw lastPosixError(local);
    for (const auto& name : entries) {
        if (name == folderPortalMarkerName || name == ".DS_Store") continue;
        const std::string entry = local + "/" + name;
        const std::string target = standardized(path_components::appending(externalFolder, name));
        struct stat st {};
        if (::lstat(entry.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && resolveSymlinkDestination(entry) == target)
            continue;
        if (lowercased(path_components::pathExtension(name)) == "app" && localPortalKind(entry, target)) continue;
        throw AppTransferError("本地套件入口包含个人文件或其他真实内容，请先将其移到其他位置后再还原。", entry);
    }
}

namespace {

// The first item of a stub portal its seal does not name: what someone put
// into it after it was sealed. The seal names every file, link and nested
// bundle the program wrote; the signature folder is the seal's own. Nothing
// when the seal cannot be read: what the program wrote is then not known.
std::optional<std::string> unsealedPortalItem(const std::string& portal) {
    codesigning::StoredSignature seal;
    if (codesigning::readStoredSignature(portal, seal) != codesigning::status::ok) return std::nullopt;
    const auto now = codesigning::scanBundle(portal, false);
    const auto& sealed = seal.directory;
    auto foreign = [](const std::string& path) { return path_components::lastComponent(path) != ".DS_Store"; };
    for (const auto& [path, file] : now.files)
        if (!sealed.files.count(path) && foreign(path)) return path;
    for (const auto& [path, target] : now.links)
        if (!sealed.links.count(path)) return path;
    for (const auto& path : now.nested)
        if (!sealed.nested.count(path)) return path;
    return std::nullopt;
}

// The first item of a Contents wrapper besides its link.
std::optional<std::string> wrapperItem(const std::string& portal) {
    const auto names = folder_names::list(portal);
    if (!names) throw lastPosixError(portal);
    for (const auto& name : *names)
        if (name != "Contents" && name != ".DS_Store") return name;
    return std::nullopt;
}

}  // namespace

void AppMigrationService::requireOnlyPortalContents(const std::string& local, LocalPortalKind kind,
                                                    const std::string& appName) {
    std::optional<std::string> item;
    if (kind == LocalPortalKind::stubPortal || kind == LocalPortalKind::transparentHybrid)
        item = unsealedPortalItem(local);
    else if (kind == LocalPortalKind::deepContentsWrapper)
        item = wrapperItem(local);
    if (!item) return;
    AppLogger::shared().logContext("本地入口中有不属于入口的项目，未移回应用",
                                   {{"app_name", appName}, {"local_path", local}, {"item", *item}}, LogLevel::warn);
    throw AppTransferError("本地入口中有不属于入口的项目，请先将其移到其他位置，再将应用移回本机。",
                           path_components::appending(local, *item));
}

std::vector<AppMigrationService::LocalPortalSnapshot> AppMigrationService::folderPortalSnapshots(
    const std::string& externalFolder, const std::string& localAppsDirectory) {
    std::vector<LocalPortalSnapshot> out;
    bool listed = false;
    for (const auto& name : names(externalFolder, false, listed)) {
        if (path_components::pathExtension(name) != "app") continue;
        const std::string entry = path_components::appending(externalFolder, name);
        const std::string local = path_components::appending(localAppsDirectory, name);
        auto kind = localPortalKind(local, entry);
        if (!kind) continue;
        struct stat st {};
        if (::lstat(local.c_str(), &st) != 0) continue;
        out.push_back({local, entry, *kind, static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_dev)});
    }
    return out;
}

}  // namespace moorwick
