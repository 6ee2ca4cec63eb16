/*
 * Finds and empties shortcuts folders that still carry an earlier name. inspect only reads: it
 * sorts the legacy folders into those with valid markers and those holding nothing of value.
 * relocate hands each marker it finds to handleMarker, which checks the alias against the marker's
 * digest and moves both into the current shortcuts folder, and then tries to remove the emptied
 * folders. The alias always goes before its marker, so an interrupted move can be taken up by a
 * later run.
 */
#include "integration/shortcuts/LegacyShortcutFolders.hpp"

#include "core/fs/SmallFileRead.hpp"
#include "integration/homebrew/HomebrewCask.hpp"
#include "data/layout/ExternalDirectoryNaming.hpp"
#include "integration/layout/ExternalDirectoryReadmeService.hpp"
#include "integration/shortcuts/AppDataShortcutService.hpp"
#include "platform/portable/FolderNames.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/portable/IgnoreFailure.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::legacy_shortcut_folders {

namespace {

using S = AppDataShortcutService;
using Readme = ExternalDirectoryReadmeService;

std::optional<std::vector<std::string>> list(const std::string& folder) { return folder_names::list(folder); }

// Unlike the service's type tests this never throws: a missing item, an lstat error and another
// type are all just false.
bool isType(const std::string& path, mode_t type) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

bool isAuxiliary(const std::string& path) {
    // The name alone is not enough: a folder or link called ".DS_Store" does not count as
    // auxiliary.
    if (path_components::lastComponent(path) == ".DS_Store") return isType(path, S_IFREG);
    return Readme::isManagedReadme(path);
}

void move(const std::string& from, const std::string& to) {
    // Never over an item that appeared meanwhile.
    if (fs_calls::renameExclusive(AT_FDCWD, from, AT_FDCWD, to) != 0) throw lastPosixError(to);
}

void removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) throw lastPosixError(path);
}

// Moves one marker with its alias, or drops the old pair when the destination already holds the
// same one. The old pair is checked in full before any folder is created, so a corrupt marker or
// changed alias leaves no empty folders behind. Throws on the first obstacle, and relocate records
// it.
void handleMarker(const std::string& marker, const std::string& folder, const std::string& target,
                  const std::string& destinationFolder) {
    struct stat st {};
    if (::lstat(marker.c_str(), &st) != 0) {
        if (errno == ENOENT) throw homebrew_cask::corruptFile(marker);
        throw lastPosixError(marker);
    }
    if (!S_ISREG(st.st_mode)) throw homebrew_cask::fileExists(marker);
    // Kept as raw bytes to compare with a marker already at the destination.
    const std::string markerBytes = small_file::readRequired(marker);
    const auto owner = S::readOwnership(marker);
    const std::string source = path_components::appending(folder, owner.fileName);
    bool sourcePresent = false;
    if (::lstat(source.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) throw homebrew_cask::fileExists(source);
        if (Sha256::digestBytes(small_file::readRequired(source)) != owner.digest) throw homebrew_cask::fileExists(source);
        // A missing alias is accepted and only the marker moves. That is the state left when an
        // earlier run moved the alias and then failed on the marker.
        sourcePresent = true;
    } else if (errno != ENOENT) {
        throw lastPosixError(source);
    }
    bool targetIsFolder = false;
    // A target that cannot be examined is made below, and mkdir says why that fails.
    ignoreFailure([&] { targetIsFolder = S::isDirectory(target); });
    if (!targetIsFolder && ::mkdir(target.c_str(), 0755) != 0) throw lastPosixError(target);
    Readme::ensureReadmeIfNeeded(target, Readme::DirectoryKind::shortcuts());
    S::ensureDirectory(destinationFolder);

    const std::string destinationMarker = path_components::appending(destinationFolder, path_components::lastComponent(marker));
    const std::string destinationAlias = path_components::appending(destinationFolder, owner.fileName);
    if (::lstat(destinationMarker.c_str(), &st) == 0) {
        // An equal marker at the destination means the pair has been moved or copied before. A
        // different one for the same volume is a conflict, and both stay.
        if (!S_ISREG(st.st_mode) || small_file::readRequired(destinationMarker) != markerBytes) throw homebrew_cask::fileExists(destinationMarker);
        if (sourcePresent) {
            // The old alias is deleted only once the destination's alias is seen to have the
            // recorded digest, so the last good copy is not lost.
            if (!isType(destinationAlias, S_IFREG) || Sha256::digestBytes(small_file::readRequired(destinationAlias)) != owner.digest)
                throw homebrew_cask::fileExists(destinationAlias);
            removeFile(source);
        }
        removeFile(marker);
        return;
    }
    // Reads the errno of the lstat on destinationMarker above; no other call may come between
    // them.
    if (errno != ENOENT) throw lastPosixError(destinationMarker);
    if (sourcePresent) {
        if (::lstat(destinationAlias.c_str(), &st) == 0) throw homebrew_cask::fileExists(destinationAlias);
        move(source, destinationAlias);
    }
    // Comes after the alias. If this move fails, the old marker stays and the next run finds no
    // source alias and moves the marker alone.
    move(marker, destinationMarker);
}

}  // namespace

