#pragma once
// What the program needs before its main operations can work, turned into
// a short checklist: Full Disk Access (to read other applications'
// protected data), App Management (to update or delete other applications),
// a suitable external drive and its own place in an Applications folder
// (which data moves, the library image and the background agents need). Each item has a level, a title, an
// explanation and, where the user can act, the System Settings pane to open.
#include "core/volumes/DiskUtility.hpp"
#include "privileged/exchange/AppManagementPermission.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class LaunchReadinessChecker {
public:
    struct Item {
        enum class Level { ok, warning, failed };
        // The first two open a System Settings pane; the last shows the
        // Applications folder, where the user puts the program.
        enum class Action { fullDiskAccess, appManagement, openApplicationsFolder };

        std::string id;
        Level level = Level::ok;
        std::string title;
        std::string detail;
        std::optional<Action> action;

        bool operator==(const Item&) const = default;
        // The System Settings addresses of an action, to be tried in order
        // (none for the Applications folder).
        static std::vector<std::string> settingsURLs(Action action);
    };

    enum class FullDiskAccessState { granted, denied, unknown };

    struct ExternalDriveState {
        enum class Kind { unavailable, notAPFS, notSelected, apfs, encryptedAPFS };
        Kind kind = Kind::notSelected;
        std::string path;                       // unavailable: the configured path
        std::optional<std::string> filesystem;  // notAPFS: the type as reported
        bool operator==(const ExternalDriveState&) const = default;
    };

    // The probes, replaceable; all may be called from any thread.
    struct Probe {
        std::function<FullDiskAccessState()> fullDiskAccessState;
        std::function<AppManagementPermission::State()> appManagementState;
        std::function<std::optional<std::string>()> externalDrivePath;
        std::function<ExternalDriveState(const std::string& path)> externalDriveState;
        // Whether the program runs from an Applications folder.
        std::function<bool()> isInstalled;
        static Probe live();
    };

    // Identifies the copy of the program that runs, to which the privacy grants belong.
    struct RunningApplication {
        std::string url;
        std::string version;
        std::string build;
        explicit RunningApplication(const std::string& bundle);
        bool operator==(const RunningApplication&) const = default;
    };

    static constexpr const char* fullDiskAccessID = "full-disk-access";
    static constexpr const char* appManagementID = "app-management";
    static constexpr const char* externalDriveID = "external-drive";
    static constexpr const char* installationID = "installation";

    explicit LaunchReadinessChecker(Probe probe = Probe::live());

    // The four items: Full Disk Access, App Management, the external drive,
    // the installation place.
    std::vector<Item> check() const;

    // Opens the candidates in order: the first that opens as a regular file
    // grants; EPERM or EACCES on one with none opening denies; else unknown.
    static FullDiskAccessState fullDiskAccessState(const std::vector<std::string>& candidatePaths,
                                                   const std::function<int(const std::string&)>& openProbe);
    static std::vector<std::string> defaultCandidatePaths();
    // 0 for a regular file opened; the error number otherwise.
    static int defaultOpenProbe(const std::string& path);

    static Item fullDiskAccessItem(FullDiskAccessState state);
    static Item appManagementItem(AppManagementPermission::State state);
    static Item externalDriveItem(const ExternalDriveState& state);
    static Item installationItem(bool installed);
    static ExternalDriveState externalDriveState(const std::string& path, const DiskUtility& disk);
    static std::optional<std::string> filesystemDisplayName(const std::optional<std::string>& name);

    const Probe& probe() const { return probe_; }

private:
    Probe probe_;
};

// The one shared summary over the two permission items: the worst level and
// a one-line attention text, shown by the main window and the settings.
class PermissionReadiness {
public:
    static PermissionReadiness& shared();

    std::optional<LaunchReadinessChecker::Item::Level> level() const;
    std::string attentionText() const;

    // Probes both permissions on the calling thread and updates.
    void refresh();
    // Keeps the permission items of a check; without any, nothing changes.
    void update(const std::vector<LaunchReadinessChecker::Item>& items);
    static std::string attentionText(const std::vector<LaunchReadinessChecker::Item>& items);

    uint64_t addObserver(std::function<void()> observer);
    void removeObserver(uint64_t token);

private:
    mutable std::mutex mutex_;
    std::optional<LaunchReadinessChecker::Item::Level> level_;
    std::string attentionText_;
    uint64_t nextObserver_ = 1;
    std::map<uint64_t, std::function<void()>> observers_;
};

// The model of the readiness checklist: runs the checks off the interface
// thread, one run at a time; refreshes that arrive during a run cause
// exactly one more run.
class ReadinessCheckModel {
public:
    using DidCheck = std::function<void(const std::vector<LaunchReadinessChecker::Item>&)>;
    // Without a callback, each run's items update the shared summary.
    explicit ReadinessCheckModel(LaunchReadinessChecker checker = LaunchReadinessChecker(), DidCheck didCheck = {});
    ~ReadinessCheckModel();

    std::vector<LaunchReadinessChecker::Item> items() const;
    bool isChecking() const;
    void refresh();
    // Waits until no run is in progress (tests, closing the screen).
    void waitUntilIdle();

    // Called after every change of the items or of isChecking, on the thread
    // that made it (a refreshing caller, or the checking thread).
    uint64_t addObserver(std::function<void()> observer);
    // An observer may still be running (or about to run) once when this returns.
    void removeObserver(uint64_t token);

private:
    void runChecks();
    void notifyObservers();

    const LaunchReadinessChecker checker_;
    const DidCheck didCheck_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<LaunchReadinessChecker::Item> items_;
    bool isChecking_ = false;
    bool needsFollowUpRefresh_ = false;
    // Checking threads that have not yet returned (they still touch the model).
    int runningThreads_ = 0;
    uint64_t nextObserver_ = 1;
    std::map<uint64_t, std::function<void()>> observers_;
};

}  // namespace moorwick
