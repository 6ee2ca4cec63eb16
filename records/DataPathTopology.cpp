/*
 * Compares paths by their components and finds the reserved entries a path collides with.
 * aliases() gives each path two spellings, relationship() compares every spelling of one with
 * every spelling of the other, and conflicts() applies that to each entry in sorted order. Nothing
 * is cached: links and folders are looked up again on each comparison, so an answer holds only for
 * the file system as it was then. The journal_path functions are the lexical base that aliases()
 * starts from.
 */
#include "records/DataPathTopology.hpp"

#include "platform/portable/Utf8Text.hpp"
#include "platform/volumes/VolumeFacts.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace moorwick {
namespace {

using Components = std::vector<std::string>;

// The root is a component of its own: "/a/b" gives "/", "a", "b". So "/" is a prefix of every
// absolute path, and "/a/b" is no prefix of "/a/bc", as it would be if plain text were compared.
Components split(const std::string& standardizedPath) {
    Components out;
    if (standardizedPath.empty()) return out;
    size_t start = 0;
    if (standardizedPath[0] == '/') {
        out.push_back("/");
        start = 1;
    }
    while (start < standardizedPath.size()) {
        size_t end = standardizedPath.find('/', start);
        if (end == std::string::npos) end = standardizedPath.size();
        if (end > start) out.push_back(standardizedPath.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Components compare as texts in which canonically equivalent spellings
// (precomposed or decomposed accents) are one; a name that is not UTF-8 is
// compared byte for byte, so two different undecodable names never meet.
std::string comparable(const std::string& component) {
    return utf8_text::isValid(component) ? utf8_text::composed(component) : component;
}

Components comparable(Components components) {
    for (auto& c : components) c = comparable(c);
    return components;
}

// stat follows links, so a link whose target is missing counts as not existing, as does a path
// that stat may not reach.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Equal lists are prefixes of each other, so callers test for equality first. The size test must
// come before std::equal, which reads as many components from the longer list as the shorter one
// has.
bool isPrefix(const Components& shorter, const Components& longer) {
    return shorter.size() <= longer.size() && std::equal(shorter.begin(), shorter.end(), longer.begin());
}

Components withoutLast(const Components& c) {
    return c.empty() ? c : Components(c.begin(), c.end() - 1);
}

std::string comparableOrEmpty(const std::optional<std::string>& s) { return s ? comparable(*s) : std::string(); }

}  // namespace

namespace journal_path {

std::string standardized(const std::string& path) {
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/') {
        char cwd[PATH_MAX];
        // If the working folder cannot be read, the path is taken from the root. An empty path
        // gives the working folder itself.
        std::string base = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
        absolute = base + "/" + absolute;
    }
    return volume_facts::standardizedPath(absolute);
}

std::string parentOfStandardized(const std::string& path) {
    std::string s = standardized(path);
    auto slash = s.rfind('/');
    // Both "/" and "/a" have "/" as their parent; the root has none above it.
    if (slash == std::string::npos || slash == 0) return "/";
    return s.substr(0, slash);
}

std::string lastComponentOfStandardized(const std::string& path) {
    std::string s = standardized(path);
    if (s == "/") return s;
    return s.substr(s.rfind('/') + 1);
}

// A relative path is refused before standardization could make it absolute. A NUL is refused
// because C calls would stop there and act on a shorter path. "/a/.." fails the last test, since
// it standardizes to the root.
bool isValid(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    if (path.find('\0') != std::string::npos) return false;
    return volume_facts::standardizedPath(path) != "/";
}

}  // namespace journal_path

// These texts also order entries of equal path in sortedEntries(): link, mount, mountedPath,
// retained, transfer. Changing one can change the order of reported conflicts.
const char* DataPathTopology::rawValue(Origin origin) {
    switch (origin) {
    case Origin::mount: return "mount";
    case Origin::link: return "link";
    case Origin::transfer: return "transfer";
    case Origin::retained: return "retained";
    case Origin::mountedPath: return "mountedPath";
    }
    return "";
}

const char* DataPathTopology::rawValue(Relationship relationship) {
    switch (relationship) {
    case Relationship::same: return "same";
    case Relationship::ancestor: return "ancestor";
    case Relationship::descendant: return "descendant";
    case Relationship::sibling: return "sibling";
    case Relationship::disjoint: return "disjoint";
    }
    return "";
}

std::vector<std::vector<std::string>> DataPathTopology::aliases(const std::string& path) {
    const std::string written = journal_path::standardized(path);
    // Walk up to the nearest part that exists, resolve its links, and put the
    // missing tail back, so a folder about to be created already compares as
    // the same path as its spelling through a linked parent.
    std::string existing = written;
    Components missing;
    // Ends at the latest at "/", as the path is absolute. For "/e/n/m" with only "/e" present, "m"
    // and then "n" are put in front, which keeps the tail in order as "n", "m".
    while (existing != "/" && !exists(existing)) {
        auto slash = existing.rfind('/');
        missing.insert(missing.begin(), existing.substr(slash + 1));
        existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
    std::string resolved = existing;
    char buffer[PATH_MAX];
    // If realpath fails, the existing part stays as written, and both spellings come out alike.
    if (::realpath(existing.c_str(), buffer)) resolved = buffer;
    for (const auto& component : missing) resolved += (resolved == "/" ? "" : "/") + component;
    return {split(written), split(volume_facts::standardizedPath(resolved))};
}

DataPathTopology::Relationship DataPathTopology::relationship(const std::string& first, const std::string& second) {
    std::vector<Components> a, b;
    for (auto& c : aliases(first)) a.push_back(comparable(std::move(c)));
    for (auto& c : aliases(second)) b.push_back(comparable(std::move(c)));
    // Equality is tried over all pairs before any prefix. If "/a/l" is a link to "/a", the written
    // spellings alone would make "/a" an ancestor of "/a/l", though the resolved ones are the same
    // folder.
    for (const auto& x : a)
        for (const auto& y : b)
            if (x == y) return Relationship::same;
    for (const auto& x : a)
        for (const auto& y : b) {
            if (isPrefix(x, y)) return Relationship::ancestor;
            if (isPrefix(y, x)) return Relationship::descendant;
        }
    // Reached only when no pair is equal or nested; one pair of spellings with a common parent is
    // enough.
    for (const auto& x : a)
        for (const auto& y : b)
            if (withoutLast(x) == withoutLast(y)) return Relationship::sibling;
    return Relationship::disjoint;
}

bool DataPathTopology::isSamePath(const std::string& first, const std::string& second) {
    return relationship(first, second) == Relationship::same;
}

std::vector<DataPathTopology::Entry> DataPathTopology::sortedEntries() const {
    std::vector<Entry> sorted = entries_;
    // Paths and volumes are compared in composed form, so accents spelled in two ways sort
    // together. A missing volume or operation sorts as empty text, ahead of the named ones.
    auto key = [](const Entry& e) {
        return std::make_tuple(comparable(e.path), std::string(rawValue(e.origin)), comparableOrEmpty(e.volumeUUID),
                               e.operationID.value_or(std::string()));
    };
    // Entries with equal keys keep the order in which they were given, so the result is the same
    // on every run.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const Entry& l, const Entry& r) { return key(l) < key(r); });
    return sorted;
}

std::vector<DataPathTopology::Conflict> DataPathTopology::conflicts(
    const std::string& path, const std::vector<RecoveryExemption>& exemptions) const {
    std::vector<Conflict> out;
    for (const auto& entry : sortedEntries()) {
        bool exempt = false;
        for (const auto& x : exemptions) {
            // An exemption needs all three: the same operation, the entry at the expected root,
            // and the checked path at that root too. An operation recovering "/a/b" may use
            // "/a/b", but a check of "/a/b/c" still reports its entry, as a descendant.
            if (entry.operationID && *entry.operationID == x.operationID && isSamePath(entry.path, x.expectedSourceRoot) &&
                isSamePath(path, x.expectedSourceRoot)) {
                exempt = true;
                break;
            }
        }
        if (exempt) continue;
        Relationship r = relationship(path, entry.path);
        if (overlaps(r)) out.push_back({entry, r});
    }
    return out;
}

}  // namespace moorwick