// Whatever cannot be examined or listed makes the answer false, so a folder is not offered for
// cleaning on incomplete knowledge. An empty folder is cleanable.
bool isCleanable(const std::string& folder) {
    try {
        if (!S::isDirectory(folder)) return false;
    } catch (const Error&) {
        return false;
    }
    auto entries = list(folder);
    if (!entries) return false;
    for (const auto& name : *entries) {
        const std::string entry = path_components::appending(folder, name);
        if (isAuxiliary(entry)) continue;
        if (!isType(entry, S_IFDIR)) return false;
        auto inner = list(entry);
        if (!inner) return false;
        for (const auto& innerName : *inner)
            if (!isAuxiliary(path_components::appending(entry, innerName))) return false;
    }
    return true;
}

ShortcutInspection inspect(const std::string& externalRoot, const UserDefaults& defaults) {
    ShortcutInspection result;
    const std::string root = volume_facts::standardizedPath(externalRoot);
    try {
        if (!S::isDirectory(root)) return result;
    } catch (const Error&) {
        return result;
    }
    // A legacy folder that has no valid marker but does hold other items appears in neither list.
    for (const auto& folder :
         ExternalDirectoryNaming::legacyExistingDirectories(ExternalDirectorySlot::shortcuts, root, defaults)) {
        const int n = S::countManagedAliases(folder);
        if (n > 0) {
            result.aliasCount += n;
            result.directoriesWithAliases.push_back(folder);
        } else if (isCleanable(folder)) {
            result.cleanableDirectories.push_back(folder);
        }
    }
    return result;
}

// The outcome is given per marker and per legacy folder. One marker's failure does not stop the
// others.
ShortcutRelocationReport relocate(const std::string& externalRoot, const UserDefaults& defaults) {
    ShortcutRelocationReport report;
    const std::string root = volume_facts::standardizedPath(externalRoot);
    try {
        if (!S::isDirectory(root)) return report;
    } catch (const Error&) {
        return report;
    }
    const std::string target =
        path_components::appending(root, ExternalDirectoryNaming::currentName(ExternalDirectorySlot::shortcuts, defaults));
    for (const auto& old :
         ExternalDirectoryNaming::legacyExistingDirectories(ExternalDirectorySlot::shortcuts, root, defaults)) {
        // The names are collected before anything moves, so removing folders inside the loop does
        // not disturb it. A folder that cannot be listed counts as empty here.
        for (const auto& name : list(old).value_or(std::vector<std::string>{})) {
            const std::string folder = path_components::appending(old, name);
            if (!isType(folder, S_IFDIR)) continue;
            // Drops an ".app" ending, so old folders "Foo.app" and "Foo" both lead to "Foo".
            const std::string destination = path_components::appending(target, S::applicationFolderName(name));
            for (const auto& entry : list(folder).value_or(std::vector<std::string>{})) {
                if (!S::isMarkerName(entry)) continue;
                try {
                    handleMarker(path_components::appending(folder, entry), folder, target, destination);
                    // Also counts markers whose equal copy was already at the destination.
                    ++report.movedCount;
                } catch (const std::exception&) {
                    report.failures.push_back(name + "/" + entry);
                }
            }
            // Has to run before the same call on the parent below, which would otherwise still
            // contain this folder.
            Readme::removeDirectoryIfOnlyManagedAuxiliaryFiles(folder);
        }
        if (Readme::removeDirectoryIfOnlyManagedAuxiliaryFiles(old)) report.removedDirectories.push_back(old);
        else report.keptDirectories.push_back(old);
    }
    return report;
}

}  // namespace moorwick::legacy_shortcut_folders
