/*
 * Decides whether a local folder and an external base may form a pair, and sorts saved pairs into
 * valid and damaged ones. Paths are compared in a standardized form and, for the external side,
 * also with links resolved, so that a link cannot hide an overlap. Each rule reports failure by
 * throwing CustomDirValidationError: validate() passes it to the caller, while validateSaved()
 * catches it per pair and continues. A new pair is checked against the disk as well as by
 * placement; a saved pair skips the tests that need its folders to be present.
 */
#include "data/custom/CustomDirValidator.hpp"

#include "platform/metadata/DeleteDenial.hpp"
#include "platform/metadata/FileFlags.hpp"
#include "platform/portable/AsciiCase.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/TextKey.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/portable/PathEntry.hpp"

#include <sys/stat.h>

#include <map>

namespace moorwick {

namespace {

const char* messageOf(CustomDirValidationError::Case c) {
    using C = CustomDirValidationError::Case;
    switch (c) {
        case C::localNotDirectory: return textKey("本地目录不存在或不是文件夹");
        case C::externalNotDirectory: return textKey("外部目标不是文件夹");
        case C::localOutsideHome: return textKey("本地目录必须位于当前用户目录下");
        case C::localIsHome: return textKey("不能迁移整个用户目录");
        case C::localProtectedBySystem:
            return textKey("此目录受 macOS 系统保护（禁止删除或改名），不能直接迁移整个目录；可以选择它内部的普通子文件夹。");
        case C::localIsSymlink: return textKey("不能迁移软链接目录，请选择真实文件夹");
        case C::localOverlapsManagedDirectory: return textKey("该目录与已管理目录存在包含关系");
        case C::externalInsideLocal: return textKey("外部目标不能位于本地目录内部");
        case C::localInsideExternal: return textKey("本地目录不能位于外部目标内部");
        case C::externalInsideHome: return textKey("外部目标不能位于当前用户目录内");
        case C::externalOverlapsManagedDirectory: return textKey("外部目标与已管理目录存在包含关系");
        case C::duplicateID: return textKey("另一个目录配对使用了同一个标识");
    }
    return "";
}

// Strips one trailing slash but keeps the root: "/a/" becomes "/a" and "/" stays. The comparisons
// below rely on this form.
std::string normalized(std::string path) {
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string standardForm(const std::string& path) { return normalized(volume_facts::standardizedPath(path)); }

// Resolving links can give a path in another form, so the result is standardized again before it
// is compared.
std::string resolvedForm(const std::string& path) {
    return normalized(volume_facts::standardizedPath(path_components::resolvingExistingSymlinks(standardForm(path))));
}

// A NUL byte would end the path where the system reads it, so the folder
// looked at would not be the one saved.
bool hasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

using path_target::exists;

// Follows links, as a folder chosen through one is still a folder to open.
bool isFolder(const std::string& path) {
    struct stat st{};
    return !hasNul(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Equal paths do not count as inside; callers that must refuse equality test it separately.
bool strictlyInside(const std::string& path, const std::string& base) {
    return path != base && CustomDirValidator::isSameOrDescendant(path, base);
}

bool foldersOverlap(const std::string& a, const std::string& b) {
    return CustomDirValidator::isSameOrDescendant(a, b) || CustomDirValidator::isSameOrDescendant(b, a);
}

[[noreturn]] void refuse(CustomDirValidationError::Case c) { throw CustomDirValidationError(c); }

}  // namespace

CustomDirValidationError::CustomDirValidationError(Case c) : Error(domain, static_cast<int>(c), messageOf(c)), case_(c) {}

CustomDirValidationError CustomDirValidationError::duplicateID() { return CustomDirValidationError(Case::duplicateID); }

namespace CustomDirValidator {

// Names are in lower case because the lookup lowercases the folder name first; an entry with a
// capital letter would never match.
const std::set<std::string>& systemProtectedHomeDirectoryNames() {
    static const std::set<std::string> names{"desktop", "documents", "downloads", "library",
                                             "movies",  "music",     "pictures",  "public"};
    return names;
}

// The slash added to the base keeps siblings apart: for base "/a/b" the prefix is "/a/b/", so
// "/a/b/c" is inside and "/a/bc" is not.
bool isSameOrDescendant(const std::string& path, const std::string& base) {
    const std::string p = normalized(path), b = normalized(base);
    if (p == b) return true;
    // The root's children begin with "/" itself, not "//".
    const std::string prefix = b == "/" ? b : b + "/";
    return p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0;
}

bool isSymbolicLink(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Walks from the folder up to the home folder and tests each step, home included. For
// "/Users/me/a/b" with home "/Users/me" it tests b, a and then me. For a folder outside home, just
// the folder itself is tested.
bool containsSymbolicLinkInLocalPath(const std::string& folder, const std::string& home) {
    const std::string p = standardForm(folder), h = standardForm(home);
    if (!isSameOrDescendant(p, h)) return isSymbolicLink(p);
    for (std::string c = p; isSameOrDescendant(c, h);) {
        if (isSymbolicLink(c)) return true;
        if (c == h) break;
        const std::string parent = normalized(path_components::parent(c));
        // A parent equal to its child means the root was reached; without this the loop would not
        // end.
        if (parent == c) break;
        c = parent;
    }
    return false;
}

// Either an immutable flag or a denied delete is enough. If the flags cannot be read, the second
// test alone decides.
bool isDeleteProtectedOnDisk(const std::string& path) {
    uint32_t flags = 0;
    if (file_flags::getAt(path, flags) == 0 && file_flags::isImmutable(flags)) return true;
    return delete_denial::deniesDelete(path);
}

namespace {

// One of the home folder's own folders, by its name.
bool isProtectedHomeFolderName(const std::string& p, const std::string& h) {
    if (!strictlyInside(p, h)) return false;
    // Cuts off the home path and its slash: with home "/Users/me" (9 characters),
    // "/Users/me/Music" leaves "Music", which is protected. "Music/Live" still contains a slash,
    // so subfolders are not matched. A root home has no extra slash to skip.
    const std::string rest = p.substr(h == "/" ? 1 : h.size() + 1);
    return rest.find('/') == std::string::npos && systemProtectedHomeDirectoryNames().count(ascii_case::lowercased(rest));
}

}  // namespace

bool isSystemProtectedDirectory(const std::string& folder, const std::string& home) {
    const std::string p = standardForm(folder), h = standardForm(home);
    return isProtectedHomeFolderName(p, h) || isDeleteProtectedOnDisk(p);
}

namespace {

// Where the local folder lies among the home folder and the saved pairs:
// the rules that hold whatever is on disk now. `onDisk` adds the folder's
// own deletion protection, which only a folder that is there can have.
void checkLocalPlacement(const std::string& l, const std::string& h, const std::vector<CustomDirConfig>& existingConfigs,
                         bool onDisk) {
    // Must come before the next test: home is not strictly inside itself, so it would otherwise be
    // reported as lying outside home.
    if (l == h) refuse(CustomDirValidationError::Case::localIsHome);
    if (!strictlyInside(l, h)) refuse(CustomDirValidationError::Case::localOutsideHome);
    if (onDisk ? isSystemProtectedDirectory(l, h) : isProtectedHomeFolderName(l, h))
        refuse(CustomDirValidationError::Case::localProtectedBySystem);
    for (const auto& pair : existingConfigs) {
        // Overlap counts in both directions, so neither a parent nor a subfolder of either side of
        // a saved pair is accepted.
        if (foldersOverlap(l, standardForm(pair.localPath)) || foldersOverlap(l, standardForm(pair.externalDestinationPath())))
            refuse(CustomDirValidationError::Case::localOverlapsManagedDirectory);
    }
}

void checkExternalPlacement(const std::string& base, const std::string& home) {
    const std::string b = standardForm(base), br = resolvedForm(base);
    const std::string h = standardForm(home), hr = resolvedForm(home);
    // Both forms are tested, so a base that looks external but leads into home through a link is
    // refused too. Home is resolved as well, as it may itself be reached through a link.
    if (isSameOrDescendant(b, h) || isSameOrDescendant(br, hr)) refuse(CustomDirValidationError::Case::externalInsideHome);
}

// The two sides against each other and against the saved pairs.
void checkPairPlacement(const std::string& local, const std::string& externalBase,
                        const std::vector<CustomDirConfig>& existingConfigs) {
    const std::string l = standardForm(local), lr = resolvedForm(local);
    const std::string b = standardForm(externalBase), br = resolvedForm(externalBase);
    const std::string name = path_components::lastComponent(l);
    // The folder the data would occupy: base "/Volumes/Disk" with local "/Users/me/Work" gives
    // "/Volumes/Disk/Work".
    const std::string d = standardForm(path_components::appending(b, name));
    // A destination that exists may itself be a link, so it is resolved whole. One that does not
    // exist yet is built from the resolved base.
    const std::string dr = exists(d) ? resolvedForm(d) : standardForm(path_components::appending(br, name));

    using C = CustomDirValidationError::Case;
    // These tests are strict, so a base that is the local folder's own parent, where d equals l,
    // passes them. That case is refused earlier by checkExternalPlacement, since the parent is
    // home or lies inside it; the callers must keep that order.
    if (strictlyInside(d, l) || strictlyInside(dr, lr)) refuse(C::externalInsideLocal);
    if (strictlyInside(l, d) || l == b) refuse(C::localInsideExternal);
    if (strictlyInside(lr, dr) || lr == br) refuse(C::localInsideExternal);
    for (const auto& pair : existingConfigs) {
        const std::string cl = standardForm(pair.localPath), clr = resolvedForm(pair.localPath);
        const std::string cd = standardForm(pair.externalDestinationPath()), cdr = resolvedForm(pair.externalDestinationPath());
        // The new destination is held against both sides of each saved pair, in plain and resolved
        // form. When a saved local folder has become a link, its resolved form is the place the
        // link leads to.
        if (foldersOverlap(d, cl) || foldersOverlap(d, cd) || foldersOverlap(dr, clr) || foldersOverlap(dr, cdr))
            refuse(C::externalOverlapsManagedDirectory);
    }
}

bool isAbsolute(const std::string& path) { return !path.empty() && path[0] == '/' && !hasNul(path); }

}  // namespace

void validateLocalDirectory(const std::string& local, const std::vector<CustomDirConfig>& existingConfigs,
                            const std::string& home) {
    const std::string h = standardForm(home), l = standardForm(local);
    // Comes before isFolder, which follows links: a link to a folder would pass that test, and a
    // dangling one would be reported as a missing folder instead of a link.
    if (containsSymbolicLinkInLocalPath(l, h)) refuse(CustomDirValidationError::Case::localIsSymlink);
    if (!isFolder(l)) refuse(CustomDirValidationError::Case::localNotDirectory);
    checkLocalPlacement(l, h, existingConfigs, true);
}

// True for an internal volume, the root volume, or the volume that holds home, which covers a home
// kept on an external drive. False can also mean that the volume's facts could not be read.
bool liesOnStartupDisk(const std::string& path, const std::string& home) {
    if (hasNul(path)) return false;
    const auto volume = volume_facts::volumeResources(path);
    if (!volume) return false;
    if (volume->isInternal.value_or(false) || volume->volumePath == "/") return true;
    const auto homeVolume = volume_facts::volumeResources(home);
    return homeVolume && homeVolume->volumePath == volume->volumePath;
}

void validateExternalBaseDirectory(const std::string& base, const std::string& home) {
    if (!isFolder(standardForm(base))) refuse(CustomDirValidationError::Case::externalNotDirectory);
    checkExternalPlacement(base, home);
}

// The first broken rule is the one reported. The pair check comes last because it relies on the
// placement of each side being settled.
void validate(const std::string& local, const std::string& externalBase,
              const std::vector<CustomDirConfig>& existingConfigs, const std::string& home) {
    validateLocalDirectory(local, existingConfigs, home);
    validateExternalBaseDirectory(externalBase, home);
    checkPairPlacement(local, externalBase, existingConfigs);
}

SavedPairs validateSaved(const std::vector<CustomDirConfig>& configs, const std::string& home) {
    std::map<std::string, int> idCounts;
    // Counted over the whole list before the loop, so each pair sharing an id is damaged,
    // including the first. "ab1" and "AB1" count as the same id.
    for (const auto& c : configs) ++idCounts[ascii_case::uppercased(c.id)];
    SavedPairs out;
    const std::string h = standardForm(home);
    for (const auto& config : configs) {
        try {
            // Two pairs of one id: which of them the id's jobs and sizes belong to cannot be told.
            if (idCounts[ascii_case::uppercased(config.id)] > 1) throw CustomDirValidationError::duplicateID();
            // Checked on the saved text before it is standardized, so a relative, empty or
            // NUL-containing path is refused as it stands.
            if (!isAbsolute(config.localPath)) refuse(CustomDirValidationError::Case::localOutsideHome);
            if (!isAbsolute(config.externalBasePath)) refuse(CustomDirValidationError::Case::externalNotDirectory);
            // As it was added, against the pairs added before it. What lies on
            // disk now is not asked: a moved folder is a link, a drive may be away.
            checkLocalPlacement(standardForm(config.localPath), h, out.valid, false);
            checkExternalPlacement(config.externalBasePath, home);
            checkPairPlacement(config.localPath, config.externalBasePath, out.valid);
            // Later pairs are compared only with accepted ones. If B overlaps A, B is damaged, and
            // C, which overlaps only B, is still valid. The order of the list therefore affects
            // the result.
            out.valid.push_back(config);
        } catch (const CustomDirValidationError& e) {
            out.damaged.push_back({config, e});
        }
    }
    return out;
}

}  // namespace CustomDirValidator

// A folder outside home stays selectable here unless it is itself a link; validateLocalDirectory
// is what refuses it for its place.
bool CustomDirLocalOpenPanelGuard::shouldEnable(const std::string& path) const {
    return isFolder(path) && !CustomDirValidator::containsSymbolicLinkInLocalPath(path, homePath);
}

}  // namespace moorwick
