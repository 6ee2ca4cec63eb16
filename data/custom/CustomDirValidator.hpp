#pragma once
// Whether a chosen local folder and external base folder may form a new
// custom folder pair: the local folder must be an ordinary, real folder
// inside the home folder that the system does not keep, the external side
// must lie outside the home folder, neither side inside the other, and the
// pair must not overlap one already saved. The folder picker uses the same
// rules to grey out what can never be chosen.
#include "data/model/CustomDirConfig.hpp"
#include "platform/portable/Error.hpp"

#include <set>
#include <string>
#include <vector>

namespace moorwick {

class CustomDirValidationError : public Error {
public:
    enum class Case {
        localNotDirectory = 1,
        externalNotDirectory,
        localOutsideHome,
        localIsHome,
        localProtectedBySystem,
        localIsSymlink,
        localOverlapsManagedDirectory,
        externalInsideLocal,
        localInsideExternal,
        externalInsideHome,
        externalOverlapsManagedDirectory,
        duplicateID,  // a saved pair only: another saved pair has its id
    };
    static constexpr const char* domain = "Moorwick.CustomDirValidationError";

    explicit CustomDirValidationError(Case c);
    static CustomDirValidationError duplicateID();
    Case failureCase() const { return case_; }

private:
    Case case_;
};

namespace CustomDirValidator {

// Direct children of the home folder that a Mac keeps, in lower case.
const std::set<std::string>& systemProtectedHomeDirectoryNames();

// Both paths without one final "/"; true when equal or `path` lies below
// `base`. Exact text comparison, no file-system access.
bool isSameOrDescendant(const std::string& path, const std::string& base);
// A symbolic link itself stands at the path (never followed); unreadable: false.
bool isSymbolicLink(const std::string& path);
// The folder, or one of its ancestors up to and including the home folder,
// is a symbolic link. Outside the home folder only the folder itself counts.
bool containsSymbolicLinkInLocalPath(const std::string& folder, const std::string& home);
// The object may not be deleted: an immutable flag, or an access-control
// entry that denies deleting it. Unreadable: not protected.
bool isDeleteProtectedOnDisk(const std::string& path);
// One of the home folder's own folders the system keeps (by name, any
// letter case), or a folder protected on disk.
bool isSystemProtectedDirectory(const std::string& folder, const std::string& home);

// The folder lies on the disk the system runs from (the root volume, the
// volume of the home folder, or one the system calls internal): a pair's
// external side there would free no space. Unreadable: false, the other
// rules judge it.
bool liesOnStartupDisk(const std::string& path, const std::string& home);

// Each throws CustomDirValidationError for the first rule the input breaks.
void validateLocalDirectory(const std::string& local, const std::vector<CustomDirConfig>& existingConfigs,
                            const std::string& home);
void validateExternalBaseDirectory(const std::string& base, const std::string& home);
void validate(const std::string& local, const std::string& externalBase,
              const std::vector<CustomDirConfig>& existingConfigs, const std::string& home);

// The saved pairs as read, each judged by the rules of adding it against the
// pairs before it (what lies on disk now aside: a moved folder is a link, a
// drive may be away), and no two of one id. A damaged pair is shown as such
// and never acted on; it stays saved as it is.
struct DamagedPair {
    CustomDirConfig config;
    CustomDirValidationError why;
};
struct SavedPairs {
    std::vector<CustomDirConfig> valid;
    std::vector<DamagedPair> damaged;
};
SavedPairs validateSaved(const std::vector<CustomDirConfig>& configs, const std::string& home);

}  // namespace CustomDirValidator

// What the local-folder picker lets the user choose while it is open:
// existing folders not reached through a symbolic link. The other rules are
// left to the validation of the picked folder.
struct CustomDirLocalOpenPanelGuard {
    std::string homePath;
    std::vector<CustomDirConfig> existingConfigs;

    bool shouldEnable(const std::string& path) const;
};

}  // namespace moorwick
