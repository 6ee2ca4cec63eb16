/*
 * Keeps one bookmark file per data volume inside per-application folders, and proves ownership of
 * it through a marker plist holding the file's name and SHA-256 digest. update catches and logs
 * what updateShortcut throws; updateShortcut checks the mounted volume, picks a legacy or the
 * current shortcuts folder, and hands over to createOrVerifyShortcut or removeShortcut. Both of
 * these first try repairLegacyDirectory, so an old application folder is renamed before its
 * markers are looked up. Nothing is cached between calls: the markers on disk are the state. An
 * alias whose bytes no longer match its marker raises an error before anything is deleted.
 */
#include "integration/shortcuts/AppDataShortcutService.hpp"

#include "core/fs/SmallFileRead.hpp"
#include "core/jobs/Probe.hpp"
#include "core/log/AppLogger.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "integration/homebrew/HomebrewCask.hpp"
#include "data/layout/ExternalDirectoryNaming.hpp"
#include "integration/layout/ExternalDirectoryReadmeService.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/files/Bookmark.hpp"
#include "platform/files/DurableFile.hpp"
#include "platform/identifiers/UuidText.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {

namespace {

using homebrew_cask::corruptFile;
using homebrew_cask::fileExists;

// Has three outcomes: true for the wanted type, false when nothing is there, and an exception for
// the rest. Callers lean on the exception: a plain file or a link where a folder belongs stops the
// operation instead of passing for absent. lstat looks at a link itself, not at its target.
bool hasType(const std::string& path, mode_t type) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        throw posixError(errno ? errno : EIO, path);
    }
    if ((st.st_mode & S_IFMT) == type) return true;
    throw fileExists(path);
}

std::vector<std::string> listing(const std::string& folder) {
    auto names = folder_names::list(folder);
    if (!names) throw lastPosixError(folder);
    return *names;
}

// unlink does not remove directories, so a folder at this path ends in an error.
void removeItem(const std::string& path) {
    if (::unlink(path.c_str()) != 0) throw lastPosixError(path);
}

// Counts characters, not bytes, reading each sequence's length from its lead byte. With count 8, a
// UUID starting "1A2B3C4D-" gives "1A2B3C4D".
std::string firstCharacters(const std::string& text, size_t count) {
    // UTF-8 aware: a UUID is ASCII, but never cut a sequence in two.
    size_t i = 0, seen = 0;
    while (i < text.size() && seen < count) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the step: below 0x80 is 1 byte, 110xxxxx is 2, 1110xxxx is 3, and
        // the rest count as 4.
        i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        ++seen;
    }
    // A sequence cut short at the end of the text can push i past the end, so it is clamped here.
    return text.substr(0, std::min(i, text.size()));
}

}  // namespace

// --- Names ------------------------------------------------------------------------

std::string AppDataShortcutService::sanitizedComponent(const std::string& name) {
    // "a/b:c" becomes "a_b_c". An empty name, "." and ".." get a fixed word instead, because
    // appended to a folder they would name that folder or its parent. readOwnership uses the same
    // function as a test, so a change to these rules also changes which existing markers are
    // accepted.
    std::string out = name;
    std::replace(out.begin(), out.end(), '/', '_');
    std::replace(out.begin(), out.end(), ':', '_');
    if (out.empty() || out == "." || out == "..") return textKey("应用");
    return out;
}

// "Foo.app" and "Foo.APP" both give "Foo". One ending is stripped, so "Foo.app.app" gives
// "Foo.app". The result is sanitized again because stripping can leave an unusable name: ".app"
// leaves nothing and "...app" leaves "..".
std::string AppDataShortcutService::applicationFolderName(const std::string& appName) {
    std::string name = sanitizedComponent(appName);
    if (name.size() >= 4 && ascii_case::lowercased(name.substr(name.size() - 4)) == ".app")
        name = sanitizedComponent(name.substr(0, name.size() - 4));
    return name;
}

// Keeps the ".app" ending. For a name without that ending it equals applicationFolderName, which
// is why callers compare the two before treating the legacy folder as a separate one.
std::string AppDataShortcutService::legacyApplicationFolderName(const std::string& appName) {
    return sanitizedComponent(appName);
}

