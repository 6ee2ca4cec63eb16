#pragma once
// Finder aliases to data folders that live on their own data volume: one
// alias per volume in the shortcuts category folder of the external root,
// grouped per application. The program owns an alias through a hidden marker
// beside it (".moorwick-alias-<volume UUID>.plist": the alias's name and the
// digest of its bytes as written) and verifies, replaces or removes only an
// alias whose marker is valid and whose bytes still match; anything else is
// left in place and the operation fails.
#include "records/ContainerMountRecord.hpp"

#include <functional>
#include <string>
#include <vector>

namespace moorwick {

class UserDefaults;

class AppDataShortcutService {
public:
    static constexpr const char* markerPrefix = ".moorwick-alias-";

    struct Ownership {
        std::string fileName;
        std::string digest;  // 32 raw bytes
    };

    // Creates or verifies (or, removing, deletes) the record's alias; never
    // fails outward: failures are logged.
    static void update(const ContainerMountRecord& record, bool removing, const UserDefaults& defaults);
    // The same, failing with the first error.
    static void updateShortcut(const ContainerMountRecord& record, bool removing, const UserDefaults& defaults);

    static void createOrVerifyShortcut(const ContainerMountRecord& record, const std::string& root, bool writeReadme);
    static void removeShortcut(const ContainerMountRecord& record, const std::string& root);
    static bool containsShortcutOwner(const ContainerMountRecord& record, const std::string& root);
    // The program's own aliases (those its valid markers name) in the
    // shortcuts folders below each external root whose volume `isKnown`
    // denies (asked with the UUID upper case): each goes with its marker
    // while its bytes are the marker's, and an application folder left with
    // nothing of its own goes too. An alias someone changed, and anything
    // without a marker, stays; what could not go is logged. Answers how
    // many went.
    static int removeShortcutsOfGoneVolumes(const std::vector<std::string>& externalRoots,
                                            const std::function<bool(const std::string&)>& isKnown,
                                            const UserDefaults& defaults);
    // Renames an application folder of the older layout ("Foo.app") to the
    // current name when it holds nothing but the program's own files.
    static void repairLegacyDirectory(const std::string& legacy, const std::string& destination);
    // Valid markers in the application folders directly below `root`.
    static int countManagedAliases(const std::string& root);

    static std::string sanitizedComponent(const std::string& name);
    static std::string applicationFolderName(const std::string& appName);
    static std::string legacyApplicationFolderName(const std::string& appName);
    static std::string aliasName(const ContainerMountRecord& record);
    static std::string markerName(const ContainerMountRecord& record);
    static bool isMarkerName(const std::string& name);
    // Reads and checks a marker; throws fileReadCorruptFile for an unusable one.
    static Ownership readOwnership(const std::string& marker);
    static std::string encodeOwnership(const Ownership& ownership);

    // lstat-based type tests: false when nothing is there, fileWriteFileExists
    // for an item of another type (a link included), the POSIX error otherwise.
    static bool isDirectory(const std::string& path);
    static bool isRegularFile(const std::string& path);
    static void ensureDirectory(const std::string& path);
};

}  // namespace moorwick
