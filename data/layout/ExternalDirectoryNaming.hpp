#pragma once
// Names of the category folders on the external root. The user may rename
// each slot; every earlier name stays in the slot's history (newest first,
// at most eight) so that folders made under an older name are still found.
// Both live in the program's user defaults and are read afresh on every call;
// nothing is kept in memory. No operation throws: a refused change answers
// false and stores nothing, a damaged stored value reads as empty.
#include "data/model/DataDirType.hpp"
#include "data/layout/ExternalDirectorySlot.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace moorwick {

class UserDefaults;

class ExternalDirectoryNaming {
public:
    static constexpr const char* overridesKey = "externalDirectoryNameOverrides";
    static constexpr const char* historyKey = "externalDirectoryNameHistory";
    static constexpr size_t historyLimit = 8;
    static constexpr size_t maximumNameLength = 40;

    // Identity of a folder, links followed: two spellings of one folder (a
    // case-insensitive volume, a link) compare equal.
    struct DirectoryIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        bool operator==(const DirectoryIdentity&) const = default;
        static std::optional<DirectoryIdentity> capture(const std::string& path);
    };

    static bool isValidName(const std::string& name);
    // Names no category folder may take, in any letter case: the library
    // folder, "Applications", "Library" and the Library data folders.
    static bool isReservedName(const std::string& name);

    static std::optional<std::string> configuredName(ExternalDirectorySlot slot, const UserDefaults& defaults);
    // The configured name, else the slot's default folder name.
    static std::string currentName(ExternalDirectorySlot slot, const UserDefaults& defaults);
    // Where a data folder of this type goes on the external root.
    static std::string targetDirectoryName(DataDirType type, const UserDefaults& defaults);
    static std::vector<std::string> history(ExternalDirectorySlot slot, const UserDefaults& defaults);
    // Current name, the history (without names another slot owns by default),
    // the storage key and the default folder name, each once.
    static std::vector<std::string> candidateDirectoryNames(ExternalDirectorySlot slot, const UserDefaults& defaults);

    // A folder (or a dangling link) whose resolved place lies at or under `root`.
    static bool directoryExists(const std::string& path, const std::string& root);
    static std::vector<std::string> existingCandidateDirectories(ExternalDirectorySlot slot, const std::string& externalRoot,
                                                                 const UserDefaults& defaults);
    // The same without the slot's current folder.
    static std::vector<std::string> legacyExistingDirectories(ExternalDirectorySlot slot, const std::string& externalRoot,
                                                              const UserDefaults& defaults);

    static void rememberName(const std::string& name, ExternalDirectorySlot slot, UserDefaults& defaults);
    // An absent or blank name, or exactly the default folder name, returns the
    // slot to its default.
    static bool setDirectoryName(const std::optional<std::string>& name, ExternalDirectorySlot slot, UserDefaults& defaults);
    // All or nothing; two slots cannot swap names in one step.
    static bool setDirectoryNames(const std::map<ExternalDirectorySlot, std::optional<std::string>>& names,
                                  UserDefaults& defaults);
    // Adopts the first-level folder name of `path` below `externalRoot` into
    // the slot's history (never its configured name).
    static std::optional<std::string> learnDirectoryName(const std::string& path, const std::string& externalRoot,
                                                         ExternalDirectorySlot slot, UserDefaults& defaults);
    static void resetAll(UserDefaults& defaults);
    // Why a proposed name cannot be used (localized), or nothing.
    static std::optional<std::string> validationMessage(
        const std::string& name, std::optional<ExternalDirectorySlot> slot,
        const std::optional<std::map<ExternalDirectorySlot, std::string>>& plannedNames, const UserDefaults& defaults);

    // `destination` lies strictly inside `root` and no existing folder on the
    // way leaves the root through a link.
    static bool isValidCategoryDestination(const std::string& destination, const std::string& root);
    static bool isSamePhysicalDirectory(const std::string& a, const std::string& b);

private:
    static std::vector<std::string> existingCandidates(ExternalDirectorySlot slot, const std::string& externalRoot,
                                                       const UserDefaults& defaults);
    static std::map<std::string, std::string> overrides(const UserDefaults& defaults);
    static std::map<std::string, std::vector<std::string>> histories(const UserDefaults& defaults);
    static bool storeOverrides(const std::map<std::string, std::string>& overrides, UserDefaults& defaults);
    // Lowercased default names, storage keys and history of every other slot.
    static std::vector<std::string> otherSlotHistoryOrDefaultNames(ExternalDirectorySlot slot, const UserDefaults& defaults);
    static bool takenByOtherSlots(const std::string& lowercased, ExternalDirectorySlot slot, const UserDefaults& defaults);
};

}  // namespace moorwick