// Builds "leaf（tag）" from the mount point. A mount at ".../wxid_abc/msg" gives "msg（wxid_abc）",
// while ".../Data" on volume "1A2B3C4D-..." gives "Data（1A2B3C4D）". Two records can arrive at the
// same name; createOrVerifyShortcut then refuses the second rather than replace the first.
std::string AppDataShortcutService::aliasName(const ContainerMountRecord& record) {
    const std::string mount = volume_facts::standardizedPath(record.mountPointPath);
    const std::string leaf = path_components::lastComponent(mount);
    const std::string parent = path_components::lastComponent(path_components::parent(mount));
    const std::string tag = (leaf == "msg" || leaf == "business") && parent.rfind("wxid_", 0) == 0
                                ? parent
                                : firstCharacters(record.volumeUUID, 8);
    return sanitizedComponent(leaf + "（" + tag + "）");
}

// Uses the whole volume UUID in the record's own letter case, unlike the alias name, which carries
// eight characters of it at most.
std::string AppDataShortcutService::markerName(const ContainerMountRecord& record) {
    return std::string(markerPrefix) + sanitizedComponent(record.volumeUUID) + ".plist";
}

// Looks at the name alone. Whether the item is a regular file with readable content is for the
// caller to test.
bool AppDataShortcutService::isMarkerName(const std::string& name) {
    return name.rfind(markerPrefix, 0) == 0 && path_components::pathExtension(name) == "plist";
}

// --- Markers ----------------------------------------------------------------------

AppDataShortcutService::Ownership AppDataShortcutService::readOwnership(const std::string& marker) {
    const std::string bytes = small_file::readRequired(marker);
    if (const auto value = plist::Value::tryParse(bytes)) {
        auto name = value->string("fileName");
        const plist::Value* digest = value->find("digest");
        // A name that sanitizing would alter is refused. Callers append it to the marker's folder
        // and may delete the result, so a name such as "../x" must not lead out of that folder.
        if (name && digest && digest->dataValue() && sanitizedComponent(*name) == *name) {
            const plist::Data& data = *digest->dataValue();
            return {*name, std::string(data.begin(), data.end())};
        }
    }
    throw corruptFile(marker);
}

// Must write the same two keys and value types that readOwnership looks up, or new markers would
// be rejected as corrupt.
std::string AppDataShortcutService::encodeOwnership(const Ownership& ownership) {
    return plist::Value(plist::Dictionary{{"fileName", ownership.fileName},
                                          {"digest", plist::Data(ownership.digest.begin(), ownership.digest.end())}})
        .serialize(plist::Format::binary);
}

// --- Type tests --------------------------------------------------------------------

bool AppDataShortcutService::isDirectory(const std::string& path) { return hasType(path, S_IFDIR); }
bool AppDataShortcutService::isRegularFile(const std::string& path) { return hasType(path, S_IFREG); }

// Creates one level only, so the parent must exist already. An item of another type at the path
// makes isDirectory throw before mkdir is tried.
void AppDataShortcutService::ensureDirectory(const std::string& path) {
    if (isDirectory(path)) return;
    if (::mkdir(path.c_str(), 0755) != 0) throw lastPosixError(path);
}

// --- Operations --------------------------------------------------------------------

void AppDataShortcutService::update(const ContainerMountRecord& record, bool removing, const UserDefaults& defaults) {
    try {
        updateShortcut(record, removing, defaults);
    } catch (const Error& e) {
        auto& log = AppLogger::shared();
        log.logContext("更新应用数据快捷方式失败", AppLogger::errorDetails(e, "error"), LogLevel::error);
        log.logContext("路径状态[external_root]", AppLogger::pathStateDetails(record.externalRootPath), LogLevel::error);
    }
}

