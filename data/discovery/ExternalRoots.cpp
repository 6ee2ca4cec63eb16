// Where relocated data lives below the external root, where the scans look
// for it, and when a managed link points somewhere the program would no
// longer put its data.
#include "data/discovery/DataDirScanner.hpp"

#include "data/layout/ExternalDirectoryNaming.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/portable/PathComponents.hpp"
#include "records/DataPathTopology.hpp"

#include <set>
#include <sys/stat.h>

namespace moorwick {

namespace {

// The trailing slash belongs to the prefix, so cutting its eight characters from
// Library/Caches/foo leaves Caches/foo without a leading slash.
const char* const kLibraryPrefix = "Library/";

// A plain text comparison that knows nothing of path components; a caller that needs a whole
// component puts the slash into the prefix.
bool hasPrefix(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Standardized, first occurrence kept, in order.
std::vector<std::string> uniqueStandardized(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& path : paths) {
        std::string standardized = journal_path::standardized(path);
        if (seen.insert(standardized).second) out.push_back(standardized);
    }
    return out;
}

// Uses stat, so a link to an existing folder counts and a dangling link does not.
bool existsFollowingLinks(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string joined(const std::string& base, const std::string& relative) {
    return journal_path::standardized(path_components::appending(base, relative));
}

}  // namespace

// With the home folder /h, /h/Library/Caches/foo gives Library/Caches/foo. A folder such as
// /h/.tool gives nothing, and neither does Library itself, because a slash has to follow it. Any
// result therefore starts with Library/, which callers rely on when they cut that prefix.
std::optional<std::string> DataDirScanner::mirroredExternalSubpath(const std::string& folder) const {
    std::string library = journal_path::standardized(path_components::appending(homeDir_, "Library")) + "/";
    std::string standardized = journal_path::standardized(folder);
    if (!hasPrefix(standardized, library)) return std::nullopt;
    return kLibraryPrefix + standardized.substr(library.size());
}

// Works on the text alone and does not ask whether the volume is mounted, so it also answers for a
// disconnected drive: /Volumes/D/A/x gives /Volumes/D, and /Volumes alone gives nothing.
std::optional<std::string> DataDirScanner::mountedVolumeRoot(const std::string& path) {
    std::string standardized = journal_path::standardized(path);
    const std::string volumes = "/Volumes/";
    if (!hasPrefix(standardized, volumes) || standardized.size() == volumes.size()) return std::nullopt;
    std::string rest = standardized.substr(volumes.size());
    return volumes + rest.substr(0, rest.find('/'));
}

// Lists the root and the folders above it up to the volume: /Volumes/D/A/B gives itself,
// /Volumes/D/A and /Volumes/D. A root outside /Volumes is searched alone, so the climb cannot
// wander up the internal disk.
std::vector<std::string> DataDirScanner::externalSearchRoots(const std::string& externalRoot) const {
    std::string root = journal_path::standardized(externalRoot);
    std::vector<std::string> roots{root};
    auto volume = mountedVolumeRoot(root);
    if (!volume) return roots;
    std::string current = root;
    while (current != *volume) {
        std::string parent = journal_path::standardized(path_components::parent(current));
        // Ends the climb if a parent falls outside the volume, where the loop would otherwise
        // never meet its end condition.
        if (!hasPrefix(parent, *volume)) break;
        roots.push_back(parent);
        current = parent;
    }
    roots.push_back(*volume);
    // The climb usually has added the volume already, so the duplicate is removed here.
    return uniqueStandardized(roots);
}

// Looks for data under other top-level folders of the same volume. An entry qualifies if it holds
// the subpath with or without the Library level, for example Library/Caches/foo or Caches/foo.
std::vector<std::string> DataDirScanner::siblingExternalRoots(const std::string& subpath,
                                                              const std::string& externalRoot) {
    auto volume = mountedVolumeRoot(externalRoot);
    if (!volume) return {};
    std::optional<std::string> withoutLibrary;
    if (hasPrefix(subpath, kLibraryPrefix)) withoutLibrary = subpath.substr(std::string(kLibraryPrefix).size());
    std::string root = journal_path::standardized(externalRoot);
    std::vector<std::string> siblings;
    for (const auto& entry : directoryEntries(*volume, false)) {
        if (journal_path::standardized(entry) == root) continue;
        if (existsFollowingLinks(joined(entry, subpath)) ||
            (withoutLibrary && existsFollowingLinks(joined(entry, *withoutLibrary))))
            siblings.push_back(entry);
    }
    return siblings;
}

// Candidates keep the order of the roots: the external root, the folders above it, then the
// siblings. For each root the layout with Library comes before the one without. A folder outside
// the home Library has no candidates.
std::vector<std::string> DataDirScanner::externalBasePaths(const std::string& localFolder,
                                                          const std::optional<std::string>& externalRootPath) {
    if (!externalRootPath) return {};
    auto subpath = mirroredExternalSubpath(localFolder);
    if (!subpath) return {};
    std::vector<std::string> roots = externalSearchRoots(*externalRootPath);
    for (auto& sibling : siblingExternalRoots(*subpath, *externalRootPath)) roots.push_back(std::move(sibling));
    std::vector<std::string> candidates;
    for (const auto& root : uniqueStandardized(roots)) {
        candidates.push_back(joined(root, *subpath));
        if (hasPrefix(*subpath, kLibraryPrefix))
            candidates.push_back(joined(root, subpath->substr(std::string(kLibraryPrefix).size())));
    }
    return uniqueStandardized(candidates);
}

std::string DataDirScanner::suggestedDestinationPath(const DataDirItem& item, const std::string& externalRoot) const {
    std::string root = journal_path::standardized(externalRoot);
    std::string name = path_components::lastComponent(journal_path::standardized(item.path));
    auto category = [&](DataDirType type) {
        return ExternalDirectoryNaming::targetDirectoryName(type, UserDefaults::standard());
    };
    // Dot folders are settled first and go by name into their category folder, whatever their
    // path.
    if (item.type == DataDirType::dotFolder) return joined(root, category(DataDirType::dotFolder) + "/" + name);
    // Library data mirrors its place without the Library level, so Library/Caches/foo lands in
    // Caches/foo below the root. Other folders fall through to the category of their type.
    if (auto subpath = mirroredExternalSubpath(item.path))
        return joined(root, subpath->substr(std::string(kLibraryPrefix).size()));
    return joined(root, category(item.type) + "/" + name);
}

std::string DataDirScanner::normalizedManagementDestination(const DataDirItem& item, const std::string& currentTarget,
                                                            const std::optional<std::string>& externalRootPath) const {
    // With an external root the current target plays no part; the steps below derive the answer
    // from the target itself.
    if (externalRootPath) return suggestedDestinationPath(item, *externalRootPath);
    std::string current = journal_path::standardized(currentTarget);
    if (item.type == DataDirType::dotFolder) return current;
    auto subpath = mirroredExternalSubpath(item.path);
    if (!subpath) return current;
    // A target that still keeps the Library level of the home folder's
    // layout (…/Library/Caches/foo) belongs one level up (…/Caches/foo).
    std::string relative = subpath->substr(std::string(kLibraryPrefix).size());
    // For the subpath Library/Caches/foo, the target /Volumes/D/X/Library/Caches/foo is cut at
    // /Volumes/D/X and becomes /Volumes/D/X/Caches/foo. A target without that piece is left as it
    // is.
    size_t found = current.find("/" + *subpath);
    if (found == std::string::npos) return current;
    // A match at position 0 leaves no text before it, so the base has to be written as the root
    // directory.
    std::string base = found == 0 ? "/" : current.substr(0, found);
    return joined(base, relative);
}

// Dot and custom folders may lie in any accepted category folder, while other types must match the
// one normalized destination exactly. Called from learnAndNormalize, where true replaces the
// linked status.
bool DataDirScanner::needsNormalization(const DataDirItem& item, const std::string& currentTarget,
                                        const std::optional<std::string>& externalRootPath) const {
    std::string current = journal_path::standardized(currentTarget);
    if (externalRootPath && (item.type == DataDirType::dotFolder || item.type == DataDirType::custom)) {
        std::string name = path_components::lastComponent(journal_path::standardized(item.path));
        std::string root = journal_path::standardized(*externalRootPath);
        std::string resolvedRoot = path_components::resolvingExistingSymlinks(root);
        auto slot = item.type == DataDirType::dotFolder ? ExternalDirectorySlot::tools : ExternalDirectorySlot::custom;
        // Any name the category folder had and still has on the drive is an
        // accepted place: moving data only to rename its folder helps no one.
        for (const auto& candidate : ExternalDirectoryNaming::candidateDirectoryNames(slot, UserDefaults::standard())) {
            std::string folder = joined(root, candidate);
            // A candidate name counts only if its folder exists on the drive; a name that is
            // merely known does not make a target acceptable.
            if (!ExternalDirectoryNaming::directoryExists(folder, resolvedRoot)) continue;
            std::string expected = joined(folder, name);
            // The topology check also accepts a target that is the same place under a different
            // spelling.
            if (current == expected ||
                DataPathTopology::relationship(current, expected) == DataPathTopology::Relationship::same)
                return false;
        }
        return true;
    }
    // Without an external root, a dot folder gets its own target back from the call, so it is
    // never reported here.
    return journal_path::standardized(normalizedManagementDestination(item, currentTarget, externalRootPath)) != current;
}

}  // namespace moorwick
