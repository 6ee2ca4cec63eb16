#pragma once
// One application (or application folder) in the main window's two lists:
// the local Applications folder and the external library. Rows are plain
// values: the scans make them, the list cache stores and restores them, the
// list state keeps them and nearly every screen reads them.
#include "apps/model/AppBadgeLayout.hpp"
#include "apps/model/AppBodyMigrationPolicy.hpp"
#include "apps/model/AppContainerKind.hpp"
#include "apps/model/AppUpdateInspection.hpp"
#include "apps/model/AppUpdateRoute.hpp"
#include "platform/portable/Error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

struct AppItem {
    std::string name;
    // The listed item (the .app bundle, or the folder of a folder row), as scanned.
    std::string path;
    // The bundle the row stands for; absent for rows of no single bundle (suites).
    std::optional<std::string> bundlePath;
    // A raw status key (apps/model/AppStatus.hpp).
    std::string status;
    bool isSystemApp = false;
    bool isRunning = false;
    bool isAppStoreApp = false;
    bool isMASExternal = false;
    bool isIOSApp = false;
    bool isResigned = false;
    bool signatureReplaced = false;
    bool signatureCheckUnavailable = false;
    bool isElectronApp = false;
    // Any in-app updater: Sparkle or Squirrel framework, an updater-named
    // executable or a Sparkle key.
    bool isSparkleApp = false;
    bool hasSelfUpdater = false;
    bool needsLock = false;
    std::optional<AppBadgeLayout> cachedBadgeLayout;
    std::optional<AppUpdateInspection> updateInspection;
    AppUpdateRoute updateRoute = AppUpdateRoute::unknown();
    AppBodyMigrationPolicy bodyMigrationPolicy = AppBodyMigrationPolicy::standard;
    std::optional<bool> bundleIsLocked;
    std::optional<std::string> version;
    std::optional<std::string> size;
    int64_t sizeBytes = 0;
    bool isFolder = false;
    AppContainerKind containerKind = AppContainerKind::standaloneApp;
    int64_t appCount = 0;

    // The standardized path of `path` (links not resolved): two rows for one
    // place have one id however their paths are spelled.
    std::string id() const;
    // The name shown and sorted by the lists, as one line (`oneLineText`).
    std::string displayName() const;
    bool hasVerifiedUpdateInspection() const { return updateInspection.has_value() && bundleIsLocked.has_value(); }
    bool willMigrateToStoreDirectory() const;

    // Equal ids and every other field equal; `path` counts only through the id.
    bool operator==(const AppItem& other) const;
};

// The program's general error.
class BrackwellError : public Error {
public:
    enum class Case { permissionDenied, generalError, appIsRunning };
    static constexpr const char* domain = "Moorwick.BrackwellError";

    static BrackwellError permissionDenied(const Error& wrapped);
    static BrackwellError generalError(const Error& wrapped);
    static BrackwellError appIsRunning();

    Case errorCase() const { return case_; }
    // The description a person reads: the permission text (never the wrapped
    // error's), the wrapped error's own description, or the running text.
    std::string errorDescription() const;

private:
    BrackwellError(Case c, std::string text, std::vector<std::string> arguments = {});
    Case case_;
};

// An application whose signature was replaced, listed for the repair sheet.
struct SignatureReplacedApp {
    std::string name;
    std::optional<std::string> bundlePath;
    std::string path;

    std::string id() const;
    bool operator==(const SignatureReplacedApp&) const = default;
};

// The size summary of one list's header.
struct AppListDisplaySizeSummary {
    int64_t totalBytes = 0;
    bool isCounting = false;
    int64_t appCount = 0;

    static AppListDisplaySizeSummary make(const std::vector<AppItem>& apps);
    std::optional<std::string> headerText() const;
};

// The result of one search-exclusion run.
struct AppSearchExclusionReport {
    enum class Outcome { completed, pending, unsupported, failed, dockWarning };
    struct Entry {
        std::string id;
        std::string name;
        std::string iconPath;
        Outcome outcome = Outcome::pending;
        std::string message;
        bool operator==(const Entry&) const = default;
    };

    std::vector<Entry> entries;
    std::optional<std::string> operationError;

    std::vector<Entry> completed() const;
    std::vector<Entry> incomplete() const;
    bool operator==(const AppSearchExclusionReport&) const = default;
};

}  // namespace moorwick