void AppDataShortcutService::updateShortcut(const ContainerMountRecord& record, bool removing, const UserDefaults& defaults) {
    const std::string root = record.externalRootPath;
    // A missing root is no error and there is nothing to do; a root that is not a directory
    // throws.
    if (!isDirectory(root)) return;
    const std::string slotName = ExternalDirectoryNaming::currentName(ExternalDirectorySlot::shortcuts, defaults);
    const std::string shortcuts = path_components::appending(root, slotName);
    const auto existing =
        ExternalDirectoryNaming::existingCandidateDirectories(ExternalDirectorySlot::shortcuts, root, defaults);
    const auto legacy = ExternalDirectoryNaming::legacyExistingDirectories(ExternalDirectorySlot::shortcuts, root, defaults);
    if (removing) {
        // Taken before the loop so that each candidate can be compared with the current folder by
        // identity as well as by name and path.
        const auto currentIdentity = ExternalDirectoryNaming::DirectoryIdentity::capture(shortcuts);
        for (const auto& folder : existing) {
            removeShortcut(record, folder);
            const auto identity = ExternalDirectoryNaming::DirectoryIdentity::capture(folder);
            const bool isCurrent = path_components::lastComponent(folder) == slotName ||
                                   volume_facts::standardizedPath(folder) == volume_facts::standardizedPath(shortcuts) ||
                                   (identity && currentIdentity && *identity == *currentIdentity);
            // The current shortcuts folder is kept even when its last alias went. Folders under
            // other names go once only managed auxiliary files are left in them.
            if (!isCurrent) ExternalDirectoryReadmeService::removeDirectoryIfOnlyManagedAuxiliaryFiles(folder);
        }
        return;
    }
    // Only a volume mounted exactly at the data folder's path, and the recorded one, gets an alias.
    auto mounted = DiskUtility::mountedVolumePath(record.mountPointPath);
    if (!mounted) return;
    const auto spellings = DiskUtility::equivalentPaths(record.mountPointPath);
    // The mounted path may be spelled differently from the recorded one, so it is compared with
    // all equivalent spellings.
    if (std::find(spellings.begin(), spellings.end(), *mounted) == spellings.end()) return;
    auto uuid = DiskUtility::mountedVolumeUUID(record.mountPointPath);
    // Without this comparison, another volume mounted at the same place would get an alias under
    // the recorded volume's marker. Letter case is ignored, since the two UUIDs may be written
    // differently.
    if (!uuid || ascii_case::lowercased(*uuid) != ascii_case::lowercased(record.volumeUUID)) return;
    // A record that already has a marker in a legacy folder is served there, without a read-me, so
    // that no second alias appears in the current folder. The first such folder ends the search.
    for (const auto& folder : legacy)
        if (containsShortcutOwner(record, folder)) return createOrVerifyShortcut(record, folder, false);
    createOrVerifyShortcut(record, shortcuts, true);
}

