/*
 * Decides what the folder of each slot on the external root is called, remembers earlier names,
 * and finds the folders on disk that carry them. Overrides and histories are two dictionaries in
 * the user defaults, read afresh on each call. A rename is checked against the other slots, stored
 * as an override, and then the old name goes into the slot's history. The lookups turn current,
 * earlier and default names into candidates and keep those that exist inside the root. Names of
 * different slots are compared in lowercase.
 */
#include "data/layout/ExternalDirectoryNaming.hpp"

#include "core/jobs/Probe.hpp"
#include "core/l10n/Localization.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/UnicodeText.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "platform/portable/TextList.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <sys/stat.h>

namespace moorwick {

namespace {

using unicode_text::lowercased;
namespace slots = external_directory_slot;

using volume_facts::standardized;

// Standardized before and after the links are resolved, so that results can be compared as plain
// path prefixes.
std::string resolvedLocation(const std::string& path) {
    return standardized(path_components::resolvingExistingSymlinks(standardized(path)));
}

bool isBlank(const std::string& text) { return unicode_text::trimmedWhitespace(text).empty(); }

using text_list::contains;

// A damaged domain reads as empty here: names then fall back to their
// defaults, and the damage itself is reported by the defaults store.
std::optional<plist::Value> readObject(const UserDefaults& defaults, const std::string& key) {
    return probeOr([&] { return defaults.object(key); }, std::optional<plist::Value>());
}

bool isDirectoryFollowingLinks(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// --- Names -----------------------------------------------------------------

bool ExternalDirectoryNaming::isValidName(const std::string& name) {
    // The empty check must come first, because the next line reads the front character. The length
    // is counted in characters, not bytes.
    if (name.empty() || unicode_text::characterCount(name) > maximumNameLength) return false;
    if (name == "." || name == ".." || name.front() == '.') return false;
    if (name.find('/') != std::string::npos || name.find(':') != std::string::npos) return false;
    // Surrounding whitespace is refused rather than trimmed, so a name that is stored is exactly
    // the name given.
    if (unicode_text::trimmedWhitespace(name) != name) return false;
    return !unicode_text::containsControlOrFormat(name);
}

bool ExternalDirectoryNaming::isReservedName(const std::string& name) {
    // Built once, on the first call, in lowercase like the lookup below, so Library and LIBRARY
    // are both reserved.
    static const std::set<std::string> reserved = [] {
        std::set<std::string> names{"moorwick.noindex", "applications", "library"};
        for (DataDirType type : data_dir_type::allCases)
            if (data_dir_type::isLibraryType(type)) names.insert(lowercased(data_dir_type::rawValue(type)));
        return names;
    }();
    return reserved.count(lowercased(name)) > 0;
}

std::map<std::string, std::string> ExternalDirectoryNaming::overrides(const UserDefaults& defaults) {
    std::map<std::string, std::string> out;
    auto value = readObject(defaults, overridesKey);
    const plist::Dictionary* dictionary = value ? value->dictionaryValue() : nullptr;
    if (!dictionary) return {};
    for (const auto& [key, entry] : *dictionary) {
        const std::string* text = entry.stringValue();
        // One entry that is not a string discards the whole dictionary: with a text under one key
        // and a number under another, the result is empty. histories() treats its lists the same
        // way.
        if (!text) return {};
        out.emplace(key, *text);
    }
    return out;
}

std::map<std::string, std::vector<std::string>> ExternalDirectoryNaming::histories(const UserDefaults& defaults) {
    std::map<std::string, std::vector<std::string>> out;
    auto value = readObject(defaults, historyKey);
    const plist::Dictionary* dictionary = value ? value->dictionaryValue() : nullptr;
    if (!dictionary) return {};
    for (const auto& [key, entry] : *dictionary) {
        const plist::Array* names = entry.arrayValue();
        if (!names) return {};
        std::vector<std::string> list;
        for (const auto& name : *names) {
            if (!name.stringValue()) return {};
            list.push_back(*name.stringValue());
        }
        out.emplace(key, std::move(list));
    }
    return out;
}

// Replaces the whole dictionary, so callers pass every entry that should remain. An empty map
// removes the key. A failed write is logged and returned as false, which the renaming functions
// use to leave the history untouched.
bool ExternalDirectoryNaming::storeOverrides(const std::map<std::string, std::string>& entries, UserDefaults& defaults) {
    try {
        if (entries.empty()) {
            defaults.remove(overridesKey);
        } else {
            plist::Dictionary dictionary;
            for (const auto& [key, name] : entries) dictionary.emplace(key, name);
            defaults.set(overridesKey, plist::Value(std::move(dictionary)));
        }
        return true;
    } catch (const Error& e) {
        AppLogger::shared().logError("保存外置目录名称失败", &e, std::nullopt);
        return false;
    }
}

// A stored value is checked again on reading. One that is not acceptable counts as no override,
// and currentName() then gives the default. A stored name with spaces around it is read without
// them.
std::optional<std::string> ExternalDirectoryNaming::configuredName(ExternalDirectorySlot slot, const UserDefaults& defaults) {
    const auto entries = overrides(defaults);
    auto found = entries.find(slots::storageKey(slot));
    if (found == entries.end()) return std::nullopt;
    std::string name = unicode_text::trimmedWhitespace(found->second);
    if (!isValidName(name) || isReservedName(name)) return std::nullopt;
    return name;
}

std::string ExternalDirectoryNaming::currentName(ExternalDirectorySlot slot, const UserDefaults& defaults) {
    return configuredName(slot, defaults).value_or(slots::defaultName(slot));
}

std::string ExternalDirectoryNaming::targetDirectoryName(DataDirType type, const UserDefaults& defaults) {
    if (type == DataDirType::dotFolder) return currentName(ExternalDirectorySlot::tools, defaults);
    if (type == DataDirType::custom) return currentName(ExternalDirectorySlot::custom, defaults);
    return data_dir_type::defaultExternalDirectoryName(type);
}

std::vector<std::string> ExternalDirectoryNaming::history(ExternalDirectorySlot slot, const UserDefaults& defaults) {
    auto all = histories(defaults);
    auto found = all.find(slots::storageKey(slot));
    return found == all.end() ? std::vector<std::string>{} : found->second;
}

// Order matters: the current name comes first, then earlier names, the storage key and the
// default, and existingCandidates() keeps the first of two names for one folder. Repeats are
// dropped by exact spelling, so Work and work can both appear.
std::vector<std::string> ExternalDirectoryNaming::candidateDirectoryNames(ExternalDirectorySlot slot,
                                                                          const UserDefaults& defaults) {
    std::set<std::string> ownedByOthers;
    for (auto other : slots::allCases) {
        if (other == slot) continue;
        ownedByOthers.insert(lowercased(currentName(other, defaults)));
        ownedByOthers.insert(lowercased(slots::defaultName(other)));
        ownedByOthers.insert(lowercased(slots::storageKey(other)));
    }
    std::vector<std::string> names;
    auto add = [&](const std::string& name) {
        if (!contains(names, name)) names.push_back(name);
    };
    add(currentName(slot, defaults));
    // An earlier name that another slot now uses is skipped, or this slot would claim the other
    // slot's folder.
    for (const auto& name : history(slot, defaults))
        if (!ownedByOthers.count(lowercased(name))) add(name);
    add(slots::storageKey(slot));
    add(slots::defaultName(slot));
    return names;
}

// Returns lowercase names, possibly with repeats. The names other slots use now are not looked up
// here; takenByOtherSlots() adds that check.
std::vector<std::string> ExternalDirectoryNaming::otherSlotHistoryOrDefaultNames(ExternalDirectorySlot slot,
                                                                                 const UserDefaults& defaults) {
    std::vector<std::string> names;
    const auto all = histories(defaults);
    for (auto other : slots::allCases) {
        if (other == slot) continue;
        names.push_back(lowercased(slots::defaultName(other)));
        names.push_back(lowercased(slots::storageKey(other)));
        if (auto found = all.find(slots::storageKey(other)); found != all.end())
            for (const auto& name : found->second) names.push_back(lowercased(name));
    }
    return names;
}

// The first argument must already be in lowercase, since both comparisons are made against
// lowercased names.
bool ExternalDirectoryNaming::takenByOtherSlots(const std::string& lower, ExternalDirectorySlot slot,
                                                const UserDefaults& defaults) {
    if (contains(otherSlotHistoryOrDefaultNames(slot, defaults), lower)) return true;
    for (auto other : slots::allCases)
        if (other != slot && lowercased(currentName(other, defaults)) == lower) return true;
    return false;
}

void ExternalDirectoryNaming::rememberName(const std::string& name, ExternalDirectorySlot slot, UserDefaults& defaults) {
    if (!isValidName(name) || isReservedName(name) || takenByOtherSlots(lowercased(name), slot, defaults)) return;
    auto all = histories(defaults);
    auto& list = all[slots::storageKey(slot)];
    // Moves the name to the front: with A, B in the list, remembering B gives B, A. The oldest
    // entries fall off the end once the limit is passed.
    list.erase(std::remove(list.begin(), list.end(), name), list.end());
    list.insert(list.begin(), name);
    if (list.size() > historyLimit) list.resize(historyLimit);
    plist::Dictionary dictionary;
    for (const auto& [key, names] : all) {
        plist::Array array;
        for (const auto& n : names) array.emplace_back(n);
        dictionary.emplace(key, std::move(array));
    }
    // A failure here is only logged: in a rename the override is already stored, and a lost
    // history entry does not undo it.
    try {
        defaults.set(historyKey, plist::Value(std::move(dictionary)));
    } catch (const Error& e) {
        AppLogger::shared().logError("保存外置目录名称失败", &e, std::nullopt);
    }
}

// No value, blank text and the default name all mean a return to the default, which removes the
// override instead of storing one. Returns false if the name is refused or the override cannot be
// written.
bool ExternalDirectoryNaming::setDirectoryName(const std::optional<std::string>& proposed, ExternalDirectorySlot slot,
                                               UserDefaults& defaults) {
    const std::string name = proposed.value_or("");
    auto entries = overrides(defaults);
    const std::string previous = currentName(slot, defaults);
    const std::string key = slots::storageKey(slot);
    std::string newName;
    if (!isBlank(name) && name != slots::defaultName(slot)) {
        if (!isValidName(name) || isReservedName(name) || takenByOtherSlots(lowercased(name), slot, defaults)) return false;
        entries[key] = name;
        newName = name;
    } else {
        // Going back to the default looks only at the names other slots use now, not at their
        // histories or defaults.
        const std::string lowerDefault = lowercased(slots::defaultName(slot));
        for (auto other : slots::allCases)
            if (other != slot && lowercased(currentName(other, defaults)) == lowerDefault) return false;
        entries.erase(key);
        newName = slots::defaultName(slot);
    }
    if (!storeOverrides(entries, defaults)) return false;
    // Comes after the store has succeeded, so a change that was refused leaves no trace in the
    // history.
    if (previous != newName && isValidName(previous)) rememberName(previous, slot, defaults);
    return true;
}

bool ExternalDirectoryNaming::setDirectoryNames(const std::map<ExternalDirectorySlot, std::optional<std::string>>& names,
                                                UserDefaults& defaults) {
    struct Plan {
        bool planned = false;
        std::optional<std::string> entry;  // none: remove the override
        std::string newName;
        std::string previous;
    };
    // Every slot gets a plan, also one that is not in the argument, so the checks below see the
    // complete set of names as it would be afterwards.
    std::map<ExternalDirectorySlot, Plan> plans;
    for (auto slot : slots::allCases) {
        Plan plan;
        plan.previous = currentName(slot, defaults);
        auto found = names.find(slot);
        if (found == names.end()) {
            plan.newName = plan.previous;
        } else {
            plan.planned = true;
            const std::string name = found->second.value_or("");
            if (!isBlank(name) && name != slots::defaultName(slot)) {
                if (!isValidName(name) || isReservedName(name)) return false;
                plan.entry = name;
                plan.newName = name;
            } else {
                plan.newName = slots::defaultName(slot);
            }
        }
        plans[slot] = plan;
    }
    std::set<std::string> distinct;
    for (const auto& [slot, plan] : plans) distinct.insert(lowercased(plan.newName));
    if (distinct.size() != plans.size()) return false;
    for (const auto& [slot, plan] : plans) {
        const std::string lower = lowercased(plan.newName);
        if (contains(otherSlotHistoryOrDefaultNames(slot, defaults), lower)) return false;
        // The other slots' previous names are barred too, even those given up in this same call:
        // with slots named A and B, changing them to B and C is refused, and so is a swap.
        for (const auto& [other, otherPlan] : plans)
            if (other != slot && (lowercased(otherPlan.previous) == lower || lowercased(otherPlan.newName) == lower))
                return false;
    }
    // One store follows all the checks, so a refusal for one slot leaves the others unchanged as
    // well. Slots without a planned change keep their stored entry as it is, even one that
    // configuredName() would reject.
    auto entries = overrides(defaults);
    for (const auto& [slot, plan] : plans) {
        if (!plan.planned) continue;
        if (plan.entry) entries[slots::storageKey(slot)] = *plan.entry;
        else entries.erase(slots::storageKey(slot));
    }
    if (!storeOverrides(entries, defaults)) return false;
    for (const auto& [slot, plan] : plans)
        if (plan.planned && plan.previous != plan.newName && isValidName(plan.previous))
            rememberName(plan.previous, slot, defaults);
    return true;
}

std::optional<std::string> ExternalDirectoryNaming::learnDirectoryName(const std::string& path, const std::string& externalRoot,
                                                                       ExternalDirectorySlot slot, UserDefaults& defaults) {
    const std::string standardizedPath = standardized(path);
    const std::string root = standardized(externalRoot);
    // The trailing slash keeps /Volumes/Disk2/Work from matching the root /Volumes/Disk; the root
    // / already ends in one.
    const std::string prefix = root == "/" ? "/" : root + "/";
    if (standardizedPath.size() <= prefix.size() || standardizedPath.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    std::string rest = standardizedPath.substr(prefix.size());
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    // The first component under the root is the slot's folder: root /Volumes/Disk and path
    // /Volumes/Disk/Work/app give Work.
    const std::string name = rest.substr(0, rest.find('/'));
    if (name.empty()) return std::nullopt;
    if (!isValidName(name) || isReservedName(name) || takenByOtherSlots(lowercased(name), slot, defaults))
        return std::nullopt;
    // A known name keeps its place in the history and costs no write; it is returned either way.
    if (!contains(history(slot, defaults), name)) rememberName(name, slot, defaults);
    return name;
}

void ExternalDirectoryNaming::resetAll(UserDefaults& defaults) {
    // The loop walks a copy of the overrides, and the names must be remembered before the last
    // step removes them. Keys that match no slot are skipped.
    for (const auto& [key, value] : overrides(defaults)) {
        auto slot = slots::forStorageKey(key);
        if (!slot) continue;
        const std::string name = unicode_text::trimmedWhitespace(value);
        if (name != slots::defaultName(*slot) && isValidName(name) && !isReservedName(name))
            rememberName(name, *slot, defaults);
    }
    storeOverrides({}, defaults);
}

// Returns the message to show, or nothing if the name is acceptable. Without a slot only the form
// of the name is judged, as there are no other slots to compare it with.
std::optional<std::string> ExternalDirectoryNaming::validationMessage(
    const std::string& name, std::optional<ExternalDirectorySlot> slot,
    const std::optional<std::map<ExternalDirectorySlot, std::string>>& plannedNames, const UserDefaults& defaults) {
    std::string candidate;
    if (!isBlank(name)) {
        if (!isValidName(name)) return localized("名称不合法");
        if (isReservedName(name)) return localized("不能使用系统或 Moorwick 保留目录名。");
        if (!slot) return std::nullopt;
        candidate = name;
    } else {
        if (!slot) return std::nullopt;
        candidate = slots::defaultName(*slot);
    }
    const std::string lower = lowercased(candidate);
    for (auto other : slots::allCases) {
        if (other == *slot) continue;
        std::string otherName = currentName(other, defaults);
        // Names planned but not yet stored take the place of the stored ones, with blank meaning
        // the default, so two equal new names are noticed before saving. takenByOtherSlots() below
        // still reads the stored names, which matches the rule in setDirectoryNames().
        if (plannedNames) {
            if (auto found = plannedNames->find(other); found != plannedNames->end())
                otherName = isBlank(found->second) ? slots::defaultName(other) : found->second;
        }
        if (lowercased(otherName) == lower) return localized("不能与其他外置目录使用相同的名称。");
    }
    if (takenByOtherSlots(lower, *slot, defaults)) return localized("不能与其他外置目录的默认或历史名称重复。");
    return std::nullopt;
}

// --- Folders on the external root ----------------------------------------------

bool ExternalDirectoryNaming::directoryExists(const std::string& path, const std::string& root) {
    // The root must come already resolved, since it is compared with the resolved place of the
    // path; existingCandidates() passes it that way.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return false;
    } else {
        // Nothing behind the path: only a dangling link still names the folder.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
        char target[1];
        if (::readlink(path.c_str(), target, sizeof target) < 0) return false;
    }
    const std::string place = resolvedLocation(path);
    std::string rootPath = root;
    if (rootPath.size() > 1 && rootPath.back() == '/') rootPath.pop_back();
    return place == rootPath || place.rfind(rootPath + "/", 0) == 0;
}

std::vector<std::string> ExternalDirectoryNaming::existingCandidates(ExternalDirectorySlot slot, const std::string& externalRoot,
                                                                     const UserDefaults& defaults) {
    const std::string root = standardized(externalRoot);
    const std::string resolvedRoot = resolvedLocation(root);
    std::vector<std::string> found;
    std::vector<std::optional<DirectoryIdentity>> identities;
    for (const auto& name : candidateDirectoryNames(slot, defaults)) {
        const std::string folder = standardized(path_components::appending(root, name));
        if (!directoryExists(folder, resolvedRoot)) continue;
        // Two names can lead to one folder, through a link or on a volume that ignores case.
        // Device and inode reveal this; a dangling link has no identity and is compared by path.
        // Both lists grow together, so one index serves them.
        auto identity = DirectoryIdentity::capture(folder);
        bool seen = false;
        for (size_t i = 0; i < found.size() && !seen; ++i)
            seen = identity && identities[i] ? *identity == *identities[i] : found[i] == folder;
        if (seen) continue;
        found.push_back(folder);
        identities.push_back(identity);
    }
    return found;
}

std::vector<std::string> ExternalDirectoryNaming::existingCandidateDirectories(ExternalDirectorySlot slot,
                                                                               const std::string& externalRoot,
                                                                               const UserDefaults& defaults) {
    return existingCandidates(slot, externalRoot, defaults);
}

std::vector<std::string> ExternalDirectoryNaming::legacyExistingDirectories(ExternalDirectorySlot slot,
                                                                            const std::string& externalRoot,
                                                                            const UserDefaults& defaults) {
    const std::string current = currentName(slot, defaults);
    const std::string currentFolder = standardized(path_components::appending(standardized(externalRoot), current));
    const auto currentIdentity = DirectoryIdentity::capture(currentFolder);
    std::vector<std::string> legacy;
    for (const auto& folder : existingCandidates(slot, externalRoot, defaults)) {
        if (path_components::lastComponent(folder) == current || folder == currentFolder) continue;
        const auto identity = DirectoryIdentity::capture(folder);
        if (identity && currentIdentity && *identity == *currentIdentity) continue;
        legacy.push_back(folder);
    }
    return legacy;
}

bool ExternalDirectoryNaming::isValidCategoryDestination(const std::string& destination, const std::string& root) {
    // The target must lie below the root, first in its text and then, component by component, on
    // disk, so that a link partway down cannot lead out.
    const std::string target = standardized(destination);
    const std::string base = standardized(root);
    const std::string prefix = base == "/" ? "/" : base + "/";
    if (target.rfind(prefix, 0) != 0) return false;
    std::string resolvedBase = resolvedLocation(base);
    if (resolvedBase.size() > 1 && resolvedBase.back() == '/') resolvedBase.pop_back();
    const std::string resolvedPrefix = resolvedBase == "/" ? "/" : resolvedBase + "/";
    // The prefix ends in a slash, so a link leading back to the root itself fails as well.
    auto staysInside = [&](const std::string& path) { return resolvedLocation(path).rfind(resolvedPrefix, 0) == 0; };

    std::vector<std::string> components;
    // Splits what follows the prefix and skips empty parts: /Volumes/Disk/Work/app under
    // /Volumes/Disk gives Work and app.
    for (size_t start = prefix.size(); start <= target.size();) {
        size_t end = target.find('/', start);
        if (end == std::string::npos) end = target.size();
        if (end > start) components.push_back(target.substr(start, end - start));
        start = end + 1;
    }
    if (components.empty()) return false;
    std::string current = base;
    for (const auto& component : components) {
        current = path_components::appending(current, component);
        struct stat st {};
        // The first missing component settles the matter: nothing exists below it, and all parts
        // above it have passed. Another error, such as denied access, refuses the destination.
        if (::lstat(current.c_str(), &st) != 0) return errno == ENOENT;
        if (S_ISDIR(st.st_mode)) {
            if (!staysInside(current)) return false;
        } else if (S_ISLNK(st.st_mode)) {
            // A link must lead to an existing directory inside the root, so a dangling link is
            // refused here, while directoryExists() can accept one.
            if (!isDirectoryFollowingLinks(current) || !staysInside(current)) return false;
        } else {
            return false;
        }
    }
    return true;
}

std::optional<ExternalDirectoryNaming::DirectoryIdentity> ExternalDirectoryNaming::DirectoryIdentity::capture(
    const std::string& path) {
    struct stat st {};
    if (::stat(standardized(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    // An inode number is unique only within its device, so both are kept. As stat follows links, a
    // link and its target share one identity.
    return DirectoryIdentity{st.st_dev, st.st_ino};
}

bool ExternalDirectoryNaming::isSamePhysicalDirectory(const std::string& a, const std::string& b) {
    // Equal paths match even when nothing exists there; different paths need both directories to
    // be present.
    if (standardized(a) == standardized(b)) return true;
    auto first = DirectoryIdentity::capture(a);
    auto second = DirectoryIdentity::capture(b);
    return first && second && *first == *second;
}

}  // namespace moorwick
