#pragma once
// The service that turns the local Applications folder and the external
// library into list rows. It reads every bundle through read-only probes
// (Info.plist through a per-scan cache, portal links, store and iOS markers,
// updater frameworks, sizes, signing state), reports rows in batches while it
// scans, merges duplicates and sorts the result.
//
// The scans are synchronous calls that block on the file system. The
// scanner's own state (the Info.plist cache and the inspections of the
// previous list) is guarded by a mutex held only while that state is touched,
// so the two panes may be scanned on two threads with one scanner.
#include "apps/identity/AppIdentityResolver.hpp"
#include "apps/model/AppItem.hpp"
#include "apps/running/AppRunningState.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/system/SystemFacts.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class ShellCommandRunning;

class AppScanner {
public:
    // Whether a bundle's code signature is ad hoc; nothing when it cannot be told.
    using AdHocProbe = std::function<std::optional<bool>(const std::string& bundle)>;
    // Receives rows by candidate key, synchronously on the scanning thread.
    using ProgressFunction = std::function<void(const std::map<std::string, AppItem>&)>;
    using UpdateInspections = std::map<std::string, AppUpdateInspection>;

    enum class AppSizeMode { resolvedApplication, localEntry };
    enum class ExternalGrouping { byIdentity, byPath };

    struct SigningStatus {
        bool isResigned = false;
        bool signatureReplaced = false;
        bool signatureCheckUnavailable = false;
        bool operator==(const SigningStatus&) const = default;
        static SigningStatus unavailable() { return {false, false, true}; }
    };

    struct ScanCandidate {
        AppItem app;
        std::string dedupeKey;
        int priority = 10;
    };

    // The rows of one scan, merged by key, published in batches.
    struct ScanCandidates {
        bool keysByPath = false;
        ProgressFunction onProgress;
        std::map<std::string, ScanCandidate> candidates;
        std::vector<std::string> order;
        std::map<std::string, AppItem> pending;
        double nextPublishUptime = 0;

        void append(ScanCandidate candidate);
        void publish();
        std::vector<AppItem> rows() const;
    };

    struct ExternalComparableApp {
        std::string bundlePath;
        std::string containerPath;
        std::optional<std::string> bundleID;
        std::optional<std::string> version;
    };
    struct ExternalComparisonIndex {
        std::map<std::string, ExternalComparableApp> byBundleIdentifier;
        std::map<std::string, ExternalComparableApp> byName;
    };

    struct CheckCandidate {
        std::string localPath;
        std::string bundlePath;
        std::string name;
    };

    explicit AppScanner(std::optional<std::string> backupDirectoryPath = std::nullopt,
                        std::optional<UpdateInspections> cachedUpdates = std::nullopt, AdHocProbe adHocProbe = {});

    static std::string defaultBackupDirectoryPath();

    // The running system's version, which decides whether the App Store keeps
    // applications on external volumes (tests set another).
    std::function<system_facts::OSVersion()> systemVersion = system_facts::operatingSystemVersion;
    const std::string& backupDirectoryPath() const { return backupDirectoryPath_; }
    // The inspections recorded so far (the previous list's and this scanner's).
    std::optional<UpdateInspections> cachedUpdates() const;

    // --- Scans -------------------------------------------------------------------
    std::vector<AppItem> scanLocalApps(const std::string& directory, const std::vector<std::string>& runningAppPaths,
                                       const std::optional<std::string>& externalAppsDir,
                                       const std::vector<AppRunningState::RunningApplication>& runningApplications,
                                       ProgressFunction onProgress = {});
    std::vector<AppItem> scanExternalApps(const std::string& directory, const std::string& localAppsDir,
                                          ExternalGrouping grouping, const std::vector<std::string>& runningAppPaths,
                                          const std::vector<AppRunningState::RunningApplication>& runningApplications,
                                          ProgressFunction onProgress = {});

    // --- Bundle probes -------------------------------------------------------------
    std::optional<plist::Value> readInfoPlist(const std::string& bundle);
    // What the probes ask of the bundle's Info.plist, once per scan. A bundle
    // folder whose own stamp and whose "Contents/Info.plist" stamp are those
    // of a record of the previous list (or of an earlier scan of this
    // scanner) takes that record's facts without reading the file.
    std::optional<InfoPlistFacts> infoPlistFacts(const std::string& bundle);
    std::optional<std::string> infoPlistPath(const std::string& bundle) const;
    static std::optional<std::string> findBundleInfoPlist(const std::string& at, const std::string& root, int depth,
                                                          std::set<std::string>& visited);
    std::optional<std::string> readBundleIdentifier(const std::string& bundle);
    std::optional<std::string> readBundleVersion(const std::string& bundle);
    static std::optional<std::string> resolveSymlinkDestination(const std::string& url);
    static std::string enclosingAppBundlePath(const std::string& url);
    static std::optional<std::string> resolveExternalRealApp(const std::string& portal);
    static std::vector<std::string> appBundlesInsideFolderPortal(const std::string& folder);
    struct StoreFlags {
        bool isAppStore = false;
        bool isIOS = false;
    };
    StoreFlags detectAppStoreAndIOSApp(const std::string& bundle);
    struct FrameworkFlags {
        bool isElectron = false;
        bool isSparkle = false;
    };
    FrameworkFlags detectElectronAndSparkle(const std::string& bundle);
    bool hasCustomUpdater(const std::string& bundle);
    int64_t calculateDirectorySize(const std::string& url, AppSizeMode mode);
    static std::string resolveSizeCalculationPath(const std::string& url);