void AppDataShortcutService::createOrVerifyShortcut(const ContainerMountRecord& record, const std::string& root,
                                                    bool writeReadme) {
    const std::string folder = path_components::appending(root, applicationFolderName(record.appName));
    const std::string legacyFolder = path_components::appending(root, legacyApplicationFolderName(record.appName));
    // The rename is tried only when the old folder exists and the new one does not. When both
    // exist, the new one is used and the old one is left as it is.
    if (isDirectory(root) && folder != legacyFolder && !isDirectory(folder) && isDirectory(legacyFolder))
        repairLegacyDirectory(legacyFolder, folder);
    // The order matters: ensureDirectory makes a single level, so root has to exist before the
    // read-me and the application folder go into it.
    ensureDirectory(root);
    if (writeReadme) ExternalDirectoryReadmeService::ensureReadmeIfNeeded(root, ExternalDirectoryReadmeService::DirectoryKind::shortcuts());
    ensureDirectory(folder);

    const std::string marker = path_components::appending(folder, markerName(record));
    if (isRegularFile(marker)) {
        const Ownership owner = readOwnership(marker);
        // The file to verify is the one named in the marker, not the one aliasName would give now,
        // so an alias stored under a different name is still recognized.
        const std::string owned = path_components::appending(folder, owner.fileName);
        // When the marker is there but its alias is gone, control falls through and both are
        // written again. This also picks up a run that stopped between writing the marker and
        // renaming the alias.
        if (isRegularFile(owned)) {
            if (Sha256::digestBytes(small_file::readRequired(owned)) == owner.digest) return;  // verified in place
            throw fileExists(owned);
        }
    }
    const std::string alias = path_components::appending(folder, aliasName(record));
    struct stat st {};
    if (::lstat(alias.c_str(), &st) == 0) throw fileExists(alias);  // not ours to replace

    // Made before the temporary file exists, so a failure here leaves no temporary behind.
    const plist::Data bookmark = bookmark::create(record.mountPointPath);
    // The temporary lies in the alias's own folder, so the rename stays on one file system. Its
    // name has no ".plist" ending, so isMarkerName does not take it for a marker.
    const std::string temporary = path_components::appending(folder, std::string(markerPrefix) + uuid_text::random());
    try {
        DurableFile::write(std::string(bookmark.begin(), bookmark.end()), temporary, 0644);
        // The digest is taken from the bytes read back, because later checks compare it with what
        // is read from disk.
        const std::string written = small_file::readRequired(temporary);
        // The marker comes before the alias on purpose. If the rename then fails, a marker without
        // an alias remains, which the next run repairs. The other way round, an alias without a
        // marker could remain, and the next run would refuse to touch it.
        DurableFile::write(encodeOwnership({path_components::lastComponent(alias), Sha256::digestBytes(written)}), marker, 0644);
        if (::rename(temporary.c_str(), alias.c_str()) != 0) throw lastPosixError(alias);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    ::unlink(temporary.c_str());
}

// Does nothing when the folder or the marker is missing, so repeating a removal is harmless.
void AppDataShortcutService::removeShortcut(const ContainerMountRecord& record, const std::string& root) {
    const std::string folder = path_components::appending(root, applicationFolderName(record.appName));
    const std::string legacyFolder = path_components::appending(root, legacyApplicationFolderName(record.appName));
    if (isDirectory(root) && folder != legacyFolder && !isDirectory(folder) && isDirectory(legacyFolder))
        repairLegacyDirectory(legacyFolder, folder);
    if (!isDirectory(root) || !isDirectory(folder)) return;
    const std::string marker = path_components::appending(folder, markerName(record));
    if (!isRegularFile(marker)) return;
    const Ownership owner = readOwnership(marker);
    const std::string owned = path_components::appending(folder, owner.fileName);
    if (isRegularFile(owned)) {
        // Thrown before anything is deleted, so a changed alias keeps its marker too.
        if (Sha256::digestBytes(small_file::readRequired(owned)) != owner.digest) throw fileExists(owned);
        removeItem(owned);
    }
    // The marker goes last. Should this step fail, the marker still names the absent alias, and a
    // later call skips the alias and removes the marker.
    removeItem(marker);
    ExternalDirectoryReadmeService::removeDirectoryIfOnlyManagedAuxiliaryFiles(folder);
}

// Tests only that a marker for the record's volume exists, under the current or the older
// application folder name. Its content is not read, so a corrupt marker counts here and fails
// later in createOrVerifyShortcut.
bool AppDataShortcutService::containsShortcutOwner(const ContainerMountRecord& record, const std::string& root) {
    const std::string folder = path_components::appending(root, applicationFolderName(record.appName));
    if (isDirectory(folder) && isRegularFile(path_components::appending(folder, markerName(record)))) return true;
    const std::string legacyFolder = path_components::appending(root, legacyApplicationFolderName(record.appName));
    return legacyFolder != folder && isDirectory(legacyFolder) &&
           isRegularFile(path_components::appending(legacyFolder, markerName(record)));
}

// Works in two passes: the first collects the markers and the aliases they own, the second lists
// what is really there. The folder is renamed only when both sets are equal. A marker, its alias
// and a ".DS_Store" pass; an added "note.txt" makes the second set larger and throws.
void AppDataShortcutService::repairLegacyDirectory(const std::string& legacy, const std::string& destination) {
    const auto entries = listing(legacy);
    std::set<std::string> allowed;
    bool anyMarker = false;
    for (const auto& name : entries) {
        if (!isMarkerName(name)) continue;
        anyMarker = true;
        const std::string marker = path_components::appending(legacy, name);
        struct stat st {};
        // A marker that vanished after the listing is treated as corrupt too, whereas
        // isRegularFile would just answer false.
        if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw corruptFile(marker);
        const Ownership owner = readOwnership(marker);
        const std::string alias = path_components::appending(legacy, owner.fileName);
        if (isRegularFile(alias)) {
            if (Sha256::digestBytes(small_file::readRequired(alias)) != owner.digest) throw fileExists(alias);
            allowed.insert(owner.fileName);
        }
        allowed.insert(name);
    }
    // Without a marker nothing shows that the folder belongs to the program, so even an empty one
    // is not renamed.
    if (!anyMarker) throw fileExists(legacy);
    std::set<std::string> remaining;
    for (const auto& name : entries) {
        if (name == ".DS_Store") continue;
        if (ExternalDirectoryReadmeService::isManagedReadme(path_components::appending(legacy, name))) continue;
        remaining.insert(name);
    }
    if (remaining != allowed) throw fileExists(legacy);
    if (::rename(legacy.c_str(), destination.c_str()) != 0) throw lastPosixError(destination);
}

namespace {

// The volume a marker's name belongs to, upper case.
std::string markerVolume(const std::string& markerName) {
    // The name must have passed isMarkerName. The 6 is the length of ".plist":
    // ".moorwick-alias-1a2b.plist" has 26 characters, less 16 for the prefix and 6 for the ending
    // leaves the 4 of "1a2b", returned as "1A2B".
    const std::string prefix = AppDataShortcutService::markerPrefix;
    const std::string uuid = markerName.substr(prefix.size(), markerName.size() - prefix.size() - 6);
    return ascii_case::uppercased(uuid);
}

// The marker's alias and the marker itself, while the alias is the one the
// marker names (or is gone already).
void removeOwnedAlias(const std::string& folder, const std::string& markerName) {
    const std::string marker = path_components::appending(folder, markerName);
    if (!AppDataShortcutService::isRegularFile(marker)) return;
    const auto owner = AppDataShortcutService::readOwnership(marker);
    const std::string owned = path_components::appending(folder, owner.fileName);
    if (AppDataShortcutService::isRegularFile(owned)) {
        // A changed alias throws before any deletion; the caller's attempt logs it and goes on
        // with the next marker.
        if (Sha256::digestBytes(small_file::readRequired(owned)) != owner.digest) throw fileExists(owned);
        removeItem(owned);
    }
    // Last, so that a failure leaves a marker from which the removal can be repeated.
    removeItem(marker);
}

}  // namespace

// Goes down from root to shortcuts folder, application folder and marker, wrapping each level in
// attempt so that an error costs only that level's remaining work.
int AppDataShortcutService::removeShortcutsOfGoneVolumes(const std::vector<std::string>& externalRoots,
                                                         const std::function<bool(const std::string&)>& isKnown,
                                                         const UserDefaults& defaults) {
    int removedCount = 0;
    // Each failure is logged and leaves the rest to go on.
    auto attempt = [&](const std::string& path, const std::function<void()>& work) {
        try {
            work();
        } catch (const Error& e) {
            AppLogger::shared().logContext("无法移除已不存在的数据卷的快捷方式",
                                           [&] {
                                               auto details = AppLogger::errorDetails(e, "error");
                                               details.push_back({"path", path});
                                               return details;
                                           }(),
                                           LogLevel::warn);
        }
    };
    std::set<std::string> visited;
    for (const auto& root : externalRoots) {
        std::vector<std::string> folders;
        attempt(root, [&] {
            if (!isDirectory(root)) return;
            // Assigned before the legacy folders are added, so if that second lookup throws, the
            // folders found so far are still handled.
            folders = ExternalDirectoryNaming::existingCandidateDirectories(ExternalDirectorySlot::shortcuts, root, defaults);
            for (const auto& legacy :
                 ExternalDirectoryNaming::legacyExistingDirectories(ExternalDirectorySlot::shortcuts, root, defaults))
                folders.push_back(legacy);
        });
        for (const auto& shortcuts : folders) {
            // The same folder can turn up as candidate and as legacy folder, or through a root
            // given twice; the standardized path lets it be processed once.
            if (!visited.insert(volume_facts::standardizedPath(shortcuts)).second) continue;
            std::vector<std::string> applications;
            attempt(shortcuts, [&] {
                if (isDirectory(shortcuts)) applications = listing(shortcuts);
            });
            for (const auto& name : applications) {
                const std::string folder = path_components::appending(shortcuts, name);
                attempt(folder, [&] {
                    struct stat st {};
                    // A direct lstat skips loose files and links quietly, where isDirectory would
                    // throw and fill the log with warnings.
                    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
                    bool removed = false;
                    for (const auto& entry : listing(folder)) {
                        if (!isMarkerName(entry) || isKnown(markerVolume(entry))) continue;
                        attempt(path_components::appending(folder, entry), [&] {
                            removeOwnedAlias(folder, entry);
                            removed = true;
                            // Reached only when removeOwnedAlias did not throw. A marker whose
                            // alias was already gone counts as well.
                            ++removedCount;
                        });
                    }
                    // Application folders from which nothing was removed are left alone, even when
                    // they hold only auxiliary files.
                    if (removed) ExternalDirectoryReadmeService::removeDirectoryIfOnlyManagedAuxiliaryFiles(folder);
                });
            }
        }
    }
    if (removedCount > 0)
        AppLogger::shared().logContext("已移除已不存在的数据卷的快捷方式", {{"count", std::to_string(removedCount)}},
                                       LogLevel::info);
    return removedCount;
}

// Counts readable markers, not alias files: a marker whose alias has been deleted still adds one.
// Folders that cannot be listed add nothing.
int AppDataShortcutService::countManagedAliases(const std::string& root) {
    int count = 0;
    auto folders = probe([&] { return listing(root); }, logsCause("无法列出快捷方式文件夹", {{"path", root}}));
    if (!folders) return 0;
    for (const auto& name : *folders) {
        const std::string folder = path_components::appending(root, name);
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        std::vector<std::string> entries;
        try {
            entries = listing(folder);
        } catch (const Error&) {
            continue;
        }
        for (const auto& entry : entries) {
            const std::string marker = path_components::appending(folder, entry);
            if (!isMarkerName(entry) || ::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            // A marker that cannot be read owns no alias.
            ignoreFailure([&] {
                readOwnership(marker);
                ++count;
            });
        }
    }
    return count;
}

}  // namespace moorwick