    // --- Signing status --------------------------------------------------------------
    SigningStatus checkSigningStatus(const std::optional<std::string>& bundlePath);
    std::optional<SigningStatus> signingStatus(const std::string& realAppPath, const std::string& bundleID);
    // Asks "codesign -dvv" through the runner (the system's when null).
    static std::optional<bool> probeAdHocSignature(const std::string& bundle, ShellCommandRunning* runner = nullptr);
    std::vector<SignatureReplacedApp> signatureReplacedApps(const std::vector<std::string>& searchRoots);
    std::vector<CheckCandidate> signatureCheckCandidates(const std::string& root);

    // --- Row update inspection --------------------------------------------------------
    void inspectUpdate(AppItem& row, const std::string& bundlePath, const std::optional<std::string>& localEntry,
                       bool checkFrameworks);
    AppUpdateInspection::Frameworks inspectedFrameworks(const std::string& bundle);

    // --- Portal recognition shared by both scans ----------------------------------------
    static std::string detectLocalAppStatus(const std::string& bundle);
    static std::string detectLocalFolderStatus(const std::string& folder);
    static bool isCrossVolumeLink(const std::string& portal, const std::string& target);
    static bool isLocalApp(const std::string& local, const std::string& external);
    static std::optional<std::string> localFolderLinkStatus(const std::string& localFolder,
                                                            const std::string& externalFolder,
                                                            const std::vector<std::string>& externalApps);
    static bool sameResolvedTarget(const std::string& a, const std::string& b);
    static std::optional<std::string> externalTargetForLocalApp(const std::string& local);
    static bool matchesRunningApp(const std::string& url, const AppRunningState::Snapshot& snapshot);
    std::optional<ExternalComparisonIndex> makeExternalComparisonIndex(const std::optional<std::string>& folder);
    std::optional<ExternalComparableApp> matchingExternalApp(const std::string& bundle, const std::string& fallbackName,
                                                             const ExternalComparisonIndex& index);
    std::string dedupeKey(const std::string& url, const std::string& fallbackName);
    static bool shouldReplace(const ScanCandidate& existing, const ScanCandidate& candidate);
    static std::optional<std::vector<int64_t>> parseBundleVersion(const std::string& version);
    // -1 ascending (a < b), 0 same, 1 descending (a > b); nothing when either does not parse.
    static std::optional<int> compareBundleVersions(const std::string& a, const std::string& b);
    // Every ".app" removed ignoring case, folded for case and diacritics, lower-cased.
    static std::string normalizedName(const std::string& name);
    // "已链接" first, then display name ascending (stable).
    static void sortInListOrder(std::vector<AppItem>& rows);

    // The App Store and signature flags of a row, read from `bundle`.
    void readBundleFlags(AppItem& row, const std::string& bundle);

private:
    struct InfoPlistEntry {
        std::optional<InfoPlistFacts> facts;
        std::optional<InfoPlistRecord> record;  // what a later scan may take again
        bool reused = false;                    // the record was taken without reading the file
    };
    // A record with the key of the inspection it came with, when it has one.
    struct KnownInfoPlist {
        InfoPlistRecord record;
        std::optional<AppUpdateInspection::Key> key;
    };
    InfoPlistEntry infoPlistEntry(const std::string& bundle);
    // The identity the bundle resolved to when its record was made, when that
    // still holds without reading anything: the record was taken again, the
    // bundle resolved to itself and is still no portal of any kind.
    std::optional<ResolvedAppIdentity> unchangedIdentity(const std::string& bundle);
    void clearInfoPlistCache();
    // The running applications a scan compares its rows with: the URLs, then the workspace's entries.
    static AppRunningState::Snapshot runningSnapshot(
        const std::vector<std::string>& runningAppPaths,
        const std::vector<AppRunningState::RunningApplication>& runningApplications);
    struct LocalScan;
    // Whether the external folder holds an older copy of the bundle (version `version`).
    bool isNewerThanExternalCopy(const std::string& bundle, const std::optional<std::string>& version,
                                 const std::optional<ExternalComparisonIndex>& index);
    AppItem localApplicationRow(const std::string& url, const std::optional<ExternalComparisonIndex>& index,
                                const AppRunningState::Snapshot& snapshot);

    std::string backupDirectoryPath_;
    AdHocProbe adHocProbe_;
    mutable std::mutex mutex_;  // guards the caches below only
    std::map<std::string, std::optional<plist::Value>> infoPlistCache_;
    std::map<std::string, InfoPlistEntry> infoPlistEntries_;  // this scan's, by bundle as asked
    std::map<std::string, KnownInfoPlist> knownInfoPlists_;   // by standard bundle path
    std::optional<UpdateInspections> cachedUpdates_;
};

}  // namespace moorwick
